/*
 * Sends blocking HTTP and HTTPS requests through libcurl, while time-outs, cancelling and
 * redirects are decided here rather than by the library. perform runs one send_once per hop on the
 * calling thread's handles; the curl callbacks note what happened in a Transfer, and the polling
 * loop reads it to decide whether to go on. A failed hop comes back as a Failure with a technical
 * error text, which failure_text turns into a sentence for the user. The request hook and the
 * cancel counter are shared by all threads. A MultipartBody is filled first, then streamed by its
 * Reader or joined in memory by finish.
 */
#include "core/net/http_client.h"

#include "core/i18n/i18n.h"
#include "core/net/gui_thread.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QRandomGenerator>
#include <QUrl>
#include <QThread>

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace quendal {

// Gives nullopt for blank or malformed text, so a valid "null" (a QJsonValue of type Null) stays
// distinct from a parse failure. The first non-blank byte decides whether the text is parsed as it
// stands or as a scalar.
std::optional<QJsonValue> parse_json(const QByteArray& text)
{
    qsizetype i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t'))
        ++i;
    if (i == text.size())
        return std::nullopt;
    QJsonParseError err;
    if (text[i] == '{' || text[i] == '[') {
        const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
        if (err.error != QJsonParseError::NoError)
            return std::nullopt;
        return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    }
    // QJsonDocument takes only objects and arrays at the top: wrap a scalar.
    const QJsonDocument doc = QJsonDocument::fromJson('[' + text + ']', &err);
    // The count rejects text that is valid only because of the added brackets: "1, 2" parses as an
    // array of two and is refused, while "42" gives one entry and comes back as 42.
    if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return std::nullopt;
    return doc.array().at(0);
}

// Header names compare without regard to case, and the first match wins. Where a server repeats a
// header, a caller who needs the later values must walk the headers list itself. An empty result
// does not tell a missing header from an empty one.
QByteArray HttpResponse::header(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

namespace http {

namespace {

using steady = std::chrono::steady_clock;

void global_init()
{
    // libcurl's global set-up has to happen before a handle is made and is not thread-safe in
    // general. call_once makes threads that arrive together wait until the first one has finished
    // it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle and one multi handle per thread: the multi handle keeps
// the open connections between requests, the easy handle is reset for each.
struct ThreadHandles {
    // Either handle stays null if libcurl cannot create it; perform checks both before it sends
    // anything.
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    ThreadHandles()
    {
        global_init();
        easy = curl_easy_init();
        multi = curl_multi_init();
    }
    ~ThreadHandles()
    {
        // The easy handle goes first. By then send_once has already taken it out of the multi
        // handle, which it does at the end of each transfer.
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
    }
};

ThreadHandles& handles()
{
    // A curl handle must not be used by two threads at once, hence one pair per thread. It also
    // means that an open connection is reused only by later requests of the same thread, and is
    // closed when that thread ends.
    thread_local ThreadHandles h;
    return h;
}

// Guards the slot, not the hook itself: the hook runs outside the lock and may therefore run in
// several threads at the same time.
std::mutex hook_lock;
std::shared_ptr<const RequestHook>& hook_slot()
{
    static std::shared_ptr<const RequestHook> slot;
    return slot;
}

std::shared_ptr<const RequestHook> current_hook()
{
    // Copying the shared_ptr keeps the hook alive for a request under way even if set_request_hook
    // replaces it meanwhile. perform takes the copy once, so all hops of a request see the same
    // hook.
    std::lock_guard lock(hook_lock);
    return hook_slot();
}

// Proxies from the environment stay usable for outside hosts, but loopback
// traffic never goes through one.
const QByteArray& no_proxy_list()
{
    static const QByteArray list = [] {
        QByteArray l = qgetenv("no_proxy");
        if (l.isEmpty())
            l = qgetenv("NO_PROXY");
        // A lone "*" already exempts every host. libcurl knows it only as the whole list, so
        // nothing may be appended to it.
        if (l.trimmed() == "*")
            return l;
        if (!l.isEmpty())
            l += ',';
        return l + "localhost,127.0.0.0/8,::1";
    }();
    return list;
}

// A counter instead of a flag: each CancelWatch remembers the value at its creation and counts as
// cancelled once it differs. Nothing has to be reset, and requests started after cancel_running
// are not affected.
std::atomic<quint64> cancel_generation{0};

// Announced answers longer than this are files, not records.
constexpr curl_off_t kLargeAnswer = 1024 * 1024;

// State of a single hop, filled by the callbacks and read by send_once. perform makes a fresh one
// for each hop, so the body and headers of a redirect never mix with those of the final answer.
struct Transfer {
    CURL* easy = nullptr;
    QByteArray body;
    HeaderList headers;
    steady::time_point last_activity;
    bool connected = false;
    bool answer_began = false; // a status line of the server came
    // libcurl's byte counters as last reported. A difference from them is what counts as traffic,
    // and the rate check is computed from their sum.
    curl_off_t seen_down = 0;
    curl_off_t seen_up = 0;
    // Where the body goes: decided at its first byte, when the status is known.
    const BodySink* sink = nullptr;
    const std::function<void(int, const HeaderList&)>* on_body_start = nullptr;
    const std::function<void(qint64, qint64)>* progress = nullptr;
    // A negative value means no cap.
    qint64 max_body = -1;
    bool decided = false;
    bool to_sink = false;
    // Body bytes accepted so far, whether kept in memory or handed to the sink; the cap is
    // measured against this.
    qint64 received = 0;
    bool too_large = false;
    bool refused = false;
    // Points to a Reader that lives inside send_once, so it is valid only while that call runs.
    MultipartBody::Reader* upload = nullptr;
    bool upload_done = false; // the reader gave its last byte
};

// Asks whether "more" bytes, not yet counted in received, still fit. Reaching the cap exactly is
// allowed: with a cap of 1000 and 900 received, 100 more pass, and 101 set too_large.
bool body_fits(Transfer* t, qint64 more)
{
    if (t->max_body < 0 || t->received + more <= t->max_body)
        return true;
    t->too_large = true;
    return false;
}

// Returning less than was delivered makes libcurl end the transfer with a general write error. The
// reason is therefore noted in too_large or refused first, and send_once looks at those before the
// curl code.
size_t on_body(char* data, size_t size, size_t n, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const qsizetype len = qsizetype(size * n);
    t->last_activity = steady::now();
    if (!t->decided) {
        t->decided = true;
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        // Only a 2xx body goes to the sink. The body of an error or a redirect is collected in
        // memory, so a file being written does not end up holding an error page.
        t->to_sink = t->sink && *t->sink && status >= 200 && status < 300;
        if (t->on_body_start && *t->on_body_start)
            (*t->on_body_start)(int(status), t->headers);
        // An announced length beyond the cap ends it before any byte is kept.
        curl_off_t announced = -1;
        if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0
            && !body_fits(t, qint64(announced)))
            return 0;
    }
    if (!body_fits(t, len))
        return 0;
    t->received += len;
    if (t->to_sink) {
        if (!(*t->sink)(data, len)) {
            t->refused = true;
            return 0;
        }
    } else {
        t->body.append(data, len);
    }
    return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    // Read in place: only the name and value of a header are copied.
    const QByteArrayView line = QByteArrayView(data, qsizetype(size * n)).trimmed();
    t->last_activity = steady::now();
    if (line.startsWith("HTTP/")) { // a new answer (after "100 Continue")
        t->answer_began = true;
        t->headers.clear();
        return size * n;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon > 0)
        t->headers.append({line.first(colon).trimmed().toByteArray(), line.sliced(colon + 1).trimmed().toByteArray()});
    return size * n;
}

// libcurl calls this at intervals even when nothing moves. Only changed counters renew
// last_activity; renewing it on each call would keep the no-data time-out from ever striking.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
{
    auto* t = static_cast<Transfer*>(user);
    if (dlnow != t->seen_down || ulnow != t->seen_up) {
        t->seen_down = dlnow;
        t->seen_up = ulnow;
        t->last_activity = steady::now();
        if (t->progress && *t->progress)
            (*t->progress)(t->received, qint64(ulnow));
    }
    // Zero lets the transfer go on. Cancelling is the task of the loop in send_once, which checks
    // for it between its short waits.
    return 0;
}

// Feeds a multipart upload from its Reader. A read error becomes an abort code for libcurl, while
// the readable cause stays in the Reader, where send_once fetches it afterwards.
size_t on_read(char* out, size_t size, size_t n, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const qint64 got = t->upload->read(out, qint64(size * n));
    if (got < 0)
        return CURL_READFUNC_ABORT;
    if (got == 0)
        t->upload_done = true;
    return size_t(got);
}

// Called once the connection stands (also a reused one), before the request
// goes out: from here on the no-data time-out applies.
int on_connected(void* user, char*, char*, int, int)
{
    // Restarting the clock here keeps the time spent on name lookup, connecting and TLS from
    // counting against the wait for data.
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->last_activity = steady::now();
    return CURL_PREREQFUNC_OK;
}

// Percent-encodes what may not stand in a URL as given (blanks, non-ASCII,
// controls), leaving existing escapes, "/", "?", "&" and "=" alone, so the
// caller's encoding of path segments and queries reaches the server unchanged.
QByteArray requote(const QString& url)
{
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray in = url.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (const char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        // Works on UTF-8 bytes, so one character may give several escapes: a blank becomes "%20",
        // "ä" becomes "%C3%A4". "%" is not in the list, which is why "%2F" stays "%2F" and is not
        // encoded twice.
        if (c <= 0x20 || c >= 0x7F || ch == '"' || ch == '<' || ch == '>' || ch == '\\' || ch == '^' || ch == '`'
            || ch == '{' || ch == '|' || ch == '}') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

QString origin_of(const QUrl& u)
{
    const QString scheme = u.scheme().toLower();
    const int port = u.port(scheme == QLatin1String("https") ? 443 : 80);
    return scheme + QStringLiteral("://") + u.host().toLower() + QLatin1Char(':') + QString::number(port);
}

// Reduces curl's codes to what a caller has to tell apart. Connect also covers failures after the
// connection stood, such as a receive error; send_once turns some of these into Truncated if the
// answer had begun.
Failure classify(CURLcode code)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return Failure::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return Failure::Connect;
    case CURLE_PARTIAL_FILE:
        return Failure::Truncated;
    default:
        return Failure::Other;
    }
}

} // namespace

// Anything but these three counts as a write, unknown methods included. send_once uses this to put
// writes on a fresh connection.
bool is_write(const QByteArray& method)
{
    const QByteArray m = method.toUpper();
    return m != "GET" && m != "HEAD" && m != "OPTIONS";
}

QString failure_text(Failure failure, int curl_code)
{
    switch (failure) {
    case Failure::None:
        return {};
    case Failure::Timeout:
        return quendal::tr("Die Gegenstelle hat nicht rechtzeitig geantwortet.");
    case Failure::Cancelled:
        return quendal::tr("Die Anfrage wurde abgebrochen.");
    case Failure::TooLarge:
        return quendal::tr("Die Antwort ist zu groß.");
    case Failure::Refused:
        return quendal::tr("Die Antwort konnte nicht angenommen werden.");
    case Failure::Truncated:
        return quendal::tr("Die Verbindung brach vor dem Ende der Antwort ab.");
    // These two say too little on their own, so the curl code picks the sentence below. The other
    // failures have returned by now and ignore the code.
    case Failure::Connect:
    case Failure::Other:
        break;
    }
    switch (CURLcode(curl_code)) {
    case CURLE_OPERATION_TIMEDOUT:
        return quendal::tr("Die Gegenstelle hat nicht rechtzeitig geantwortet.");
    case CURLE_COULDNT_RESOLVE_HOST:
        return quendal::tr("Die Adresse wurde nicht gefunden.");
    case CURLE_COULDNT_RESOLVE_PROXY:
        return quendal::tr("Der Proxy-Server wurde nicht gefunden.");
    case CURLE_COULDNT_CONNECT:
        return quendal::tr("Die Verbindung wurde abgelehnt oder kam nicht zustande.");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
        return quendal::tr("Die sichere Verbindung (TLS) kam nicht zustande.");
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return quendal::tr("Das Zertifikat der Gegenstelle wurde nicht anerkannt.");
    case CURLE_GOT_NOTHING:
        return quendal::tr("Die Gegenstelle hat die Verbindung ohne Antwort beendet.");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return quendal::tr("Die Verbindung wurde unterbrochen.");
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return quendal::tr("Die Adresse ist ungültig.");
    case CURLE_TOO_MANY_REDIRECTS:
        return quendal::tr("Die Seite leitet zu oft weiter.");
    default:
        break;
    }
    // Reached when the curl code has no sentence of its own, for instance 0 for a failure that did
    // not come from libcurl.
    return failure == Failure::Connect ? quendal::tr("Die Verbindung kam nicht zustande.")
                                       : quendal::tr("Die Anfrage ist fehlgeschlagen.");
}

QString failure_text(const Result& r)
{
    // Only a time-out marked slow names the limit: there the server was answering, but not fast
    // enough. Any other time-out gets the general sentence.
    if (r.failure == Failure::Timeout && r.slow)
        return too_slow_text(r.limit, r.slow_rate);
    return failure_text(r.failure, r.curl_code);
}

QString too_slow_text(std::chrono::milliseconds limit, bool rate)
{
    // Rounds to whole seconds, but not below 1: 1499 ms gives 1, 1500 ms gives 2, and 200 ms,
    // which would round to 0, gives 1.
    const QString seconds = QString::number(std::max<long long>(1, (limit.count() + 500) / 1000));
    if (rate)
        return quendal::tr("Der Server antwortet zu langsam; die Übertragung kam in {n} s kaum voran.")
            .replace(QLatin1String("{n}"), seconds);
    return quendal::tr("Der Server antwortet zu langsam; die Antwort kam nicht innerhalb von {n} s.")
        .replace(QLatin1String("{n}"), seconds);
}

namespace {

// Outcome of one hop. failure decides how to read it: on None, status and redirect_to count;
// otherwise error and the time-out fields describe what went wrong.
struct Hop {
    Failure failure = Failure::None;
    QString error;
    int curl_code = 0;
    // Whether the request may have reached the server. perform passes it on in its Result.
    bool sent = false;
    bool slow = false;
    bool slow_rate = false;
    std::chrono::milliseconds limit{0};
    long status = 0;
    QString redirect_to;
};

// What stays the same across all hops of a request. The deadline is a fixed point in time, so
// redirects use up one common allowance instead of starting a new one each.
struct Sending {
    const Request& request;
    CancelWatch watch;
    // A byte transfer keeps a rate; anything else ends at the deadline.
    bool streamed = false;
    qint64 min_rate = 0;
    steady::time_point deadline;
    bool cancelled() const { return watch.cancelled(); }
};

int on_cancel_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
    return static_cast<const CancelWatch*>(user)->cancelled() ? 1 : 0;
}

// Sends one request and waits for its end without following a redirect. It sets up the easy
// handle, drives it through the multi handle so that the loop can apply its own limits, then sorts
// the outcome into a Hop. body, multipart and url must stay alive until it returns, as libcurl
// reads a plain body in place. method is expected in upper case.
Hop send_once(ThreadHandles& h, const Sending& sending, const HeaderList& headers, const QByteArray& method,
              const std::optional<QByteArray>& body, const MultipartBody* multipart, const QByteArray& url,
              Transfer& t, const RequestHook* hook)
{
    const Request& r = sending.request;
    CURL* c = h.easy;
    // Clears the options of the previous request, including its callbacks and pointers, but keeps
    // open connections and cached TLS sessions.
    curl_easy_reset(c);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // perform follows redirects itself, because it has to check the origin and adapt method and
    // body at each step.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy_list().constData());
    std::chrono::milliseconds connect_limit = r.connect_timeout.value_or(r.timeout);
    // With a time-out of 10 s and 7 s used by earlier hops, connecting gets at most 3 s. The floor
    // of 1 ms keeps an expired deadline from giving zero or less.
    if (!sending.streamed) // a later hop has only what is left of the whole
        connect_limit = std::min(connect_limit, std::max(std::chrono::milliseconds(1),
                        std::chrono::duration_cast<std::chrono::milliseconds>(sending.deadline - steady::now())));
    set_connect_timeout(c, connect_limit);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // libcurl retries a request transparently only on a reused connection;
    // a fresh one rules that out for a write. Later reads may reuse it.
    // Nor does it resume an earlier TLS session: a server that checks client
    // certificates may refuse a resumption it has no context for (OpenSSL's
    // "internal error" alert), and the write would fail where a read passed.
    if (is_write(method)) {
        curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }

    // Every method but GET and HEAD states its body length, an empty one as
    // "Content-Length: 0", so servers need not wait for the connection to end.
    const bool with_length = method != "GET" && method != "HEAD";
    std::optional<MultipartBody::Reader> upload;
    if (multipart && with_length) {
        // A new Reader for each hop, so a body sent again after a 307 or 308 starts from its first
        // byte.
        upload.emplace(*multipart);
        t.upload = &*upload;
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // CURLOPT_POST makes libcurl send a body; the custom request then changes only the verb,
        // so PUT, PATCH or DELETE are sent the same way.
        if (method != "POST")
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.constData());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(multipart->size()));
        curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(c, CURLOPT_READDATA, &t);
    } else if (method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        if (method != "POST")
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.constData());
        if (body) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->constData());
        } else {
            // Without POSTFIELDS a POST would ask the read callback for data, so an absent body is
            // given as an empty one of length 0.
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        }
    }

    // Only the headers the caller names: no default "Accept", no "Expect".
    curl_slist* list = curl_slist_append(nullptr, "Accept:");
    list = curl_slist_append(list, "Expect:");
    bool has_content_type = false;
    for (const auto& hd : headers) {
        // An anonymous request drops the caller's Authorization header and, further down, skips
        // the hook as well. That is why perform may let it follow a redirect to another origin.
        if (r.anonymous && hd.first.compare("Authorization", Qt::CaseInsensitive) == 0)
            continue;
        if (hd.first.compare("Content-Type", Qt::CaseInsensitive) == 0)
            has_content_type = true;
        list = curl_slist_append(list, QByteArray(hd.first + ": " + hd.second).constData());
    }
    if (upload && !has_content_type)
        list = curl_slist_append(list, QByteArray("Content-Type: " + multipart->content_type()).constData());
    else if (with_length && !has_content_type) // libcurl would claim a form otherwise
        list = curl_slist_append(list, "Content-Type:");
    // libcurl keeps only the pointer, so the list must not be freed before the transfer is over.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

    // Runs last, so the hook can add to or override the options set above. It runs again for each
    // hop, with the address of that hop.
    if (hook && *hook && !r.anonymous)
        (*hook)(c, QUrl(QString::fromUtf8(url)));

    t.easy = c;
    t.sink = &r.sink;
    t.on_body_start = &r.on_body_start;
    t.progress = &r.progress;
    t.max_body = r.max_body;
    // Starts the clock for the connect phase; on_connected restarts it for the data phase.
    t.last_activity = steady::now();
    curl_multi_add_handle(h.multi, c);
    bool idle_timeout = false;
    bool slow = false;
    bool slow_rate = false;
    bool cancelled = false;
    int running = 1;
    CURLMcode mc = CURLM_OK;
    // A byte transfer's rate is judged over stretches of its time-out.
    bool streamed = sending.streamed;
    bool stretch_open = false;
    steady::time_point stretch_start;
    curl_off_t stretch_bytes = 0;
    while (running) {
        mc = curl_multi_perform(h.multi, &running);
        // Leaves before the limits are checked, so a transfer that has just finished is not
        // reported as timed out or cancelled.
        if (mc != CURLM_OK || !running)
            break;
        if (sending.cancelled()) {
            cancelled = true;
            break;
        }
        const auto now = steady::now();
        // Until the connection stands, libcurl's connect time-out rules; our
        // check is only the backstop.
        if (!t.connected && now - t.last_activity >= connect_limit + std::chrono::milliseconds(200)) {
            idle_timeout = true;
            break;
        }
        // An answer that announces a file's length (a document fetched into
        // memory) is a byte transfer from its head on: a whole bound sized for
        // records would cut it on a slow link, the rate still ends a trickle.
        if (!streamed && t.answer_began) {
            curl_off_t announced = -1;
            if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK
                && announced > kLargeAnswer)
                streamed = true;
        }
        steady::time_point until;
        if (!streamed) {
            if (now >= sending.deadline) {
                idle_timeout = true;
                // Tells a server that had begun to answer from one that stayed silent; the two get
                // different texts.
                slow = t.connected && (t.answer_began || t.seen_down > 0);
                break;
            }
            until = sending.deadline;
        } else if (t.connected) {
            // While the server works on the request (all of it sent, no
            // answer yet) only the wait for data counts: the rate is for
            // bytes that flow.
            if (!t.answer_began && (!t.upload || t.upload_done))
                stretch_open = false;
            else if (!stretch_open) {
                stretch_open = true;
                stretch_start = now;
                stretch_bytes = t.seen_down + t.seen_up;
            }
            // Two limits hold for a byte transfer: no silence as long as the time-out, and enough
            // bytes in each stretch. The first alone would let a server keep a request open with a
            // few bytes now and then.
            if (now - t.last_activity >= r.timeout) {
                idle_timeout = true;
                break;
            }
            if (stretch_open && now - stretch_start >= r.timeout) {
                const curl_off_t moved = t.seen_down + t.seen_up - stretch_bytes;
                // With a rate of 500 bytes/s and a time-out of 20000 ms a stretch needs 10000
                // bytes: 9999 end the transfer, 10000 open the next stretch. A rate of 0 can never
                // fail here, which leaves only the wait for data.
                const double needed = double(sending.min_rate) * double(r.timeout.count()) / 1000.0;
                if (double(moved) < needed) {
                    idle_timeout = slow = slow_rate = true;
                    break;
                }
                stretch_start = now;
                stretch_bytes = t.seen_down + t.seen_up;
            }
            // The next moment at which one of the two limits could strike, whichever comes first.
            until = (stretch_open ? std::min(t.last_activity, stretch_start) : t.last_activity) + r.timeout;
        } else {
            until = t.last_activity + connect_limit + std::chrono::milliseconds(200);
        }
        // Short waits, so a cancel is seen at once even while nothing arrives.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        curl_multi_poll(h.multi, nullptr, 0, int(std::clamp<long long>(left, 1, 50)), nullptr);
    }
    CURLcode code = CURLE_OK;
    // A transfer ended by the loop has no result to fetch. For one that ran to its end, the result
    // comes through the message queue, as curl_multi_perform reports only the state of the multi
    // handle.
    if (!idle_timeout && !cancelled && mc == CURLM_OK) {
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(h.multi, &queued))
            if (m->msg == CURLMSG_DONE && m->easy_handle == c)
                code = m->data.result;
    }
    // Must come before the list is freed and before the handle is used again. Taking out an
    // unfinished transfer also ends it.
    curl_multi_remove_handle(h.multi, c);
    curl_slist_free_all(list);

    Hop hop;
    // A body that could not be read to its end never made a whole request.
    hop.sent = t.connected && !(upload && !upload->error().isEmpty());
    // From here the order matters: the causes known to this code come before the curl code, which
    // would show an exceeded cap or a refusing sink merely as a write error.
    if (cancelled || (code == CURLE_ABORTED_BY_CALLBACK && sending.cancelled())) {
        hop.failure = Failure::Cancelled;
        hop.error = QStringLiteral("abgebrochen");
        return hop;
    }
    if (t.too_large) {
        hop.failure = Failure::TooLarge;
        hop.error = QStringLiteral("Antwort größer als %1 Bytes").arg(r.max_body);
        return hop;
    }
    if (t.refused) {
        hop.failure = Failure::Refused;
        hop.error = QStringLiteral("Empfänger hat weitere Daten abgelehnt");
        return hop;
    }
    if (upload && !upload->error().isEmpty()) {
        hop.failure = Failure::Other;
        hop.error = upload->error();
        return hop;
    }
    if (idle_timeout) {
        hop.failure = Failure::Timeout;
        hop.slow = slow;
        hop.slow_rate = slow_rate;
        // The limit that was actually exceeded, so that the message names the right time.
        hop.limit = t.connected ? r.timeout : connect_limit;
        hop.error = !t.connected ? QStringLiteral("keine Verbindung innerhalb von %1 ms").arg(connect_limit.count())
            : slow_rate          ? QStringLiteral("weniger als %1 Bytes/s in %2 ms").arg(sending.min_rate).arg(r.timeout.count())
            : slow               ? QStringLiteral("Antwort nicht innerhalb von %1 ms vollständig").arg(r.timeout.count())
            : streamed           ? QStringLiteral("keine Daten innerhalb von %1 ms").arg(r.timeout.count())
                                 : QStringLiteral("keine Antwort innerhalb von %1 ms").arg(r.timeout.count());
        return hop;
    }
    if (mc != CURLM_OK) {
        hop.failure = Failure::Other;
        hop.error = QString::fromUtf8(curl_multi_strerror(mc));
        return hop;
    }
    if (code != CURLE_OK) {
        hop.failure = classify(code);
        // The connection lost once the server had begun to answer: the
        // answer broke off, the server was there.
        if (hop.failure == Failure::Connect && t.answer_began
            && (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING))
            hop.failure = Failure::Truncated;
        hop.curl_code = int(code);
        hop.error = QString::fromUtf8(errbuf[0] ? errbuf : curl_easy_strerror(code));
        return hop;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &hop.status);
    char* location = nullptr;
    // libcurl gives the target as an absolute address even if the server sent a relative one. The
    // string belongs to the handle, hence the copy.
    if (hop.status >= 300 && hop.status < 400 && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK
        && location)
        hop.redirect_to = QString::fromUtf8(location);
    return hop;
}

} // namespace

// Runs hops until one fails, or gives an answer that is not a redirect to follow. An HTTP error
// status is not a Failure: a 404 comes back with failure None and ok false.
Result perform(const Request& request)
{
    gui_thread::note_request(request.method, request.url);
    ThreadHandles& h = handles();
    Result result;
    if (!h.easy || !h.multi) {
        result.failure = Failure::Other;
        result.error = QStringLiteral("HTTP-Client nicht verfügbar");
        return result;
    }
    const std::shared_ptr<const RequestHook> hook = current_hook();
    // A sink, a multipart body or an explicit rate makes the request a byte transfer, judged by
    // its flow and not by the deadline. A negative rate is taken as 0.
    const Sending sending{request, CancelWatch(request.cancel),
                          request.min_rate.has_value() || request.sink || request.multipart,
                          std::max<qint64>(0, request.min_rate.value_or(kTransferMinRate)),
                          steady::now() + request.timeout};
    // Catches a flag set or a thread interrupted before the start, so that nothing is sent in that
    // case.
    if (sending.cancelled()) {
        result.failure = Failure::Cancelled;
        result.error = QStringLiteral("abgebrochen");
        return result;
    }

    // send_once compares the method with upper-case names, so it is brought into that form here.
    QByteArray method = request.method.toUpper();
    std::optional<QByteArray> body = request.body;
    const MultipartBody* multipart = request.multipart.get();
    HeaderList headers = request.headers;
    QByteArray url = requote(request.url);
    QString first_origin;
    const int max_redirects = std::max(0, request.max_redirects);

    for (int hop_no = 0;; ++hop_no) {
        Transfer t;
        const Hop hop = send_once(h, sending, headers, method, body, multipart, url, t, hook.get());
        if (hop.failure != Failure::None) {
            result.failure = hop.failure;
            result.error = hop.error;
            result.curl_code = hop.curl_code;
            result.slow = hop.slow;
            result.slow_rate = hop.slow_rate;
            result.limit = hop.limit;
            // From the second hop on, an earlier request has been answered, so this holds even if
            // the current hop never connected.
            result.sent = hop.sent || hop_no > 0;
            result.response.url = QString::fromUtf8(url); // the hop that failed (a refused body's address)
            return result;
        }
        // Other 3xx answers, such as 304, and a redirect without a target go to the caller as
        // ordinary answers.
        const bool redirect = !hop.redirect_to.isEmpty()
            && (hop.status == 301 || hop.status == 302 || hop.status == 303 || hop.status == 307 || hop.status == 308);
        if (!redirect) {
            result.sent = true;
            result.response.status = int(hop.status);
            result.response.ok = hop.status < 400;
            result.response.content = std::move(t.body);
            result.response.headers = std::move(t.headers);
            result.response.url = QString::fromUtf8(url);
            return result;
        }
        // Set at the first redirect only, so each later target is compared with where the request
        // began, not with the hop before.
        if (first_origin.isEmpty())
            first_origin = origin_of(QUrl(QString::fromUtf8(url)));
        const QUrl next(hop.redirect_to);
        // A redirect is an answer: the request had left.
        result.sent = true;
        // Headers and the hook's settings are meant for the first origin, so a request that
        // carries them is not taken elsewhere. A change from http to https counts as another
        // origin too, as scheme and port differ.
        if (!request.anonymous && origin_of(next) != first_origin) {
            result.failure = Failure::Other;
            result.error = QStringLiteral("Weiterleitung an eine andere Adresse abgelehnt (%1)").arg(origin_of(next));
            return result;
        }
        // With a maximum of 2, the redirects of hops 0 and 1 are followed and that of hop 2 fails.
        // With 0 the first redirect already fails.
        if (hop_no + 1 > max_redirects) {
            result.failure = Failure::Other;
            result.curl_code = CURLE_TOO_MANY_REDIRECTS; // followed here, libcurl's case all the same
            result.error = QStringLiteral("zu viele Weiterleitungen");
            return result;
        }
        // As browsers do: 303, and 301/302 after a POST, continue as GET.
        if ((hop.status == 303 && method != "HEAD") || ((hop.status == 301 || hop.status == 302) && method == "POST")) {
            method = "GET";
            body.reset();
            multipart = nullptr;
            // These headers describe the body that was just dropped and would be wrong on a GET
            // without one.
            headers.removeIf([](const QPair<QByteArray, QByteArray>& hd) {
                return hd.first.compare("Content-Type", Qt::CaseInsensitive) == 0
                    || hd.first.compare("Content-Length", Qt::CaseInsensitive) == 0;
            });
        }
        url = hop.redirect_to.toUtf8();
    }
}

void set_connect_timeout(CURL* handle, std::chrono::milliseconds limit)
{
    // libcurl reads 0 as its own default of several minutes, so the limit is held at 1 ms or more.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, long(std::max<long long>(1, limit.count())));
}

// Ties the watch to the thread that creates it: that thread's interruption request counts, even if
// cancelled is called from another one.
CancelWatch::CancelWatch(const std::atomic<bool>* flag)
    : flag_(flag), thread_(QThread::currentThread()), generation_(cancel_generation.load())
{
}

// Any one of three signals is enough: the caller's flag, a cancel_running since the watch was
// made, or an interruption request to its thread. Relaxed loads suffice, since no other data is
// read on the strength of them.
bool CancelWatch::cancelled() const
{
    return (flag_ && flag_->load(std::memory_order_relaxed))
        || cancel_generation.load(std::memory_order_relaxed) != generation_
        || (thread_ && thread_->isInterruptionRequested());
}

// For a handle that is run outside perform. The handle keeps the address of this watch, so the
// watch must stay where it is until the transfer has ended. It takes the place of any progress
// callback set before.
void CancelWatch::install(CURL* handle) const
{
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_cancel_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

void cancel_running()
{
    cancel_generation.fetch_add(1);
}

void set_request_hook(RequestHook hook)
{
    std::lock_guard lock(hook_lock);
    // An empty function clears the slot. Requests under way keep the hook they started with.
    hook_slot() = hook ? std::make_shared<const RequestHook>(std::move(hook)) : nullptr;
}

namespace {

// Quotes a name or file name for a Content-Disposition parameter the way
// HTML forms do, so no name can break out of its header line.
QByteArray disposition_param(const QString& value)
{
    QByteArray out;
    for (const char ch : value.toUtf8()) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '"')
            out += "%22";
        else if (ch == '\\')
            out += "\\\\";
        else if (c < 0x20 && c != 0x1B)
            out += '%' + QByteArray::number(c, 16).rightJustified(2, '0').toUpper();
        else
            out += ch;
    }
    return out;
}

} // namespace

// Up to 32 random hex digits. The content is not searched for the boundary; the scheme relies on
// such a value practically never occurring in it.
MultipartBody::MultipartBody()
{
    boundary_ = QByteArray::number(QRandomGenerator::global()->generate64(), 16)
        + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
}

// Joins text to the last segment if that one is held in memory, and opens a new one after a file.
// A non-empty path is what marks a segment as a file.
void MultipartBody::append_text(const QByteArray& text)
{
    if (segments_.empty() || !segments_.back().path.isEmpty())
        segments_.push_back(Segment{});
    segments_.back().bytes += text;
}

// Builds everything from the boundary line to the blank line before the content. A null filename
// makes a plain field. "grün.txt" is sent as it is in filename and again as "gr%C3%BCn.txt" in
// filename*.
QByteArray MultipartBody::part_head(const QString& name, const QString* filename, const QByteArray& content_type) const
{
    QByteArray head = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + disposition_param(name) + '"';
    if (filename) {
        head += "; filename=\"" + disposition_param(*filename) + '"';
        // Servers that read RFC 5987 get a non-ASCII name exactly.
        const bool ascii = std::all_of(filename->begin(), filename->end(), [](QChar c) { return c.unicode() < 0x80; });
        if (!ascii)
            head += "; filename*=UTF-8''" + QUrl::toPercentEncoding(*filename, "!#$&+^`|");
    }
    head += "\r\n";
    // A type from the caller must not open a header line of its own.
    const QByteArray type = QByteArray(content_type).replace('\r', ' ').replace('\n', ' ').trimmed();
    if (!type.isEmpty())
        head += "Content-Type: " + type + "\r\n";
    return head + "\r\n";
}

void MultipartBody::add_field(const QString& name, const QByteArray& value)
{
    append_text(part_head(name, nullptr, {}) + value + "\r\n");
}

void MultipartBody::add_file(const QString& name, const QString& filename, const QByteArray& data,
                             const QByteArray& content_type)
{
    append_text(part_head(name, &filename, content_type) + data + "\r\n");
}

// Records only path and size; the content is read when the body is sent. The file is opened here
// merely to find out early whether it can be read, and on failure the body stays unchanged.
bool MultipartBody::add_file_from_disk(const QString& name, const QString& filename, const QString& path,
                                       const QByteArray& content_type)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    append_text(part_head(name, &filename, content_type));
    // The size of this moment is what size announces later, so the file must not shrink before it
    // has been sent.
    segments_.push_back(Segment{{}, path, f.size()});
    append_text("\r\n");
    return true;
}

// A body that is just the file, without part heads or a closing line. Setting raw_type_ is what
// switches content_type, size, finish and Reader over to this form.
std::shared_ptr<MultipartBody> MultipartBody::whole_file(const QString& path, const QByteArray& content_type)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return nullptr;
    auto body = std::make_shared<MultipartBody>();
    body->raw_type_ = content_type;
    body->segments_.push_back(Segment{{}, path, f.size()});
    return body;
}

QByteArray MultipartBody::content_type() const
{
    if (!raw_type_.isNull())
        return raw_type_;
    return "multipart/form-data; boundary=" + boundary_;
}

// Must match to the byte what Reader delivers, as send_once announces it as the length. With 200
// bytes of segments and a boundary of 32 digits it gives 238.
qint64 MultipartBody::size() const
{
    qint64 n = 0;
    for (const Segment& s : segments_)
        n += s.path.isEmpty() ? s.bytes.size() : s.file_size;
    return raw_type_.isNull() ? n + boundary_.size() + 6 : n; // "--" boundary "--\r\n"
}

bool MultipartBody::streams_from_disk() const
{
    for (const Segment& s : segments_)
        if (!s.path.isEmpty())
            return true;
    return false;
}

// Holds the whole body in memory, so it suits small ones; Reader gives the same layout piece by
// piece.
QByteArray MultipartBody::finish() const
{
    QByteArray out;
    out.reserve(size());
    for (const Segment& s : segments_) {
        if (s.path.isEmpty()) {
            out += s.bytes;
            continue;
        }
        QFile f(s.path);
        // Reading is capped at the recorded size, so a file that has grown since adds nothing
        // extra.
        if (f.open(QIODevice::ReadOnly))
            out += f.read(s.file_size);
    }
    return raw_type_.isNull() ? out + "--" + boundary_ + "--\r\n" : out;
}

MultipartBody::Reader::Reader(const MultipartBody& body) : body_(body) {}

// Closes the file left open when a transfer ends in the middle of it.
MultipartBody::Reader::~Reader()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// Fills the buffer across segment borders. segment_ and offset_ keep the place between calls;
// segment_ equal to the number of segments stands for the closing line, one more for the end.
// Returns 0 at the end and -1 on an error, even if part of the buffer was already filled.
qint64 MultipartBody::Reader::read(char* out, qint64 size)
{
    qint64 done = 0;
    const QByteArray closing = body_.raw_type_.isNull() ? "--" + body_.boundary_ + "--\r\n" : QByteArray();
    while (done < size) {
        if (segment_ > body_.segments_.size())
            break;
        if (segment_ == body_.segments_.size()) { // the closing line
            const qint64 n = std::min<qint64>(size - done, closing.size() - offset_);
            std::memcpy(out + done, closing.constData() + offset_, size_t(n));
            done += n;
            offset_ += n;
            // Also true at once for a raw body, whose closing line is empty, so the loop moves on
            // to the end.
            if (offset_ == closing.size()) {
                ++segment_;
                offset_ = 0;
            }
            continue;
        }
        const Segment& s = body_.segments_[segment_];
        const qint64 length = s.path.isEmpty() ? s.bytes.size() : s.file_size;
        // Comes before any reading, so empty segments are skipped and a finished file is closed
        // before the next is opened. At most one file is open at a time.
        if (offset_ >= length) {
            if (fd_ >= 0) {
                ::close(fd_);
                fd_ = -1;
            }
            ++segment_;
            offset_ = 0;
            continue;
        }
        // Stops at the recorded length even if the file has grown, so no more is sent than was
        // announced.
        const qint64 want = std::min(size - done, length - offset_);
        if (s.path.isEmpty()) {
            std::memcpy(out + done, s.bytes.constData() + offset_, size_t(want));
            done += want;
            offset_ += want;
            continue;
        }
        if (fd_ < 0) {
            fd_ = ::open(QFile::encodeName(s.path).constData(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0 || ::lseek(fd_, off_t(offset_), SEEK_SET) < 0) {
                error_ = QStringLiteral("Datei nicht lesbar: %1 (%2)").arg(s.path, QString::fromLocal8Bit(std::strerror(errno)));
                return -1;
            }
        }
        // May give fewer bytes than wanted; the loop then asks for the rest.
        const ssize_t got = ::read(fd_, out + done, size_t(want));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) { // a file that shrank would leave the announced length unmet
            error_ = got < 0 ? QStringLiteral("Datei nicht lesbar: %1 (%2)").arg(s.path, QString::fromLocal8Bit(std::strerror(errno)))
                             : QStringLiteral("Datei ist während des Sendens kürzer geworden: %1").arg(s.path);
            return -1;
        }
        done += got;
        offset_ += got;
    }
    return done;
}

} // namespace http
} // namespace quendal
