// The seeded demo server, in-process and as the program.

#include "curlclient.h"
#include "tests/support/fakeserver.h"
#include "communication/chat/chat_protocol.h"
#include "tools/demo_server/demo_backup.h"
#include "tools/demo_server/demo_calendar.h"
#include "tools/demo_server/demo_ical.h"
#include "tools/demo_server/demo_forms.h"
#include "tools/demo_server/demo_store.h"
#include "tools/demo_server/demo_chat.h"
#include "tools/demo_server/demo_testseam.h"
#include "tools/demo_server/demo_writeseam.h"
#include "tools/demo_server/demodata.h"
#include "patient/travel/travel_model.h"
#include "communication/exchange/exchange_connector.h"
#include "communication/mailops/mail_send.h"
#include "tests/communication/mail/dovecot_fixture.h"
#include "tests/communication/mail/mail_fixtures.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace quendal::test;

namespace {

// A body that is not JSON gives a null document, whose object() and array() are empty. Comparisons
// with expected values then fail in the calling test instead of crashing it.
QJsonDocument jsonOf(const CurlResult &r)
{
    return QJsonDocument::fromJson(r.body);
}

// Counts page objects in the raw file. The lookahead keeps the page tree's "/Type /Pages" out: a
// file with one tree node and two pages gives 2. Latin-1 maps each byte to one character, so
// binary streams pass through the conversion without loss.
int pdfPageCount(const QByteArray &pdf)
{
    static const QRegularExpression page(QStringLiteral("/Type\\s*/Page(?!s)"));
    return int(QString::fromLatin1(pdf).count(page));
}

} // namespace

// Qt Test runs the slots in the order of their declaration, and most of them share one server and
// one data folder, so what a test changes is there for the later ones. Tests that need another
// clock, a restart or a clean set of routes build servers of their own; the program tests start
// the real executable through startProgram() and end it with stopProgram(). Moving a test can
// change the counts and the session another one relies on.
class TestDemoServer : public QObject {
    Q_OBJECT

private:
    // Declared before the server, so it is destroyed after it: the folder is removed once the
    // server that works on it is gone. The program tests put their data folders below it.
    QTemporaryDir dataDir;
    FakeServer server;
    // Carries the Authorization header that get() and send() use. Tests that need another role
    // replace the whole request; whatever they leave here is the session of the next test.
    CurlRequest authed;

    // The path is relative to the server's base address and may carry a query. The default request
    // supplies the GET method and the timeout of 5000 ms, so a route that hangs ends as a curl
    // error with no HTTP status.
    CurlResult get(const QString &path) { return curlRequest(server.url(path), authed); }
    // post() prepares body and content type, then the verb is overwritten: PATCH, PUT and DELETE
    // go out with the same JSON body. The session's headers are appended and not assigned, since
    // an assignment would drop the Content-Type. An empty object is still sent as "{}".
    CurlResult send(const QByteArray &method, const QString &path, const QJsonObject &body)
    {
        CurlRequest r = CurlRequest::post(QJsonDocument(body).toJson(QJsonDocument::Compact), "application/json");
        r.method = method;
        r.headers += authed.headers;
        return curlRequest(server.url(path), r);
    }

private Q_SLOTS:
    // Seeding comes before start(), so the routes and accounts are in place when the first request
    // arrives. If a check fails here, Qt Test does not run the test functions, which would
    // otherwise all fail for the same reason.
    void initTestCase()
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        QVERIFY(dataDir.isValid());
        QString error;
        // The second option is the password that the seeded accounts take in loginEveryRole().
        // State keeping is not asked for here; the restart tests set keepState on options of their
        // own.
        QVERIFY2(quendal::demo::seedDemoServer(server, {dataDir.path(), "test-pw"}, &error), qPrintable(error));
        QVERIFY(server.start());
    }

    void cleanupTestCase() { curl_global_cleanup(); }

    void loginEveryRole_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("role");
        QTest::newRow("admin") << "admin" << "admin";
        QTest::newRow("arzt") << "arzt" << "arzt";
        QTest::newRow("mfa") << "mfa" << "mfa";
        // The last row decides the session left in authed: helfer's token serves get() and send()
        // in the tests below, up to serverVersionAfterUpdate(), which takes an administrator's.
        QTest::newRow("helfer") << "helfer" << "helfer";
    }

    void loginEveryRole()
    {
        QFETCH(QString, username);
        QFETCH(QString, role);

        // The wrong password is tried first. Without this check a server that accepts any password
        // would pass the rest of the test.
        QCOMPARE(curlRequest(server.url("login"), CurlRequest::form({{"username", username}, {"password", "demo"}}))
                     .status,
                 401L);
        const CurlResult login =
            curlRequest(server.url("login"), CurlRequest::form({{"username", username}, {"password", "test-pw"}}));
        QCOMPARE(login.status, 200L);
        const QString token = jsonOf(login).object().value("access_token").toString();
        // Starting from an empty request drops the header of the row before; appending alone would
        // send two Authorization lines, one for each role.
        authed = CurlRequest();
        authed.headers << "Authorization: Bearer " + token.toLatin1();

        const QJsonObject user = jsonOf(get("username/" + username)).object();
        QCOMPARE(user.value("role").toString(), role);
        // Tells an absent id from one that is there with any value, which a comparison with a
        // converted default such as 0 could not do.
        QVERIFY(!user.value("id").isUndefined());
        const QJsonObject perms = jsonOf(get("settings/permissions/me")).object();
        QVERIFY(perms.value("permissions").isObject());
    }

    // The roads the client's windows walk beyond documents: the hand-over
    // labels, patient updates, colour tags, preferences, the user directory.
    void practiceRoutes()
    {
        QCOMPARE(jsonOf(get("bdtcodes/")).object().value("3000").toString(), QString("Patientennummer"));

        // A PATCH merges into the record: the mobile number changes while the name, which was not
        // sent, reads as before. The rating below is the exception to that rule.
        QCOMPARE(send("PATCH", "patient/1002", {{"mobil", "0170 1234567"}}).status, 200L);
        QCOMPARE(jsonOf(get("patientnum/1002")).object().value("mobil").toString(), QString("0170 1234567"));
        QCOMPARE(jsonOf(get("patientnum/1002")).object().value("name").toString(), QString("Schmidt"));
        // A change that leaves the rating out resets it, as on a practice server.
        QCOMPARE(send("PATCH", "patient/1002", {{"rating", 4}}).status, 200L);
        QCOMPARE(jsonOf(get("patientnum/1002")).object().value("rating").toInt(), 4);
        QCOMPARE(send("PATCH", "patient/1002", {{"phone", "07661 1"}}).status, 200L);
        QCOMPARE(jsonOf(get("patientnum/1002")).object().value("rating").toInt(), 0);
        QCOMPARE(send("PATCH", "patient/4711", {{"name", "Neu"}}).status, 404L);
        // The same path with the two verbs: PATCH on an unknown number is 404 and creates nothing,
        // the first POST creates the patient, and a second POST on the number now taken is 409
        // instead of an overwrite.
        QCOMPARE(send("POST", "patient/4711", {{"name", "Neu"}, {"prename", "Nora"}}).status, 200L);
        QCOMPARE(jsonOf(get("patientnum/4711")).object().value("prename").toString(), QString("Nora"));
        QCOMPARE(send("POST", "patient/4711", {{"name", "Doppelt"}}).status, 409L);

        const QJsonArray tags = jsonOf(get("color-tags")).array();
        QVERIFY(tags.size() >= 2);
        // The id comes from the server's own list, so the test does not depend on how the seed
        // numbers its tags. The counterexample 999 below has to stay outside that list.
        const int tag = tags.at(1).toObject().value("id").toInt();
        QCOMPARE(send("POST", "color-tags/assign", {{"color_tag_id", tag}, {"item_type", "document"}, {"item_id", 7}}).status,
                 200L);
        QCOMPARE(send("POST", "color-tags/assign", {{"color_tag_id", 999}, {"item_type", "document"}, {"item_id", 7}}).status,
                 404L);
        // The answer is keyed by item id as text. After the assignment to document 7, "7" holds
        // one tag and "8" reads as an empty array; after the removal "7" reads as empty too.
        QJsonObject bulk =
            jsonOf(send("POST", "color-tags/items/bulk", {{"item_type", "document"}, {"item_ids", QJsonArray{7, 8}}})).object();
        QCOMPARE(bulk.value("7").toArray().size(), 1);
        QCOMPARE(bulk.value("7").toArray().at(0).toObject().value("id").toInt(), tag);
        QCOMPARE(bulk.value("8").toArray().size(), 0);
        QCOMPARE(send("POST", "color-tags/remove", {{"color_tag_id", tag}, {"item_type", "document"}, {"item_id", 7}}).status,
                 200L);
        bulk = jsonOf(send("POST", "color-tags/items/bulk", {{"item_type", "document"}, {"item_ids", QJsonArray{7}}})).object();
        QCOMPARE(bulk.value("7").toArray().size(), 0);

        QCOMPARE(send("PATCH", "settings/user-preferences", {{"language", "en"}}).status, 200L);
        QCOMPARE(jsonOf(get("settings/user-preferences")).object().value("preferences").toObject().value("language").toString(),
                 QString("en"));
        // A second session beside the one in authed. issueToken() gives a token for an account
        // without going through the login route, which lets a test act as several users at once.
        CurlRequest other;
        other.headers << "Authorization: Bearer " + server.issueToken("arzt").toLatin1();
        const QJsonObject others = QJsonDocument::fromJson(curlRequest(server.url("settings/user-preferences"), other).body).object();
        QVERIFY(others.value("preferences").toObject().isEmpty()); // each user has their own

        QCOMPARE(jsonOf(get("users/all")).array(), jsonOf(get("users")).array());
        for (const QJsonValue &k : jsonOf(get("doc-keywords")).array())
            QVERIFY(!k.toObject().value("name").toString().isEmpty());
    }

    // One letterhead for the practice: read by everyone, changed by admins only.
    // The calendar's server rules: a collision is answered 409 with the
    // entries unless forced; other users' private entries read "Gebucht";
    // only doctors and administrators decide; the holiday feed needs no login.
    void calendarRules()
    {
        // Sends one request as the given user without touching authed. GET and DELETE go without a
        // body; the others carry the object as JSON. The token is issued anew for each call.
        const auto as = [this](const QString &user, const QByteArray &method, const QString &path, const QJsonObject &body) {
            CurlRequest r = method == "GET" || method == "DELETE"
                                ? CurlRequest()
                                : CurlRequest::post(QJsonDocument(body).toJson(QJsonDocument::Compact), "application/json");
            r.method = method;
            r.headers << "Authorization: Bearer " + server.issueToken(user).toLatin1();
            return curlRequest(server.url(path), r);
        };
        // The collision checks are tied to the current day: the seeded meeting is expected to
        // overlap 12:45 to 13:00 today, and the doctor's home visit 11:40 to 11:50.
        const QString today = QDate::currentDate().toString(Qt::ISODate);
        const QJsonObject overlap{{"title", "Rückruf"}, {"user", "mfa"}, {"start_date", today + "T12:45:00"},
                                  {"end_date", today + "T13:00:00"}};
        const CurlResult refused = as("mfa", "POST", "calendar/appointments", overlap);
        QCOMPARE(refused.status, 409L);
        QJsonArray conflicts; // on a holiday or closed day the practice's closing collides too
        for (const QJsonValue &c : jsonOf(refused).object().value("conflicts").toArray())
            if (c.toObject().value("kind").toString() != "closed")
                conflicts.append(c);
        QCOMPARE(conflicts.size(), 1);
        QCOMPARE(conflicts.first().toObject().value("title").toString(), QString("Teambesprechung"));
        // The same body again, now with force: the collision no longer stops it, and the entry is
        // stored. Its id is kept for the two deletions further down, and created_by has to name
        // the session's user.
        const CurlResult forced = as("mfa", "POST", "calendar/appointments?force=true", overlap);
        QCOMPARE(forced.status, 201L);
        const int id = jsonOf(forced).object().value("id").toInt();
        QCOMPARE(jsonOf(forced).object().value("created_by").toString(), QString("mfa"));

        // Without this flag the loop would also pass on a list with no private entry in it, and
        // the masking would go unchecked.
        bool seen_private = false;
        for (const QJsonValue &v : jsonOf(as("mfa", "GET", "calendar/appointments/", {})).array())
            if (v.toObject().value("is_private").toBool()) {
                seen_private = true;
                QCOMPARE(v.toObject().value("title").toString(), QString("Gebucht"));
                QVERIFY(v.toObject().value("description").toString().isEmpty());
            }
        QVERIFY(seen_private);

        // The request claims to be approved already. It lies 40 to 41 days ahead, and the answer
        // has to put the status back to requested, since approval goes through the decision route.
        const QJsonObject leave{{"title", "Urlaub"}, {"user", "mfa"}, {"is_vacation", true}, {"is_all_day", true},
                                {"vacation_type", "Urlaub"}, {"absence_status", "Genehmigt"},
                                {"start_date", QDate::currentDate().addDays(40).toString(Qt::ISODate) + "T00:00:00"},
                                {"end_date", QDate::currentDate().addDays(41).toString(Qt::ISODate) + "T23:59:59"}};
        const CurlResult asked = as("mfa", "POST", "calendar/appointments", leave);
        QCOMPARE(asked.status, 201L);
        QCOMPARE(jsonOf(asked).object().value("absence_status").toString(), QString("Beantragt")); // not the client's word
        const QString decision = QString("calendar/appointments/%1/decision").arg(jsonOf(asked).object().value("id").toInt());
        // Three attempts on one request, from refused to accepted: the role is wrong (403), the
        // role is right but the word is not a known status (422), both are right. The last one
        // would prove little if an earlier attempt had already gone through.
        QCOMPARE(as("mfa", "POST", decision, {{"status", "Genehmigt"}}).status, 403L);
        QCOMPARE(as("arzt", "POST", decision, {{"status", "Vielleicht"}}).status, 422L);
        QCOMPARE(jsonOf(as("arzt", "POST", decision, {{"status", "Genehmigt"}})).object().value("absence_status").toString(),
                 QString("Genehmigt"));
        // The entry created with force belongs to mfa. Another assistant may not delete it (403);
        // its owner may, and gets 204 with no body.
        QCOMPARE(as("helfer", "DELETE", QString("calendar/appointments/%1").arg(id), {}).status, 403L);
        QCOMPARE(as("mfa", "DELETE", QString("calendar/appointments/%1").arg(id), {}).status, 204L);

        const QJsonObject report = jsonOf(as("helfer", "GET", QString("calendar/absences?year=%1").arg(QDate::currentDate().year()), {})).object();
        // The default of true makes a missing key fail the comparison, so the field has to be
        // there and be false.
        QCOMPARE(report.value("can_approve").toBool(true), false);
        QCOMPARE(report.value("users").toArray().size(), 1); // only the asking user

        // A doctor's home visit collides with what is booked for him; an
        // absence in the closed days does not collide with the closing.
        const CurlResult visit = as("mfa", "POST", "calendar/appointments",
                                    {{"title", "Rückruf"}, {"user", "arzt"}, {"start_date", today + "T11:40:00"},
                                     {"end_date", today + "T11:50:00"}});
        // The slot is refused because of a home visit, which is a different kind of conflict from
        // an appointment. The kinds are collected first, so the failure message shows what came
        // instead.
        QCOMPARE(visit.status, 409L);
        QStringList kinds;
        for (const QJsonValue &c : jsonOf(visit).object().value("conflicts").toArray())
            kinds << c.toObject().value("kind").toString();
        QVERIFY2(kinds.contains("home_visit"), qPrintable(kinds.join(',')));
        const QString closed = QString::number(QDate::currentDate().year()) + "-12-29";
        const CurlResult away = as("arzt", "POST", "calendar/appointments",
                                   {{"title", "Urlaub"}, {"user", "arzt"}, {"is_vacation", true}, {"is_all_day", true},
                                    {"start_date", closed + "T00:00:00"}, {"end_date", closed + "T23:59:59"}});
        // The status is left open on purpose: with 201 there are no conflicts and the loop has
        // nothing to check, with 409 for some other entry it may pass too. What has to hold is
        // that none of them is the practice's own closing.
        for (const QJsonValue &c : jsonOf(away).object().value("conflicts").toArray())
            QVERIFY(c.toObject().value("kind").toString() != "closed");

        const QString feed = jsonOf(as("mfa", "GET", "settings/calendar/1", {})).object().value("holiday_ical_url").toString();
        QVERIFY(feed.startsWith(server.baseUrl() + "exports/feiertage/"));
        // The address from the settings has the year in its path; it is swapped for 2027 so that
        // the expected dates are fixed. The request carries no Authorization header, as a calendar
        // program would send it.
        const CurlResult holidays = curlRequest(QString(feed).replace(QRegularExpression("/feiertage/[0-9]{4}/"), "/feiertage/2027/"));
        QCOMPARE(holidays.status, 200L);
        // The end date of an all-day event is exclusive in iCalendar: New Year's Day runs from
        // 20270101 to 20270102 and still lasts one day.
        QVERIFY(holidays.body.contains("DTSTART;VALUE=DATE:20270101\r\nDTEND;VALUE=DATE:20270102\r\nSUMMARY:Neujahr"));
        QVERIFY(holidays.body.contains("DTSTART;VALUE=DATE:20270326\r\n")); // Good Friday 2027
    }

    // Walks through the rights on one record: mfa reads the seed, arzt is refused and changes
    // nothing, admin writes, helfer reads the result, and a request with no session gets 401. The
    // shared server keeps the changed letterhead afterwards.
    void letterhead()
    {
        const auto as = [this](const QString &user, const QByteArray &method, const QJsonObject &body) {
            CurlRequest r = method == "GET" ? CurlRequest()
                                            : CurlRequest::post(QJsonDocument(body).toJson(QJsonDocument::Compact),
                                                                "application/json");
            r.method = method;
            r.headers << "Authorization: Bearer " + server.issueToken(user).toLatin1();
            return curlRequest(server.url("letterhead"), r);
        };
        const QJsonObject seeded = jsonOf(as("mfa", "GET", {})).object();
        QVERIFY(seeded.value("header_html").toString().contains("Lindenhof"));
        QVERIFY(seeded.value("footer_html").toString().contains("{{SEITE}}"));
        QVERIFY(!seeded.value("modified").toString().isEmpty());

        const QJsonObject change{{"version", 1}, {"header_html", "<p>Neu</p>"}, {"footer_html", ""},
                                 {"followup_html", ""}, {"show_kalvoria_credit", false}};
        const CurlResult refused = as("arzt", "PUT", change);
        QCOMPARE(refused.status, 403L);
        QVERIFY(!jsonOf(refused).object().value("detail").toString().isEmpty());
        // The status alone would not show that the refused write left the record as it was, so the
        // stored text is compared with the copy read before.
        QCOMPARE(jsonOf(as("mfa", "GET", {})).object().value("header_html"), seeded.value("header_html"));

        QCOMPARE(as("admin", "PUT", change).status, 200L);
        const QJsonObject stored = jsonOf(as("helfer", "GET", {})).object();
        QCOMPARE(stored.value("header_html").toString(), QString("<p>Neu</p>"));
        // As the default is true, the check fails both when the switch is missing from the answer
        // and when the write did not reach it.
        QCOMPARE(stored.value("show_kalvoria_credit").toBool(true), false);
        QCOMPARE(stored.value("modified_by").toString(), QString("admin"));
        QCOMPARE(curlRequest(server.url("letterhead")).status, 401L);
    }

    // The records several workstations edit carry a version: a read answers
    // it as ETag, a write naming an older one is refused with 412 and
    // changes nothing, one naming the current one (or none) goes through.
    void conditionalWrites_data()
    {
        // Reading and writing may use different addresses for one record: the user is read by name
        // and written by id, the document is read through its info and written through its file
        // route. Both bodies of a row set the same leading field to different values, so an
        // overwrite shows.
        QTest::addColumn<QString>("read");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("write");
        QTest::addColumn<QJsonObject>("first");
        QTest::addColumn<QJsonObject>("second");
        // The rating goes along in both bodies because a patient update that leaves it out resets
        // it to 0, as practiceRoutes() shows.
        QTest::newRow("patient") << "patientnum/1002" << QByteArray("PATCH") << "patient/1002"
                                 << QJsonObject{{"phone", "0761 1"}, {"rating", 4}} << QJsonObject{{"phone", "0761 2"}, {"rating", 4}};
        QTest::newRow("document") << "fileinfo/scan_20250120_090204.pdf" << QByteArray("PATCH")
                                  << "patfile/scan_20250120_090204.pdf" << QJsonObject{{"desc", "eins"}}
                                  << QJsonObject{{"desc", "zwei"}};
        QTest::newRow("calendar settings") << "settings/calendar/1" << QByteArray("PATCH") << "settings/calendar/1"
                                           << QJsonObject{{"calendar_start_hour", "06:00"}}
                                           << QJsonObject{{"calendar_start_hour", "06:30"}};
        QTest::newRow("user") << "username/arzt" << QByteArray("PATCH") << "username/2"
                              << QJsonObject{{"phone", "0761 1"}} << QJsonObject{{"phone", "0761 2"}};
        QTest::newRow("letterhead") << "letterhead" << QByteArray("PUT") << "letterhead"
                                    << QJsonObject{{"header_html", "<p>A</p>"}, {"footer_html", "<p>F</p>"}}
                                    << QJsonObject{{"header_html", "<p>B</p>"}, {"footer_html", ""}};
    }
    void conditionalWrites()
    {
        QFETCH(QString, read);
        QFETCH(QByteArray, method);
        QFETCH(QString, write);
        QFETCH(QJsonObject, first);
        QFETCH(QJsonObject, second);
        // One administrator's token serves all rows; the letterhead, for one, refuses writes from
        // other roles with 403, which would hide the answer about the version.
        const QByteArray bearer = "Authorization: Bearer " + server.issueToken("admin").toLatin1();
        // An empty version leaves the If-Match header out altogether, which is the unconditional
        // write of the last step. A GET goes without a body.
        const auto request = [&](const QByteArray &m, const QString &path, const QJsonObject &body, const QByteArray &version) {
            CurlRequest r = m == "GET" ? CurlRequest() : CurlRequest::post(QJsonDocument(body).toJson(QJsonDocument::Compact), "application/json");
            r.method = m;
            r.headers << bearer;
            if (!version.isEmpty())
                r.headers << "If-Match: " + version;
            return curlRequest(server.url(path), r);
        };
        const CurlResult looked = request("GET", read, {}, {});
        QCOMPARE(looked.status, 200L);
        const QByteArray version = looked.header("ETag");
        // An ETag is a quoted string. More than two characters means that there is something
        // between the quotes, so an empty version does not pass.
        QVERIFY(version.startsWith('"') && version.size() > 2);
        // A colleague writes in between; then this workstation's write on the older version.
        const CurlResult colleague = request(method, write, first, version);
        // The first write names the version just read and goes through, and its answer already
        // carries the new version. That makes the version held in this test stale without a second
        // client.
        QCOMPARE(colleague.status, 200L);
        QVERIFY(colleague.header("ETag") != version);
        QCOMPARE(request(method, write, second, version).status, 412L);
        const CurlResult now = request("GET", read, {}, {});
        for (auto it = first.begin(); it != first.end(); ++it)
            QCOMPARE(jsonOf(now).object().value(it.key()), it.value()); // the colleague's stays
        // After reading again, the same body that was refused goes through with the fresh version.
        // The last write has no version and succeeds although the record has moved on; it also
        // leaves the row's first values in the record.
        QCOMPARE(request(method, write, second, now.header("ETag")).status, 200L);
        QCOMPARE(request(method, write, first, {}).status, 200L); // no version: as before
    }

    // The task-reminder setting names the account by its id, for
    // administrators only; a value sent whole keeps only the id.
    void taskReminderSetting()
    {
        // Works on one fixed setting, so callers only give user, verb and body. The token is
        // chosen per call, which lets one sequence mix refused and permitted roles.
        const auto as = [this](const QString &user, const QByteArray &method, const QJsonObject &body) {
            CurlRequest r = method == "GET" ? CurlRequest()
                                            : CurlRequest::post(QJsonDocument(body).toJson(QJsonDocument::Compact), "application/json");
            r.method = method;
            r.headers << "Authorization: Bearer " + server.issueToken(user).toLatin1();
            return curlRequest(server.url("settings/config/task_reminder"), r);
        };
        // Stands for a client that sends its whole account record, secrets included. The marker
        // text is distinctive enough to be searched for later in the answer and in the files.
        const QJsonObject whole{{"task_reminder_email_account",
                                 QJsonObject{{"id", 3}, {"email", "praxis@beispiel.de"}, {"imap_user", "praxis"},
                                             {"imap_password", "geheim"}, {"smtp_password", "geheim"}}}};
        QCOMPARE(as("mfa", "POST", whole).status, 403L);
        QCOMPARE(as("admin", "POST", whole).status, 200L);
        // Reading is restricted as well as writing: a doctor gets 403 just as an assistant does.
        QCOMPARE(as("mfa", "GET", {}).status, 403L);
        QCOMPARE(as("arzt", "GET", {}).status, 403L);
        const CurlResult read = as("admin", "GET", {});
        QCOMPARE(read.status, 200L);
        // The comparison takes the whole object, so one extra field, such as the mail address or
        // the mailbox user, is enough to fail it.
        QCOMPARE(jsonOf(read).object(), (QJsonObject{{"task_reminder_email_account", QJsonObject{{"id", 3}}}}));
        QVERIFY(!read.body.contains("geheim"));
        // Changes may still be waiting to be written. Flushing first puts them on disk, otherwise
        // the search below could pass merely because nothing had been saved yet.
        QVERIFY(quendal::demo::flushDemoState(server));
        // Goes through the files of the data folder at any depth and looks for the marker in the
        // raw bytes, so it does not matter which file or field would hold it. The failure message
        // names the file.
        QDirIterator files(dataDir.path(), QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile f(files.next());
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY2(!f.readAll().contains("geheim"), qPrintable(f.fileName()));
        }
    }

    // Filled-in forms: the answers go out in the order written, one `data`
    // as JSON text; PDF copies as hex of real PDFs; assign and delete.
    void formSubmissions()
    {
        const CurlResult anna = get("forms/submissions/1001");
        QCOMPARE(anna.status, 200L);
        const QJsonArray mine = jsonOf(anna).array();
        QCOMPARE(mine.size(), 2);
        // The order is checked on the raw bytes because a QJsonObject sorts its keys: after
        // parsing, the order in which the answers were written would be lost.
        QVERIFY(anna.body.indexOf("\"name\"") < anna.body.indexOf("\"geburt\""));
        QVERIFY(anna.body.indexOf("\"geburt\"") < anna.body.indexOf("\"allergien\""));
        QVERIFY(mine[0].toObject().value("data").isObject());
        // A zero given as an answer has to arrive as the number 0. Comparing with a QJsonValue
        // tells it from a missing key, which toInt() would also turn into 0.
        QCOMPARE(mine[0].toObject().value("data").toObject().value("zigaretten_pro_tag"), QJsonValue(0));
        // The second submission carries its answers as JSON text inside a string, so it is parsed
        // twice: once as part of the list and once on its own.
        const QJsonDocument signed_ = QJsonDocument::fromJson(mine[1].toObject().value("data").toString().toUtf8());
        QVERIFY(signed_.object().value("unterschrift").toString().startsWith("data:image/png;base64,"));
        QVERIFY(!mine[1].toObject().contains("form_title"));

        // The PDF travels as hex digits in a JSON field and has to be turned back into bytes
        // before its header and page count can be read.
        const QByteArray pdf =
            QByteArray::fromHex(jsonOf(get("forms/submissions/501/pdf")).object().value("pdf_data").toString().toLatin1());
        QVERIFY(pdf.startsWith("%PDF"));
        QCOMPARE(pdfPageCount(pdf), 1);
        QCOMPARE(get("forms/submissions/999/pdf").status, 404L);

        // Two submissions start without a patient. Assigning 504 leaves one, deleting 505 leaves
        // none. Ids that do not exist, and the second deletion of 505, give 404.
        QCOMPARE(jsonOf(get("forms/submissions/unassigned/all")).array().size(), 2);
        QCOMPARE(send("PATCH", "forms/submissions/504/assign/1003/", {}).status, 200L);
        QCOMPARE(jsonOf(get("forms/submissions/unassigned/all")).array().size(), 1);
        QCOMPARE(jsonOf(get("forms/submissions/1003")).array().size(), 1);
        QCOMPARE(send("PATCH", "forms/submissions/999/assign/1003/", {}).status, 404L);
        QCOMPARE(jsonOf(send("DELETE", "forms/submissions/505", {})).object().value("ok"), QJsonValue(true));
        QCOMPARE(send("DELETE", "forms/submissions/505", {}).status, 404L);
        QCOMPARE(jsonOf(get("forms/submissions/unassigned/all")).array().size(), 0);
        QCOMPARE(curlRequest(server.url("forms/submissions/1001")).status, 401L);
    }

    // Mails filed to a patient: newest first, notes kept, the newest filing
    // of a message is its assignment, removal takes it away.
    void patientEmails()
    {
        const QJsonArray seeded = jsonOf(get("patient/1001/emails")).array();
        QCOMPARE(seeded.size(), 1);
        QVERIFY(!seeded[0].toObject().value("notes").toString().isEmpty());
        // The message id 77 ties the filing to the mail: the assignment route is later asked with
        // that same id and has to name patient 1001.
        const QJsonObject record{{"email_id", "77"}, {"account_email", "praxis@demo-praxis.example"}, {"folder", "INBOX"},
                                 {"subject", "Rezeptwunsch"}, {"sender", "a@b.de"}, {"date", "2026-12-15T10:00:00+01:00"},
                                 {"body", "Bitte Rezept"}, {"body_html", ""}, {"notes", ""}};
        const CurlResult filed = send("POST", "patient/1001/emails", record);
        QCOMPARE(filed.status, 200L);
        const int id = jsonOf(filed).object().value("id").toInt();
        QCOMPARE(send("POST", "patient/9999/emails", record).status, 404L);
        QJsonArray list = jsonOf(get("patient/1001/emails")).array();
        QCOMPARE(list.size(), 2);
        // The new filing has to come first in the list. Its id is compared, not its subject, so an
        // older entry with the same text would not do.
        QCOMPARE(list[0].toObject().value("id").toInt(), id);
        QCOMPARE(jsonOf(get("email_patient_assignment/77")).object().value("patnum").toString(), QString("1001"));

        const QString path = QString("patient/emails/%1").arg(id);
        // Notes are the part of a filing that may be changed. A body with another field is 422, an
        // unknown filing 404, and the list is read again to see that the accepted text was stored.
        QCOMPARE(send("PATCH", path, {{"notes", "Rezept liegt vorne"}}).status, 200L);
        QCOMPARE(send("PATCH", path, {{"text", "x"}}).status, 422L);
        QCOMPARE(send("PATCH", "patient/emails/999", {{"notes", "x"}}).status, 404L);
        list = jsonOf(get("patient/1001/emails")).array();
        QCOMPARE(list[0].toObject().value("notes").toString(), QString("Rezept liegt vorne"));

        QCOMPARE(send("DELETE", path, {}).status, 200L);
        QCOMPARE(send("DELETE", path, {}).status, 404L);
        QCOMPARE(jsonOf(get("patient/1001/emails")).array().size(), 1);
        // With the filing gone, the assignment route answers with an empty object, so a mail
        // nobody has filed reads the same as one whose filing was taken back.
        QVERIFY(jsonOf(get("email_patient_assignment/77")).object().isEmpty());
        QCOMPARE(get("patient/9999/emails").status, 404L);
    }

    // The practice look of the online forms: read by everyone, changed by
    // admins only; colours are kept as "#rrggbb" in lower case.
    void formsBranding()
    {
        // Sends to the branding route as the given user. Reads go without a body, writes carry the
        // object as JSON, and authed stays as it is.
        const auto as = [this](const QString &user, const QByteArray &method, const QJsonObject &body) {
            CurlRequest r = method == "GET" ? CurlRequest()
                                            : CurlRequest::post(QJsonDocument(body).toJson(QJsonDocument::Compact),
                                                                "application/json");
            r.method = method;
            r.headers << "Authorization: Bearer " + server.issueToken(user).toLatin1();
            return curlRequest(server.url("forms/branding"), r);
        };
        const QJsonObject seeded = jsonOf(as("mfa", "GET", {})).object();
        QCOMPARE(seeded.value("primary_color").toString(), QString("#0a7e8c"));
        // Two kinds of colour input in one request: an upper-case value that has to be stored in
        // lower case, and a word that is no colour, which is stored as empty while the request
        // still succeeds.
        const QJsonObject change{{"logo_data", ""}, {"primary_color", "#AA3366"}, {"secondary_color", "blau"}};
        QCOMPARE(as("arzt", "PUT", change).status, 403L);
        QCOMPARE(jsonOf(as("mfa", "GET", {})).object(), seeded);
        // A logo that is not image data refuses the whole request with 422, unlike the bad colour
        // above, which is just dropped.
        QCOMPARE(as("admin", "PUT", QJsonObject{{"logo_data", "file:///etc/passwd"}}).status, 422L);
        const CurlResult saved = as("admin", "PUT", change);
        QCOMPARE(saved.status, 200L);
        const QJsonObject stored = jsonOf(as("helfer", "GET", {})).object();
        // What the write answered and what the next reader gets have to be the same object, so a
        // client may show the answer without reading again.
        QCOMPARE(stored, jsonOf(saved).object());
        QCOMPARE(stored.value("primary_color").toString(), QString("#aa3366"));
        QCOMPARE(stored.value("secondary_color").toString(), QString());
        QCOMPARE(curlRequest(server.url("forms/branding")).status, 401L);
    }

    // Record card and notes keep what the client writes; the timeline is
    // built from documents, entries and notes; all need a session.
    void recordNotesTimeline()
    {
        QCOMPARE(curlRequest(server.url("patients/1001/records")).status, 401L);
        QCOMPARE(curlRequest(server.url("patients/1001/timeline")).status, 401L);
        QCOMPARE(jsonOf(get("userid/2")).object().value("name").toString(), QString("Berger"));
        QCOMPARE(get("userid/99").status, 404L);

        // The number of seeded entries is taken from the server and used as the base for later
        // sums; only the lower bound of three is fixed here.
        const int before = int(jsonOf(get("patients/1001/records")).array().size());
        QVERIFY(before >= 3);
        const CurlResult made = send("POST", "patients/records",
                                     {{"patient_number", "1001"}, {"entry_date", "2025-02-01"}, {"content", "Neu"},
                                      {"category", "Befund"}});
        QCOMPARE(made.status, 201L);
        const int id = jsonOf(made).object().value("id").toInt();
        // A date that cannot be parsed is refused with 422. The later count of before + 1 also
        // shows that this attempt stored nothing.
        QCOMPARE(send("POST", "patients/records", {{"patient_number", "1001"}, {"entry_date", "morgen"}}).status, 422L);
        // The update moves the date by a day and changes text and category. The entry then has to
        // be first in the list, which holds as long as the seed has nothing newer than 2025-02-02
        // for this patient.
        QCOMPARE(send("PUT", QString("patients/records/%1").arg(id),
                      {{"entry_date", "2025-02-02"}, {"content", "Geändert"}, {"category", "Labor"}})
                     .status,
                 200L);
        const QJsonArray records = jsonOf(get("patients/1001/records")).array();
        QCOMPARE(records.size(), before + 1);
        QCOMPARE(records.at(0).toObject().value("content").toString(), QString("Geändert")); // newest first
        QCOMPARE(send("DELETE", QString("patients/records/%1").arg(id), {}).status, 200L);
        QCOMPARE(send("DELETE", QString("patients/records/%1").arg(id), {}).status, 404L);

        // A null title is accepted, but content made of blanks is refused below. The time of
        // creation ends in Z, which marks it as UTC, so a client has to convert it for display.
        const CurlResult note = send("POST", "patients/notes",
                                     {{"patient_number", "1001"}, {"title", QJsonValue()}, {"content", "Anrufen"},
                                      {"category", "Allgemein"}, {"priority", "Hoch"}, {"is_pinned", false}});
        QCOMPARE(note.status, 201L);
        QVERIFY(jsonOf(note).object().value("created_at").toString().endsWith('Z'));
        QCOMPARE(send("POST", "patients/notes",
                      {{"patient_number", "1001"}, {"content", "  "}, {"category", "Allgemein"}, {"priority", "Hoch"},
                       {"is_pinned", false}})
                     .status,
                 422L);
        // Three notes are the two seeded ones and the one just made. It is deleted right after, so
        // the timeline below counts two notes again.
        QCOMPARE(jsonOf(get("patients/1001/notes/all")).array().size(), 3);
        QCOMPARE(send("DELETE", QString("patients/notes/%1").arg(jsonOf(note).object().value("id").toInt()), {}).status,
                 200L);

        const QJsonObject all = jsonOf(get("patients/1001/timeline?limit=500")).object();
        QCOMPARE(all.value("total").toInt(), int(all.value("items").toArray().size()));
        // The timeline has at least 3 documents, the entries counted at the start and 2 notes. It
        // may have more, for instance other kinds of items, so this is a lower bound.
        QVERIFY(all.value("total").toInt() >= 3 + before + 2);
        // The comma of the kinds may come encoded or not.
        for (const char* query : {"kinds=note,record", "kinds=note%2Crecord"}) {
            const QJsonObject some = jsonOf(get(QString("patients/1001/timeline?") + query)).object();
            QCOMPARE(some.value("total").toInt(), before + 2);
            for (const QJsonValue& i : some.value("items").toArray())
                QVERIFY(QStringList({"note", "record"}).contains(i.toObject().value("kind").toString()));
        }
        // The limit cuts the items but not the total: two come back while the total still tells
        // how many there are, which a client needs for paging.
        const QJsonObject two = jsonOf(get("patients/1001/timeline?limit=2")).object();
        QCOMPARE(two.value("items").toArray().size(), 2);
        QVERIFY(two.value("total").toInt() > 2);
    }

    // The demo's staff chat follows the service's rules: the welcome, the
    // history and the channels (one display name, who is online) for a valid
    // session; no echo to the sending connection; a direct message goes to
    // the addressee only, named by the sender, and is in the history of both;
    // the demo colleague answers only while nobody else is there; presence
    // through "chatusers/"; rooms only by the room right; a foreign or
    // missing token is turned away.
    void demoChat()
    {
        using namespace quendal;
        // Listening on all interfaces has to be refused. The throwaway object is gone at the end
        // of the statement and does not hold a port.
        QVERIFY(!demo::DemoChatServer(server).listen("0.0.0.0", 0));
        demo::DemoChatServer chat(server); // its "chatusers/" is the last one
        // A short delay makes the colleague's answer come well within the waits below. The silence
        // checks of 300 ms rely on it too: a wrongly sent answer would have arrived by then.
        chat.set_answer_delay(10);
        QVERIFY(chat.listen("127.0.0.1", 0));

        // Token and user name are separate arguments so that a test can pair a name with somebody
        // else's token. If no connection comes about, the socket is returned unconnected, and the
        // reads that follow simply come back empty.
        const auto session = [&](const QString &token, const QString &user) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost("127.0.0.1", chat.port());
            if (!socket->waitForConnected(2000))
                return socket;
            socket->write(chat::encode_message({{"type", "connect"}, {"username", user}, {"token", token}}));
            return socket;
        };
        // Collects up to count messages and gives up after wait milliseconds, so a short result
        // means that nothing more came. Frames left in the decoder wait for the next call; a
        // socket therefore keeps one decoder for its whole life. processEvents() lets objects
        // living in this thread work between the short socket waits.
        const auto read_messages = [](QTcpSocket &socket, chat::FrameDecoder &decoder, int count, int wait = 5000) {
            QList<QJsonObject> got;
            QElapsedTimer t;
            t.start();
            while (got.size() < count && t.elapsed() < wait) {
                QByteArray body;
                while (got.size() < count && decoder.next(&body) == chat::FrameDecoder::Status::Message)
                    got << QJsonDocument::fromJson(body).object();
                if (got.size() >= count)
                    break;
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                if (socket.bytesAvailable() || socket.waitForReadyRead(20))
                    decoder.feed(socket.readAll());
            }
            return got;
        };
        // Looks for a user among the direct-message partners; an empty object means that the user
        // is not offered at all, as for oneself and for a deactivated account.
        const auto dm_entry = [](const QJsonObject &channels, const QString &user) {
            for (const QJsonValue &d : channels.value("dms").toArray())
                if (d.toObject().value("username").toString() == user)
                    return d.toObject();
            return QJsonObject();
        };

        auto arzt = session(server.issueToken("arzt"), "arzt");
        chat::FrameDecoder ad;
        const QList<QJsonObject> greeting = read_messages(*arzt, ad, 3);
        QCOMPARE(greeting.size(), 3);
        QCOMPARE(greeting[0].value("type").toString(), QString("system"));
        QCOMPARE(greeting[1].value("type").toString(), QString("history"));
        QVERIFY(!greeting[1].value("messages").toArray().isEmpty());
        QCOMPARE(greeting[2].value("type").toString(), QString("channels"));
        const QJsonObject channels = greeting[2].value("channels").toObject();
        // The entry is compared as a whole. mfa has an account but no connection yet, so online is
        // false; the colleague counts as online in the check further down.
        QCOMPARE(dm_entry(channels, "mfa"),
                 (QJsonObject{{"username", "mfa"}, {"display_name", "Julia Schneider"}, {"online", false}}));
        QVERIFY(dm_entry(channels, "arzt").isEmpty());
        QVERIFY(dm_entry(channels, "braun").isEmpty()); // deactivated
        QVERIFY(dm_entry(channels, demo::DemoChatServer::colleague()).value("online").toBool());
        QVERIFY(channels.value("roles").toArray().contains(QJsonObject{{"role", "arzt"}, {"count", 2}}));

        // Alone in the chat: no echo, the colleague answers.
        arzt->write(chat::encode_message({{"type", "message"}, {"message", "Bitte Herrn Schmidt aufrufen"}, {"channel", "global"}}));
        // One message is read, and it is the colleague's. An echo of the own line would have come
        // first and failed the name check.
        const QList<QJsonObject> answer = read_messages(*arzt, ad, 1);
        QCOMPARE(answer.size(), 1);
        QCOMPARE(answer[0].value("username").toString(), demo::DemoChatServer::colleague());
        QCOMPARE(answer[0].value("channel").toString(), QString("global"));

        auto mfa = session(server.issueToken("mfa"), "mfa");
        chat::FrameDecoder md;
        // The greeting of the new connection is read to its end, and so is the notice that arzt
        // gets about it. Left unread, these messages would be taken for the answers to the next
        // steps.
        QCOMPARE(read_messages(*mfa, md, 3).size(), 3);
        QCOMPARE(read_messages(*arzt, ad, 1).value(0).value("type").toString(), QString("user_joined"));
        QCOMPARE(jsonOf(get("chatusers/")).array(), (QJsonArray{"arzt", "mfa", demo::DemoChatServer::colleague()}));

        // A direct channel is named after the other person: arzt writes to "dm:mfa", and mfa
        // receives the same line in "dm:arzt". An answer built from the received channel thus goes
        // back to the sender.
        arzt->write(chat::encode_message({{"type", "message"}, {"message", "Labor fertig?"}, {"channel", "dm:mfa"}}));
        const QJsonObject dm = read_messages(*mfa, md, 1).value(0);
        QCOMPARE(dm.value("channel").toString(), QString("dm:arzt"));
        QCOMPARE(dm.value("username").toString(), QString("arzt"));
        QCOMPARE(dm.value("display_name").toString(), QString("Thomas Berger"));
        // Switching brings two messages, the second being the history. It holds the one line just
        // sent, which shows that the message is filed for the receiver as well.
        mfa->write(chat::encode_message({{"type", "switch_channel"}, {"channel", "dm:arzt"}}));
        const QList<QJsonObject> switched = read_messages(*mfa, md, 2);
        QCOMPARE(switched.value(1).value("type").toString(), QString("history"));
        const QJsonArray filed = switched.value(1).value("messages").toArray();
        QCOMPARE(filed.size(), 1);
        QCOMPARE(filed[0].toObject().value("user").toString(), QString("arzt"));
        QCOMPARE(filed[0].toObject().value("display_name").toString(), QString("Thomas Berger"));

        // The answer is the first thing arzt gets: neither the own direct
        // message nor a colleague's answer came before it.
        mfa->write(chat::encode_message({{"type", "message"}, {"message", "Ja, liegt bereit"}}));
        const QJsonObject reply = read_messages(*arzt, ad, 1).value(0);
        QCOMPARE(reply.value("username").toString(), QString("mfa"));
        QCOMPARE(reply.value("channel").toString(), QString("dm:mfa"));
        QCOMPARE(reply.value("message").toString(), QString("Ja, liegt bereit"));

        // With mfa there, a practice-wide line reaches her and nobody fakes an answer.
        arzt->write(chat::encode_message({{"type", "message"}, {"message", "Pause um zwölf"}, {"channel", "global"}}));
        QCOMPARE(read_messages(*mfa, md, 1).value(0).value("message").toString(), QString("Pause um zwölf"));
        // Nothing may come here, so the call runs its full 300 ms. The wait is short because it is
        // spent on each pass, unlike the 5000 ms limit, which ends as soon as the message is
        // there.
        QCOMPARE(read_messages(*arzt, ad, 1, 300).size(), 0);
        QCOMPARE(read_messages(*mfa, md, 1, 300).size(), 0);

        // Rooms: only administrators by default; a room is the members' only.
        mfa->write(chat::encode_message({{"type", "create_group"}, {"group_id", "labor"}, {"name", "Labor"}, {"members", QJsonArray{"arzt"}}}));
        QCOMPARE(read_messages(*mfa, md, 1).value(0).value("type").toString(), QString("error"));
        auto admin = session(server.issueToken("admin"), "admin");
        chat::FrameDecoder xd;
        // The administrator's greeting is read away as well. The other two connections get
        // messages through this arrival, so their next reads take more than one and look at the
        // last.
        QCOMPARE(read_messages(*admin, xd, 3).size(), 3);
        admin->write(chat::encode_message({{"type", "create_group"}, {"group_id", "labor"}, {"name", "Labor"}, {"members", QJsonArray{"mfa"}}}));
        QCOMPARE(read_messages(*mfa, md, 2).value(1).value("type").toString(), QString("group_created"));
        mfa->write(chat::encode_message({{"type", "get_channels"}}));
        const QJsonArray rooms = read_messages(*mfa, md, 1).value(0).value("channels").toObject().value("groups").toArray();
        // The room was created with mfa as its only named member; the creator is added without
        // being named.
        QCOMPARE(rooms, (QJsonArray{QJsonObject{{"id", "labor"}, {"name", "Labor"}, {"members", QJsonArray{"admin", "mfa"}}}}));
        arzt->write(chat::encode_message({{"type", "switch_channel"}, {"channel", "group:labor"}}));
        // Earlier notices may still be unread on this connection, so up to three messages are
        // taken and the last one has to be the refusal. If fewer are waiting, the call lasts the
        // full 5000 ms.
        QList<QJsonObject> refused = read_messages(*arzt, ad, 3);
        QVERIFY(!refused.isEmpty());
        QCOMPARE(refused.last().value("type").toString(), QString("error"));
        // Only its creator (or an administrator) changes a room.
        mfa->write(chat::encode_message({{"type", "delete_group"}, {"group_id", "labor"}}));
        QCOMPARE(read_messages(*mfa, md, 1).value(0).value("type").toString(), QString("error"));
        // The edit adds arzt. The same switch that was refused before is tried again afterwards
        // and now brings the room's history, so the right follows the member list as it stands.
        admin->write(chat::encode_message({{"type", "edit_group"}, {"group_id", "labor"}, {"name", "Labor & Praxis"}, {"members", QJsonArray{"mfa", "arzt"}}}));
        QCOMPARE(read_messages(*arzt, ad, 1).value(0).value("type").toString(), QString("group_updated"));
        arzt->write(chat::encode_message({{"type", "switch_channel"}, {"channel", "group:labor"}}));
        QCOMPARE(read_messages(*arzt, ad, 2).value(1).value("type").toString(), QString("history"));

        // The practice's name format is the chat's, for a session that starts after the change.
        const CurlRequest before = authed;
        authed = CurlRequest();
        authed.headers << "Authorization: Bearer " + server.issueToken("admin").toLatin1();
        QCOMPARE(send("PUT", "system-settings/chat_name_format", QJsonObject{{"value", "Nachname, Vorname"}}).status, 200L);
        // A new user connects after the change, because the three connections already open started
        // under the old format. The setting is put back afterwards, so later tests see the usual
        // order of names.
        auto later = session(server.issueToken("krueger"), "krueger");
        chat::FrameDecoder kd;
        const QJsonObject later_channels = read_messages(*later, kd, 3).value(2).value("channels").toObject();
        QCOMPARE(dm_entry(later_channels, "mfa").value("display_name").toString(), QString("Schneider, Julia"));
        QCOMPARE(send("PUT", "system-settings/chat_name_format", QJsonObject{{"value", "Vorname Nachname"}}).status, 200L);
        authed = before;

        // Someone else's token, and none at all.
        for (const QString &token : {server.issueToken("mfa"), QString()}) {
            auto stranger = session(token, "arzt");
            chat::FrameDecoder d;
            const QList<QJsonObject> turned_away = read_messages(*stranger, d, 1);
            QCOMPARE(turned_away.value(0).value("type").toString(), QString("auth_failed"));
            // waitForDisconnected() returns false on a socket that is already closed, and the
            // server may have hung up while the message was being read. The state is therefore
            // looked at first.
            QVERIFY(stranger->state() == QAbstractSocket::UnconnectedState || stranger->waitForDisconnected(2000));
        }
    }

    void followupsAndAnalysis()
    {
        // The follow-ups of a document are addressed by their position in its list; 0 is the first
        // one.
        const QString base = "patfiles/1001_20241105_laborbefund.pdf/followups/0/";
        // The client sends along the text of the follow-up it was looking at. If the text at that
        // position is a different one, the answer is 409, so a stale list cannot dismiss the wrong
        // entry.
        const CurlResult changed = send("POST", base + "dismiss", QJsonObject{{"dismissed", true}, {"action", "etwas anderes"}});
        QCOMPARE(changed.status, 409L);
        QVERIFY(jsonOf(changed).object().value("detail").toString().contains("geändert"));
        const CurlResult dismissed = send("POST", base + "dismiss", QJsonObject{{"dismissed", true}, {"action", "HbA1c-Kontrolle in 3 Monaten"}});
        QCOMPARE(dismissed.status, 200L);
        QVERIFY(jsonOf(dismissed).object().value("followups").toArray().first().toObject().value("dismissed").toBool());
        // The document had this follow-up dismissed, so the list of open ones for the patient may
        // no longer name the file. Other documents may still be in it.
        for (const QJsonValue &open : jsonOf(get("followups/open?patnum=1001")).array())
            QVERIFY(open.toObject().value("file").toString() != QLatin1String("1001_20241105_laborbefund.pdf"));
        const QJsonObject task = jsonOf(send("POST", base + "task", QJsonObject{})).object();
        // The deadline is worked out from the document's date and the text of the follow-up: 5
        // November 2024, as in the file name, plus 3 months gives 5 February 2025.
        QCOMPARE(task.value("deadline").toString(), QString("2025-02-05"));
        QVERIFY(task.value("followups").toArray().first().toObject().value("task_id").isDouble());
        // A position beyond the end of the list is answered with 404 and makes no task.
        QCOMPARE(send("POST", "patfiles/1001_20241105_laborbefund.pdf/followups/3/task", QJsonObject{}).status, 404L);

        QVERIFY(jsonOf(get("ai/status")).object().value("ollama_running").toBool());
        QCOMPARE(send("POST", "ai/analyze/scan_20250120_090204.pdf?mode=alles", QJsonObject{}).status, 422L);
        // The fill mode completes empty fields and leaves filled ones: the client field is new,
        // while the summary is reported as kept. The next read shows that the value was also
        // stored with the document.
        const QJsonObject analysed = jsonOf(send("POST", "ai/analyze/scan_20250120_090204.pdf?mode=fill", QJsonObject{})).object();
        QCOMPARE(analysed.value("values").toObject().value("client").toString(), QString("Gemeinschaftspraxis am Markt"));
        QVERIFY(analysed.value("kept_filled").toArray().contains(QJsonValue("summary")));
        QCOMPARE(jsonOf(get("fileinfo/scan_20250120_090204.pdf")).object().value("client").toString(),
                 QString("Gemeinschaftspraxis am Markt"));
    }

    void settingsRecords()
    {
        QCOMPARE(curlRequest(server.url("settings/praxis/1")).status, 401L);
        const QJsonObject practice = jsonOf(get("settings/praxis/1")).object();
        QVERIFY(!practice.value("name").toString().isEmpty());
        QVERIFY(!practice.value("location").toString().isEmpty());

        const QString uuid = "4c4c4544-0051-3510-8057-b4c04f4e4a32";
        const QJsonObject ws = jsonOf(get("settings/system/" + uuid)).object();
        QCOMPARE(ws.value("uuid").toString(), uuid);
        for (const char *key : {"scanpath", "bdtpath"}) {
            const QString dir = ws.value(key).toString();
            // The trailing slash matters: without it a neighbouring folder whose name merely
            // begins with the same text would pass as lying inside the data folder. The two
            // folders also have to exist already.
            QVERIFY2(dir.startsWith(QDir(dataDir.path()).absolutePath() + '/'), qPrintable(dir));
            QVERIFY(QFileInfo(dir).isDir());
        }

        const QJsonArray users = jsonOf(get("users/")).array();
        QCOMPARE(jsonOf(get("users")).array(), users);
        QVERIFY(users.size() >= 4);
        QStringList inactive;
        for (const QJsonValue &u : users) {
            // The user list goes to people without administrator rights, so a password field may
            // not be part of it, whatever its content.
            QVERIFY(!u.toObject().contains("password"));
            // Every record says whether the account is active, as a practice server's does.
            QVERIFY2(u.toObject().value("is_active").isBool(), qPrintable(u.toObject().value("username").toString()));
            if (!u.toObject().value("is_active").toBool())
                inactive << u.toObject().value("username").toString();
        }
        QCOMPARE(inactive, QStringList{"braun"}); // listed, with entries of her own, but no login
        // The password is the right one here, so the 401 comes from the account being deactivated.
        QCOMPARE(curlRequest(server.url("login"), CurlRequest::form({{"username", "braun"}, {"password", "test-pw"}})).status,
                 401L);
        const QJsonArray doctors = jsonOf(get("usersrole/arzt")).array();
        QVERIFY(doctors.size() >= 2);
        for (const QJsonValue &d : doctors)
            QCOMPARE(d["role"].toString(), QString("arzt"));
        // With true as the default, an answer without the field counts as a failure and not as a
        // finished setup.
        QCOMPARE(jsonOf(get("system/setup-required")).object().value("setup_required").toBool(true), false);
    }

    void patientSearch_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QStringList>("patnums");
        // The term is in lower case and its umlaut is percent-encoded; the hit shows that the path
        // is decoded as UTF-8 and compared without regard to case.
        QTest::newRow("name, encoded umlaut") << "patpaged/m%C3%BCller?skip=0&limit=200" << QStringList{"1001"};
        QTest::newRow("first name") << "patpaged/Klaus?skip=0&limit=200" << QStringList{"1002"};
        // The two rows on this prefix fit together: the first takes three hits, the second skips
        // three and takes the next two. The expected order is not that of the numbers, so sorting
        // by number would fail both.
        QTest::newRow("number prefix") << "patpaged/100?skip=0&limit=3" << QStringList{"1005", "1004", "1006"};
        QTest::newRow("paged") << "patpaged/100?skip=3&limit=2" << QStringList{"1008", "1001"};
        QTest::newRow("no hit") << "patpaged/Zzz?skip=0&limit=200" << QStringList{};
    }

    void patientSearch()
    {
        QFETCH(QString, target);
        QFETCH(QStringList, patnums);
        const CurlResult r = get(target);
        QCOMPARE(r.status, 200L);
        QStringList got;
        for (const QJsonValue &hit : jsonOf(r).array()) {
            got << QString::number(hit["patnum"].toInteger());
            QVERIFY(hit.toObject().contains("name") && hit.toObject().contains("prename")
                    && hit.toObject().contains("birthday"));
        }
        // The lists are compared as they are, so order counts as well as content. An empty list
        // with status 200 is the proper answer for a term without a hit.
        QCOMPARE(got, patnums);
    }

    void patientDocuments()
    {
        const QJsonObject patient = jsonOf(get("patientnum/1001")).object();
        QCOMPARE(patient.value("name").toString(), QString("Müller"));
        QCOMPARE(get("patientnum/999999").status, 404L);

        const QJsonArray files = jsonOf(get("patfiles/1001")).array();
        QCOMPARE(files.size(), 3);
        // Dates in ISO form sort as text in the order of time, so comparing the strings shows that
        // the newest document comes first.
        QVERIFY(files[0]["date"].toString() > files[2]["date"].toString());
        // An unknown patient gives an empty document list with no error, while the patient record
        // itself answers 404. Clients have to tell the two apart.
        QCOMPARE(jsonOf(get("patfiles/999999")).array().size(), 0);

        for (const QJsonValue &f : files) {
            const QString file = f["file"].toString();
            const QJsonObject info = jsonOf(get("fileinfo/" + file)).object();
            for (const char *key : {"date", "file", "source", "sender", "client", "patnum", "diagnose", "desc"})
                QVERIFY2(info.contains(key), key);
            const CurlResult pdf = get("file/" + file);
            QCOMPARE(pdf.status, 200L);
            QCOMPARE(pdf.header("Content-Type"), QByteArray("application/pdf"));
            QVERIFY(pdf.body.startsWith("%PDF-"));
            // The seeded documents have two pages or more, so a viewer's paging has something to
            // show. The count is taken from the bytes actually sent.
            QVERIFY2(pdfPageCount(pdf.body) >= 2, qPrintable(file));
        }
        QCOMPARE(get("fileinfo/gibt-es-nicht.pdf").status, 404L);
        QCOMPARE(get("file/gibt-es-nicht.pdf").status, 404L);
        // The file name is a valid one, so the 401 is about the missing session; file contents
        // need a login just as the records do.
        QCOMPARE(curlRequest(server.url("file/" + files[0]["file"].toString())).status, 401L);
    }

    // A route registered again hides the first one: no demo route is dead.
    // The write seam stores first and then answers late or not at all; a
    // creation sent again with its Idempotency-Key is answered as the first
    // time and stored once. Both only for the routes chosen.
    void lateAnswersAndIdempotencyKey()
    {
        // Counts through another route than the one being disturbed, so the seam does not hold up
        // the measurement.
        const auto count = [this] { return jsonOf(get("tasks/all")).array().size(); };
        // Sends the same task with a chosen key; an empty key leaves the header out. The timeout
        // is a parameter because one step has to give up before the late answer comes.
        const auto post = [this](const QByteArray& key, long timeoutMs = 5000) {
            CurlRequest r = CurlRequest::post(R"({"title":"Rückruf"})", "application/json");
            r.headers += authed.headers;
            if (!key.isEmpty())
                r.headers << "Idempotency-Key: " + key;
            r.timeoutMs = timeoutMs;
            return curlRequest(server.url("tasks"), r);
        };
        // A failed check leaves the test function at once. The guard still takes the seam away
        // then, so the tests that follow do not run into dropped or late answers.
        const auto restore = qScopeGuard([this] { quendal::demo::clearLateAnswers(server); });
        const int before = count();

        QVERIFY(quendal::demo::setLateAnswers(server, "POST tasks", quendal::demo::LateMode::Drop));
        const CurlResult dropped = post("key-1");
        // The connection is closed without a single byte, which curl reports by this code. The
        // count has gone up all the same: the client cannot know from the failure whether its task
        // exists.
        QCOMPARE(dropped.code, CURLE_GOT_NOTHING);
        QCOMPARE(count(), before + 1);
        QVERIFY(get("tasks/all").status == 200); // other routes answer as usual

        // The answer is held back for 2 seconds while the client waits 500 ms. The timeout is
        // certain, and the task is already stored when the count is read.
        QVERIFY(quendal::demo::setLateAnswers(server, "tasks", quendal::demo::LateMode::Late, 2));
        QCOMPARE(post("key-2", 500).code, CURLE_OPERATION_TIMEDOUT);
        QCOMPARE(count(), before + 2);

        quendal::demo::clearLateAnswers(server);
        // The client's retry after a lost answer: the key is known, so the first answer is given
        // again with its 201 and no further task appears. The second key behaves the same after
        // the timeout.
        const CurlResult again = post("key-1");
        QCOMPARE(again.status, 201L);
        QCOMPARE(count(), before + 2); // the same key: no second task
        const CurlResult third = post("key-2");
        QCOMPARE(jsonOf(third).object().value("title").toString(), QString("Rückruf"));
        QCOMPARE(count(), before + 2);
        // A new key and a request without a key each make a task of their own, although the title
        // is the same. Two from before and these two make four.
        QCOMPARE(post("key-3").status, 201L);
        QCOMPARE(post("").status, 201L);
        QCOMPARE(count(), before + 4);

        QString error;
        // The pattern is a regular expression; an unclosed bracket is refused with a reason, so a
        // typing error does not quietly leave the seam without effect.
        QVERIFY(!quendal::demo::setLateAnswers(server, "(", quendal::demo::LateMode::Late, 40, &error));
        QVERIFY(!error.isEmpty());
    }

    // Reads under the seam: a late one comes whole after its seconds, a
    // trickled one whole and one byte every 100 ms.
    void slowReads()
    {
        const auto restore = qScopeGuard([this] { quendal::demo::clearLateAnswers(server); });
        // The undisturbed answer serves as the reference for both modes. The route works without a
        // login, so plain requests are enough.
        const QByteArray whole = curlRequest(server.url("admin/server-version")).body;
        QVERIFY(!whole.isEmpty());

        QVERIFY(quendal::demo::setLateAnswers(server, "GET admin/server-version", quendal::demo::LateMode::Late, 1));
        QElapsedTimer clock;
        clock.start();
        CurlRequest patient;
        // The default of 5000 ms could end a trickled answer: at 100 ms per byte, a body of 61
        // bytes already takes 6 seconds.
        patient.timeoutMs = 30000;
        QCOMPARE(curlRequest(server.url("admin/server-version"), patient).body, whole);
        // The answer is held for one second. The bound of 900 ms leaves some room for timer
        // inaccuracy but would still catch an answer that came at once.
        QVERIFY(clock.elapsed() >= 900);
        CurlRequest impatient;
        impatient.timeoutMs = 300;
        QCOMPARE(curlRequest(server.url("admin/server-version"), impatient).code, CURLE_OPERATION_TIMEDOUT);

        QVERIFY(quendal::demo::setLateAnswers(server, "admin/server-version", quendal::demo::LateMode::Trickle));
        clock.restart();
        const CurlResult trickled = curlRequest(server.url("admin/server-version"), patient);
        QCOMPARE(trickled.status, 200L);
        QCOMPARE(trickled.body, whole);
        // A body of n bytes has n - 1 pauses between them. They are counted with 90 instead of 100
        // ms to allow for inexact timers: 31 bytes have to take at least 2700 ms.
        QVERIFY2(clock.elapsed() >= (whole.size() - 1) * 90, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(get("tasks/all").status == 200); // other routes answer as usual
    }

    void noRouteRegisteredTwice()
    {
        QTemporaryDir dir;
        FakeServer fresh; // without the chat service, which answers "chatusers/" itself
        // The server is seeded but not started, since the registered routes can be examined
        // without a request. Shadowed ones are listed by name in the failure message.
        QVERIFY(quendal::demo::seedDemoServer(fresh, {dir.path(), "pw"}));
        const QStringList dead = fresh.shadowedRoutes();
        QVERIFY2(dead.isEmpty(), qPrintable(dead.join(", ")));
    }

    void serverVersionAfterUpdate()
    {
        QCOMPARE(jsonOf(curlRequest(server.url("admin/server-version"))).object().value("version").toString(),
                 QString("3.0.0")); // asked before the login too
        // From here on the shared session is the administrator's, replacing the one left by
        // loginEveryRole(). The tests below that need another role set it themselves.
        authed = CurlRequest();
        authed.headers << "Authorization: Bearer " + server.issueToken("admin").toLatin1();
        QVERIFY(jsonOf(send("POST", "admin/server-update", {{"update_type", "full"}})).object().value("success").toBool());
        QString state;
        // Asks for the state up to 20 times and stops once it is completed. The bound turns an
        // update that does not finish into a failed comparison instead of an endless loop.
        for (int i = 0; i < 20 && state != "completed"; ++i)
            state = jsonOf(get("admin/server-update/status")).object().value("state").toString();
        QCOMPARE(state, QString("completed"));
        // The update takes effect for the version route and for the check alike: 3.0.0 has become
        // 3.1.0, and nothing further is on offer. The shared server stays at the new version.
        QCOMPARE(jsonOf(get("admin/server-version")).object().value("version").toString(), QString("3.1.0"));
        QCOMPARE(jsonOf(get("admin/server-update/check")).object().value("update_available").toBool(true), false);
    }

    void smsNumbers_data()
    {
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("provider");
        QTest::addColumn<bool>("sent");
        QTest::newRow("international") << "+491515550121" << "auto" << true;
        // The plus sign may be missing with this provider. The last row shows the limit: a
        // national number with a leading zero and a blank is refused by the same provider.
        QTest::newRow("SMSAPI digits alone") << "491515550121" << "smsapi" << true;
        QTest::newRow("too short") << "+4915" << "auto" << false;
        QTest::newRow("not a number") << "0151 5550121" << "smsapi" << false;
    }

    void smsNumbers()
    {
        QFETCH(QString, to);
        QFETCH(QString, provider);
        QFETCH(bool, sent);
        authed = CurlRequest();
        authed.headers << "Authorization: Bearer " + server.issueToken("mfa").toLatin1();
        // Success or refusal is read from the body; the HTTP status is not looked at. The text of
        // the message is valid in all rows, so a refusal comes from the number.
        const QJsonObject answer =
            jsonOf(send("POST", "proxy/sms", {{"to", to}, {"message", "Ihr Rezept liegt bereit."}, {"provider", provider},
                                              {"channel", "sms"}}))
                .object();
        QCOMPARE(answer.value("success").toBool(), sent);
        if (!sent)
            QCOMPARE(answer.value("error").toString(), QString("Nummer oder Text fehlt"));
    }

    // What a caller and an online request tell of a patient matches the record.
    void seededBirthDatesAgree()
    {
        authed = CurlRequest();
        authed.headers << "Authorization: Bearer " + server.issueToken("arzt").toLatin1();
        // The patient's record is the reference for the other two places. Checking that the date
        // is valid keeps an empty field from being compared with another empty one.
        const QDate born = QDate::fromString(jsonOf(get("patientnum/1001")).object().value("birthday").toString(), Qt::ISODate);
        QVERIFY(born.isValid());
        const QJsonObject call = jsonOf(get("voicemails/by-task/501")).object();
        QCOMPARE(call.value("match_note").toString(), QString("Name und Geburtsdatum genannt"));
        // The transcript is spoken German, so the date is written out before the search:
        // 1985-03-04 would become "4. März 1985".
        QVERIFY2(call.value("transcript").toString().contains(QLocale(QLocale::German).toString(born, "d. MMMM yyyy")),
                 qPrintable(call.value("transcript").toString()));
        // The online request keeps the date in ISO form, so it is compared in that form and not in
        // the spoken one.
        const QJsonObject request = jsonOf(get("online-requests/by-task/503")).object();
        QCOMPARE(request.value("request").toObject().value("birthday").toString(), born.toString(Qt::ISODate));
    }

    // Only a backup intact to its last byte is valid, and only such a one
    // replaces the practice's data.
    void backupAuthenticatedWhole_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("intact") << "";
        QTest::newRow("cut in half") << "cut";
        QTest::newRow("padded") << "pad";
        QTest::newRow("bit flipped in the files") << "flip";
        QTest::newRow("bit flipped in the last byte") << "flip-last";
        QTest::newRow("other password") << "password";
    }

    void backupAuthenticatedWhole()
    {
        QFETCH(QString, damage);
        authed = CurlRequest();
        authed.headers << "Authorization: Bearer " + server.issueToken("admin").toLatin1();
        // Remembered so that the end of the test can show that a refused restore changed nothing.
        // It must not be empty, or that comparison would mean little.
        const QString street = jsonOf(get("patientnum/1001")).object().value("street").toString();
        QVERIFY(!street.isEmpty());
        // The backup holds another street for the same patient. If a damaged file were restored
        // after all, that street would show up in the record.
        QJsonObject older{{"practice", jsonOf(get("settings/praxis/1")).object()},
                          {"patients", QJsonArray{QJsonObject{{"patnum", 1001}, {"name", "Müller"}, {"street", "Alt 1"}}}},
                          {"documents", 2}};
        older.insert("created", "2026-01-05T10:00:00");
        QByteArray bytes = quendal::demo::demoBackupBytes("Sicherung-123", older);
        QString password = "Sicherung-123";
        // Each kind of damage leaves the rest intact: half the file is missing, 4096 zero bytes
        // are added, one bit changes in the middle or in the very last byte, or the file is whole
        // and only the password differs. Appended bytes count as damage too, so a check that stops
        // at the known end would not be enough.
        if (damage == "cut")
            bytes.truncate(bytes.size() / 2);
        else if (damage == "pad")
            bytes += QByteArray(4096, '\0');
        else if (damage == "flip")
            bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
        else if (damage == "flip-last")
            bytes[bytes.size() - 1] = char(bytes[bytes.size() - 1] ^ 0x80);
        else if (damage == "password")
            password = "Sicherung-456";

        // Sends file and password as a multipart form, the way an upload window does. No
        // Content-Type header is set by hand, because curl has to add the boundary itself. Verify
        // and restore get exactly the same bytes.
        auto post = [&](const QString &path) {
            CurlRequest r;
            r.method = "POST";
            r.headers = authed.headers;
            r.parts = {{"file", bytes, "backup.enc", "application/octet-stream"}, {"password", password.toUtf8(), {}, {}}};
            r.timeoutMs = 30000;
            return jsonOf(curlRequest(server.url(path), r)).object();
        };
        const QJsonObject verified = post("admin/backup/verify");
        QCOMPARE(verified.value("valid").toBool(), damage.isEmpty());
        if (damage.isEmpty()) {
            // The size is given in units of 1048576 bytes, rounded to two places: 3200000 bytes
            // are 3.0518 and read 3.05. The calculation is repeated here so that the test does not
            // depend on the exact length of the backup.
            QCOMPARE(verified.value("size_mb").toDouble(), qRound64(bytes.size() / 1048576.0 * 100) / 100.0);
            QVERIFY(verified.value("size_mb").toDouble() > 2.9);
            return; // a restore of the intact file is the restore road's
        }
        // The restore is tried although verify has already said no: the route has to check for
        // itself, since a client could call it directly.
        const QJsonObject restored = post("admin/backup/restore");
        QCOMPARE(restored.value("success").toBool(), false);
        QCOMPARE(restored.value("message").toString(), QString("Das Backup ist ungültig oder das Passwort ist falsch."));
        QCOMPARE(jsonOf(get("patientnum/1001")).object().value("street").toString(), street);
    }

    // The slot search offers nothing that has already begun.
    void freeSlotsNotBeforeNow_data()
    {
        QTest::addColumn<QString>("now");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("first");
        // The four rows cover where the search may begin: at the next quarter of an hour after
        // 10:10, on the next morning once the day's hours are over, at 08:00 on a later day asked
        // for, and at the present time when the day asked for is already past.
        QTest::newRow("morning") << "2026-03-16T10:10:00" << "2026-03-16" << "2026-03-16T10:15:00";
        QTest::newRow("after the office hours") << "2026-03-16T12:20:00" << "2026-03-16" << "2026-03-17T08:00:00";
        QTest::newRow("a later day") << "2026-03-16T12:20:00" << "2026-03-18" << "2026-03-18T08:00:00";
        QTest::newRow("a past day") << "2026-03-16T10:10:00" << "2026-03-13" << "2026-03-16T10:15:00";
    }

    void freeSlotsNotBeforeNow()
    {
        QFETCH(QString, now);
        QFETCH(QString, start);
        QFETCH(QString, first);
        // A server of its own with nothing but the calendar, because day and clock have to be
        // fixed. The shared server runs on the real date.
        FakeServer cal;
        const QJsonArray users = quendal::demo::demoSeed().value("users").toArray();
        quendal::demo::CalendarHooks hooks;
        hooks.today = QDate(2026, 3, 16); // a Monday
        // The clock is handed in as a function, so the route gets the row's time when it asks.
        // Together with the fixed day the result no longer depends on when the test runs.
        hooks.now = [now] { return QDateTime::fromString(now, Qt::ISODate); };
        quendal::demo::addCalendarRoutes(cal, users, hooks);
        // The calendar routes take the user list for their own rules; a login account that
        // issueToken() can serve has to be added separately, as the full seeding does not run
        // here.
        cal.addUser("arzt", "pw");
        QVERIFY(cal.start());
        CurlRequest r;
        r.headers << "Authorization: Bearer " + cal.issueToken("arzt").toLatin1();
        const QJsonArray slots =
            jsonOf(curlRequest(cal.url("calendar/free-slots?start=" + start + "&duration=15&days=10&limit=20&user=arzt"), r))
                .object()
                .value("slots")
                .toArray();
        // Checked before first() is called, since that needs a list with at least one element.
        QVERIFY(!slots.isEmpty());
        QCOMPARE(slots.first().toObject().value("start").toString(), first);
    }

    // Subscribed feeds: times in the practice's zone, text by its charset,
    // one-line titles, and what is no calendar refused with its reason.
    void subscribedFeeds_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("said"); // the refusal, or the note on a cut feed
        // Wraps the lines of one event in a complete calendar, so that a row shows only what
        // matters to it. The lines passed in have to end with CRLF themselves.
        const auto feed = [](const QByteArray &event) {
            return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//DE\r\nBEGIN:VEVENT\r\nUID:1@test\r\n" + event
                   + "END:VEVENT\r\nEND:VCALENDAR\r\n";
        };
        const QByteArray ics = "text/calendar";
        // The stored times are local to Berlin: 08:00 UTC becomes 09:00 in January and, in the
        // next row, 10:00 in July. That next row also has no end, and the event then ends when it
        // starts.
        QTest::newRow("UTC in winter")
            << feed("DTSTART:20300115T080000Z\r\nDTEND:20300115T090000Z\r\nSUMMARY:Fortbildung\r\n") << ics << 201
            << "Fortbildung" << "2030-01-15T09:00:00" << "2030-01-15T10:00:00" << "";
        QTest::newRow("UTC in summer") << feed("DTSTART:20300715T080000Z\r\nSUMMARY:Sommer\r\n") << ics << 201 << "Sommer"
                                       << "2030-07-15T10:00:00" << "2030-07-15T10:00:00" << "";
        QTest::newRow("TZID Europe/Berlin")
            << feed("DTSTART;TZID=Europe/Berlin:20300715T080000\r\nDTEND;TZID=Europe/Berlin:20300715T083000\r\n"
                    "SUMMARY:Berlin\r\n")
            << ics << 201 << "Berlin" << "2030-07-15T08:00:00" << "2030-07-15T08:30:00" << "";
        // Two conversions in one: 14:00 in New York in January is 19:00 UTC and therefore 20:00 in
        // Berlin. The end comes from a duration of one hour instead of a second date.
        QTest::newRow("TZID America/New_York")
            << feed("DTSTART;TZID=America/New_York:20300115T140000\r\nDURATION:PT1H\r\nSUMMARY:Telefonat USA\r\n") << ics
            << 201 << "Telefonat USA" << "2030-01-15T20:00:00" << "2030-01-15T21:00:00" << "";
        // A time without zone or Z is taken as the practice's local time and is not shifted.
        QTest::newRow("floating time") << feed("DTSTART:20300115T140000\r\nSUMMARY:Ortszeit\r\n") << ics << 201
                                       << "Ortszeit" << "2030-01-15T14:00:00" << "2030-01-15T14:00:00" << "";
        // The end date is exclusive in the feed and inclusive in the store: an end on the 17th
        // becomes the last second of the 16th, so the event covers two days.
        QTest::newRow("all day") << feed("DTSTART;VALUE=DATE:20300115\r\nDTEND;VALUE=DATE:20300117\r\nSUMMARY:Kongress\r\n")
                                 << ics << 201 << "Kongress" << "2030-01-15T00:00:00" << "2030-01-16T23:59:59" << "";
        // The literal is split after the escape because a following "e" or "b" is a hex digit and
        // would be read as part of it. The bytes are Latin-1, as the content type says.
        QTest::newRow("Latin-1 declared")
            << feed("DTSTART:20300115T140000\r\nSUMMARY:Gr\xf6\xdf" "e \xfc" "ber alles\r\n") << QByteArray("text/calendar; charset=ISO-8859-1")
            << 201 << "Größe über alles" << "2030-01-15T14:00:00" << "2030-01-15T14:00:00" << "";
        // No charset is named, and the bytes are not valid UTF-8. Read as Windows-1252 they give
        // quotation marks, a dash and the euro sign, which Latin-1 does not have at these
        // positions.
        QTest::newRow("Windows-1252 undeclared")
            << feed("DTSTART:20300115T140000\r\nSUMMARY:\x84Gr\xf6\xdf" "e\x93 \x96 5 \x80\r\n") << ics << 201
            << "„Größe“ – 5 €" << "2030-01-15T14:00:00" << "2030-01-15T14:00:00" << "";
        // An escaped line break becomes a blank in a title, which has to stay on one line; escaped
        // commas and semicolons lose their backslash. Descriptions keep the break, as
        // escapedDescriptionKeepsItsLines() shows.
        QTest::newRow("escapes")
            << feed("DTSTART:20300115T140000\r\nSUMMARY:Zeile eins\\nZeile zwei\\, mit Komma\\; Ende\r\n") << ics << 201
            << "Zeile eins Zeile zwei, mit Komma; Ende" << "2030-01-15T14:00:00" << "2030-01-15T14:00:00" << "";
        QTest::newRow("HTML") << QByteArray("<!DOCTYPE html><html><body>Anmeldung</body></html>")
                              << QByteArray("text/html") << 422 << "" << "" << "" << "Webseite";
        // The content type claims a calendar, so the page has to be recognised by its content,
        // even behind leading blanks and an empty line. A login page in front of a feed arrives
        // like this.
        QTest::newRow("HTML as calendar") << QByteArray("\n  <html><body>Anmeldung</body></html>") << ics << 422 << ""
                                          << "" << "" << "Webseite";
        QTest::newRow("empty") << QByteArray() << ics << 422 << "" << "" << "" << "leere Antwort";
        QTest::newRow("no calendar") << QByteArray("Hallo Welt\r\n") << QByteArray("text/plain") << 422 << "" << ""
                                     << "" << "keinen iCal-Kalender";
        // The body is only a marker here: the test replaces it with a generated answer of 20 MB,
        // well above the limit named in the refusal. The row below uses its marker to leave the
        // route out, which gives a 404.
        QTest::newRow("oversized") << QByteArray("generated") << ics << 422 << "" << "" << "" << "größer als 4 MB";
        QTest::newRow("not found") << QByteArray("missing") << ics << 422 << "" << "" << "" << "Fehler 404";
        QByteArray many = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//DE\r\n";
        // Ten events a day from 10:00 to 19:00, over 1000 days: number 25 falls on 3 January 2030
        // at 15:00. Start times thus rise with the number, and number 0 is the earliest.
        for (int i = 0; i < 10000; ++i) {
            const QByteArray day = QDate(2030, 1, 1).addDays(i / 10).toString("yyyyMMdd").toLatin1();
            many += "BEGIN:VEVENT\r\nUID:" + QByteArray::number(i) + "@test\r\nDTSTART:" + day + "T1" + QByteArray::number(i % 10)
                    + "0000\r\nSUMMARY:Termin " + QByteArray::number(i) + "\r\nEND:VEVENT\r\n";
        }
        many += "END:VCALENDAR\r\n";
        QTest::newRow("10,000 events") << many << ics << 201 << "Termin 0" << "2030-01-01T10:00:00"
                                       << "2030-01-01T10:00:00" << "Nur die ersten 2000 von 10000 Terminen übernommen.";
    }

    void subscribedFeeds()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(int, status);
        QFETCH(QString, title);
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(QString, said);

        // Two servers take part: this one plays the foreign site that publishes the feed, the
        // second is the practice's calendar that subscribes to it and fetches it.
        FakeServer feeds;
        if (body == "generated")
            feeds.on("GET", "feed.ics", Reply::generated(20 * 1024 * 1024, contentType));
        else if (body != "missing")
            feeds.on("GET", "feed.ics", Reply::raw(body, contentType));
        QVERIFY(feeds.start());
        FakeServer cal;
        quendal::demo::addCalendarRoutes(cal, quendal::demo::demoSeed().value("users").toArray());
        cal.addUser("arzt", "pw");
        QVERIFY(cal.start());
        CurlRequest r = CurlRequest::post(QJsonDocument(QJsonObject{{"name", "Abo"},
                                                                    {"url", feeds.url("feed.ics")},
                                                                    {"is_private", true},
                                                                    {"sync_interval_minutes", 1440}})
                                              .toJson(),
                                          "application/json");
        r.headers << "Authorization: Bearer " + cal.issueToken("arzt").toLatin1();
        // The subscription is answered after the feed has been fetched and read, and the rows with
        // 20 MB or 10,000 events may take longer than the default of 5 seconds.
        r.timeoutMs = 30000;
        const CurlResult answer = curlRequest(cal.url("calendar/icals"), r);
        QCOMPARE(answer.status, long(status));
        CurlRequest get;
        get.headers = r.headers;
        const QJsonArray subscriptions = jsonOf(curlRequest(cal.url("calendar/icals/"), get)).array();
        if (status != 201) {
            // The reason is searched for as a part of the text, so the wording around it may
            // change. The whole answer is shown if it is not found.
            QVERIFY2(jsonOf(answer).object().value("detail").toString().contains(said), answer.body.constData());
            QCOMPARE(subscriptions.size(), 1); // the seeded one alone: nothing stored
            return;
        }
        const qint64 id = jsonOf(answer).object().value("id").toInteger();
        QCOMPARE(jsonOf(answer).object().value("sync_note").toString(), said);
        QList<QJsonObject> stored;
        // The calendar also holds seeded entries. Those without a subscription id read as -1 and
        // cannot be mistaken for events of this feed.
        for (const QJsonValue &v : jsonOf(curlRequest(cal.url("calendar/appointments/"), get)).array())
            if (v.toObject().value("ical_id").toInteger(-1) == id)
                stored << v.toObject();
        // A note in a successful row means a feed that was cut: 2000 of its 10,000 events are
        // stored. The other rows have one event and no note.
        QCOMPARE(stored.size(), said.isEmpty() ? 1 : 2000);
        QCOMPARE(stored.first().value("title").toString(), title);
        QCOMPARE(stored.first().value("start_date").toString(), start);
        QCOMPARE(stored.first().value("end_date").toString(), end);
        // The note is kept with the subscription and not just given once in the answer, so a
        // client can still show it later.
        for (const QJsonValue &sub : subscriptions)
            if (sub.toObject().value("id").toInteger() == id)
                QCOMPARE(sub.toObject().value("sync_note").toString(), said);
    }

    void escapedDescriptionKeepsItsLines()
    {
        // The description is folded: a line break followed by one blank is removed when lines are
        // joined. The second blank belongs to the text, and without it the last two words would
        // run together.
        const quendal::demo::FeedEvents feed = quendal::demo::readFeed(
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nDTSTART:20300115T140000\r\nSUMMARY:Titel\r\n"
            "DESCRIPTION:Raum 2\\nBitte\\, p\xc3\xbcnktlich\r\n  sein\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
        QCOMPARE(feed.refusal, QString());
        QCOMPARE(feed.events.size(), 1);
        QCOMPARE(feed.events.first().value("description").toString(), QString("Raum 2\nBitte, pünktlich sein"));
    }

    // What the practice changed outlives a restart on the same data folder;
    // a broken state file or --fresh starts from the seed.
    void stateOutlivesRestart_data()
    {
        QTest::addColumn<QString>("second"); // how the second start finds the folder
        QTest::newRow("same folder") << "same";
        QTest::newRow("state file broken") << "broken";
        QTest::newRow("fresh") << "fresh";
    }

    void stateOutlivesRestart()
    {
        QFETCH(QString, second);
        QTemporaryDir dir;
        quendal::demo::DemoOptions options{dir.path(), "pw"};
        // Without this switch the server keeps nothing between runs. The same options object is
        // used for the second start, so both servers work on one folder.
        options.keepState = true;
        QString booked, file;
        int reminder = 0;
        {
            // The inner block ends the first server before the second begins; two servers at once
            // on one folder would not be a restart.
            FakeServer first;
            QVERIFY(quendal::demo::seedDemoServer(first, options));
            QVERIFY(first.start());
            const QByteArray auth = "Authorization: Bearer " + first.issueToken("arzt").toLatin1();
            const auto post = [&](const QString &path, const QJsonObject &body) {
                CurlRequest r = CurlRequest::post(QJsonDocument(body).toJson(), "application/json");
                r.headers << auth;
                return jsonOf(curlRequest(first.url(path), r)).object();
            };
            // Three kinds of data are written: an appointment, a reminder and a file. Force makes
            // the appointment independent of any collisions on that day.
            booked = post("calendar/appointments?force=true", {{"title", "Kontrolle nach Neustart"}, {"user", "arzt"},
                                                                {"start_date", "2030-02-04T10:00:00"},
                                                                {"end_date", "2030-02-04T10:15:00"}})
                         .value("title")
                         .toString();
            QCOMPARE(booked, QString("Kontrolle nach Neustart"));
            reminder = post("patients/1001/reminders", {{"title", "Impfung auffrischen"}, {"due_date", "2030-03-01"}})
                           .value("id")
                           .toInt();
            QVERIFY(reminder > 0);
            CurlRequest upload;
            upload.method = "POST";
            upload.headers << auth;
            upload.parts = {{"files", "%PDF-1.4 Befund nach Neustart", "befund-neustart.pdf", "application/pdf"}};
            const CurlResult up = curlRequest(first.url("patfiles"), upload);
            QVERIFY2(up.status == 200 || up.status == 201, up.body.constData());
            file = "befund-neustart.pdf";
            // Stopping comes before flushing, so no request can change the state after it was
            // written. What the second server finds is then the complete last state.
            first.stop();
            QVERIFY(quendal::demo::flushDemoState(first));
            quendal::demo::setStore(first, nullptr);
        }
        QVERIFY(QFile::exists(dir.filePath("state/state.json")));
        if (second == "broken") {
            // Cuts the state file down to the beginning of a JSON text, as an interrupted write
            // would leave it. It cannot be parsed, so nothing in it is usable.
            QFile f(dir.filePath("state/state.json"));
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write("{\"practice\": {\"users\": [");
        }
        options.fresh = second == "fresh";
        FakeServer again;
        QVERIFY(quendal::demo::seedDemoServer(again, options));
        QVERIFY(again.start());
        again.addUser("arzt", "pw", quendal::demo::demoSeed().value("users").toArray().at(1).toObject()); // --fresh has none
        CurlRequest r;
        r.headers << "Authorization: Bearer " + again.issueToken("arzt").toLatin1();
        // Only the untouched folder brings the data back; the other two rows expect the seed. The
        // three checks below are therefore turned around by this one value.
        const bool kept = second == "same";
        bool found = false;
        for (const QJsonValue &e : jsonOf(curlRequest(again.url("calendar/appointments/?start=2030-02-01&end=2030-02-28"), r)).array())
            found = found || e.toObject().value("title").toString() == booked;
        QCOMPARE(found, kept);
        const CurlResult pdf = curlRequest(again.url("file/" + file), r);
        // The uploaded file follows the state: when the server starts from the seed, its address
        // is 404. In the kept case the bytes are compared, not just the status.
        QCOMPARE(pdf.status, kept ? 200L : 404L);
        if (kept)
            QCOMPARE(pdf.body, QByteArray("%PDF-1.4 Befund nach Neustart"));
        found = false;
        for (const QJsonValue &e : jsonOf(curlRequest(again.url("patients/1001/reminders"), r)).array())
            found = found || e.toObject().value("id").toInt() == reminder;
        QCOMPARE(found, kept);
        // The unreadable file is set aside under another name and not overwritten, so its content
        // can still be looked at. In the other rows no such file may appear.
        QCOMPARE(QFile::exists(dir.filePath("state/state.json.unlesbar")), second == "broken");
        again.stop();
        quendal::demo::setStore(again, nullptr);
    }

    // A restart on the same folder: every list reads as before it (nothing
    // seeded twice), new records get ids of their own, filed mails keep
    // their notes.
    void restartKeepsListsWhole()
    {
        QTemporaryDir dir;
        quendal::demo::DemoOptions options{dir.path(), "pw"};
        options.keepState = true;
        // Lists of different parts of the server, some changed below and some left as seeded. The
        // unchanged ones show that a restart does not add the seed a second time.
        const QStringList lists{"doc-keywords", "localmail/4", "patient/1001/emails", "patients/1001/reminders",
                                "home-visits"};
        QMap<QString, QByteArray> before;
        int mailId = 0;
        {
            FakeServer first;
            QVERIFY(quendal::demo::seedDemoServer(first, options));
            QVERIFY(first.start());
            const QByteArray auth = "Authorization: Bearer " + first.issueToken("arzt").toLatin1();
            // Sends as arzt to the first server and returns the whole result, because some steps
            // need the status and others the new id.
            const auto call = [&](const QByteArray &method, const QString &path, const QJsonObject &body) {
                CurlRequest r = CurlRequest::post(QJsonDocument(body).toJson(), "application/json");
                r.method = method;
                r.headers << auth;
                return curlRequest(first.url(path), r);
            };
            QCOMPARE(call("POST", "doc-keywords", {{"name", "Nachsorge"}}).status, 201L);
            const CurlResult sent = call("POST", "localmail", {{"sender", 2}, {"recipient", 4}, {"subject", "Vor dem Neustart"},
                                                               {"textbody", "Bitte Herrn Weber zurückrufen."}});
            QCOMPARE(sent.status, 200L);
            mailId = jsonOf(sent).object().value("id").toInt();
            const CurlResult filed = call("POST", "patient/1001/emails",
                                          {{"email_id", "imap-77"}, {"subject", "Befund Schilddrüse"},
                                           {"date", "2026-12-16T10:00:00+01:00"}, {"folder", "INBOX"}});
            QCOMPARE(filed.status, 200L);
            const int filing = jsonOf(filed).object().value("id").toInt();
            // The note is added in a second request after the filing, so it has to be part of the
            // kept state on its own account.
            QCOMPARE(call("PATCH", QString("patient/emails/%1").arg(filing), {{"notes", "TSH in 6 Wochen"}}).status, 200L);
            CurlRequest get;
            get.headers << "Authorization: Bearer " + first.issueToken("mfa").toLatin1();
            for (const QString &path : lists) {
                CurlRequest r;
                // The mailbox of user 4 is read with mfa's session and the other lists with
                // arzt's. The second server is asked with the same split.
                r.headers << (path == "localmail/4" ? get.headers.first() : auth);
                before.insert(path, curlRequest(first.url(path), r).body);
            }
            first.stop();
            QVERIFY(quendal::demo::flushDemoState(first));
            quendal::demo::setStore(first, nullptr);
        }
        FakeServer again;
        QVERIFY(quendal::demo::seedDemoServer(again, options));
        QVERIFY(again.start());
        const QByteArray arzt = "Authorization: Bearer " + again.issueToken("arzt").toLatin1();
        const QByteArray mfa = "Authorization: Bearer " + again.issueToken("mfa").toLatin1();
        for (const QString &path : lists) {
            CurlRequest r;
            r.headers << (path == "localmail/4" ? mfa : arzt);
            // Both sides are parsed before they are compared, so spacing and the order of keys do
            // not matter, while order and number of the entries do.
            QCOMPARE(QJsonDocument::fromJson(curlRequest(again.url(path), r).body),
                     QJsonDocument::fromJson(before.value(path)));
        }
        QVERIFY(before.value("patient/1001/emails").contains("TSH in 6 Wochen"));
        // Six keywords are the new one and five others. Had the seed been added again on top of
        // the kept list, there would be more.
        QCOMPARE(QJsonDocument::fromJson(before.value("doc-keywords")).array().size(), 6);
        CurlRequest r = CurlRequest::post(QJsonDocument(QJsonObject{{"sender", 2}, {"recipient", 4}, {"subject", "Danach"}})
                                              .toJson(),
                                          "application/json");
        r.headers << arzt;
        const int next = jsonOf(curlRequest(again.url("localmail"), r)).object().value("id").toInt();
        // Counting has to go on above the ids given before the restart. Starting again from the
        // seed would hand out a number that an older mail already has.
        QVERIFY2(next > mailId, qPrintable(QString("%1 after %2").arg(next).arg(mailId)));
        again.stop();
        quendal::demo::setStore(again, nullptr);
    }

    // What a user records outlives a restart (the vaccination pass, faxes,
    // submissions, forms, travel consultations): the lists read as before
    // it (each entry once), and a record made after it gets an id above
    // every earlier one. `reads` reads of the first list follow the change
    // (a scan finishes on a read).
    void restartKeepsRecords_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("reads");
        QTest::addColumn<QStringList>("lists");
        QTest::addColumn<QString>("nextPath"); // a record made after the restart; empty: none
        QTest::addColumn<QByteArray>("nextBody");
        const QByteArray entry = R"({"vaccinated_on": "2026-12-01", "product": "Boostrix", "antigens": ["T", "D", "aP"],
                                     "batch": "NR-2612", "doctor": "Dr. Brandt"})";
        const QStringList pass{"patients/1001/vaccinations"};
        QTest::newRow("vaccination recorded") << QByteArray("POST") << "patients/1001/vaccinations" << entry << 0 << pass
                                              << "patients/1001/vaccinations" << entry;
        // The edited and the deleted entry are seeded ones, so the kept state has to win over the
        // seed: otherwise the old values, or the deleted entry itself, would be back after the
        // restart.
        QTest::newRow("vaccination edited") << QByteArray("PATCH") << "vaccinations/403"
                                            << QByteArray(R"({"vaccinated_on": "1998-05-04", "reviewed": true})") << 0 << pass
                                            << "patients/1001/vaccinations" << entry;
        QTest::newRow("vaccination deleted") << QByteArray("DELETE") << "vaccinations/402" << QByteArray("{}") << 0 << pass
                                             << "patients/1001/vaccinations" << entry;
        // One action that shows in two places: the suggestion carries its reminder, and the
        // patient's reminder list has it as an entry. Both lists are compared, and the follow-up
        // record goes to the second.
        QTest::newRow("suggestion's reminder")
            << QByteArray("POST") << "patients/1001/vaccinations/suggestions/td-auffrischung/reminder"
            << QByteArray(R"({"due_date": "2030-03-14", "target": "patient", "lead_days": 14})") << 0
            << QStringList{"patients/1001/vaccinations", "patients/1001/reminders"} << "patients/1001/reminders"
            << QByteArray(R"({"title": "Nach dem Neustart", "due_date": "2030-04-01"})");
        QTest::newRow("suggestion hidden") << QByteArray("POST") << "patients/1001/vaccinations/suggestions/masern-info/dismiss"
                                           << QByteArray("{}") << 0 << pass << "patients/1001/vaccinations" << entry;
        QTest::newRow("scan read to its end")
            << QByteArray("POST") << "patients/1002/vaccinations/scan-from-file" << QByteArray(R"({"file": "impfpass.pdf"})")
            << 3 << QStringList{"patients/1002/vaccinations"} << "patients/1002/vaccinations" << entry;
        const QByteArray fax = R"({"fax_number": "0761 5552099", "recipient": "Dr. Brandt",
                                   "filename": "1001_20241105_laborbefund.pdf"})";
        // The new fax is expected under id 500, so its PDF can be listed for comparison. The
        // follow-up is sent to the same route and must get a higher id.
        QTest::newRow("fax queued") << QByteArray("POST") << "faxes/send" << fax << 0 << QStringList{"faxes", "faxes/500/pdf"}
                                    << "faxes/send" << fax;
        // The changed record moves from one list to another, and its PDF stays the same. Nothing
        // new is made afterwards, so the next path is empty and the id check is skipped.
        QTest::newRow("submission assigned") << QByteArray("PATCH") << "forms/submissions/504/assign/1003/" << QByteArray("{}")
                                             << 0
                                             << QStringList{"forms/submissions/1003", "forms/submissions/unassigned/all",
                                                            "forms/submissions/504/pdf"}
                                             << QString() << QByteArray();
        const QByteArray form = R"({"title": "Nachsorgebogen", "fields": [{"id": "befinden", "type": "text", "label": "Befinden"}]})";
        QTest::newRow("form made") << QByteArray("POST") << "forms/" << form << 0 << QStringList{"forms/"} << "forms/" << form;
        const QByteArray consultation = R"({"patient_number": "1001", "destinations": [{"country": "Kenia"}]})";
        QTest::newRow("travel consultation") << QByteArray("POST") << "api/tropenmedizin/consultations" << consultation << 0
                                             << QStringList{"api/tropenmedizin/consultations"}
                                             << "api/tropenmedizin/consultations" << consultation;
        // The body contains a password on purpose: the test looks for it in the state file, where
        // it may not appear, while the settings themselves have to come back unchanged.
        QTest::newRow("fax line settings")
            << QByteArray("PUT") << "fax/config"
            << QByteArray(R"({"provider": "sip", "sip_server": "127.0.0.1", "sip_password": "Leitung-2612", "vm_mode": "ansage"})")
            << 0 << QStringList{"fax/config", "voicemail/greeting"} << QString() << QByteArray();
        // The path decides two things in the test: the administrator's session is used, and one
        // more backup is made, so that the history has something to keep.
        QTest::newRow("backup made and scheduled")
            << QByteArray("POST") << "admin/backup/schedule"
            << QByteArray(R"({"enabled": true, "password": "Sicherung-2612", "schedule_type": "daily_2x", "time": "03:30",
                              "notify_email": "praxis@demo-praxis.example"})")
            << 0 << QStringList{"admin/backup/schedule", "admin/backup/history"} << QString() << QByteArray();
        QTest::newRow("workstation settings")
            << QByteArray("PATCH") << "settings/system/3f0c2a8e-demo-ws"
            << QByteArray(R"({"scanner_name": "Empfang links", "print_copies": 2})") << 0
            << QStringList{"settings/system/3f0c2a8e-demo-ws"} << QString() << QByteArray();
        QTest::newRow("device revoked") << QByteArray("POST") << "remote-access/devices/2/revoke" << QByteArray("{}") << 0
                                        << QStringList{"remote-access/devices"} << QString() << QByteArray();
        QTest::newRow("data transfer export") << QByteArray("POST") << "admin/aw/export" << QByteArray("{}") << 0
                                              << QStringList{"admin/aw/exports"} << QString() << QByteArray();
        QTest::newRow("data transfer import") << QByteArray("POST") << "admin/aw/import/from-server"
                                              << QByteArray(R"({"name": "Praxis_Alt_AWS.zip"})") << 0
                                              << QStringList{"admin/aw/imports"} << QString() << QByteArray();
        // There is no list to compare in this row. It lives on the ids alone: the report made
        // after the restart needs a higher number than the one before.
        QTest::newRow("support report") << QByteArray("POST") << "support/report"
                                        << QByteArray(R"({"kind": "bug", "summary": "Drucker hakt beim Rezept"})") << 0
                                        << QStringList() << "support/report"
                                        << QByteArray(R"({"kind": "wish", "summary": "Dunkles Design im Kalender"})");
    }

    void restartKeepsRecords()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(int, reads);
        QFETCH(QStringList, lists);
        QFETCH(QString, nextPath);
        QFETCH(QByteArray, nextBody);
        // Backups and the fax line are the administrator's.
        const QString user = path.startsWith("admin/") || path == "fax/config" ? "admin" : "arzt";
        // Ids of a list answer: its rows, or the vaccination overview's entries.
        const auto idsOf = [](const QByteArray &answer) {
            // A plain list and the overview, which holds its entries under a key, are reduced to
            // the same list of ids. An answer of neither shape gives an empty one.
            const QJsonDocument doc = QJsonDocument::fromJson(answer);
            const QJsonArray rows = doc.isArray() ? doc.array() : doc.object().value("vaccinations").toArray();
            QList<qint64> ids;
            for (const QJsonValue &v : rows)
                ids << v["id"].toInteger();
            return ids;
        };
        // The id of what an answer made.
        const auto idOf = [](const QByteArray &answer) {
            const QJsonObject o = QJsonDocument::fromJson(answer).object();
            // The shape is told by its key: a vaccination comes wrapped, a fax as the first of a
            // list, a report as a plain number under "issue", and the rest carry their id
            // directly. A missing id gives 0, which the comparison with earlier ids then catches.
            return o.contains("vaccination") ? o.value("vaccination")["id"].toInteger()
                   : o.contains("faxes")     ? o.value("faxes")[0]["id"].toInteger()
                   : o.contains("issue")     ? o.value("issue").toInteger()
                                             : o.value("id").toInteger();
        };
        QList<qint64> earlier;
        QTemporaryDir dir;
        quendal::demo::DemoOptions options{dir.path(), "pw"};
        options.keepState = true;
        QMap<QString, QByteArray> before;
        {
            FakeServer first;
            QVERIFY(quendal::demo::seedDemoServer(first, options));
            QVERIFY(first.start());
            const QByteArray auth = "Authorization: Bearer " + first.issueToken(user).toLatin1();
            CurlRequest change = CurlRequest::post(body, "application/json");
            change.method = method;
            change.headers << auth;
            const CurlResult changed = curlRequest(first.url(path), change);
            QVERIFY2(changed.status == 200 || changed.status == 201, changed.body.constData());
            // When the change itself goes to the route that is used again later, its id is
            // remembered here, since it need not show up in a list.
            if (path == nextPath)
                earlier << idOf(changed.body);
            if (path.startsWith("admin/backup")) { // a backup made besides
                CurlRequest backup = CurlRequest::post(R"({"password": "Sicherung-2612"})", "application/json");
                backup.headers << auth;
                QCOMPARE(curlRequest(first.url("admin/backup/create"), backup).status, 200L);
            }
            // What the change wrote is on disk; what the reads do must be kept by itself.
            QVERIFY(quendal::demo::flushDemoState(first));
            CurlRequest get;
            get.headers << auth;
            // A scan moves on each time it is read, so these reads change data without a writing
            // request. They come after the flush above; what they did has to reach the disk by the
            // second flush.
            for (int i = 0; i < reads; ++i)
                QCOMPARE(curlRequest(first.url(lists.first()), get).status, 200L);
            for (const QString &list : lists) {
                const CurlResult r = curlRequest(first.url(list), get);
                QCOMPARE(r.status, 200L);
                before.insert(list, r.body);
            }
            first.stop();
            QVERIFY(quendal::demo::flushDemoState(first));
            quendal::demo::setStore(first, nullptr);
        }
        // The map is sorted by path, but the only row with reads has a single list, so first() is
        // that list. The text comes from the scanned entry and shows that the scan really finished
        // before the restart.
        if (reads > 0) // the scan brought its entry
            QVERIFY(before.first().contains("Impfzentrum Freiburg"));
        {
            // Passwords given with a setting stay out of the kept state.
            QFile kept(dir.filePath("state/state.json"));
            // The whole file is searched as raw text, so the place where a password might be
            // stored does not matter. The check runs in all rows, although only some of them send
            // one.
            QVERIFY(kept.open(QIODevice::ReadOnly));
            const QByteArray text = kept.readAll();
            QVERIFY(!text.contains("Leitung-2612") && !text.contains("Sicherung-2612"));
        }
        FakeServer again;
        QVERIFY(quendal::demo::seedDemoServer(again, options));
        QVERIFY(again.start());
        CurlRequest get;
        get.headers << "Authorization: Bearer " + again.issueToken(user).toLatin1();
        // The answers are compared byte for byte, unlike in restartKeepsListsWhole(). Numbers,
        // time stamps and the order of keys have to come back exactly as they were.
        for (const QString &list : lists)
            QCOMPARE(curlRequest(again.url(list), get).body, before.value(list));
        if (!nextPath.isEmpty()) {
            CurlRequest make = CurlRequest::post(nextBody, "application/json");
            make.headers += get.headers;
            const CurlResult made = curlRequest(again.url(nextPath), make);
            QVERIFY2(made.status == 200 || made.status == 201, made.body.constData());
            const qint64 id = idOf(made.body);
            // The route that sends a fax is not a list, so the ids of earlier faxes come from the
            // fax list. For the others the path itself was read before. If it was not among the
            // lists, only the id remembered from the change counts.
            earlier += idsOf(before.value(nextPath.startsWith("faxes") ? QString("faxes") : nextPath));
            QVERIFY(!earlier.isEmpty());
            // The new id has to exceed each earlier one, not merely differ from them. The list
            // must not be empty, or the loop would check nothing.
            for (qint64 e : std::as_const(earlier))
                QVERIFY2(id > e, qPrintable(QString("%1 after %2").arg(id).arg(e)));
        }
        again.stop();
        quendal::demo::setStore(again, nullptr);
    }

    // A form link given to a patient opens its form after a restart; the
    // state on disk holds no link itself.
    void restartKeepsFormLinks()
    {
        QTemporaryDir dir;
        quendal::demo::DemoOptions options{dir.path(), "pw"};
        options.keepState = true;
        QString token;
        {
            FakeServer first;
            QVERIFY(quendal::demo::seedDemoServer(first, options));
            QVERIFY(first.start());
            // The link is for form 1 and patient 1001 and lasts 7 days, long enough for the
            // restart. The token in the answer is the part that makes up the link.
            CurlRequest r = CurlRequest::post(R"({"form_id": 1, "patient_number": "1001", "expires_days": 7})",
                                              "application/json");
            r.headers << "Authorization: Bearer " + first.issueToken("mfa").toLatin1();
            const CurlResult made = curlRequest(first.url("forms/tokens"), r);
            QCOMPARE(made.status, 201L);
            token = jsonOf(made).object().value("token").toString();
            QVERIFY(!token.isEmpty());
            first.stop();
            QVERIFY(quendal::demo::flushDemoState(first));
            quendal::demo::setStore(first, nullptr);
        }
        QFile state(dir.filePath("state/state.json"));
        QVERIFY(state.open(QIODevice::ReadOnly));
        // The state may not contain the token in readable form, yet the second server has to
        // accept it below. What is kept must therefore be enough to recognise a token without
        // giving it away.
        QVERIFY(!state.readAll().contains(token.toLatin1()));
        FakeServer again;
        QVERIFY(quendal::demo::seedDemoServer(again, options));
        QVERIFY(again.start());
        // The address is taken from the second server and not remembered from the first, since the
        // gateway may listen elsewhere after a restart.
        const QString gateway = quendal::demo::formGatewayUrl(again);
        QVERIFY(!gateway.isEmpty());
        // Opened without a session, as a patient would: the token is the only proof. One extra
        // character in front of it turns the answer into 403.
        const CurlResult page = curlRequest(gateway + "/form/1?token=" + token, CurlRequest());
        QCOMPARE(page.status, 200L);
        QCOMPARE(curlRequest(gateway + "/form/1?token=x" + token, CurlRequest()).status, 403L);
        again.stop();
        quendal::demo::setStore(again, nullptr);
    }

    // A repeated event of a subscribed feed brings its occurrences within
    // the span, never more than the cap, however it repeats.
    void recurringFeedEvents_data()
    {
        QTest::addColumn<QByteArray>("rule"); // the event's lines after DTSTART
        QTest::addColumn<QStringList>("starts");
        QTest::addColumn<int>("total");
        // The event starts on Monday, 7 January 2030, and the span given to the reader is January.
        // An endless weekly rule thus brings the 7th, 14th, 21st and 28th, and the total counts
        // those four.
        QTest::newRow("weekly") << QByteArray("RRULE:FREQ=WEEKLY\r\n")
                                << QStringList{"2030-01-07T08:00:00", "2030-01-14T08:00:00", "2030-01-21T08:00:00",
                                               "2030-01-28T08:00:00"}
                                << 4;
        QTest::newRow("count 2") << QByteArray("RRULE:FREQ=WEEKLY;COUNT=2\r\n")
                                 << QStringList{"2030-01-07T08:00:00", "2030-01-14T08:00:00"} << 2;
        // The rule alone gives the 7th, 14th and 21st, the last one just within its end. The 14th
        // is taken out, the 16th is added, and three remain in the order of time.
        QTest::newRow("exdate and rdate")
            << QByteArray("RRULE:FREQ=WEEKLY;UNTIL=20300121T235959Z\r\nEXDATE;TZID=Europe/Berlin:20300114T080000\r\n"
                          "RDATE;TZID=Europe/Berlin:20300116T080000\r\n")
            << QStringList{"2030-01-07T08:00:00", "2030-01-16T08:00:00", "2030-01-21T08:00:00"} << 3;
        // The next occurrence would be 7 February, which is outside the span, so one is left.
        QTest::newRow("monthly") << QByteArray("RRULE:FREQ=MONTHLY;BYMONTHDAY=7\r\n")
                                             << QStringList{"2030-01-07T08:00:00"} << 1;
        // A total of -1 is this test's sign for a rule that has to be cut. There is no list of
        // starts to expect; the cap and the dates are checked instead.
        QTest::newRow("every second, endless")
            << QByteArray("RRULE:FREQ=SECONDLY;COUNT=2147483647\r\n") << QStringList{} << -1;
    }

    void recurringFeedEvents()
    {
        QFETCH(QByteArray, rule);
        QFETCH(QStringList, starts);
        QFETCH(int, total);
        const QByteArray feed = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:team@test\r\n"
                                "DTSTART;TZID=Europe/Berlin:20300107T080000\r\nDTEND;TZID=Europe/Berlin:20300107T090000\r\n"
                                "SUMMARY:Teambesprechung\r\n"
                                + rule + "END:VEVENT\r\nEND:VCALENDAR\r\n";
        QElapsedTimer clock;
        clock.start();
        // The reader is called directly, without a server, with the practice's zone and the span
        // from 1 to 31 January as arguments.
        const quendal::demo::FeedEvents read =
            quendal::demo::readFeed(feed, "text/calendar", "Europe/Berlin", {QDate(2030, 1, 1), QDate(2030, 1, 31)});
        QCOMPARE(read.refusal, QString());
        if (total < 0) { // bounded: the cap, and the span's end is never passed
            QCOMPARE(read.events.size(), quendal::demo::kMaxFeedEvents);
            QVERIFY(read.cut());
            // With one occurrence per second from 08:00, the last one kept still lies on the first
            // day, as long as the cap is below the 57,600 seconds left of it. The reader thus
            // stops at the cap and does not run through the span.
            QCOMPARE(read.events.last().value("start_date").toString().left(10), QString("2030-01-07"));
            return;
        }
        QStringList got;
        for (const QJsonObject &e : read.events) {
            got << e.value("start_date").toString();
            // Each occurrence takes over the length of the event, here one hour, so its end has to
            // move along with its start.
            QCOMPARE(QDateTime::fromString(e.value("start_date").toString(), Qt::ISODate)
                         .secsTo(QDateTime::fromString(e.value("end_date").toString(), Qt::ISODate)),
                     3600);
        }
        QCOMPARE(got, starts);
        QCOMPARE(read.total, total);
    }

    // The travel answer in the shape the travel questionnaire reads: per
    // vaccine its status on the first travel day.
    void travelProtection()
    {
        authed = CurlRequest();
        authed.headers << "Authorization: Bearer " + server.issueToken("arzt").toLatin1();
        // The day of travel is given with the request, so the result does not change with the
        // current date.
        const QJsonObject p = jsonOf(get("patients/1001/vaccinations/travel?on=2025-06-01")).object();
        QVERIFY(p.value("items").isArray());
        QVERIFY(quendal::travel::has_record(p));
        QCOMPARE(p.value("review_count").toInt(), 1);
        QVERIFY(!p.value("hint").toString().isEmpty());
        // The questionnaire's own function reads the server's items. The test therefore covers the
        // agreement between the two sides, not just the fields of the answer.
        const quendal::travel::AutoTicks ticks = quendal::travel::protection_ticks(p.value("items").toArray());
        QVERIFY2(ticks.vaccines.contains("Influenza"), qPrintable(ticks.vaccines.join(',')));
        QVERIFY(ticks.booster);  // Tetanus and Diphtherie until 14.03.2026
        QVERIFY(!ticks.basic);   // no polio dose
        // Gathers the status by vaccine name, so the checks do not depend on the order of the
        // items. A vaccine that is missing reads as an empty text and fails them.
        QMap<QString, QString> status;
        for (const QJsonValue &v : p.value("items").toArray())
            status.insert(v["name"].toString(), v["status"].toString());
        QCOMPARE(status.value("Masern/Mumps/Röteln"), QString("unvollstaendig"));
        QCOMPARE(status.value("Gelbfieber"), QString("keine"));
        // Two years later the Td booster is due.
        const QJsonObject later = jsonOf(get("patients/1001/vaccinations/travel?on=2027-06-01")).object();
        for (const QJsonValue &v : later.value("items").toArray())
            if (v["name"] == QJsonValue("Tetanus"))
                QCOMPARE(v["status"].toString(), QString("auffrischen"));
        // A patient without entries: an empty record, still in shape.
        const QJsonObject none = jsonOf(get("patients/1003/vaccinations/travel")).object();
        QVERIFY(none.value("items").isArray());
        QVERIFY(!quendal::travel::has_record(none));
    }

    // A confirmed suggestion's reminder stands on the patient's reminder list.
    void suggestionReminderOnTheList()
    {
        authed = CurlRequest();
        authed.headers << "Authorization: Bearer " + server.issueToken("arzt").toLatin1();
        const CurlResult made = send("POST", "patients/1002/vaccinations/suggestions/fsme-auffrischung/reminder",
                                     {{"due_date", "2030-05-02"}, {"target", "patient"}, {"lead_days", 14}});
        QCOMPARE(made.status, 200L);
        QJsonObject suggestion;
        // The answer holds the whole overview; the suggestion is found by its key, because its
        // place in the list says nothing. If it is missing, the id below is 0 and the test fails
        // there.
        for (const QJsonValue &v : jsonOf(made).object().value("overview")["suggestions"].toArray())
            if (v["key"] == QJsonValue("fsme-auffrischung"))
                suggestion = v.toObject();
        const int id = suggestion.value("reminder")["id"].toInt();
        QVERIFY(id > 0);
        // Set when the reminder turns up in the patient's list. Without it, a list that lacks the
        // entry would skip the checks inside the loop unnoticed.
        bool listed = false;
        for (const QJsonValue &r : jsonOf(get("patients/1002/reminders")).array())
            if (r["id"].toInt() == id) {
                listed = true;
                QCOMPARE(r["title"].toString(), QString("FSME auffrischen"));
                QCOMPARE(r["due_date"].toString(), QString("2030-05-02"));
                // The patient is to be told 14 days ahead: 2 May minus 14 days is 18 April. The
                // due date itself stays as it was sent.
                QCOMPARE(r["trigger_date"].toString(), QString("2030-04-18"));
                QCOMPARE(r["status"].toString(), QString("offen"));
            }
        QVERIFY(listed);
        // A wrong date makes nothing.
        const int count = int(jsonOf(get("patients/1002/reminders")).array().size());
        QCOMPARE(send("POST", "patients/1002/vaccinations/suggestions/fsme-auffrischung/reminder", {{"due_date", "morgen"}})
                     .status,
                 422L);
        // The count is the same before and after, so the refused request did not leave a half-made
        // reminder behind.
        QCOMPARE(jsonOf(get("patients/1002/reminders")).array().size(), count);
    }

    // A proxy's login page in place of chosen answers, for the client's tests.
    void answerHtml_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<bool>("html");
        QTest::addColumn<int>("status");
        // A pattern may start with a method, which then has to fit as well. The next row names
        // another method and leaves the answer alone.
        QTest::newRow("method and path") << "GET patientnum/1001" << QByteArray("GET") << true << 200;
        QTest::newRow("other method") << "POST patientnum/.*" << QByteArray("GET") << false << 200;
        QTest::newRow("path alone") << "patientnum/\\d+" << QByteArray("GET") << true << 200;
        // The expression has to cover the whole path: "patientnum" does not catch
        // "patientnum/1001", whereas the row above does with its "\d+" at the end.
        QTest::newRow("part of the path") << "patientnum" << QByteArray("GET") << false << 200;
        QTest::newRow("before the access rules") << "PATCH patientnum/.*" << QByteArray("PATCH") << true << 200;
        // The status can be chosen along with the page, so a client can also be shown an HTML
        // error page and not only one that comes with 200.
        QTest::newRow("a proxy's error page") << "GET patientnum/1001" << QByteArray("GET") << true << 502;
    }

    void answerHtml()
    {
        QFETCH(QString, pattern);
        QFETCH(QByteArray, method);
        QFETCH(bool, html);
        QFETCH(int, status);
        authed = CurlRequest();
        authed.headers << "Authorization: Bearer " + server.issueToken("helfer").toLatin1();

        QVERIFY(quendal::demo::setAnswerHtml(server, pattern, status));
        QCOMPARE(quendal::demo::answerHtml(server), pattern);
        // The PATCH row sends an empty object. It expects the page with 200, so the replacement
        // answers before the route and its rights are looked at.
        const CurlResult r = method == "GET" ? get("patientnum/1001") : send(method, "patientnum/1001", {});
        // Status, content type and beginning of the body are checked together: either all three
        // are the page's, or all three are the normal answer's.
        QCOMPARE(r.status, html ? long(status) : 200L);
        QCOMPARE(r.header("Content-Type").startsWith("text/html"), html);
        QCOMPARE(r.body.startsWith("<!DOCTYPE html>"), html);

        // Taken away at the end of the row, and a JSON object shows that the route answers by
        // itself again. The next row starts without a leftover pattern.
        quendal::demo::clearAnswerHtml(server);
        QVERIFY(jsonOf(get("patientnum/1001")).isObject());
    }

    void answerHtmlRefusesBadPattern()
    {
        // A valid pattern is set first, so there is something the two refused attempts could
        // damage. Afterwards pattern and status have to read as before: a bad expression or a bad
        // status number does not replace half the setting.
        QVERIFY(quendal::demo::setAnswerHtml(server, "patfiles/.*"));
        QString error;
        QVERIFY(!quendal::demo::setAnswerHtml(server, "patfiles/(", &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!quendal::demo::setAnswerHtml(server, "patfiles/1", 42));
        QCOMPARE(quendal::demo::answerHtml(server), QString("patfiles/.*"));
        QCOMPARE(quendal::demo::answerHtmlStatus(server), 200);
        quendal::demo::clearAnswerHtml(server);
        QCOMPARE(quendal::demo::answerHtml(server), QString());
    }

    void program_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("starts");
        // Port 0 leaves the choice to the system, so the test does not clash with other programs.
        // The chosen port is read from the program's output.
        QTest::newRow("loopback") << QStringList{"--host", "127.0.0.1", "--port", "0"} << true;
        // This row and the next have to end the program with an error: it may be reached from its
        // own machine only, so both a bind to all interfaces and one to a network address are
        // refused.
        QTest::newRow("all interfaces") << QStringList{"--host", "0.0.0.0", "--port", "0"} << false;
        QTest::newRow("network address") << QStringList{"--host", "192.0.2.5"} << false;
    }

    void program()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, starts);

        QProcess proc;
        QString url;
        startProgram(proc, args, starts, &url);
        // A failed check inside startProgram() leaves only that helper, not this function. Without
        // asking for the failure here, the test would go on with an empty address.
        if (!starts || QTest::currentTestFailed())
            return;
        const CurlResult identity = curlRequest(url);
        QCOMPARE(QJsonDocument::fromJson(identity.body).object().value("Server").toString(), QString("quenDal"));
        const CurlResult login =
            curlRequest(url + "login", CurlRequest::form({{"username", "arzt"}, {"password", "prog-pw"}}));
        QCOMPARE(login.status, 200L);
        // The test switch exists only when asked for.
        QCOMPARE(curlRequest(url + "demo-test/answer-html", CurlRequest::post("{\"pattern\":\".*\"}", "application/json"))
                     .status,
                 404L);
        stopProgram(proc);
    }

    void programAnswerHtml()
    {
        QProcess proc;
        QString url;
        // The pattern is given on the command line, so it holds from the first request on. That
        // option also brings the route by which it can be changed later, which program() finds
        // absent without it.
        startProgram(proc, {"--port", "0", "--answer-html", "GET patientnum/.*"}, true, &url);
        if (QTest::currentTestFailed())
            return;
        // No session is sent and still the answer is 200 with HTML: the page stands in front of
        // the login check.
        const CurlResult page = curlRequest(url + "patientnum/1001");
        QCOMPARE(page.status, 200L);
        QVERIFY(page.header("Content-Type").startsWith("text/html"));
        // Sends the raw JSON text, so that a row can also hold values of the wrong type, such as a
        // status in quotation marks.
        auto setPattern = [&](const QByteArray &body) {
            return curlRequest(url + "demo-test/answer-html", CurlRequest::post(body, "application/json"));
        };
        // The broken expression is refused, and the next request shows that the pattern from the
        // command line is still in force.
        QCOMPARE(setPattern("{\"pattern\":\"(\"}").status, 400L);
        QCOMPARE(curlRequest(url + "patientnum/1001").status, 200L);
        QCOMPARE(setPattern("{\"pattern\":\"GET patientnum/.*\",\"status\":500}").status, 200L);
        QCOMPARE(curlRequest(url + "patientnum/1001").status, 500L);
        QCOMPARE(setPattern("{\"pattern\":\"GET patientnum/.*\",\"status\":\"500\"}").status, 400L);
        // An empty pattern switches the page off. The 401 that follows is the normal answer to a
        // request without a session.
        QCOMPARE(setPattern("{\"pattern\":\"\"}").status, 200L);
        QCOMPARE(curlRequest(url + "patientnum/1001").status, 401L); // the demo itself again
        // Without a method the pattern also catches the POST of the login. The client then gets
        // 200 with a page holding a form where it expects a token, the case a login window has to
        // recognise.
        QCOMPARE(setPattern("{\"pattern\":\"login\"}").status, 200L);
        const CurlResult login =
            curlRequest(url + "login", CurlRequest::form({{"username", "arzt"}, {"password", "prog-pw"}}));
        QCOMPARE(login.status, 200L);
        QVERIFY(login.body.contains("<form"));
        stopProgram(proc);
    }

    // The program writes what it was told before it ends, and reads it at
    // start; a client's login goes on across the restart.
    void programKeepsStateAcrossRestart()
    {
        // A folder of its own, so that the first start finds no state of other tests and the
        // second finds exactly what the first one left.
        const QString data = dataDir.filePath("restart");
        // Returns the complete header line, so it can be used in several requests. After a failed
        // login it would hold no token, and the requests with it would be refused.
        const auto login = [](const QString &url) {
            const CurlResult r = curlRequest(url + "login", CurlRequest::form({{"username", "arzt"}, {"password", "prog-pw"}}));
            return "Authorization: Bearer " + QJsonDocument::fromJson(r.body).object().value("access_token").toString().toLatin1();
        };
        QByteArray session;
        {
            QProcess proc;
            QString url;
            startProgram(proc, {"--port", "0"}, true, &url, data);
            if (QTest::currentTestFailed())
                return;
            session = login(url);
            CurlRequest r = CurlRequest::post(QJsonDocument(QJsonObject{{"title", "Nach dem Neustart"}, {"user", "arzt"},
                                                                        {"start_date", "2030-02-05T09:00:00"},
                                                                        {"end_date", "2030-02-05T09:15:00"}})
                                                  .toJson(),
                                              "application/json");
            r.headers << session;
            QCOMPARE(curlRequest(url + "calendar/appointments?force=true", r).status, 201L);
            stopProgram(proc); // at once: the write after the change is still pending
        }
        QProcess proc;
        QString url;
        startProgram(proc, {"--port", "0"}, true, &url, data);
        if (QTest::currentTestFailed())
            return;
        // There is no second login: the token issued by the first process has to be known to the
        // second one. Logging in again here would take away the point of the check.
        CurlRequest r;
        r.headers << session; // the login of the first run
        const QByteArray list = curlRequest(url + "calendar/appointments/?start=2030-02-01&end=2030-02-28", r).body;
        QVERIFY2(list.contains("Nach dem Neustart"), list.constData());
        stopProgram(proc);
    }

    // What the demo confirmed is on disk: killed right after its answer and
    // started again on the same folder, it still holds the write, and a
    // creation sent again with its key is answered as the first time.
    void confirmedWriteSurvivesKill_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body"); // empty: the upload of kill1.pdf
        QTest::addColumn<QByteArray>("key");  // Idempotency-Key, or empty
        QTest::addColumn<QString>("read");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("record entry") << QByteArray("POST") << "patients/records"
                                      << QByteArray(R"({"patient_number": "1001", "entry_date": "2026-12-18",
                                                       "content": "Nach dem Absturz", "category": "Befund"})")
                                      << QByteArray() << "patients/1001/records" << QByteArray("Nach dem Absturz");
        // The row writes by the user's id and reads by the name, so the value has to be in the
        // record itself and not just in the answer to the change.
        QTest::newRow("user's fax number") << QByteArray("PATCH") << "username/2" << QByteArray(R"({"fax": "0761 5550199"})")
                                           << QByteArray() << "username/arzt" << QByteArray("0761 5550199");
        QTest::newRow("document remark") << QByteArray("PATCH") << "patfile/scan_20250120_090204.pdf"
                                         << QByteArray(R"({"desc": "Bemerkung vor dem Absturz"})") << QByteArray()
                                         << "fileinfo/scan_20250120_090204.pdf" << QByteArray("Bemerkung vor dem Absturz");
        QTest::newRow("upload") << QByteArray("POST") << "patfiles" << QByteArray() << QByteArray() << "file/kill1.pdf"
                                << QByteArray("%PDF-1.4 kill1");
        // The only row with a key. It makes the test send the creation a second time after the
        // restart.
        QTest::newRow("creation with key") << QByteArray("POST") << "tasks" << QByteArray(R"({"title": "Rückruf nach Absturz"})")
                                           << QByteArray("key-absturz-1") << "tasks/all"
                                           << QByteArray("Rückruf nach Absturz");
    }

    void confirmedWriteSurvivesKill()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, key);
        QFETCH(QString, read);
        QFETCH(QByteArray, expected);
        // Each row gets its own folder, named after the row with blanks replaced: "record entry"
        // becomes "kill-record-entry". The seeded state is thus the same for each, and a kill in
        // one row does not affect the next.
        const QString data = dataDir.filePath("kill-" + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
        const auto login = [](const QString &url) {
            const CurlResult r = curlRequest(url + "login", CurlRequest::form({{"username", "arzt"}, {"password", "prog-pw"}}));
            return "Authorization: Bearer " + QJsonDocument::fromJson(r.body).object().value("access_token").toString().toLatin1();
        };
        // Sends the row's request, to either of the two processes, after logging in there. An
        // empty body stands for the upload, which goes out as a multipart form instead of JSON.
        const auto write = [&](const QString &url) {
            CurlRequest r = body.isEmpty() ? CurlRequest() : CurlRequest::post(body, "application/json");
            r.method = method;
            if (body.isEmpty())
                r.parts = {{"files", "%PDF-1.4 kill1", "kill1.pdf", "application/pdf"}};
            r.headers << login(url);
            if (!key.isEmpty())
                r.headers << "Idempotency-Key: " + key;
            return curlRequest(url + path, r);
        };
        QByteArray first;
        {
            QProcess proc;
            QString url;
            startProgram(proc, {"--port", "0"}, true, &url, data);
            if (QTest::currentTestFailed())
                return;
            const CurlResult done = write(url);
            proc.kill(); // SIGKILL at once: nothing runs after the answer
            // The answer is checked after the kill, so that the check itself does not give the
            // program any extra time to write.
            QVERIFY2(done.status == 200 || done.status == 201, done.body.constData());
            QVERIFY(proc.waitForFinished(60000));
            first = done.body;
        }
        QProcess proc;
        QString url;
        startProgram(proc, {"--port", "0"}, true, &url, data);
        if (QTest::currentTestFailed())
            return;
        CurlRequest r;
        r.headers << login(url);
        // Comes from the second process, which knows only what was on disk. The expected text is
        // searched for in the raw answer, which works for JSON and for the uploaded file alike.
        const CurlResult kept = curlRequest(url + read, r);
        QCOMPARE(kept.status, 200L);
        QVERIFY2(kept.body.contains(expected), kept.body.constData());
        if (!key.isEmpty()) {
            const CurlResult again = write(url);
            QCOMPARE(again.status, 201L);
            // The repeated request goes to a process that did not handle the first one. The same
            // body means the same id, and the text is found once in the list, so no second record
            // was made.
            QCOMPARE(again.body, first);
            QCOMPARE(curlRequest(url + read, r).body.count(expected), 1);
        }
        stopProgram(proc);
    }

    // A restart on the folder of a working practice (300 documents, a
    // mailbox of 300 mails) listens within seconds.
    void restartWithinSeconds()
    {
        // The folder is filled in this process first and then used by the program. Uploading
        // straight to a server here is quicker to set up than driving another process.
        const QString data = dataDir.filePath("practice-300");
        {
            FakeServer first;
            quendal::demo::DemoOptions options{data, "prog-pw"};
            options.keepState = true;
            QVERIFY(quendal::demo::seedDemoServer(first, options));
            QVERIFY(first.start());
            const QByteArray auth = "Authorization: Bearer " + first.issueToken("arzt").toLatin1();
            for (int i = 0; i < 300; ++i) {
                CurlRequest upload;
                upload.method = "POST";
                upload.headers << auth;
                const QByteArray name = "befund-" + QByteArray::number(i) + ".pdf";
                upload.parts = {{"files", "%PDF-1.4 Befund " + QByteArray::number(i), name, "application/pdf"}};
                // Dividing by 100 accepts any success status, 200 as well as 201.
                QCOMPARE(curlRequest(first.url("patfiles"), upload).status / 100, 2L);
            }
            first.stop();
            quendal::demo::setStore(first, nullptr);
        }
        QStringList args{"--port", "0"};
        // The mailbox part needs a mail server on the machine. Without one the test still measures
        // the restart with the 300 documents.
        if (Dovecot::available()) {
            // Lets other users pass through the folder without being able to list it. The mail
            // server runs under its own user and has to reach the mailbox below.
            QVERIFY(QFile::setPermissions(dataDir.path(), QFile::permissions(dataDir.path()) | QFile::ExeOther));
            args << "--mail-ca" << dataDir.filePath("mail-ca-300.pem");
            QProcess proc;
            QString url;
            startProgram(proc, args, true, &url, data);
            if (QTest::currentTestFailed())
                return;
            // The program writes the ports of its mail peers into its data folder. The plain IMAP
            // port from there lets the test fill the mailbox directly.
            QFile ports(QDir(data).filePath("mail-ports.json"));
            QVERIFY(ports.open(QIODevice::ReadOnly));
            Dovecot::Session s{quint16(QJsonDocument::fromJson(ports.readAll()).object().value("imap").toInt())};
            QVERIFY(s.ok());
            QList<QByteArray> mails;
            for (int i = 0; i < 300; ++i)
                mails << quendal::test::mail::plain_message(QString("Anfrage %1").arg(i), "Bitte um Rückruf.");
            QVERIFY(s.append_many("INBOX", mails));
            proc.kill(); // as a crash leaves it
            QVERIFY(proc.waitForFinished(60000));
        }
        QProcess proc;
        QString url;
        QElapsedTimer started;
        // The clock starts before the process does, so loading the program and reading the state
        // both count. It is read once startProgram() has seen the program's start messages.
        started.start();
        startProgram(proc, args, true, &url, data);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(started.elapsed() < 5000, qPrintable(QString("listening after %1 ms").arg(started.elapsed())));
        CurlRequest r;
        r.headers << "Authorization: Bearer "
                         + QJsonDocument::fromJson(
                               curlRequest(url + "login", CurlRequest::form({{"username", "arzt"}, {"password", "prog-pw"}})).body)
                               .object()
                               .value("access_token")
                               .toString()
                               .toLatin1();
        // The last of the 300 documents is fetched, so the quick start was not bought by leaving
        // out what was stored.
        QCOMPARE(curlRequest(url + "file/befund-299.pdf", r).body, QByteArray("%PDF-1.4 Befund 299"));
        stopProgram(proc);
    }

    // The demo's mail peers: a mail sent over the practice account arrives in
    // the demo's mailbox, the Exchange account lists its folders, and a
    // restart keeps the port the client's account record names and the
    // mailbox as the client left it (the same mails once, their UIDs and
    // flags, the folders' UIDVALIDITY).
    void programMailPeers()
    {
        if (!Dovecot::available())
            QSKIP("Dovecot needs root and dovecot-imapd");
        // Dovecot's own user passes through to the mailbox below the data folder.
        QVERIFY(QFile::setPermissions(dataDir.path(), QFile::permissions(dataDir.path()) | QFile::ExeOther));
        const QString data = dataDir.filePath("mailpeers");
        const QString ca = dataDir.filePath("mail-ca.pem");
        // Logs in and returns user 2's mail accounts by their server type, so the IMAP and the
        // Exchange account can be picked by name. It is used before and after the restart.
        const auto accounts = [](const QString &url) {
            const CurlResult login =
                curlRequest(url + "login", CurlRequest::form({{"username", "arzt"}, {"password", "prog-pw"}}));
            CurlRequest r;
            r.headers << "Authorization: Bearer "
                             + QJsonDocument::fromJson(login.body).object().value("access_token").toString().toLatin1();
            QMap<QString, QJsonObject> byType;
            for (const QJsonValue &a : QJsonDocument::fromJson(curlRequest(url + "settings/usermail/user/2", r).body).array())
                byType.insert(a["server_type"].toString(), a.toObject());
            return byType;
        };
        // Reads the port anew each time. If the file is not there, it returns 0, on which no
        // connection can be made.
        const auto plainPort = [&data] {
            QFile ports(QDir(data).filePath("mail-ports.json"));
            return ports.open(QIODevice::ReadOnly)
                       ? quint16(QJsonDocument::fromJson(ports.readAll()).object().value("imap").toInt())
                       : quint16(0);
        };
        // Per folder: UIDVALIDITY, every UID, the flagged UIDs.
        const auto mailbox = [](quint16 port) {
            Dovecot::Session s{port};
            QStringList out;
            static const QRegularExpression validity("UIDVALIDITY (\\d+)"), search("\\* SEARCH[^\r\n]*");
            // The two folders are those the test has touched: the inbox and the one a mail was
            // moved to. The result is one line per folder, which can be compared as a whole.
            for (const QByteArray folder : {"INBOX", "Erledigt"}) {
                // The folder has to be selected before a search, because UID SEARCH works on the
                // selected one. The answer to the selection also carries the UIDVALIDITY; if it
                // changed, a client would have to drop the UIDs it knows.
                const QString selected = QString::fromLatin1(s.run("SELECT " + folder));
                out << folder + ": " + validity.match(selected).captured(1) + " /"
                           + search.match(QString::fromLatin1(s.run("UID SEARCH ALL"))).captured(0) + " /"
                           + search.match(QString::fromLatin1(s.run("UID SEARCH FLAGGED"))).captured(0);
            }
            return out;
        };
        int imapPort = 0;
        QStringList kept;
        QString sentUid;
        {
            QProcess proc;
            QString url;
            startProgram(proc, {"--port", "0", "--mail-ca", ca}, true, &url, data);
            if (QTest::currentTestFailed())
                return;
            const auto found = accounts(url);
            QVERIFY(found.contains("imap"));
            QVERIFY(found.contains("exchange"));
            const QJsonObject imap = found.value("imap");
            // Kept for the end: a client stores this port in its account record, so the restarted
            // program has to offer its mailbox on the same one.
            imapPort = imap.value("imap_port").toInt();
            QVERIFY(imap.value("smtp_port").toInt() != 9);
            // The client's mail code runs in this process and takes the certificate to trust from
            // the environment. The variable is removed after the exchange part, so it does not
            // reach later tests.
            qputenv("QUENDAL_MAIL_CA_FILE", ca.toUtf8());
            const quendal::mail::SendResult sent = quendal::mail::send_smtp_email(
                QJsonObject{{"to", "praxis@demo-praxis.example"}, {"subject", "Versand aus der Demo"},
                            {"body", "Grüße aus dem Empfang."}},
                imap, 60000);
            QVERIFY2(sent.ok, qPrintable(sent.error));
            // Delivered into the demo's mailbox (the plain port of its ports file).
            QFile ports(QDir(data).filePath("mail-ports.json"));
            QVERIFY(ports.open(QIODevice::ReadOnly));
            const int plain = QJsonDocument::fromJson(ports.readAll()).object().value("imap").toInt();
            // Delivery goes on after the sending has been confirmed, so the mailbox is asked
            // repeatedly for up to 60 seconds. Each try opens its own session and uses EXAMINE,
            // which reads without changing flags. The UID found is part of the final comparison.
            QVERIFY(QTest::qWaitFor([plain, &sentUid] {
                Dovecot::Session s{quint16(plain)};
                static const QRegularExpression found("SEARCH (\\d+)");
                sentUid = s.ok() && s.run("EXAMINE INBOX").contains("OK")
                              ? found.match(QString::fromLatin1(s.run("UID SEARCH SUBJECT \"Versand aus der Demo\""))).captured(1)
                              : QString();
                return !sentUid.isEmpty();
            }, 60000));
            {
                // What the client does with the mails: one flagged, one moved.
                Dovecot::Session s{quint16(plain)};
                // The target folder has to exist before the move. UID 1 gets the flag, UID 2
                // leaves the inbox, so the inbox then holds 1, 3 and the mail just sent.
                QVERIFY(s.run("CREATE Erledigt").contains(" OK "));
                QVERIFY(s.run("SELECT INBOX").contains(" OK "));
                QVERIFY(s.run("UID STORE 1 +FLAGS (\\Flagged)").contains(" OK "));
                QVERIFY(s.run("UID MOVE 2 Erledigt").contains(" OK "));
            }
            // Taken after the changes and before the program ends. This is the state that the
            // restarted mailbox has to match.
            kept = mailbox(quint16(plain));
            {
                const QJsonObject ews = found.value("exchange");
                quendal::exchange::ExchangeConnector connector(ews.value("email").toString(), ews.value("imap_password").toString(),
                                                               ews.value("exchange_url").toString());
                // The connector is the client's own, with address and password from the account
                // record. It thus also shows that the record is enough to reach the mailbox.
                QVERIFY(connector.connect());
                QStringList names;
                for (const QJsonValue &f : connector.get_folders())
                    names << f["name"].toString();
                QVERIFY2(names.contains("Laborbefunde"), qPrintable(names.join(", ")));
                QVERIFY(!connector.get_emails("Inbox").isEmpty());
            }
            qunsetenv("QUENDAL_MAIL_CA_FILE");
            stopProgram(proc);
        }
        QProcess proc;
        QString url;
        startProgram(proc, {"--port", "0", "--mail-ca", ca}, true, &url, data);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(accounts(url).value("imap").value("imap_port").toInt(), imapPort);
        // The seeded mails (UIDs 1 to 3) and the sent one, once each.
        QVERIFY2(kept.first().endsWith(QString("/* SEARCH 1 3 %1 /* SEARCH 1").arg(sentUid)), qPrintable(kept.join(" | ")));
        // The plain port is read again, as only the port of the account record is required to stay
        // the same. The comparison covers folder validity, all UIDs and the flagged ones.
        QCOMPARE(mailbox(plainPort()), kept);
        stopProgram(proc);
    }

private:
    // Starts the program with the given arguments and waits until it is ready or, if starts is
    // false, until it has given up. The address goes to url. Being a helper with checks of its
    // own, it returns early on failure, so callers look at currentTestFailed() before they go on.
    void startProgram(QProcess &proc, const QStringList &args, bool starts, QString *url, QString data = {})
    {
        // The folder of the built programs comes from the environment, so the variable has to be
        // set by whoever runs the tests. If it is not, waitForStarted() fails with the path error.
        proc.setProgram(qEnvironmentVariable("QUENDAL_BINARY_DIR") + "/tools/demo_server/quendal-demo-server");
        // Tests that do not care about the data share this folder, and with it the state earlier
        // ones left. Tests about restarts pass their own.
        if (data.isEmpty())
            data = dataDir.filePath("prog");
        proc.setArguments(args + QStringList{"--data-dir", data, "--password", "prog-pw",
                                             "--chat-port", "0"});
        proc.start();
        QVERIFY2(proc.waitForStarted(), qPrintable(proc.errorString()));
        if (!starts) {
            QVERIFY(proc.waitForFinished(60000)); // a busy machine loads the program slowly
            // A refusal needs both a failing exit code and the reason on the error output; a crash
            // would give the first without the second.
            QVERIFY(proc.exitCode() != 0);
            QVERIFY(proc.readAllStandardError().contains("Loopback"));
            return;
        }
        QByteArray out;
        // The port is chosen at start, so the address has to be read from the output. The pattern
        // expects the trailing slash, which lets callers append a path directly.
        static const QRegularExpression urlRe("(http://127\\.0\\.0\\.1:\\d+/)");
        QRegularExpressionMatch m;
        // generous: an instrumented build starts the program far more slowly
        while (!(m = urlRe.match(QString::fromUtf8(out))).hasMatch() && proc.waitForReadyRead(60000))
            out += proc.readAllStandardOutput();
        QVERIFY2(m.hasMatch(), out.constData());
        // The address may arrive before the rest of the start text. Reading goes on to its last
        // line, otherwise the check for the password below could look at half of the output.
        while (!out.contains("Strg+C") && proc.waitForReadyRead(5000))
            out += proc.readAllStandardOutput();
        QVERIFY(out.contains("prog-pw"));
        *url = m.captured(1);
    }

    // Asks the program to end by itself, which on Unix is SIGTERM, and expects a normal exit with
    // code 0. Unlike kill(), this leaves it the time to write its pending state.
    void stopProgram(QProcess &proc)
    {
        proc.terminate();
        QVERIFY(proc.waitForFinished(60000));
        QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(proc.exitCode(), 0);
    }
};

// Supplies main() with an application object, whose event loop the sockets and processes here
// need, and runs the slots of the class.
QTEST_MAIN(TestDemoServer)
#include "tst_demoserver.moc"
