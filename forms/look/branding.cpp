/*
 * Resolves the colours, logo and text colour a form is shown with, and decodes the pictures it
 * names. A form's own colours go before the practice look, which goes before the legacy pair. The
 * practice look is fetched by praxis_branding_read and kept, with its outcome and time, in
 * file-level variables under one mutex; a save or a reset rewrites the same variables. Colours
 * pass through valid_color before they are compared or used, so the rest can rely on lower-case
 * "#rrggbb".
 */
#include "forms/look/branding.h"

#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/net/servcon.h"

#include <QBuffer>
#include <QColor>
#include <QFileInfo>
#include <QImageReader>
#include <QMutex>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace quendal::forms {
namespace {

constexpr qint64 kBrandingCacheMs = 60 * 1000;

// Guards the four variables below, which change together. It is not recursive: a function holding
// it must not call another that locks it.
QMutex g_lock;
// Unset means nothing was read yet or the cache was reset. An empty object is a cached reading
// too, so a failed read is not repeated until it expires.
std::optional<QJsonObject> g_look;
bool g_available = false;
QString g_failure;
qint64 g_look_at = 0;

QString branding_text_of(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

// Turns one 0-255 sRGB channel into linear light, as relative luminance needs: 102 becomes 0.4,
// then about 0.133.
double channel(int c)
{
    const double v = c / 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

QImage decode(QImageReader& reader, const QSize& box)
{
    // Vector pictures are drawn at the size they are shown at.
    if (box.isValid() && reader.supportsOption(QImageIOHandler::ScaledSize)) {
        const QSize own = reader.size();
        // Fits the picture's own proportions into the box: 100x50 in 40x40 is drawn at 40x20. The
        // size must be set before read(), which does the drawing.
        if (own.isValid() && !own.isEmpty())
            reader.setScaledSize(own.scaled(box, Qt::KeepAspectRatio));
    }
    return reader.read();
}

} // namespace

QString valid_color(const QJsonValue& value)
{
    static const QRegularExpression re(QStringLiteral("^#[0-9A-Fa-f]{6}\\z"));
    if (!value.isString())
        return {};
    const QString c = value.toString().trimmed();
    return re.match(c).hasMatch() ? c.toLower() : QString();
}

bool form_has_own_colors(const QJsonValue& branding)
{
    if (!branding.isObject())
        return false;
    const QJsonObject b = branding.toObject();
    if (b.value(QLatin1String("own_colors")).toBool(false))
        return true;
    // A lone primary_color of "#667EEA" ends in false: valid_color lowers it to the legacy value,
    // so such a form follows the practice look.
    const QString primary = valid_color(b.value(QLatin1String("primary_color")));
    const QString secondary = valid_color(b.value(QLatin1String("secondary_color")));
    return (!primary.isEmpty() && primary != QLatin1String(LEGACY_PRIMARY))
        || (!secondary.isEmpty() && secondary != QLatin1String(LEGACY_SECONDARY));
}

QJsonObject effective_branding(const QJsonValue& form_branding, const std::optional<QJsonObject>& praxis)
{
    const QJsonObject b = form_branding.toObject();
    const QJsonObject p = praxis ? *praxis : praxis_branding_load();
    const bool own = form_has_own_colors(form_branding);

    // Each colour falls back by itself: a form with only a valid primary_color keeps that and
    // takes its secondary from the practice look, or the legacy one if that has none.
    auto pick = [&](const char* key, const char* fallback) {
        QString c = own ? valid_color(b.value(QLatin1String(key))) : QString();
        if (c.isEmpty())
            c = valid_color(p.value(QLatin1String(key)));
        return c.isEmpty() ? QString::fromLatin1(fallback) : c;
    };

    QString logo = branding_text_of(b, "logo_path");
    if (logo.isEmpty())
        logo = branding_text_of(b, "logo_data");
    const bool form_logo = !logo.isEmpty();
    if (!form_logo)
        logo = branding_text_of(p, "logo_data");

    return QJsonObject{
        {"primary_color", pick("primary_color", LEGACY_PRIMARY)},
        {"secondary_color", pick("secondary_color", LEGACY_SECONDARY)},
        {"logo", logo},
        {"logo_is_praxis", !logo.isEmpty() && !form_logo},
        {"own_colors", own},
    };
}

QString readable_text_on(const QStringList& colors)
{
    // The lightest colour decides, as white text is hardest to read there. Without a valid colour
    // this stays 0, the contrast is 21 and the text light.
    double lightest = 0.0;
    for (const QString& c : colors) {
        const QString v = valid_color(c);
        if (v.isEmpty())
            continue;
        const QColor col(v);
        const double l = 0.2126 * channel(col.red()) + 0.7152 * channel(col.green()) + 0.0722 * channel(col.blue());
        lightest = std::max(lightest, l);
    }
    // White has luminance 1, hence 1.05. Text turns dark once lightest passes about 0.427:
    // "#667eea" has about 0.24, contrast 3.7, and keeps light text; "#ffffff" has contrast 1 and
    // gets dark text.
    const double contrast_white = 1.05 / (lightest + 0.05);
    return QString::fromLatin1(contrast_white < 2.2 ? TEXT_DARK : TEXT_LIGHT);
}

QJsonObject praxis_branding_load(bool force)
{
    return praxis_branding_read(force).look;
}

std::optional<PraxisLook> praxis_branding_cached()
{
    QMutexLocker lock(&g_lock);
    if (!g_look || clock().now_msecs() - g_look_at >= kBrandingCacheMs)
        return std::nullopt;
    return PraxisLook{*g_look, g_available, g_failure};
}

PraxisLook praxis_branding_read(bool force)
{
    // Must stay ahead of the lock further down, since praxis_branding_cached takes g_lock itself.
    if (!force)
        if (std::optional<PraxisLook> cached = praxis_branding_cached())
            return *cached;
    PraxisLook read;
    {
        // The request runs without g_lock, so other threads can still ask for the cached look
        // while this one waits for the server.
        servcon::MuteUnauthorized quiet;
        const servcon::ApiReply r =
            servcon::send_request("GET", QStringLiteral("forms/branding"), std::nullopt,
                                  std::chrono::milliseconds(interval_ms("forms.BRANDING_TIMEOUT", 5000)))
                .expect(servcon::Expect::Object);
        if (r.ok && r.http_status == 200) {
            read.look = r.object();
            read.available = true;
        } else if (r.http_status == 0 || r.http_status == 200 || r.http_status >= 500) {
            // No answer, or none a server of the practice gives: the look
            // is unknown. A refusal (401, 404, ...) is a server without one.
            read.failure = r.error();
            // PraxisLook::failed() tests for a non-empty text, so a failure without one would pass
            // for a look that is merely not set.
            if (read.failure.isEmpty())
                read.failure = quendal::tr("Keine Antwort vom Server");
        }
    }
    QMutexLocker lock(&g_lock);
    g_look = read.look;
    g_available = read.available;
    g_failure = read.failure;
    // Stamped after the reply, so a slow answer still gets its full 60 s.
    g_look_at = clock().now_msecs();
    return read;
}

bool praxis_branding_available()
{
    // Does not look at the reading's age: the value holds until the next read, save or reset.
    QMutexLocker lock(&g_lock);
    return g_available;
}

void praxis_branding_replace_cache(const QJsonObject& look)
{
    QMutexLocker lock(&g_lock);
    g_look = look;
    g_available = true;
    g_failure.clear();
    g_look_at = clock().now_msecs();
}

void reset_praxis_branding()
{
    QMutexLocker lock(&g_lock);
    g_look.reset();
    g_available = false;
    g_failure.clear();
    g_look_at = 0;
}

QImage read_image(const QString& source, const QSize& box)
{
    const QString s = source.trimmed();
    if (s.isEmpty() || s.startsWith(QLatin1String("http")))
        return {};
    if (s.startsWith(QLatin1String("data:"))) {
        const qsizetype comma = s.indexOf(QLatin1Char(','));
        if (comma < 0)
            return {};
        const auto bytes = QByteArray::fromBase64Encoding(QStringView(s).mid(comma + 1).toLatin1());
        if (!bytes)
            return {};
        QByteArray data = *bytes;
        // The buffer points at data and the reader at the buffer, and neither owns what it uses;
        // both must outlive the decoding.
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        return decode(reader, box);
    }
    // Only a regular file: a FIFO or device named in a record would block.
    const QFileInfo info(s);
    if (!info.isFile())
        return {};
    QImageReader reader(s);
    return decode(reader, box);
}

QPixmap display_image(const QString& source, const QSize& box)
{
    const QImage image = read_image(source, box);
    if (image.isNull())
        return {};
    QPixmap pixmap = QPixmap::fromImage(image);
    // A vector picture already drawn at 50x25 for a 50x50 box is left alone; a 200x100 bitmap is
    // scaled to 50x25 here, and a smaller one is enlarged.
    if (box.isValid() && !box.isEmpty() && pixmap.size() != pixmap.size().scaled(box, Qt::KeepAspectRatio))
        pixmap = pixmap.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return pixmap;
}

} // namespace quendal::forms
