// The request layer against a bare libcurl request to the same endpoint of
// the local fake server, and a cache hit. Compare BM_GetJsondata with
// BM_BareCurlParse (same work: request and JSON decoding); lean:0 is the fake
// practice server, lean:1 a bare loopback server. BM_GetJsondataVsBare sends
// both in turn in every iteration; its counter "ratio" is the figure to
// compare.
#include "bench/paired.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/net/servcon.h"
#include "tests/support/fakeserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include <unistd.h>

namespace {

using quendal::test::FakeServer;
using quendal::test::Reply;

// Both small-answer servers send this object, so lean:0 and lean:1 decode the same JSON. It must
// stay non-empty: the checks on get_jsondata below take an empty object for a failed request.
const QJsonObject kAnswer{{"start_hour", 7}, {"end_hour", 19}, {"holiday_state", "NW"}, {"slot_minutes", 15},
                          {"colors", QJsonObject{{"absence", "#e53935"}, {"visit", "#43a047"}}}};

// The first call starts the server and also sets up the process: secret store, base_url and access
// token. Later calls just return the server and do not put those settings back. The benchmarks
// therefore call it before anything that reads the token, and restore base_url themselves after
// changing it.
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
        // Serialised once and captured by value in the handler, so a request costs the server no
        // JSON encoding.
        const std::string body = QJsonDocument(kAnswer).toJson(QJsonDocument::Compact).toStdString();
        http.Get("/settings/calendar/1", [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/json");
        });
        // Binding comes before the thread starts, so port already holds the real number when
        // base() is first called. listen_after_bind() blocks while the server runs and therefore
        // needs a thread of its own.
        port = http.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { http.listen_after_bind(); });
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1/").arg(port); }
};

LeanServer& lean()
{
    // Left on the heap for the life of the process: destroying the object with its thread still
    // joinable would end the program through std::terminate.
    static LeanServer* s = new LeanServer;
    return *s;
}

// libcurl may deliver one body in several pieces, so this appends; BareCurl::get() clears the
// buffer beforehand. Returning a number other than size * n would make libcurl abort the transfer
// with a write error.
size_t collect(char* data, size_t size, size_t n, void* user)
{
    static_cast<QByteArray*>(user)->append(data, qsizetype(size * n));
    return size * n;
}

// The benchmark's argument picks the server: 0 the fake one, 1 the lean one. With 1 this does not
// reach server(), which is why callers run server() themselves first.
QString base_for(const benchmark::State& state)
{
    return state.range(0) ? lean().base() : server().baseUrl();
}

// One libcurl handle, kept: its connection stays open between requests.
struct BareCurl {
    CURL* c = curl_easy_init();
    QByteArray url;
    // Read when the object is built, so server() must have set the token by then; a later token
    // change does not reach this handle.
    QByteArray auth = "Authorization: Bearer " + quendal::config::get_access_token().toUtf8();
    curl_slist* headers = nullptr;
    QByteArray body;
    explicit BareCurl(const QString& base) : url((base + QStringLiteral("settings/calendar/1")).toUtf8())
    {
        headers = curl_slist_append(nullptr, auth.constData());
        // A header name with nothing after the colon removes the Accept header libcurl would
        // otherwise add.
        headers = curl_slist_append(headers, "Accept:");
        curl_easy_setopt(c, CURLOPT_URL, url.constData());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // The asterisk turns proxies off for every host, so a proxy set in the environment cannot
        // take over the loopback requests.
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
        // The handle keeps the address of this member, so a BareCurl must stay where it was built
        // and not be copied.
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    }
    // libcurl uses the header list without copying it, so the list has to live until the last
    // transfer is over.
    ~BareCurl()
    {
        curl_slist_free_all(headers);
        curl_easy_cleanup(c);
    }
    // False means that the transfer itself failed; an HTTP error status still counts as a
    // completed transfer. With parse set, the body is also decoded, which makes the work
    // comparable to get_jsondata.
    bool get(bool parse)
    {
        body.clear();
        if (curl_easy_perform(c) != CURLE_OK)
            return false;
        if (parse)
            benchmark::DoNotOptimize(QJsonDocument::fromJson(body));
        return true;
    }
};

void bare(benchmark::State& state, bool parse)
{
    // Needed even for lean:1, since the BareCurl built next reads the token that server() sets.
    server();
    BareCurl curl(base_for(state));
    for (auto _ : state)
        if (!curl.get(parse))
            state.SkipWithError("request failed");
    server().clearLog();
}

void BM_BareCurl(benchmark::State& state)
{
    bare(state, false);
}
// Wall time is what counts here: much of a request is spent waiting for a server thread, which the
// calling thread's CPU time would leave out.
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
    // Points the request layer back at the fake server, because later benchmarks call server() and
    // rely on its address still being configured.
    quendal::config::update_config({{"base_url", server().baseUrl()}});
    server().clearLog();
}
BENCHMARK(BM_GetJsondata)->ArgName("lean")->Arg(0)->Arg(1)->UseRealTime();

void BM_GetJsondataVsBare(benchmark::State& state)
{
    server();
    quendal::config::update_config({{"base_url", base_for(state)}});
    BareCurl curl(base_for(state));
    // Collects failures from both sides and is reported once after the run. Both lambdas send
    // their request before looking at the flag, so an earlier failure does not drop one half of a
    // pair.
    bool failed = false;
    quendal::bench::run_paired(
        state,
        [&] {
            const QJsonValue v = quendal::servcon::get_jsondata(QStringLiteral("settings/calendar"), 1);
            failed = failed || !v.isObject() || v.toObject().isEmpty();
            benchmark::DoNotOptimize(v);
        },
        [&] { failed = !curl.get(true) || failed; });
    if (failed)
        state.SkipWithError("a request failed");
    quendal::config::update_config({{"base_url", server().baseUrl()}});
    server().clearLog();
}
BENCHMARK(BM_GetJsondataVsBare)->ArgName("lean")->Arg(0)->Arg(1)->UseManualTime();

void BM_CacheHit(benchmark::State& state)
{
    server();
    // This call outside the loop fills the cache, so the timed calls can be answered from it. It
    // uses a different path from the request benchmarks above.
    quendal::servcon::get_jsondata(QStringLiteral("settings/praxis"), 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(quendal::servcon::get_jsondata(QStringLiteral("settings/praxis"), 1));
}
BENCHMARK(BM_CacheHit);

// A streamed 1 GB download into a file: the request layer's download_to_file
// (temporary file, rename on success) against a bare libcurl transfer that
// writes the same bytes into a file. Compare BM_DownloadToFile with
// BM_BareCurlToFile (goal: within 1.1x).
constexpr qint64 kBigBody = qint64(1) << 30;

struct BigServer {
    httplib::Server http;
    std::thread thread;
    int port = 0;
    BigServer()
    {
        http.set_tcp_nodelay(true);
        http.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            // The 1 GB body does not exist in memory: this one block of 1,048,576 bytes is sent
            // over and over.
            static const std::string block(1 << 20, 'x');
            res.set_content_provider(size_t(kBigBody), "application/octet-stream",
                                     [](size_t offset, size_t length, httplib::DataSink& sink) {
                                         // Sends from the current position in the block up to its
                                         // end, or less if less is left. At offset 1,572,864 the
                                         // position is 524,288, so at most 524,288 bytes go out,
                                         // and the next call starts at the block's beginning.
                                         const size_t n = std::min(length, block.size() - offset % block.size());
                                         return sink.write(block.data() + offset % block.size(), n);
                                     });
        });
        port = http.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { http.listen_after_bind(); });
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1/").arg(port); }
};

BigServer& big()
{
    static BigServer* s = new BigServer; // lives as long as the process
    return *s;
}

// Both download benchmarks write to this path, and each removes the file when it is done. The
// directory is created once, on the first call.
QString big_target()
{
    static const QString dir = [] {
        QString d = QDir::tempPath() + QStringLiteral("/quendal-bench-download");
        QDir().mkpath(d);
        return d;
    }();
    return dir + QStringLiteral("/big.bin");
}

void BM_DownloadToFile(benchmark::State& state)
{
    server();
    quendal::config::update_config({{"base_url", big().base()}});
    for (auto _ : state) {
        const auto out = quendal::servcon::download_to_file(QStringLiteral("big"), big_target());
        // A 200 alone is not enough: the file must hold exactly 1,073,741,824 bytes, so a download
        // cut short counts as failed.
        if (!out.response || out.response->status != 200 || QFileInfo(big_target()).size() != kBigBody)
            state.SkipWithError("download failed");
    }
    QFile::remove(big_target());
    quendal::config::update_config({{"base_url", server().baseUrl()}});
    state.SetBytesProcessed(state.iterations() * kBigBody);
}
BENCHMARK(BM_DownloadToFile)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareCurlToFile(benchmark::State& state)
{
    const std::string url = (big().base() + QStringLiteral("big")).toStdString();
    const QByteArray path = QFile::encodeName(big_target());
    for (auto _ : state) {
        // Opening with "wb" empties the file left by the previous iteration, so each pass writes
        // the full body. The curl handle is new as well, so connecting is part of the measured
        // time.
        FILE* f = std::fopen(path.constData(), "wb");
        CURL* c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
        // The unary plus turns the lambda into a plain function pointer; curl_easy_setopt is
        // variadic and would not convert it by itself.
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
            return std::fwrite(p, s, n, static_cast<FILE*>(u));
        });
        if (curl_easy_perform(c) != CURLE_OK)
            state.SkipWithError("curl failed");
        curl_easy_cleanup(c);
        // The order matters: fflush hands stdio's buffer to the kernel, and fsync then writes it
        // to disk. The other way round, the buffered tail would miss the sync.
        std::fflush(f);
        ::fsync(fileno(f));
        std::fclose(f);
    }
    QFile::remove(big_target());
    state.SetBytesProcessed(state.iterations() * kBigBody);
}
BENCHMARK(BM_BareCurlToFile)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Runs before the benchmarks start any server thread, while the process-wide libcurl setup has
    // nothing to race with.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
