#pragma once

#include <QHash>
#include <QImage>
#include <QTextDocument>
#include <QUrl>
#include <QVariant>

namespace quendal {

// A rich-text document that never reads a file on its own. QTextDocument
// loads any local path an <img src> names (and so does a parentless clone),
// and Qt's image drawing loads the path itself when the document has no
// image for it; letterheads and letters come from the server and from other
// workstations, so here only resources registered with addResource() and
// data: URIs are served, and every other image source gets an empty 1 x 1
// image: it shows nothing and is never read. A clone made with a
// SafeTextDocument as parent inherits the rule: Qt asks the parent document,
// and never the file system, for its resources.
class SafeTextDocument : public QTextDocument {
    Q_OBJECT
public:
    explicit SafeTextDocument(QObject* parent = nullptr);

    // Clone of `source` whose resources are served under this rule; owned by
    // a SafeTextDocument parent (this one unless given).
    static QTextDocument* safe_clone(const QTextDocument& source, SafeTextDocument* parent);

    // The image a source names: a registered resource or a data: image;
    // null for anything else (which the document draws as nothing).
    QImage image_for(const QString& src) const;

protected:
    QVariant loadResource(int type, const QUrl& name) override;

    // The empty image served for sources that are not served.
    static const QImage& blocked_image();

private:
    QHash<QString, QVariant> decoded_; // data: URIs already decoded, by their text
};

// The payload of a data: URI (base64 or percent-encoded); false for any other
// URL or a malformed one.
bool decode_data_url(const QString& url, QByteArray* payload, QString* mime = nullptr);

} // namespace quendal
