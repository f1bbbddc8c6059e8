// Keystroke to hit list shown for 200 hits from the local fake server,
// beside the server's own answer time in the same run. Compare
// BM_KeystrokeToHitList (debounce 0) with BM_ServerAnswer: the difference
// is what the search adds (thread hand-over, parsing, filling the list;
// goal under 15 ms). BM_KeystrokeToHitListDebounced shows the whole wait
// with the 180 ms delay; BM_FillHitList the list alone.
#include "core/clock.h"
#include "core/session/config.h"
#include "core/shell/patient_search.h"
#include "core/session/secret_store.h"
#include "core/net/servcon.h"
#include "tests/support/fakeserver.h"

#include <QApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QLineEdit>
#include <QListWidget>
#include <QTimer>

#include <benchmark/benchmark.h>

namespace {

using quendal::test::FakeServer;
using quendal::test::Reply;

constexpr int kHits = 200;

QJsonArray hits()
{
    static const QJsonArray list = [] {
        static const char* names[] = {"Müller", "Mustermann", "Mutlu", "Mundt", "Murat"};
        QJsonArray a;
        for (int i = 0; i < kHits; ++i)
            a.append(QJsonObject{{"patnum", 10000 + i * 37},
                                 {"name", QString::fromUtf8(names[i % 5])},
                                 {"prename", QStringLiteral("Vorname %1").arg(i)},
                                 {"birthday", QStringLiteral("19%1-0%2-1%3").arg(40 + i % 60).arg(1 + i % 9).arg(i % 10)},
                                 {"street", QStringLiteral("Hauptstraße %1").arg(i)},
                                 {"location", QStringLiteral("Köln")},
                                 {"phone", QStringLiteral("0221 %1").arg(100000 + i)}});
        return a;
    }();
    return list;
}

FakeServer& server()
{
    static FakeServer* s = [] {
        auto* fs = new FakeServer;
        if (!fs->start())
            std::abort();
        fs->onRegex("GET", "patpaged/.*").reply(Reply::json(hits()));
        quendal::set_secret_store(std::make_shared<quendal::MemorySecretStore>());
        quendal::config::update_config({{"base_url", fs->baseUrl()}});
        quendal::config::set_access_token(QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbm5hIn0.c2ln"));
        return fs;
    }();
    return *s;
}

void BM_ServerAnswer(benchmark::State& state)
{
    server();
    for (auto _ : state) {
        const QJsonValue v = quendal::servcon::get_truepaged("patpaged", "Mu", 0, kHits);
        if (v.toArray().size() != kHits)
            state.SkipWithError("wrong answer");
    }
}
BENCHMARK(BM_ServerAnswer)->Unit(benchmark::kMillisecond);

void keystroke_to_list(benchmark::State& state, int delay_ms)
{
    server();
    quendal::set_interval_override("patient_search.DELAY", delay_ms);
    QWidget window;
    QLineEdit field(&window);
    window.show();
    quendal::QuickSearch quick(&window, &field);
    QListWidget* list = quick.popup()->list();
    QEventLoop loop;
    // Queued, so it runs after the popup has filled its list.
    QObject::connect(quick.search(), &quendal::PatientSearch::results, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    int round = 0;
    for (auto _ : state) {
        field.setText(++round % 2 ? QStringLiteral("Mu") : QStringLiteral("Mue")); // the keystroke
        guard.start(5000);
        loop.exec();
        QApplication::processEvents(); // the list painted
        if (list->count() != kHits) {
            state.SkipWithError("hit list not filled");
            break;
        }
        state.PauseTiming();
        field.clear();
        QApplication::processEvents();
        state.ResumeTiming();
    }
    quick.shutdown();
    quendal::clear_interval_overrides();
}

void BM_KeystrokeToHitList(benchmark::State& state)
{
    keystroke_to_list(state, 0);
}
BENCHMARK(BM_KeystrokeToHitList)->Unit(benchmark::kMillisecond);

void BM_KeystrokeToHitListDebounced(benchmark::State& state)
{
    keystroke_to_list(state, 180);
}
BENCHMARK(BM_KeystrokeToHitListDebounced)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_FillHitList(benchmark::State& state)
{
    QListWidget list;
    list.setSortingEnabled(true);
    QFont font;
    font.setPointSize(12);
    font.setBold(true);
    const QJsonArray h = hits();
    for (auto _ : state)
        quendal::fill_hit_list(&list, h, &quendal::QuickSearch::item_text, QSize(445, 44), font);
}
BENCHMARK(BM_FillHitList)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
