#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

class QWidget;

// Finding the practice server before the login: the addresses configured
// for this workstation, the remote-access relay, a scan of the local /24
// network and the server found last time, finally an address typed by the
// user. Runs on the GUI thread before any window exists.
//
// Where the network is restricted (tests, CI, the demo), three environment
// variables keep every probe on the allowed addresses:
//   QUENDAL_SCAN_SUBNET  the first three octets of the scanned /24 ("127.0.0")
//   QUENDAL_SERVER_PORT  the server port (default 8000)
//   QUENDAL_RELAY_HOST   the relay host ("host" or "host:port", see relay_device.h)
namespace quendal::discovery {

inline constexpr int DEFAULT_PORT = 8000;
inline constexpr int SCAN_THREADS = 5;
// Without an own address the scan covers this one's /24.
inline constexpr const char* FALLBACK_IP = "192.168.0.160";

// Time-outs in milliseconds, each overridable by name through
// set_interval_override (core/clock.h).
inline constexpr const char* CONFIGURED_PROBE_TIMEOUT = "discovery.CONFIGURED_PROBE_TIMEOUT"; // 5000
inline constexpr const char* CONFIGURED_WAIT = "discovery.CONFIGURED_WAIT";                   // 6000
inline constexpr const char* SCAN_CONNECT_TIMEOUT = "discovery.SCAN_CONNECT_TIMEOUT";         // 100
inline constexpr const char* SCAN_PROBE_TIMEOUT = "discovery.SCAN_PROBE_TIMEOUT";             // 2000
inline constexpr const char* REMEMBERED_PROBE_TIMEOUT = "discovery.REMEMBERED_PROBE_TIMEOUT"; // 5000
inline constexpr const char* MANUAL_PROBE_TIMEOUT = "discovery.MANUAL_PROBE_TIMEOUT";         // 5000

// The server port: QUENDAL_SERVER_PORT when it holds a port number, else 8000.
int port();
// "http://<host>:<port>/" (IPv6 addresses in brackets), port() by default.
QString base_url_for(const QString& host, int port);
QString base_url_for(const QString& host);

// "~/quendal/local_server", "~/quendal/vpn_server", "~/quendal/server".
QString local_server_file();
QString vpn_server_file();
QString remembered_server_file();

// Creates "~/quendal" when missing (one level, owner-only).
void ensure_data_dir();

// True for an IPv4 or IPv6 address or a host name (RFC 1123 labels); what
// may stand between "http://" and the port. Blanks, paths, ports, user
// parts and incomplete dotted numbers ("192.168.1") are refused.
bool is_valid_host(const QString& host);

// ---- identity probe

enum class Identity {
    Confirmed,  // 200 with a JSON object whose "Server" is "quenDal"
    NotQuendal, // 200 with a JSON object without that marker
    NotJson,    // 200 with a body that is not JSON
    HttpStatus, // another status
    NoConnection, // refused, unreachable or closed without an answer
    Timeout,
    Failed,     // any other failure (an address no request can be built from)
};

struct Probe {
    Identity identity = Identity::Failed;
    int status = 0; // the HTTP status when the server answered
    QString error;  // transport failure text
    bool confirmed() const { return identity == Identity::Confirmed; }
};

// GET "http://<host>:<port>" without path or token (port() by default). The
// time-out covers connecting and each wait for data.
Probe probe_identity(const QString& host, std::chrono::milliseconds timeout, int port);
Probe probe_identity(const QString& host, std::chrono::milliseconds timeout);
Probe probe_identity_url(const QString& url, std::chrono::milliseconds timeout);
// Whether an answer is the identity answer of a practice server.
Identity classify_identity(int status, const QByteArray& body);

// ---- the network scan

// The own address: the local address of a UDP socket "connected" to
// target port 1 (no packet is sent); FALLBACK_IP on any failure.
QString get_ip(const QString& target = QStringLiteral("10.254.254.254"));
// The first three octets of an IPv4 address; those of FALLBACK_IP for
// anything else.
QString prefix_of(const QString& ip);
// The /24 to scan: QUENDAL_SCAN_SUBNET when set (nullopt when it is set but
// not three octets: then nothing is scanned), else the own address's.
std::optional<QString> scan_prefix();
// "<prefix>.0" to "<prefix>.254" in ascending order.
QStringList scan_hosts(const QString& prefix);
// A TCP connection to host:port within the time-out (IPv4 literals only).
bool tcp_connects(const QString& host, int port, std::chrono::milliseconds timeout);
// Five workers take the hosts in order; a host that accepts a TCP
// connection gets the identity probe (one probe at a time across the
// workers). The servers found, in the order found.
QStringList scan_network(const QStringList& hosts, int port);

// ---- configured servers

struct ConfiguredCheck {
    QString local;           // trimmed content of local_server, empty when none
    QString vpn;             // of vpn_server
    QStringList reachable;   // confirmed addresses, the local one first
    bool local_failed = false; // configured and the probe ended without confirmation
    bool vpn_failed = false;
};
// Probes both configured addresses at the same time, each on its own
// thread; waits for the local probe, then for the VPN probe, each at most
// CONFIGURED_WAIT. A probe still running then counts neither way. Sets
// local_server_ip / vpn_server_ip of the configuration for the values found.
ConfiguredCheck check_configured_servers();

// ---- choosing and remembering

// Points the client at host: serverip and base_url.
void connect_to(const QString& host);
// connect_to(host) and "~/quendal/server" written atomically. False (error
// set) when the file could not be written; the client is switched anyway.
bool select_server(const QString& host, QString* error = nullptr);

// Where discovery asks the user. The dialog implementation is
// dialog_chooser(); tests pass their own.
struct Chooser {
    // Two reachable configured servers: the address chosen, nullopt when cancelled.
    std::function<std::optional<QString>(const QStringList& servers)> select;
    // Both configured servers failed: inform, then discovery goes on.
    std::function<void(const QString& local, const QString& vpn)> warn_unreachable;
    // Nothing found: a confirmed address typed by the user, nullopt when cancelled.
    std::function<std::optional<QString>()> manual_entry;
};
Chooser dialog_chooser();

struct DiscoveryResult {
    QStringList servers;    // the candidates, in the order found; serverip/base_url point at the first
    bool cancelled = false; // the user refused: the program ends with exit code 0
    bool via_relay = false; // the base address points at the relay

    // Several servers answered the scan: after the update dialog the user
    // chooses one (choose_server).
    bool needs_choice() const { return servers.size() > 1; }
    // One server: the relay device certificate is renewed in the background.
    bool single_server() const { return servers.size() == 1; }
};

// The whole discovery. Never returns an empty list unless cancelled.
DiscoveryResult discover(const Chooser& chooser = dialog_chooser());

// The selection dialog for the servers a scan found, shown by the start-up
// sequence after the update dialog. The chosen address (client switched to
// it and remembered), nullopt when cancelled.
std::optional<QString> choose_server(const QStringList& servers, QWidget* parent = nullptr);

} // namespace quendal::discovery
