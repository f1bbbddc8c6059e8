// Page rendering through PdfDocument against MuPDF's own rendering of the
// same page in the same run; "ratio" is wrapper time over MuPDF time.
#include "archive/viewer/pdfdocument.h"
#include "pdf_fixtures.h"

#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>

#include <mupdf/fitz.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

namespace {

// One A4 page with text, vector shapes and an embedded photo-like image: the
// mix of an archived letter with a scanned stamp.
QByteArray sample_pdf()
{
    QImage photo(400, 300, QImage::Format_RGB32);
    for (int y = 0; y < photo.height(); ++y)
        for (int x = 0; x < photo.width(); ++x)
            photo.setPixel(x, y, qRgb((x * 7) & 255, (y * 5) & 255, ((x + y) * 3) & 255));
    return fixtures::painted_a4(1, [&photo](QPainter& p, int) {
        p.drawImage(QRectF(300, 60, 220, 165), photo);
        QLinearGradient g(0, 0, 500, 0);
        g.setColorAt(0, Qt::blue);
        g.setColorAt(1, Qt::green);
        p.fillRect(QRectF(60, 240, 475, 20), g);
        p.setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
        for (int line = 0; line < 50; ++line)
            p.drawText(QPointF(60, 290 + line * 11),
                       QStringLiteral("Befund %1: Die Untersuchung ergab keinen auffälligen Befund, Kontrolle in 6 Monaten.")
                           .arg(line + 1));
        for (int i = 0; i < 30; ++i)
            p.drawEllipse(QPointF(80 + i * 15, 80 + (i % 5) * 20), 6, 6);
    });
}

const QByteArray& pdf()
{
    static const QByteArray bytes = sample_pdf();
    return bytes;
}

using Clock = std::chrono::steady_clock;

void BM_RenderPage(benchmark::State& state)
{
    const double scale = double(state.range(0)) / 72.0;
    const quendal::PdfDocument doc(pdf());

    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    fz_register_document_handlers(ctx);
    fz_stream* stm = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(pdf().constData()), size_t(pdf().size()));
    fz_document* raw = fz_open_document_with_stream(ctx, "application/pdf", stm);

    double ours = 0, theirs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        QImage image = doc.render(0, scale);
        benchmark::DoNotOptimize(image.constBits());
        const auto t1 = Clock::now();
        fz_page* page = fz_load_page(ctx, raw, 0);
        fz_pixmap* pix = fz_new_pixmap_from_page(ctx, page, fz_scale(float(scale), float(scale)), fz_device_rgb(ctx), 0);
        benchmark::DoNotOptimize(fz_pixmap_samples(ctx, pix));
        fz_drop_pixmap(ctx, pix);
        fz_drop_page(ctx, page);
        const auto t2 = Clock::now();
        ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
        theirs += std::chrono::duration<double, std::milli>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const double n = double(state.iterations());
    state.counters["wrapper_ms"] = ours / n;
    state.counters["mupdf_ms"] = theirs / n;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;

    fz_drop_document(ctx, raw);
    fz_drop_stream(ctx, stm);
    fz_drop_context(ctx);
}
// Screen fit at 96 dpi-ish, a zoomed view, and print resolution.
BENCHMARK(BM_RenderPage)->Arg(72)->Arg(144)->Arg(300)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
