// A 2xx answer whose body is not the JSON the caller reads (a proxy's HTML
// page, an empty body) is a failure of every request function that reads
// one: the generic functions, the error-object families and a request
// function of each subsystem that reads its answer itself.

#include "administration/users/user_admin.h"
#include "archive/exchange/aw_api.h"
#include "communication/contacts/contact_api.h"
#include "communication/fax/fax_settings_api.h"
#include "core/net/api_request.h"
#include "core/net/form_request.h"
#include "core/net/servcon.h"
#include "core/net/shared_reads.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "forms/api/forms_api.h"
#include "forms/assistant/ai_api.h"
#include "patient/homevisit/homevisit_api.h"
#include "patient/overview/overview_api.h"
#include "tests/support/fakeserver.h"

#include <QJsonArray>
#include <QTest>

#include <functional>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

// Lets a Reply be a column of a test table, which stores its cells as QVariant. The macro has to
// stand outside any namespace.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// What a call made of the answer: success, and the message it carries.
struct Seen {
    // Starts as a failure without text; the text stays empty for functions whose failure value has
    // no message.
    bool ok = false;
    QString error;
};
using Call = std::function<Seen()>;

Seen of(const servcon::ApiReply& r)
{
    return {r.ok, r.error()};
}

// For functions that return a plain object and report a failure in its "error" key. An object
// without that key counts as a success, even an empty one, so a function that lost its error would
// fail the test.
Seen of_error_key(const QJsonObject& o)
{
    return {!o.contains(QStringLiteral("error")), o.value(QStringLiteral("error")).toString()};
}

constexpr auto kShort = std::chrono::milliseconds(2000);

// The message expected wherever a 2xx answer has an unusable body and the function can pass a text
// on.
const QString kUnexpected = QStringLiteral("Unerwartete Antwort des Servers.");

// One object and one array, so that a test can offer the wrong kind of JSON as well as the right
// one.
const QJsonObject kRecord{{"id", 7}, {"name", "Muster"}};
const QJsonArray kList{QJsonObject{{"id", 7}}};

} // namespace

// Needed for the table column that holds the calls, as for Reply above; it must follow the
// definition of the alias.
Q_DECLARE_METATYPE(Call)

class TestAnswerRule : public QObject {
    Q_OBJECT

    FakeServer server;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        // Set before init() first stores an access token.
        set_secret_store(std::make_shared<MemorySecretStore>());
        logging::set_stderr_enabled(false);
    }

    void init()
    {
        // The reset comes first because the server address and the token are set on top of it.
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        // Rows share paths such as "x", so an answer cached by one row could otherwise be served
        // to the next.
        servcon::invalidate_cache();
        servcon::set_unauthorized_handler({});
        server.resetRoutes();
        server.clearLog();
    }

    // Each row names the route the fake server answers, a good reply, and a call that reduces the
    // function's result to Seen. The last column is true for PATCH, PUT and DELETE rows, where an
    // empty body means that the change was made; GET and POST rows need a body.
    void notTheJsonAskedFor_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<Reply>("good");
        QTest::addColumn<Call>("call");
        QTest::addColumn<QString>("message"); // empty: the function's failure value carries none
        QTest::addColumn<bool>("emptyIsSuccess");

        using namespace servcon;
        // Without the last two arguments a row expects a failure without text and treats an empty
        // body as a failure. The lambdas capture nothing and run later, in the test itself, once
        // the route is set.
        const auto row = [](const char* name, const char* method, const char* path, const Reply& good, Call call,
                            const QString& message = QString(), bool emptyOk = false) {
            QTest::newRow(name) << QString(method) << QString(path) << good << call << message << emptyOk;
        };

        // core/net: the generic functions, by their failure values
        row("get_jsondata", "GET", "x", Reply::json(kRecord),
            [] { return Seen{get_jsondata("x", "") == QJsonValue(kRecord), {}}; });
        // The route ends in a slash although the call passes "x": the function adds it. Comparing
        // with the full list means that any failure value, whatever it is, counts as not ok.
        row("get_jsonpaged", "GET", "x/", Reply::json(kList),
            [] { return Seen{get_jsonpaged("x") == QJsonValue(kList), {}}; });
        row("get_jsontruepaged", "GET", "x", Reply::json(kList),
            [] { return Seen{get_jsontruepaged("x") == QJsonValue(kList), {}}; });
        // The two arguments are joined to the path "x/1".
        row("get_truepaged", "GET", "x/1", Reply::json(kList),
            [] { return Seen{get_truepaged("x", "1") == QJsonValue(kList), {}}; });
        row("get_jsondata_long", "GET", "x", Reply::json(kRecord),
            [] { return Seen{get_jsondata_long("x", "", kShort).has_value(), {}}; });
        row("post_jsondata", "POST", "x", Reply::json(kRecord),
            [] { return Seen{post_jsondata("x", "", kRecord).has_value(), {}}; });
        // A failure has to come back as an object with an "error" key; toObject() turns any other
        // kind of value into an empty object, which would pass for a success.
        row("post_jsondata_long", "POST", "x", Reply::json(kRecord),
            [] { return of_error_key(post_jsondata_long("x", "", kRecord, kShort).toObject()); },
            kUnexpected);
        row("delete_jsondata", "DELETE", "x/1", Reply::json(kRecord),
            [] { return Seen{delete_jsondata("x", "1").has_value(), {}}; }, QString(), true);
        // The kind of JSON is demanded here by expect(), applied to the reply; the get_json rows
        // further down need no such step.
        row("get_data", "GET", "x", Reply::json(kRecord),
            [] { return of(get_data("x").expect(Expect::Object)); }, kUnexpected);
        row("send_request", "POST", "x", Reply::json(kRecord),
            [] { return of(send_request("POST", "x", kRecord).expect(Expect::Object)); }, kUnexpected);
        // Same function as in the row above, but the method decides: an empty body is a failure
        // for POST and a success for PATCH.
        row("send_request PATCH", "PATCH", "x", Reply::json(kRecord),
            [] { return of(send_request("PATCH", "x", kRecord).expect(Expect::Object)); },
            kUnexpected, true);
        // core/net: the generic functions to JSON routes, by their replies
        row("get_json", "GET", "x", Reply::json(kRecord), [] { return of(get_json("x", "")); }, kUnexpected);
        // The list has to be asked for explicitly, while the row above gets its record without
        // naming a kind.
        row("get_json list", "GET", "x", Reply::json(kList), [] { return of(get_json("x", "", Expect::Array)); },
            kUnexpected);
        row("get_file", "GET", "x/", Reply::json(kList), [] { return of(get_file("x", "a")); }, kUnexpected);
        row("post_data", "POST", "x", Reply::json(kRecord), [] { return of(post_data("x", kRecord)); }, kUnexpected);
        // Takes the id before the path, the reverse of patch_jsondata below; both end up at "x/1".
        row("create_jsondata", "POST", "x/1", Reply::json(kRecord),
            [] { return of(create_jsondata("1", "x", kRecord)); }, kUnexpected);
        row("patch_jsondata", "PATCH", "x/1", Reply::json(kRecord),
            [] { return of(patch_jsondata("x", "1", kRecord)); }, kUnexpected, true);
        row("patch_data", "PATCH", "x", Reply::json(kRecord), [] { return of(patch_data("x", kRecord)); },
            kUnexpected, true);
        row("patch", "PATCH", "x/1", Reply::json(kRecord), [] { return of(patch("x", "1")); }, kUnexpected, true);
        row("patch2", "PATCH", "x/1", Reply::json(kRecord), [] { return of(patch2("x", "1", 42)); }, kUnexpected,
            true);
        row("put_jsondata", "PUT", "x", Reply::json(kRecord), [] { return of(put_jsondata("x", kRecord)); },
            kUnexpected, true);
        row("delete_data", "DELETE", "x", Reply::json(kRecord), [] { return of(delete_data("x")); }, kUnexpected,
            true);
        row("delete_item", "DELETE", "x/1", Reply::json(kRecord), [] { return of(delete_item("x", "1")); },
            kUnexpected, true);
        // The function supplies the path itself, so the route has to be "email/".
        row("send_mail", "POST", "email/", Reply::json(kRecord), [] { return of(send_mail(kRecord)); }, kUnexpected);
        // The request is a form, but its answer is still read as JSON and held to the same rule.
        row("send_form", "POST", "x", Reply::json(kRecord),
            [] { return of(send_form("x", {{QStringLiteral("a"), QStringLiteral("1")}})); }, kUnexpected);
        row("send_request_once", "GET", "x", Reply::json(kRecord), [] { return of(send_request_once("GET", "x")); },
            kUnexpected);
        // core/net: the error-object families and the calendar's request
        row("_record_api GET", "GET", "x", Reply::json(kRecord), [] { return of(_record_api("GET", "x", {}, {}, kShort)); },
            kUnexpected);
        row("_record_api POST", "POST", "x", Reply::json(kRecord),
            [] { return of(_record_api("POST", "x", {}, kRecord, kShort)); }, kUnexpected);
        // Differs from the POST row above in the last column: an empty answer to a DELETE is a
        // success.
        row("_record_api DELETE", "DELETE", "x", Reply::json(kRecord),
            [] { return of(_record_api("DELETE", "x", {}, {}, kShort)); }, kUnexpected, true);
        row("_fax_api", "GET", "fax/x", Reply::json(kRecord), [] { return of(_fax_api("GET", "fax/x", {}, kShort)); },
            kUnexpected);
        row("_impfpass_api", "GET", "x", Reply::json(kRecord), [] { return of(_impfpass_api("GET", "x", {}, kShort)); },
            kUnexpected);
        row("post_ai", "POST", "x", Reply::json(kRecord),
            [] { return of(post_ai("x", kRecord)); }, kUnexpected);
        row("_api GET", "GET", "calendar/x", Reply::json(kList),
            [] {
                // This function returns the status and body instead of an ApiReply, so the message
                // is built from the two, and only for a failure.
                const ApiAnswer a = _api("GET", "calendar/x");
                return Seen{a.ok(), a.ok() ? QString() : _error_text(a.status, a.body)};
            },
            kUnexpected);
        row("_api POST", "POST", "calendar/x", Reply::json(kRecord),
            [] {
                const ApiAnswer a = _api("POST", "calendar/x", {}, kRecord);
                return Seen{a.ok(), a.ok() ? QString() : _error_text(a.status, a.body)};
            },
            kUnexpected);
        // The result is a bare list in which a failure looks like "no users". The good reply
        // therefore has an entry, so that a non-empty list proves success.
        row("shared users_all", "GET", "users/all", Reply::json(kList),
            [] { return Seen{!shared::users_all().isEmpty(), {}}; });

        // archive
        row("archive aw _call", "GET", "admin/aw/status", Reply::json(kRecord),
            [] {
                // The archive has its own result type with public fields, copied into Seen as they
                // are.
                const aw::CallResult r = aw::_call("GET", "admin/aw/status");
                return Seen{r.ok, r.error};
            },
            kUnexpected);
        // patient
        row("patient import_bmp", "POST", "patients/7/medications/bmp", Reply::json(kRecord),
            [] { return of_error_key(import_bmp(7, "<MP v=\"028\"/>", false)); }, kUnexpected);
        // The good reply has the shape this route's caller reads, a file count, and not the
        // general record.
        row("patient start_patient_tagging", "POST", "ai/batch/start", Reply::json(QJsonObject{{"file_count", 2}}),
            [] { return of_error_key(start_patient_tagging(7)); }, kUnexpected);
        // The list is wrapped in an object under "current", unlike the home visits below, which
        // arrive as a bare list.
        row("patient patient_medications", "GET", "patients/7/medications", Reply::json(QJsonObject{{"current", kList}}),
            [] { return of(patient_medications(7, false)); }, kUnexpected);
        row("patient patient_home_visits", "GET", "patients/7/home-visits", Reply::json(kList),
            [] { return of(patient_home_visits(7)); }, kUnexpected);
        // forms
        row("forms get_form_categories", "GET", "forms/categories", Reply::json(kList),
            [] { return Seen{forms::get_form_categories().has_value(), {}}; });
        row("forms ai_generate_form", "POST", "forms/ai/generate", Reply::json(QJsonObject{{"form", kRecord}}),
            [] { return of(forms::servcon::ai_generate_form("Anamnese")); }, kUnexpected);
        // communication
        row("communication fax_config", "GET", "fax/config", Reply::json(kRecord), [] { return of(fax::fax_config()); },
            kUnexpected);
        // The matches are taken out of the object; as with the user list, only a non-empty result
        // can be told from a failure.
        row("communication contact_matches", "POST", "contacts/matches", Reply::json(QJsonObject{{"matches", kList}}),
            [] { return Seen{!contacts::contact_matches(kRecord).isEmpty(), {}}; });
        // administration
        row("administration users_with_role", "GET", "usersrole/arzt", Reply::json(kList),
            [] { return Seen{useradmin::users_with_role("arzt").has_value(), {}}; });
    }

    void notTheJsonAskedFor()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(Reply, good);
        QFETCH(Call, call);
        QFETCH(QString, message);
        QFETCH(bool, emptyIsSuccess);

        server.on(method, path, good);
        // Shows first that route and call fit together. Without it a mistyped path would also fail
        // and make the bad replies look correctly refused.
        QVERIFY2(call().ok, "the server's own answer is a success");

        // An HTML page is a failure for every row; the empty body follows the row's own column. It
        // is declared as JSON, so the content type alone cannot give it away.
        const struct {
            const char* what;
            Reply reply;
            bool success;
        } bad[] = {
            {"HTML page", Reply::raw("<!DOCTYPE html><html><body>Proxy-Fehler</body></html>", "text/html"), false},
            {"empty body", Reply::raw("", "application/json"), emptyIsSuccess},
        };
        for (const auto& b : bad) {
            // Drops an answer the good call may have left behind; a cached success would hide the
            // bad body.
            servcon::invalidate_cache();
            server.resetRoutes();
            server.on(method, path, b.reply);
            const Seen seen = call();
            QVERIFY2(seen.ok == b.success, b.what);
            // Functions whose failure value has no text are checked for success or failure only.
            if (!b.success && !message.isEmpty())
                QCOMPARE(seen.error, message);
        }
    }

    // The kind of JSON counts too: a list where a record belongs is no record.
    void anotherKindOfJson()
    {
        server.on("GET", "x", Reply::json(kList));
        // The list is valid JSON with status 200, so the refusal comes from expect() alone. The
        // status stays 200 beside the error, which keeps this case apart from an HTTP error.
        const servcon::ApiReply a = servcon::_record_api("GET", "x").expect(servcon::Expect::Object);
        QVERIFY(!a.ok);
        QCOMPARE(a.error(), kUnexpected);
        QCOMPARE(a.http_status, 200);
        // The same answer passes when a list is asked for, so the route itself is not at fault.
        QVERIFY(servcon::_record_api("GET", "x").expect(servcon::Expect::Array).ok);

        server.on("GET", "fax/config", Reply::json(kList));
        // Here the caller states no kind: fax_config() itself insists on an object.
        QCOMPARE(fax::fax_config().error(), kUnexpected);
        // The reverse case, a record where a list belongs.
        server.on("GET", "y", Reply::json(kRecord));
        QVERIFY(!servcon::send_request("GET", "y").expect(servcon::Expect::Array).ok);
    }

    // A 204 is the success of a write, never of a read.
    void noContent()
    {
        // The star stands for any method, so one route serves the POST, DELETE and GET calls
        // below.
        server.on("*", "x", Reply::empty(204));
        QVERIFY(servcon::_record_api("POST", "x", {}, kRecord).ok);
        QVERIFY(servcon::_record_api("DELETE", "x").ok);
        const servcon::ApiReply read = servcon::_record_api("GET", "x");
        // The text names the status, unlike the message for an unusable body: a 204 to a read is
        // reported by its number.
        QCOMPARE(read.error(), QString("Fehler 204 vom Server."));
        QVERIFY(servcon::_api("DELETE", "x").ok());
        QVERIFY(!servcon::_api("GET", "x").ok());
        // With no body to return, the function supplies {"success": true} itself. If it returned
        // nothing, value_or() would give a null value and the comparison would fail without
        // reading an empty optional.
        QCOMPARE(servcon::delete_jsondata("x").value_or(QJsonValue()), QJsonValue(QJsonObject{{"success", true}}));
    }
    // A read that failed is never an empty record: the reply says which.
    void aFailedReadIsNoEmptyList_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        // The only success among the rows: an empty list the server really sent, with no error
        // text.
        QTest::newRow("empty list") << Reply::json(QJsonArray{}) << true << QString();
        QTest::newRow("proxy page") << Reply::raw("<html>Anmeldung</html>", "text/html") << false << kUnexpected;
        // The body is HTML as in the row above, but the status is 502, so the message names the
        // status and not the unexpected content.
        QTest::newRow("server error") << Reply::raw("<html>Bad Gateway</html>", "text/html", 502) << false
                                      << QString("Fehler 502 vom Server.");
        // A detail sent by the server takes the place of the general "Fehler 503" text.
        QTest::newRow("detail") << Reply::error(503, "Wartung") << false << QString("Wartung");
        // The connection ends without any HTTP status, which gives the message for an unreachable
        // server.
        QTest::newRow("no answer") << Reply::dropConnection() << false
                                   << QString("Der Kalvoria-Server ist nicht erreichbar.");
    }

    void aFailedReadIsNoEmptyList()
    {
        QFETCH(Reply, reply);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        server.on("GET", "users/all", reply);
        // The two parts are joined to "users/all", the route set above.
        const servcon::ApiReply read = servcon::get_json("users", "all", servcon::Expect::Array);
        QCOMPARE(read.ok, ok);
        QCOMPARE(read.error(), error);
        // The value is compared only for a success; for a failure the flag and the message are
        // what count.
        if (ok)
            QCOMPARE(read.value, QJsonValue(QJsonArray{}));
    }
};

QTEST_MAIN(TestAnswerRule)
#include "test_answer_rule.moc"
