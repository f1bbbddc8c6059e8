#include "communication/mailops/internal_operations.h"
#include "core/clock.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "tests/support/fakeserver.h"

#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

class TestInternalOperations : public QObject {
    Q_OBJECT

    FakeServer server;
    FixedClock fixed{QDateTime(QDate(2026, 3, 4), QTime(9, 7, 30))};

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        set_clock(&fixed);
    }
    void cleanupTestCase() { set_clock(nullptr); }

    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        server.resetRoutes();
        server.clearLog();
    }

    void readMark()
    {
        server.on("PATCH", "localmail/12", Reply::json(QJsonObject{}));
        QJsonObject message{{"id", 12}, {"subject", "Befund"}, {"read", QJsonValue()}};
        QVERIFY(mail::mark_internal_mail_as_read(message));
        QCOMPARE(message.value("read").toString(), QString("2026-03-04 09:07"));
        const auto sent = server.requestsTo("PATCH", "/localmail/12");
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].json.object(), message); // the whole record
        // Already read: nothing is sent again.
        QVERIFY(!mail::mark_internal_mail_as_read(message));
        QCOMPARE(server.requestCount(), 1);

        server.on("PATCH", "localmail/13", Reply::error(500, "kaputt"));
        QJsonObject failing{{"id", 13}};
        QVERIFY(!mail::mark_internal_mail_as_read(failing));
        QVERIFY(!failing.contains("read"));
        // A proxy's page in place of the server marks nothing.
        server.on("PATCH", "localmail/15", Reply::raw("<html>Anmelden</html>", "text/html", 200));
        QJsonObject proxied{{"id", 15}};
        QVERIFY(!mail::mark_internal_mail_as_read(proxied));
        QVERIFY(!proxied.contains("read"));
    }

    void deleteForReceiver()
    {
        server.on("PATCH", "localmail/12", Reply::json(QJsonObject{}));
        server.on("PATCH", "localmail/14", Reply::text("gesperrt", 403));
        QCOMPARE(mail::delete_internal_email(QJsonObject{{"subject", "x"}}), std::optional<QString>("E-Mail hat keine ID"));
        QCOMPARE(server.requestCount(), 0);
        QCOMPARE(mail::delete_internal_email(QJsonObject{{"id", 12}, {"sender", 3}}), std::nullopt);
        QCOMPARE(server.lastRequest().json.object(), (QJsonObject{{"id", 12}, {"sender", 3}, {"delreceiver", true}}));
        QCOMPARE(mail::delete_internal_email(QJsonObject{{"id", 14}}), std::optional<QString>("Fehler beim Löschen: gesperrt"));
        server.on("PATCH", "localmail/15", Reply::raw("<html>Anmelden</html>", "text/html", 200));
        QCOMPARE(mail::delete_internal_email(QJsonObject{{"id", 15}}),
                 std::optional<QString>("Fehler beim Löschen: Unerwartete Antwort des Servers."));
        // No answer: unclear, never "Fehler beim Löschen".
        server.on("PATCH", "localmail/16", Reply::dropConnection());
        bool unknown = false;
        QCOMPARE(mail::delete_internal_email(QJsonObject{{"id", 16}}, &unknown),
                 std::optional<QString>(servcon::unknown_outcome_text()));
        QVERIFY(unknown);
        QCOMPARE(server.requestsTo("PATCH", "localmail/16").size(), 1);
    }

    void deleteOnServer()
    {
        server.on("DELETE", "localmail/12", Reply::json(QJsonObject{{"ok", true}}));
        server.on("DELETE", "localmail/13", Reply::empty(204));
        QVERIFY(mail::delete_internal_message("12"));
        QVERIFY(!mail::delete_internal_message("13")); // only 200 counts
        QVERIFY(!mail::delete_internal_message("99"));
        QVERIFY(!mail::delete_internal_message(" "));
        server.on("DELETE", "localmail/15", Reply::raw("<html>Anmelden</html>", "text/html", 200));
        QVERIFY(!mail::delete_internal_message("15"));
        QCOMPARE(server.requestCount(), 4);
        bool unknown = true;
        QVERIFY(!mail::delete_internal_message("13", &unknown));
        QVERIFY(!unknown);
        server.on("DELETE", "localmail/16", Reply::dropConnection());
        QVERIFY(!mail::delete_internal_message("16", &unknown));
        QVERIFY(unknown);
        QCOMPARE(server.requestsTo("DELETE", "localmail/16").size(), 1);
    }
};

QTEST_MAIN(TestInternalOperations)
#include "test_internal_operations.moc"
