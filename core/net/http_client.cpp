#include "core/net/http_client.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace quendal {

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
    if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return std::nullopt;
    return doc.array().at(0);
}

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
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle and one multi handle per thread: the multi handle keeps
// the open connections between requests, the easy handle is reset for each.
struct ThreadHandles {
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
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
    }
};

ThreadHandles& handles()
{
    thread_local ThreadHandles h;
    return h;
}

std::mutex hook_lock;
std::shared_ptr<const RequestHook>& hook_slot()
{
    static std::shared_ptr<const RequestHook> slot;
    return slot;
}

std::shared_ptr<const RequestHook> current_hook()
{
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
        if (l.trimmed() == "*")
            return l;
        if (!l.isEmpty())
            l += ',';
        return l + "localhost,127.0.0.0/8,::1";
    }();
    return list;
}

struct Transfer {
    QByteArray body;
    HeaderList headers;
    steady::time_point last_activity;
    curl_off_t seen_down = 0;
    curl_off_t seen_up = 0;
};

size_t on_body(char* data, size_t size, size_t n, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    t->body.append(data, qsizetype(size * n));
    t->last_activity = steady::now();
    return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const QByteArray line = QByteArray(data, qsizetype(size * n)).trimmed();
    t->last_activity = steady::now();
    if (line.startsWith("HTTP/")) { // a new answer (after "100 Continue")
        t->headers.clear();
        return size * n;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon > 0)
        t->headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
{
    auto* t = static_cast<Transfer*>(user);
    if (dlnow != t->seen_down || ulnow != t->seen_up) {
        t->seen_down = dlnow;
        t->seen_up = ulnow;
        t->last_activity = steady::now();
    }
    return 0;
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
    default:
        return Failure::Other;
    }
}

struct Hop {
    Failure failure = Failure::None;
    QString error;
    long status = 0;
    QString redirect_to;
};

Hop send_once(ThreadHandles& h, const Request& r, const QByteArray& method, const std::optional<QByteArray>& body,
              const QByteArray& url, Transfer& t, const RequestHook* hook)
{
    CURL* c = h.easy;
    curl_easy_reset(c);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy_list().constData());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(r.timeout.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    // Every method but GET and HEAD states its body length, an empty one as
    // "Content-Length: 0", so servers need not wait for the connection to end.
    const bool with_length = method != "GET" && method != "HEAD";
    if (method == "GET") {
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
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        }
    }

    // Only the headers the caller names: no default "Accept", no "Expect".
    curl_slist* list = curl_slist_append(nullptr, "Accept:");
    list = curl_slist_append(list, "Expect:");
    bool has_content_type = false;
    for (const auto& hd : r.headers) {
        if (hd.first.compare("Content-Type", Qt::CaseInsensitive) == 0)
            has_content_type = true;
        list = curl_slist_append(list, QByteArray(hd.first + ": " + hd.second).constData());
    }
    if (with_length && !has_content_type) // libcurl would claim a form otherwise
        list = curl_slist_append(list, "Content-Type:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

    if (hook && *hook)
        (*hook)(c, QUrl(QString::fromUtf8(url)));

    t.last_activity = steady::now();
    curl_multi_add_handle(h.multi, c);
    bool idle_timeout = false;
    int running = 1;
    CURLMcode mc = CURLM_OK;
    while (running) {
        mc = curl_multi_perform(h.multi, &running);
        if (mc != CURLM_OK || !running)
            break;
        const auto idle = steady::now() - t.last_activity;
        if (idle >= r.timeout) {
            idle_timeout = true;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(r.timeout - idle).count();
        curl_multi_poll(h.multi, nullptr, 0, int(std::clamp<long long>(left, 1, 200)), nullptr);
    }
    CURLcode code = CURLE_OK;
    if (!idle_timeout && mc == CURLM_OK) {
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(h.multi, &queued))
            if (m->msg == CURLMSG_DONE && m->easy_handle == c)
                code = m->data.result;
    }
    curl_multi_remove_handle(h.multi, c);
    curl_slist_free_all(list);

    Hop hop;
    if (idle_timeout) {
        hop.failure = Failure::Timeout;
        hop.error = QStringLiteral("keine Antwort innerhalb von %1 ms").arg(r.timeout.count());
        return hop;
    }
    if (mc != CURLM_OK) {
        hop.failure = Failure::Other;
        hop.error = QString::fromUtf8(curl_multi_strerror(mc));
        return hop;
    }
    if (code != CURLE_OK) {
        hop.failure = classify(code);
        hop.error = QString::fromUtf8(errbuf[0] ? errbuf : curl_easy_strerror(code));
        return hop;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &hop.status);
    char* location = nullptr;
    if (hop.status >= 300 && hop.status < 400 && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK
        && location)
        hop.redirect_to = QString::fromUtf8(location);
    return hop;
}

} // namespace

Result perform(const Request& request)
{
    ThreadHandles& h = handles();
    Result result;
    if (!h.easy || !h.multi) {
        result.failure = Failure::Other;
        result.error = QStringLiteral("HTTP-Client nicht verfügbar");
        return result;
    }
    const std::shared_ptr<const RequestHook> hook = current_hook();

    QByteArray method = request.method.toUpper();
    std::optional<QByteArray> body = request.body;
    HeaderList headers = request.headers;
    QByteArray url = requote(request.url);
    QString first_origin;
    constexpr int kMaxRedirects = 30;

    for (int hop_no = 0;; ++hop_no) {
        Transfer t;
        Request r = request;
        r.headers = headers;
        const Hop hop = send_once(h, r, method, body, url, t, hook.get());
        if (hop.failure != Failure::None) {
            result.failure = hop.failure;
            result.error = hop.error;
            return result;
        }
        const bool redirect = !hop.redirect_to.isEmpty()
            && (hop.status == 301 || hop.status == 302 || hop.status == 303 || hop.status == 307 || hop.status == 308);
        if (!redirect) {
            result.response.status = int(hop.status);
            result.response.ok = hop.status < 400;
            result.response.content = std::move(t.body);
            result.response.headers = std::move(t.headers);
            result.response.url = QString::fromUtf8(url);
            return result;
        }
        if (first_origin.isEmpty())
            first_origin = origin_of(QUrl(QString::fromUtf8(url)));
        const QUrl next(hop.redirect_to);
        if (origin_of(next) != first_origin) {
            result.failure = Failure::Other;
            result.error = QStringLiteral("Weiterleitung an eine andere Adresse abgelehnt (%1)").arg(origin_of(next));
            return result;
        }
        if (hop_no + 1 >= kMaxRedirects) {
            result.failure = Failure::Other;
            result.error = QStringLiteral("zu viele Weiterleitungen");
            return result;
        }
        // As browsers do: 303, and 301/302 after a POST, continue as GET.
        if ((hop.status == 303 && method != "HEAD") || ((hop.status == 301 || hop.status == 302) && method == "POST")) {
            method = "GET";
            body.reset();
            headers.removeIf([](const QPair<QByteArray, QByteArray>& hd) {
                return hd.first.compare("Content-Type", Qt::CaseInsensitive) == 0
                    || hd.first.compare("Content-Length", Qt::CaseInsensitive) == 0;
            });
        }
        url = hop.redirect_to.toUtf8();
    }
}

void set_request_hook(RequestHook hook)
{
    std::lock_guard lock(hook_lock);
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

MultipartBody::MultipartBody()
{
    boundary_ = QByteArray::number(QRandomGenerator::global()->generate64(), 16)
        + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
}

void MultipartBody::add_field(const QString& name, const QByteArray& value)
{
    body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + disposition_param(name) + "\"\r\n\r\n";
    body_ += value;
    body_ += "\r\n";
}

void MultipartBody::add_file(const QString& name, const QString& filename, const QByteArray& data)
{
    body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + disposition_param(name)
        + "\"; filename=\"" + disposition_param(filename) + "\"\r\n\r\n";
    body_ += data;
    body_ += "\r\n";
}

QByteArray MultipartBody::content_type() const
{
    return "multipart/form-data; boundary=" + boundary_;
}

QByteArray MultipartBody::finish() const
{
    return body_ + "--" + boundary_ + "--\r\n";
}

} // namespace http
} // namespace quendal
