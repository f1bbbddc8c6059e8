// The update download (256 KiB pieces to disk, SHA-256 while writing)
// against bare libcurl writing to a file with OpenSSL's SHA-256, both for
// 512 MiB from the local fake server. "rss_growth_mib" is the peak resident
// size gained during the run: it stays flat, the package is never held whole.
#include "administration/update/update_install.h"
#include "bench/peak_rss.h"
#include "tests/support/fakeserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>


#include <cstdio>

namespace {

using quendal::bench::peak_rss_mib;

using quendal::test::FakeServer;
using quendal::test::Reply;

// 536,870,912 bytes. The served reply, the expected package size and the bytes counted per
// iteration all use this value, so they change together.
constexpr qint64 kSize = 512LL * 1024 * 1024;

struct Fixture {
    FakeServer server;
    QByteArray sha;
    QTemporaryDir dir;
    Fixture()
    {
        if (!server.start())
            std::abort();
        server.on("GET", "Files/Quendal.zip", Reply::generated(kSize));
        sha = quendal::test::generatedSha256(kSize);
    }
};

// Built on the first call and shared by both benchmarks. main calls it before the benchmarks run,
// so starting the server and hashing the reply are not timed.
Fixture& fixture()
{
    static Fixture* f = new Fixture;
    return *f;
}

void BM_UpdateDownload(benchmark::State& state)
{
    Fixture& f = fixture();
    const quendal::update::Package pkg{f.server.url("Files/Quendal.zip"), QString::fromLatin1(f.sha), kSize};
    const double before = peak_rss_mib();
    for (auto _ : state) {
        const QString path = quendal::update::download(pkg, f.dir.filePath("dl"));
        benchmark::DoNotOptimize(path);
        QFile::remove(path);
    }
    state.counters["rss_growth_mib"] = peak_rss_mib() - before;
    state.SetBytesProcessed(state.iterations() * kSize);
}

struct Bare {
    FILE* out = nullptr;
    EVP_MD_CTX* md = nullptr;
};

// libcurl expects the callback to return the number of bytes it was given. A short fwrite returns
// less, so the transfer ends with an error and the benchmark reports it.
size_t bare_write(char* data, size_t size, size_t n, void* user)
{
    auto* b = static_cast<Bare*>(user);
    EVP_DigestUpdate(b->md, data, size * n);
    return std::fwrite(data, 1, size * n, b->out);
}

void BM_BareCurlSha256(benchmark::State& state)
{
    Fixture& f = fixture();
    const QByteArray url = f.server.url("Files/Quendal.zip").toUtf8();
    const QByteArray path = QFile::encodeName(f.dir.filePath("bare.zip"));
    // One handle serves all iterations, which lets libcurl reuse its connection. The options are
    // set again in each pass because WRITEDATA points to a Bare that lives for one pass only.
    CURL* c = curl_easy_init();
    const double before = peak_rss_mib();
    for (auto _ : state) {
        Bare b;
        b.out = std::fopen(path.constData(), "wb");
        b.md = EVP_MD_CTX_new();
        EVP_DigestInit_ex(b.md, EVP_sha256(), nullptr);
        curl_easy_setopt(c, CURLOPT_URL, url.constData());
        // Bypasses any proxy set in the environment, so the request goes straight to the local
        // server.
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, bare_write);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &b);
        if (curl_easy_perform(c) != CURLE_OK)
            state.SkipWithError("transfer failed");
        unsigned char digest[32];
        unsigned int len = 0;
        EVP_DigestFinal_ex(b.md, digest, &len);
        EVP_MD_CTX_free(b.md);
        // fflush hands the stdio buffer to the system first, since fsync only covers bytes already
        // there. The cost of reaching the disk is thus part of the measured time.
        std::fflush(b.out);
        fsync(fileno(b.out));
        std::fclose(b.out);
        benchmark::DoNotOptimize(digest);
        QFile::remove(QFile::decodeName(path));
    }
    curl_easy_cleanup(c);
    state.counters["rss_growth_mib"] = peak_rss_mib() - before;
    state.SetBytesProcessed(state.iterations() * kSize);
}

// Registered first and so run first. A process peak does not fall again, so the growth shown for
// BM_UpdateDownload is only what exceeds the peak left by this run.
BENCHMARK(BM_BareCurlSha256)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UpdateDownload)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // libcurl's global setup has to come before the first easy handle is created.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    fixture();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
