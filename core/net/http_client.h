#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

typedef void CURL;

namespace quendal {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// Parses any JSON text, scalars included ("42", "\"x\"", "null"); nullopt
// when the text is not one valid JSON value.
std::optional<QJsonValue> parse_json(const QByteArray& text);

// The raw answer of the server. Redirects have already been followed.
struct HttpResponse {
    int status = 0;
    bool ok = false; // status below 400
    QByteArray content;
    HeaderList headers; // of the last answer, in the order received
    QString url;        // the address that answered

    QString text() const { return QString::fromUtf8(content); }
    // The body as JSON; nullopt when it is not JSON.
    std::optional<QJsonValue> json() const { return parse_json(content); }
    // First header of that name (case-insensitive), empty when missing.
    QByteArray header(const QByteArray& name) const;
};

namespace http {

enum class Failure {
    None,    // the server answered (any status)
    Timeout, // connecting or a wait for data took longer than the time-out
    Connect, // no connection (refused, unknown host, TLS handshake, closed without answer)
    Other,   // any other transport failure (broken body, bad address, foreign redirect)
};

struct Request {
    QByteArray method = "GET";
    QString url;
    HeaderList headers;
    std::optional<QByteArray> body; // nullopt: no body at all
    // Covers connecting and each wait for data, not the whole transfer.
    std::chrono::milliseconds timeout{10000};
};

struct Result {
    Failure failure = Failure::None;
    QString error; // transport failure text, empty when the server answered
    HttpResponse response;

    bool answered() const { return failure == Failure::None; }
};

// Sends one request on this thread's reused connection handle, blocking.
// Redirects are followed while they stay on the same origin (scheme, host
// and port); one that leaves it ends as a failure, so the bearer token and
// the client certificate never reach another host. Only http and https.
Result perform(const Request& request);

// Called for every request (and every redirect hop) just before it is sent,
// with the handle fully set up: the relay's client certificate goes in here.
// An empty function removes the hook.
using RequestHook = std::function<void(CURL*, const QUrl&)>;
void set_request_hook(RequestHook hook);

// Builds a multipart/form-data body as the server's form parser expects it:
// plain fields and file parts, none with a content type of its own.
class MultipartBody {
public:
    MultipartBody();
    void add_field(const QString& name, const QByteArray& value);
    void add_file(const QString& name, const QString& filename, const QByteArray& data);
    QByteArray content_type() const;
    QByteArray finish() const;

private:
    QByteArray boundary_;
    QByteArray body_;
};

} // namespace http
} // namespace quendal
