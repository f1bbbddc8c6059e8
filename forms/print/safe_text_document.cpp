/*
 * Serves the images and style sheets of a rich-text document from memory alone: a resource is
 * either registered or carried inside a data: URI. resource() passes whatever is not registered to
 * loadResource, which answers from decoded_ or decodes the URI and keeps the result there. Refused
 * images come back as one shared transparent image, which image_for recognises by its cache key
 * and turns into a null image.
 */
#include "forms/print/safe_text_document.h"

#include <QImage>
#include <QPixmap>

namespace quendal {

// Leaves payload untouched on failure, though mime may already be set when the base64 proves
// invalid. With data:image/PNG;base64,AAAA the comma splits off the head image/PNG;base64, and the
// type becomes image/png.
bool decode_data_url(const QString& url, QByteArray* payload, QString* mime)
{
    if (!url.startsWith(QLatin1String("data:"), Qt::CaseInsensitive))
        return false;
    const qsizetype comma = url.indexOf(QLatin1Char(','));
    if (comma < 0)
        return false;
    const QString head = url.mid(5, comma - 5);
    const bool base64 = head.endsWith(QLatin1String(";base64"), Qt::CaseInsensitive);
    if (mime)
        *mime = head.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    QByteArray data = url.mid(comma + 1).toLatin1();
    if (base64) {
        // Percent-decoding goes first because %0A or %20 only then turns into white space that can
        // be stripped; the strict decoder below would abort on it.
        data = QByteArray::fromPercentEncoding(data);
        data.replace(' ', QByteArray()).replace('\n', QByteArray()).replace('\r', QByteArray());
        auto decoded = QByteArray::fromBase64Encoding(data, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return false;
        *payload = std::move(decoded.decoded);
    } else {
        *payload = QByteArray::fromPercentEncoding(data);
    }
    return true;
}

SafeTextDocument::SafeTextDocument(QObject* parent) : QTextDocument(parent) {}

const QImage& SafeTextDocument::blocked_image()
{
    // Built once and kept, because copies share its cache key and image_for compares against
    // exactly that key.
    static const QImage image = [] {
        QImage i(1, 1, QImage::Format_ARGB32);
        i.fill(Qt::transparent);
        return i;
    }();
    return image;
}

// A null parent would give a clone that loads by Qt's own rules.
QTextDocument* SafeTextDocument::safe_clone(const QTextDocument& source, SafeTextDocument* parent)
{
    return source.clone(parent);
}

QImage SafeTextDocument::image_for(const QString& src) const
{
    if (src.isEmpty())
        return {};
    // resource() looks at the registered resources first and then asks
    // loadResource, which below serves data: URIs only.
    const QVariant v = resource(QTextDocument::ImageResource, QUrl(src));
    if (v.userType() == QMetaType::QImage) {
        const QImage image = v.value<QImage>();
        return image.cacheKey() == blocked_image().cacheKey() ? QImage() : image;
    }
    if (v.userType() == QMetaType::QPixmap)
        return v.value<QPixmap>().toImage();
    if (v.userType() == QMetaType::QByteArray)
        return QImage::fromData(v.toByteArray());
    if (v.canConvert<QImage>())
        return v.value<QImage>();
    return {};
}

QVariant SafeTextDocument::loadResource(int type, const QUrl& name)
{
    const QString text = name.toString(QUrl::FullyEncoded);
    // An image without a valid answer here would be read from its path by
    // Qt's image drawing (and then registered, so saved with the part).
    const QVariant nothing = type == QTextDocument::ImageResource ? QVariant(blocked_image()) : QVariant();
    if (!text.startsWith(QLatin1String("data:"), Qt::CaseInsensitive))
        return nothing;
    // Only successful decodings are stored, so a malformed URI is tried again each time it is
    // asked for.
    const auto known = decoded_.constFind(text);
    if (known != decoded_.constEnd())
        return *known;
    QByteArray payload;
    if (!decode_data_url(text, &payload))
        return nothing;
    QVariant r;
    if (type == QTextDocument::ImageResource) {
        QImage image = QImage::fromData(payload);
        // A payload Qt cannot read as an image is answered like a refused source, so the drawing
        // code gets no null image.
        if (image.isNull())
            return nothing;
        r = image;
    } else if (type == QTextDocument::StyleSheetResource) {
        r = QString::fromUtf8(payload);
    } else {
        r = payload;
    }
    decoded_.insert(text, r);
    return r;
}

} // namespace quendal
