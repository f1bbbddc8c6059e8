/*
 * Writes a PDF by hand, object by object, from a list of image files. Each image is decoded and
 * packed into a form that PDF can embed directly, then written as three objects: the page, its
 * drawing commands and the image data. The writer notes the byte offset at which an object begins
 * and turns these offsets into the closing cross-reference table. Errors travel as exceptions up
 * to images_to_pdf(), which logs them and returns nothing; the output is committed after the last
 * byte has been written.
 */
#include "archive/scanner/images_to_pdf.h"

#include "core/fileutil.h"

#include "core/console.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <stdexcept>
#include <vector>

namespace quendal::scan {

namespace {

struct PageImage {
    int width = 0;
    int height = 0;
    QByteArray color_space; // "DeviceRGB", "DeviceGray"
    int bits = 8;
    QByteArray filter; // "DCTDecode", "FlateDecode"
    // Goes into the image dictionary as it stands, so a non-empty value needs its trailing space.
    QByteArray decode; // "/Decode [1 0]" for line art whose 0 is white
    QByteArray data;
};

QByteArray jpeg(const QImage& img)
{
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    QImageWriter w(&buf, "jpeg");
    w.setQuality(94);
    if (!w.write(img))
        throw std::runtime_error(w.errorString().toStdString());
    return out;
}

PageImage encode(const QString& path)
{
    QImageReader reader(path);
    QImage img = reader.read();
    if (img.isNull())
        throw std::runtime_error(QStringLiteral("%1: %2").arg(path, reader.errorString()).toStdString());
    PageImage p;
    p.width = img.width();
    p.height = img.height();
    switch (img.format()) {
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB: {
        // Line art stays exact: one bit per pixel, deflated.
        if (img.format() == QImage::Format_MonoLSB)
            img = img.convertToFormat(QImage::Format_Mono);
        // Rows are packed to whole bytes as PDF expects, while QImage pads its lines to four: a
        // width of 10 takes 2 bytes here and 4 in the image. Copying whole scan lines would skew
        // the picture.
        const int row = (p.width + 7) / 8;
        QByteArray bits;
        bits.reserve(qsizetype(row) * p.height);
        for (int y = 0; y < p.height; ++y)
            bits.append(reinterpret_cast<const char*>(img.constScanLine(y)), row);
        // qCompress puts the length in front of the zlib stream.
        p.data = qCompress(bits, 6).mid(4);
        p.color_space = "DeviceGray";
        p.bits = 1;
        p.filter = "FlateDecode";
        // In one-bit DeviceGray a 0 means black. If the image's first colour is light, the decode
        // array swaps the two values, so the bits themselves need no change.
        if (img.colorCount() >= 1 && qGray(img.color(0)) > 127)
            p.decode = "/Decode [1 0] ";
        return p;
    }
    case QImage::Format_Grayscale8:
    case QImage::Format_Grayscale16:
        // Reduced to 8 bits to match the default of `bits`, which is written as BitsPerComponent.
        if (img.format() == QImage::Format_Grayscale16)
            img = img.convertToFormat(QImage::Format_Grayscale8);
        p.data = jpeg(img);
        p.color_space = "DeviceGray";
        p.filter = "DCTDecode";
        return p;
    default:
        // Transparency is dropped, palettes become colour.
        if (img.format() != QImage::Format_RGB888 && img.format() != QImage::Format_RGB32)
            img = img.convertToFormat(QImage::Format_RGB888);
        p.data = jpeg(img);
        p.color_space = "DeviceRGB";
        p.filter = "DCTDecode";
        return p;
    }
}

QByteArray num(double v)
{
    // Fixed notation, because PDF numbers may not have an exponent.
    return QByteArray::number(v, 'f', 2);
}

class PdfOut {
public:
    // Writes the header at once, so the file must already be open. The bytes above 127 in the
    // second line mark the file as binary for tools that guess.
    explicit PdfOut(AtomicFileWriter& f) : f_(f) { write("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"); }

    // Hands out ids from 1 before the object is written, so that objects can refer to later ones.
    // A reserved id needs its begin() before finish(), which prints the stored offsets.
    int reserve() { offsets_.push_back(-1); return int(offsets_.size()); }

    void begin(int id)
    {
        offsets_[id - 1] = pos_;
        write(QByteArray::number(id) + " 0 obj\n");
    }
    void end() { write("endobj\n"); }
    void write(const QByteArray& b)
    {
        if (!f_.write(b))
            throw std::runtime_error(f_.error().toStdString());
        // Offsets are counted here, so output that bypassed write() would shift the whole
        // cross-reference table.
        pos_ += b.size();
    }

    void finish(int root)
    {
        const qint64 xref = pos_;
        // Entry 0 heads the list of free objects, hence the count of objects plus one. Entries
        // must be exactly 20 bytes long, including the space before the newline.
        QByteArray x = "xref\n0 " + QByteArray::number(qsizetype(offsets_.size()) + 1) + "\n0000000000 65535 f \n";
        for (qint64 o : offsets_)
            x += QByteArray::number(o).rightJustified(10, '0') + " 00000 n \n";
        x += "trailer\n<< /Size " + QByteArray::number(qsizetype(offsets_.size()) + 1) + " /Root "
             + QByteArray::number(root) + " 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
        write(x);
    }

private:
    AtomicFileWriter& f_;
    qint64 pos_ = 0;
    std::vector<qint64> offsets_;
};

} // namespace

std::optional<QString> images_to_pdf(const QStringList& paths, const QString& output, int dpi)
{
    if (paths.isEmpty())
        return std::nullopt;
    if (dpi <= 0)
        dpi = 300;
    try {
        AtomicFileWriter f(output, false);
        if (!f.open())
            throw std::runtime_error(f.error().toStdString());
        PdfOut out(f);
        // The first two ids, 1 and 2. Pages name their parent, but the parent's list of kids is
        // complete only after the loop, so both objects are written last.
        const int catalog = out.reserve();
        const int pages = out.reserve();
        QByteArray kids;
        for (const QString& path : paths) {
            // One page at a time: only its encoded image is held.
            const PageImage img = encode(path);
            const int page = out.reserve();
            const int content = out.reserve();
            const int image = out.reserve();
            // PDF measures in points, 72 to the inch: 2480 pixels at 300 dpi become 595.20.
            const double w = img.width * 72.0 / dpi;
            const double h = img.height * 72.0 / dpi;
            out.begin(page);
            out.write("<< /Type /Page /Parent " + QByteArray::number(pages) + " 0 R /MediaBox [0 0 " + num(w) + ' '
                      + num(h) + "] /Resources << /XObject << /Im0 " + QByteArray::number(image)
                      + " 0 R >> >> /Contents " + QByteArray::number(content) + " 0 R >>\n");
            out.end();
            // An image fills a unit square, so the matrix scales it to the page size.
            const QByteArray draw = "q " + num(w) + " 0 0 " + num(h) + " 0 0 cm /Im0 Do Q\n";
            out.begin(content);
            out.write("<< /Length " + QByteArray::number(draw.size()) + " >>\nstream\n" + draw + "endstream\n");
            out.end();
            out.begin(image);
            out.write("<< /Type /XObject /Subtype /Image /Width " + QByteArray::number(img.width) + " /Height "
                      + QByteArray::number(img.height) + " /ColorSpace /" + img.color_space + " /BitsPerComponent "
                      + QByteArray::number(img.bits) + ' ' + img.decode + "/Filter /" + img.filter + " /Length "
                      + QByteArray::number(img.data.size()) + " >>\nstream\n");
            out.write(img.data);
            // This first newline is not part of the Length given above.
            out.write("\nendstream\n");
            out.end();
            kids += QByteArray::number(page) + " 0 R ";
        }
        out.begin(pages);
        out.write("<< /Type /Pages /Kids [" + kids.trimmed() + "] /Count " + QByteArray::number(paths.size()) + " >>\n");
        out.end();
        out.begin(catalog);
        out.write("<< /Type /Catalog /Pages " + QByteArray::number(pages) + " 0 R >>\n");
        out.end();
        out.finish(catalog);
        if (!f.commit())
            throw std::runtime_error(f.error().toStdString());
        return output;
    } catch (const std::exception& e) {
        console(QStringLiteral("Fehler beim Erstellen des mehrseitigen PDF: ") + QString::fromUtf8(e.what()));
        return std::nullopt;
    }
}

} // namespace quendal::scan
