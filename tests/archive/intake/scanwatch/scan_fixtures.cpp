/*
 * Builds sample documents and images in memory as byte arrays and moves such arrays to and from
 * disk. One function picks a generator by file extension; the Office kinds all end in the ZIP
 * builder, the pictures in Qt's image writers or a hand-made GIF. Content comes from counters and
 * fixed random seeds, so a test can compare what was uploaded with what it wrote. No state is
 * shared between calls, and an empty array stands for a file that could not be made or read.
 */
#include "scan_fixtures.h"

#include "tests/archive/viewer/pageview/pdf_fixtures.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QRandomGenerator>

#include <zip.h>

namespace scanfix {

// The archive is written into a growable libzip buffer instead of a file, then read back from that
// buffer once zip_close has completed it.
QByteArray make_zip(const QList<QPair<QString, QByteArray>>& members, bool store)
{
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    // zip_close gives up the archive's reference to the source; this extra one keeps the buffer
    // alive for reading afterwards, and the zip_source_free at the end releases it.
    zip_source_keep(src);
    zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    for (const auto& [name, data] : members) {
        // libzip keeps the pointer until zip_close: copy into memory it frees.
        void* copy = malloc(size_t(data.size()));
        memcpy(copy, data.constData(), size_t(data.size()));
        zip_source_t* s = zip_source_buffer(za, copy, zip_uint64_t(data.size()), 1);
        const zip_int64_t idx = zip_file_add(za, name.toUtf8().constData(), s, ZIP_FL_ENC_UTF_8);
        if (store)
            zip_set_file_compression(za, zip_uint64_t(idx), ZIP_CM_STORE, 0);
    }
    // Members are only read and written out here, so the buffer holds no archive before this call.
    zip_close(za);
    QByteArray out;
    zip_source_open(src);
    zip_source_seek(src, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(src);
    zip_source_seek(src, 0, SEEK_SET);
    out.resize(size);
    zip_source_read(src, out.data(), zip_uint64_t(size));
    zip_source_close(src);
    zip_source_free(src);
    return out;
}

// Only the three parts a minimal Word package needs are written. The text goes into the XML
// unescaped, so it must hold no markup characters such as & or <.
QByteArray make_docx(const QString& text)
{
    const QByteArray types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
        "</Types>";
    const QByteArray rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
        "Target=\"word/document.xml\"/></Relationships>";
    const QByteArray doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:body><w:p><w:r><w:t>" + text.toUtf8() + "</w:t></w:r></w:p></w:body></w:document>";
    return make_zip({{"[Content_Types].xml", types}, {"_rels/.rels", rels}, {"word/document.xml", doc}}, true);
}

QByteArray crc_broken_docx()
{
    // Relies on make_docx storing its members: in a deflated one the text could not be found and
    // changed in place.
    QByteArray z = make_docx(QStringLiteral("Befund Musterpatient"));
    const qsizetype at = z.indexOf("Befund Musterpatient");
    // One letter replaces another of the same length, so offsets and sizes still fit and only the
    // checksum disagrees.
    if (at >= 0)
        z[at] = 'b';
    return z;
}

// Qt writes no GIF: a 1 x 1 picture with a comment block that lifts it over
// the watcher's minimum size.
QByteArray make_gif()
{
    QByteArray g = QByteArray::fromHex("474946383961010001008000 00ffffff000000");
    g += QByteArray::fromHex("21fe");
    // This length byte must equal the number of filler bytes that follow, and the zero after them
    // ends the comment block.
    g += char(120);
    g += QByteArray(120, 'k');
    g += char(0);
    g += QByteArray::fromHex("2c00000000010001000002024401003b");
    return g;
}

// The size is ignored for GIF. The fixed seed gives the same pixels on each call, and a format Qt
// has no writer for leaves the result empty.
QByteArray make_image(const char* format, int size)
{
    if (qstrcmp(format, "GIF") == 0)
        return make_gif();
    QImage img(size, size, QImage::Format_RGB32);
    QRandomGenerator rng(42);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            img.setPixel(x, y, rng.generate() | 0xff000000u);
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, format);
    return out;
}

// An existing file is truncated first; a short write counts as failure.
bool write(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

} // namespace scanfix

namespace scanfix {

// An empty file and an unreadable one give the same result.
QByteArray read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace scanfix

namespace scanfix {

QByteArray complete_file(const QString& ext)
{
    if (ext == QLatin1String("pdf"))
        return fixtures::pages_a4(2);
    // All six extensions get the same Word package. Its 200 sentences come to 7890 bytes and are
    // stored uncompressed, so half of the file is still a sizeable piece.
    if (QStringList{"odt", "ods", "odp", "docx", "xlsx", "pptx"}.contains(ext)) {
        QString text;
        for (int i = 0; i < 200; ++i)
            text += QStringLiteral("Befund %1: ohne pathologischen Befund. ").arg(i);
        return make_docx(text);
    }
    if (QStringList{"doc", "xls", "ppt"}.contains(ext)) {
        // An OLE compound file has no content test: its signature and data.
        QByteArray d = QByteArray::fromHex("d0cf11e0a1b11ae1");
        // The size is tested before each number is added, so the data ends just past the limit:
        // the last number is 1420 and the total 6003 bytes.
        for (int i = 0; d.size() < 6000; ++i)
            d += QByteArray::number(i) + ' ';
        return d;
    }
    if (ext == QLatin1String("jpg") || ext == QLatin1String("jpeg"))
        return make_image("JPEG", 128);
    if (ext == QLatin1String("png"))
        return make_image("PNG");
    if (ext == QLatin1String("gif"))
        return make_image("GIF");
    if (ext == QLatin1String("bmp"))
        return make_image("BMP", 200);
    if (ext == QLatin1String("tif") || ext == QLatin1String("tiff"))
        return make_image("TIFF");
    if (ext == QLatin1String("webp"))
        return make_image("WEBP");
    if (ext == QLatin1String("rtf")) {
        QByteArray d = "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Arial;}}\n";
        for (int i = 0; i < 60; ++i)
            d += "\\par Arztbrief Schmidt, Zeile " + QByteArray::number(i) + ": Befund unauff\\'e4llig.\n";
        return d + "}\n";
    }
    if (ext == QLatin1String("csv")) {
        QByteArray d = "Datum;Wert;Einheit\n";
        // The day stays within 1 to 28: i = 27 gives 28, i = 28 starts again at 1.
        for (int i = 0; i < 150; ++i)
            d += "2024-11-" + QByteArray::number(1 + i % 28) + ";" + QByteArray::number(i * 7) + ";mg/dl\n";
        return d;
    }
    if (ext == QLatin1String("txt")) {
        QByteArray d;
        for (int i = 0; i < 60; ++i)
            d += QStringLiteral("Arztbrief Schmidt – Zeile %1: Befund unauffällig.\n").arg(i).toUtf8();
        return d;
    }
    // An unknown extension looks the same to the caller as an image format that cannot be written.
    return {};
}

} // namespace scanfix

namespace scanfix {

QByteArray scanned_page(const char* format, int width, int height)
{
    // A page as a scanner delivers it: white paper with lines of grey
    // "text" and a little sensor noise, so each format compresses it as it
    // would a real scan.
    QImage img(width, height, QImage::Format_RGB888);
    img.fill(Qt::white);
    QRandomGenerator rng(7);
    for (int y = 0; y < height; ++y) {
        // Rows are padded to four bytes (4961 pixels take 14883 bytes, stored as 14884), so each
        // row's start is asked for rather than computed from the width.
        uchar* row = img.scanLine(y);
        // Bands of 40 rows, every third one text, inside the middle 80 % of the page. At height
        // 7016 the first text band covers rows 760 to 799.
        const bool text = (y / 40) % 3 == 1 && y > height / 10 && y < height * 9 / 10;
        for (int x = 0; x < width; ++x) {
            // Of every 35 columns the first 7 stay blank, like gaps between words.
            const bool ink = text && x > width / 10 && x < width * 9 / 10 && ((x / 7) % 5 != 0);
            // Noise takes off at most 5, so paper stays within 245 to 250 and ink within 55 to 60,
            // or 85 to 90 in blue; no value wraps around in a byte.
            const int base = ink ? 60 : 250;
            // Sensor noise on every pixel makes a PNG of a page far larger
            // than scanners write it: a little, here and there.
            const int noise = (x & 15) == (y & 15) ? int(rng.bounded(6)) : 0;
            row[3 * x] = uchar(base - noise);
            row[3 * x + 1] = uchar(base - noise);
            row[3 * x + 2] = uchar(base - noise + (ink ? 30 : 0));
        }
    }
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    QImageWriter writer(&buf, format);
    if (qstrcmp(format, "TIFF") == 0)
        writer.setCompression(1); // LZW, as scanners write it
    // A failed write returns nothing, so bytes already in the buffer are not mistaken for a page.
    if (!writer.write(img))
        return {};
    return out;
}

} // namespace scanfix
