/*
 * Finds the server the client will talk to and points the configuration at it. discover() tries
 * its sources in a fixed order: the two configured addresses, the relay, a scan of one /24
 * network, the address remembered from an earlier run, and finally manual entry. Configured,
 * scanned and remembered addresses count only once the identity probe has confirmed them. On the
 * direct paths connect_to() puts the address into the configuration; on the relay path the result
 * just names the relay's host. The files under data_dir() carry addresses into a run, and the
 * remembered one carries a choice to the next.
 */
#include "core/startup/discovery.h"

#include "core/clock.h"
#include "core/session/config.h"
#include "core/fileutil.h"
#include "core/net/http_client.h"
#include "core/process/logging.h"
#include "core/paths.h"
#include "core/startup/relay_device.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonObject>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quendal::discovery {
namespace {

using std::chrono::milliseconds;

const Logger& discovery_log()
{
    static const Logger l("quendal.discovery");
    return l;
}

// Diagnostic lines of discovery go to standard output.
void say(const QString& line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    // Output to a pipe or file is block-buffered, so without the flush a line could appear long
    // after the step it reports.
    std::fflush(stdout);
}

milliseconds interval(const char* name, int default_ms)
{
    return milliseconds(interval_ms(name, default_ms));
}

// A file's content, nullopt when it is missing or can't be read.
std::optional<QString> read_text(const QString& path)
{
    QFile f(path);
    if (!f.exists() || !f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(f.readAll());
}

// Only sorts out what has to be a complete IPv4 address; "1..2" matches here too and is turned
// down by is_ipv4() afterwards. The pattern ends in \z because $ would also accept a trailing
// newline.
bool is_dotted_number(const QString& s)
{
    static const QRegularExpression re(QStringLiteral("^[0-9.]+\\z"));
    return re.match(s).hasMatch();
}

bool is_ipv4(const QString& s)
{
    static const QRegularExpression re(
        QStringLiteral("^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}\\z"));
    return re.match(s).hasMatch();
}

// A closed file descriptor on every path out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same number twice, and the second close could hit a descriptor
    // another thread has opened in between.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// One probe on its own thread; the caller may stop waiting for it, the
// thread then ends by its own time-out and its result is dropped.
class ProbeThread {
public:
    ProbeThread(const QString& host, milliseconds timeout) : shared_(std::make_shared<Shared>())
    {
        // The thread holds its own reference to the shared block and copies of host and timeout,
        // so nothing it touches dies with the ProbeThread object.
        thread_ = std::thread([s = shared_, host, timeout] {
            Probe p = probe_identity(host, timeout);
            std::lock_guard lock(s->m);
            s->result = std::move(p);
            s->cv.notify_all();
        });
    }
    // Destroying a std::thread that is still joinable ends the program, so each path must join or
    // detach. With the result present the thread is at its end and join() hardly waits; otherwise
    // detaching keeps the caller from sitting out the rest of the probe.
    ~ProbeThread()
    {
        bool done;
        {
            std::lock_guard lock(shared_->m);
            done = shared_->result.has_value();
        }
        if (done)
            thread_.join();
        else
            thread_.detach();
    }
    std::optional<Probe> wait(milliseconds bound)
    {
        std::unique_lock lock(shared_->m);
        // The predicate covers a result that arrived before the wait began as well as spurious
        // wake-ups. If the bound passes first, the returned optional is empty.
        shared_->cv.wait_for(lock, bound, [this] { return shared_->result.has_value(); });
        return shared_->result;
    }

private:
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Probe> result;
    };
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

} // namespace

int port()
{
    bool ok = false;
    const int p = qEnvironmentVariable("QUENDAL_SERVER_PORT").trimmed().toInt(&ok);
    // Unset, non-numeric or out-of-range values, such as "70000", fall back to the default port.
    return ok && p > 0 && p < 65536 ? p : DEFAULT_PORT;
}

QString base_url_for(const QString& host, int port)
{
    const QString h = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return QStringLiteral("http://%1:%2/").arg(h).arg(port);
}

QString base_url_for(const QString& host)
{
    return base_url_for(host, port());
}

QString local_server_file()
{
    return data_dir() + QStringLiteral("/local_server");
}

QString vpn_server_file()
{
    return data_dir() + QStringLiteral("/vpn_server");
}

QString remembered_server_file()
{
    return data_dir() + QStringLiteral("/server");
}

void ensure_data_dir()
{
    const QString dir = data_dir();
    if (!QDir(dir).exists())
        ensure_private_dir(dir);
}

bool is_valid_host(const QString& host)
{
    if (host.isEmpty() || host.size() > 253)
        return false;
    if (host.contains(QLatin1Char(':'))) {
        QHostAddress a;
        // QHostAddress would accept a scope such as "fe80::1%eth0", but in a URL the percent sign
        // starts an escape, so scoped addresses are refused.
        return !host.contains(QLatin1Char('%')) && a.setAddress(host)
            && a.protocol() == QAbstractSocket::IPv6Protocol;
    }
    // Digits and dots only: a complete dotted quad, since the resolver reads
    // "192.168.1" as 192.168.0.1.
    if (is_dotted_number(host))
        return is_ipv4(host);
    // One to 63 characters, with no hyphen at either end: one character, then optionally up to 61
    // more and a closing one.
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\\z"));
    // One final dot, the mark of a fully qualified name, is dropped before splitting. Any other
    // empty label, as in "a..b", fails the pattern.
    const QStringList labels = host.endsWith(QLatin1Char('.')) ? host.chopped(1).split(QLatin1Char('.'))
                                                                : host.split(QLatin1Char('.'));
    for (const QString& l : labels)
        if (!label.match(l).hasMatch())
            return false;
    return true;
}

Identity classify_identity(int status, const QByteArray& body)
{
    if (status != 200)
        return Identity::HttpStatus;
    const std::optional<QJsonValue> json = parse_json(body);
    if (!json)
        return Identity::NotJson;
    if (!json->isObject())
        return Identity::NotQuendal;
    // A missing key yields an undefined value, which equals no string, so it ends as NotQuendal;
    // the comparison is case-sensitive.
    return json->toObject().value(QStringLiteral("Server")) == QJsonValue(QStringLiteral("quenDal"))
        ? Identity::Confirmed
        : Identity::NotQuendal;
}

Probe probe_identity_url(const QString& url, milliseconds timeout)
{
    http::Request req;
    req.url = url;
    req.timeout = timeout;
    const http::Result r = http::perform(req);
    Probe p;
    p.error = r.error;
    // Only a request that got an HTTP answer is classified by its content. Timeout and
    // NoConnection stay apart from Failed because discover() forgets the remembered server on
    // those two alone.
    switch (r.failure) {
    case http::Failure::None:
        p.status = r.response.status;
        p.identity = classify_identity(r.response.status, r.response.content);
        break;
    case http::Failure::Timeout:
        p.identity = Identity::Timeout;
        break;
    case http::Failure::Connect:
        p.identity = Identity::NoConnection;
        break;
    default:
        p.identity = Identity::Failed;
        break;
    }
    return p;
}

Probe probe_identity(const QString& host, milliseconds timeout)
{
    return probe_identity(host, timeout, port());
}

Probe probe_identity(const QString& host, milliseconds timeout, int port)
{
    // An unusable address is answered without any network traffic; the identity then keeps the
    // value a new Probe starts with.
    if (!is_valid_host(host)) {
        Probe p;
        p.error = QStringLiteral("ungültige Adresse");
        return p;
    }
    QString url = base_url_for(host, port);
    url.chop(1); // the probe names no path
    return probe_identity_url(url, timeout);
}

// ---- the network scan

QString get_ip(const QString& target)
{
    // Asks the kernel which local address it would use towards the target, by connecting a
    // datagram socket and reading back its own end. Every failure gives FALLBACK_IP, so callers
    // always get an address.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1);
    if (::inet_pton(AF_INET, target.toLatin1().constData(), &to.sin_addr) != 1)
        return QString::fromLatin1(FALLBACK_IP);
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0)
        return QString::fromLatin1(FALLBACK_IP);
    // Connecting a UDP socket only picks the route; nothing is sent.
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return QString::fromLatin1(FALLBACK_IP);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_addr.s_addr == 0)
        return QString::fromLatin1(FALLBACK_IP);
    char buf[INET_ADDRSTRLEN] = {0};
    if (!::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf))
        return QString::fromLatin1(FALLBACK_IP);
    return QString::fromLatin1(buf);
}

QString prefix_of(const QString& ip)
{
    const QString address = is_ipv4(ip) ? ip : QString::fromLatin1(FALLBACK_IP);
    return address.section(QLatin1Char('.'), 0, 2);
}

std::optional<QString> scan_prefix()
{
    if (qEnvironmentVariableIsSet("QUENDAL_SCAN_SUBNET")) {
        const QString subnet = qEnvironmentVariable("QUENDAL_SCAN_SUBNET").trimmed();
        if (is_ipv4(subnet + QStringLiteral(".0")))
            return subnet;
        // A restriction that can't be read must not widen to the real network.
        discovery_log().warning(QStringLiteral("QUENDAL_SCAN_SUBNET ist keine Angabe aus drei Zahlen (%1): keine Netzwerksuche")
                             .arg(subnet));
        return std::nullopt;
    }
    return prefix_of(get_ip());
}

QStringList scan_hosts(const QString& prefix)
{
    QStringList hosts;
    hosts.reserve(255);
    // Covers .0 to .254, which makes the 255 entries reserved above; .255 is the broadcast address
    // of a /24 network and is left out.
    for (int i = 0; i <= 254; ++i)
        hosts << prefix + QLatin1Char('.') + QString::number(i);
    return hosts;
}

// Takes numeric IPv4 addresses only; names and IPv6 give false. The socket is non-blocking so that
// the timeout given here, not the system's much longer one, limits the attempt.
bool tcp_connects(const QString& host, int port, milliseconds timeout)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(port));
    if (::inet_pton(AF_INET, host.toLatin1().constData(), &to.sin_addr) != 1)
        return false;
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s.fd < 0)
        return false;
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    pollfd p{s.fd, POLLOUT, 0};
    int n;
    // A signal can interrupt poll() without anything being decided about the connection, so it is
    // called again, with the full timeout.
    do {
        n = ::poll(&p, 1, int(timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    // A refused connection wakes poll() just like a successful one; only SO_ERROR tells them
    // apart.
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// Two stages per host: a cheap connection test that runs on many threads at once, then the HTTP
// identity probe for hosts with the port open, one at a time. The result is in order of
// confirmation, not of address.
QStringList scan_network(const QStringList& hosts, int port)
{
    const milliseconds connect_timeout = interval(SCAN_CONNECT_TIMEOUT, 100);
    const milliseconds probe_timeout = interval(SCAN_PROBE_TIMEOUT, 2000);
    std::mutex queue_lock;
    std::mutex probe_lock; // one identity probe at a time; it also guards `found`
    qsizetype next = 0;
    QStringList found;

    auto worker = [&] {
        for (;;) {
            QString host;
            {
                std::lock_guard lock(queue_lock);
                if (next >= hosts.size())
                    return;
                host = hosts.at(next++);
            }
            if (!tcp_connects(host, port, connect_timeout))
                continue;
            std::lock_guard lock(probe_lock);
            if (probe_identity(host, probe_timeout, port).confirmed())
                found << host;
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(SCAN_THREADS);
    for (int i = 0; i < SCAN_THREADS; ++i)
        workers.emplace_back(worker);
    // The workers use this function's locals by reference, so all of them must have ended before
    // it returns.
    for (auto& t : workers)
        t.join();
    return found;
}

// ---- configured servers

ConfiguredCheck check_configured_servers()
{
    ConfiguredCheck c;
    // A missing, unreadable, blank or invalid file gives an empty string, which means no probe for
    // that address. A valid address goes into the configuration before anything is known about its
    // reachability.
    auto read_address = [](const QString& path, const char* key) {
        const QString value = read_text(path).value_or(QString()).trimmed();
        if (value.isEmpty())
            return QString();
        if (!is_valid_host(value)) {
            discovery_log().warning(QStringLiteral("Ungültige Serveradresse in %1").arg(path));
            return QString();
        }
        config::update_config({{QString::fromLatin1(key), value}});
        return value;
    };
    c.local = read_address(local_server_file(), "local_server_ip");
    c.vpn = read_address(vpn_server_file(), "vpn_server_ip");

    const milliseconds timeout = interval(CONFIGURED_PROBE_TIMEOUT, 5000);
    const milliseconds bound = interval(CONFIGURED_WAIT, 6000);
    // Both probes start before the first wait, so they run side by side. By default a probe times
    // out after 5000 ms and the wait after 6000 ms, which leaves it time to report its own
    // failure.
    std::optional<ProbeThread> local_probe, vpn_probe;
    if (!c.local.isEmpty())
        local_probe.emplace(c.local, timeout);
    if (!c.vpn.isEmpty())
        vpn_probe.emplace(c.vpn, timeout);

    if (local_probe) {
        // No result within the bound sets neither reachable nor the failed flag, so discover()
        // then gives no unreachable warning. Waiting for local first also fixes the order of the
        // list: local, then VPN.
        if (const auto p = local_probe->wait(bound)) {
            if (p->confirmed())
                c.reachable << c.local;
            else
                c.local_failed = true;
        }
    }
    if (vpn_probe) {
        if (const auto p = vpn_probe->wait(bound)) {
            if (p->confirmed())
                c.reachable << c.vpn;
            else
                c.vpn_failed = true;
        }
    }
    return c;
}

// ---- choosing and remembering

void connect_to(const QString& host)
{
    config::set_serverip(host);
    config::update_config({{QStringLiteral("base_url"), base_url_for(host)}});
}

// The client is switched before the file is written, so false means only that the choice won't be
// remembered; the current run uses the host all the same.
bool select_server(const QString& host, QString* error)
{
    connect_to(host);
    ensure_data_dir();
    return write_file_atomic(remembered_server_file(), host.toUtf8(), true, error);
}

namespace {

// The candidate list in place: the client points at its first address; an
// empty list asks the user. Cancelled: false.
bool connect_server(QStringList& servers, const Chooser& chooser)
{
    if (!servers.isEmpty()) {
        connect_to(servers.first());
        return true;
    }
    const std::optional<QString> typed = chooser.manual_entry ? chooser.manual_entry() : std::nullopt;
    if (!typed)
        return false;
    // The caller's list is replaced too, because discover() reports it as the result.
    servers = QStringList{*typed};
    QString error;
    if (!select_server(*typed, &error))
        discovery_log().warning(QStringLiteral("Server-Adresse nicht gespeichert: %1").arg(error));
    return true;
}

DiscoveryResult relay_result()
{
    DiscoveryResult r;
    r.servers = QStringList{relay::app_host()};
    r.via_relay = true;
    return r;
}

} // namespace

DiscoveryResult discover(const Chooser& chooser)
{
    ensure_data_dir();
    relay::install_requests_hook();

    ConfiguredCheck configured = check_configured_servers();
    QStringList servers = configured.reachable;
    // Two is the maximum here, one local and one VPN address, and only then is there a choice to
    // make. A single reachable server is taken without asking.
    if (servers.size() == 2) {
        const std::optional<QString> chosen = chooser.select ? chooser.select(servers) : std::nullopt;
        if (!chosen) {
            DiscoveryResult r;
            r.cancelled = true;
            return r;
        }
        QString error;
        if (!select_server(*chosen, &error))
            say(QStringLiteral("Could not save server IP: %1").arg(error));
        servers = QStringList{*chosen};
    } else if (servers.isEmpty()) {
        bool relayed = false;
        if (relay::is_registered() && relay::use_relay()) {
            say(QStringLiteral("[Server] Praxis-Netz nicht erreichbar, verbunden über Relay: %1").arg(relay::app_host()));
            relayed = true;
        }
        if (!relayed && configured.local_failed && configured.vpn_failed && chooser.warn_unreachable)
            chooser.warn_unreachable(configured.local, configured.vpn);
    }

    // Asks the relay's state itself, whichever branch ran above, so a relay in use takes
    // precedence over reachable servers.
    if (relay::using_relay())
        return relay_result();

    DiscoveryResult result;
    if (!servers.isEmpty()) {
        // With a non-empty list this only sets the address and can't be cancelled, so the return
        // value needs no check.
        connect_server(servers, chooser);
        result.servers = servers;
        return result;
    }

    if (relay::is_registered() && relay::use_relay())
        return relay_result();

    // Without a usable prefix the list stays empty and the remembered address gets its turn.
    if (const std::optional<QString> prefix = scan_prefix())
        servers = scan_network(scan_hosts(*prefix), port());

    const QString remembered = remembered_server_file();
    if (!servers.isEmpty()) {
        QString error;
        if (!write_file_atomic(remembered, servers.first().toUtf8(), true, &error))
            discovery_log().warning(QStringLiteral("Server-Adresse nicht gespeichert: %1").arg(error));
    } else if (const std::optional<QString> last = read_text(remembered)) {
        // Used as written: the client writes it without a line end.
        const Probe p = probe_identity(*last, interval(REMEMBERED_PROBE_TIMEOUT, 5000));
        // The file is deleted only when nothing answered. A host that responds with, say, status
        // 503 isn't used now, but its address is kept for the next start.
        if (p.confirmed())
            servers << *last;
        else if (p.identity == Identity::NoConnection || p.identity == Identity::Timeout)
            QFile::remove(remembered);
    }

    // Still empty at this point means that every source failed, and the user is asked to type an
    // address; declining, or having no manual_entry callback, counts as cancelled.
    if (!connect_server(servers, chooser)) {
        result.cancelled = true;
        return result;
    }
    result.servers = servers;
    return result;
}

} // namespace quendal::discovery
