#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

typedef void CURL;
class QThread;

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
    QString url;        // the address that answered (on a failure: the one being fetched)

    QString text() const { return QString::fromUtf8(content); }
    // The body as JSON; nullopt when it is not JSON.
    std::optional<QJsonValue> json() const { return parse_json(content); }
    // First header of that name (case-insensitive), empty when missing.
    QByteArray header(const QByteArray& name) const;
};

namespace http {

enum class Failure {
    None,      // the server answered (any status)
    Timeout,   // connecting, the whole answer or a byte transfer's progress ran out of time
    Connect,   // no connection (refused, unknown host, TLS handshake, closed without answer)
    Other,     // any other transport failure (bad address, foreign redirect, unreadable upload)
    Cancelled, // the cancel flag, the thread's interruption or cancel_running() ended it
    TooLarge,  // the body passed Request::max_body
    Refused,   // the sink took no more bytes (disk full, a check of the caller)
    Truncated, // the connection ended before the announced length was there
};

class MultipartBody;

// Takes the body of a 2xx answer piece by piece; false refuses the rest.
using BodySink = std::function<bool(const char* data, qsizetype size)>;

// The least a byte transfer must move, in bytes a second, measured over
// stretches of its time-out: a link slower than a modem's is no transfer.
inline constexpr qint64 kTransferMinRate = 2048;

struct Request {
    QByteArray method = "GET";
    QString url;
    HeaderList headers;
    std::optional<QByteArray> body; // nullopt: no body at all
    // Streamed instead of `body` (file parts are read from disk while sending);
    // its content type is set unless a header names one.
    std::shared_ptr<const MultipartBody> multipart;
    // The whole request: connecting, sending and the whole answer, redirects
    // included, so an answer that trickles ends too; connecting alone is
    // bounded by connect_timeout where it is set. A byte transfer (a sink, a
    // multipart body, min_rate set, or an answer that announces more than
    // 1 MiB) has no whole bound, its length being the file's: `timeout` is
    // then its longest wait for data, and each stretch of that length in
    // which bytes flow must move min_rate bytes a second (upload progress
    // counts; the server's work between request and answer does not).
    std::chrono::milliseconds timeout{10000};
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Bytes a second a byte transfer must keep up; unset: kTransferMinRate
    // for a sink or a multipart body, a whole bound for anything else.
    std::optional<qint64> min_rate;
    // A 2xx body goes here instead of HttpResponse::content; bodies of other
    // answers stay in content, so the server's detail can still be read.
    BodySink sink;
    // Called once before the first body byte, with the final answer's status
    // and headers (a download's announced length).
    std::function<void(int status, const HeaderList& headers)> on_body_start;
    qint64 max_body = -1; // more bytes than this end the transfer (TooLarge)
    const std::atomic<bool>* cancel = nullptr;
    // For hosts outside the practice: the request hook (device certificate)
    // is not run and any Authorization header is dropped; redirects may lead
    // to another origin, each hop as anonymous, at most max_redirects.
    bool anonymous = false;
    int max_redirects = 10;
    // Bytes of the final body so far, from the transfer's thread.
    std::function<void(qint64 received, qint64 sent)> progress;
};

struct Result {
    Failure failure = Failure::None;
    // The transport failure as libcurl (and OpenSSL beneath it) put it, for
    // the log; empty when the server answered. Users read failure_text().
    QString error;
    int curl_code = 0; // libcurl's code of the failure; 0 for failures of our own
    HttpResponse response;
    // The request had left: the connection stood and sending had begun. A
    // failure after that (a time-out, a connection lost) leaves open whether
    // the server applied it; one before it (refused, no TLS) sent nothing.
    bool sent = false;
    // A Timeout while the answer was still coming (a trickle), not one of a
    // server that said nothing; `limit` is the time-out that ran out.
    bool slow = false;
    bool slow_rate = false; // a byte transfer fell below its rate
    std::chrono::milliseconds limit{0};

    bool answered() const { return failure == Failure::None; }
    // Left and got no complete answer: the server may have applied it.
    bool unanswered() const { return failure != Failure::None && sent; }
};

// GET, HEAD and OPTIONS; every other method changes something on the server.
bool is_write(const QByteArray& method);

// A transport failure in one German sentence for the user, by its kind and
// libcurl's code; empty for Failure::None. The one place where libcurl's
// codes become user texts: libcurl's and OpenSSL's own wording
// (Result::error) belongs in the log, never in a window.
QString failure_text(Failure failure, int curl_code = 0);
// As above, and for a slow answer too_slow_text().
QString failure_text(const Result& r);
// "Der Server antwortet zu langsam; …": an answer that kept coming but did
// not end within `limit` (or a byte transfer that barely moved in it).
QString too_slow_text(std::chrono::milliseconds limit, bool rate = false);

// Sends one request on this thread's reused connection handle, blocking.
// A write (is_write) goes out on a fresh connection: libcurl resends a
// request on its own when a reused connection turns out dead before an
// answer byte came, and a write must never reach the server twice that way.
// Redirects are followed while they stay on the same origin (scheme, host
// and port); one that leaves it ends as a failure, so the bearer token and
// the client certificate never reach another host (anonymous requests
// excepted). Only http and https. A cancel returns within about 50 ms.
Result perform(const Request& request);

// Ends every transfer running in the process at this moment with
// Failure::Cancelled (later ones run as usual): for the clean shutdown.
void cancel_running();

// Called for every request (and every redirect hop) just before it is sent,
// with the handle fully set up: the relay's client certificate goes in here.
// An empty function removes the hook.
using RequestHook = std::function<void(CURL*, const QUrl&)>;
void set_request_hook(RequestHook hook);

// What every libcurl handle of the client sets the same way, the request
// layer's and those that connectors keep for themselves.
void set_connect_timeout(CURL* handle, std::chrono::milliseconds limit);

// The cancel of one transfer: its flag, the interruption of the thread that
// made the watch, and cancel_running() after the watch was made.
class CancelWatch {
public:
    explicit CancelWatch(const std::atomic<bool>* flag = nullptr);
    bool cancelled() const;
    // For handles run by curl_easy_perform: the progress callback ends the
    // transfer once cancelled() (libcurl calls it about once a second while
    // idle, more often while data flows). The watch must outlive the handle's
    // transfers.
    void install(CURL* handle) const;

private:
    const std::atomic<bool>* flag_;
    QThread* thread_;
    quint64 generation_;
};

// Builds a multipart/form-data body as the server's form parser expects it:
// plain fields and file parts, with a content type of their own only where
// one is given. A part from disk is read while sending, never held whole.
class MultipartBody {
public:
    MultipartBody();
    void add_field(const QString& name, const QByteArray& value);
    void add_file(const QString& name, const QString& filename, const QByteArray& data,
                  const QByteArray& content_type = {});
    // False when the file cannot be opened; nothing is added then.
    bool add_file_from_disk(const QString& name, const QString& filename, const QString& path,
                            const QByteArray& content_type = {});
    // A body that is the file itself, nothing around it, sent with its exact
    // length and this content type; null when the file cannot be opened.
    static std::shared_ptr<MultipartBody> whole_file(const QString& path, const QByteArray& content_type);
    QByteArray content_type() const;
    qint64 size() const; // of the whole body, closing line included
    bool streams_from_disk() const;
    // The whole body in memory; a part from disk is read in here.
    QByteArray finish() const;

    // One pass over the body, for the sender; false on a file that can no
    // longer be read.
    class Reader {
    public:
        explicit Reader(const MultipartBody& body);
        ~Reader();
        // Fills up to `size` bytes; 0 at the end, -1 on a read error.
        qint64 read(char* out, qint64 size);
        QString error() const { return error_; }

    private:
        const MultipartBody& body_;
        std::size_t segment_ = 0;
        qint64 offset_ = 0;
        int fd_ = -1;
        QString error_;
    };

private:
    struct Segment {
        QByteArray bytes; // literal text, when path is empty
        QString path;
        qint64 file_size = 0;
    };
    void append_text(const QByteArray& text);
    QByteArray part_head(const QString& name, const QString* filename, const QByteArray& content_type) const;

    QByteArray boundary_;
    QByteArray raw_type_; // set for whole_file(): no parts, no boundary
    std::vector<Segment> segments_;
};

} // namespace http
} // namespace quendal
