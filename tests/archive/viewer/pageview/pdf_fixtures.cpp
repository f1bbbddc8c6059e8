/*
 * Produces PDF documents as byte arrays, both ordinary ones and ones that are damaged,
 * contradictory or costly to render. Ordinary pages are painted through a QPdfWriter, with
 * make_pdf doing the work for three_pages and pages_a4. Many of the odd ones are written by hand:
 * a function lists object bodies, wraps contents and other data with stream, and hands the list to
 * assemble, which numbers the objects by position and adds the cross-reference table. References
 * such as "5 0 R" in those bodies therefore depend on the list order.
 */
#include "pdf_fixtures.h"

#include <QBuffer>
#include <QFile>
#include <QPainter>
#include <QPdfWriter>

namespace fixtures {

// With zero margins the painter's origin is the paper corner, so the red square covers 100 to 200
// points from the left and top edges whatever the page size.
QByteArray make_pdf(const QList<QPageSize>& sizes)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setResolution(72); // one device unit per point
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    // painter.begin() creates the first page, so its size has to be set before that.
    writer.setPageSize(sizes.value(0, QPageSize(QPageSize::A4)));
    QPainter painter;
    for (int i = 0; i < sizes.size(); ++i) {
        if (i == 0) {
            painter.begin(&writer);
        } else {
            // A new size takes effect with the next page, so it must come before newPage().
            writer.setPageSize(sizes[i]);
            writer.newPage();
        }
        painter.fillRect(QRectF(100, 100, 100, 100), QColor(255, 0, 0));
        painter.setPen(Qt::black);
        painter.drawText(QPointF(100, 300), QStringLiteral("Seite %1").arg(i + 1));
    }
    // Ending the painter writes the page tree and trailer; until then the buffer holds no complete
    // document.
    painter.end();
    return out;
}

// The writer's default margins stay in force here, unlike in make_pdf. Constructing the painter
// already opens page 0, so a count of 0 still gives one blank page, for which draw isn't called.
QByteArray painted_a4(int count, const std::function<void(QPainter&, int)>& draw)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QPageSize::A4));
    QPainter painter(&writer);
    for (int page = 0; page < count; ++page) {
        if (page > 0)
            writer.newPage();
        draw(painter, page);
    }
    return painter.end() ? out : QByteArray();
}

// The A5 page is turned to landscape, about 595 x 420 points, so the three pages differ in both
// width and height.
QList<QSizeF> three_page_sizes_pt()
{
    return {QPageSize(QPageSize::A4).size(QPageSize::Point),
            QPageSize(QPageSize::A5).size(QPageSize::Point).transposed(),
            QPageSize(QPageSize::Letter).size(QPageSize::Point)};
}

// Built from three_page_sizes_pt() so that the document and the sizes expected of it can't drift
// apart.
QByteArray three_pages()
{
    QList<QPageSize> sizes;
    for (const QSizeF& s : three_page_sizes_pt())
        sizes << QPageSize(s, QPageSize::Point);
    return make_pdf(sizes);
}

QByteArray pages_a4(int count)
{
    return make_pdf(QList<QPageSize>(count, QPageSize(QPageSize::A4)));
}

// A valid header and catalog over an empty page tree. There is no cross-reference table, so a
// reader has to find the objects by scanning.
QByteArray no_pages()
{
    return QByteArrayLiteral("%PDF-1.4\n"
                             "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                             "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n"
                             "trailer\n<< /Root 1 0 R /Size 3 >>\n%%EOF\n");
}

// One page for each rule that decides the visible size: /Rotate, /CropBox, a /MediaBox inherited
// from the page tree, and /UserUnit.
QByteArray boxed_pages()
{
    return QByteArrayLiteral(
        "%PDF-1.4\n"
        "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
        "2 0 obj\n<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R] /Count 4 /MediaBox [0 0 400 300] >>\nendobj\n"
        "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Rotate 90 >>\nendobj\n"
        "4 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /CropBox [50 50 350 450] >>\nendobj\n"
        "5 0 obj\n<< /Type /Page /Parent 2 0 R >>\nendobj\n"
        "6 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /UserUnit 2 >>\nendobj\n"
        "trailer\n<< /Root 1 0 R /Size 7 >>\n%%EOF\n");
}

// In page order: 595 x 842 turned by 90 degrees; the crop box, 350 - 50 by 450 - 50; the inherited
// box; and 100 x 100 doubled by the user unit.
QList<QSizeF> boxed_page_sizes_pt()
{
    return {{842, 595}, {300, 400}, {400, 300}, {200, 200}};
}

QByteArray garbage()
{
    return QByteArray("Das ist keine PDF-Datei, nur Text.\n").repeated(50);
}

// The first fifth keeps the header but loses the page tree's closing data and trailer at the end
// of the file.
QByteArray truncated()
{
    const QByteArray full = three_pages();
    return full.left(full.size() / 5);
}

} // namespace fixtures

#include <QProcess>
#include <QTemporaryDir>

#include <zlib.h>

#include <vector>

namespace fixtures {

// objects[i] becomes object i + 1, and the trailer names object 1 as the root, so the catalog must
// come first.
QByteArray assemble(const QList<QByteArray>& objects)
{
    QByteArray out("%PDF-1.4\n");
    QList<qsizetype> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        // The offset is taken before the object is appended; the first one is 9, the length of the
        // header line.
        offsets << out.size();
        out += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = out.size();
    out += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    // Cross-reference entries have a fixed length of 20 bytes, hence the zero padding and the
    // space before the newline.
    for (qsizetype o : offsets)
        out += QByteArray::number(o).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Root 1 0 R /Size " + QByteArray::number(objects.size() + 1) + " >>\nstartxref\n" +
           QByteArray::number(xref) + "\n%%EOF\n";
    return out;
}

namespace {

// Returns only the body; assemble adds the object number. /Length counts the data without the
// newline before endstream.
QByteArray stream(const QByteArray& dict, const QByteArray& data)
{
    return "<< " + dict + " /Length " + QByteArray::number(data.size()) + " >>\nstream\n" + data +
           "\nendstream";
}

} // namespace

// The tree claims the largest 32-bit signed count but has one kid. The square starts at y = 642
// because PDF counts from the bottom: 842 - 200, the same place as in make_pdf.
QByteArray claimed_count()
{
    return assemble({"<< /Type /Catalog /Pages 2 0 R >>",
                     "<< /Type /Pages /Kids [3 0 R] /Count 2147483647 >>",
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>",
                     stream({}, "1 0 0 rg 100 642 100 100 re f")});
}

// Object 3 names its own parent as its kid, so a walk down the tree meets no page and doesn't end
// unless it notices the cycle.
QByteArray page_tree_loop()
{
    return assemble({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                     "<< /Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 1 >>"});
}

// number() keeps six significant digits and switches to exponent form from a million on, which PDF
// syntax lacks, so sides must stay below that.
QByteArray sized_pages(double width, double height, int count)
{
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>", {}, stream({}, "1 0 0 rg 0 0 5 5 re f")};
    QByteArray kids;
    const QByteArray box = "[0 0 " + QByteArray::number(width) + ' ' + QByteArray::number(height) + ']';
    for (int i = 0; i < count; ++i) {
        // The number is worked out before the page is appended: three objects exist already, so
        // the first page is 4. All pages share content stream 3.
        kids += QByteArray::number(objects.size() + 1) + " 0 R ";
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox " + box + " /Contents 3 0 R >>";
    }
    // Fills the slot held open for object 2, now that the kids are known.
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(count) + " >>";
    return assemble(objects);
}

// Every form but the last draws the next one ten times, so the fills number 10^(depth - 1): depth
// 3 gives 100 from three small forms. The depth must be at least 1, as the page refers to object
// 5.
QByteArray xobject_fan_out(int depth)
{
    // Objects: 1 catalog, 2 pages, 3 page, 4 page contents, 5.. the forms.
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                              "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R"
                              " /Resources << /XObject << /X 5 0 R >> >> >>",
                              stream({}, "/X Do")};
    const QByteArray ten = QByteArray("q 0.99 0 0 0.99 1 1 cm /X Do Q ").repeated(10);
    for (int level = 0; level < depth; ++level) {
        const QByteArray form = "/Type /XObject /Subtype /Form /BBox [0 0 595 842]";
        // At level 0 the list holds 4 objects, this form becomes 5 and the next one 6, hence size
        // + 2.
        if (level + 1 < depth)
            objects << stream(form + " /Resources << /XObject << /X " + QByteArray::number(objects.size() + 2) +
                                  " 0 R >> >>",
                              ten);
        else
            objects << stream(form, "0 0 1 rg 10 10 500 700 re f");
    }
    return assemble(objects);
}

namespace {

// Deflate of `chunks` MiB of zeros without compressing them all: after a
// full flush the compressor starts afresh, so every chunk after the first
// comes out as the same bytes.
QByteArray deflated_zeros(qint64 chunks)
{
    constexpr uInt kChunk = 1u << 20;
    std::vector<unsigned char> in(kChunk, 0);
    std::vector<unsigned char> out(kChunk);
    z_stream z{};
    deflateInit(&z, 9);
    auto run = [&](int flush) {
        QByteArray s;
        z.next_in = in.data();
        z.avail_in = kChunk;
        // A full output buffer may mean more is pending, so deflate is called again until it
        // leaves room.
        do {
            z.next_out = out.data();
            z.avail_out = kChunk;
            deflate(&z, flush);
            s.append(reinterpret_cast<const char*>(out.data()), qsizetype(kChunk - z.avail_out));
        } while (z.avail_out == 0);
        return s;
    };
    // The first chunk carries the zlib header and the last one the end marker and checksum, so
    // just the middle one can be repeated. For 5 chunks that is first, three middles and last; at
    // least 2 are needed.
    const QByteArray first = run(Z_FULL_FLUSH);
    const QByteArray middle = run(Z_FULL_FLUSH);
    QByteArray last = run(Z_FINISH);
    deflateEnd(&z);
    QByteArray all = first;
    for (qint64 i = 2; i < chunks; ++i)
        all += middle;
    all += last.chopped(4);
    // The checksum of all the zeros, not of the three chunks compressed.
    const uLong one = adler32(adler32(0, nullptr, 0), in.data(), kChunk);
    uLong sum = adler32(0, nullptr, 0);
    // One MiB of zeros has the Adler-32 value 0x00F00001; five combined give 0x04B00001.
    for (qint64 i = 0; i < chunks; ++i)
        sum = adler32_combine(sum, one, kChunk);
    // The zlib format stores the checksum with the high byte first.
    for (int shift : {24, 16, 8, 0})
        all += char((sum >> shift) & 0xFF);
    return all;
}

} // namespace

QByteArray flate_image(int side)
{
    // Widened before multiplying, since a side of 50000 already overflows int. The size is rounded
    // up to whole MiB: side 20000 needs 400,000,000 bytes, so 382 chunks.
    const qint64 bytes = qint64(side) * side;
    const QByteArray data = deflated_zeros(std::max<qint64>(3, (bytes + (1 << 20) - 1) >> 20));
    const QByteArray size = QByteArray::number(side);
    return assemble({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 600] /Contents 4 0 R"
                     " /Resources << /XObject << /I 5 0 R >> >> >>",
                     stream({}, "q 600 0 0 600 0 0 cm /I Do Q"),
                     stream("/Type /XObject /Subtype /Image /Width " + size + " /Height " + size +
                                " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
                            data)});
}

// The codes 1, 2, 1 map to "ABA" through /ToUnicode, so the text can be extracted although the
// embedded font file holds no outlines.
QByteArray unusable_composite_font()
{
    const QByteArray to_unicode = "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                                  "/CMapName /Adobe-Identity-UCS def /CMapType 2 def\n"
                                  "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
                                  "2 beginbfchar <0001> <0041> <0002> <0042> endbfchar\n"
                                  "endcmap CMapName currentdict /CMap defineresource pop end end";
    return assemble({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R"
                     " /Resources << /Font << /F1 5 0 R >> >> >>",
                     stream({}, "BT /F1 72 Tf 30 60 Td <000100020001> Tj ET"),
                     "<< /Type /Font /Subtype /Type0 /BaseFont /Befund /Encoding /Identity-H"
                     " /DescendantFonts [6 0 R] /ToUnicode 8 0 R >>",
                     "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Befund /CIDToGIDMap /Identity"
                     " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>"
                     " /FontDescriptor 7 0 R >>",
                     "<< /Type /FontDescriptor /FontName /Befund /Flags 32 /FontBBox [0 -200 1000 900]"
                     " /ItalicAngle 0 /Ascent 900 /Descent -200 /CapHeight 700 /StemV 80 /FontFile2 9 0 R >>",
                     stream({}, to_unicode), stream({}, "no TrueType font at all")});
}

// Rounds down; 0 percent gives an empty array and 100 the whole document.
QByteArray cut(const QByteArray& pdf, int percent)
{
    return pdf.left(pdf.size() * percent / 100);
}

// Needs the qpdf program. An empty result means that a file couldn't be written or read, or that
// qpdf didn't start, took over 30 seconds or returned a nonzero code. The user password is "u",
// the owner password "o", the key 256 bits.
QByteArray encrypted()
{
    QTemporaryDir dir;
    QFile in(dir.filePath(QStringLiteral("in.pdf")));
    if (!in.open(QIODevice::WriteOnly) || in.write(three_pages()) < 0)
        return {};
    // Closing flushes the buffered bytes to disk before qpdf reads them.
    in.close();
    const QString out = dir.filePath(QStringLiteral("out.pdf"));
    QProcess qpdf;
    qpdf.start(QStringLiteral("qpdf"), {QStringLiteral("--encrypt"), QStringLiteral("u"), QStringLiteral("o"),
                                        QStringLiteral("256"), QStringLiteral("--"), in.fileName(), out});
    if (!qpdf.waitForFinished(30000) || qpdf.exitCode() != 0)
        return {};
    QFile result(out);
    return result.open(QIODevice::ReadOnly) ? result.readAll() : QByteArray();
}

} // namespace fixtures
