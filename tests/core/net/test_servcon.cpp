/*
 * Calls the servcon HTTP functions against a local fake server and checks both ends: the request
 * the server recorded and the value or error object the caller got back. Most cases are table
 * rows; a function is looked up by name, a route is set to answer in a chosen way, and the result
 * is compared as compact JSON text. Token, base URL, cache, 401 handler and time-outs are
 * process-wide state, so init() sets them anew before each row and cleanup() removes the clock,
 * the overrides and the log. Within a test, routes, time-outs and handler must be set before the
 * call, since the call returns its finished result.
 */
#include "core/clock.h"
#include "core/session/config.h"
#include "core/process/logging.h"
#include "core/session/secret_store.h"
#include "core/net/servcon.h"
#include "tests/support/fakeserver.h"
#include "tests/support/held_port.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

using namespace quendal;
using namespace quendal::servcon;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

// Some test tables keep whole Reply objects in a column; this makes the type known to Qt's
// meta-type system, through which addColumn and QFETCH handle it.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// Gives the text that the tables compare with. QJsonObject keeps its keys sorted, so expected
// strings must list them alphabetically, as in {"error":"...","status":401}, whatever order the
// server used.
QString show(const QJsonValue& v)
{
    if (v.isObject())
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    if (v.isArray())
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    // A QJsonDocument takes just an object or an array at its top, so a plain value is wrapped in
    // a one-element array and the two brackets are cut off again: null becomes [null], six
    // characters, and mid(1, 4) leaves null.
    const QByteArray a = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(a.mid(1, a.size() - 2));
}

// An empty optional and a JSON null both come out as null, so a row that expects null does not
// tell the two apart.
QString show(const std::optional<QJsonValue>& v)
{
    return v ? show(*v) : QStringLiteral("null");
}

// Keeps the value alone. Tests that care about ok, http_status, timed_out or refusal must hold on
// to the ApiReply itself.
QString show(const ApiReply& a)
{
    return show(a.value);
}

using Call = std::function<QString()>;

// Time-outs are short only in the cases that wait for one; elsewhere a busy
// machine may take longer than that to answer and the case is not about it.
constexpr auto kShort = std::chrono::milliseconds(300);
constexpr auto kLong = std::chrono::milliseconds(10000);
// The functions that take their time-out as an argument get this one. The lambdas in calls() read
// it when they run, not when the table is built, so a later useTimeouts() reaches them too.
std::chrono::milliseconds callTimeout = kLong;

// Sets the limit in both places where a function may find it: the variable passed as an argument
// and the three named overrides, in milliseconds. A test that changed just one of them would wait
// for the long limit in some functions. cleanup() clears the overrides, while callTimeout keeps
// its value until the next init().
void useTimeouts(std::chrono::milliseconds t)
{
    callTimeout = t;
    for (const char* key : {"servcon.REQUEST_TIMEOUT", "servcon.FILE_TIMEOUT", "servcon.MAIL_TIMEOUT"})
        set_interval_override(key, int(t.count()));
}

// Every generic function once, against the endpoint "x".
const QMap<QString, Call>& calls()
{
    // Built once and shared by the rows of several tests. The lookup calls()[name] goes to a const
    // map, which gives a default value for an unknown key; that would be an empty std::function,
    // and calling it throws std::bad_function_call. A function name in a data table must therefore
    // match a key here exactly.
    static const QMap<QString, Call> table = {
        {"get_jsondata", [] { return show(get_jsondata("x", "")); }},
        {"get_jsonpaged", [] { return show(get_jsonpaged("x")); }},
        {"get_jsontruepaged", [] { return show(get_jsontruepaged("x")); }},
        {"get_truepaged", [] { return show(get_truepaged("x", "1")); }},
        {"get_jsondata_long", [] { return show(get_jsondata_long("x", "", callTimeout)); }},
        {"get_data", [] { return show(get_data("x")); }},
        {"get_file", [] { return show(get_file("x", "a")); }},
        {"post_data", [] { return show(post_data("x", QJsonObject{{"a", 1}})); }},
        {"post_jsondata", [] { return show(post_jsondata("x", "", QJsonObject{{"a", 1}})); }},
        {"post_jsondata_long", [] { return show(post_jsondata_long("x", "", QJsonObject{{"a", 1}}, callTimeout)); }},
        {"create_jsondata", [] { return show(create_jsondata("1", "x", QJsonObject{})); }},
        {"patch_jsondata", [] { return show(patch_jsondata("x", "1", QJsonObject{})); }},
        {"put_jsondata", [] { return show(put_jsondata("x", QJsonObject{})); }},
        {"delete_item", [] { return show(delete_item("x", "1")); }},
        {"delete_data", [] { return show(delete_data("x")); }},
        {"delete_jsondata", [] { return show(delete_jsondata("x", "")); }},
        {"send_mail", [] { return show(send_mail(QJsonObject{})); }},
        {"_record_api", [] { return show(_record_api("GET", "x", {}, {}, callTimeout)); }},
        {"_impfpass_api", [] { return show(_impfpass_api("GET", "x", {}, callTimeout)); }},
        {"_fax_api", [] { return show(_fax_api("GET", "x", {}, callTimeout)); }},
    };
    return table;
}

// A file that cannot be opened reads as empty text. The log tests notice this because they also
// require a line that must be there.
QString readFile(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}

} // namespace

// QtTest runs the test functions on one object, so the fake server keeps its port for the whole
// run, and what is left in these members by one row is seen by the next unless init() clears it.
class TestServcon : public QObject {
    Q_OBJECT

    FakeServer server;
    test::HeldPort closed; // nothing listens: a connection to it is refused
    // Counts the runs of the 401 handler. It is atomic so that the count holds whichever thread
    // the handler runs on.
    std::atomic<int> roadCalls{0};

    // Installs a 401 handler that counts its runs and gives a fixed outcome. A new token is stored
    // before the handler returns, so that a repeated request can already carry it; with an empty
    // newToken the old one stays. The handler captures this object and is replaced by an empty one
    // in init().
    void useHandler(AuthResult outcome, const QString& newToken = QString())
    {
        set_unauthorized_handler([this, outcome, newToken] {
            ++roadCalls;
            if (!newToken.isEmpty())
                config::set_access_token(newToken);
            return outcome;
        });
    }

    // Answers every method on "x", "x/", "x/1", ... with the reply.
    void answerX(const Reply& reply)
    {
        // The email/ branch is there for send_mail, which takes no endpoint and posts to that
        // path. The reply is captured by value because the callers pass temporaries that are gone
        // when the request comes in.
        server.onRegex("*", "x(/.*)?|email/", [reply](const RecordedRequest&) { return reply; });
    }

private Q_SLOTS:
    // Runs once, before the first init(), which needs the started server's base URL and already
    // sets a token, so the secret store has to be in place by then. When a check fails here,
    // QtTest runs none of the test functions.
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        logging::set_stderr_enabled(false);
        QVERIFY(closed.port() > 0);
    }

    // Runs before each test function and each data row. The reset comes first, as it would
    // otherwise undo the base URL and token set after it. The cache is emptied because tests share
    // endpoints: cacheStoresOnlySuccess and invalidateByPrefix both read "users", and a copy left
    // by one would change the hit counts of the other.
    void init()
    {
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        invalidate_cache();
        server.resetRoutes();
        server.clearLog();
        roadCalls = 0;
        set_unauthorized_handler({});
        useTimeouts(kLong);
    }

    // Also runs after a failed check, which leaves a test early. The fixed clock is a local
    // variable of its test, so the pointer to it must be gone before other code asks for the time.
    // Logging is shut down here even if the test has done so already or never set it up.
    void cleanup()
    {
        set_clock(nullptr);
        clear_interval_overrides();
        logging::shutdown_logging();
    }

    // ------------------------------------------------------------ URLs

    void urls_data()
    {
        // A row describes the request as the server should see it. The call itself is held as an
        // index into a list outside the table, which urls() reaches through m_calls.
        QTest::addColumn<int>("call");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("target"); // decoded path and raw query
        QTest::addColumn<QByteArray>("body"); // null: none sent
        QTest::addColumn<bool>("jsonType"); // Content-Type: application/json
        QTest::addColumn<bool>("accept");   // accept: application/json
        QTest::addColumn<bool>("bearer");

        // Static, because urls() runs after this function has returned and still reads the list.
        // It is cleared first so that the indices start at 0 again if the data function runs more
        // than once.
        static QList<Call> c;
        c.clear();
        // A default-constructed QByteArray is null, not merely empty. urls() uses that difference
        // to tell a row that expects no body.
        const QByteArray none;
        // json: both JSON headers; accept: the accept header alone.
        enum Headers { plain, accept, json };
        // Appends the call, then stores its index, which is the new size less one. The header kind
        // is spread over two columns: json gives jsonType and accept both true, accept gives false
        // and true, plain gives false twice.
        const auto row = [&](const char* name, Call call, const char* method, const QString& target,
                             const QByteArray& body, Headers h, bool bearer = true) {
            c << call;
            QTest::newRow(name) << int(c.size() - 1) << method << target << body << (h == json) << (h != plain)
                                << bearer;
        };
        // The lambdas below capture the record by value, since they are run after this function
        // has ended.
        const QJsonObject rec{{"a", 1}};
        // Three forms of the second argument: text made of key=value pairs goes behind a question
        // mark, 42 becomes the path segment /42, and an empty string adds nothing, not even a
        // slash.
        row("query req", [] { return show(get_jsondata("faxes", "direction=inbound&assigned=false")); }, "GET",
            "/faxes?direction=inbound&assigned=false", none, plain);
        row("number req", [] { return show(get_jsondata("patientnum", 42)); }, "GET", "/patientnum/42", none, plain);
        row("empty req", [] { return show(get_jsondata("settings/permissions/me", "")); }, "GET",
            "/settings/permissions/me", none, plain);
        // The paged call puts a slash behind a bare name, so "users" becomes /users/. A path that
        // is already complete goes out as given: users/count, forms/ with its own slash, and the
        // one that ends in a brace.
        row("paged slash", [] { return show(get_jsonpaged("users")); }, "GET", "/users/", none, plain);
        row("paged count", [] { return show(get_jsonpaged("users/count")); }, "GET", "/users/count", none, plain);
        row("paged trailing", [] { return show(get_jsonpaged("forms/")); }, "GET", "/forms/", none, plain);
        row("paged brace", [] { return show(get_jsonpaged("form/{id}")); }, "GET", "/form/{id}", none, plain);
        // The default windows differ: get_jsontruepaged asks for 100 entries, get_truepaged for
        // 50. The row after this one passes its own window, where 200 and 50 become
        // skip=200&limit=50.
        row("truepaged default", [] { return show(get_jsontruepaged("tasks")); }, "GET", "/tasks?skip=0&limit=100",
            none, plain);
        row("truepaged window", [] { return show(get_jsontruepaged("tasks", 200, 50)); }, "GET",
            "/tasks?skip=200&limit=50", none, plain);
        // The umlaut stands here plainly because the path is compared in decoded form. The query
        // is compared raw, so there the escapes have to be written out.
        row("truepaged req", [] { return show(get_truepaged("patpaged", "Müller")); }, "GET",
            "/patpaged/Müller?skip=0&limit=50", none, plain);
        row("long", [] { return show(get_jsondata_long("ai/status")); }, "GET", "/ai/status", none, accept);
        row("long req", [] { return show(get_jsondata_long("ai/status", "5")); }, "GET", "/ai/status/5", none, accept);
        row("get_data own query", [] { return show(get_data("fileinfo/a.pdf?full=1")); }, "GET",
            "/fileinfo/a.pdf?full=1", none, plain);
        row("get_file", [] { return show(get_file("file", "a.pdf")); }, "GET", "/file/?search=a.pdf", none, plain);
        // The body is compared byte for byte, so it has to be compact JSON without blanks.
        row("post_data", [rec] { return show(post_data("tasks", rec)); }, "POST", "/tasks", R"({"a":1})", json);
        row("post_jsondata req", [rec] { return show(post_jsondata("tasks", "5", rec)); }, "POST", "/tasks/5",
            R"({"a":1})", json);
        row("post_jsondata record as body", [rec] { return show(post_jsondata("tasks", rec)); }, "POST", "/tasks",
            R"({"a":1})", json);
        // An empty record counts as no body: the request is the same as with the argument left
        // out, without a Content-Type. _record_api and _fax_api differ in the rows further down,
        // where a POST without data carries {}.
        row("post_jsondata_long empty record", [] { return show(post_jsondata_long("ai/ask", "", QJsonObject{})); },
            "POST", "/ai/ask", none, accept);
        row("post_jsondata_long null", [] { return show(post_jsondata_long("ai/ask")); }, "POST", "/ai/ask", none,
            accept);
        row("post_jsondata_long data", [rec] { return show(post_jsondata_long("ai/ask", "7", rec)); }, "POST",
            "/ai/ask/7", R"({"a":1})", json);
        // The first argument stands behind the second in the path. An empty first one still leaves
        // the slash, giving /email/, while an empty second one leaves the first alone, with no
        // slash at its end.
        row("create empty req", [rec] { return show(create_jsondata("", "email", rec)); }, "POST", "/email/",
            R"({"a":1})", json);
        row("create empty endpoint", [rec] { return show(create_jsondata("settings/system", "", rec)); }, "POST",
            "/settings/system", R"({"a":1})", json);
        row("patch_jsondata", [rec] { return show(patch_jsondata("patient", 42, rec)); }, "PATCH", "/patient/42",
            R"({"a":1})", json);
        // A null req drops the segment and the request still goes out to /patient. get_jsondata
        // treats the same value quite differently and sends nothing, as nullReqSendsNothing shows.
        row("patch_jsondata null req", [rec] { return show(patch_jsondata("patient", QJsonValue(), rec)); }, "PATCH",
            "/patient", R"({"a":1})", json);
        row("patch_data", [rec] { return show(patch_data("task/5", rec)); }, "PATCH", "/task/5", R"({"a":1})", json);
        // patch and patch2 announce application/json although they send no body. patch2 puts its
        // last argument into the query, as patnum=42.
        row("patch", [] { return show(patch("done", 5)); }, "PATCH", "/done/5", none, json);
        row("patch2", [] { return show(patch2("assign", "doc.pdf", 42)); }, "PATCH", "/assign/doc.pdf?patnum=42",
            none, json);
        row("put", [rec] { return show(put_jsondata("task/5", rec)); }, "PUT", "/task/5", R"({"a":1})", json);
        row("delete_item", [] { return show(delete_item("task", 5)); }, "DELETE", "/task/5", none, plain);
        row("delete_file", [] { return show(delete_file("file", "a.pdf")); }, "DELETE", "/file/a.pdf", none, plain);
        row("delete_data", [] { return show(delete_data("task/5")); }, "DELETE", "/task/5", none, plain);
        row("delete_jsondata", [] { return show(delete_jsondata("task", "5")); }, "DELETE", "/task/5", none, plain);
        row("delete_jsondata alone", [] { return show(delete_jsondata("task")); }, "DELETE", "/task", none, plain);
        // init() has set the token "tok", and the mail request must still go out without it.
        row("send_mail without token", [rec] { return show(send_mail(rec)); }, "POST", "/email/", R"({"a":1})", json,
            false);
        // The parameters come as a JSON object, so they appear sorted, limit before q, and the
        // null entry is left out. The raw query shows the escaping: ü becomes %C3%BC, the blank
        // %20, and the ampersand %26, since a bare one would start a new parameter.
        row("record api query", [] {
            return show(_record_api("GET", "records/search", {{"q", "Müller & Co"}, {"limit", 20}, {"leer", QJsonValue()}}));
        }, "GET", "/records/search?limit=20&q=M%C3%BCller%20%26%20Co", none, accept);
        // The third argument goes into the query even for a POST, where true is written as the
        // word. The body is then {} and both JSON headers are set.
        row("record api body", [] { return show(_record_api("POST", "triage/run", {{"force", true}})); }, "POST",
            "/triage/run?force=true", "{}", json);
        row("impfpass body", [rec] { return show(_impfpass_api("PUT", "impfpass/1", rec)); }, "PUT", "/impfpass/1",
            R"({"a":1})", json);
        // A DELETE through _fax_api reaches the server as a POST to the same path, with {} as its
        // body.
        row("fax delete is a post", [] { return show(_fax_api("DELETE", "fax/5")); }, "POST", "/fax/5", "{}", json);
        row("fax get", [] { return show(_fax_api("GET", "fax/list")); }, "GET", "/fax/list", none, accept);
        m_calls = &c;
    }

    void urls()
    {
        QFETCH(int, call);
        QFETCH(QString, method);
        QFETCH(QString, target);
        QFETCH(QByteArray, body);
        QFETCH(bool, jsonType);
        QFETCH(bool, accept);
        QFETCH(bool, bearer);
        // The route accepts any method and path, so a wrongly built request is still answered and
        // shows up in the comparisons below instead of as a 404. The count of one then also rules
        // out repeats and side requests.
        server.onRegex("*", ".*").reply(Reply::json(QJsonObject{}));
        (*m_calls)[call]();
        QCOMPARE(server.requestCount(), 1);
        const RecordedRequest r = server.lastRequest();
        QCOMPARE(r.method, method);
        // The question mark is added just when there is a raw query, so a target without one means
        // that no query was sent.
        QCOMPARE(r.path + (r.rawQuery.isEmpty() ? QString() : "?" + QString::fromUtf8(r.rawQuery)), target);
        QCOMPARE(r.body, body.isNull() ? QByteArray() : body);
        // Null and empty byte arrays compare equal above. This check adds that a request without a
        // body either has no Content-Length or states 0.
        if (body.isNull())
            QVERIFY(!r.hasHeader("Content-Length") || r.header("Content-Length") == "0");
        // The two checks need each other. A row that expects no JSON type would pass the first one
        // with text/plain; the second one then fails because the header is there at all.
        QCOMPARE(r.header("Content-Type") == "application/json", jsonType);
        QCOMPARE(r.hasHeader("Content-Type"), jsonType);
        QCOMPARE(r.header("Accept"), accept ? QByteArray("application/json") : QByteArray());
        QCOMPARE(r.bearerToken(), bearer ? QString("tok") : QString());
        // libcurl can add "Expect: 100-continue" to a request with a body on its own and then
        // waits for the server's go-ahead before sending it. The requests in this table must go
        // out without that header.
        QVERIFY(!r.hasHeader("Expect"));
    }

    // A null req means that the caller has no id to ask for. An empty string, in contrast, is a
    // valid request for the bare endpoint, so the two must not be mixed up.
    void nullReqSendsNothing()
    {
        QCOMPARE(show(get_jsondata("patientnum", QJsonValue())), QString("{}"));
        QCOMPARE(server.requestCount(), 0);
    }

    // Without a token the header is left out altogether; an Authorization header with an empty
    // value would fail here as well.
    void noTokenNoAuthorization()
    {
        server.onRegex("*", ".*").reply(Reply::json(QJsonObject{}));
        config::set_access_token(QString());
        get_jsondata("users", "");
        QVERIFY(!server.lastRequest().hasHeader("Authorization"));
    }

    // ------------------------------------------------------------ failures

    void failures_data()
    {
        // The behaviour column is a word that failures() turns into a fake server set-up. The rows
        // state which neutral value or error a caller gets back for it.
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("behaviour");
        QTest::addColumn<QString>("expected"); // "~" prefix: starts with

        // Three words for trouble on the way and three status codes. "cut" is an answer whose body
        // ends too early.
        const QStringList transportAndStatus = {"404", "405", "500", "timeout", "refused", "cut"};
        // A reply's failure is its error object.
        const QString failed = "~{\"error\":\"";
        // What a function returns when it fails. The reading calls give an empty value of the kind
        // they promise, such as {}, 0 or []; post_jsondata and delete_jsondata give null. The
        // others hand back an error object whose text depends on the cause, so just its beginning
        // is compared.
        const QMap<QString, QString> fixed = {
            {"get_jsondata", "{}"},  {"get_jsonpaged", "0"},  {"get_jsontruepaged", "[]"}, {"get_truepaged", "[]"},
            {"get_data", failed},    {"get_file", failed},    {"post_data", failed},       {"post_jsondata", "null"},
            {"create_jsondata", failed}, {"patch_jsondata", failed}, {"put_jsondata", failed}, {"delete_item", failed},
            {"delete_data", failed}, {"delete_jsondata", "null"}, {"send_mail", failed},
        };
        // Crosses 15 functions with 6 behaviours into 90 rows, named like "get_data 404".
        for (auto it = fixed.constBegin(); it != fixed.constEnd(); ++it)
            for (const QString& b : transportAndStatus)
                QTest::newRow(qPrintable(it.key() + " " + b)) << it.key() << b << it.value();

        // A body that is not JSON is no success of any function to a JSON route.
        QTest::newRow("get_jsondata html") << "get_jsondata" << "html" << "{}";
        // The answer arrives with status 200, but its body is a page. The error therefore keeps
        // 200 as its status, and a caller that looked at the number alone would take it for a
        // success.
        for (const char* f : {"get_data", "get_file", "post_data", "create_jsondata", "patch_jsondata", "put_jsondata",
                              "delete_item", "delete_data", "send_mail"})
            QTest::newRow(qPrintable(QString(f) + " html"))
                << f << "html" << R"({"error":"Unerwartete Antwort des Servers.","status":200})";
        QTest::newRow("get_jsonpaged html") << "get_jsonpaged" << "html" << "0";
        QTest::newRow("get_jsontruepaged html") << "get_jsontruepaged" << "html" << "[]";
        QTest::newRow("post_jsondata html") << "post_jsondata" << "html" << "null";
        // A page in place of the deletion's answer confirms nothing.
        QTest::newRow("delete_jsondata html") << "delete_jsondata" << "html" << "null";
        // A 202 with {"queued":true} is a 2xx answer with valid JSON, yet neither of these two
        // functions passes it on; both give null as for a failure.
        QTest::newRow("post_jsondata 202") << "post_jsondata" << "202" << "null";
        QTest::newRow("delete_jsondata 202") << "delete_jsondata" << "202" << "null";

        // The long calls hand over the JSON the server sent, even with an error status, so a 404
        // shows its detail object. A 500 without JSON becomes a made-up error object. When no
        // usable answer came, the reading call gives null, while the posting call further down
        // always gives an error object that names the cause.
        QTest::newRow("long 404") << "get_jsondata_long" << "404" << R"({"detail":"Not Found"})";
        QTest::newRow("long 500 html") << "get_jsondata_long" << "500" << R"({"error":"HTTP 500"})";
        QTest::newRow("long 201 is not 200") << "get_jsondata_long" << "201" << R"({"created":true})";
        QTest::newRow("long html") << "get_jsondata_long" << "html" << "null";
        QTest::newRow("long timeout") << "get_jsondata_long" << "timeout" << "null";
        QTest::newRow("long refused") << "get_jsondata_long" << "refused" << "null";
        QTest::newRow("post long 404") << "post_jsondata_long" << "404" << R"({"detail":"Not Found"})";
        QTest::newRow("post long 500 html") << "post_jsondata_long" << "500" << R"({"error":"HTTP 500: <html>boom</html>"})";
        QTest::newRow("post long timeout") << "post_jsondata_long" << "timeout"
                                           << R"({"error":"Timeout — Server braucht zu lange. Evtl. KI-Server nicht erreichbar."})";
        QTest::newRow("post long refused") << "post_jsondata_long" << "refused" << "~{\"error\":\"";
        QTest::newRow("post long html") << "post_jsondata_long" << "html" << "~{\"error\":\"";
        QTest::newRow("post long 201") << "post_jsondata_long" << "201" << R"({"created":true})";
    }

    // Sets up the server for the row's behaviour, calls the function by name and compares the text
    // of its result.
    void failures()
    {
        QFETCH(QString, function);
        QFETCH(QString, behaviour);
        QFETCH(QString, expected);
        // The closed port replaces the base URL, so no route is needed for that case. A behaviour
        // that is not one of the named ones falls through to the last branch and is read as a
        // status number, which means a misspelt word would end up there as status 0.
        if (behaviour == "refused")
            config::update_config({{"base_url", QStringLiteral("http://127.0.0.1:%1/").arg(closed.port())}});
        else if (behaviour == "timeout") {
            // The limit is 300 ms and the answer comes after 1500 ms, so the call gives up well
            // before it, and a slow machine still leaves a wide gap between the two.
            useTimeouts(kShort);
            answerX(Reply::json(QJsonObject{}).withDelay(1500));
        }
        else if (behaviour == "html")
            answerX(Reply::raw("<html>", "text/html"));
        else if (behaviour == "cut")
            answerX(Reply::json(QJsonObject{{"eintrag", QString(200, 'x')}}).truncatedAt(20));
        else if (behaviour == "500")
            answerX(Reply::raw("<html>boom</html>", "text/html", 500));
        else if (behaviour == "201")
            answerX(Reply::json(QJsonObject{{"created", true}}, 201));
        else if (behaviour == "202")
            answerX(Reply::json(QJsonObject{{"queued", true}}, 202));
        else
            answerX(Reply::error(behaviour.toInt(), behaviour == "404" ? "Not Found" : "Method Not Allowed"));
        const QString got = calls()[function]();
        // The leading ~ marks a prefix comparison and is cut off first. It is used where the rest
        // of the message comes from the cause and is not fixed by the table.
        if (expected.startsWith('~'))
            QVERIFY2(got.startsWith(expected.mid(1)), qPrintable(got));
        else
            QCOMPARE(got, expected);
    }

    // Checks the level and the beginning of the one log line that a failure leaves behind.
    void logLines_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("behaviour");
        QTest::addColumn<QString>("line"); // empty: nothing at all

        // The level depends on the status and on the function. A 404 is a debug line for
        // get_jsondata and post_data, which may well ask for something that is not there, but an
        // error for delete_item. A 405 is a warning, and the 5xx rows are errors.
        QTest::newRow("404 of get_jsondata is debug")
            << "get_jsondata" << "404" << "[DEBUG] servcon: HTTP-Fehler bei get_jsondata: x - HTTP 404";
        QTest::newRow("405 of get_jsondata is a warning")
            << "get_jsondata" << "405" << "[WARNING] servcon: HTTP-Fehler bei get_jsondata: x - HTTP 405";
        QTest::newRow("500 is an error") << "get_jsondata" << "500"
                                         << "[ERROR] servcon: HTTP-Fehler bei get_jsondata: x - HTTP 500";
        QTest::newRow("paged 5xx") << "get_jsonpaged" << "503"
                                   << "[ERROR] servcon: Server-Fehler (503) bei get_jsonpaged: x/ - Server hat ein internes Problem";
        QTest::newRow("404 of post_data is debug") << "post_data" << "404"
                                                  << "[DEBUG] servcon: HTTP-Fehler bei post_data: x - HTTP 404";
        QTest::newRow("404 of delete_item is an error")
            << "delete_item" << "404" << "[ERROR] servcon: HTTP-Fehler bei delete_item: x/1 - HTTP 404";
        // This text and the next ones stop after the dash; what follows describes the cause in
        // words that the test does not pin down.
        QTest::newRow("time-out") << "get_jsondata" << "timeout" << "[ERROR] servcon: Timeout bei get_jsondata: x - ";
        QTest::newRow("refused") << "get_jsondata" << "refused"
                                 << "[ERROR] servcon: Verbindungsfehler bei get_jsondata: x - ";
        QTest::newRow("broken body") << "get_jsondata" << "cut" << "[ERROR] servcon: Request-Fehler bei get_jsondata: x - ";
        // The log names the target with its query, so the default window of get_truepaged is part
        // of the expected text.
        QTest::newRow("not JSON") << "get_truepaged" << "html"
                                  << "[ERROR] servcon: JSON-Decode-Fehler bei get_truepaged: x/1?skip=0&limit=50 - ";
        // "null req" is no key in calls(). logLines() handles it on its own, and the empty
        // behaviour means that no route is set up.
        QTest::newRow("null req") << "null req" << "" << "[WARNING] servcon: Request-Fehler bei get_jsondata: x - req fehlt";
    }

    void logLines()
    {
        QFETCH(QString, function);
        QFETCH(QString, behaviour);
        QFETCH(QString, line);
        // A new directory for each row, so the log holds nothing from an earlier one.
        QTemporaryDir dir;
        logging::setup_logging(dir.path());
        // Without the debug level the rows that expect a [DEBUG] line would find no line at all.
        logging::set_level("servcon", LogLevel::Debug);
        if (behaviour == "refused")
            config::update_config({{"base_url", QStringLiteral("http://127.0.0.1:%1/").arg(closed.port())}});
        else if (behaviour == "timeout") {
            useTimeouts(kShort);
            answerX(Reply::json(QJsonObject{}).withDelay(1500));
        }
        else if (behaviour == "html")
            answerX(Reply::raw("<html>", "text/html"));
        else if (behaviour == "cut")
            answerX(Reply::json(QJsonObject{{"eintrag", QString(200, 'x')}}).truncatedAt(20));
        else if (!behaviour.isEmpty())
            answerX(Reply::error(behaviour.toInt(), "kaputt"));
        if (function == "null req")
            get_jsondata("x", QJsonValue());
        else
            calls()[function]();
        // The log is shut down before it is read, so that the file is complete. The level goes
        // back to Warning ahead of the comparisons, because a failing check leaves the function at
        // once and would skip it.
        logging::shutdown_logging();
        logging::set_level("servcon", LogLevel::Warning);
        QStringList lines = readFile(dir.path() + "/quendal.log").split('\n', Qt::SkipEmptyParts);
        // Other parts of the program may log during the call too. With their lines removed, the
        // count of one shows that a failure is reported once and not at several layers.
        lines.removeIf([](const QString& l) { return !l.contains(" servcon: "); });
        QCOMPARE(lines.size(), 1);
        // The first 24 characters stand before the level, and the expected text starts at its
        // bracket. A change to the log's line prefix would need a change here.
        QVERIFY2(lines.first().mid(24).startsWith(line), qPrintable(lines.first()));
    }

    // Uses the debug level, so that the log is as full as it gets, and a 500 answer, so that the
    // error path with its message runs. The password is in the body of both requests and the token
    // in the header.
    void secretsNeverLogged()
    {
        QTemporaryDir dir;
        logging::setup_logging(dir.path());
        logging::set_level("servcon", LogLevel::Debug);
        config::set_access_token("geheimer.token.wert");
        answerX(Reply::error(500, "kaputt"));
        post_data("x", QJsonObject{{"password", "Passwort123"}});
        _record_api("POST", "x", {}, QJsonObject{{"password", "Passwort123"}});
        logging::shutdown_logging();
        logging::set_level("servcon", LogLevel::Warning);
        const QString log = readFile(dir.path() + "/quendal.log");
        // Proves that the log was written and read. On an empty file the two checks after it would
        // pass without showing anything.
        QVERIFY(log.contains("HTTP-Fehler bei post_data"));
        QVERIFY(!log.contains("Passwort123"));
        // Looks for the first part of the token alone, so a shortened copy of it would be found as
        // well.
        QVERIFY(!log.contains("geheimer"));
    }

    // ------------------------------------------------------------ 401 rule

    void unauthorized_data()
    {
        // A row gives the server's answers in order and what the 401 handler returns, then how
        // often the handler ran, how many requests went out and what the caller got.
        QTest::addColumn<QString>("function");
        QTest::addColumn<QList<int>>("statuses"); // answers in order
        QTest::addColumn<int>("outcome");         // AuthResult of the road
        QTest::addColumn<int>("roadRuns");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("expected");

        // The outcomes are held as int in the table and cast back to AuthResult in unauthorized().
        const int ok = int(AuthResult::Renewed), login = int(AuthResult::LoginRequired);
        // unauthorized() numbers the answers from 1, so {"n":2} proves that the result comes from
        // the second request.
        QTest::newRow("renewed, second attempt") << "get_jsondata" << QList<int>{401, 200} << ok << 1 << 2 << R"({"n":2})";
        // The generic read repeats its request even when the handler reports that a login is
        // required. _impfpass_api does not: its row for the same outcome below expects a single
        // request.
        QTest::newRow("login required still retries") << "get_jsondata" << QList<int>{401, 200} << login << 1 << 2
                                                      << R"({"n":2})";
        // After the second 401 the handler runs once more, but no third request follows, so the
        // counts are 2 and 2. post_data differs: it returns the error right after its second 401,
        // with one handler run.
        QTest::newRow("second 401 runs the road again") << "get_jsondata" << QList<int>{401, 401} << ok << 2 << 2 << "{}";
        QTest::newRow("paged second 401") << "get_jsonpaged" << QList<int>{401, 401} << ok << 2 << 2 << "0";
        QTest::newRow("post_data second 401 at once")
            << "post_data" << QList<int>{401, 401} << ok << 1 << 2
            << R"({"error":"Die Sitzung ist abgelaufen. Bitte neu anmelden.","status":401})";
        QTest::newRow("post_data renewed") << "post_data" << QList<int>{401, 200} << ok << 1 << 2 << R"({"n":2})";
        QTest::newRow("post_jsondata through post_data") << "post_jsondata" << QList<int>{401, 401} << ok << 1 << 2
                                                         << "null";
        QTest::newRow("delete_jsondata through delete_data") << "delete_jsondata" << QList<int>{401, 200} << ok << 1 << 2
                                                             << R"({"n":2})";
        // The handler runs, yet the mail is not sent again. The 200 that waits as second answer is
        // not fetched, and the caller gets the error for the expired session.
        QTest::newRow("send_mail is not repeated")
            << "send_mail" << QList<int>{401, 200} << ok << 1 << 1
            << R"({"error":"Die Sitzung ist abgelaufen. Bitte neu anmelden.","status":401})";
        // The long calls, _record_api and _fax_api do not touch the handler on a 401, hence 0
        // runs. The long ones pass on the server's own object, the other two give a fixed message.
        QTest::newRow("long has no road") << "get_jsondata_long" << QList<int>{401} << ok << 0 << 1
                                          << R"({"detail":"Not authenticated"})";
        QTest::newRow("post long has no road") << "post_jsondata_long" << QList<int>{401} << ok << 0 << 1
                                               << R"({"detail":"Not authenticated"})";
        QTest::newRow("record api reports only") << "_record_api" << QList<int>{401} << ok << 0 << 1
                                                 << R"({"error":"Die Sitzung ist abgelaufen. Bitte neu anmelden."})";
        QTest::newRow("fax api reports only") << "_fax_api" << QList<int>{401} << ok << 0 << 1
                                              << R"({"error":"Die Sitzung ist abgelaufen. Bitte neu anmelden."})";
        // Here the outcome decides: Renewed leads to one repetition, LoginRequired ends the call
        // after the first request, and a second 401 is reported without running the handler again.
        QTest::newRow("impfpass renewed") << "_impfpass_api" << QList<int>{401, 200} << ok << 1 << 2 << R"({"n":2})";
        QTest::newRow("impfpass login required") << "_impfpass_api" << QList<int>{401, 200} << login << 1 << 1
                                                 << R"({"error":"Die Sitzung ist abgelaufen. Bitte neu anmelden."})";
        QTest::newRow("impfpass second 401") << "_impfpass_api" << QList<int>{401, 401} << ok << 1 << 2
                                             << R"({"error":"Die Sitzung ist abgelaufen. Bitte neu anmelden."})";
    }

    void unauthorized()
    {
        QFETCH(QString, function);
        QFETCH(QList<int>, statuses);
        QFETCH(int, outcome);
        QFETCH(int, roadRuns);
        QFETCH(int, requests);
        QFETCH(QString, expected);
        QList<Reply> replies;
        for (int i = 0; i < statuses.size(); ++i)
            replies << (statuses[i] == 401 ? Reply::error(401, "Not authenticated")
                                           : Reply::json(QJsonObject{{"n", i + 1}}, statuses[i]));
        server.onRegex("*", "x(/.*)?|email/").sequence(replies);
        useHandler(AuthResult(outcome), "neu");
        QCOMPARE(calls()[function](), expected);
        QCOMPARE(roadCalls.load(), roadRuns);
        const QList<RecordedRequest> sent = server.requests();
        QCOMPARE(int(sent.size()), requests);
        // send_mail is left out because it carries no token. For the others the handler replaced
        // "tok" with "neu" between the two requests, so a header built once for both attempts
        // would still show the old one.
        if (requests == 2 && function != "send_mail") // token read anew for the repetition
            QCOMPARE(sent.at(1).bearerToken(), QString("neu"));
    }

    // Success is judged by the number alone: 399 still passes and 400 is the first failure. Of the
    // failing codes tried here, 401 is the one that runs the handler, which the two counts show.
    void checkResponseStatus()
    {
        useHandler(AuthResult::Renewed);
        HttpResponse r;
        // Sets the status and then checks it in one expression. The outer parentheses keep the
        // comma from being read as a separator of macro arguments.
        for (const int status : {200, 204, 399})
            QVERIFY((r.status = status, check_response_status(r)));
        for (const int status : {400, 404, 500})
            QVERIFY((r.status = status, !check_response_status(r)));
        QCOMPARE(roadCalls.load(), 0);
        r.status = 401;
        QVERIFY(!check_response_status(r));
        QCOMPARE(roadCalls.load(), 1);
    }

    // Two things must survive the repetition after a 401: the result has to be that of the second
    // answer, the 422, and the server's body has to stay readable in refusal, as an object when it
    // was JSON and as a string when it was plain text.
    void sendRequestKeepsTheRefusal()
    {
        server.on("POST", "remote-access/devices").sequence(
            {Reply::error(401, "Not authenticated"), Reply::error(422, "Name zu lang")});
        useHandler(AuthResult::Renewed, "neu");
        const ApiReply o = send_request("POST", "remote-access/devices", QJsonValue(QJsonObject{{"name", "x"}}));
        QVERIFY(!o.ok);
        QCOMPARE(o.http_status, 422);
        QCOMPARE(o.error(), QString("Name zu lang"));
        QCOMPARE(o.refusal.toObject().value("detail").toString(), QString("Name zu lang"));
        QCOMPARE(roadCalls.load(), 1);

        // A refusal in plain text stays readable; a success has none.
        server.on("PATCH", "patient/1", Reply::text("Validierung fehlgeschlagen", 422));
        QCOMPARE(send_request("PATCH", "patient/1", QJsonValue(QJsonObject{})).refusal.toString(),
                 QString("Validierung fehlgeschlagen"));
        server.on("GET", "ping", Reply::json(QJsonObject{}));
        QVERIFY(send_request("GET", "ping").refusal.isNull());

        // Moves the base URL to the closed port for the last part. A status of 0 then stands for
        // "no answer at all", which no reply from the server can give.
        config::update_config({{"base_url", QStringLiteral("http://127.0.0.1:%1/").arg(closed.port())}});
        const ApiReply down = send_request("GET", "health");
        QVERIFY(!down.ok);
        QCOMPARE(down.http_status, 0);
        QCOMPARE(down.error(), QString("Der Kalvoria-Server ist nicht erreichbar."));
    }

    // ------------------------------------------------------------ cache

    void cacheWithinTimeToLive()
    {
        // Held by reference because the hit count is read again and again while requests come in.
        // It is good until the routes are reset.
        auto& route = server.onRegex("GET", "settings/(system|calendar)/.*").reply(Reply::json(QJsonObject{{"scanpath", "/scan"}}));
        // A fixed clock lets the entry age by exact seconds without waiting.
        FixedClock clock(QDateTime(QDate(2026, 5, 4), QTime(8, 0)));
        set_clock(&clock);
        QCOMPARE(show(get_jsondata("settings/system", "ws1")), QString(R"({"scanpath":"/scan"})"));
        QCOMPARE(show(get_jsondata("settings/system", "ws1")), QString(R"({"scanpath":"/scan"})"));
        QCOMPARE(route.hits(), 1);
        get_jsondata("settings/system", "ws2"); // another key
        QCOMPARE(route.hits(), 2);
        get_jsondata("settings/calendar", "1"); // not in the table
        get_jsondata("settings/calendar", "1");
        QCOMPARE(route.hits(), 4);
        // The cache key is made of the arguments as passed, not of the final URL. The same address
        // written as one endpoint string is a different entry and asks the server again.
        get_jsondata("settings/system/ws1", ""); // same URL, other endpoint argument
        QCOMPARE(route.hits(), 5);

        // The entry for ws1 was stored at second 0. At 299 it is still served, so the count stays
        // at 5; one second later its age is 300 and it is fetched again, which makes 6. The limit
        // itself thus counts as expired.
        clock.advance_secs(299);
        get_jsondata("settings/system", "ws1");
        QCOMPARE(route.hits(), 5);
        clock.advance_secs(1); // 300 s old: expired
        get_jsondata("settings/system", "ws1");
        QCOMPARE(route.hits(), 6);
    }

    // A write does not touch the cached copy. The first read stores version 1 and the PATCH raises
    // the server to 2, but a new read still shows 1 until invalidate_cache() is called. Code that
    // writes and then needs fresh data must call it itself.
    void cacheKeepsOldCopyAcrossWrites()
    {
        int version = 1;
        server.onRegex("*", "settings/system/ws1", [&version](const RecordedRequest& r) {
            if (r.method == "PATCH")
                ++version;
            return Reply::json(QJsonObject{{"version", version}});
        });
        get_jsondata("settings/system", "ws1");
        QVERIFY(patch_jsondata("settings/system", "ws1", QJsonObject{{"name", "neu"}}).ok);
        QCOMPARE(show(get_jsondata("settings/system", "ws1")), QString(R"({"version":1})"));
        invalidate_cache("settings/system");
        QCOMPARE(show(get_jsondata("settings/system", "ws1")), QString(R"({"version":2})"));
    }

    // The 500 and the page give {} and are not stored, so each leads to a new request. The empty
    // list is a valid answer and is stored: the fourth read comes from the cache, the count stays
    // at 3, and the last, non-empty reply is left unused.
    void cacheStoresOnlySuccess()
    {
        auto& route = server.on("GET", "users").sequence(
            {Reply::error(500, "kaputt"), Reply::raw("<html>", "text/html"), Reply::json(QJsonArray{}),
             Reply::json(QJsonArray{{1}})});
        QCOMPARE(show(get_jsondata("users", "")), QString("{}"));
        QCOMPARE(show(get_jsondata("users", "")), QString("{}"));
        QCOMPARE(show(get_jsondata("users", "")), QString("[]")); // an empty answer is kept
        QCOMPARE(show(get_jsondata("users", "")), QString("[]"));
        QCOMPARE(route.hits(), 3);
    }

    // The argument is compared as plain text from the start of the endpoint, not by path segments,
    // so "settings/praxis" also drops "settings/praxismail/all". The counts follow: 4 for the
    // first fill, 2 more after the prefix, then 4 more once the whole cache is empty.
    void invalidateByPrefix()
    {
        auto& route = server.onRegex("GET", "(settings|users).*").reply(Reply::json(QJsonObject{}));
        const auto fill = [] {
            get_jsondata("settings/praxis", "1");
            get_jsondata("settings/praxismail/all", "");
            get_jsondata("settings/system", "ws1");
            get_jsondata("users", "");
        };
        fill();
        QCOMPARE(route.hits(), 4);
        invalidate_cache("settings/praxis");
        fill();
        QCOMPARE(route.hits(), 6); // praxis and praxismail asked again
        invalidate_cache();
        fill();
        QCOMPARE(route.hits(), 10);
    }

    // ------------------------------------------------------------ multipart

    void multipartAsReceived()
    {
        QTemporaryDir dir;
        // The blank in the name is on purpose; it has to arrive unchanged in the filename of the
        // part.
        const QString path = dir.filePath("Befund 1.pdf");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        const QByteArray pdf = "%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n";
        f.write(pdf);
        // Closed before the upload, so that buffered bytes are in the file when create_file opens
        // it.
        f.close();
        server.on("POST", "upload", Reply::json(QJsonObject{{"file", "x.pdf"}}, 201));

        // The extra fields cover the kinds of value a form may hold. The empty string and the null
        // are left out of the request, the number and the boolean are sent as text, and the list
        // is sent as one part with compact JSON.
        const UploadReply r = create_file(
            "upload", path,
            {{"patnum", 42}, {"desc", "Befund"}, {"leer", ""}, {"nichts", QJsonValue()}, {"icd_codes", QJsonArray{"I10", "E11"}},
             {"ai", false}});
        QVERIFY(r.ok);
        QCOMPARE(r.http_status, 201);
        QCOMPARE(r.file, QString("x.pdf"));
        const RecordedRequest req = server.lastRequest();
        QCOMPARE(req.header("Accept"), QByteArray("application/json"));
        QVERIFY(req.contentType().startsWith("multipart/form-data; boundary="));
        QStringList names;
        for (const auto& p : req.parts) {
            names << p.name;
            QVERIFY2(p.contentType.isEmpty(), qPrintable(p.name));
        }
        // The fields come in sorted order, as a JSON object holds them, followed by the file and
        // then its type. "leer" and "nichts" are missing.
        QCOMPARE(names, QStringList({"ai", "desc", "icd_codes", "patnum", "files", "type"}));
        QCOMPARE(req.part("ai")->data, QByteArray("false"));
        QCOMPARE(req.part("desc")->data, QByteArray("Befund"));
        QCOMPARE(req.part("icd_codes")->data, QByteArray(R"(["I10","E11"])"));
        QCOMPARE(req.part("patnum")->data, QByteArray("42"));
        QVERIFY(!req.part("desc")->hasFilename);
        QCOMPARE(req.part("files")->filename, QString("Befund 1.pdf"));
        QCOMPARE(req.part("files")->data, pdf);
        // The type travels like a file, with a filename of its own, while an ordinary field such
        // as desc has none.
        QVERIFY(req.part("type")->hasFilename);
        QCOMPARE(req.part("type")->filename, QString("type"));
        QCOMPARE(req.part("type")->data, QByteArray("application/pdf"));
    }

    void multipartType_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("type");
        // The length is given explicitly because the literal contains zero bytes, and a
        // constructor without it would stop at the first one. The content is that of a PNG image,
        // so it wins over the .pdf ending.
        QTest::newRow("content beats name") << "scan.pdf" << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)
                                            << QByteArray("image/png");
        // These four bytes match no known type, so the ending of the name decides. The last row
        // has no ending either and falls back to the general binary type.
        QTest::newRow("name when content says nothing") << "brief.docx" << QByteArray("\x01\x02\x03\x04", 4)
                                                        << QByteArray("application/vnd.openxmlformats-officedocument.wordprocessingml.document");
        QTest::newRow("neither") << "daten" << QByteArray("\x01\x02\x03\x04", 4) << QByteArray("application/octet-stream");
    }

    void multipartType()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, type);
        QTemporaryDir dir;
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        f.close();
        // The answer has to name an id or a file, otherwise create_file would not report success;
        // see uploadConfirmation_data.
        server.on("POST", "upload", Reply::json(QJsonObject{{"id", 7}}));
        QVERIFY(create_file("upload", f.fileName()).ok);
        QCOMPARE(server.lastRequest().part("type")->data, type);
    }

    // The failure is known before anything leaves the machine, so it is not an unknown outcome.
    // The message is compared by its beginning because the reason follows it.
    void missingFileSendsNothing()
    {
        const UploadReply r = create_file("upload", "/nonexistent/befund.pdf");
        QVERIFY(!r.ok);
        QVERIFY(!r.unknown());
        QVERIFY(r.error().startsWith("Die Datei lässt sich nicht lesen: "));
        QCOMPARE(server.requestCount(), 0);
    }

    // Stored is only what the server confirms by naming it; every other
    // 2xx leaves the caller with "Unerwartete Antwort des Servers.".
    void uploadConfirmation_data()
    {
        // Each row is an answer with a 2xx status; what differs is whether its body confirms the
        // stored file.
        QTest::addColumn<Reply>("answer");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("file");
        QTest::newRow("named file") << Reply::json(QJsonObject{{"message", "success"}, {"file", "scan.pdf"}}) << true
                                    << "scan.pdf";
        // An id alone is enough, also inside a list. The file name then stays empty, so a caller
        // must not take an empty name for a failure.
        QTest::newRow("id") << Reply::json(QJsonObject{{"id", 12}}, 201) << true << "";
        QTest::newRow("list with id") << Reply::json(QJsonArray{QJsonObject{{"id", 3}}}) << true << "";
        QTest::newRow("proxy page") << Reply::raw("<!DOCTYPE html><html><body>Anmeldung</body></html>", "text/html")
                                    << false << "";
        QTest::newRow("empty record") << Reply::json(QJsonObject{}) << false << "";
        QTest::newRow("empty list") << Reply::json(QJsonArray{}) << false << "";
        QTest::newRow("record naming nothing") << Reply::json(QJsonObject{{"message", "success"}}) << false << "";
        QTest::newRow("empty name") << Reply::json(QJsonObject{{"file", ""}}) << false << "";
        QTest::newRow("plain text") << Reply::text("OK") << false << "";
        QTest::newRow("empty 200") << Reply::empty(200) << false << "";
        QTest::newRow("no content") << Reply::empty(204) << false << "";
    }

    void uploadConfirmation()
    {
        QFETCH(Reply, answer);
        QFETCH(bool, stored);
        QFETCH(QString, file);
        QTemporaryDir dir;
        QFile f(dir.filePath("scan.pdf"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("%PDF-1.4 inhalt");
        f.close();
        server.on("POST", "patfiles", answer);
        const UploadReply r = create_file("patfiles", f.fileName());
        QCOMPARE(r.ok, stored);
        // An answer did arrive in each of these rows, so even a rejected one is a plain failure
        // and not an unknown outcome.
        QVERIFY(!r.unknown());
        if (stored) {
            QCOMPARE(r.file, file);
        } else {
            QCOMPARE(r.error(), QString("Unerwartete Antwort des Servers."));
            // The status stays 2xx on this kind of failure, so ok is what a caller has to look at,
            // not the number.
            QVERIFY(r.http_status >= 200 && r.http_status < 300);
        }
    }

    // No answer after the file had left is unknown (it may be stored); no
    // connection at all is a plain failure, safe to send again.
    void uploadWithoutAnswer()
    {
        QTemporaryDir dir;
        QFile f(dir.filePath("langsam.pdf"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("%PDF-1.4 inhalt");
        f.close();
        // The server waits 1500 ms and the client gives up after 300 ms. By then the file has been
        // sent, which is the case where nobody on this side can tell whether it was stored.
        useTimeouts(kShort);
        server.on("POST", "patfiles", Reply::json(QJsonObject{{"file", "langsam.pdf"}}).withDelay(1500));
        const UploadReply late = create_file("patfiles", f.fileName());
        QVERIFY(!late.ok);
        QVERIFY(late.timed_out);
        QVERIFY(late.unknown());
        QCOMPARE(server.requestsTo("POST", "patfiles").size(), 1); // never sent twice on its own
        // Back to the long limit, so that the second upload fails through the refused connection
        // and cannot run into the short time-out instead.
        useTimeouts(kLong);

        config::update_config({{"base_url", QStringLiteral("http://127.0.0.1:%1/").arg(closed.port())}});
        const UploadReply none = create_file("patfiles", f.fileName());
        QVERIFY(!none.ok);
        QVERIFY(!none.unknown());
        QCOMPARE(none.http_status, 0);
    }

    // ------------------------------------------------------------ 204 and error objects

    void emptyAnswer204()
    {
        // The same empty 204 gives different values: {} from delete_item and _record_api, but
        // {"success":true} from delete_jsondata, whose failures are null. For _record_api it
        // counts as success here because the method is DELETE; a GET with 204 is an error in
        // errorObjects_data.
        server.on("DELETE", "task/5", Reply::empty(204));
        QCOMPARE(show(delete_item("task", 5)), QString("{}"));
        QCOMPARE(show(delete_jsondata("task", 5)), QString(R"({"success":true})"));
        const ApiReply a = _record_api("DELETE", "task/5");
        QCOMPARE(show(a), QString("{}"));
        QCOMPARE(a.http_status, 204);
        QVERIFY(a.ok);
    }

    void errorObjects_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("path");
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("httpStatus");

        const QString unknown = R"({"error":"Der Kalvoria-Server kennt diese Funktion noch nicht. Bitte den Server aktualisieren."})";
        const QString html = "<html>";
        const Reply page = Reply::raw("<html>", "text/html", 500);
        // Ten rows that the three functions share word for word. The path is the same for all
        // three, as none of these outcomes depends on it.
        for (const char* f : {"_record_api", "_fax_api", "_impfpass_api"}) {
            const QString fn(f);
            QTest::newRow(qPrintable(fn + " 200")) << fn << "fax/a" << Reply::json(QJsonObject{{"a", 1}}) << R"({"a":1})" << 200;
            QTest::newRow(qPrintable(fn + " 201 list")) << fn << "fax/a" << Reply::json(QJsonArray{1}, 201) << "[1]" << 201;
            // A read needs an answer: neither a 204 nor an empty 200 is one.
            QTest::newRow(qPrintable(fn + " 204")) << fn << "fax/a" << Reply::empty(204)
                                                   << R"({"error":"Fehler 204 vom Server.","status":204})" << 204;
            // The error object carries a status key for an error code and for the 204, but not for
            // an unusable 200, a time-out or a dropped connection. The http_status field is
            // separate from it and still says 200 here.
            QTest::newRow(qPrintable(fn + " 200 empty")) << fn << "fax/a" << Reply::raw("", "application/json")
                                                         << R"({"error":"Unerwartete Antwort des Servers."})" << 200;
            QTest::newRow(qPrintable(fn + " 200 not JSON")) << fn << "fax/a" << Reply::raw("<html>", "text/html")
                                                            << R"({"error":"Unerwartete Antwort des Servers."})" << 200;
            QTest::newRow(qPrintable(fn + " timeout")) << fn << "fax/a" << Reply::json(QJsonObject{}).withDelay(1500)
                                                       << R"({"error":"Der Server hat nicht rechtzeitig geantwortet. Bitte erneut versuchen."})" << 0;
            QTest::newRow(qPrintable(fn + " dropped")) << fn << "fax/a" << Reply::dropConnection()
                                                       << R"({"error":"Der Kalvoria-Server ist nicht erreichbar."})" << 0;
            QTest::newRow(qPrintable(fn + " detail")) << fn << "fax/a" << Reply::error(409, "Läuft bereits")
                                                      << R"({"error":"Läuft bereits","status":409})" << 409;
            QTest::newRow(qPrintable(fn + " no detail")) << fn << "fax/a" << page
                                                         << R"({"error":"Fehler 500 vom Server.","status":500})" << 500;
            // An empty detail is treated like a missing one, so the caller gets the general text
            // with the number and not an empty message.
            QTest::newRow(qPrintable(fn + " empty detail")) << fn << "fax/a" << Reply::error(422, "")
                                                            << R"({"error":"Fehler 422 vom Server.","status":422})" << 422;
        }
        // _record_api replaces the server's 403 text with its own and adds no status key.
        // _impfpass_api keeps the server's words, as its rows below show.
        QTest::newRow("record 403") << "_record_api" << "x" << Reply::error(403, "Nur Admins")
                                    << R"({"error":"Dafür fehlt die Berechtigung."})" << 403;
        // A 404 is read as a server that lacks the function. The followups path is an exception:
        // there the server's own text is passed on with its status.
        QTest::newRow("record 404") << "_record_api" << "records/x" << Reply::error(404, "Not Found") << unknown << 404;
        QTest::newRow("record 404 followups") << "_record_api" << "records/7/followups/" << Reply::error(404, "Keine Vorschläge")
                                              << R"({"error":"Keine Vorschläge","status":404})" << 404;
        // A detail that is not a string is written into the message as compact JSON, which is why
        // its quotes appear escaped.
        QTest::newRow("record detail not text") << "_record_api" << "x"
                                                << Reply::json(QJsonObject{{"detail", QJsonArray{QJsonObject{{"msg", "falsch"}}}}}, 422)
                                                << "{\"error\":\"[{\\\"msg\\\":\\\"falsch\\\"}]\",\"status\":422}" << 422;
        QTest::newRow("fax 403") << "_fax_api" << "fax/a" << Reply::error(403, "x")
                                 << "{\"error\":\"Dafür fehlt die Berechtigung (nur Administratoren).\"}" << 403;
        // For _fax_api the path decides: a 404 under fax/ gives the message about the missing
        // function, while voicemail/1 keeps the server's text.
        QTest::newRow("fax 404 own path") << "_fax_api" << "fax/settings" << Reply::error(404, "Not Found") << unknown << 404;
        QTest::newRow("fax 404 other path") << "_fax_api" << "voicemail/1" << Reply::error(404, "Nicht gefunden")
                                            << R"({"error":"Nicht gefunden","status":404})" << 404;
        const QString noPass = R"({"error":"Der Kalvoria-Server kennt den Impfpass noch nicht. Bitte den Server aktualisieren.","status":404})";
        // _impfpass_api goes by the text of the 404. No body or the stock "Not Found" gives the
        // message about an outdated server, whereas a sentence such as "Patient unbekannt" is
        // passed on.
        QTest::newRow("impfpass 404 bare") << "_impfpass_api" << "impfpass/1" << Reply::empty(404) << noPass << 404;
        QTest::newRow("impfpass 404 Not Found") << "_impfpass_api" << "impfpass/1" << Reply::error(404, "Not Found") << noPass << 404;
        QTest::newRow("impfpass 404 server text") << "_impfpass_api" << "impfpass/1" << Reply::error(404, "Patient unbekannt")
                                                  << R"({"error":"Patient unbekannt","status":404})" << 404;
        QTest::newRow("impfpass 403 bare") << "_impfpass_api" << "impfpass/1" << Reply::json(QJsonObject{}, 403)
                                           << R"({"error":"Dafür fehlt die Berechtigung.","status":403})" << 403;
        QTest::newRow("impfpass 403 server text") << "_impfpass_api" << "impfpass/1" << Reply::error(403, "Nur Ärzte")
                                                  << R"({"error":"Nur Ärzte","status":403})" << 403;
        // Shows how a list of details becomes one line: an entry with msg gives that text, an
        // object without it its compact JSON, a string itself, and "; " joins them. The empty list
        // in the next row counts as no detail.
        QTest::newRow("impfpass detail list")
            << "_impfpass_api" << "impfpass/1"
            << Reply::json(QJsonObject{{"detail", QJsonArray{QJsonObject{{"msg", "Datum fehlt"}}, QJsonObject{{"loc", "x"}}, "frei"}}}, 422)
            << "{\"error\":\"Datum fehlt; {\\\"loc\\\":\\\"x\\\"}; frei\",\"status\":422}" << 422;
        QTest::newRow("impfpass empty list") << "_impfpass_api" << "impfpass/1"
                                             << Reply::json(QJsonObject{{"detail", QJsonArray{}}}, 422)
                                             << R"({"error":"Fehler 422 vom Server.","status":422})" << 422;
    }

    void errorObjects()
    {
        QFETCH(QString, function);
        QFETCH(QString, path);
        QFETCH(Reply, reply);
        QFETCH(QString, expected);
        QFETCH(int, httpStatus);
        server.on("*", path, reply);
        // The end of the row's name controls the short limit here and the expected timed_out
        // below, so renaming a time-out row changes what is tested.
        if (QByteArray(QTest::currentDataTag()).endsWith(" timeout"))
            useTimeouts(kShort);
        ApiReply a;
        // Called directly and not through calls(), because the path differs from row to row and
        // the reply's other fields are needed, not just its text.
        if (function == "_record_api")
            a = _record_api("GET", path, {}, {}, callTimeout);
        else if (function == "_fax_api")
            a = _fax_api("GET", path, {}, callTimeout);
        else
            a = _impfpass_api("GET", path, {}, callTimeout);
        QCOMPARE(show(a), expected);
        QCOMPARE(a.http_status, httpStatus);
        // Success is derived from the expected text: a row fails exactly when that text begins
        // with an error key, so the table needs no column for it.
        QCOMPARE(a.ok, !expected.startsWith(R"({"error")"));
        QCOMPARE(a.timed_out, QByteArray(QTest::currentDataTag()).endsWith(" timeout"));
    }

    void aiResponse_data()
    {
        // _handle_ai_response is fed with hand-made responses, so no request is involved. Status 0
        // stands for an empty optional, that is, for no response at all.
        QTest::addColumn<int>("status"); // 0: no response
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        QTest::newRow("none") << 0 << QByteArray() << R"({"error":"Verbindungsfehler zum Server"})";
        QTest::newRow("200") << 200 << QByteArray(R"({"text":"ok"})") << R"({"text":"ok"})";
        QTest::newRow("200 empty") << 200 << QByteArray("") << R"({"error":"Unerwartete Antwort des Servers.","status":200})";
        QTest::newRow("204") << 204 << QByteArray() << R"({"error":"Unerwartete Antwort des Servers.","status":204})";
        QTest::newRow("200 not JSON") << 200 << QByteArray("<html>") << R"({"error":"Unerwartete Antwort des Servers.","status":200})";
        // Just a 200 counts as success here. A 201 with a valid object goes down the error path,
        // and as that object has no detail, the general message is the result.
        QTest::newRow("201 is not success") << 201 << QByteArray(R"({"x":1})") << R"({"error":"Unbekannter KI-Fehler"})";
        QTest::newRow("detail") << 402 << QByteArray(R"({"detail":"KI-Guthaben aufgebraucht"})") << R"({"error":"KI-Guthaben aufgebraucht"})";
        QTest::newRow("object without detail") << 500 << QByteArray("{}") << R"({"error":"Unbekannter KI-Fehler"})";
        // A body that is not a JSON object cannot hold a detail, so the message gives the status
        // number. The list in the next row is valid JSON and still falls under the same rule.
        QTest::newRow("not an object") << 503 << QByteArray("Service Unavailable") << "{\"error\":\"Server-Fehler (HTTP 503)\"}";
        QTest::newRow("list") << 500 << QByteArray("[1]") << "{\"error\":\"Server-Fehler (HTTP 500)\"}";
    }

    void aiResponse()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        std::optional<HttpResponse> r;
        if (status) {
            r.emplace();
            r->status = status;
            // Filled in by hand, as no transport does it here; codes below 400 count as ok.
            r->ok = status < 400;
            r->content = body;
        }
        const ApiReply a = _handle_ai_response(r);
        QCOMPARE(show(a), expected);
        // Of the 200 rows, the one whose body is an object must succeed; the empty body and the
        // page must not.
        QCOMPARE(a.ok, status == 200 && body.startsWith('{'));
    }

    // Without a token the Authorization entry is missing from the list, while accept stays.
    void authHeaders()
    {
        QCOMPARE(_auth_headers(), HeaderList({{"accept", "application/json"}, {"Authorization", "Bearer tok"}}));
        config::set_access_token(QString());
        QCOMPARE(_auth_headers(), HeaderList({{"accept", "application/json"}}));
    }

    // ------------------------------------------------------------ redirects

    void redirectsStayOnTheOrigin()
    {
        // A redirect to an address on the same server is followed and still carries the token.
        server.on("GET", "alt", Reply::redirect(server.url("neu"), 302));
        server.on("GET", "neu", Reply::json(QJsonObject{{"hier", true}}));
        server.on("POST", "form", Reply::redirect("/danke", 303));
        server.on("GET", "danke", Reply::json(QJsonObject{{"danke", true}}));
        QCOMPARE(show(get_jsondata("alt", "")), QString(R"({"hier":true})"));
        QCOMPARE(server.lastRequest().bearerToken(), QString("tok"));
        // After a 303 the POST is continued as a GET without a body, so the record does not reach
        // the second address.
        QCOMPARE(show(post_jsondata("form", QJsonObject{{"a", 1}})), QString(R"({"danke":true})"));
        QCOMPARE(server.lastRequest().method, QString("GET"));
        QVERIFY(server.lastRequest().body.isEmpty());

        // A second server on the same machine differs by its port, which is enough to make it
        // another origin. The redirect to it is not followed: the caller gets the neutral {} and
        // the other server sees no request, so the token cannot reach it either.
        FakeServer other;
        QVERIFY(other.start());
        other.onRegex("*", ".*").reply(Reply::json(QJsonObject{{"fremd", true}}));
        server.on("GET", "weg", Reply::redirect(other.url("x"), 307));
        QCOMPARE(show(get_jsondata("weg", "")), QString("{}"));
        QCOMPARE(other.requestCount(), 0);
    }

    void requestHookSeesEveryHop()
    {
        server.on("GET", "alt", Reply::redirect(server.url("neu"), 302));
        server.on("GET", "neu", Reply::json(QJsonObject{}));
        QStringList seen;
        // The hook runs for each request of a redirect chain, not once per call. QVERIFY inside
        // the lambda leaves just the lambda, but the failure is still recorded. The hook holds a
        // reference to a local list and init() does not reset it, so it has to be removed before
        // the function ends.
        http::set_request_hook([&seen](CURL* handle, const QUrl& url) {
            QVERIFY(handle);
            seen << url.path();
        });
        get_jsondata("alt", "");
        // With the hook gone, the following read must not show up in the list, which therefore
        // ends at two paths.
        http::set_request_hook({});
        get_jsondata("neu", "");
        QCOMPARE(seen, QStringList({"/alt", "/neu"}));
    }

    // ------------------------------------------------------------ check_mail

    void checkMail_data()
    {
        // The answer is the word True for a usable address and otherwise a sentence that tells the
        // user what is wrong, so callers compare text and not a boolean.
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("answer");
        QTest::newRow("plain") << "anna.muster@praxis-nord.de" << "True";
        QTest::newRow("tag and digits") << "a+rezept_2@x.co" << "True";
        QTest::newRow("umlauts") << "jörg@müller-praxis.de" << "True";
        QTest::newRow("empty") << "" << "Die E-Mail-Adresse ist leer.";
        QTest::newRow("no at") << "anna.praxis.de" << "Die E-Mail-Adresse muss ein @-Zeichen enthalten.";
        QTest::newRow("two at") << "a@b@praxis.de" << "Die E-Mail-Adresse darf nur ein @-Zeichen enthalten.";
        QTest::newRow("nothing before") << "@praxis.de" << "Vor dem @-Zeichen fehlt der Name des Postfachs.";
        QTest::newRow("nothing after") << "anna@" << "Nach dem @-Zeichen fehlt der Domainname.";
        // A blank would be invisible between quotation marks, so it is named by its code point,
        // U+0020. Visible characters are quoted, as the next row shows.
        QTest::newRow("blank") << "anna muster@praxis.de"
                               << "Der Teil vor dem @-Zeichen enthält unzulässige Zeichen: U+0020.";
        QTest::newRow("bracket") << "anna(x)@praxis.de"
                                 << "Der Teil vor dem @-Zeichen enthält unzulässige Zeichen: „(“, „)“.";
        QTest::newRow("leading dot") << ".anna@praxis.de"
                                     << "Der Teil vor dem @-Zeichen darf nicht mit einem Punkt beginnen oder enden.";
        QTest::newRow("double dot") << "an..na@praxis.de"
                                    << "Der Teil vor dem @-Zeichen darf keine zwei Punkte hintereinander enthalten.";
        QTest::newRow("quoted") << "\"anna\"@praxis.de"
                                << "Adressen mit Anführungszeichen vor dem @-Zeichen werden nicht unterstützt.";
        // 65 characters, one more than the limit that the message names.
        QTest::newRow("local too long") << QString(65, 'a') + "@praxis.de"
                                        << "Der Teil vor dem @-Zeichen ist zu lang (höchstens 64 Zeichen).";
        QTest::newRow("no dot") << "anna@praxis" << "Der Domainname muss einen Punkt enthalten, zum Beispiel „praxis.de“.";
        QTest::newRow("domain chars") << "anna@pra_xis.de" << "Der Domainname enthält unzulässige Zeichen: „_“.";
        QTest::newRow("hyphen") << "anna@-praxis.de"
                                << "Ein Teil des Domainnamens darf nicht mit einem Bindestrich beginnen oder enden.";
        // The digits and dots would pass as a domain name by their characters; the ending "1" is
        // what rules the address out. In brackets the same address gets a message of its own.
        QTest::newRow("numeric ending") << "anna@192.0.2.1" << "Der Domainname endet nicht auf eine gültige Endung.";
        QTest::newRow("ip literal") << "anna@[192.0.2.1]" << "IP-Adressen statt eines Domainnamens werden nicht unterstützt.";
        // Well formed, but the endings test and localhost are reserved and cannot belong to a real
        // mailbox.
        QTest::newRow("reserved") << "anna@praxis.test"
                                  << "Der Domainname „praxis.test“ ist für besondere Zwecke reserviert und kann keine E-Mails empfangen.";
        QTest::newRow("localhost") << "anna@mail.localhost"
                                   << "Der Domainname „mail.localhost“ ist für besondere Zwecke reserviert und kann keine E-Mails empfangen.";
    }

    void checkMail()
    {
        QFETCH(QString, address);
        QFETCH(QString, answer);
        QCOMPARE(check_mail(address), answer);
        // The check works on the text alone and must not ask the server.
        QCOMPARE(server.requestCount(), 0);
    }

    // ------------------------------------------------------------ threads

    void manyThreads()
    {
        // Set after init(), so it replaces the long limit for these requests.
        set_interval_override("servcon.REQUEST_TIMEOUT", 5000); // about races, not time-outs
        std::atomic<int> settingsHits{0};
        server.on("GET", "settings/praxis/1", [&settingsHits](const RecordedRequest&) {
            ++settingsHits;
            return Reply::json(QJsonObject{{"name", "Praxis Nord"}});
        });
        server.onRegex("GET", "patientnum/(\\d+)", [](const RecordedRequest& r) {
            return Reply::json(QJsonObject{{"patnum", r.captures.value(0).toInt()}});
        });
        constexpr int kThreads = 8, kRounds = 40;
        // The threads just count mismatches. QCOMPARE in a worker would leave only its lambda, so
        // the result is checked in the test function after the join.
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &wrong] {
                for (int i = 0; i < kRounds; ++i) {
                    // Gives a number that no other thread uses, as 40 rounds stay below the step
                    // of 1000: thread 2 in round 5 asks for 2005. An answer that got mixed up
                    // between threads therefore shows as a wrong number.
                    const int patnum = t * 1000 + i;
                    if (get_jsondata("patientnum", patnum).toObject().value("patnum").toInt() != patnum)
                        ++wrong;
                    if (get_jsondata("settings/praxis", 1).toObject().value("name").toString() != "Praxis Nord")
                        ++wrong;
                    // True in rounds 9, 19, 29 and 39, which drops the shared entry four times per
                    // thread while others may be reading it.
                    if (i % 10 == 9)
                        invalidate_cache("settings/praxis");
                    // True in rounds 0, 15 and 30, so the token changes while requests of other
                    // threads are being built. Which token a request carried is not checked; the
                    // point is that reading and writing it at once does no harm.
                    if (i % 15 == 0)
                        config::set_access_token(QStringLiteral("tok-%1").arg(t));
                }
            });
        }
        // The threads use local variables of this function by reference, and destroying a
        // std::thread that was not joined ends the program, so the join has to come before the
        // checks, which may return early.
        for (auto& th : threads)
            th.join();
        QCOMPARE(wrong.load(), 0);
        int patientRequests = 0;
        for (const auto& r : server.requests())
            patientRequests += r.path.startsWith("/patientnum/");
        // No two calls ask for the same number, so the cache cannot save a request: 8 threads with
        // 40 rounds make exactly 320.
        QCOMPARE(patientRequests, kThreads * kRounds);
        QVERIFY(settingsHits.load() < kThreads * kRounds); // the cache answered the rest
    }

private:
    // Points to the static list in urls_data() and is null until that has run. QtTest calls the
    // data function before the rows, so urls() can rely on it.
    QList<Call>* m_calls = nullptr;
};

// Starts the tests with a QCoreApplication, so no display is needed. The moc output is included
// after it because the Q_OBJECT class is defined in a .cpp and not in a header.
QTEST_GUILESS_MAIN(TestServcon)
#include "test_servcon.moc"
