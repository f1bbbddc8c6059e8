/*
 * Works out from files and environment whether this device can use the relay and which URLs belong
 * to it. The answers build on one another: state() feeds is_registered(), which guards app_host(),
 * and the host name, port, base URL and is_relay_url() start from app_host(). The state is not
 * cached here, so a changed state.json counts at the next call. The request hook asks
 * is_relay_url() before it loads certificate and key, and use_relay() changes the client's address
 * once probe_relay() has confirmed the server.
 */
#include "core/startup/relay_device.h"

#include "core/clock.h"
#include "core/session/config.h"
#include "core/startup/discovery.h"
#include "core/fileutil.h"
#include "core/net/http_client.h"
#include "core/process/logging.h"
#include "core/paths.h"

#include <QDir>
#include <QFileInfo>

#include <curl/curl.h>

#include <mutex>

namespace quendal::relay {
namespace {

const Logger& relay_device_log()
{
    static const Logger l("quendal.relay");
    return l;
}

// "host" or "host:port" as an https origin; invalid when it is anything more.
QUrl origin_of(const QString& host_text)
{
    if (host_text.isEmpty())
        return {};
    // Parsing the text inside a URL exposes whatever is more than a host: "box/x" yields the path
    // "/x/" and "me@box" yields user info, and both come back as an invalid QUrl.
    QUrl url(QStringLiteral("https://") + host_text + QLatin1Char('/'), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.path() != QLatin1String("/")
        || url.hasQuery() || url.hasFragment())
        return {};
    return url;
}

QString configured_host()
{
    // The environment wins over the stored host but does not register a device: is_registered()
    // still demands an app_host in the state.
    const QString env = qEnvironmentVariable("QUENDAL_RELAY_HOST").trimmed();
    if (!env.isEmpty())
        return env;
    return state().value(QStringLiteral("app_host")).toString().trimmed();
}

} // namespace

QString device_dir()
{
    return data_dir() + QStringLiteral("/device");
}

QString key_file()
{
    return device_dir() + QStringLiteral("/device.key");
}

QString cert_file()
{
    return device_dir() + QStringLiteral("/device.pem");
}

QString ca_file()
{
    return device_dir() + QStringLiteral("/praxis-ca.pem");
}

QString state_file()
{
    return device_dir() + QStringLiteral("/state.json");
}

QJsonObject state()
{
    return read_json_object(state_file());
}

bool is_registered()
{
    // A half-written identity (state without key or certificate) is no registration.
    return !state().value(QStringLiteral("app_host")).toString().trimmed().isEmpty()
        && QFileInfo(key_file()).isFile() && QFileInfo(cert_file()).isFile();
}

// A result that is not null has passed origin_of(), so callers test isNull() and then take the URL
// apart without checking it again.
QString app_host()
{
    if (!is_registered())
        return {};
    const QString host = configured_host();
    if (!origin_of(host).isValid()) {
        relay_device_log().warning(QStringLiteral("Ungültiger Relay-Host: %1").arg(host));
        return {};
    }
    return host;
}

QString relay_host_name()
{
    const QString host = app_host();
    return host.isNull() ? QString() : origin_of(host).host();
}

int relay_port()
{
    const QString host = app_host();
    return host.isNull() ? 443 : origin_of(host).port(443);
}

QString relay_base_url()
{
    const QString host = app_host();
    return host.isNull() ? QString() : QStringLiteral("https://") + host + QLatin1Char('/');
}

bool is_relay_url(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString host = app_host();
    if (host.isNull())
        return false;
    const QUrl relay = origin_of(host);
    if (url.host().compare(relay.host(), Qt::CaseInsensitive) != 0)
        return false;
    // A relay host without a port matches every port. With "box:8443", an https URL for box
    // without a port counts as 443 and does not match.
    if (relay.port() < 0)
        return true;
    const int default_port = url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 ? 80 : 443;
    return url.port(default_port) == relay.port();
}

QString trust_file()
{
    return qEnvironmentVariable("QUENDAL_RELAY_CA_FILE");
}

bool using_relay()
{
    return is_relay_url(QUrl(config::base_url()));
}

QJsonObject info()
{
    QJsonObject o = state();
    o.insert(QStringLiteral("registered"), is_registered());
    o.insert(QStringLiteral("via_relay"), using_relay());
    return o;
}

void install_requests_hook()
{
    static std::once_flag once;
    std::call_once(once, [] {
        http::set_request_hook([](CURL* handle, const QUrl& url) {
            // The state is read anew for every request: a renewal or a
            // forgotten device takes effect at once.
            if (!handle || !is_relay_url(url))
                return;
            // Given by content, not by path: libcurl reuses a connection
            // only for the same certificate, so a renewed one is presented
            // on the next request instead of riding an old handshake.
            QFile cert_in(cert_file());
            QFile key_in(key_file());
            // Both files must open before any option is set, so a certificate is not handed over
            // without its key.
            if (!cert_in.open(QIODevice::ReadOnly) || !key_in.open(QIODevice::ReadOnly))
                return;
            QByteArray cert = cert_in.readAll();
            QByteArray key = key_in.readAll();
            // CURL_BLOB_COPY makes libcurl keep its own copy. That is needed because these buffers
            // end with this call and the key's buffer is overwritten below.
            curl_blob cert_blob{cert.data(), size_t(cert.size()), CURL_BLOB_COPY};
            curl_blob key_blob{key.data(), size_t(key.size()), CURL_BLOB_COPY};
            curl_easy_setopt(handle, CURLOPT_SSLCERTTYPE, "PEM");
            curl_easy_setopt(handle, CURLOPT_SSLCERT_BLOB, &cert_blob);
            curl_easy_setopt(handle, CURLOPT_SSLKEYTYPE, "PEM");
            curl_easy_setopt(handle, CURLOPT_SSLKEY_BLOB, &key_blob);
            key.fill('\0');
            // Left unset, libcurl keeps the trust store it already has; a set path replaces the CA
            // bundle for this handle.
            const QByteArray trust = QFile::encodeName(trust_file());
            if (!trust.isEmpty())
                curl_easy_setopt(handle, CURLOPT_CAINFO, trust.constData());
        });
    });
}

bool probe_relay()
{
    const QString base = relay_base_url();
    if (base.isNull())
        return false;
    // The hook has to be in place before the probe, because the probe is itself a request to the
    // relay and must present the certificate. Repeated calls are harmless thanks to the once_flag.
    install_requests_hook();
    const auto timeout = std::chrono::milliseconds(interval_ms(PROBE_TIMEOUT, 6000));
    const discovery::Probe probe = discovery::probe_identity_url(base, timeout);
    if (!probe.confirmed())
        relay_device_log().info(QStringLiteral("Relay %1 antwortet nicht als Praxis-Server (%2)")
                          .arg(base, probe.error.isEmpty() ? QString::number(probe.status) : probe.error));
    return probe.confirmed();
}

bool use_relay()
{
    if (!probe_relay())
        return false;
    // base_url gets the scheme and closing slash, while serverip gets the bare host text,
    // including a port if one is named.
    const QString host = app_host();
    config::update_config({{QStringLiteral("base_url"), QStringLiteral("https://") + host + QLatin1Char('/')}});
    config::set_serverip(host);
    return true;
}

} // namespace quendal::relay
