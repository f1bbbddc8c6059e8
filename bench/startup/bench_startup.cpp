// Time from process start to the main window shown: the client against the
// local fake server with a scripted login, beside a bare Qt widgets window
// started the same way in the same run. Reports the client's time as a
// multiple of the bare window's; BM_StartupVsBare starts both in turn in
// every iteration, so its "ratio" holds under a changing load.

#include "tests/support/fakeserver.h"
#include "bench/paired.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

FakeServer* g_server = nullptr;
QTemporaryDir* g_home = nullptr;
// The bare window's mean of each repetition: the client's multiple is taken
// of their median, so one slow repetition under load does not set it.
std::vector<double> g_bare_ms;

double bare_median()
{
    std::vector<double> v = g_bare_ms;
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Starts the probe and waits for its "shown" line; the time until then.
double start_once(const QStringList& args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), g_home->path());
    p.setProcessEnvironment(env);
    // QUENDAL_STARTUP_TRACE=1: the probe's step times pass through to standard error.
    p.setProcessChannelMode(qEnvironmentVariableIsEmpty("QUENDAL_STARTUP_TRACE") ? QProcess::SeparateChannels
                                                                                : QProcess::ForwardedErrorChannel);
    QElapsedTimer t;
    t.start();
    p.start(QStringLiteral(STARTUP_PROBE), args);
    QByteArray out;
    while (!out.contains("shown\n") && p.waitForReadyRead(10000))
        out += p.readAllStandardOutput();
    const double ms = t.nsecsElapsed() / 1e6;
    p.waitForFinished(10000);
    if (!out.contains("shown\n"))
        return -1;
    return ms;
}

void run(benchmark::State& state, const QStringList& args, bool is_bare)
{
    double total = 0;
    for (auto _ : state) {
        const double ms = start_once(args);
        if (ms < 0) {
            state.SkipWithError("the window was not shown");
            return;
        }
        total += ms;
        state.SetIterationTime(ms / 1000.0);
    }
    const double mean = total / double(state.iterations());
    if (is_bare)
        g_bare_ms.push_back(mean);
    else if (const double bare = bare_median(); bare > 0)
        state.counters["x_bare"] = mean / bare;
    state.counters["requests"] = is_bare ? 0 : double(g_server->requestCount()) / double(state.iterations());
    g_server->clearLog();
}

void BM_BareWindow(benchmark::State& state)
{
    run(state, {QStringLiteral("bare")}, true);
}

void BM_ClientToMainWindow(benchmark::State& state)
{
    run(state, {QStringLiteral("client"), g_server->baseUrl(), QStringLiteral("anna"), QStringLiteral("geheim")},
        false);
}

// Both started in turn in every iteration: the counter "ratio" is the
// client's start-up over the bare window's under the same load (goal: at
// most 1.5).
void BM_StartupVsBare(benchmark::State& state)
{
    bool failed = false;
    const auto once = [&](const QStringList& args) {
        if (start_once(args) < 0 && !failed) {
            failed = true;
            state.SkipWithError("the window was not shown");
        }
    };
    quendal::bench::run_paired(
        state,
        [&] { once({QStringLiteral("client"), g_server->baseUrl(), QStringLiteral("anna"), QStringLiteral("geheim")}); },
        [&] { once({QStringLiteral("bare")}); });
    g_server->clearLog();
}

BENCHMARK(BM_BareWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StartupVsBare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ClientToMainWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    FakeServer server;
    if (!server.start()) {
        std::fprintf(stderr, "fake server: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    server.addUser(QStringLiteral("anna"), QStringLiteral("geheim"),
                   QJsonObject{{"id", 7}, {"username", "anna"}, {"name", "Berg"}, {"prename", "Anna"},
                               {"role", "mfa"}});
    server.on("GET", "settings/praxis/1", Reply::json(QJsonObject{{"name", "Praxis Berg"}}));
    server.onRegex("GET", "settings/system/.+")
        .reply(Reply::json(QJsonObject{{"scanpath", "/nonexistent/scan"}, {"bdtpath", "/nonexistent/bdt"}}));
    server.on("GET", "settings/permissions/me", Reply::json(QJsonObject{{"permissions", QJsonObject{}}}));
    server.onRegex("GET", "settings/user-preferences.*").reply(Reply::json(QJsonObject{}));
    QTemporaryDir home;
    g_server = &server;
    g_home = &home;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
