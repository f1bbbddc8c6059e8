/*
 * Runs the shared reads of a fax's PDF and of the user directory against a fake HTTP server that
 * one test object keeps for the whole run. Before a test function runs, the configuration is reset
 * and pointed at that server, and the cache, the routes and the request log are emptied. A test
 * therefore registers its own replies first, then calls the helper and compares what the caller
 * gets with what the server logged.
 */
#include "core/net/servcon.h"
#include "core/net/shared_reads.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "tests/support/fakeserver.h"

#include <QJsonArray>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

// QTest columns and QFETCH carry their values in a QVariant, which has to know the type.
Q_DECLARE_METATYPE(quendal::test::Reply)

class TestSharedReads : public QObject {
    Q_OBJECT
    FakeServer server;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        set_secret_store(std::make_shared<MemorySecretStore>());
    }

    void init()
    {
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        // A directory answer cached earlier would be served without a request, and the count of 1
        // expected further down would be 0.
        servcon::invalidate_cache();
        server.resetRoutes();
        server.clearLog();
    }

    void faxPdf_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        Reply pdf;
        pdf.body = "%PDF-1.4\n...";
        pdf.headers = {{"Content-Type", "application/pdf"}};
        Reply html = Reply::text("<html>Anmeldung</html>");
        QTest::newRow("a PDF") << pdf << true << QString();
        // A proxy's page in place of the fax is no fax, and no error of the server's.
        QTest::newRow("200 but no PDF") << html << false << QString("Unerwartete Antwort des Servers.");
        QTest::newRow("404 with detail") << Reply::error(404, "Fax nicht gefunden") << false << QString("Fax nicht gefunden");
        QTest::newRow("500 without detail") << Reply::text("kaputt", 500) << false << QString("Fehler 500");
    }

    void faxPdf()
    {
        QFETCH(Reply, reply);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        server.on("GET", "faxes/17/pdf", reply);
        const shared::FaxPdf got = shared::fax_pdf(17);
        QCOMPARE(got.ok(), ok);
        QCOMPARE(got.error, error);
        // Bytes are handed out exactly when the read succeeded, so the HTML page sent with status
        // 200 must not turn up in pdf.
        QCOMPARE(got.pdf.isEmpty(), !ok);
        QCOMPARE(server.lastRequest().bearerToken(), QString("tok"));
    }

    void faxPdfWithoutServer()
    {
        config::update_config({{"base_url", "http://127.0.0.1:9/"}}); // nothing listens there
        QCOMPARE(shared::fax_pdf(1).error, QString("Der Kalvoria-Server ist nicht erreichbar."));
    }

    // Every reader of the directory shares one cached answer.
    void userDirectoryCached()
    {
        server.on("GET", "users/all", Reply::json(QJsonArray{QJsonObject{{"id", 1}, {"username", "arzt"}}}));
        server.on("GET", "userid/7", Reply::json(QJsonObject{{"id", 7}, {"prename", "Julia"}, {"name", "Schneider"}}));
        QCOMPARE(shared::users_all().size(), 1);
        QCOMPARE(shared::users_all().size(), 1);
        QCOMPARE(servcon::get_jsondata("users", "all").toArray().size(), 1);
        // Two reads through the helper and one through get_jsondata make a single request, so both
        // ways in meet at the same cache entry.
        QCOMPARE(server.requestsTo("GET", "users/all").size(), 1);
        QCOMPARE(shared::user_by_id("7").value("name").toString(), QString("Schneider"));
        QCOMPARE(shared::user_by_id(" 7 ").value("prename").toString(), QString("Julia"));
        // "7" and " 7 " share one request: the id is trimmed before it is looked up.
        QCOMPARE(server.requestsTo("GET", "userid/7").size(), 1);
        QVERIFY(shared::user_by_id("").isEmpty());
        QVERIFY(shared::user_by_id("8").isEmpty()); // unknown: 404
    }
};

QTEST_MAIN(TestSharedReads)
#include "test_shared_reads.moc"
