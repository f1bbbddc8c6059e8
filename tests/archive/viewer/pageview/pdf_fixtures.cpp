#include "pdf_fixtures.h"

#include <QBuffer>
#include <QPainter>
#include <QPdfWriter>

namespace fixtures {

QByteArray make_pdf(const QList<QPageSize>& sizes)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setResolution(72); // one device unit per point
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setPageSize(sizes.value(0, QPageSize(QPageSize::A4)));
    QPainter painter;
    for (int i = 0; i < sizes.size(); ++i) {
        if (i == 0) {
            painter.begin(&writer);
        } else {
            writer.setPageSize(sizes[i]);
            writer.newPage();
        }
        painter.fillRect(QRectF(100, 100, 100, 100), QColor(255, 0, 0));
        painter.setPen(Qt::black);
        painter.drawText(QPointF(100, 300), QStringLiteral("Seite %1").arg(i + 1));
    }
    painter.end();
    return out;
}

QList<QSizeF> three_page_sizes_pt()
{
    return {QPageSize(QPageSize::A4).size(QPageSize::Point),
            QPageSize(QPageSize::A5).size(QPageSize::Point).transposed(),
            QPageSize(QPageSize::Letter).size(QPageSize::Point)};
}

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

QByteArray no_pages()
{
    return QByteArrayLiteral("%PDF-1.4\n"
                             "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                             "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n"
                             "trailer\n<< /Root 1 0 R /Size 3 >>\n%%EOF\n");
}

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

QList<QSizeF> boxed_page_sizes_pt()
{
    return {{842, 595}, {300, 400}, {400, 300}, {200, 200}};
}

QByteArray garbage()
{
    return QByteArray("Das ist keine PDF-Datei, nur Text.\n").repeated(50);
}

QByteArray truncated()
{
    const QByteArray full = three_pages();
    return full.left(full.size() / 5);
}

} // namespace fixtures
