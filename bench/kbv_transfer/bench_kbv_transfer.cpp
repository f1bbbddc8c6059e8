// The KBV exchange transfers against bare libcurl moving the same bytes,
// 512 MiB each way on loopback to the fake server: the export download
// (1 MiB pieces into ".teil", renamed) beside curl writing to a file, the
// import upload (the file itself with its exact length) beside a curl PUT
// read from the file. Goal: within 1.2 times the bare transfer, and
// "rss_growth_mib" (peak resident size gained) under 64: the ZIP is never
// held whole.
#include "archive/exchange/aw_api.h"
#include "bench/peak_rss.h"
#include "core/session/config.h"
#include "tests/support/fakeserver.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <unistd.h>

#include <cstdio>

namespace {

using quendal::bench::peak_rss_mib;

using quendal::test::FakeServer;
using quendal::test::Reply;

// 536,870,912 bytes, or 512 pieces of 1 MiB. The served export, the upload file, the length
// announced to curl and the throughput all use this value and must agree.
constexpr qint64 kSize = 512LL * 1024 * 1024;

// Holds what the four benchmarks share: the running server, the folder for the downloads and the
// file to upload. The constructor also points the client's configuration at this server and sets
// an access token that the server issued.
struct Fixture {
    FakeServer server;
    QTemporaryDir dir;
    QString upload_file;
    Fixture()
    {
        if (!server.start() || !dir.isValid())
            std::abort();
        server.on("GET", "admin/aw/exports/AW_Export_1.zip", Reply::generated(kSize, "application/zip"));
        server.on("PUT", "admin/aw/import/upload", Reply::json(QJsonObject{{"import_id", "1"}})).hashUploads();
        quendal::config::update_config({{"base_url", server.baseUrl()}});
        quendal::config::set_access_token(server.issueToken("admin"));
        upload_file = dir.filePath("fremd.zip");
        QFile f(upload_file);
        if (!f.open(QIODevice::WriteOnly))
            std::abort();
        QByteArray piece(1024 * 1024, Qt::Uninitialized);
        // Written piece by piece, so preparing the file needs 1 MiB of buffer and does not raise
        // the peak that finish() compares with. The offset tells fillGenerated which part of the
        // content to produce.
        for (qint64 off = 0; off < kSize; off += piece.size()) {
            quendal::test::fillGenerated(piece.data(), off, piece.size());
            f.write(piece);
        }
    }
};

Fixture& fixture()
{
    static Fixture* f = new Fixture;
    return *f;
}

// Takes the peak read just before the loop. A peak does not show memory reused below it, so the
// counter holds only what the loop added above the highest level reached before. Three rounds give
// 1,610,612,736 bytes for the throughput.
void finish(benchmark::State& state, double before)
{
    state.counters["rss_growth_mib"] = peak_rss_mib() - before;
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_BareCurlDownload(benchmark::State& state)
{
    Fixture& f = fixture();
    const QByteArray url = f.server.url("admin/aw/exports/AW_Export_1.zip").toUtf8();
    const QByteArray path = QFile::encodeName(f.dir.filePath("bare.zip"));
    CURL* c = curl_easy_init();
    const double before = peak_rss_mib();
    for (auto _ : state) {
        FILE* out = std::fopen(path.constData(), "wb");
        curl_easy_setopt(c, CURLOPT_URL, url.constData());
        // The star turns off proxies for all hosts, including one set in the environment, so the
        // bytes go straight over loopback.
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        // No write function is set, so libcurl uses its default, which writes to this FILE with
        // fwrite.
        curl_easy_setopt(c, CURLOPT_WRITEDATA, out);
        if (curl_easy_perform(c) != CURLE_OK)
            state.SkipWithError("transfer failed");
        std::fflush(out);
        std::fclose(out);
        // Removed within the timed loop, as in BM_AwDownload, so each round creates its file anew
        // and both sides pay for the removal.
        QFile::remove(QFile::decodeName(path));
    }
    curl_easy_cleanup(c);
    finish(state, before);
}

void BM_AwDownload(benchmark::State& state)
{
    Fixture& f = fixture();
    const QString target = f.dir.filePath("AW_Export_1.zip");
    const double before = peak_rss_mib();
    for (auto _ : state) {
        // An empty string means success; otherwise the text becomes the benchmark's error. The
        // progress callback does nothing, so no reporting cost is added.
        const QString error = quendal::aw::download_to(QStringLiteral("admin/aw/exports/AW_Export_1.zip"), target, [](qint64) {});
        if (!error.isEmpty())
            state.SkipWithError(qPrintable(error));
        QFile::remove(target);
    }
    finish(state, before);
}

// Reading in units of one byte makes fread return a byte count, which is what curl expects; 0 at
// the end of the file ends the upload.
size_t read_file(char* data, size_t size, size_t n, void* user)
{
    return std::fread(data, 1, size * n, static_cast<FILE*>(user));
}

// Discards the server's answer, which curl would otherwise print to stdout. It must report the
// full size, since curl takes a smaller count as a write error and stops the transfer.
size_t drop(char*, size_t size, size_t n, void*)
{
    return size * n;
}

void BM_BareCurlUpload(benchmark::State& state)
{
    Fixture& f = fixture();
    const QByteArray url = f.server.url("admin/aw/import/upload").toUtf8();
    const QByteArray path = QFile::encodeName(f.upload_file);
    CURL* c = curl_easy_init();
    // curl does not copy the list, so it must live until the last transfer is done and is freed
    // only after the loop.
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/zip");
    const double before = peak_rss_mib();
    for (auto _ : state) {
        // Opened again in each round so that reading starts at the first byte.
        FILE* in = std::fopen(path.constData(), "rb");
        curl_easy_setopt(c, CURLOPT_URL, url.constData());
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, read_file);
        curl_easy_setopt(c, CURLOPT_READDATA, in);
        // With the length known, curl sends a Content-Length and no chunked encoding. The cast
        // matters because curl_easy_setopt is variadic and reads a curl_off_t here.
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(kSize));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, drop);
        long status = 0;
        // curl reports CURLE_OK for an HTTP error answer too, so the status is checked as well.
        // The comma expression fetches it only after a successful transfer: a 401 gives CURLE_OK,
        // then status 401, and so an error.
        if (curl_easy_perform(c) != CURLE_OK || (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status), status != 200))
            state.SkipWithError("transfer failed");
        std::fclose(in);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    finish(state, before);
}

void BM_AwUpload(benchmark::State& state)
{
    Fixture& f = fixture();
    const double before = peak_rss_mib();
    for (auto _ : state) {
        QJsonObject answer;
        const QString error = quendal::aw::upload_from(f.upload_file, &answer, [](qint64, qint64) {});
        if (!error.isEmpty())
            state.SkipWithError(qPrintable(error));
    }
    finish(state, before);
}

// A fixed count of three keeps the library from choosing its own number of rounds, each of which
// moves 512 MiB.
BENCHMARK(BM_BareCurlDownload)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AwDownload)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareCurlUpload)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AwUpload)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Global setup has to precede the first curl handle and is done before the fixture starts the
    // server.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Built here so that writing the upload file falls neither into a benchmark's time nor between
    // its two memory readings.
    fixture();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
