#pragma once

#include "core/net/http_client.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// The request layer: every call to the practice server's REST interface.
// All functions block the calling thread and may run on any thread. Each
// builds its URL from config::base_url() and an endpoint written without a
// leading "/", adds the bearer token when one is held, and turns every
// failure into the fixed value named at the function. Path segments built
// from data must be encoded by the caller (encode_segment / QueryBuilder).
namespace quendal::servcon {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Default time-outs. Tests shorten them by name through set_interval_override
// ("servcon.REQUEST_TIMEOUT", "servcon.FILE_TIMEOUT", "servcon.MAIL_TIMEOUT").
inline constexpr milliseconds REQUEST_TIMEOUT = 10s;
inline constexpr milliseconds FILE_TIMEOUT = 30s;
inline constexpr milliseconds MAIL_TIMEOUT = 20s;

// ---- reading an answer

// What the JSON routes answer: the server's JSON on success (read by
// read_json, an empty object where empty_body_for allows an empty answer),
// else an ErrorReply ({"error": German text[, "status": code]}).
// http_status keeps the code of the answer even where the ErrorReply
// carries none (0: no answer).

// What a caller takes from the body of a 2xx answer.
enum class Expect {
    Any,    // any JSON value
    Object, // a record
    Array,  // a list
};
// Whether an answer without a body is itself the success ({}): where a
// DELETE, PATCH or PUT has nothing to say, or a 204 to a POST.
enum class EmptyBody {
    Failure,
    Success,
};

// What became of a request, for a caller that changes something:
// - Done: the server answered and the answer passed the rule;
// - Refused: it did not happen and may be sent again: the server said no,
//   the answer rule failed, or no connection came about (nothing left);
// - Unknown: the request had left and no answer came (a time-out after
//   sending, a connection lost): the server may have applied it. Never say
//   "not saved" for it, and never send it again blindly.
// Reads are never Unknown: a read that got no answer is Refused.
enum class WriteOutcome {
    Done,
    Refused,
    Unknown,
};

struct ApiReply {
    QJsonValue value;
    bool ok = false;
    int http_status = 0;
    // The body of an answer the server refused (400 and above), for a caller
    // that reads more of it than its detail: its JSON, or its text as a
    // JSON string when it is not JSON; null otherwise.
    QJsonValue refusal;
    // The body as it came, for a caller that needs what parsing loses (the
    // key order of a record); empty without an answer.
    QByteArray raw;
    // No answer came within the time-out, for a caller with its own text
    // for a long wait.
    bool timed_out = false;
    // A write that had left got no answer (see WriteOutcome::Unknown); its
    // error() then says that it is unclear whether it arrived.
    bool unanswered = false;
    // The version of the record the server answered (its ETag header), for
    // a later write that may only apply to that version (IfMatch); empty
    // when the server sends none.
    QByteArray etag = {};

    WriteOutcome outcome() const
    {
        return ok ? WriteOutcome::Done : unanswered ? WriteOutcome::Unknown : WriteOutcome::Refused;
    }
    bool unknown() const { return outcome() == WriteOutcome::Unknown; }
    bool is_error() const { return !ok; }
    QString error() const { return value.toObject().value(QStringLiteral("error")).toString(); }
    QJsonObject object() const { return value.toObject(); }
    // This reply, or the failure of read_json when its value is not of the
    // kind the caller reads (a list where a record belongs).
    ApiReply expect(Expect kind) const;
};

struct Outcome;

// The one rule for reading an answer. A 2xx answer gives the JSON the
// caller expects; a body that is not that JSON (a proxy's HTML page, an
// empty body where `empty` does not allow one, a list where a record
// belongs) is the failure {"error": "Unerwartete Antwort des Servers.",
// "status": code}, logged as "JSON-Decode-Fehler" (the body never). Another
// status gives {"error": the server's `detail`, else "Fehler <code> vom
// Server.", "status": code}.
ApiReply read_json(const HttpResponse& response, Expect kind = Expect::Any, EmptyBody empty = EmptyBody::Failure);
// As above for a request that may have got no answer: a time-out and a
// failed connection give the error-object functions' texts.
ApiReply read_json(const Outcome& outcome, Expect kind = Expect::Any, EmptyBody empty = EmptyBody::Failure);
// A generic function's answer; null (its failure, already logged) gives
// "Der Kalvoria-Server ist nicht erreichbar."
ApiReply read_json(const std::optional<HttpResponse>& response, Expect kind = Expect::Any,
                   EmptyBody empty = EmptyBody::Failure);
// Where an empty answer is the success of a method: DELETE, PATCH and PUT,
// and a 204 to anything but a GET.
EmptyBody empty_body_for(const QByteArray& method, int status);
// "Unerwartete Antwort des Servers."
QString unexpected_answer_text();

// ---- generic functions (the 401 rule: a 401 runs handle_unauthorized and
// the request is sent once more, unless noted otherwise)

// Every function to a JSON route answers an ApiReply: `ok` only for a 2xx
// answer whose body passes read_json with empty_body_for(method, status),
// so a proxy's HTML page, an empty body where the method needs one or a
// refused request can never pass for a success. A failure carries the
// German text for the user in error() (the server's `detail`, else "Fehler
// <code> vom Server."; a 401 that the road could not mend: "Die Sitzung ist
// abgelaufen. Bitte neu anmelden."; time-out and unreachable server as
// read_json), and in `refusal` the body of a refused answer.

// GET endpoint (req empty), endpoint?req (req holds "=" or "&") or
// endpoint/req. A null req fails without a request. Answers of the
// endpoints in the time-to-live table are cached (only successes).
ApiReply get_json(const QString& endpoint, const QJsonValue& req, Expect kind = Expect::Any);
// get_json's value, {} on any failure: only where an unread record and an
// empty one mean the same to the caller (a default that stays a default).
QJsonValue get_jsondata(const QString& endpoint, const QJsonValue& req);
// GET endpoint, with "/" appended unless it ends with "/" or holds "/count"
// or "{". Failure: 0.
QJsonValue get_jsonpaged(const QString& endpoint);
// GET endpoint?skip=i&limit=j. Failure: [].
QJsonValue get_jsontruepaged(const QString& endpoint, int i = 0, int j = 100);
// GET endpoint/req?skip=i&limit=j. Failure: [].
QJsonValue get_truepaged(const QString& endpoint, const QJsonValue& req, int i = 0, int j = 50);
// GET endpoint[/req], no 401 rule. 200: the body; another status: its JSON
// body or {"error": "HTTP <code>"}; nullopt on a transport failure or a 200
// body that is not JSON.
std::optional<QJsonValue> get_jsondata_long(const QString& endpoint, const QJsonValue& req = QString(),
                                            milliseconds timeout = 30s);
// Any request to a JSON route: base + endpoint, a JSON body when data is
// given.
ApiReply send_request(const QByteArray& method, const QString& endpoint,
                      const std::optional<QJsonValue>& data = std::nullopt, milliseconds timeout = REQUEST_TIMEOUT);
// GET endpoint (which may carry its own query).
ApiReply get_data(const QString& endpoint);
// GET endpoint/?search=req.
ApiReply get_file(const QString& endpoint, const QJsonValue& req);
// POST endpoint with data as JSON. A second 401 fails without running the
// road again; a 404 is logged quietly.
ApiReply post_data(const QString& endpoint, const QJsonValue& data);
// Through post_data to endpoint/req (endpoint alone when req is empty; a
// record as req with no data is the body). The body of a 200 or 201 answer.
std::optional<QJsonValue> post_jsondata(const QString& endpoint, const QJsonValue& req = QString(),
                                        const QJsonValue& data = QJsonValue());
// POST like post_jsondata without the 401 rule; data only when not empty.
// Every failure is an {"error": ...} record.
QJsonValue post_jsondata_long(const QString& endpoint, const QJsonValue& req = QString(),
                              const QJsonValue& data = QJsonValue(), milliseconds timeout = 180s);
// POST endpoint/req (req alone under the base when endpoint is empty).
ApiReply create_jsondata(const QJsonValue& req, const QString& endpoint, const QJsonValue& data);
// PATCH endpoint[/req] with data as JSON.
ApiReply patch_jsondata(const QString& endpoint, const QJsonValue& req, const QJsonValue& data);
// PATCH endpoint with data as JSON.
ApiReply patch_data(const QString& endpoint, const QJsonValue& data);
// PATCH endpoint/req without a body.
ApiReply patch(const QString& endpoint, const QJsonValue& req);
// PATCH endpoint/req?patnum=data without a body.
ApiReply patch2(const QString& endpoint, const QJsonValue& req, const QJsonValue& data);
// PUT endpoint (the id included) with data as JSON.
ApiReply put_jsondata(const QString& endpoint, const QJsonValue& data);
// DELETE endpoint.
ApiReply delete_data(const QString& endpoint);
// DELETE endpoint/req.
ApiReply delete_item(const QString& endpoint, const QJsonValue& req);
ApiReply delete_file(const QString& endpoint, const QJsonValue& req);
// Through delete_data to endpoint[/req]. 200 or 204: the JSON body, or
// {"success": true} when there is none; nullopt otherwise.
std::optional<QJsonValue> delete_jsondata(const QString& endpoint, const QJsonValue& req = QString());
// POST email/ without the bearer token; a 401 runs the road but the mail is
// not sent again.
ApiReply send_mail(const QJsonValue& data);

// What an upload answers: an ApiReply under the answer rule (unknown() when
// it got no answer after it had left: the server may hold the file, so it is
// never sent again without looking first), and what the server said of the
// file it stored.
struct UploadReply : ApiReply {
    // The name the server stored the file under, and its id, where the
    // confirmation gives them.
    QString file;
    QJsonValue id;
};

// POST endpoint as multipart form: the metadata fields that are neither
// null nor empty (icd_codes as JSON text), the file as "files" under its
// base name, then its MIME type as a file part "type". A byte transfer:
// 30 s without data, or below http::kTransferMinRate. `ok` only when
// the server confirmed with a record naming what it stored (an object, or a
// list whose first object, with a `file` or an `id`); any other 2xx (a
// proxy's page, an empty or foreign record) is the failure "Unerwartete
// Antwort des Servers.". A file that cannot be read sends nothing and fails
// with "Die Datei lässt sich nicht lesen: <reason>".
UploadReply create_file(const QString& endpoint, const QString& pdffile, const QJsonObject& metadata = {});
// For an upload that got no answer after it had left: it may have arrived;
// look `where` ("im Eingang des Archivs") before sending it again.
QString upload_unknown_text(const QString& where);

// Checks an e-mail address without sending anything: "True" when valid,
// else a German message saying what is wrong.
QString check_mail(const QString& email);

// False for a status of 400 or above; a 401 runs handle_unauthorized first.
bool check_response_status(const HttpResponse& response);

// Empties the response cache, or drops the entries whose key begins with
// `endpoint` (so "settings/praxis" also drops "settings/praxismail/all").
void invalidate_cache(const QString& endpoint = QString());

// ---- files (byte transfers)

// What a download asks for. A 2xx answer that is not it (a proxy's login
// page above all) is the failure "Unerwartete Antwort des Servers.", never
// a damaged file.
enum class FileKind {
    Any, // any file but an HTML page or the server's JSON
    Pdf, // a PDF ("%PDF-" within its first 1024 bytes)
};
// Whether a 2xx answer with this content type and these first bytes can be
// the file asked for.
bool fits_file(const QByteArray& content_type, const QByteArray& head, FileKind kind);

struct FileReply {
    bool ok = false;
    int http_status = 0; // 0: no answer
    QByteArray bytes;    // the file, when ok
    QString error;       // German text for the user, when !ok
    HttpResponse response; // headers of the answer (its file name), body moved to `bytes`
};
// GET endpoint for a file, with the 401 rule: ok for a 2xx answer that
// fits `kind`; otherwise the text of read_json's rule for that answer. A
// byte transfer: `timeout` is its longest wait for data (Request::min_rate).
FileReply get_bytes(const QString& endpoint, FileKind kind = FileKind::Any, milliseconds timeout = FILE_TIMEOUT);

// A transfer's answer as it came, for the byte transfers (file uploads and
// downloads): `response` is set whenever the server answered, whatever the
// status. Read a JSON answer of an upload with read_json.
struct Outcome {
    std::optional<HttpResponse> response;
    http::Failure failure = http::Failure::None;
    QString error; // transport failure text, for the log (users get transfer_error)
    int curl_code = 0;
    bool unexpected = false; // a 2xx answer that was not the file asked for
    // The request had left before the failure (http::Result::sent).
    bool sent = false;
    // A time-out while the answer was still coming (http::Result::slow).
    bool slow = false;
    bool slow_rate = false;
    milliseconds limit{0};
    // A write (an upload) that had left got no answer: the server may hold it.
    bool write = false;
    bool ok() const { return failure == http::Failure::None && !unexpected && response && response->ok; }
    bool unknown() const { return write && sent && !response && failure != http::Failure::None; }
};
// The German text of a failed transfer: read_json's rule for its answer,
// "Unerwartete Antwort des Servers." for a download that was not the file
// asked for; empty when it succeeded.
QString transfer_error(const Outcome& outcome);

struct TransferOptions {
    // Without data for this long, or below http::kTransferMinRate over it
    // ("servcon.FILE_TIMEOUT").
    milliseconds timeout = FILE_TIMEOUT;
    std::optional<milliseconds> connect_timeout;
    const std::atomic<bool>* cancel = nullptr;
    qint64 max_body = -1;
    std::function<void(qint64 received, qint64 sent)> progress;
    // For a download: the file asked for; a 2xx answer that does not fit it
    // is refused before a byte reaches the sink (Outcome::unexpected).
    std::optional<FileKind> file;
};
// A multipart request (file parts stream from disk); the answer is kept
// whatever its status. For the request layer and its tests: callers upload
// with send_upload.
Outcome send_multipart(const QByteArray& method, const QString& endpoint,
                       std::shared_ptr<const http::MultipartBody> body, const TransferOptions& options = {});
// A multipart upload to a JSON route, its answer read by read_json with
// `kind` (a 401 that the road could not mend: the session text), so a 2xx
// that is not the JSON the route confirms with is "Unerwartete Antwort des
// Servers." and never a success. The stored file's name and id are taken
// from the answer where it gives them.
UploadReply send_upload(const QByteArray& method, const QString& endpoint,
                        std::shared_ptr<const http::MultipartBody> body, const TransferOptions& options = {},
                        Expect kind = Expect::Object, EmptyBody empty = EmptyBody::Failure);
// GET endpoint with a 2xx body into the sink; other answers stay in the
// response.
Outcome download(const QString& endpoint, const http::BodySink& sink, const TransferOptions& options = {});
// GET endpoint into `target`: written under a temporary name beside it and
// renamed onto it only when the whole body arrived; any failure, a cancel
// or a status outside 2xx leaves `target` as it was.
Outcome download_to_file(const QString& endpoint, const QString& target, const TransferOptions& options = {});

// ---- the 401 road (the login installs the real one)

enum class AuthResult {
    Renewed,       // a new token is in place: repeat the request
    LoginRequired, // no new token could be had
};
using UnauthorizedHandler = std::function<AuthResult()>;
void set_unauthorized_handler(UnauthorizedHandler handler);
// Runs the installed road; without one a login is required.
AuthResult handle_unauthorized();

// While one lives on a thread, a 401 met on that thread runs no road (no
// silent re-login, no login dialog): the request just fails. For reads that
// must stay quiet, such as the workstation settings read at start.
class MuteUnauthorized {
public:
    MuteUnauthorized();
    ~MuteUnauthorized();
    MuteUnauthorized(const MuteUnauthorized&) = delete;
    MuteUnauthorized& operator=(const MuteUnauthorized&) = delete;
};
bool unauthorized_muted();

ApiReply _record_api(const QString& method, const QString& path, const QJsonObject& params = {},
                     const QJsonValue& data = QJsonValue(), milliseconds timeout = 40s);
ApiReply _impfpass_api(const QString& method, const QString& path, const QJsonValue& data = QJsonValue(),
                       milliseconds timeout = 30s);
ApiReply _fax_api(const QString& method, const QString& path, const QJsonValue& data = QJsonValue(),
                  milliseconds timeout = 40s);
ApiReply _handle_ai_response(const std::optional<HttpResponse>& response);
// A file sent to an AI route as multipart, its answer read by
// _handle_ai_response (no answer: read_json's texts, timed_out set).
UploadReply send_ai_upload(const QString& endpoint, std::shared_ptr<const http::MultipartBody> body,
                           const TransferOptions& options = {});
// POST endpoint with data as JSON (post_data's 401 rule), its answer read by
// _handle_ai_response.
ApiReply post_ai(const QString& endpoint, const QJsonValue& data);
// "accept: application/json" and, with a token, the Authorization header.
HeaderList _auth_headers();

// ---- writes made once

// While one lives on a thread, every POST sent from that thread carries the
// header "Idempotency-Key: <key>": a server that knows the header answers a
// repeat of the same creation with the answer of the first, one that does
// not ignores it. Scopes nest; the innermost key holds.
class IdempotencyKey {
public:
    explicit IdempotencyKey(const QString& key);
    ~IdempotencyKey();
    IdempotencyKey(const IdempotencyKey&) = delete;
    IdempotencyKey& operator=(const IdempotencyKey&) = delete;
};
// A new random key (a UUID without braces).
QString new_idempotency_key();
// The key of the innermost scope on this thread; empty without one.
QString current_idempotency_key();

// While one lives, every PATCH, PUT and POST of this thread carries the
// header "If-Match: <version>" (a version an earlier answer's ApiReply::etag
// named): a server that keeps versions refuses the write with 412 when the
// record changed since; one that does not ignores the header. An empty
// version adds nothing. Scopes nest; the innermost holds.
class IfMatch {
public:
    explicit IfMatch(const QByteArray& version);
    ~IfMatch();
    IfMatch(const IfMatch&) = delete;
    IfMatch& operator=(const IfMatch&) = delete;
};

// "Der Server hat nicht geantwortet. Ob der Auftrag angekommen ist, ist
// unklar …": the error() of an Unknown write.
QString unknown_outcome_text();

// ---- helpers shared with callers

// The text form of a request argument where it is joined into a path.
QString req_text(const QJsonValue& req);

} // namespace quendal::servcon
