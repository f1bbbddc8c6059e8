// The transport notes every request made on the GUI thread: a write there
// holds every window, so the road tests fail on one, and the client logs it.
// The route it names carries no data (no ids, names or query).

#include "core/net/gui_thread.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QJsonObject>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

class TestGuiThreadRequests : public QObject {
    Q_OBJECT

    FakeServer server;
    QStringList seen;

private Q_SLOTS:
    void initTestCase()
    {
        server.on("POST", "/notes").reply(Reply::json(QJsonObject{{"id", 1}}));
        server.on("GET", "/notes").reply(Reply::json(QJsonObject{}));
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
    }
    void init()
    {
        seen.clear();
        http::gui_thread::set_hook([this](const QByteArray& method, const QString& route) {
            seen << QString::fromLatin1(method) + QLatin1Char(' ') + route;
        });
    }
    void cleanup() { http::gui_thread::set_hook({}); }

    void routeCarriesNoData_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("route");
        QTest::newRow("plain") << "http://127.0.0.1:8000/settings/praxis" << "settings/praxis";
        QTest::newRow("id and query") << "http://h:1/patients/4711/notes?patnum=4711" << "patients/*/notes";
        QTest::newRow("uuid") << "http://h/files/0f8fad5b-d9cb-469f-a165-70867728950e" << "files/*";
        QTest::newRow("file name") << "http://h/fileinfo/scan_a.pdf" << "fileinfo/*";
        QTest::newRow("address") << "http://h/mail/eva@praxis.de/read" << "mail/*/read";
        QTest::newRow("search word") << "http://h/contactssearch/Kardio" << "contactssearch/*";
        QTest::newRow("umlaut") << QString::fromUtf8("http://h/contactssearch/m\u00fcller") << "contactssearch/*";
        QTest::newRow("trailing slash") << "http://h/contact/" << "contact";
    }
    void routeCarriesNoData()
    {
        QFETCH(QString, url);
        QFETCH(QString, route);
        QCOMPARE(http::gui_thread::route_of(url), route);
    }

    // Reads and writes on the GUI thread reach the hook, each as it is sent;
    // the same requests from a worker do not.
    void onlyTheGuiThreadCounts()
    {
        QVERIFY(servcon::send_request("POST", "notes", QJsonObject{{"text", "x"}}).ok);
        QVERIFY(servcon::send_request("GET", "notes").ok);
        QCOMPARE(seen, (QStringList{"POST notes", "GET notes"}));
        seen.clear();
        bool done = false;
        WorkerKeeper::instance().start([&done] {
            servcon::send_request("POST", "notes", QJsonObject{{"text", "y"}});
            done = true;
        });
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(20)));
        QVERIFY(done);
        QVERIFY(seen.isEmpty());
        QCOMPARE(server.requestsTo("POST", "/notes").size(), 2);
    }
};

QTEST_MAIN(TestGuiThreadRequests)
#include "test_gui_thread_requests.moc"
