// A write the demo confirms only once it is on disk (state file flushed,
// renamed, its folder flushed) beside the same request to a demo that keeps
// nothing. BM_ConfirmedWriteVsBare sends both in turn in every iteration;
// its counter "ratio" is the figure to compare.
#include "bench/paired.h"
#include "tests/support/fakeserver.h"
#include "tools/demo_server/demo_store.h"
#include "tools/demo_server/demodata.h"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <string>

namespace {

using quendal::test::FakeServer;

size_t discard(char*, size_t size, size_t n, void*)
{
    return size * n;
}

// One demo and a kept-alive connection to it.
struct Demo {
    QTemporaryDir dir;
    FakeServer server;
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    std::string url;

    explicit Demo(bool keep)
    {
        quendal::demo::DemoOptions options{dir.path(), "bench-pw"};
        options.keepState = keep;
        if (!dir.isValid() || !quendal::demo::seedDemoServer(server, options) || !server.start())
            std::abort();
        url = server.url("patients/records").toStdString();
        headers = curl_slist_append(headers, "Content-Type: application/json");
        headers = curl_slist_append(headers, ("Authorization: Bearer " + server.issueToken("arzt").toStdString()).c_str());
        curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    }

    void write()
    {
        static const std::string body =
            R"({"patient_number": "1001", "entry_date": "2026-12-18", "content": "Kontrolle", "category": "Befund"})";
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        long status = 0;
        if (curl_easy_perform(curl) != CURLE_OK || curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK
            || status != 201)
            std::abort();
    }
};

void BM_ConfirmedWriteVsBare(benchmark::State& state)
{
    static Demo* kept = new Demo(true);
    static Demo* bare = new Demo(false);
    quendal::bench::run_paired(state, [] { kept->write(); }, [] { bare->write(); });
}
BENCHMARK(BM_ConfirmedWriteVsBare)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv); // the demo renders its PDFs
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
