// The patient export of 200 documents of 1 MB each from the fake practice
// server against a bare libcurl loop that downloads the same files into a
// folder in the same run (each file synced, as the export's QSaveFile does).
// Compare BM_PatientExport with BM_BareCurlFiles (goal: within 1.2x).
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "patient/export/export_run.h"
#include "tests/support/fakeserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>

#include <unistd.h>

namespace {

using quendal::test::FakeServer;
using quendal::test::Reply;

constexpr int kFiles = 200;
constexpr qint64 kSize = qint64(1) << 20;

QString file_name(int i)
{
    return QStringLiteral("1001_%1_befund.pdf").arg(i, 3, 10, QLatin1Char('0'));
}

FakeServer& server()
{
    static FakeServer* s = [] {
        auto* fs = new FakeServer;
        if (!fs->start())
            std::abort();
        QJsonArray list;
        for (int i = 0; i < kFiles; ++i)
            list.append(QJsonObject{{"file", file_name(i)}, {"id", i + 1}});
        fs->on("GET", "patfiles/1001", Reply::json(list));
        fs->onRegex("GET", "file/(.+)").reply(Reply::generated(kSize, "application/pdf"));
        quendal::set_secret_store(std::make_shared<quendal::MemorySecretStore>());
        quendal::config::update_config({{"base_url", fs->baseUrl()}});
        quendal::config::set_access_token(QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbm5hIn0.c2ln"));
        return fs;
    }();
    return *s;
}

void BM_PatientExport(benchmark::State& state)
{
    server();
    for (auto _ : state) {
        QTemporaryDir dir;
        const auto r = quendal::patient_export::run(dir.path(), QStringLiteral("1001"), {});
        if (r.exported != kFiles)
            state.SkipWithError("export failed");
    }
    state.SetBytesProcessed(state.iterations() * kFiles * kSize);
}
BENCHMARK(BM_PatientExport)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareCurlFiles(benchmark::State& state)
{
    const QString base = server().baseUrl() + QStringLiteral("file/");
    for (auto _ : state) {
        QTemporaryDir dir;
        CURL* c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
            return std::fwrite(p, s, n, static_cast<FILE*>(u));
        });
        for (int i = 0; i < kFiles; ++i) {
            const QByteArray path = QFile::encodeName(QDir(dir.path()).filePath(file_name(i)));
            FILE* f = std::fopen(path.constData(), "wb");
            const QByteArray url = (base + file_name(i)).toUtf8();
            curl_easy_setopt(c, CURLOPT_URL, url.constData());
            curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
            if (curl_easy_perform(c) != CURLE_OK)
                state.SkipWithError("curl failed");
            std::fflush(f);
            ::fsync(fileno(f));
            std::fclose(f);
        }
        curl_easy_cleanup(c);
    }
    state.SetBytesProcessed(state.iterations() * kFiles * kSize);
}
BENCHMARK(BM_BareCurlFiles)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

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
