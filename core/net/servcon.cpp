/*
 * Turns endpoint names and JSON values into requests to the configured server and turns the
 * answers back into values or German error texts. Most functions fill a Spec and pass it to
 * send(), which wraps the 401 handling around attempt(); the result leaves through run(), which
 * gives nullopt on failure, or through send_keeping_answer(), whose Outcome is then judged by
 * reply_of, upload_reply or read_json. The record, vaccination and fax families go through
 * api_attempt and api_common instead and map error statuses themselves. The answer cache and the
 * 401 handler are shared by the process, each behind its own mutex. Idempotency keys, If-Match
 * versions and the mute depth belong to a thread, so they act only on requests sent from the
 * thread that set them.
 */
#include "core/net/servcon.h"
#include "core/net/api_request.h"
#include "core/net/form_request.h"

#include "core/fileutil.h"

#include "core/clock.h"
#include "core/session/config.h"
#include "core/i18n/i18n_base.h"
#include "core/process/logging.h"
#include "core/mail_address.h"
#include "core/net/urlcodec.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QUuid>
#include <mutex>

namespace quendal::servcon {

namespace {

const Logger& servcon_log()
{
    // Built on first use, which C++ makes thread-safe for a local static, so the order in which
    // translation units initialise does not matter.
    static const Logger logger("servcon");
    return logger;
}

const QByteArray kAccept = "accept";
const QByteArray kJson = "application/json";

// Looks the time-out up by name and falls back to the compiled value. The fallback passes through
// an int of milliseconds, so it must stay below about 24 days.
milliseconds fixed_timeout(const char* name, milliseconds fallback)
{
    return milliseconds(interval_ms(name, int(fallback.count())));
}

// Asked anew for each Spec that make() builds, so an override set at run time counts from the next
// request on.
milliseconds request_timeout()
{
    return fixed_timeout("servcon.REQUEST_TIMEOUT", REQUEST_TIMEOUT);
}

// Serialises any JSON value to compact text. QJsonDocument takes only an object or an array at the
// top, which is why scalars need the detour in the default branch.
QByteArray json_body(const QJsonValue& v)
{
    switch (v.type()) {
    case QJsonValue::Object:
        return QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
    case QJsonValue::Array:
        return QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact);
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return "null";
    default: {
        // Scalars: the element of a one-element array.
        QByteArray a = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
        // Cuts off the brackets: 42 becomes "[42]", four bytes, and mid(1, 2) leaves "42". A
        // string keeps its quotes and escapes, so the result is still valid JSON.
        return a.mid(1, a.size() - 2);
    }
    }
}

// Python-like truthiness of a JSON value: null, "", 0, false, [] and {}
// count as empty.
bool is_empty(const QJsonValue& v)
{
    switch (v.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return true;
    case QJsonValue::String:
        return v.toString().isEmpty();
    case QJsonValue::Double:
        return v.toDouble() == 0.0;
    case QJsonValue::Bool:
        return !v.toBool();
    case QJsonValue::Array:
        return v.toArray().isEmpty();
    case QJsonValue::Object:
        return v.toObject().isEmpty();
    }
    // Every QJsonValue type has returned above; this only gives the function a value on all paths.
    return true;
}

// ---------------------------------------------------------------- cache

const QHash<QString, int>& ttl_table()
{
    // Lifetimes in seconds. get_json looks an endpoint up by its exact text, so "users" is cached
    // while "users/5" given as the endpoint is not; ids belong in req, where they become part of
    // the cache key.
    static const QHash<QString, int> table = {
        {QStringLiteral("settings/praxis"), 300},
        {QStringLiteral("settings/system"), 300},
        {QStringLiteral("settings/usermail/user"), 120},
        {QStringLiteral("settings/praxismail/all"), 120},
        {QStringLiteral("usersrole"), 300},
        {QStringLiteral("users"), 120},
        {QStringLiteral("userid"), 300},
        {QStringLiteral("groups"), 300},
        {QStringLiteral("doctypes"), 3600},
        {QStringLiteral("doc-keywords"), 300},
    };
    return table;
}

// One cached answer. It is stored before the caller's Expect is applied, so callers with different
// expectations can share an entry.
struct CacheEntry {
    // Taken from clock() once the answer has arrived, so the time the request itself took does not
    // count towards the entry's age.
    qint64 stored_ms;
    QJsonValue value;
};

// Held only around map operations, never across a request.
std::mutex cache_lock;
// Returns the bare map without locking. Callers take cache_lock first and hold it for as long as
// they use the reference or an iterator into it.
QHash<QString, CacheEntry>& cache()
{
    static QHash<QString, CacheEntry> map;
    return map;
}

// ---------------------------------------------------------------- 401 road

std::mutex handler_lock;
// Read and written only under handler_lock. handle_unauthorized takes a copy out and calls that,
// never the slot itself.
UnauthorizedHandler& handler_slot()
{
    static UnauthorizedHandler h;
    return h;
}

// ---------------------------------------------------------------- sending

enum class Road {
    None,         // 401 is just another status
    Retry,        // road, second attempt, a second 401 runs the road again
    RetryOnce,    // as Retry, but a second 401 fails at once (post_data)
    RunNoRepeat,  // road, then fail without a second attempt (send_mail)
};

// Describes one request completely, so send() can build it a second time after a 401. It owns its
// strings and body, but `transfer` and `sink` are borrowed pointers whose targets must live until
// the send has returned.
struct Spec {
    // More than a label: log_status compares this name to choose the log level, so renaming it in
    // a make() call can change how a 404 or 405 is logged.
    const char* function;
    QString what; // endpoint[/req], for the log
    QByteArray method;
    QString path; // below the base address
    std::optional<QByteArray> body;
    HeaderList headers;
    bool bearer = true;
    milliseconds timeout = REQUEST_TIMEOUT;
    Road road = Road::Retry;
    std::shared_ptr<const http::MultipartBody> multipart;
    const TransferOptions* transfer = nullptr; // its timeout wins over `timeout`
    // A file into memory: a byte transfer's rate instead of a whole bound.
    std::optional<qint64> min_rate;
    // Points at a function object of the caller, in download() even at a local lambda; attempt()
    // copies it into each request.
    const http::BodySink* sink = nullptr;
    std::function<void(int status, const HeaderList& headers)> on_body_start;
};

// The key of the innermost IdempotencyKey scope of this thread.
thread_local QStringList idempotency_keys;

// The version of the innermost IfMatch scope of this thread.
thread_local QList<QByteArray> if_match_versions;

// Adds the headers of the innermost scopes on this thread. The key goes only on a POST, the
// version on PATCH, PUT and POST. The comparison is case-sensitive, so the method must arrive in
// upper case. Since each attempt calls this again, a repeat after a 401 carries the same key as
// the first try.
void add_idempotency_key(HeaderList& headers, const QByteArray& method)
{
    if (method == "POST" && !idempotency_keys.isEmpty())
        headers.append({"Idempotency-Key", idempotency_keys.last().toLatin1()});
    // An empty version in the innermost IfMatch scope sends no header, even when an outer scope
    // holds one; that lets a nested request opt out.
    if ((method == "PATCH" || method == "PUT" || method == "POST") && !if_match_versions.isEmpty()
        && !if_match_versions.last().isEmpty())
        headers.append({"If-Match", if_match_versions.last()});
}

// Tests cap every time-out by name ("servcon.TIMEOUT_CAP"), the explicit
// ones of the request families included: a late answer is then late for all.
milliseconds capped(milliseconds timeout)
{
    // The default 0 means no cap. With a cap of 200 ms a time-out of 10000 becomes 200, while one
    // of 100 stays 100: the cap shortens and never lengthens.
    const int cap = interval_ms("servcon.TIMEOUT_CAP", 0);
    return cap > 0 && timeout.count() > cap ? milliseconds(cap) : timeout;
}

// Builds a fresh request from the Spec and sends it, blocking. Nothing is kept from an earlier
// attempt, so address, token and scope headers are those valid at this moment.
http::Result attempt(const Spec& s)
{
    http::Request r;
    r.method = s.method;
    r.url = config::base_url() + s.path;
    r.body = s.body;
    r.timeout = s.timeout;
    r.headers = s.headers;
    r.multipart = s.multipart;
    r.min_rate = s.min_rate;
    // Transfer options replace the Spec's own time-out, therefore this block stands before the
    // call of capped() further down.
    if (s.transfer) {
        r.timeout = s.transfer->timeout;
        r.connect_timeout = s.transfer->connect_timeout;
        r.cancel = s.transfer->cancel;
        r.max_body = s.transfer->max_body;
        r.progress = s.transfer->progress;
    }
    if (s.sink)
        r.sink = *s.sink;
    r.on_body_start = s.on_body_start;
    if (s.bearer) {
        // Read here and not in make(), so that the second attempt after a renewed login carries
        // the new token. Without a token the request goes out with no Authorization header.
        const QString token = config::get_access_token();
        if (!token.isEmpty())
            r.headers.append({"Authorization", "Bearer " + token.toUtf8()});
    }
    add_idempotency_key(r.headers, s.method);
    r.timeout = capped(r.timeout);
    return http::perform(r);
}

// Sends the request and, on a 401, runs the handler and tries at most once more, as the Spec's
// Road allows. Transport failures and every other status are returned at once. The caller may
// still get a 401 back and has to deal with it.
http::Result send(const Spec& s)
{
    // Noted before the first attempt, so that a change of user during the request or during the
    // login dialogue shows up in the comparison below.
    const quint64 person = config::user_generation();
    http::Result r = attempt(s);
    if (s.road == Road::None || !r.answered() || r.response.status != 401)
        return r;
    // While this thread is muted the 401 goes back untouched: no handler and no second attempt.
    if (unauthorized_muted())
        return r;
    // Either outcome of the road leads to one more attempt: a required login
    // that the road could not provide still gets its chance on the server.
    // Not when someone else logged in meanwhile: this was asked in the name
    // of the one before.
    handle_unauthorized();
    // Both cases hand back the first 401. For RunNoRepeat the handler has run, so a later call can
    // succeed, but this request is not sent again.
    if (s.road == Road::RunNoRepeat || config::user_generation() != person)
        return r;
    http::Result second = attempt(s);
    // A second 401 under Retry runs the handler once more through check_response_status, whose
    // result is not needed. No third attempt follows, and RetryOnce skips even the handler.
    if (second.answered() && second.response.status == 401 && s.road == Road::Retry)
        check_response_status(second.response);
    return second;
}

void log_line(LogLevel level, const QString& kind, const Spec& s, const QString& detail)
{
    // The four texts go into one arg() call, which replaces all places in a single pass. Chained
    // calls would take a "%20" or "%1" inside a path or error text for another placeholder.
    servcon_log().log(level, QStringLiteral("%1 bei %2: %3 - %4").arg(kind, QLatin1String(s.function), s.what, detail));
}

// Writes one line for a request that got no answer, with libcurl's own wording in r.error, which
// is meant for the log and not for the user.
void log_transport(const Spec& s, const http::Result& r)
{
    switch (r.failure) {
    case http::Failure::Timeout:
        log_line(LogLevel::Error, QStringLiteral("Timeout"), s, r.error);
        break;
    case http::Failure::Connect:
        log_line(LogLevel::Error, QStringLiteral("Verbindungsfehler"), s, r.error);
        break;
    // A cancel is something the caller asked for, so it is noted as information and not as an
    // error.
    case http::Failure::Cancelled:
        log_line(LogLevel::Info, QStringLiteral("Abgebrochen"), s, r.error);
        break;
    // Other, TooLarge, Refused and Truncated all end here; r.error tells them apart.
    default:
        log_line(LogLevel::Error, QStringLiteral("Request-Fehler"), s, r.error);
        break;
    }
}

// Logs an error status at a level that depends on function name, status and method. For example, a
// 404 from get_jsondata is Debug, a 405 from it a Warning and a 500 an Error. post_jsondata sends
// under the name "post_data", so its 404 is Debug as well.
void log_status(const Spec& s, int status)
{
    const QLatin1String fn(s.function);
    if (fn == QLatin1String("get_jsonpaged") && status >= 500) {
        servcon_log().error(QStringLiteral("Server-Fehler (%1) bei get_jsonpaged: %2 - Server hat ein internes Problem")
                        .arg(status)
                        .arg(s.what));
        return;
    }
    // Error is the rule; the branches below only lower it for statuses that are an ordinary result
    // of a look-up.
    LogLevel level = LogLevel::Error;
    if (status == 404
        && (fn == QLatin1String("get_jsondata") || fn == QLatin1String("get_jsonpaged")
            || fn == QLatin1String("post_data")))
        level = LogLevel::Debug;
    else if (status == 404 && fn == QLatin1String("send_request") && s.method == "GET")
        level = LogLevel::Debug; // a look-up that finds nothing (a free user name) is no fault
    else if (status == 405 && fn == QLatin1String("get_jsondata"))
        level = LogLevel::Warning;
    log_line(level, QStringLiteral("HTTP-Fehler"), s, QStringLiteral("HTTP %1").arg(status));
}

// The common road of the generic functions: the answer with a status below
// 400, or nullopt after the failure was logged.
std::optional<HttpResponse> run(const Spec& s)
{
    // An exception thrown anywhere on the way, the 401 handler included, is logged and becomes
    // nullopt, so callers have one kind of failure to handle.
    try {
        http::Result r = send(s);
        if (!r.answered()) {
            log_transport(s, r);
            return std::nullopt;
        }
        if (r.response.status >= 400) {
            log_status(s, r.response.status);
            return std::nullopt;
        }
        // The response is a member of a local variable, so a plain return would copy the body;
        // std::move avoids that.
        return std::move(r.response);
    } catch (const std::exception& e) {
        log_line(LogLevel::Error, QStringLiteral("Unerwarteter Fehler"), s, QString::fromUtf8(e.what()));
        return std::nullopt;
    }
}

// Parses a successful answer; logs and gives nullopt when it is not JSON.
std::optional<QJsonValue> parse_logged(const Spec& s, const HttpResponse& resp)
{
    // The text "null" is valid JSON and gives an optional holding a null value, which differs from
    // the nullopt of a body that cannot be parsed.
    std::optional<QJsonValue> v = resp.json();
    if (!v)
        log_line(LogLevel::Error, QStringLiteral("JSON-Decode-Fehler"), s,
                 QStringLiteral("Antwort (HTTP %1) ist kein JSON").arg(resp.status));
    return v;
}

// Sends and keeps the answer whatever its status; transport failures and
// unexpected errors become the Outcome's failure.
Outcome send_keeping_answer(Spec& s)
{
    // Unlike run(), this keeps error answers: a 404 is logged and still ends up in out.response
    // with its body. Only a request without an answer, or an exception, leaves the response empty.
    Outcome out;
    try {
        http::Result r = send(s);
        // Both are set before the check for an answer, since a failed write that had already left
        // needs them: they decide whether its outcome is unknown.
        out.sent = r.sent;
        out.write = http::is_write(s.method);
        if (!r.answered()) {
            log_transport(s, r);
            out.failure = r.failure;
            out.error = r.error;
            out.curl_code = r.curl_code;
            out.slow = r.slow;
            out.slow_rate = r.slow_rate;
            out.limit = r.limit;
            return out;
        }
        if (r.response.status >= 400)
            log_status(s, r.response.status);
        out.response = std::move(r.response);
    } catch (const std::exception& e) {
        log_line(LogLevel::Error, QStringLiteral("Unerwarteter Fehler"), s, QString::fromUtf8(e.what()));
        // An exception has no transport kind, so it counts as Other and its text takes the place
        // of libcurl's.
        out.failure = http::Failure::Other;
        out.error = QString::fromUtf8(e.what());
    }
    return out;
}

// The slash is added even when the text of req is empty, which then leaves "endpoint/". Callers
// that do not want this test the text first and use the bare endpoint.
QString join(const QString& endpoint, const QJsonValue& req)
{
    return endpoint + QLatin1Char('/') + req_text(req);
}

// The start of nearly every request: path and log name are the same, the time-out is the default
// one, there is no body and the bearer token is on. Callers change single fields afterwards, so a
// different time-out must be set after this call.
Spec make(const char* fn, const QByteArray& method, const QString& path, Road road = Road::Retry)
{
    Spec s;
    s.function = fn;
    s.what = path;
    s.method = method;
    s.path = path;
    s.road = road;
    s.timeout = request_timeout();
    return s;
}

// Replaces the whole header list instead of adding to it, so further headers have to be appended
// after this call.
void with_json(Spec& s, const QJsonValue& data)
{
    s.body = json_body(data);
    s.headers = {{kAccept, kJson}, {"Content-Type", kJson}};
}

std::optional<HttpResponse> json_request(const char* fn, const QByteArray& method, const QString& path,
                                         const QJsonValue& data, Road road = Road::Retry)
{
    Spec s = make(fn, method, path, road);
    with_json(s, data);
    return run(s);
}

// Guesses the type from the content first and asks the file name only when the content says
// nothing. MatchExtension works on the name alone and does not open the file again.
QString mime_type_of(const QString& path, const QByteArray& data)
{
    static const QMimeDatabase db;
    QMimeType t = db.mimeTypeForData(data);
    // isDefault() is Qt's application/octet-stream, its answer for unknown data. Unrecognised
    // bytes in a file named "x.pdf" therefore get their type from the extension.
    if (!t.isValid() || t.isDefault())
        t = db.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    if (!t.isValid() || t.isDefault())
        return QStringLiteral("application/octet-stream");
    return t.name();
}

// A string is given without quotes, ready for a message; anything else appears as compact JSON, so
// the list [1,2] reads "[1,2]".
QString detail_text(const QJsonValue& v)
{
    return v.isString() ? v.toString() : QString::fromUtf8(json_body(v));
}

// The form without a "status" key, used among others where no answer came and there is no status
// to name.
QJsonObject error_reply(const QString& text)
{
    return QJsonObject{{QStringLiteral("error"), text}};
}

QJsonObject error_reply(const QString& text, int status)
{
    return QJsonObject{{QStringLiteral("error"), text}, {QStringLiteral("status"), status}};
}

// The common shape of a failed reply. Status 0 stands for no HTTP answer; timed_out, unanswered
// and refusal keep their defaults unless the caller sets them afterwards.
ApiReply failed(const QJsonObject& reply, int status = 0)
{
    return ApiReply{reply, false, status, {}, {}};
}

const QString& text_timeout()
{
    static const QString t = QStringLiteral("Der Server hat nicht rechtzeitig geantwortet. Bitte erneut versuchen.");
    return t;
}

QString text_unreachable()
{
    return QStringLiteral("Der %1-Server ist nicht erreichbar.").arg(QLatin1String(APP_NAME));
}

QString text_unknown_function()
{
    return QStringLiteral("Der %1-Server kennt diese Funktion noch nicht. Bitte den Server aktualisieren.")
        .arg(QLatin1String(APP_NAME));
}

const QString& text_session()
{
    static const QString t = QStringLiteral("Die Sitzung ist abgelaufen. Bitte neu anmelden.");
    return t;
}

const QString& text_forbidden()
{
    static const QString t = QStringLiteral("Dafür fehlt die Berechtigung.");
    return t;
}

const QString& text_unexpected()
{
    static const QString t = QStringLiteral("Unerwartete Antwort des Servers.");
    return t;
}

// The text of a request that got no answer: a server that said nothing in
// time, one whose answer trickled or broke off, one not reached at all.
QString transport_text(http::Failure failure, int curl_code, bool slow, bool slow_rate, milliseconds limit)
{
    // Chooses the user's text by the kind of failure. With `slow` set the server had begun to
    // answer, so the text names the limit; without it the server is said not to have answered in
    // time.
    switch (failure) {
    case http::Failure::Timeout:
        return slow ? http::too_slow_text(limit, slow_rate) : text_timeout();
    case http::Failure::Connect:
    // None gets here when there is neither an answer nor a recorded failure; for the user that is
    // the same as a server that cannot be reached.
    case http::Failure::None:
        return text_unreachable();
    default:
        return http::failure_text(failure, curl_code);
    }
}

// One request of the error-object families, without any 401 road.
http::Result api_attempt(const QByteArray& method, const QString& path, const QString& query,
                         const std::optional<QJsonValue>& data, milliseconds timeout)
{
    http::Request r;
    r.method = method;
    r.url = config::base_url() + path;
    // Joins the query to a path that may have one already: "a" with "y=2" gives "a?y=2", "a?x=1"
    // gives "a?x=1&y=2".
    if (!query.isEmpty())
        r.url += (path.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?')) + query;
    r.timeout = timeout;
    r.headers = _auth_headers();
    // nullopt sends no body and no Content-Type, while a JSON null is a value and would go out as
    // the text "null".
    if (data) {
        r.body = json_body(*data);
        r.headers.append({"Content-Type", kJson});
    }
    add_idempotency_key(r.headers, method);
    r.timeout = capped(r.timeout);
    return http::perform(r);
}

// A body of nothing but spaces or line breaks counts as empty too.
bool body_empty(const HttpResponse& resp)
{
    return resp.content.trimmed().isEmpty();
}

// The end of the log sentence "Antwort ist …". For Any the only possible complaint is that the
// body was no JSON at all.
const char* kind_name(Expect kind)
{
    switch (kind) {
    case Expect::Object:
        return "kein JSON-Objekt";
    case Expect::Array:
        return "keine JSON-Liste";
    case Expect::Any:
        break;
    }
    return "kein JSON";
}

// The 2xx part of read_json; `where` names the request for the log.
ApiReply read_success(const HttpResponse& resp, Expect kind, EmptyBody empty, const QString& where)
{
    // An empty body is decided by `empty` alone, anything else must parse and fit `kind`. Both
    // ways of failing fall through to the same log line and the same general text.
    const int status = resp.status;
    if (body_empty(resp)) {
        // An accepted empty body gives {} whatever `kind` asks for, so a caller expecting a list
        // gets an empty object here.
        if (empty == EmptyBody::Success)
            return ApiReply{QJsonObject(), true, status, {}, {}};
    } else if (std::optional<QJsonValue> v = resp.json()) {
        if (kind == Expect::Any || (kind == Expect::Object && v->isObject()) || (kind == Expect::Array && v->isArray()))
            return ApiReply{*v, true, status, {}, {}};
    }
    servcon_log().error(QStringLiteral("JSON-Decode-Fehler bei %1 - Antwort (HTTP %2) ist %3")
                            .arg(where, QString::number(status),
                                 body_empty(resp) ? QStringLiteral("leer") : QString::fromLatin1(kind_name(kind))));
    return failed(error_reply(text_unexpected(), status), status);
}

// Transport failures and 2xx answers, shared by the three families.
// nullopt: the status needs the family's own mapping.
std::optional<ApiReply> api_common(const char* fn, const QByteArray& method, const QString& path,
                                   const http::Result& r)
{
    // Without an answer the reply is complete here and no family mapping takes place; its
    // http_status stays 0.
    if (!r.answered()) {
        servcon_log().error(QStringLiteral("%1 bei %2: %3 - %4")
                        .arg(r.failure == http::Failure::Timeout ? QStringLiteral("Timeout")
                                                                 : QStringLiteral("Verbindungsfehler"),
                             QLatin1String(fn), path, r.error));
        // A write that had left may have been carried out, so its text asks the user to look
        // before sending again. A POST that times out after sending is such a case; a GET in the
        // same situation gets the plain time-out text, as repeating it changes nothing.
        const bool unknown = r.unanswered() && http::is_write(method);
        ApiReply reply = failed(error_reply(unknown ? unknown_outcome_text()
                                                    : transport_text(r.failure, r.curl_code, r.slow, r.slow_rate, r.limit)));
        reply.timed_out = r.failure == http::Failure::Timeout;
        reply.unanswered = unknown;
        return reply;
    }
    const int status = r.response.status;
    const EmptyBody empty = empty_body_for(method, status);
    // A 204 where the method needs an answer gets the family's status text.
    if (status == 200 || status == 201 || (status == 204 && empty == EmptyBody::Success)) {
        // Expect::Any because the families leave the check for object or list to their callers.
        ApiReply reply = read_success(r.response, Expect::Any, empty,
                                      QLatin1String(fn) + QStringLiteral(": ") + path);
        if (!reply.ok)
            reply.value = error_reply(text_unexpected()); // the families' ErrorReply names no status here
        return reply;
    }
    servcon_log().warning(QStringLiteral("HTTP-Fehler bei %1: %2 - HTTP %3")
                      .arg(QLatin1String(fn), path, QString::number(status)));
    return std::nullopt;
}

// {"error": detail or "Fehler <code> vom Server.", "status": code}
ApiReply detail_reply(const HttpResponse& resp)
{
    // Takes the server's "detail" as the error text: status 409 with {"detail":"belegt"} gives
    // {"error":"belegt","status":409}. A body that is no JSON object becomes an empty object here,
    // so an HTML page with 502 gives "Fehler 502 vom Server."
    QString detail;
    const QJsonObject body = resp.json().value_or(QJsonValue()).toObject();
    const QJsonValue d = body.value(QStringLiteral("detail"));
    // An empty detail such as "", [] or {} would leave the user without a message and is treated
    // like a missing one.
    if (!is_empty(d))
        detail = detail_text(d);
    if (detail.isEmpty())
        detail = QStringLiteral("Fehler %1 vom Server.").arg(resp.status);
    return failed(error_reply(detail, resp.status), resp.status);
}

// Turns an object into a query string. Null values are left out altogether, so a caller can pass
// optional parameters without testing them.
QString query_of(const QJsonObject& params)
{
    QueryBuilder q;
    for (auto it = params.constBegin(); it != params.constEnd(); ++it) {
        const QJsonValue v = it.value();
        if (v.isNull() || v.isUndefined())
            continue;
        // A list repeats its key once per element: {"id":[1,null,2]} adds "id" with 1 and with 2.
        // An empty list adds nothing.
        if (v.isArray()) {
            for (const QJsonValue& e : v.toArray())
                if (!e.isNull())
                    q.add(it.key(), e.isBool() ? QVariant(e.toBool()) : QVariant(req_text(e)));
        } else if (v.isBool()) {
            // Passed on as a real bool and not as text, so that QueryBuilder decides how true and
            // false are spelt.
            q.add(it.key(), v.toBool());
        } else {
            q.add(it.key(), req_text(v));
        }
    }
    return q.toString();
}

// What the server said in refusing: its JSON, or the plain text when it is none. Below 400 there
// is no refusal and the value is null.
QJsonValue refusal_of(const HttpResponse& resp)
{
    if (resp.status < 400)
        return QJsonValue();
    return resp.json().value_or(QJsonValue(resp.text()));
}

// The answer of a JSON route, judged by read_json: see servcon.h.
ApiReply reply_of(const Spec& s, const Outcome& out)
{
    // Without an answer the Outcome itself is judged, which tells an unreached server from a write
    // whose result is unknown.
    if (!out.response)
        return read_json(out);
    const HttpResponse& resp = *out.response;
    // Handled before read_json because the user should read that the session ended and not the
    // server's wording, which stays available in refusal and raw.
    if (resp.status == 401)
        return ApiReply{error_reply(text_session(), 401), false, 401, refusal_of(resp), resp.content};
    ApiReply r = read_json(resp, Expect::Any, empty_body_for(s.method, resp.status));
    if (!r.ok)
        r.refusal = refusal_of(resp);
    // Set on success and on failure alike, so a caller can still look at the exact bytes.
    r.raw = resp.content;
    return r;
}

ApiReply json_reply(Spec& s)
{
    return reply_of(s, send_keeping_answer(s));
}

Spec json_spec(const char* fn, const QByteArray& method, const QString& path, const QJsonValue& data,
               Road road = Road::Retry)
{
    Spec s = make(fn, method, path, road);
    with_json(s, data);
    return s;
}

// Rejects the call before anything is sent; the http_status of 0 shows that no server was asked.
ApiReply invalid_request(const char* fn, const QString& endpoint)
{
    servcon_log().warning(QStringLiteral("Request-Fehler bei %1: %2 - req fehlt").arg(QLatin1String(fn), endpoint));
    return failed(error_reply(QStringLiteral("Ungültige Anfrage.")));
}

} // namespace

QString req_text(const QJsonValue& req)
{
    // The one text form of a req value. Paths, query strings and cache keys all use it, so a
    // change here changes all three.
    return json_text(req);
}

// ---------------------------------------------------------------- reads

ApiReply get_json(const QString& endpoint, const QJsonValue& req, Expect kind)
{
    // An absent req is a mistake of the caller, whereas an empty string is allowed and asks for
    // the endpoint itself.
    if (req.isNull() || req.isUndefined())
        return invalid_request("get_jsondata", endpoint);
    const QString r = req_text(req);
    const auto ttl_it = ttl_table().constFind(endpoint);
    // Endpoints outside ttl_table skip both the look-up and the storing below.
    const bool cached = ttl_it != ttl_table().constEnd();
    QString key;
    if (cached) {
        // The separator keeps endpoint and req apart, and the endpoint comes first because
        // invalidate_cache drops entries by the beginning of their key.
        key = endpoint + QLatin1Char('|') + r;
        const qint64 now = clock().now_msecs();
        // The lock ends with this block, before the request goes out; a slow server therefore does
        // not hold up other threads that read the cache.
        std::lock_guard lock(cache_lock);
        auto it = cache().find(key);
        if (it != cache().end()) {
            // For "users" with 120 seconds an entry is used up to an age of 119999 ms; at 120000
            // it is erased and fetched again. A hit reports status 200 but carries no raw body and
            // no ETag.
            if (now - it->stored_ms < qint64(*ttl_it) * 1000)
                return ApiReply{it->value, true, 200, {}, {}}.expect(kind);
            cache().erase(it);
        }
    }

    QString path = endpoint;
    // A req containing "=" or "&" is taken for a query, anything else for a path segment: "skip=5"
    // gives "endpoint?skip=5", "7" gives "endpoint/7".
    if (!r.isEmpty())
        path += (r.contains(QLatin1Char('=')) || r.contains(QLatin1Char('&')) ? QLatin1Char('?') : QLatin1Char('/'))
            + r;
    Spec s = make("get_jsondata", "GET", path);
    const ApiReply reply = json_reply(s);
    // Failures are not stored, so the next call asks the server again.
    if (reply.ok && cached) {
        const qint64 now = clock().now_msecs();
        std::lock_guard lock(cache_lock);
        cache().insert(key, CacheEntry{now, reply.value});
    }
    // The check against `kind` comes after the storing: an answer of the wrong shape for this
    // caller stays in the cache for others.
    return reply.expect(kind);
}

QJsonValue get_jsondata(const QString& endpoint, const QJsonValue& req)
{
    const ApiReply reply = get_json(endpoint, req);
    // A failure and an empty object look the same here; a caller that must tell them apart uses
    // get_json.
    return reply.ok ? reply.value : QJsonValue(QJsonObject());
}

QJsonValue get_jsonpaged(const QString& endpoint)
{
    QString path = endpoint;
    // Adds the closing slash except where one is there already or the endpoint contains "/count"
    // or "{". "docs" becomes "docs/", "docs/count" stays as it is.
    if (!endpoint.endsWith(QLatin1Char('/')) && !endpoint.contains(QLatin1String("/count"))
        && !endpoint.contains(QLatin1Char('{')))
        path += QLatin1Char('/');
    Spec s = make("get_jsonpaged", "GET", path);
    const std::optional<HttpResponse> resp = run(s);
    // Every failure gives the number 0, here and for a body that is not JSON, so callers cannot
    // tell it from a genuine count of 0.
    if (!resp)
        return 0;
    return parse_logged(s, *resp).value_or(QJsonValue(0));
}

QJsonValue get_jsontruepaged(const QString& endpoint, int i, int j)
{
    // i is the number of entries to skip and j the most to return. The endpoint must not bring a
    // query of its own, since this one starts with "?".
    Spec s = make("get_jsontruepaged", "GET", endpoint + QStringLiteral("?skip=%1&limit=%2").arg(i).arg(j));
    const std::optional<HttpResponse> resp = run(s);
    if (!resp)
        return QJsonArray();
    return parse_logged(s, *resp).value_or(QJsonValue(QJsonArray()));
}

QJsonValue get_truepaged(const QString& endpoint, const QJsonValue& req, int i, int j)
{
    // The same paging with req as a path segment before the query; a failure gives an empty list
    // here too.
    Spec s = make("get_truepaged", "GET", join(endpoint, req) + QStringLiteral("?skip=%1&limit=%2").arg(i).arg(j));
    const std::optional<HttpResponse> resp = run(s);
    if (!resp)
        return QJsonArray();
    return parse_logged(s, *resp).value_or(QJsonValue(QJsonArray()));
}

// For answers that take long. With Road::None a 401 is treated like any other status. nullopt
// means no answer, a 200 that is not JSON, or an exception; an error status comes back as a value,
// so the caller has to look for an error in it.
std::optional<QJsonValue> get_jsondata_long(const QString& endpoint, const QJsonValue& req, milliseconds timeout)
{
    const QString r = req_text(req);
    Spec s = make("get_jsondata_long", "GET", r.isEmpty() ? endpoint : join(endpoint, req), Road::None);
    s.timeout = timeout;
    s.headers = {{kAccept, kJson}};
    try {
        const http::Result res = send(s);
        if (!res.answered()) {
            log_transport(s, res);
            return std::nullopt;
        }
        const std::optional<QJsonValue> v = res.response.json();
        if (res.response.status == 200) {
            if (!v)
                log_line(LogLevel::Error, QStringLiteral("JSON-Decode-Fehler"), s, QStringLiteral("HTTP 200"));
            return v;
        }
        log_status(s, res.response.status);
        // The server's own error object is passed on unchanged; only without JSON is one made up,
        // such as {"error":"HTTP 502"} for a proxy's page.
        if (v)
            return v;
        return QJsonValue(error_reply(QStringLiteral("HTTP %1").arg(res.response.status)));
    } catch (const std::exception& e) {
        log_line(LogLevel::Error, QStringLiteral("Unerwarteter Fehler"), s, QString::fromUtf8(e.what()));
        return std::nullopt;
    }
}

ApiReply get_data(const QString& endpoint)
{
    Spec s = make("get_data", "GET", endpoint);
    return json_reply(s);
}

ApiReply get_file(const QString& endpoint, const QJsonValue& req)
{
    Spec s = make("get_file", "GET", endpoint + QStringLiteral("/?search=") + req_text(req));
    return json_reply(s);
}

// ---------------------------------------------------------------- writes

ApiReply post_data(const QString& endpoint, const QJsonValue& data)
{
    Spec s = json_spec("post_data", "POST", endpoint, data, Road::RetryOnce);
    return json_reply(s);
}

std::optional<QJsonValue> post_jsondata(const QString& endpoint, const QJsonValue& req, const QJsonValue& data)
{
    QString path = endpoint;
    QJsonValue body = data;
    // Lets callers leave out `data`: an object or list in req is then the body and the path stays
    // the endpoint. Otherwise a req with text becomes a path segment, so 5 with data goes to
    // "endpoint/5".
    if ((req.isObject() || req.isArray()) && (data.isNull() || data.isUndefined())) {
        body = req;
    } else if (!req_text(req).isEmpty()) {
        path = join(endpoint, req);
    }
    const std::optional<HttpResponse> resp = json_request("post_data", "POST", path, body, Road::RetryOnce);
    // Stricter than run(), which lets everything below 400 through: a 204 has no body to return
    // and gives nullopt too.
    if (!resp || (resp->status != 200 && resp->status != 201))
        return std::nullopt;
    // Never sent; it only gives parse_logged a name for its log line, as json_request sent the
    // real one as "post_data".
    Spec s = make("post_jsondata", "POST", path);
    return parse_logged(s, *resp);
}

// Always returns a value: the server's JSON, whatever the status, or an error object made here.
// Failures therefore have to be recognised by the content.
QJsonValue post_jsondata_long(const QString& endpoint, const QJsonValue& req, const QJsonValue& data,
                              milliseconds timeout)
{
    QString path = endpoint;
    QJsonValue body = data;
    if ((req.isObject() || req.isArray()) && (data.isNull() || data.isUndefined()))
        body = req;
    else if (!req_text(req).isEmpty())
        path = join(endpoint, req);
    Spec s = make("post_jsondata_long", "POST", path, Road::None);
    s.timeout = timeout;
    // An empty value, and that includes {}, [] and 0, is not sent: the POST then has neither body
    // nor Content-Type.
    if (!is_empty(body)) {
        with_json(s, body);
    } else {
        s.headers = {{kAccept, kJson}};
    }
    try {
        const http::Result res = send(s);
        if (!res.answered()) {
            log_transport(s, res);
            if (res.failure == http::Failure::Timeout)
                return error_reply(
                    QStringLiteral("Timeout — Server braucht zu lange. Evtl. KI-Server nicht erreichbar."));
            return error_reply(http::failure_text(res));
        }
        const int status = res.response.status;
        const std::optional<QJsonValue> v = res.response.json();
        if (status == 200 || status == 201) {
            if (v)
                return *v;
            log_line(LogLevel::Error, QStringLiteral("JSON-Decode-Fehler"), s, QStringLiteral("HTTP %1").arg(status));
            return error_reply(unexpected_answer_text(), status); // a proxy's page, as everywhere
        }
        log_status(s, status);
        if (v)
            return *v;
        // Cut to 200 characters so that a whole HTML page does not end up in a message.
        return error_reply(QStringLiteral("HTTP %1: %2").arg(status).arg(res.response.text().left(200)));
    } catch (const std::exception& e) {
        log_line(LogLevel::Error, QStringLiteral("Unerwarteter Fehler"), s, QString::fromUtf8(e.what()));
        return error_reply(QString::fromUtf8(e.what()));
    }
}

ApiReply create_jsondata(const QJsonValue& req, const QString& endpoint, const QJsonValue& data)
{
    // With an empty endpoint the text of req is the whole path; otherwise it follows the endpoint
    // after a slash.
    Spec s = json_spec("create_jsondata", "POST", endpoint.isEmpty() ? req_text(req) : join(endpoint, req), data);
    return json_reply(s);
}

namespace {

// The answer of an upload under the answer rule, as reply_of reads a JSON
// route's.
UploadReply upload_reply(const Spec& s, const Outcome& out, Expect kind, EmptyBody empty)
{
    UploadReply r;
    if (!out.response) {
        // Assigns only the ApiReply part of the reply; file and id keep their empty defaults. The
        // later casts in this file do the same.
        static_cast<ApiReply&>(r) = read_json(out, kind, empty); // unknown once the file had left
        return r;
    }
    const HttpResponse& resp = *out.response;
    if (resp.status == 401) {
        static_cast<ApiReply&>(r) = ApiReply{error_reply(text_session(), 401), false, 401, refusal_of(resp), resp.content};
        return r;
    }
    // The caller's Success is final, but its Failure is not: empty_body_for may still accept an
    // empty body, for example after a PUT or with status 204.
    static_cast<ApiReply&>(r) =
        read_json(resp, kind, empty == EmptyBody::Success ? EmptyBody::Success : empty_body_for(s.method, resp.status));
    if (!r.ok)
        r.refusal = refusal_of(resp);
    r.raw = resp.content;
    if (r.ok) {
        const QJsonValue v = r.value;
        const QJsonArray list = v.toArray();
        // The server may answer with an object or a list of them, of which the first counts:
        // [{"id":7}] gives id 7. An empty list gives an empty object, so file and id stay unset.
        const QJsonObject o = v.isArray() ? (list.isEmpty() ? QJsonObject() : list.first().toObject()) : v.toObject();
        if (o.value(QStringLiteral("file")).isString())
            r.file = o.value(QStringLiteral("file")).toString();
        const QJsonValue id = o.value(QStringLiteral("id"));
        // Takes any number, 0 included, but only a non-empty string. read_upload_confirmation
        // relies on this when it tests nothing but the type.
        if (id.isDouble() || (id.isString() && !id.toString().isEmpty()))
            r.id = id;
    }
    return r;
}

UploadReply unreadable_upload(const Spec& s, const QString& reason)
{
    // The file failed before a request was made, so the reply has http_status 0 and the reason
    // given by the file system.
    log_line(LogLevel::Error, QStringLiteral("Request-Fehler"), s, QStringLiteral("Datei nicht lesbar: %1").arg(reason));
    UploadReply r;
    static_cast<ApiReply&>(r) = failed(error_reply(QStringLiteral("Die Datei lässt sich nicht lesen: %1").arg(reason)));
    return r;
}

// Whether `reply` confirms a stored upload as create_file requires (it
// names the file or its id); otherwise it becomes the unexpected answer.
bool read_upload_confirmation(UploadReply& reply)
{
    if (!reply.ok)
        return false;
    if (!reply.file.trimmed().isEmpty() || reply.id.isDouble() || reply.id.isString())
        return true;
    servcon_log().error(QStringLiteral("JSON-Decode-Fehler bei create_file - Antwort (HTTP %1) nennt keine gespeicherte Datei")
                            .arg(reply.http_status));
    // Everything but the status is replaced; it stays so that the caller can see the server had in
    // fact answered.
    const int status = reply.http_status;
    static_cast<ApiReply&>(reply) = failed(error_reply(text_unexpected(), status), status);
    reply.raw.clear();
    return false;
}

} // namespace

QString upload_unknown_text(const QString& where)
{
    return QStringLiteral("Der Server hat nicht rechtzeitig geantwortet. Das Dokument ist möglicherweise trotzdem "
                          "angekommen: bitte %1 nachsehen, bevor es erneut hochgeladen wird.")
        .arg(where);
}

// Uploads a document from memory as a form: metadata fields, the file and its type. Success
// requires more than a 2xx status, since the answer must also name what was stored.
UploadReply create_file(const QString& endpoint, const QString& pdffile, const QJsonObject& metadata)
{
    Spec s = make("create_file", "POST", endpoint);
    QFile f(pdffile);
    if (!f.open(QIODevice::ReadOnly))
        return unreadable_upload(s, f.errorString());
    const QByteArray data = f.readAll();
    // readAll() returns what it got even when reading breaks off, so only this test keeps half a
    // document from being uploaded as a whole one.
    if (f.error() != QFileDevice::NoError)
        return unreadable_upload(s, f.errorString());
    f.close();

    http::MultipartBody form;
    for (auto it = metadata.constBegin(); it != metadata.constEnd(); ++it) {
        const QJsonValue v = it.value();
        // Absent values and empty strings are left out of the form, while 0 and false are real
        // values and are sent.
        if (v.isNull() || v.isUndefined() || (v.isString() && v.toString().isEmpty()))
            continue;
        form.add_field(it.key(), req_text(v).toUtf8());
    }
    form.add_file(QStringLiteral("files"), QFileInfo(pdffile).fileName(), data);
    // The type travels as a second file part named "type", whose content is the MIME name itself.
    form.add_file(QStringLiteral("type"), QStringLiteral("type"), mime_type_of(pdffile, data).toUtf8());
    // The body is built once, so a repeat after a 401 sends the same bytes. The Content-Type below
    // must come from the same form, because it carries the boundary used in this body.
    s.body = form.finish();
    s.headers = {{kAccept, kJson}, {"Content-Type", form.content_type()}};
    s.timeout = fixed_timeout("servcon.FILE_TIMEOUT", FILE_TIMEOUT);
    s.min_rate = http::kTransferMinRate; // a document on a slow uplink, not a record
    const Outcome out = send_keeping_answer(s);
    // An empty 204 still passes this step as a success with {}, because empty_body_for accepts it
    // for a POST. The confirmation check on the next line then finds neither file nor id and turns
    // it into the unexpected answer.
    UploadReply r = upload_reply(s, out, Expect::Any, EmptyBody::Failure);
    read_upload_confirmation(r);
    return r;
}

ApiReply patch_jsondata(const QString& endpoint, const QJsonValue& req, const QJsonValue& data)
{
    const QString r = req_text(req);
    Spec s = json_spec("patch_jsondata", "PATCH", r.isEmpty() ? endpoint : join(endpoint, req), data);
    return json_reply(s);
}

ApiReply patch_data(const QString& endpoint, const QJsonValue& data)
{
    Spec s = json_spec("patch_data", "PATCH", endpoint, data);
    return json_reply(s);
}

namespace {

// PATCH without a body, with the JSON headers all the same.
Spec bodiless_patch(const char* fn, const QString& path)
{
    Spec s = make(fn, "PATCH", path);
    s.headers = {{kAccept, kJson}, {"Content-Type", kJson}};
    return s;
}

Spec patch2_spec(const QString& endpoint, const QJsonValue& req, const QJsonValue& data)
{
    // Here `data` is no body: its text goes into the query as patnum, after the path made from
    // endpoint and req.
    return bodiless_patch("patch2", join(endpoint, req) + QStringLiteral("?patnum=") + req_text(data));
}

// RunNoRepeat keeps a 401 from posting the same mail a second time, although the handler still
// runs. The request carries no bearer token.
Spec mail_spec(const QJsonValue& data)
{
    Spec s = make("send_mail", "POST", QStringLiteral("email/"), Road::RunNoRepeat);
    s.timeout = fixed_timeout("servcon.MAIL_TIMEOUT", MAIL_TIMEOUT);
    s.bearer = false;
    with_json(s, data);
    return s;
}

} // namespace

ApiReply patch(const QString& endpoint, const QJsonValue& req)
{
    Spec s = bodiless_patch("patch", join(endpoint, req));
    return json_reply(s);
}

ApiReply patch2(const QString& endpoint, const QJsonValue& req, const QJsonValue& data)
{
    Spec s = patch2_spec(endpoint, req, data);
    return json_reply(s);
}

ApiReply put_jsondata(const QString& endpoint, const QJsonValue& data)
{
    Spec s = json_spec("put_jsondata", "PUT", endpoint, data);
    return json_reply(s);
}

ApiReply delete_data(const QString& endpoint)
{
    Spec s = make("delete_data", "DELETE", endpoint);
    return json_reply(s);
}

ApiReply delete_item(const QString& endpoint, const QJsonValue& req)
{
    Spec s = make("delete_item", "DELETE", join(endpoint, req));
    return json_reply(s);
}

ApiReply delete_file(const QString& endpoint, const QJsonValue& req)
{
    Spec s = make("delete_file", "DELETE", join(endpoint, req));
    return json_reply(s);
}

std::optional<QJsonValue> delete_jsondata(const QString& endpoint, const QJsonValue& req)
{
    const QString r = req_text(req);
    const std::optional<HttpResponse> resp = run(make("delete_data", "DELETE", r.isEmpty() ? endpoint : join(endpoint, req)));
    // Only 200 and 204 count as deleted; any other status below 400 gives nullopt.
    if (!resp || (resp->status != 200 && resp->status != 204))
        return std::nullopt;
    // Nothing to say is the success of a DELETE; another page in its place
    // (a proxy's HTML) is not.
    if (body_empty(*resp))
        return QJsonValue(QJsonObject{{QStringLiteral("success"), true}});
    const ApiReply reply = read_success(*resp, Expect::Any, EmptyBody::Success,
                                        QStringLiteral("delete_jsondata: ") + endpoint);
    if (!reply.ok)
        return std::nullopt;
    return reply.value;
}

ApiReply send_mail(const QJsonValue& data)
{
    Spec s = mail_spec(data);
    return json_reply(s);
}

QString check_mail(const QString& email)
{
    const QString problem = mail_address_problem(email);
    // Success is the text "True" and a failure the problem itself, so callers must compare the
    // string and not test whether it is empty. No request is made.
    return problem.isEmpty() ? QStringLiteral("True") : problem;
}

// Not a mere test: a 401 runs the unauthorized handler, which may start a new login. The result is
// false even when that login succeeds, since this response remains a failure.
bool check_response_status(const HttpResponse& response)
{
    if (response.status < 400)
        return true;
    if (response.status == 401)
        handle_unauthorized();
    return false;
}

// Drops every entry whose key begins with `endpoint`; an empty one clears the whole cache.
void invalidate_cache(const QString& endpoint)
{
    std::lock_guard lock(cache_lock);
    if (endpoint.isEmpty()) {
        cache().clear();
        return;
    }
    // The prefix is compared as plain text: "users" also removes the entries of "usersrole", and
    // "settings/praxis" those of "settings/praxismail/all". That costs at most another request.
    cache().removeIf([&](const QHash<QString, CacheEntry>::iterator it) { return it.key().startsWith(endpoint); });
}


namespace {

Spec request_spec(const char* fn, const QByteArray& method, const QString& endpoint,
                  const std::optional<QJsonValue>& data, milliseconds timeout, Road road)
{
    // Upper case is needed because add_idempotency_key compares the method exactly; "post" would
    // go out without its key.
    Spec s = make(fn, method.toUpper(), endpoint, road);
    // The default follows its override (tests shorten it by name).
    s.timeout = timeout == REQUEST_TIMEOUT ? request_timeout() : timeout;
    // No value means no body, while a JSON null is sent as the four characters "null".
    if (data)
        with_json(s, *data);
    else
        s.headers = {{kAccept, kJson}};
    return s;
}

// Encodes the fields with the same QueryBuilder as a query string, but sends the text as the body
// of a POST.
Spec form_spec(const QString& endpoint, const FormFields& fields, milliseconds timeout)
{
    QueryBuilder form;
    for (const auto& [key, value] : fields)
        form.add(key, value);
    Spec s = make("send_form", "POST", endpoint);
    s.timeout = timeout;
    s.body = form.toString().toUtf8();
    s.headers = {{kAccept, kJson}, {"Content-Type", "application/x-www-form-urlencoded"}};
    return s;
}

} // namespace

ApiReply send_request(const QByteArray& method, const QString& endpoint, const std::optional<QJsonValue>& data,
                      milliseconds timeout)
{
    Spec s = request_spec("send_request", method, endpoint, data, timeout, Road::Retry);
    return json_reply(s);
}

ApiReply send_request_once(const QByteArray& method, const QString& endpoint, const std::optional<QJsonValue>& data,
                           milliseconds timeout)
{
    // RetryOnce is the difference from send_request: a second 401 comes back without the handler
    // running again.
    Spec s = request_spec("_api", method, endpoint, data, timeout, Road::RetryOnce);
    return json_reply(s);
}

ApiReply send_form(const QString& endpoint, const FormFields& fields, milliseconds timeout)
{
    Spec s = form_spec(endpoint, fields, timeout);
    return json_reply(s);
}

Outcome send_once_raw(const QByteArray& method, const QString& endpoint, const std::optional<QJsonValue>& data,
                      milliseconds timeout)
{
    // Sends as send_request_once does but returns the bare Outcome, for callers that judge status
    // and body themselves.
    Spec s = request_spec("_api", method, endpoint, data, timeout, Road::RetryOnce);
    return send_keeping_answer(s);
}

namespace {

Outcome transfer(Spec& s, const TransferOptions& options)
{
    // Storing the address is enough because the send blocks and ends before `options` does. The
    // Spec must not be sent again after this call.
    s.transfer = &options;
    return send_keeping_answer(s);
}

} // namespace

Outcome send_multipart(const QByteArray& method, const QString& endpoint,
                       std::shared_ptr<const http::MultipartBody> body, const TransferOptions& options)
{
    Spec s = make("send_multipart", method.toUpper(), endpoint);
    s.multipart = std::move(body);
    s.headers = {{kAccept, kJson}};
    return transfer(s, options);
}

UploadReply send_upload(const QByteArray& method, const QString& endpoint,
                        std::shared_ptr<const http::MultipartBody> body, const TransferOptions& options, Expect kind,
                        EmptyBody empty)
{
    Spec s = make("send_upload", method.toUpper(), endpoint);
    s.multipart = std::move(body);
    s.headers = {{kAccept, kJson}};
    // Sends as send_multipart does; the difference is upload_reply, which also takes file and id
    // out of the answer.
    const Outcome out = transfer(s, options);
    return upload_reply(s, out, kind, empty);
}

namespace {

QByteArray media_type(const QByteArray& content_type)
{
    // Drops parameters and case: "Text/HTML; charset=utf-8" gives "text/html". An empty header
    // gives an empty type.
    return content_type.split(';').value(0).trimmed().toLower();
}

void log_unexpected_file(const char* fn, const QString& endpoint, int status, const QByteArray& content_type)
{
    servcon_log().error(QStringLiteral("JSON-Decode-Fehler bei %1: %2 - Antwort (HTTP %3, %4) ist nicht die Datei")
                            .arg(QLatin1String(fn), endpoint, QString::number(status),
                                 QString::fromLatin1(content_type.isEmpty() ? QByteArray("ohne Typ") : content_type)));
}

// The head of a download until there is enough of it to judge the file.
constexpr qsizetype kFileHead = 1024;

} // namespace

// Decides whether an answer is the requested file or a page in its place, such as a proxy's login
// form or a JSON error sent with status 200. The declared type is tested first, then the beginning
// of the content, as a page may come with a wrong or missing type.
bool fits_file(const QByteArray& content_type, const QByteArray& head, FileKind kind)
{
    const QByteArray type = media_type(content_type);
    if (type == "text/html" || type == "application/xhtml+xml" || type == "application/json")
        return false;
    // Steps over a UTF-8 byte order mark, three bytes, and then over white space, either of which
    // may precede the first tag.
    qsizetype i = head.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    while (i < head.size() && QChar::isSpace(uchar(head.at(i))))
        ++i;
    // Sixteen bytes are enough, the longest text compared below having fourteen.
    const QByteArray start = head.mid(i, 16).toLower();
    if (start.startsWith("<!doctype html") || start.startsWith("<html"))
        return false;
    switch (kind) {
    case FileKind::Pdf:
        // The marker may stand anywhere in the first 1024 bytes, not only at the start. download()
        // collects just as many before it asks.
        return head.left(kFileHead).contains("%PDF-");
    case FileKind::Any:
        break;
    }
    return true;
}

// Loads a file into memory. Every failure sets r.error; where an answer came, r.response keeps it,
// so the caller can still read status, headers and the server's body.
FileReply get_bytes(const QString& endpoint, FileKind kind, milliseconds timeout)
{
    Spec s = make("get_bytes", "GET", endpoint);
    s.timeout = timeout;
    s.min_rate = http::kTransferMinRate; // a large file must not meet a bound meant for records
    Outcome out = send_keeping_answer(s);
    FileReply r;
    if (!out.response) {
        r.error = read_json(out).error();
        return r;
    }
    r.http_status = out.response->status;
    if (r.http_status < 200 || r.http_status >= 300) {
        // Goes through reply_of and not read_json, so that a 401 gets the text about the ended
        // session.
        r.error = reply_of(s, out).error();
        r.response = std::move(*out.response);
        return r;
    }
    if (!fits_file(out.response->header("Content-Type"), out.response->content, kind)) {
        log_unexpected_file("get_bytes", endpoint, r.http_status, out.response->header("Content-Type"));
        r.error = text_unexpected();
        r.response = std::move(*out.response);
        return r;
    }
    r.ok = true;
    r.bytes = std::move(out.response->content);
    // A moved-from QByteArray has no guaranteed content, hence the clear. The response handed out
    // next then has its headers but no second body.
    out.response->content.clear();
    r.response = std::move(*out.response);
    return r;
}

// The user's text for an Outcome, empty on success. The order matters: an unexpected file may
// carry a 200 and has to be caught before the status is looked at.
QString transfer_error(const Outcome& outcome)
{
    if (outcome.ok())
        return {};
    if (outcome.unexpected)
        return text_unexpected();
    if (!outcome.response)
        return read_json(outcome).error();
    if (outcome.response->status == 401)
        return text_session();
    const ApiReply read = read_json(*outcome.response);
    // An answer that reads well although the transfer was not ok offers no error text of its own,
    // so the general one stands in.
    return read.ok ? text_unexpected() : read.error();
}

// Streams the body into `sink`. With options.file set, the first bytes are held back until
// fits_file has accepted them; without it the sink gets every piece directly and nothing is
// checked.
Outcome download(const QString& endpoint, const http::BodySink& sink, const TransferOptions& options)
{
    Spec s = make("download", "GET", endpoint);
    if (!options.file) {
        s.sink = &sink;
        return transfer(s, options);
    }
    // The file asked for is judged by its head before the sink sees a byte,
    // so a proxy's page never lands where a document belongs.
    const FileKind kind = *options.file;
    // The state of the check, shared by the two lambdas and by the code after the transfer.
    // `decided` means the head has been judged, `refused` that it was no such file.
    struct Gate {
        QByteArray head;
        QByteArray type;
        int status = 0;
        bool decided = false;
        bool refused = false;
    } gate;
    // With pieces of 600 bytes the first is only kept. The second brings the head to 1200, which
    // is judged and handed on in one call; later pieces go straight through.
    const http::BodySink gated = [&](const char* data, qsizetype size) {
        if (gate.decided)
            return sink(data, size);
        gate.head.append(data, size);
        if (gate.head.size() < kFileHead)
            return true;
        gate.decided = true;
        if (!fits_file(gate.type, gate.head, kind)) {
            gate.refused = true;
            return false;
        }
        return sink(gate.head.constData(), gate.head.size());
    };
    s.sink = &gated;
    // Runs before each answer's body and starts from an empty state, so nothing of a first 401
    // answer remains when the repeat brings the file.
    s.on_body_start = [&gate](int status, const HeaderList& headers) {
        gate = Gate{};
        gate.status = status;
        for (const auto& [name, value] : headers)
            if (name.compare("Content-Type", Qt::CaseInsensitive) == 0)
                gate.type = value;
    };
    Outcome out = transfer(s, options);
    // A body shorter than 1024 bytes is still undecided when the transfer ends and is judged here.
    // An empty one fails as a Pdf and passes as Any, without the sink being called. A failed
    // transfer is left alone, so its remains do not reach the sink.
    if (!gate.refused && out.ok() && !gate.decided) {
        gate.decided = true;
        if (!fits_file(gate.type, gate.head, kind))
            gate.refused = true;
        else if (!gate.head.isEmpty() && !sink(gate.head.constData(), gate.head.size()))
            out.failure = http::Failure::Refused;
    }
    if (gate.refused) {
        log_unexpected_file("download", endpoint, gate.status, gate.type);
        // The gate stopped the transfer, so libcurl reports a refusing sink. That would read like
        // a full disk, therefore it becomes an unexpected answer instead.
        out.failure = http::Failure::None;
        out.unexpected = true;
        // A stopped transfer leaves no response; this one holds just the status seen by
        // on_body_start, so callers still learn what the server said.
        if (!out.response) {
            out.response = HttpResponse();
            out.response->status = gate.status;
            out.response->ok = gate.status < 400;
        }
    }
    return out;
}

Outcome download_to_file(const QString& endpoint, const QString& target, const TransferOptions& options)
{
    // Opened before the request, so an unwritable target costs no download. The data goes to a
    // temporary, and the target appears only with commit().
    AtomicFileWriter file(target, false);
    if (!file.open()) {
        servcon_log().error(QStringLiteral("Request-Fehler bei download_to_file: %1 - Datei nicht schreibbar: %2")
                        .arg(endpoint, file.error()));
        Outcome out;
        out.failure = http::Failure::Refused;
        out.error = file.error();
        return out;
    }
    // A failed write returns false, which ends the transfer with Failure::Refused instead of
    // loading the rest for nothing.
    const http::BodySink sink = [&file](const char* data, qsizetype size) { return file.write(data, size); };
    Outcome out = download(endpoint, sink, options);
    if (!out.ok()) {
        // The writer knows the real cause, such as a full disk. The other failures keep their
        // transport text.
        if (out.failure == http::Failure::Refused && !file.error().isEmpty())
            out.error = file.error();
        return out; // the writer drops its temporary
    }
    if (!file.commit()) {
        servcon_log().error(QStringLiteral("Request-Fehler bei download_to_file: %1 - %2").arg(endpoint, file.error()));
        // Every byte had arrived, but without the commit there is no file, so the Outcome must no
        // longer count as a success.
        out.failure = http::Failure::Refused;
        out.error = file.error();
    }
    return out;
}

void set_unauthorized_handler(UnauthorizedHandler handler)
{
    // Replaces the handler for the whole process. An empty one removes it, after which
    // handle_unauthorized answers LoginRequired.
    std::lock_guard lock(handler_lock);
    handler_slot() = std::move(handler);
}

namespace {
// A depth and not a flag, so that the end of an inner MuteUnauthorized does not lift the mute of
// an outer one. Other threads are not muted.
thread_local int mute_depth = 0;
}

MuteUnauthorized::MuteUnauthorized()
{
    ++mute_depth;
}

MuteUnauthorized::~MuteUnauthorized()
{
    --mute_depth;
}

bool unauthorized_muted()
{
    return mute_depth > 0;
}

AuthResult handle_unauthorized()
{
    // Muted or without a handler, the answer is LoginRequired, the same as after a login that
    // failed.
    if (mute_depth > 0)
        return AuthResult::LoginRequired;
    UnauthorizedHandler h;
    {
        // The lock covers only the copy. A handler may send requests, meet another 401 or set a
        // new handler, and each of these would block for ever on a std::mutex still held by its
        // own thread.
        std::lock_guard lock(handler_lock);
        h = handler_slot();
    }
    return h ? h() : AuthResult::LoginRequired;
}

// ---------------------------------------------------------------- writes made once

IdempotencyKey::IdempotencyKey(const QString& key)
{
    // Pushed on a stack of this thread; the last one counts until the object is destroyed. Use it
    // as a local variable, since the destructor removes the top entry without checking whose it
    // is.
    idempotency_keys.append(key);
}

IdempotencyKey::~IdempotencyKey()
{
    idempotency_keys.removeLast();
}

IfMatch::IfMatch(const QByteArray& version)
{
    if_match_versions.append(version);
}

IfMatch::~IfMatch()
{
    // Makes the next outer version valid again. As with the key, the object must end on the thread
    // that made it and in reverse order of creation.
    if_match_versions.removeLast();
}

QString new_idempotency_key()
{
    // A random UUID in plain ASCII, so the conversion to Latin-1 for the header loses nothing.
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString current_idempotency_key()
{
    return idempotency_keys.isEmpty() ? QString() : idempotency_keys.last();
}

QString unknown_outcome_text()
{
    return QStringLiteral("Der Server hat nicht geantwortet. Ob der Auftrag angekommen ist, ist unklar; bitte "
                          "nachsehen, bevor Sie ihn noch einmal senden.");
}

// ---------------------------------------------------------------- reading answers

QString unexpected_answer_text()
{
    return text_unexpected();
}

// Says whether an empty body is a success. DELETE, PATCH and PUT need not say anything, and
// neither does a 204, except to a GET, which asked for content. An empty POST with 200 is thus a
// failure, with 204 a success.
EmptyBody empty_body_for(const QByteArray& method, int status)
{
    const QByteArray m = method.toUpper();
    if (m == "DELETE" || m == "PATCH" || m == "PUT" || (status == 204 && m != "GET"))
        return EmptyBody::Success;
    return EmptyBody::Failure;
}

ApiReply read_json(const HttpResponse& response, Expect kind, EmptyBody empty)
{
    if (response.status >= 200 && response.status < 300) {
        // For the log only: base address and query are cut off, so "a/b?x=1" below the base
        // appears as "a/b" and parameter values stay out of the line.
        QString where = response.url;
        const QString base = config::base_url();
        if (!base.isEmpty() && where.startsWith(base))
            where = where.mid(base.size());
        ApiReply r =
            read_success(response, kind, empty, QStringLiteral("read_json: ") + where.section(QLatin1Char('?'), 0, 0));
        // Kept so that a later write can name this version through IfMatch; empty when the server
        // sent none.
        r.etag = response.header("ETag");
        return r;
    }
    return detail_reply(response);
}

ApiReply read_json(const Outcome& outcome, Expect kind, EmptyBody empty)
{
    // Comes first because such an Outcome may hold a response with status 200, which the next
    // branch would try to read as JSON.
    if (outcome.unexpected)
        return failed(error_reply(text_unexpected(), outcome.response ? outcome.response->status : 0),
                      outcome.response ? outcome.response->status : 0);
    if (outcome.response)
        return read_json(*outcome.response, kind, empty);
    // send_request has logged the failure.
    if (outcome.unknown()) {
        // The order was sent and nothing complete came back. `unanswered` tells the caller not to
        // offer a simple repeat.
        ApiReply reply = failed(error_reply(unknown_outcome_text()));
        reply.timed_out = outcome.failure == http::Failure::Timeout;
        reply.unanswered = true;
        return reply;
    }
    ApiReply reply = failed(error_reply(
        transport_text(outcome.failure, outcome.curl_code, outcome.slow, outcome.slow_rate, outcome.limit)));
    reply.timed_out = outcome.failure == http::Failure::Timeout;
    return reply;
}

ApiReply read_json(const std::optional<HttpResponse>& response, Expect kind, EmptyBody empty)
{
    if (response)
        return read_json(*response, kind, empty);
    // nullopt carries no reason, so the text can only say that the server was not reached.
    return failed(error_reply(text_unreachable()));
}

// Checks the shape after the fact. A failed reply passes unchanged so its own error text survives;
// a value of the wrong shape becomes a new failure with the same status.
ApiReply ApiReply::expect(Expect kind) const
{
    if (!ok || kind == Expect::Any || (kind == Expect::Object && value.isObject())
        || (kind == Expect::Array && value.isArray()))
        return *this;
    servcon_log().error(QStringLiteral("JSON-Decode-Fehler - Antwort (HTTP %1) ist %2")
                            .arg(QString::number(http_status), QString::fromLatin1(kind_name(kind))));
    return failed(error_reply(text_unexpected(), http_status), http_status);
}

// ---------------------------------------------------------------- error objects

HeaderList _auth_headers()
{
    // Reads the token at the call, so a list kept over a new login would hold the old one; fetch
    // it for each request.
    HeaderList h{{kAccept, kJson}};
    const QString token = config::get_access_token();
    if (!token.isEmpty())
        h.append({"Authorization", "Bearer " + token.toUtf8()});
    return h;
}

// Sends once, without running the 401 handler: an ended session comes back as a text. Statuses not
// named here show the server's detail.
ApiReply _record_api(const QString& method, const QString& path, const QJsonObject& params, const QJsonValue& data,
                     milliseconds timeout)
{
    const QByteArray m = method.toUpper().toLatin1();
    std::optional<QJsonValue> body;
    // Every method but GET and DELETE sends a body, {} at the least, so the server finds valid
    // JSON even when the caller gave no data.
    if (m != "GET" && m != "DELETE")
        body = (data.isNull() || data.isUndefined()) ? QJsonValue(QJsonObject()) : data;
    const http::Result r = api_attempt(m, path, query_of(params), body, timeout);
    if (std::optional<ApiReply> common = api_common("_record_api", m, path, r))
        return *common;
    const int status = r.response.status;
    if (status == 401)
        return failed(error_reply(text_session()), status);
    if (status == 403)
        return failed(error_reply(text_forbidden()), status);
    // On most paths a 404 means that the server lacks the route. Below "/followups/" it can mean a
    // missing entry, so there the server's detail is shown.
    if (status == 404 && !path.contains(QLatin1String("/followups/")))
        return failed(error_reply(text_unknown_function()), status);
    return detail_reply(r.response);
}

ApiReply _impfpass_api(const QString& method, const QString& path, const QJsonValue& data, milliseconds timeout)
{
    const QByteArray m = method.toUpper().toLatin1();
    std::optional<QJsonValue> body;
    if (m != "GET" && m != "DELETE")
        body = (data.isNull() || data.isUndefined()) ? QJsonValue(QJsonObject()) : data;
    const quint64 person = config::user_generation();
    http::Result r = api_attempt(m, path, QString(), body, timeout);
    if (r.answered() && r.response.status == 401) {
        // Stricter than send(): when the handler reports LoginRequired, which includes a muted
        // thread, there is no second attempt, nor is there one when another user has logged in
        // meanwhile.
        if (handle_unauthorized() == AuthResult::LoginRequired || config::user_generation() != person)
            return failed(error_reply(text_session()), 401);
        r = api_attempt(m, path, QString(), body, timeout);
        if (r.answered() && r.response.status == 401)
            return failed(error_reply(text_session()), 401);
    }
    if (std::optional<ApiReply> common = api_common("_impfpass_api", m, path, r))
        return *common;

    const int status = r.response.status;
    const QJsonValue parsed = r.response.json().value_or(QJsonValue());
    QJsonValue d = parsed.isObject() ? parsed.toObject().value(QStringLiteral("detail")) : QJsonValue();
    QString detail;
    // A list of errors becomes one line from their "msg" texts: [{"msg":"a"},{"msg":"b"}] gives
    // "a; b". An entry without "msg" appears as a whole.
    if (d.isArray()) {
        QStringList msgs;
        for (const QJsonValue& e : d.toArray()) {
            if (e.isObject() && e.toObject().contains(QStringLiteral("msg")))
                msgs << detail_text(e.toObject().value(QStringLiteral("msg")));
            else
                msgs << detail_text(e);
        }
        detail = msgs.join(QStringLiteral("; "));
    } else if (!is_empty(d)) {
        detail = detail_text(d);
    }
    // A bare "Not Found" or no detail at all points to a missing route, hence the advice to update
    // the server. Any other detail is about the entry asked for and is shown.
    if (status == 404 && (detail.isEmpty() || detail == QLatin1String("Not Found")))
        return failed(
            error_reply(QStringLiteral("Der %1-Server kennt den Impfpass noch nicht. Bitte den Server aktualisieren.")
                            .arg(QLatin1String(APP_NAME)),
                        404),
            404);
    if (status == 403 && detail.isEmpty())
        detail = text_forbidden();
    if (detail.isEmpty())
        detail = QStringLiteral("Fehler %1 vom Server.").arg(status);
    return failed(error_reply(detail, status), status);
}

ApiReply _fax_api(const QString& method, const QString& path, const QJsonValue& data, milliseconds timeout)
{
    QByteArray m = method.toUpper().toLatin1();
    std::optional<QJsonValue> body;
    if (m != "GET") {
        // Only GET and PUT keep their method; everything else, DELETE included, goes out as a
        // POST.
        if (m != "PUT")
            m = "POST";
        body = (data.isNull() || data.isUndefined()) ? QJsonValue(QJsonObject()) : data;
    }
    const http::Result r = api_attempt(m, path, QString(), body, timeout);
    if (std::optional<ApiReply> common = api_common("_fax_api", m, path, r))
        return *common;
    const int status = r.response.status;
    if (status == 401)
        return failed(error_reply(text_session()), status);
    if (status == 403)
        return failed(error_reply(QStringLiteral("Dafür fehlt die Berechtigung (nur Administratoren).")), status);
    // Only below "fax/" does a 404 mean that the server lacks the function; elsewhere its detail
    // is shown.
    if (status == 404 && path.startsWith(QLatin1String("fax/")))
        return failed(error_reply(text_unknown_function()), status);
    return detail_reply(r.response);
}

ApiReply _handle_ai_response(const std::optional<HttpResponse>& response)
{
    if (!response)
        return failed(error_reply(QStringLiteral("Verbindungsfehler zum Server")));
    const int status = response->status;
    // An AI answer without a body is no answer: never a success.
    if (status == 200 || status == 204)
        return read_success(*response, Expect::Any, EmptyBody::Failure, QStringLiteral("_handle_ai_response"));
    const std::optional<QJsonValue> v = response->json();
    if (v && v->isObject()) {
        const QJsonValue d = v->toObject().value(QStringLiteral("detail"));
        // An error object without a detail still needs a text; the server's status goes along in
        // http_status.
        if (d.isUndefined() || d.isNull())
            return failed(error_reply(QStringLiteral("Unbekannter KI-Fehler")), status);
        return failed(error_reply(detail_text(d)), status);
    }
    return failed(error_reply(QStringLiteral("Server-Fehler (HTTP %1)").arg(status)), status);
}

UploadReply send_ai_upload(const QString& endpoint, std::shared_ptr<const http::MultipartBody> body,
                           const TransferOptions& options)
{
    Spec s = make("send_ai_upload", "POST", endpoint);
    s.multipart = std::move(body);
    s.headers = {{kAccept, kJson}};
    const Outcome out = transfer(s, options);
    UploadReply r;
    // Without an answer the Outcome is read directly, because it still knows whether the file had
    // left; _handle_ai_response could only speak of a lost connection.
    if (!out.response) {
        static_cast<ApiReply&>(r) = read_json(out);
        return r;
    }
    static_cast<ApiReply&>(r) = _handle_ai_response(out.response);
    r.http_status = out.response->status;
    return r;
}

ApiReply post_ai(const QString& endpoint, const QJsonValue& data)
{
    return _handle_ai_response(json_request("post_data", "POST", endpoint, data, Road::RetryOnce));
}

} // namespace quendal::servcon
