/*
 * Loads one linked image over http or https with blocking curl calls and hands back its bytes or
 * an error text. Each hop runs the same path: check the scheme and host, resolve the name, check
 * every address, then transfer with the name pinned to the first of them. Curl follows no redirect
 * itself, so a new target goes back through those checks at the top of the loop. The practice
 * server's addresses are looked up once and compared at each hop. The state shared between calls
 * is the loopback switch.
 */
#include "communication/mailtab/remote_image.h"

#include "core/session/config.h"

#include <QHostAddress>
#include <QHostInfo>

#include <curl/curl.h>

#include <atomic>
#include <memory>

namespace quendal::mailtab {

namespace {

// Atomic because fetches run on workers while a test sets it from its own thread.
std::atomic<bool> g_allow_loopback{false};

struct Sink {
    QByteArray data;
    qint64 max = 0;
    bool too_large = false;
};

// Returning 0 makes curl break off with a write error, so too_large records the real cause. With
// max 10 and 8 bytes stored, 2 more are taken, while 3 more (11 > 10) end the transfer.
size_t write_cb(char* ptr, size_t size, size_t n, void* user)
{
    auto* s = static_cast<Sink*>(user);
    const size_t len = size * n;
    if (s->data.size() + qint64(len) > s->max) {
        s->too_large = true;
        return 0;
    }
    s->data.append(ptr, qsizetype(len));
    return len;
}

// The practice server's host: its own addresses are never asked.
QString practice_host()
{
    return QUrl(config::base_url()).host();
}

// The practice list comes first, so neither a public address nor the loopback switch lets the
// practice server through. Loopback is decided before is_public_address, which would refuse it
// regardless of the switch.
bool address_allowed(const QHostAddress& a, const QList<QHostAddress>& practice)
{
    if (practice.contains(a))
        return false;
    if (a.isLoopback())
        return g_allow_loopback.load();
    return is_public_address(a.toString());
}

} // namespace

void allow_loopback_images_for_tests(bool allow)
{
    g_allow_loopback = allow;
}

bool is_public_address(const QString& text)
{
    QHostAddress a(text);
    if (a.isNull())
        return false;
    bool v4 = false;
    const quint32 mapped = a.toIPv4Address(&v4);
    if (v4)
        a = QHostAddress(mapped);
    if (a.isLoopback() || a.isLinkLocal() || a.isSiteLocal() || a.isUniqueLocalUnicast() || a.isMulticast()
        || a.isBroadcast() || a == QHostAddress::AnyIPv4 || a == QHostAddress::AnyIPv6)
        return false;
    if (a.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v = a.toIPv4Address();
        const auto in = [v](quint32 net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
        if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10) // private, CGNAT
            || in(0x00000000, 8) || in(0xA9FE0000, 16) || in(0xE0000000, 4) || in(0xF0000000, 4))
            return false;
    }
    return true;
}

RemoteImage fetch_remote_image(const QUrl& start, int timeout_ms, qint64 max_bytes)
{
    QUrl url = start;
    QList<QHostAddress> practice;
    const QString own = practice_host();
    if (!own.isEmpty()) {
        const QHostAddress literal(own);
        practice = literal.isNull() ? QHostInfo::fromName(own).addresses() : QList<QHostAddress>{literal};
    }
    // Hops 0 to 3 make four requests, so three redirects are followed and a fourth ends in the
    // error below the loop. timeout_ms applies to each transfer, not to the sum.
    for (int hop = 0; hop <= 3; ++hop) {
        const QString scheme = url.scheme().toLower();
        if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty())
            return {{}, QStringLiteral("Adresse nicht erlaubt")};
        if (!own.isEmpty() && url.host().compare(own, Qt::CaseInsensitive) == 0)
            return {{}, QStringLiteral("Praxisserver wird nicht gefragt")};
        const QHostAddress literal(url.host());
        const QList<QHostAddress> addresses =
            literal.isNull() ? QHostInfo::fromName(url.host()).addresses() : QList<QHostAddress>{literal};
        if (addresses.isEmpty())
            return {{}, QStringLiteral("Name nicht aufgelöst")};
        // One refused address rejects the host, even if the first one would pass.
        for (const QHostAddress& a : addresses)
            if (!address_allowed(a, practice))
                return {{}, QStringLiteral("Adresse nicht erlaubt: %1").arg(a.toString())};
        // A curl resolve entry counts only for its own host and port, so the port is spelled out
        // even when the URL has none.
        const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
        QString pinned = addresses.first().toString();
        if (addresses.first().protocol() == QAbstractSocket::IPv6Protocol)
            pinned = QLatin1Char('[') + pinned + QLatin1Char(']');

        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
        if (!h)
            return {{}, QStringLiteral("curl")};
        // The connection goes to the address checked above, not to a
        // second answer of the name server.
        const QByteArray resolve = QStringLiteral("%1:%2:%3").arg(url.host()).arg(port).arg(pinned).toUtf8();
        curl_slist* resolves = curl_slist_append(nullptr, resolve.constData());
        curl_slist* headers = curl_slist_append(nullptr, "User-Agent: Mozilla/5.0");
        const QByteArray target = url.toEncoded();
        Sink sink;
        sink.max = max_bytes;
        curl_easy_setopt(h.get(), CURLOPT_URL, target.constData());
        curl_easy_setopt(h.get(), CURLOPT_RESOLVE, resolves);
        curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
        // A proxy from the environment would resolve the name itself and bypass the pinned
        // address.
        curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
        curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, long(timeout_ms));
        curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
        // Stops early when the server announces the length; write_cb counts the bytes in any case.
        curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, curl_off_t(max_bytes));
        curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, write_cb);
        curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
        const CURLcode rc = curl_easy_perform(h.get());
        long status = 0;
        curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(h.get(), CURLINFO_REDIRECT_URL, &location);
        // The text belongs to the curl handle, so it is copied before the handle goes at the end
        // of this pass.
        const QString next = location ? QString::fromUtf8(location) : QString();
        curl_slist_free_all(resolves);
        curl_slist_free_all(headers);
        // Must precede the general check, which would report write_cb's stop as a mere write
        // error.
        if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
            return {{}, QStringLiteral("Bild zu groß")};
        if (rc != CURLE_OK)
            return {{}, QString::fromUtf8(curl_easy_strerror(rc))};
        if (status >= 300 && status < 400 && !next.isEmpty()) {
            url = QUrl(next);
            continue;
        }
        // A 3xx without a target also ends here, for example as "HTTP 304".
        if (status != 200)
            return {{}, QStringLiteral("HTTP %1").arg(status)};
        return {sink.data, {}};
    }
    return {{}, QStringLiteral("Zu viele Weiterleitungen")};
}

} // namespace quendal::mailtab
