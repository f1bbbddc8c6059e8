// One data-worker run for every widget key against the fake server, every
// route delayed alike, beside one request with that delay and beside two
// requests one after the other, in the same run. Two reads of a run depend
// on an earlier answer (the backup and update reads on the remote-access
// status, the sender names on the internal messages), so two delays are
// its floor. Compare BM_WorkerAllKeys with BM_OneRequest and BM_TwoChained.
// wide:0 is the fake practice server, which answers 16 requests at a time
// (a run sends 26); wide:1 a bare loopback server answering 64 at a time,
// as the practice server does. Both listen with a queue of 128
// (widen_listen_queue), so a run's burst of new connections meets no 1 s
// SYN retry, which would be the bench's, not the worker's.
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "organisation/dashboard/dashboard_worker.h"
#include "tests/support/fakeserver.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <thread>

namespace {

using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

constexpr int kDelayMs = 100;

QJsonValue answer_for(const QString& path)
{
    if (path.contains("count"))
        return QJsonObject{{"count", 3}};
    if (path.startsWith("/remote-access"))
        return QJsonObject{{"enabled", true}, {"relay_ready", true}, {"via_relay", false}};
    if (path.startsWith("/online-requests"))
        return QJsonObject{{"requests", QJsonArray{}}};
    if (path.startsWith("/voicemails"))
        return QJsonObject{{"voicemails", QJsonArray{}}};
    if (path.startsWith("/localmail"))
        return QJsonArray{QJsonObject{{"id", 1}, {"sender", 2}, {"read", QJsonValue()}},
                          QJsonObject{{"id", 2}, {"sender", 3}, {"read", QJsonValue()}}};
    if (path.startsWith("/userid"))
        return QJsonObject{{"prename", "Eva"}, {"name", "Berger"}};
    if (path.startsWith("/ai/") || path.startsWith("/fax/") || path.startsWith("/proxy/")
        || path.startsWith("/admin/server-update"))
        return QJsonObject{{"state", "running"}, {"provider", "demo"}};
    return QJsonArray{};
}

FakeServer& server()
{
    static FakeServer* s = [] {
        auto* fs = new FakeServer;
        if (!fs->start())
            std::abort();
        fs->onRegex("GET", ".*", [](const RecordedRequest& req) {
            return Reply::json(answer_for(req.path)).withDelay(kDelayMs);
        });
        quendal::set_secret_store(std::make_shared<quendal::MemorySecretStore>());
        quendal::config::update_config({{"base_url", fs->baseUrl()}});
        quendal::config::set_access_token(QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbm5hIn0.c2ln"));
        return fs;
    }();
    return *s;
}

// The same answers and delay from a server with room for every read of a run.
struct WideServer {
    httplib::Server http;
    std::thread thread;
    int port = 0;
    WideServer()
    {
        http.new_task_queue = [] { return new httplib::ThreadPool(64); };
        http.set_tcp_nodelay(true);
        http.Get("(.*)", [](const httplib::Request& req, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kDelayMs));
            const QJsonValue v = answer_for(QString::fromStdString(req.path));
            const QByteArray body = v.isArray() ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact)
                                                : QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
            res.set_content(body.toStdString(), "application/json");
        });
        port = http.bind_to_any_port("127.0.0.1");
        quendal::test::widen_listen_queue(port);
        thread = std::thread([this] { http.listen_after_bind(); });
    }
};

void use_server(const benchmark::State& state)
{
    static WideServer* wide = new WideServer;
    quendal::config::update_config({{"base_url", state.range(0) ? QStringLiteral("http://127.0.0.1:%1/").arg(wide->port)
                                                                : server().baseUrl()}});
}

const QJsonObject kUser{{"id", 7}, {"username", "chef"}, {"role", "admin"}};

void BM_WorkerAllKeys(benchmark::State& state)
{
    server();
    use_server(state);
    const QStringList& keys = quendal::dashboard::WORKER_KEYS();
    const QSet<QString> all(keys.begin(), keys.end());
    for (auto _ : state) {
        quendal::servcon::invalidate_cache(); // every run reads the server
        benchmark::DoNotOptimize(quendal::dashboard::fetch_dashboard_data(all, kUser));
    }
}
BENCHMARK(BM_WorkerAllKeys)->ArgName("wide")->Arg(0)->Arg(1)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OneRequest(benchmark::State& state)
{
    server();
    use_server(state);
    for (auto _ : state) {
        quendal::servcon::invalidate_cache();
        benchmark::DoNotOptimize(quendal::servcon::get_jsondata(QStringLiteral("users/all"), QString()));
    }
}
BENCHMARK(BM_OneRequest)->ArgName("wide")->Arg(0)->Arg(1)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TwoChained(benchmark::State& state)
{
    server();
    use_server(state);
    for (auto _ : state) {
        quendal::servcon::invalidate_cache();
        benchmark::DoNotOptimize(quendal::servcon::get_jsondata(QStringLiteral("remote-access/status"), QString()));
        benchmark::DoNotOptimize(quendal::servcon::get_jsondata(QStringLiteral("admin/backup/history"), QString()));
    }
}
BENCHMARK(BM_TwoChained)->ArgName("wide")->Arg(0)->Arg(1)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
