/*
 * Writes small Word packages for the import tests. write_docx puts the given body and images into
 * the parts a .docx needs and passes them as a member list to write_zip, which stores them with
 * libzip. Tests that need a broken or incomplete package call write_zip directly, and png_bytes
 * supplies image data for write_docx.
 */
#include "tests/forms/letter/docx_fixtures.h"

#include <QBuffer>
#include <QFile>
#include <QImage>

#include <zip.h>

#include <tuple>

namespace quendal::test {

bool write_zip(const QString& path, const Members& members)
{
    int err = 0;
    // ZIP_TRUNCATE drops the content of a file already at this path, so the archive holds just the
    // given members.
    zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z)
        return false;
    // libzip reads the buffers at zip_close; keep them alive until then.
    QList<QByteArray> keep;
    for (const auto& [name, data] : members) {
        keep << data;
        // The final 0 leaves the buffer's ownership here. The pointer stays valid while the list
        // grows, since the list moves its QByteArray handles and not the bytes they refer to.
        zip_source_t* src = zip_source_buffer(z, keep.last().constData(), zip_uint64_t(keep.last().size()), 0);
        if (!src || zip_file_add(z, name.toUtf8().constData(), src, ZIP_FL_OVERWRITE) < 0) {
            // The archive owns a source only once zip_file_add has succeeded; until then it must
            // be freed here. zip_source_free accepts null.
            zip_source_free(src);
            zip_discard(z);
            return false;
        }
    }
    // The file is written at this point, so errors in writing show up in this result and not in
    // the loop.
    return zip_close(z) == 0;
}

// Ids, names and the body go into the XML unescaped, so the caller must pass well-formed text and
// use no prefixes but w, r, wp, a and pic, which the root element declares.
bool write_docx(const QString& path, const QString& body, const QList<std::tuple<QString, QString, QByteArray>>& images)
{
    const QByteArray types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/><Default Extension=\"png\" ContentType=\"image/png\"/>"
        "<Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
    const QByteArray root_rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "officeDocument\" Target=\"word/document.xml\"/></Relationships>";
    QString rels = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                                  "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">");
    Members members{{"[Content_Types].xml", types}, {"_rels/.rels", root_rels}};
    for (const auto& [id, name, bytes] : images) {
        // Targets are relative to the folder of the main part: "word/media/logo.png" is stored
        // under that name but referred to as "media/logo.png".
        rels += QStringLiteral("<Relationship Id=\"%1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                               "relationships/image\" Target=\"%2\"/>")
                    .arg(id, QString(name).remove(QStringLiteral("word/")));
        members << qMakePair(name, bytes);
    }
    rels += QStringLiteral("</Relationships>");
    const QString doc = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
        "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
        "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
        "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><w:body>%1</w:body></w:document>")
                            .arg(body);
    members << qMakePair(QStringLiteral("word/document.xml"), doc.toUtf8())
            << qMakePair(QStringLiteral("word/_rels/document.xml.rels"), rels.toUtf8());
    return write_zip(path, members);
}

// The colour is 0xAARRGGBB with the alpha kept, so 0xffc00000 is an opaque red.
QByteArray png_bytes(int width, int height, unsigned colour)
{
    QImage img(width, height, QImage::Format_ARGB32);
    img.fill(QColor::fromRgba(colour));
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    img.save(&b, "PNG");
    return out;
}

} // namespace quendal::test
