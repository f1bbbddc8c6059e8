// The page view with damaged and hostile PDFs: per fixture, the peak
// resident memory of a process that opens it, scrolls to its end and closes
// it again, and the longest the GUI thread was away from its event loop
// meanwhile. A sound document of the same kind is the baseline. Each fixture
// runs in a child process of its own, so that peaks do not carry over.
//
// Goals: under 300 MB and no stall over 200 ms for every fixture.
#include "archive/viewer/fileviewer_pageview.h"

#include "pdf_fixtures.h"

#include <QApplication>
#include <QGuiApplication>
#include <QFile>
#include <QTemporaryFile>
#include <QLabel>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>

namespace {

using quendal::fileviewer::NativePdfViewer;
using Steady = std::chrono::steady_clock;

struct Fixture {
    const char* name;
    std::function<QByteArray()> make;
};

const std::vector<Fixture>& all_fixtures()
{
    static const std::vector<Fixture> list{
        {"sound, 30 pages", [] { return fixtures::pages_a4(30); }},
        {"cut at 10 %", [] { return fixtures::cut(fixtures::pages_a4(30), 10); }},
        {"cut at 50 %", [] { return fixtures::cut(fixtures::pages_a4(30), 50); }},
        {"cut at 90 %", [] { return fixtures::cut(fixtures::pages_a4(30), 90); }},
        {"cut at 90 %, 200,000 pages", [] { return fixtures::cut(fixtures::sized_pages(100, 100, 200000), 90); }},
        {"page-tree loop", [] { return fixtures::page_tree_loop(); }},
        {"claims 2^31-1 pages", [] { return fixtures::claimed_count(); }},
        {"10 x 14,400 pt page", [] { return fixtures::sized_pages(10, 14400); }},
        {"40 pages of 10 x 14,400 pt", [] { return fixtures::sized_pages(10, 14400, 40); }},
        {"20,000 pt square page", [] { return fixtures::sized_pages(20000, 20000); }},
        {"form XObject fan-out", [] { return fixtures::xobject_fan_out(7); }},
        {"60,000 px Flate image", [] { return fixtures::flate_image(60000); }},
        {"12,000 px Flate image", [] { return fixtures::flate_image(12000); }},
        {"encrypted (qpdf)", [] { return fixtures::encrypted(); }},
    };
    return list;
}

long peak_rss_kb()
{
    long kb = -1;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1)
                break;
        std::fclose(f);
    }
    return kb;
}

// The child: one fixture in the page view, driven from the event loop while
// a heartbeat notes the longest gap between two of its turns.
int run_child(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 1;
    const QByteArray pdf = file.readAll(); // as the viewer gets a download
    file.close();
    double longest = 0;
    auto last = Steady::now();
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    heartbeat.setInterval(1);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const auto now = Steady::now();
        longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    });

    // The window and Qt's fonts are there before the clock starts: they are
    // the application's start, not the viewer's.
    QWidget host;
    host.resize(900, 800);
    auto* warm = new QLabel(QStringLiteral("Seite 1-1 von 1"), &host);
    host.show();
    const auto warm_until = Steady::now() + std::chrono::milliseconds(300);
    while (Steady::now() < warm_until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    delete warm;
    NativePdfViewer* view = nullptr;
    QString outcome;
    const auto started = Steady::now();
    auto elapsed_ms = [&] { return std::chrono::duration<double, std::milli>(Steady::now() - started).count(); };

    // Whether every page on screen is drawn or has its error, or the file's
    // error is shown. The pages on screen are found by bisection: the
    // probe's own cost must not count as a stall.
    auto settled = [&] {
        if (view->is_opening())
            return false;
        if (view->error_label() || view->page_count() == 0)
            return true;
        QScrollArea* area = view->scroll_area();
        if (!view->page_rect(0).isValid())
            return false;
        auto at = [&](int i) {
            const QRect sheet = view->page_rect(i);
            return QRect(area->widget()->mapTo(area->viewport(), sheet.topLeft()), sheet.size());
        };
        int lo = 0;
        int hi = view->page_count();
        while (lo < hi) { // the first page not wholly above the view
            const int mid = lo + (hi - lo) / 2;
            if (at(mid).bottom() < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        for (int i = lo; i < view->page_count() && at(i).top() <= area->viewport()->height(); ++i)
            if (!view->page_is_rendered(i) && view->page_error(i).isEmpty())
                return false;
        return true;
    };
    auto describe = [&] {
        if (view->error_label())
            return view->error_label()->text().section(QLatin1Char('\n'), 1);
        if (view->page_count() == 0)
            return QStringLiteral("Keine Seiten");
        const QString error = view->page_error(0);
        if (!error.isEmpty())
            return error.section(QLatin1Char('\n'), 1);
        return QStringLiteral("%1 %2").arg(view->page_label()->text(),
                                          view->page_is_reduced(0) ? QStringLiteral("(verkleinert)") : QString());
    };

    int step = 0;
    double step_started = 0;
    constexpr int kScrollSteps = 12;
    QTimer driver;
    driver.setInterval(5);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        if (!view) {
            view = new NativePdfViewer(pdf, &host);
            view->setGeometry(0, 0, 900, 800);
            view->show();
            step_started = elapsed_ms();
            return;
        }
        const bool timed_out = elapsed_ms() - step_started > 15000;
        if (!settled() && !timed_out)
            return;
        if (step == 0)
            outcome = timed_out ? QStringLiteral("not settled after 15 s") : describe();
        QScrollBar* bar = view->scroll_area()->verticalScrollBar();
        if (step < kScrollSteps && bar->maximum() > 0) {
            ++step;
            bar->setValue(int(qint64(bar->maximum()) * step / kScrollSteps));
            step_started = elapsed_ms();
            return;
        }
        driver.stop();
        delete view; // closing is measured too
        QTimer::singleShot(300, qApp, &QCoreApplication::quit);
    });

    heartbeat.start();
    driver.start();
    last = Steady::now();
    QCoreApplication::exec();
    std::printf("%ld %.1f %.0f %lld\t%s\n", peak_rss_kb(), longest, elapsed_ms(), qlonglong(pdf.size()),
                outcome.simplified().toUtf8().constData());
    return 0;
}

struct Result {
    double rss_mb = 0;
    double stall_ms = 0;
    double bytes = 0;
    QString outcome;
};

std::map<int, Result>& results()
{
    static std::map<int, Result> r;
    return r;
}

QString self_path;

void BM_Damaged(benchmark::State& state, int index)
{
    Result r;
    // Made here, so that the child's peak is the viewer's, not the writer's.
    QTemporaryFile file;
    if (!file.open() || file.write(all_fixtures()[size_t(index)].make()) < 0 || !file.flush()) {
        state.SkipWithError("fixture not written");
        return;
    }
    for (auto _ : state) {
        QProcess child;
        child.start(self_path, {QStringLiteral("--child"), file.fileName()});
        if (!child.waitForFinished(120000) || child.exitCode() != 0) {
            state.SkipWithError("child failed");
            return;
        }
        const QString out = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
        const QStringList figures = out.section(QLatin1Char('\t'), 0, 0).split(QLatin1Char(' '));
        r.rss_mb = figures.value(0).toDouble() / 1024;
        r.stall_ms = figures.value(1).toDouble();
        r.bytes = figures.value(3).toDouble();
        r.outcome = out.section(QLatin1Char('\t'), 1);
        state.SetIterationTime(figures.value(2).toDouble() / 1000);
    }
    state.counters["peak_rss_mb"] = r.rss_mb;
    state.counters["max_stall_ms"] = r.stall_ms;
    results()[index] = r;
}

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 3 && QByteArray(argv[1]) == "--child") {
        QApplication app(argc, argv);
        return run_child(QString::fromLocal8Bit(argv[2]));
    }
    QGuiApplication app(argc, argv); // the fixtures are written with Qt's PDF writer
    self_path = QCoreApplication::applicationFilePath();
    for (size_t i = 0; i < all_fixtures().size(); ++i)
        benchmark::RegisterBenchmark(all_fixtures()[i].name, BM_Damaged, int(i))
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%-30s %10s %12s %14s  %s\n", "fixture", "size (KB)", "peak RSS (MB)", "longest stall (ms)",
                "what the user sees");
    bool within = true;
    for (const auto& [index, r] : results()) {
        const bool ok = r.rss_mb < 300 && r.stall_ms <= 200;
        within = within && ok;
        std::printf("%-30s %10.0f %12.0f %14.0f  %s%s\n", all_fixtures()[size_t(index)].name, r.bytes / 1024, r.rss_mb,
                    r.stall_ms, r.outcome.toUtf8().constData(), ok ? "" : "  <-- past the goal");
    }
    std::printf("goals (under 300 MB, no stall over 200 ms): %s\n", within ? "met" : "NOT met");
    return 0;
}
