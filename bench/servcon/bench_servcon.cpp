// The request layer against a bare libcurl request to the same endpoint of
// the local fake server, and a cache hit. Compare BM_GetJsondata with
// BM_BareCurlParse (same work: request and JSON decoding); lean:0 is the fake
// practice server, lean:1 a bare loopback server.
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/net/servcon.h"
#include "tests/support/fakeserver.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <thread>

namespace {

using quendal::test::FakeServer;
using quendal::test::Reply;

const QJsonObject kAnswer{{"start_hour", 7}, {"end_hour", 19}, {"holiday_state", "NW"}, {"slot_minutes", 15},
                          {"colors", QJsonObject{{"absence", "#e53935"}, {"visit", "#43a047"}}}};

FakeServer& server()
{
    static FakeServer* s = [] {
        auto* fs = new FakeServer;
        if (!fs->start())
            std::abort();
        fs->on("GET", "settings/calendar/1", Reply::json(kAnswer));
        fs->on("GET", "settings/praxis/1", Reply::json(kAnswer));
        quendal::set_secret_store(std::make_shared<quendal::MemorySecretStore>());
        quendal::config::update_config({{"base_url", fs->baseUrl()}});
        quendal::config::set_access_token(QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbm5hIn0.c2ln"));
        return fs;
    }();
    return *s;
}

// The same answer from a lean server that answers without Nagle delays, so
// the request layer's own cost is not hidden behind the fake server's.
struct LeanServer {
    httplib::Server http;
    std::thread thread;
    int port = 0;
    LeanServer()
    {
        http.set_tcp_nodelay(true);
        const std::string body = QJsonDocument(kAnswer).toJson(QJsonDocument::Compact).toStdString();
        http.Get("/settings/calendar/1", [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/json");
        });
        port = http.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { http.listen_after_bind(); });
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1/").arg(port); }
};

LeanServer& lean()
{
    static LeanServer* s = new LeanServer;
    return *s;
}

size_t collect(char* data, size_t size, size_t n, void* user)
{
    static_cast<QByteArray*>(user)->append(data, qsizetype(size * n));
    return size * n;
}

QString base_for(const benchmark::State& state)
{
    return state.range(0) ? lean().base() : server().baseUrl();
}

void bare(benchmark::State& state, bool parse)
{
    server();
    CURL* c = curl_easy_init();
    const QByteArray url = (base_for(state) + QStringLiteral("settings/calendar/1")).toUtf8();
    const QByteArray auth = "Authorization: Bearer " + quendal::config::get_access_token().toUtf8();
    curl_slist* headers = curl_slist_append(nullptr, auth.constData());
    headers = curl_slist_append(headers, "Accept:");
    QByteArray body;
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    for (auto _ : state) {
        body.clear();
        if (curl_easy_perform(c) != CURLE_OK)
            state.SkipWithError("request failed");
        if (parse)
            benchmark::DoNotOptimize(QJsonDocument::fromJson(body));
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    server().clearLog();
}

void BM_BareCurl(benchmark::State& state)
{
    bare(state, false);
}
BENCHMARK(BM_BareCurl)->ArgName("lean")->Arg(0)->Arg(1)->UseRealTime();

void BM_BareCurlParse(benchmark::State& state)
{
    bare(state, true);
}
BENCHMARK(BM_BareCurlParse)->ArgName("lean")->Arg(0)->Arg(1)->UseRealTime();

void BM_GetJsondata(benchmark::State& state)
{
    server();
    quendal::config::update_config({{"base_url", base_for(state)}});
    for (auto _ : state) {
        const QJsonValue v = quendal::servcon::get_jsondata(QStringLiteral("settings/calendar"), 1);
        if (!v.isObject() || v.toObject().isEmpty())
            state.SkipWithError("no answer");
        benchmark::DoNotOptimize(v);
    }
    quendal::config::update_config({{"base_url", server().baseUrl()}});
    server().clearLog();
}
BENCHMARK(BM_GetJsondata)->ArgName("lean")->Arg(0)->Arg(1)->UseRealTime();

void BM_CacheHit(benchmark::State& state)
{
    server();
    quendal::servcon::get_jsondata(QStringLiteral("settings/praxis"), 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(quendal::servcon::get_jsondata(QStringLiteral("settings/praxis"), 1));
}
BENCHMARK(BM_CacheHit);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
