#pragma once
// Shared pieces of the discovery tests: a listener that accepts and never
// answers, and the files of "~/quendal".

#include "core/clock.h"
#include "core/session/config.h"
#include "core/startup/discovery.h"
#include "core/fileutil.h"
#include "core/paths.h"
#include "core/startup/relay_device.h"
#include "tests/support/held_port.h"

#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace discovery_test {

using quendal::test::HeldPort;

// Listens on host:port but never accepts: connections complete in the
// kernel's backlog and no byte ever comes back.
class Blackhole {
public:
    Blackhole(const QString& host, int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(port));
        ::inet_pton(AF_INET, host.toLatin1().constData(), &a.sin_addr);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    }
    ~Blackhole() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

inline bool write_data_file(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

inline QByteArray read_data_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// "~/quendal" emptied, configuration at its start state.
inline void fresh_state()
{
    QDir(quendal::data_dir()).removeRecursively();
    quendal::config::reset_for_tests();
}

// Short time-outs: the tests check the rules, not the real durations.
inline void short_timeouts()
{
    using namespace quendal;
    set_interval_override(discovery::CONFIGURED_PROBE_TIMEOUT, 500);
    set_interval_override(discovery::CONFIGURED_WAIT, 1500);
    set_interval_override(discovery::SCAN_PROBE_TIMEOUT, 400);
    set_interval_override(discovery::REMEMBERED_PROBE_TIMEOUT, 400);
    set_interval_override(discovery::MANUAL_PROBE_TIMEOUT, 400);
    set_interval_override(relay::PROBE_TIMEOUT, 1500);
}

// A registered device: the given certificate and key, a state naming app_host.
inline void register_device(const QString& cert, const QString& key, const QString& app_host)
{
    using namespace quendal;
    QDir().mkpath(relay::device_dir());
    QFile::remove(relay::cert_file());
    QFile::remove(relay::key_file());
    QFile::copy(cert, relay::cert_file());
    QFile::copy(key, relay::key_file());
    write_json_file(relay::state_file(), QJsonObject{{"app_host", app_host}, {"device_id", "dev-1"}});
}

// A registered device whose files hold no usable certificate.
inline void register_dummy_device(const QString& app_host)
{
    using namespace quendal;
    QDir().mkpath(relay::device_dir());
    write_data_file(relay::cert_file(), "cert");
    write_data_file(relay::key_file(), "key");
    write_json_file(relay::state_file(), QJsonObject{{"app_host", app_host}});
}

} // namespace discovery_test
