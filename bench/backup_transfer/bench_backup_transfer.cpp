// The backup's transfers of 1 GiB against the local fake server, each beside
// bare libcurl in the same run: the download through BackupDownloadWorker
// (1 MiB pieces into ".teil", then renamed) beside a write callback into a
// file, and the restore upload (the file streamed as a multipart part) beside
// curl_mime_filedata. The server hashes uploads without keeping them.
// "rss_growth_mib" is the peak resident size gained: it stays flat.
#include "administration/backup/backup_transfer.h"
#include "bench/peak_rss.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "tests/support/fakeserver.h"

#include <QCoreApplication>
#include <QEventLoop>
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

// Moves the same amount of data through the application's backup code and through plain libcurl,
// in both directions, against one server within this process. Fixture starts that server, points
// the application's configuration at it and prepares the file to upload; fixture() shares it among
// all four benchmarks. Each benchmark notes the peak memory before its loop and reports the gain
// afterwards, along with the bytes moved. main() initialises libcurl and builds the fixture before
// anything is measured.
constexpr qint64 kSize = 1024LL * 1024 * 1024;

struct Fixture {
    FakeServer server;
    QTemporaryDir dir;
    QString upload_file;
    Fixture()
    {
        // Nothing here can be measured without the server, so a failed start ends the process. The
        // address is read for the configuration only after the start.
        if (!server.start())
            std::abort();
        server.on("POST", "admin/backup/create", Reply::generated(kSize));
        server.on("POST", "admin/backup/restore", Reply::json(QJsonObject{{"success", true}})).hashUploads();
        quendal::set_secret_store(std::make_shared<quendal::MemorySecretStore>());
        quendal::config::update_config({{"base_url", server.baseUrl()}});
        quendal::config::set_access_token("bench");
        // A sparse file: the disk holds almost nothing, the reads are real.
        upload_file = dir.filePath("sicherung.enc");
        QFile f(upload_file);
        if (!f.open(QIODevice::WriteOnly) || !f.resize(kSize))
            std::abort();
    }
};

Fixture& fixture()
{
    // Created on the first call and never deleted, so no destructor of it runs after main()'s
    // QCoreApplication is gone.
    static Fixture* f = new Fixture;
    return *f;
}

void BM_WorkerDownload(benchmark::State& state)
{
    Fixture& f = fixture();
    const QString target = f.dir.filePath("worker.enc");
    const double before = peak_rss_mib();
    for (auto _ : state) {
        quendal::BackupDownloadWorker worker(f.server.url("admin/backup/create"), quendal::servcon::_auth_headers(),
                                             "geheim123", target);
        QEventLoop loop;
        bool ok = false;
        // The loop is the context object, so a signal emitted from another thread is queued to
        // this one and handled in exec(). A quit() that arrives between start() and exec() is
        // therefore not lost.
        QObject::connect(&worker, &quendal::BackupDownloadWorker::done, &loop, [&] {
            ok = true;
            loop.quit();
        });
        // Without this connection a failed download would leave exec() waiting for ever; ok stays
        // false and tells the two endings apart.
        QObject::connect(&worker, &quendal::BackupDownloadWorker::failed, &loop, [&] { loop.quit(); });
        worker.start();
        loop.exec();
        if (!ok)
            state.SkipWithError("download failed");
        // Each pass starts without a target file.
        QFile::remove(target);
    }
    state.counters["rss_growth_mib"] = peak_rss_mib() - before;
    state.SetBytesProcessed(state.iterations() * kSize);
}

size_t bare_write(char* data, size_t size, size_t n, void* user)
{
    // With an element size of 1 fwrite returns bytes, which is what libcurl compares. A short
    // write, as on a full disk, thus makes the transfer fail.
    return std::fwrite(data, 1, size * n, static_cast<FILE*>(user));
}

void BM_BareCurlDownload(benchmark::State& state)
{
    Fixture& f = fixture();
    const QByteArray url = f.server.url("admin/backup/create").toUtf8();
    const QByteArray path = QFile::encodeName(f.dir.filePath("bare.enc"));
    CURL* c = curl_easy_init();
    // Needed because libcurl labels POSTFIELDS as form data by default. The list is not copied, so
    // it is freed only after the last transfer.
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    const double before = peak_rss_mib();
    for (auto _ : state) {
        FILE* out = std::fopen(path.constData(), "wb");
        curl_easy_setopt(c, CURLOPT_URL, url.constData());
        // The asterisk turns off any proxy the environment names, so the traffic goes straight to
        // the local server.
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "{\"password\":\"geheim123\",\"download\":true}");
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, bare_write);
        // The FILE is a new one on each pass, so this option has to be set again before every
        // transfer.
        curl_easy_setopt(c, CURLOPT_WRITEDATA, out);
        if (curl_easy_perform(c) != CURLE_OK)
            state.SkipWithError("transfer failed");
        // Order matters: fflush hands the stdio buffer to the kernel, and only then can fsync push
        // it all to the disk. Both count towards the measured time.
        std::fflush(out);
        fsync(fileno(out));
        std::fclose(out);
        QFile::remove(QFile::decodeName(path));
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    state.counters["rss_growth_mib"] = peak_rss_mib() - before;
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_RestoreUpload(benchmark::State& state)
{
    Fixture& f = fixture();
    const double before = peak_rss_mib();
    for (auto _ : state) {
        // The call returns only with the answer, so no event loop is needed here, unlike in the
        // download.
        const quendal::backup::Answer a = quendal::backup::upload(QStringLiteral("admin/backup/restore"), f.upload_file,
                                                                  "geheim123", std::chrono::seconds(300));
        if (!a.ok())
            state.SkipWithError("upload failed");
    }
    state.counters["rss_growth_mib"] = peak_rss_mib() - before;
    state.SetBytesProcessed(state.iterations() * kSize);
}

size_t discard(char*, size_t size, size_t n, void*)
{
    // Claims the whole piece as consumed; any other count would abort the transfer. Without a
    // callback libcurl would print the answer to standard output.
    return size * n;
}

void BM_BareCurlMimeUpload(benchmark::State& state)
{
    Fixture& f = fixture();
    const QByteArray url = f.server.url("admin/backup/restore").toUtf8();
    const QByteArray path = QFile::encodeName(f.upload_file);
    CURL* c = curl_easy_init();
    const double before = peak_rss_mib();
    for (auto _ : state) {
        curl_mime* mime = curl_mime_init(c);
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, "file");
        // Only the path is stored here; libcurl reads the file piece by piece while sending, so 1
        // GiB never sits in memory.
        curl_mime_filedata(part, path.constData());
        curl_mime_type(part, "application/octet-stream");
        part = curl_mime_addpart(mime);
        curl_mime_name(part, "password");
        curl_mime_data(part, "geheim123", CURL_ZERO_TERMINATED);
        curl_easy_setopt(c, CURLOPT_URL, url.constData());
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
        if (curl_easy_perform(c) != CURLE_OK)
            state.SkipWithError("transfer failed");
        // The handle refers to the form during the transfer, so it is freed only afterwards; the
        // next pass sets a new one before it performs.
        curl_mime_free(mime);
    }
    curl_easy_cleanup(c);
    state.counters["rss_growth_mib"] = peak_rss_mib() - before;
    state.SetBytesProcessed(state.iterations() * kSize);
}

// They run in this order. Since a process's peak size never falls, each "rss_growth_mib" shows
// only what goes beyond the runs before it. Three iterations move 3 GiB per benchmark, and real
// time is used because much of the work is waiting or happens outside the measuring thread.
BENCHMARK(BM_BareCurlDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WorkerDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BareCurlMimeUpload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RestoreUpload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // libcurl's global set-up comes before the first handle and before the fixture starts its
    // server.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // This first call does the set-up here, so that it falls into no benchmark's time or memory
    // figure.
    fixture();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
