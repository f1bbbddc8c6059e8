// Joining 20 scanned A4 pages (300 dpi, colour) into one PDF against the
// work it cannot avoid, in the same run: decoding each page's PNG and
// encoding it as JPEG at quality 94. "ratio" is the first over the second.
#include "archive/scanner/images_to_pdf.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

// A page as a scanner delivers it: paper tone with noise, text-like lines, a
// photo block.
QImage scanned_page(int n)
{
    QImage img(2480, 3508, QImage::Format_RGB888);
    img.fill(QColor(250, 248, 240));
    QPainter p(&img);
    p.setPen(QColor(30, 30, 40));
    p.setFont(QFont(QStringLiteral("DejaVu Sans"), 28));
    for (int line = 0; line < 60; ++line)
        p.drawText(200, 300 + line * 50, QStringLiteral("Befund %1 Zeile %2: Blutdruck 135/85 mmHg, Puls 72/min").arg(n).arg(line));
    for (int y = 0; y < 600; ++y)
        for (int x = 0; x < 900; ++x)
            img.setPixelColor(1400 + x, 2600 + y, QColor((x * 7 + n) & 255, (y * 5) & 255, ((x + y) * 3) & 255));
    p.end();
    // Sensor noise, as on real scans (it is what makes them large).
    quint32 seed = 12345u + n;
    for (int y = 0; y < img.height(); ++y) {
        uchar* line = img.scanLine(y);
        for (int x = 0; x < img.width() * 3; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int v = line[x] + int((seed >> 24) & 7) - 3;
            line[x] = uchar(std::clamp(v, 0, 255));
        }
    }
    return img;
}

struct Pages {
    QTemporaryDir dir;
    QStringList files;
    Pages()
    {
        for (int i = 0; i < 20; ++i) {
            const QString f = dir.filePath(QStringLiteral("page_%1.png").arg(i, 2, 10, QLatin1Char('0')));
            scanned_page(i).save(f, "PNG");
            files << f;
        }
    }
};

const Pages& pages()
{
    static Pages p;
    return p;
}

void BM_ImagesToPdf(benchmark::State& state)
{
    const Pages& p = pages();
    double ours = 0;
    double bare = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto out = quendal::scan::images_to_pdf(p.files, p.dir.filePath(QStringLiteral("out.pdf")), 300);
        const auto t1 = std::chrono::steady_clock::now();
        for (const QString& f : p.files) {
            const QImage img = QImageReader(f).read();
            QByteArray jpeg;
            QBuffer buf(&jpeg);
            buf.open(QIODevice::WriteOnly);
            QImageWriter w(&buf, "jpeg");
            w.setQuality(94);
            w.write(img);
            benchmark::DoNotOptimize(jpeg.size());
        }
        const auto t2 = std::chrono::steady_clock::now();
        if (!out)
            state.SkipWithError("images_to_pdf failed");
        ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
        bare += std::chrono::duration<double, std::milli>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const double n = double(state.iterations());
    state.counters["pdf_ms"] = ours / n;
    state.counters["decode_encode_ms"] = bare / n;
    state.counters["ratio"] = bare > 0 ? ours / bare : 0;
}

} // namespace

BENCHMARK(BM_ImagesToPdf)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
