// The dashboard's data worker against the fake server: what a failing
// route leaves (null) against an empty answer, the fallbacks, the relay
// rule, only the asked keys, and the internal messages with their senders.
#include "core/clock.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/time/datetime.h"
#include "organisation/dashboard/dashboard_worker.h"
#include "tests/support/fakeserver.h"

#include <QSignalSpy>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using namespace quendal::dashboard;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// The day is part of what is tested: the home visits and the reminders are asked for with
// 2026-03-02 in the query.
const QDateTime kNow = dates::clock_time(QDate(2026, 3, 2), QTime(9, 0));

// Builds the set of keys that fetch_dashboard_data() takes; a key named twice counts once.
QSet<QString> keys(std::initializer_list<const char*> list)
{
    QSet<QString> out;
    for (const char* k : list)
        out.insert(QString::fromLatin1(k));
    return out;
}

// The ids return in the paths: 7 in localmail/7, 3 in arztcheckedcount/3. The role decides whether
// the count of documents to check is asked at all.
const QJsonObject kMfa{{"id", 7}, {"username", "mfa1"}, {"role", "mfa"}};
const QJsonObject kDoctor{{"id", 3}, {"username", "dr"}, {"role", "Arzt"}};

} // namespace

// Most tests set routes, call fetch_dashboard_data() directly and compare the record with it; the
// server's log then shows which paths were asked and how often. A route left out is itself a case,
// since it answers 404. Only the last test goes through the worker object with its signals.
class TestDashboardWorker : public QObject {
    Q_OBJECT
    FakeServer server;
    FixedClock fixed{kNow};

    // Counts the requests since init() cleared the log. Paths here begin with a slash, unlike
    // those given to server.on().
    int gets(const QString& path) const { return server.requestsTo("GET", path).size(); }

private Q_SLOTS:
    // The server has to run before its base URL is known, and the user has to exist on it before a
    // token is issued.
    void initTestCase()
    {
        set_clock(&fixed);
        QVERIFY(server.start());
        server.addUser("mfa1", "pw");
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("mfa1"));
    }

    void cleanupTestCase() { set_clock(nullptr); }

    // Runs before each data row too. Without an empty cache an answer from the row before could
    // stand in for a request that the test wants to see.
    void init()
    {
        server.resetRoutes();
        server.clearLog();
        servcon::invalidate_cache();
    }

    void tasksNullAgainstEmpty_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("null");
        QTest::newRow("server error") << 500 << true;
        QTest::newRow("empty list") << 200 << false;
    }

    void tasksNullAgainstEmpty()
    {
        QFETCH(int, status);
        QFETCH(bool, null);
        // The query belongs to the expectation: open tasks of the user only.
        server.on("GET", "tasks/all", status == 200 ? Reply::json(QJsonArray{}) : Reply::error(status, "kaputt"))
            .query("open", "true")
            .query("mine", "true");
        // groups/all is left unanswered (404): an empty list, never null.
        const QJsonObject data = fetch_dashboard_data(keys({"tasks"}), kMfa);
        const QJsonObject tasks = data.value("tasks").toObject();
        // A key that is missing would give an undefined value, for which isNull() is false. The
        // row with the 500 thus demands that the key is there and holds null.
        QCOMPARE(tasks.value("tasks").isNull(), null);
        QCOMPARE(tasks.value("tasks").isArray(), !null);
        QVERIFY(tasks.value("groups").isArray());
        QCOMPARE(data.keys(), QStringList{"tasks"}); // only the asked key
        QCOMPARE(gets("/appointments/all"), 0);
    }

    // Two rounds on the same counts: first as an assistant with the new files failing, then as a
    // doctor with the faxes failing, so that null and a number change places.
    void inboxCounts()
    {
        // Only the fax count and the forms list answer.
        server.on("GET", "faxes/count", Reply::json(QJsonObject{{"count", 4}}))
            .query("assigned", "false")
            .query("direction", "inbound");
        // This route gives a list and not a count; its length, 2, becomes the number.
        server.on("GET", "forms/submissions/unassigned/all", Reply::json(QJsonArray{1, 2}));
        server.on("GET", "newfilescount/", Reply::error(500, "weg"));
        QJsonObject inbox = fetch_dashboard_data(keys({"inbox"}), kMfa).value("inbox").toObject();
        QCOMPARE(inbox.value("faxes").toInt(), 4);
        QCOMPARE(inbox.value("forms").toInt(), 2);
        QVERIFY(inbox.value("new_files").isNull()); // a failure is no "0 neue Dokumente"
        // For the assistant the key is left out rather than null, and the log shows that the path
        // was not asked either.
        QVERIFY(!inbox.contains("to_check"));
        QCOMPARE(gets("/arztcheckedcount/7"), 0);

        server.on("GET", "newfilescount/", Reply::json(0));
        server.on("GET", "faxes/count", Reply::error(500, "weg"));
        // The count arrives as the text "12". The record must hold a number, as toInt() on a
        // string value would give 0.
        server.on("GET", "arztcheckedcount/3", Reply::json("12"));
        inbox = fetch_dashboard_data(keys({"inbox"}), kDoctor).value("inbox").toObject();
        // The default -1 tells a real 0 from null, which would give -1 here.
        QCOMPARE(inbox.value("new_files").toInt(-1), 0);
        QVERIFY(inbox.value("faxes").isNull());
        QCOMPARE(inbox.value("to_check").toInt(), 12);
    }

    void requestsRecord_data()
    {
        QTest::addColumn<bool>("online");
        QTest::addColumn<bool>("voicemails");
        QTest::newRow("both") << true << true;
        QTest::newRow("only voicemails") << false << true;
        QTest::newRow("only online") << true << false;
        QTest::newRow("neither") << false << false;
    }

    // Goes through the four pairs of answered and failed. One list is enough for a record; only
    // when both are lost does the reason take its place.
    void requestsRecord()
    {
        QFETCH(bool, online);
        QFETCH(bool, voicemails);
        const QJsonObject o{{"requests", QJsonArray{QJsonObject{{"task_id", 1}}}}};
        const QJsonObject v{{"voicemails", QJsonArray{QJsonObject{{"task_id", 2}}}}};
        // The two sources fail in different ways, the online requests with a 503 and its text, the
        // voicemails with a 200 that lacks the list.
        server.on("GET", "online-requests", online ? Reply::json(o) : Reply::error(503, "aus")).query("days", "14");
        // A record without its list counts as not loaded.
        server.on("GET", "voicemails", voicemails ? Reply::json(v) : Reply::json(QJsonObject{{"x", 1}}))
            .query("days", "14");
        const QJsonValue r = fetch_dashboard_data(keys({"requests"}), kMfa).value("requests");
        if (!online && !voicemails) { // the failed read names its reason
            // The text "aus" is that of the 503.
            QCOMPARE(r.toObject(), (QJsonObject{{"unavailable", "aus"}}));
            return;
        }
        // The part that was not read gives an empty object here, whether its key is null or
        // absent.
        QCOMPARE(r.toObject().value("online").toObject(), online ? o : QJsonObject());
        QCOMPARE(r.toObject().value("voicemails").toObject(), voicemails ? v : QJsonObject());
    }

    // Neither list read: no right or an older server (refused, unknown
    // route) is null, a proxy's page is a failure with its reason.
    void requestsUnavailable_data()
    {
        QTest::addColumn<int>("status");
        // QJsonValue() is null and not undefined, so the comparison also fails when the key is
        // missing from the record.
        QTest::addColumn<QJsonValue>("expected");
        QTest::newRow("refused") << 403 << QJsonValue();
        QTest::newRow("older server") << 404 << QJsonValue();
        QTest::newRow("proxy page") << 200 << QJsonValue(QJsonObject{{"unavailable", "Unerwartete Antwort des Servers."}});
    }

    void requestsUnavailable()
    {
        QFETCH(int, status);
        QFETCH(QJsonValue, expected);
        // The page comes with status 200, so the failure can only be told from the content.
        const Reply answer = status == 200 ? Reply::raw("<html>Anmeldung</html>", "text/html") : Reply::error(status, "nein");
        server.on("GET", "online-requests", answer).query("days", "14");
        server.on("GET", "voicemails", answer).query("days", "14");
        QCOMPARE(fetch_dashboard_data(keys({"requests"}), kMfa).value("requests"), expected);
    }

    // The route home-visits/date-range is not set and answers 404. It must be asked once before
    // homevisits is tried.
    void homevisitsFallBackToTheOlderPath()
    {
        const QJsonArray visits{QJsonObject{{"id", 5}, {"visit_date", "2026-03-02"}}};
        // Start and end are the same day, that of the fixed clock.
        server.on("GET", "homevisits", Reply::json(visits)).query("start_date", "2026-03-02").query("end_date", "2026-03-02");
        server.on("GET", "homevisits/needs_check/count", Reply::json(QJsonObject{{"count", 2}}));
        server.on("GET", "reminders", Reply::json(QJsonArray{})).query("status", "offen,fehler").query("due_to", "2026-03-02");
        const QJsonObject hv = fetch_dashboard_data(keys({"homevisits"}), kMfa).value("homevisits").toObject();
        QCOMPARE(gets("/home-visits/date-range"), 1);
        QCOMPARE(hv.value("visits").toArray(), visits);
        QCOMPARE(hv.value("needs_check").toInt(), 2);
        QCOMPARE(hv.value("reminders").toArray(), QJsonArray{});
    }

    void systemThroughTheRelay_data()
    {
        QTest::addColumn<bool>("relay");
        QTest::newRow("practice network") << false;
        QTest::newRow("relay") << true;
    }

    // Through the relay the two admin paths are not asked, and their keys are left out. That
    // differs from a read that failed, such as budget and sms, whose keys are present and null.
    void systemThroughTheRelay()
    {
        QFETCH(bool, relay);
        server.on("GET", "remote-access/status", Reply::json(QJsonObject{{"enabled", true}, {"via_relay", relay}}));
        server.on("GET", "ai/status", Reply::json(QJsonObject{{"ollama_running", true}}));
        server.on("GET", "admin/backup/history", Reply::json(QJsonArray{}));
        server.on("GET", "admin/server-update/overview", Reply::json(QJsonObject{{"installed_version", "1.2"}}));
        // ai/budget, fax/status and proxy/sms/status are not answered.
        const QJsonObject sys = fetch_dashboard_data(keys({"system"}), kMfa).value("system").toObject();
        QCOMPARE(sys.value("_via_relay").toBool(), relay);
        QCOMPARE(sys.value("ai").toObject().value("ollama_running").toBool(), true);
        QVERIFY(sys.value("budget").isNull());
        QVERIFY(sys.value("sms").isNull());
        QCOMPARE(sys.contains("backup"), !relay);
        QCOMPARE(sys.contains("update"), !relay);
        // The log has to agree with the record: dropping the answer after asking for it would not
        // be enough.
        QCOMPARE(gets("/admin/backup/history"), relay ? 0 : 1);
        QCOMPARE(gets("/admin/server-update/overview"), relay ? 0 : 1);
        if (!relay)
            QVERIFY(sys.value("backup").isArray()); // an empty history is loaded
    }

    void messagesWithSenderNames()
    {
        // Makes a message that is unread unless the extra fields say otherwise: read is set to
        // null only if it was not passed.
        const auto msg = [](int id, const QJsonValue& sender, QJsonObject more = {}) {
            more.insert("id", id);
            more.insert("sender", sender);
            if (!more.contains("read"))
                more.insert("read", QJsonValue());
            return more;
        };
        // Seven messages go in and five come out, since 6 is read and 7 is deleted. The sender 2
        // comes once as text, which must count as the same user as the number.
        server.on("GET", "localmail/7", Reply::json(QJsonArray{
            msg(1, 2), msg(2, "2"), msg(3, 2),
            msg(4, 9, {{"sendername", "Empfang"}}),
            msg(5, 8),
            msg(6, 2, {{"read", "2026-03-01"}}),  // read
            msg(7, 2, {{"delreceiver", true}}),   // deleted by the receiver
        }));
        // The last name is UTF-8 that was read as Latin-1 and has to be put right, while the first
        // name is correct already and must stay. One lookup serves all three messages from this
        // sender.
        server.on("GET", "userid/2", Reply::json(QJsonObject{{"prename", "Jörg"}, {"name", "PrÃ¼fung"}}));
        // Latin-1 text that is no UTF-8 read wrongly stays as it is.
        server.on("GET", "userid/8", Reply::json(QJsonObject{{"prename", QString::fromUtf8("Ã(")}, {"name", ""}}));
        const QJsonArray messages = fetch_dashboard_data(keys({"messages"}), kMfa).value("messages").toArray();
        QCOMPARE(messages.size(), 5);
        QCOMPARE(gets("/userid/2"), 1);
        QStringList names;
        for (const QJsonValue& m : messages)
            names << m.toObject().value("_sender_name").toString();
        // The order is that of the messages. The fourth name comes from the record's own
        // sendername; no route for user 9 is set.
        QCOMPARE(names, (QStringList{"Jörg Prüfung", "Jörg Prüfung", "Jörg Prüfung", "Empfang", QString::fromUtf8("Ã(")}));
    }

    // An administrator's accounts come from the practice list. Whichever field holds the password,
    // smtp_password or imap_password, it reaches the mail thread's account as "password".
    void mailsCarryAccountsWithPasswords()
    {
        const QJsonObject admin{{"username", "chef"}, {"role", "Admin"}};
        // Without an id the user's id is learnt first.
        server.on("GET", "username/chef", Reply::json(QJsonObject{{"id", 11}}));
        // Answers only under the id 11, so the one unread message below also proves that the id
        // from the lookup was used.
        server.on("GET", "localmail/11", Reply::json(QJsonArray{QJsonObject{{"id", 1}, {"sender", 2}, {"read", QJsonValue()}}}));
        server.on("GET", "settings/praxismail/all", Reply::json(QJsonArray{
            QJsonObject{{"email", "praxis@x.de"}, {"smtp_password", "s"}},
            QJsonObject{{"email", "ex@x.de"}, {"server_type", "exchange"}, {"imap_password", "e"}}}));
        const QJsonObject mails = fetch_dashboard_data(keys({"mails"}), admin).value("mails").toObject();
        const QJsonArray accounts = mails.value("accounts").toArray();
        QCOMPARE(accounts.size(), 2);
        QCOMPARE(accounts.at(0).toObject().value("password").toString(), QString("s"));
        QCOMPARE(accounts.at(1).toObject().value("password").toString(), QString("e"));
        QCOMPARE(mails.value("internal_unread").toArray().size(), 1);
        QCOMPARE(gets("/userid/2"), 0); // names only for the messages widget
    }

    // A proxy's page in place of the lists: null where a widget reads a list
    // or a count, and the mail record names the failure instead of "no mail".
    void proxyPageIsNoEmptyList()
    {
        const Reply proxy = Reply::raw("<html>Anmeldung</html>", "text/html");
        // Here localmail/7 serves two widgets, messages and the internal part of mails. The same
        // page must lead to null for the one and to an error text for the other.
        for (const char* path : {"tasks/all", "newfilescount/", "faxes/count", "forms/submissions/unassigned/all",
                                 "localmail/7", "settings/usermail/user/7", "appointments/all"})
            server.on("GET", path, proxy);
        const QJsonObject data = fetch_dashboard_data(keys({"tasks", "inbox", "mails", "messages", "appointments"}), kMfa);
        QVERIFY(data.value("tasks").toObject().value("tasks").isNull());
        QVERIFY(data.value("appointments").isNull());
        const QJsonObject inbox = data.value("inbox").toObject();
        for (const char* key : {"new_files", "faxes", "forms"})
            QVERIFY2(inbox.value(key).isNull(), key);
        QVERIFY(data.value("messages").isNull());
        QCOMPARE(data.value("mails").toObject().value("error").toString(), QString("Unerwartete Antwort des Servers."));
    }

    // The worker gets only its keys; the user comes from the configuration and has to be set
    // before the start.
    void workerReportsOnTheGuiThread()
    {
        server.on("GET", "users/all", Reply::json(QJsonArray{QJsonObject{{"id", 1}}}));
        config::set_user(kMfa);
        DashboardDataWorker worker({"birthdays"});
        // Both spies are connected before start(), so no signal can be missed.
        QSignalSpy loaded(&worker, &DashboardDataWorker::data_loaded);
        QSignalSpy finished(&worker, &DashboardDataWorker::finished);
        worker.start();
        // The end is reported through the event loop, which has not turned since start(), so the
        // worker still counts as running.
        QVERIFY(worker.isRunning());
        // Waiting turns the event loop, up to 5 seconds. The data must have arrived by the time
        // finished is seen, exactly once.
        QVERIFY(finished.wait(5000));
        QCOMPARE(loaded.size(), 1);
        QVERIFY(!worker.isRunning());
        QCOMPARE(loaded.at(0).at(0).toJsonObject().value("birthdays").toArray().size(), 1);
    }
};

// Supplies main() for the test class; its moc file is included after it because the class is
// declared in this source file.
QTEST_MAIN(TestDashboardWorker)
#include "test_dashboard_worker.moc"
