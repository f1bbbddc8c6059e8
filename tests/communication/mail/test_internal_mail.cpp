// The practice server's side of the mailbox: internal inbox, account
// loading by role, and the internal poller, against the fake server.
#include "communication/mail/mail_push.h"
#include "communication/mail/mailbox.h"
#include "core/clock.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "tests/support/fakeserver.h"

#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using namespace quendal::mail;
using namespace quendal::test;

// Lets whole server replies serve as test columns, since QTest keeps its data in QVariant. The
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// One row as the server's localmail route returns it, addressed to user 7, the one init() signs
// in. A null in "read" means unread and a time means read, while "delreceiver" marks a message the
// recipient has removed.
QJsonObject message(int id, int sender, const QJsonValue& senddate, const QJsonValue& read = QJsonValue::Null,
                    bool removed = false)
{
    return QJsonObject{{"id", id},           {"senddate", senddate}, {"sender", sender},     {"recipient", 7},
                       {"subject", "Befund"}, {"textbody", "Text"},  {"read", read},         {"delreceiver", removed},
                       {"priority", 2},       {"fileid", "12,13"},  {"recipientrole", "None"}};
}

} // namespace

// All tests share one fake HTTP server. Each registers the routes it needs, starts a loader or
// poller and waits for its signal, then checks what arrived and often how many requests it took.
// What one test leaves in the configuration, the cache or the routes is cleared by init() before
// the next.
class TestInternalMail : public QObject {
    Q_OBJECT

    FakeServer server;
    // Counts the calls of the handler for expired sign-ins. It is atomic because the handler can
    // run on the poller's thread while the test reads it.
    std::atomic<int> road{0};

private Q_SLOTS:
    // Runs once before the first init(), which already needs the server's address and stores a
    // token. Secrets go to a store in memory from here on.
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        logging::set_stderr_enabled(false);
    }

    // Configuration comes first, because the reset would wipe an address or a token set earlier.
    // The cache is emptied so that no answer from the test before is served again, and the handler
    // is cleared because one test installs its own.
    void init()
    {
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        config::set_user(QJsonObject{{"id", "7"}, {"username", "mfa"}, {"prename", "Anna"}, {"name", "Berg"}});
        servcon::invalidate_cache();
        server.resetRoutes();
        server.clearLog();
        road = 0;
        servcon::set_unauthorized_handler({});
        set_interval_override("mail.internal_poll", 30);
    }

    void cleanup() { clear_interval_overrides(); }

    // Follows a load from start to end: the user name leads to id 7, that id to the inbox, and
    // each sender id to a name. Of the three rows the second was removed by the recipient. The
    // third lacks a subject and a priority to show the defaults.
    void internal_inbox()
    {
        QJsonObject no_subject = message(3, 4, "2024-03-06 09:00:00", "2024-03-06 10:00");
        no_subject.remove("subject");
        // UTF-8 that was once read as Latin-1: the two bytes of ü show up as two characters. The
        // loader must mend this in the text as well as in the sender's name further down.
        no_subject["textbody"] = "FÃ¼r Sie";
        no_subject.remove("priority");
        no_subject["fileid"] = QJsonValue::Null;
        server.on("GET", "username/mfa", Reply::json(QJsonObject{{"id", 7}, {"username", "mfa"}}));
        server.on("GET", "localmail/7",
                  Reply::json(QJsonArray{message(1, 4, "2024-03-05T14:07:00"), message(2, 4, "2024-03-01T08:00:00",
                                                                                       QJsonValue::Null, true),
                                         no_subject}));
        // The route is kept by reference so that its requests can be counted at the end.
        Route& sender = server.on("GET", "userid/4", Reply::json(QJsonObject{{"prename", "JÃ¼rgen"}, {"name", "MÃ¼ller"}}));
        InternalMailLoader loader;
        QSignalSpy loaded(&loader, &InternalMailLoader::mails_loaded);
        QVERIFY(loader.start("mfa"));
        QVERIFY(loaded.wait(5000));
        const QJsonArray list = loaded.at(0).at(0).toJsonArray();
        QCOMPARE(list.size(), 2); // the removed one is never shown
        const QJsonObject a = list.at(0).toObject(), b = list.at(1).toObject();
        QCOMPARE(a.value("id").toString(), QString("1"));
        QCOMPARE(a.value("date").toString(), QString("05.03.2024 14:07"));
        QCOMPARE(a.value("from").toString(), QString("Jürgen Müller"));
        QCOMPARE(a.value("to").toString(), QString("Anna Berg"));
        QCOMPARE(a.value("priority").toInt(), 2);
        QCOMPARE(a.value("fileid").toString(), QString("12,13"));
        QVERIFY(!a.value("read").toBool());
        QVERIFY(a.value("internal").toBool());
        // The shown id is text, whereas "original" carries the server's row with the number as it
        // came.
        QCOMPARE(a.value("original").toObject().value("id").toInt(), 1);
        // Only the ISO form with a "T" is rewritten. This date has a blank in its place and is
        // passed through.
        QCOMPARE(b.value("date").toString(), QString("2024-03-06 09:00:00"));
        QCOMPARE(b.value("subject").toString(), QString("(Kein Betreff)"));
        QCOMPARE(b.value("body").toString(), QString("Für Sie"));
        QCOMPARE(b.value("priority").toInt(), 0);
        // No attachment is written as "0", also when the server sent null.
        QCOMPARE(b.value("fileid").toString(), QString("0"));
        QVERIFY(b.value("read").toBool());
        QCOMPARE(sender.hits(), 1); // one look-up per sender and load
    }

    // Each failure says what it was: only the server's own answer makes a
    // user unknown, a proxy's page in its place says it was unexpected.
    void internal_inbox_failures_data()
    {
        QTest::addColumn<Reply>("user");
        QTest::addColumn<Reply>("inbox");
        QTest::addColumn<QString>("error");
        const Reply me = Reply::json(QJsonObject{{"id", 7}});
        // Status 200 with an HTML body: the status alone says success, so the loader has to look
        // at the content.
        const Reply page = Reply::raw("<html><body>Anmeldung</body></html>", "text/html; charset=utf-8", 200);
        const Reply list = Reply::json(QJsonArray{});
        // An empty object counts as the server's own word that there is no such user, just like
        // the 404 in the next row.
        QTest::newRow("unknown user") << Reply::json(QJsonObject{}) << list << "Benutzer nicht gefunden";
        QTest::newRow("user 404") << Reply::error(404, "nicht da") << list << "Benutzer nicht gefunden";
        QTest::newRow("user read is a proxy's page") << page << list << "Unerwartete Antwort des Servers.";
        // When the server explains its failure, its text reaches the user unchanged.
        QTest::newRow("inbox fails") << me << Reply::error(500, "kaputt") << "kaputt";
        QTest::newRow("inbox of the wrong shape") << me << Reply::json(QJsonObject{{"messages", 1}})
                                                  << "Unerwartete Antwort des Servers.";
        QTest::newRow("inbox is a proxy's page") << me << page << "Unerwartete Antwort des Servers.";
    }

    void internal_inbox_failures()
    {
        QFETCH(Reply, user);
        QFETCH(Reply, inbox);
        QFETCH(QString, error);
        server.on("GET", "username/mfa", user);
        server.on("GET", "localmail/7", inbox);
        InternalMailLoader loader;
        QSignalSpy failed(&loader, &InternalMailLoader::error_occurred);
        QVERIFY(loader.start("mfa"));
        QVERIFY(failed.wait(5000));
        QCOMPARE(failed.at(0).at(0).toString(), error);
        // The dialog text puts a fixed heading before the reason, so the reason itself must arrive
        // without one.
        QCOMPARE(internal_load_error_message(error), "Interne Nachrichten konnten nicht geladen werden:\n\n" + error);
    }

    // Only the whole word "admin" counts, in any case. "administrator" is not a shorter way in.
    void role_rule_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("admin");
        QTest::newRow("admin") << "admin" << true;
        QTest::newRow("Admin") << "Admin" << true;
        QTest::newRow("administrator") << "administrator" << false;
        QTest::newRow("arzt") << "arzt" << false;
    }

    // The role decides whether the worker asks for the practice accounts at all. For others the
    // list is not just hidden: the route must see no request.
    void role_rule()
    {
        QFETCH(QString, role);
        QFETCH(bool, admin);
        QCOMPARE(is_mail_admin(QJsonObject{{"role", role}}), admin);
        // Both lists hold the same address under different ids, 1 and 2, to show that entries are
        // not merged by address.
        const QJsonObject mine{{"id", 1}, {"email", "praxis@example.org"}};
        server.on("GET", "settings/usermail/user/7", Reply::json(QJsonArray{mine}));
        Route& practice = server.on("GET", "settings/praxismail/all",
                                    Reply::json(QJsonArray{QJsonObject{{"id", 2}, {"email", "praxis@example.org"}}}));
        AccountLoadWorker w("7", is_mail_admin(QJsonObject{{"role", role}}));
        QSignalSpy loaded(&w, &AccountLoadWorker::accounts_loaded);
        QVERIFY(w.start());
        QVERIFY(loaded.wait(5000));
        QCOMPARE(loaded.at(0).at(0).toJsonArray(), QJsonArray{mine});
        // The same address as a practice account stays a second entry.
        QCOMPARE(loaded.at(0).at(1).toJsonArray().size(), admin ? 1 : 0);
        QCOMPARE(practice.hits(), admin ? 1 : 0);
    }

    // An unread account list is a failure, never "no accounts".
    void failed_account_reads_say_why_data()
    {
        QTest::addColumn<bool>("practice"); // the practice list fails, the own one is read
        QTest::addColumn<QString>("error");
        QTest::newRow("own list 500") << false << "kaputt";
        QTest::newRow("practice list is a proxy's page") << true << "Unerwartete Antwort des Servers.";
    }
    void failed_account_reads_say_why()
    {
        QFETCH(bool, practice);
        QFETCH(QString, error);
        // The worker runs as an administrator in both rows, so it needs both lists. One row breaks
        // the second read after a good first one, the other breaks the first.
        if (practice) {
            server.on("GET", "settings/usermail/user/7", Reply::json(QJsonArray{}));
            server.on("GET", "settings/praxismail/all", Reply::raw("<html>Login</html>", "text/html", 200));
        } else {
            server.on("GET", "settings/usermail/user/7", Reply::error(500, "kaputt"));
        }
        AccountLoadWorker w("7", true);
        QSignalSpy loaded(&w, &AccountLoadWorker::accounts_loaded);
        QSignalSpy failed(&w, &AccountLoadWorker::error_occurred);
        QVERIFY(w.start());
        QVERIFY(failed.wait(5000));
        QCOMPARE(failed.at(0).at(0).toString(), error);
        // The failure must come alone. An empty list sent along with it would look like a user
        // without accounts.
        QCOMPARE(loaded.size(), 0);
    }

    // The count is kept after every read: one message read, then a new one,
    // is news again.
    void poller_counts_from_the_last_answer()
    {
        const QJsonValue n = QJsonValue::Null;
        // Unread counts run 2, 1, failed, 2, 2. The first only sets the mark, the second lowers it
        // to 1 and the failed read leaves it there, so the fourth answer is a rise and the fifth
        // is not. Had the mark stayed at 2, the new message would go unnoticed.
        server.on("GET", "localmail/7")
            .sequence({Reply::json(QJsonArray{message(1, 4, "x"), message(2, 4, "x")}),   // start: 2 unread
                       Reply::json(QJsonArray{message(1, 4, "x", "10:00"), message(2, 4, "x")}), // 1
                       Reply::error(500, "kaputt"),                                        // kept
                       Reply::json(QJsonArray{message(1, 4, "x", "10:00"), message(2, 4, "x"), message(3, 4, "x")}),
                       Reply::json(QJsonArray{message(1, 4, "x", "10:00"), message(2, 4, "x"), message(3, 4, "x")})});
        Q_UNUSED(n);
        InternalMailPushThread t("7");
        QSignalSpy news(&t, &InternalMailPushThread::new_email);
        QVERIFY(t.start());
        QVERIFY(news.wait(5000));
        // Some ten more polls at 30 milliseconds fit in here, enough to show a signal that is
        // wrongly repeated.
        QTest::qWait(300);
        QCOMPARE(news.size(), 1);
        t.stop();
        QVERIFY(t.wait(2000));
    }

    // A token that expires between two polls must not end the poller or lose news. The handler
    // renews it, and the next answer, with one unread message against a mark of 0, raises the
    // signal.
    void poller_meets_a_401()
    {
        servcon::set_unauthorized_handler([this] {
            ++road;
            // The new token has to be in place before Renewed is returned, as the following
            // request is expected to carry it.
            config::set_access_token("neu");
            return servcon::AuthResult::Renewed;
        });
        server.on("GET", "localmail/7")
            .sequence({Reply::json(QJsonArray{}), Reply::error(401, "abgelaufen"),
                       Reply::json(QJsonArray{message(1, 4, "x")})});
        EmailPushService service;
        QSignalSpy news(&service, &EmailPushService::new_email_notification);
        // The address "intern" selects the internal poller, and the last argument is the user id
        // that makes up its route.
        service.start_push_for(QJsonObject{{"email", "intern"}}, "inbox", "7");
        QVERIFY(news.wait(5000));
        QCOMPARE(news.at(0), (QVariantList{"intern", "inbox", "internal"}));
        // One expired answer leads to exactly one renewal.
        QCOMPARE(road.load(), 1);
        QCOMPARE(server.requests().last().bearerToken(), QString("neu"));
        service.stop_all();
    }

    void senddates_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("iso") << "2024-03-05T14:07:00" << "05.03.2024 14:07";
        // The zone mark and the fraction are dropped and the clock time is kept. Converted to
        // local time in Germany, this would read 01.01.2025.
        QTest::newRow("iso with zone") << "2024-12-31T23:59:59.123Z" << "31.12.2024 23:59";
        QTest::newRow("client form") << "2024-03-05 14:07:00" << "2024-03-05 14:07:00";
        // Text that is no date is shown as it came rather than left blank.
        QTest::newRow("odd") << "Tuesday" << "Tuesday";
    }

    void senddates()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(internal_date_text(in), out);
    }
};

QTEST_GUILESS_MAIN(TestInternalMail)
#include "test_internal_mail.moc"
