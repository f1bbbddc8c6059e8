#pragma once

#include "core/net/http_client.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>

namespace quendal::exchange {

struct EwsReply {
    bool answered = false; // the server sent a status line
    int status = 0;
    QByteArray body;
    QString location; // of a redirect answer
    QString error;    // transport failure, empty when answered
    bool timed_out = false;
    bool cancelled = false;
    bool ok() const { return answered && status >= 200 && status < 300; }
};

enum class Auth { None, Ntlm, NtlmOrBasic };

// One connector's HTTP side: its own libcurl handle, so the NTLM login that
// is bound to the connection survives from one request to the next; never
// the request layer's handle or its hook. Peers are verified against the
// system store plus QUENDAL_MAIL_CA_FILE. Nothing is logged verbose: the
// Authorization header never reaches a log. Redirects are not followed.
class EwsTransport {
public:
    EwsTransport();
    ~EwsTransport();
    EwsTransport(const EwsTransport&) = delete;
    EwsTransport& operator=(const EwsTransport&) = delete;

    void set_credentials(const QString& user, const QString& password);
    // Connect limit and the longest stretch without a byte, in seconds.
    void set_timeout(int seconds);
    int timeout() const { return timeout_; }
    void set_stop(const std::atomic<bool>* stop);

    // Credentials are only sent with `auth` other than None; Basic is
    // offered only over https.
    EwsReply post(const QString& url, const QByteArray& body, Auth auth = Auth::Ntlm,
                  const QByteArray& content_type = "text/xml; charset=utf-8");
    EwsReply get(const QString& url);

private:
    EwsReply perform(const QString& url, const QByteArray* body, Auth auth, const QByteArray& content_type);

    CURL* handle_ = nullptr;
    QByteArray user_, password_;
    int timeout_ = 30;
    const std::atomic<bool>* stop_ = nullptr;
};

// Tests only: "host:port:address:port" entries (CURLOPT_CONNECT_TO) for
// every transport made afterwards, so a test domain reaches loopback.
void set_connect_to(const QStringList& entries);

} // namespace quendal::exchange
