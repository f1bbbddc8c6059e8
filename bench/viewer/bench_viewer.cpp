// The viewer's first page and a scroll through 100 pages against MuPDF's own
// rendering of the same pages at the same size, in the same run. "ratio" is
// viewer time over MuPDF time. The viewer's 50 ms wait before the first
// rendering (it lets the window settle) is set to 0 here: it is a deliberate
// pause, not work.
#include "archive/viewer/fileviewer.h"
#include "archive/viewer/fileviewer_pageview.h"
#include "core/clock.h"
#include "pdf_fixtures.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include <mupdf/fitz.h>

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using quendal::fileviewer::NativePdfViewer;
using Steady = std::chrono::steady_clock;

// A4 pages of an archived letter: text, shapes and a photo-like image.
QByteArray sample_pdf(int pages)
{
    QImage photo(400, 300, QImage::Format_RGB32);
    for (int y = 0; y < photo.height(); ++y)
        for (int x = 0; x < photo.width(); ++x)
            photo.setPixel(x, y, qRgb((x * 7) & 255, (y * 5) & 255, ((x + y) * 3) & 255));
    return fixtures::painted_a4(pages, [&photo](QPainter& p, int page) {
        if (page == 0)
            p.setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
        p.drawImage(QRectF(300, 60, 220, 165), photo);
        for (int line = 0; line < 50; ++line)
            p.drawText(QPointF(60, 290 + line * 11),
                       QStringLiteral("Seite %1, Befund %2: keine Auffälligkeiten, Kontrolle in 6 Monaten.")
                           .arg(page + 1)
                           .arg(line + 1));
        for (int i = 0; i < 30; ++i)
            p.drawEllipse(QPointF(80 + i * 15, 80 + (i % 5) * 20), 6, 6);
    });
}

// MuPDF alone: open from memory and render the pages at `scale`.
double mupdf_ms(const QByteArray& pdf, int first, int count, double scale)
{
    const auto t0 = Steady::now();
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    fz_register_document_handlers(ctx);
    fz_stream* stm = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(pdf.constData()), size_t(pdf.size()));
    fz_document* doc = fz_open_document_with_stream(ctx, "application/pdf", stm);
    for (int i = first; i < first + count; ++i) {
        fz_page* page = fz_load_page(ctx, doc, i);
        fz_pixmap* pix = fz_new_pixmap_from_page(ctx, page, fz_scale(float(scale), float(scale)), fz_device_rgb(ctx), 0);
        benchmark::DoNotOptimize(fz_pixmap_samples(ctx, pix));
        fz_drop_pixmap(ctx, pix);
        fz_drop_page(ctx, page);
    }
    fz_drop_document(ctx, doc);
    fz_drop_stream(ctx, stm);
    fz_drop_context(ctx);
    return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

// The scale the viewer rendered page `index` at, from its image width.
double shown_scale(const NativePdfViewer& view, int index)
{
    const QImage pm = view.page_image(index);
    return double(pm.width()) / 595.0; // A4 width in points
}

void process_until(const std::function<bool()>& done)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Notes the first paint event of page 1 once its image is there (watching
// the whole application: the page's widget appears and may be painted within
// one turn of the event loop).
class PaintWatch : public QObject {
public:
    explicit PaintWatch(const NativePdfViewer& view) : view_(view) {}
    bool painted = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched == view_.scroll_area()->widget() && view_.page_is_rendered(0))
            painted = true;
        return QObject::eventFilter(watched, event);
    }

private:
    const NativePdfViewer& view_;
};

// From creating the page view in the viewer's window (already open: the
// viewer keeps one window per process and hides it instead of closing) to
// the first page painted on screen.
void BM_FirstPage(benchmark::State& state)
{
    const QByteArray pdf = sample_pdf(20);
    QWidget host;
    host.resize(900, 800);
    host.show();
    process_until([&host] { return host.isVisible(); });
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        const auto t0 = Steady::now();
        auto* view = new NativePdfViewer(pdf, &host);
        view->setGeometry(0, 0, 900, 800);
        view->show();
        PaintWatch watch(*view);
        qApp->installEventFilter(&watch);
        process_until([&watch] { return watch.painted; });
        qApp->removeEventFilter(&watch);
        const double t = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
        ours += t;
        theirs += mupdf_ms(pdf, 0, 1, shown_scale(*view, 0));
        state.SetIterationTime(t / 1000.0);
        delete view;
        QCoreApplication::processEvents();
    }
    const double n = double(state.iterations());
    state.counters["viewer_ms"] = ours / n;
    state.counters["mupdf_ms"] = theirs / n;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_FirstPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_Scroll100Pages(benchmark::State& state)
{
    const QByteArray pdf = sample_pdf(100);
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QWidget host;
        host.resize(900, 800);
        auto* view = new NativePdfViewer(pdf, &host);
        view->setGeometry(0, 0, 900, 800);
        host.show();
        process_until([view] { return view->page_is_rendered(0); });
        QScrollBar* bar = view->scroll_area()->verticalScrollBar();
        process_until([bar] { return bar->maximum() > 0; });
        const double scale = shown_scale(*view, 0);
        const int before = view->pages_rendered_total();
        state.ResumeTiming();

        const auto t0 = Steady::now();
        for (int value = 0; value <= bar->maximum(); value += bar->pageStep()) {
            bar->setValue(value);
            QCoreApplication::processEvents();
        }
        bar->setValue(bar->maximum());
        process_until([view] { return view->page_is_rendered(99); });
        const double t = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
        ours += t;
        // The pages the viewer rendered while scrolling (the first screen was
        // there before the clock started).
        const int rendered = view->pages_rendered_total() - before;
        const int distinct = std::max(1, std::min(rendered, 100 - before));
        theirs += mupdf_ms(pdf, before, distinct, scale) * double(rendered) / distinct;
        state.SetIterationTime(t / 1000.0);
        state.counters["pages"] = rendered;
        state.counters["ahead"] = view->pages_rendered_ahead();
    }
    const double n = double(state.iterations());
    state.counters["viewer_ms"] = ours / n;
    state.counters["mupdf_ms"] = theirs / n;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_Scroll100Pages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);


} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    quendal::set_interval_override("fileviewer.first_render", 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
