// Discovery on loopback only (QUENDAL_SCAN_SUBNET=127.0.0, a private HOME).
//
// BM_IdentityAnswer is a bare libcurl GET of the identity answer from the
// fake server; BM_DiscoverConfigured is the whole discovery with that server
// configured in "~/quendal/local_server". Their difference is discovery's
// own cost beyond the server's answer (goal: under 50 ms).
//
// BM_FullScanNoServer scans 127.0.0.0-254 on a port nothing listens on;
// BM_FullScanSilentHosts adds hosts that accept and never answer, each
// costing one identity probe time-out (2 s, one at a time). The counter
// bound_s is the duration the time-outs allow: 255 TCP attempts of 0.1 s on
// five workers plus 2 s for each silent host.
#include "core/session/config.h"
#include "core/startup/discovery.h"
#include "core/paths.h"
#include "core/session/secret_store.h"
#include "tests/support/fakeserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

using quendal::test::FakeServer;
namespace discovery = quendal::discovery;

int g_port = 0;

int free_port()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
        && ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

FakeServer& server()
{
    static FakeServer* s = [] {
        FakeServer::Options o;
        o.host = QStringLiteral("127.0.0.2");
        o.port = g_port;
        auto* fs = new FakeServer(o);
        if (!fs->start())
            std::abort();
        return fs;
    }();
    return *s;
}

size_t discard(char*, size_t size, size_t n, void*)
{
    return size * n;
}

void BM_IdentityAnswer(benchmark::State& state)
{
    server();
    CURL* c = curl_easy_init();
    const QByteArray url = QStringLiteral("http://127.0.0.2:%1").arg(g_port).toUtf8();
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L); // discovery opens a new connection too
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    for (auto _ : state)
        if (curl_easy_perform(c) != CURLE_OK)
            state.SkipWithError("request failed");
    curl_easy_cleanup(c);
    server().clearLog();
}
BENCHMARK(BM_IdentityAnswer)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DiscoverConfigured(benchmark::State& state)
{
    server();
    QDir().mkpath(quendal::data_dir());
    QFile f(discovery::local_server_file());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write("127.0.0.2") != 9)
        state.SkipWithError("local_server not written");
    f.close();
    discovery::Chooser never_asked;
    for (auto _ : state) {
        const discovery::DiscoveryResult r = discovery::discover(never_asked);
        if (r.servers != QStringList{QStringLiteral("127.0.0.2")})
            state.SkipWithError("configured server not taken");
    }
    QFile::remove(discovery::local_server_file());
    server().clearLog();
}
BENCHMARK(BM_DiscoverConfigured)->UseRealTime()->Unit(benchmark::kMillisecond);

// Listens without accepting: the connection completes, no answer comes.
struct Silent {
    int fd = -1;
    Silent(const char* host, int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(port));
        ::inet_pton(AF_INET, host, &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
            std::abort();
    }
    ~Silent() { ::close(fd); }
};

void BM_FullScan(benchmark::State& state)
{
    const int scan_port = free_port();
    std::vector<std::unique_ptr<Silent>> silent;
    for (int i = 0; i < state.range(0); ++i)
        silent.push_back(std::make_unique<Silent>(QStringLiteral("127.0.0.%1").arg(100 + i).toLatin1().constData(),
                                                  scan_port));
    const QStringList hosts = discovery::scan_hosts(QStringLiteral("127.0.0"));
    for (auto _ : state) {
        if (!discovery::scan_network(hosts, scan_port).isEmpty())
            state.SkipWithError("unexpected server");
    }
    state.counters["bound_s"] = 255 * 0.1 / discovery::SCAN_THREADS + 2.0 * double(state.range(0));
}
BENCHMARK(BM_FullScan)->Name("BM_FullScanNoServer")->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullScan)->Name("BM_FullScanSilentHosts")->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Loopback only, and nothing written to the real home folder.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("QUENDAL_SCAN_SUBNET", "127.0.0");
    qputenv("QUENDAL_RELAY_HOST", "127.0.0.1");
    g_port = free_port();
    qputenv("QUENDAL_SERVER_PORT", QByteArray::number(g_port));
    QCoreApplication app(argc, argv);
    quendal::set_secret_store(std::make_shared<quendal::MemorySecretStore>());
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
