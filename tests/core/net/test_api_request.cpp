/*
 * Runs servcon::_api and _error_text against a local FakeServer and checks the status, the parsed
 * body, what was sent and the German text for the user. One server serves the whole run; init
 * clears its routes and log before each test, so a test registers its routes first and then calls.
 * The handler for a 401 counts its runs in road_runs and sets a new token, so a test can see that
 * the login ran and that the repeat used its result.
 */
#include "core/net/api_request.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "tests/support/fakeserver.h"

#include <QJsonArray>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

class TestApiRequest : public QObject {
    Q_OBJECT

    FakeServer server;
    int road_runs = 0;
    servcon::AuthResult road_result = servcon::AuthResult::Renewed;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        // Registered once for the run. The lambda reads the members through this, so init only has
        // to reset road_runs and road_result, not the handler.
        servcon::set_unauthorized_handler([this] {
            ++road_runs;
            config::set_access_token("neu");
            return road_result;
        });
    }

    void init()
    {
        // The reset comes first, so the address and token set after it are what the test sees. The
        // token has to go back to "alt", as the handler leaves "neu" behind.
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("alt");
        server.resetRoutes();
        server.clearLog();
        road_runs = 0;
        road_result = servcon::AuthResult::Renewed;
    }

    void answerAndQuery()
    {
        server.on("GET", "calendar/appointments", Reply::json(QJsonArray{QJsonObject{{"id", 1}}}));
        // The null user must be missing from the query altogether, not sent empty. The two times
        // differ in form, one with a T and one with a space, and both must arrive unchanged.
        const servcon::ApiAnswer a = servcon::_api("GET", "calendar/appointments",
                                                   {{"start", "2026-12-15T00:00:00"}, {"end", "2026-12-15 23:59"},
                                                    {"user", QJsonValue()}});
        QCOMPARE(a.status, 200);
        QVERIFY(a.ok());
        QCOMPARE(a.body.toArray().size(), 1);
        const auto r = server.lastRequest();
        QCOMPARE(r.queryValue("start"), QString("2026-12-15T00:00:00"));
        QCOMPARE(r.queryValue("end"), QString("2026-12-15 23:59"));
        QVERIFY(!r.hasQuery("user"));
        QCOMPARE(r.header("authorization"), QByteArray("Bearer alt"));
        QCOMPARE(r.header("accept"), QByteArray("application/json"));

        // An error status keeps its JSON body: ok() is false, yet _error_text still finds "kaputt"
        // under detail.
        server.on("POST", "home-visits", Reply::json(QJsonObject{{"detail", "kaputt"}}, 422));
        const servcon::ApiAnswer b = servcon::_api("POST", "home-visits", {}, QJsonObject{{"reason", "x"}});
        QCOMPARE(b.status, 422);
        QVERIFY(!b.ok());
        QCOMPARE(server.lastRequest().json.object(), (QJsonObject{{"reason", "x"}}));
        QCOMPARE(servcon::_error_text(b.status, b.body), QString("kaputt"));
    }

    void notJsonAndRefused()
    {
        // A 200 whose body is not JSON is no success. The status stays 200, so a caller has to ask
        // ok() and not compare the status.
        server.on("GET", "settings/calendar/1", Reply::text("<html>", 200));
        const servcon::ApiAnswer a = servcon::_api("GET", "settings/calendar/1");
        QCOMPARE(a.status, 200);
        QVERIFY(!a.ok());
        QCOMPARE(servcon::_error_text(a.status, a.body), QString("Unerwartete Antwort des Servers."));

        // Nothing is expected to listen on this local port, so the connection fails and the status
        // is 0. The detail in the body then comes from the client, in the same shape as a server's
        // error.
        config::update_config({{"base_url", "http://127.0.0.1:9/"}});
        const servcon::ApiAnswer b = servcon::_api("GET", "settings/calendar/1");
        QCOMPARE(b.status, 0);
        QCOMPARE(b.body, QJsonValue(QJsonObject{{"detail", "Der Server ist nicht erreichbar."}}));
        QCOMPARE(servcon::_error_text(b.status, b.body), QString("Der Server ist nicht erreichbar."));
    }

    // A 401 runs the login road once and repeats once; a second 401 is the answer.
    void unauthorised()
    {
        server.on("GET", "home-visits").sequence({Reply::error(401, "abgelaufen"), Reply::json(QJsonArray{})});
        const servcon::ApiAnswer a = servcon::_api("GET", "home-visits");
        QCOMPARE(a.status, 200);
        QCOMPARE(road_runs, 1);
        QCOMPARE(server.requestCount(), 2);
        QCOMPARE(server.lastRequest().header("authorization"), QByteArray("Bearer neu"));

        // The log is cleared but road_runs is not: one run from above and one from here make 2,
        // while the two requests counted are the first try and its single repeat.
        server.clearLog();
        server.on("GET", "home-visits", Reply::error(401, "abgelaufen"));
        const servcon::ApiAnswer b = servcon::_api("GET", "home-visits");
        QCOMPARE(b.status, 401);
        QCOMPARE(road_runs, 2);
        QCOMPARE(server.requestCount(), 2);
    }

    void errorTexts_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QJsonValue>("body");
        QTest::addColumn<QString>("text");
        QTest::newRow("no answer") << 0 << QJsonValue() << "Der Server ist nicht erreichbar.";
        QTest::newRow("403 with detail") << 403 << QJsonValue(QJsonObject{{"detail", "Nur Ärzte"}}) << "Nur Ärzte";
        QTest::newRow("403 without") << 403 << QJsonValue() << "Dafür fehlt die Berechtigung.";
        QTest::newRow("404 without detail") << 404 << QJsonValue(QJsonArray{})
                                            << "Der Server kennt diese Funktion noch nicht. Bitte den Server aktualisieren.";
        QTest::newRow("404 with detail") << 404 << QJsonValue(QJsonObject{{"detail", "Termin fehlt"}}) << "Termin fehlt";
        // Entries of a detail list may be objects with a msg or plain strings; both are joined
        // with "; " in their order.
        QTest::newRow("validation list")
            << 422
            << QJsonValue(QJsonObject{{"detail", QJsonArray{QJsonObject{{"msg", "start fehlt"}}, "Ende vor Beginn"}}})
            << "start fehlt; Ende vor Beginn";
        // An empty detail counts as none, so the text falls back to the one with the status
        // number.
        QTest::newRow("empty detail") << 500 << QJsonValue(QJsonObject{{"detail", ""}}) << "Fehler 500 vom Server.";
        QTest::newRow("not an object") << 502 << QJsonValue("Bad Gateway") << "Fehler 502 vom Server.";
    }
    void errorTexts()
    {
        QFETCH(int, status);
        QFETCH(QJsonValue, body);
        QFETCH(QString, text);
        QCOMPARE(servcon::_error_text(status, body), text);
    }
};

QTEST_MAIN(TestApiRequest)
#include "test_api_request.moc"
