/*
 * Runs single HTTP requests over one long-lived libcurl handle per object. post() and get() both
 * end in perform(), which sets the options anew for each call, collects the body through a
 * size-capped write callback and turns the outcome into an EwsReply. Credentials, timeout and stop
 * flag are kept in the object and read when a request starts, so they have to be set beforehand.
 * The connect-to list is shared by all transports of the process and guarded by a mutex.
 */
#include "communication/exchange/ews_transport.h"

#include <QFile>
#include <QMutex>
#include <QUrl>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace quendal::exchange {

namespace {

QMutex connect_to_lock;
QStringList& connect_to_entries()
{
    static QStringList entries;
    return entries;
}

QByteArray extra_ca_file()
{
    return QFile::encodeName(qEnvironmentVariable("QUENDAL_MAIL_CA_FILE"));
}

// The system store stays in place; the practice's own CA is added to it.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void*)
{
    const QByteArray file = extra_ca_file();
    if (!file.isEmpty())
        X509_STORE_load_file(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)), file.constData());
    return CURLE_OK;
}

size_t on_body(char* data, size_t size, size_t n, void* user)
{
    static_cast<QByteArray*>(user)->append(data, qsizetype(size * n));
    return size * n;
}

// A body larger than this is no EWS answer the client asked for.
constexpr qsizetype kMaxBody = qsizetype(256) * 1024 * 1024;

size_t on_body_capped(char* data, size_t size, size_t n, void* user)
{
    auto* body = static_cast<QByteArray*>(user);
    // Returning a count other than the one offered makes libcurl abort with a write error, and
    // perform() then drops the partial body. With 268435000 bytes collected, a chunk of 1000 would
    // pass the limit of 268435456 and ends the transfer.
    if (body->size() + qsizetype(size * n) > kMaxBody)
        return 0;
    return on_body(data, size, n, user);
}

} // namespace

void set_connect_to(const QStringList& entries)
{
    QMutexLocker lock(&connect_to_lock);
    connect_to_entries() = entries;
}

EwsTransport::EwsTransport()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    handle_ = curl_easy_init();
}

EwsTransport::~EwsTransport()
{
    if (handle_)
        curl_easy_cleanup(handle_);
    password_.fill('\0');
}

void EwsTransport::set_credentials(const QString& user, const QString& password)
{
    user_ = user.toUtf8();
    // The old password is overwritten before the assignment lets go of its buffer.
    password_.fill('\0');
    password_ = password.toUtf8();
}

void EwsTransport::set_timeout(int seconds)
{
    // Zero would switch off curl's low-speed check, so 0 and negative values become 1.
    timeout_ = std::max(1, seconds);
}

void EwsTransport::set_stop(const std::atomic<bool>* stop)
{
    stop_ = stop;
}

EwsReply EwsTransport::post(const QString& url, const QByteArray& body, Auth auth, const QByteArray& content_type)
{
    return perform(url, &body, auth, content_type);
}

EwsReply EwsTransport::get(const QString& url)
{
    return perform(url, nullptr, Auth::None, {});
}

EwsReply EwsTransport::perform(const QString& url, const QByteArray* body, Auth auth, const QByteArray& content_type)
{
    EwsReply reply;
    if (!handle_) {
        reply.error = QStringLiteral("HTTP-Client nicht verfügbar");
        return reply;
    }
    const QUrl parsed(url);
    const bool https = parsed.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    if (!https && parsed.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0) {
        reply.error = QStringLiteral("nur http und https");
        return reply;
    }
    const http::CancelWatch watch(stop_);
    if (watch.cancelled()) {
        reply.cancelled = true;
        reply.error = QStringLiteral("abgebrochen");
        return reply;
    }
    // A curl handle may be used by one thread at a time and there is no lock around it, so calls
    // on the same transport must not overlap.
    CURL* c = handle_;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const QByteArray url8 = parsed.toEncoded();
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, url8.constData());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
    http::set_connect_timeout(c, std::chrono::seconds(timeout_));
    // Less than one byte per second for timeout_ seconds ends the transfer. A long answer that
    // keeps flowing has no total time limit.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(timeout_));
    watch.install(c);

    curl_slist* connect_to = nullptr;
    {
        // The lock covers just the copying. libcurl keeps the pointer to the list, so the list is
        // freed after the transfer.
        QMutexLocker lock(&connect_to_lock);
        for (const QString& e : connect_to_entries())
            connect_to = curl_slist_append(connect_to, e.toUtf8().constData());
    }
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to);

    // Options stay on the handle between calls, so the login of an earlier request has to be taken
    // out explicitly.
    if (auth == Auth::None) {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, long(CURLAUTH_NONE));
        curl_easy_setopt(c, CURLOPT_USERNAME, nullptr);
        curl_easy_setopt(c, CURLOPT_PASSWORD, nullptr);
    } else {
        // Basic would put the password on the wire as it stands.
        const long mask = auth == Auth::NtlmOrBasic && https ? long(CURLAUTH_NTLM | CURLAUTH_BASIC) : long(CURLAUTH_NTLM);
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, mask);
        curl_easy_setopt(c, CURLOPT_USERNAME, user_.constData());
        curl_easy_setopt(c, CURLOPT_PASSWORD, password_.constData());
    }

    // A header name with nothing after the colon removes the header libcurl would add itself.
    // Without Expect, a large post does not wait for a 100 answer first.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    headers = curl_slist_append(headers, "Accept:");
    if (body) {
        headers = curl_slist_append(headers, QByteArray("Content-Type: " + content_type).constData());
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl does not copy the post data, so body must live until the transfer ends. The
        // explicit size keeps it from looking for a terminating zero.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->constData());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body_capped);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);

    const CURLcode code = curl_easy_perform(c);
    // The handle outlives this call, so its pointers are cleared before the lists are freed and
    // the caller's body goes away.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);

    if (code != CURLE_OK) {
        reply.body.clear();
        // A stop can also surface as some other curl error, so the flag is asked once more.
        if (code == CURLE_ABORTED_BY_CALLBACK || watch.cancelled()) {
            reply.cancelled = true;
            reply.error = QStringLiteral("abgebrochen");
        } else {
            reply.timed_out = code == CURLE_OPERATION_TIMEDOUT;
            reply.error = QString::fromUtf8(errbuf[0] ? errbuf : curl_easy_strerror(code));
        }
        return reply;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    reply.answered = true;
    reply.status = int(status);
    char* location = nullptr;
    // libcurl works out the absolute target even though it does not follow it. The string belongs
    // to the handle, hence the copy.
    if (status >= 300 && status < 400 && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK
        && location)
        reply.location = QString::fromUtf8(location);
    return reply;
}

} // namespace quendal::exchange
