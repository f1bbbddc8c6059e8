/*
 * Runs the health check page against a local fake HTTP server and compares what its widgets show
 * with the reply the server was told to give. The tests report(), noAnswer() and notAReport() set
 * the reply for one route, build a page through checked_page() and then read badge, summary, boxes
 * and button. closedDuringCheck() builds its page by hand because the host has to go before the
 * answer arrives. grouping() needs no page and calls health::group_checks() directly. Intervals,
 * base URL and token are set once for the class, before the first page exists.
 */
#include "administration/healthcheck/health_check_page.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/worker_keeper.h"
#include "tests/support/fake_settings_host.h"
#include "tests/support/fakeserver.h"

#include <QGroupBox>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::FakeSettingsHost;
using quendal::test::Reply;

// Makes Reply usable as a column type in notAReport_data(); the macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

QJsonObject check(const char* category, const char* name, const QJsonValue& status)
{
    QJsonObject c{{"category", category}, {"name", name}, {"detail", QStringLiteral("Details zu %1").arg(name)}};
    // Only an undefined value leaves the key out. QJsonValue() is null, so check("X", "x",
    // QJsonValue()) yields an object with "status": null.
    if (!status.isUndefined())
        c.insert("status", status);
    return c;
}

QStringList titles(const QList<QGroupBox*>& boxes)
{
    QStringList out;
    for (QGroupBox* b : boxes)
        out << b->title();
    return out;
}

} // namespace

class TestHealthCheck : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    FakeServer server;

    // A page whose first check (right after construction) has ended.
    std::pair<std::unique_ptr<FakeSettingsHost>, HealthCheckTabUI*> checked_page()
    {
        auto host = std::make_unique<FakeSettingsHost>();
        auto* p = new HealthCheckTabUI(host.get(), FakeSettingsHost::page_args());
        QSignalSpy done(p, &HealthCheckTabUI::check_finished);
        // QVERIFY returns without a value when it fails, which this function's return type does
        // not allow, hence the void lambda. A timeout is recorded as a failure, but the caller
        // still gets the page.
        [&] { QVERIFY(done.wait(5000)); }();
        // The host goes out together with the page pointer because the page was built on it;
        // callers keep both until the test ends.
        return {std::move(host), p};
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("HOME", home.path().toUtf8());
        logging::set_stderr_enabled(false);
        set_secret_store(std::make_shared<MemorySecretStore>());
        set_interval_override("healthcheck.FIRST_DELAY", 20);
        set_interval_override("healthcheck.SEND_DELAY", 10);
        set_interval_override("healthcheck.TIMEOUT", 2000);
        // The server has to run before its base URL is read, and the in-memory secret store is
        // already in place when the token is set.
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("admin"));
    }

    // Request counts start at zero in each test and each data row, which the exact count in
    // report() and the wait in closedDuringCheck() rely on.
    void init() { server.clearLog(); }

    void cleanupTestCase() { WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)); }

    void grouping_data()
    {
        QTest::addColumn<QJsonArray>("checks");
        QTest::addColumn<QStringList>("order");
        QTest::newRow("worst first") << QJsonArray{check("A", "a", "ok"), check("B", "b", "warning"),
                                                   check("C", "c", "error")}
                                     << QStringList{"C", "B", "A"};
        // A category takes the rank of its worst check: A has "ok" and "error", so it ranks as an
        // error beside B and comes first because it appeared first. D (warning) follows, then C
        // (ok).
        QTest::newRow("first appearance within a rank")
            << QJsonArray{check("A", "a", "ok"), check("B", "b", "error"), check("C", "c", "ok"),
                          check("A", "a2", "error"), check("D", "d", "warning")}
            << QStringList{"A", "B", "D", "C"};
        // X has a null status and shares the lowest rank with Y's "ok", so X stays ahead of Y by
        // first appearance, while Z's warning moves to the front.
        QTest::newRow("no status ranks with the rest")
            << QJsonArray{check("X", "x", QJsonValue()), check("Y", "y", "ok"), check("Z", "z", "warning")}
            << QStringList{"Z", "X", "Y"};
        // Built by hand because check() always sets a category.
        QJsonObject without{{"name", "n"}, {"status", "ok"}};
        QTest::newRow("no category") << QJsonArray{without} << QStringList{"Sonstige"};
    }

    void grouping()
    {
        QFETCH(QJsonArray, checks);
        QFETCH(QStringList, order);
        QStringList got;
        for (const health::Group& g : health::group_checks(checks))
            got << g.category;
        QCOMPARE(got, order);
    }

    // The report as the page shows it: badge, summary, boxes worst first,
    // a check without status in the colour of problems.
    void report()
    {
        // The numbers disagree with the list on purpose of the check: four checks are sent but
        // "total" is 5, so the label must take its counts from "summary". Likewise "overall" is
        // "warning" although one check is an error, so the badge must follow "overall".
        const QJsonObject report{
            {"overall", "warning"},
            {"summary", QJsonObject{{"ok", 2}, {"warnings", 1}, {"errors", 1}, {"total", 5}}},
            {"timestamp", "2026-03-01T09:30:12.345678"},
            {"checks", QJsonArray{check("A", "Datenbank", "ok"), check("B", "Speicher", "warning"),
                                  check("C", "Backup", "error"), check("A", "Dienst <b>x</b>", QJsonValue())}}};
        server.on("GET", "admin/health-check", Reply::json(report));
        auto [host, p] = checked_page();
        QCOMPARE(server.requestsTo("GET", "/admin/health-check").size(), 1);
        QCOMPARE(p->badge()->text(), QString("⚠️ Warnungen"));
        QVERIFY(p->badge()->styleSheet().contains("#fff3cd"));
        // The timestamp is cut after the seconds: "09:30:12.345678" is shown as "09:30:12".
        QCOMPARE(p->summary()->text(), QString("5 Prüfungen: 2 OK, 1 Warnungen, 1 Fehler  —  2026-03-01T09:30:12"));
        // A holds one "ok" and one null status. The null neither changes the box's tick nor lifts
        // its rank, yet its own dot below is red.
        QCOMPARE(titles(p->category_boxes()), (QStringList{"❌  C", "⚠️  B", "✅  A"}));
        QGroupBox* a = p->category_boxes().last();
        const QList<QLabel*> dots = a->findChildren<QLabel*>("checkDot");
        QCOMPARE(dots.size(), 2);
        QVERIFY(dots[0]->styleSheet().contains("#28a745"));
        QVERIFY(dots[1]->styleSheet().contains("#dc3545"));
        QLabel* name = a->findChildren<QLabel*>("checkName").at(1);
        QCOMPARE(name->text(), QString("Dienst <b>x</b>"));
        // With automatic text format a QLabel would render the tags in the name as bold text
        // instead of showing them.
        QCOMPARE(name->textFormat(), Qt::PlainText);
        QCOMPARE(p->check_button()->text(), QString("Erneut prüfen"));
        QVERIFY(p->check_button()->isEnabled());

        // The button checks again and the boxes are replaced, not added.
        server.on("GET", "admin/health-check",
                  Reply::json(QJsonObject{{"overall", "healthy"}, {"checks", QJsonArray{check("A", "a", "ok")}}}));
        QSignalSpy done(p, &HealthCheckTabUI::check_finished);
        p->check_button()->click();
        // Read straight after click(), before the event loop turns again, so the page has to enter
        // its running state within the click itself.
        QCOMPARE(p->check_button()->text(), QString("Prüfe..."));
        QVERIFY(!p->check_button()->isEnabled());
        QCOMPARE(p->badge()->text(), QString("⏳ Läuft..."));
        QVERIFY(done.wait(5000));
        QCOMPARE(p->badge()->text(), QString("✅ System gesund"));
        // This reply has no "summary" and no "timestamp": the counts fall back to 0 and the time
        // to nothing, even though one check is listed.
        QCOMPARE(p->summary()->text(), QString("0 Prüfungen: 0 OK, 0 Warnungen, 0 Fehler  —  "));
        QCOMPARE(titles(p->category_boxes()), QStringList{"✅  A"});
    }

    // No answer: the error display, no boxes, and the button to try again.
    void noAnswer()
    {
        server.on("GET", "admin/health-check", Reply::dropConnection());
        auto [host, p] = checked_page();
        QCOMPARE(p->badge()->text(), QString("❌ Fehler"));
        QVERIFY(p->badge()->styleSheet().contains("#f8d7da"));
        QCOMPARE(p->summary()->text(), QString("Keine Antwort vom Server. Ist der API-Server erreichbar?"));
        QVERIFY(p->category_boxes().isEmpty());
        QCOMPARE(p->check_button()->text(), QString("Erneut prüfen"));
        QVERIFY(p->check_button()->isEnabled());
        // The failure is shown in the page alone; nothing goes to the host as a message.
        QVERIFY(host->messages.isEmpty());
    }

    // An answer that is not the server's report is an error, never a report
    // of problems.
    void notAReport_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("summary");
        QTest::newRow("proxy page") << Reply::raw("<html>Anmeldung</html>", "text/html")
                                    << "Fehler beim Health-Check: Unerwartete Antwort des Servers.";
        // The server's own error text follows the prefix here, while the other two rows get the
        // general text.
        QTest::newRow("refused") << Reply::error(403, "Nur für Administratoren.")
                                 << "Fehler beim Health-Check: Nur für Administratoren.";
        // Valid JSON of the wrong kind: a list where an object is expected.
        QTest::newRow("a list") << Reply::json(QJsonArray{}) << "Fehler beim Health-Check: Unerwartete Antwort des Servers.";
    }

    void notAReport()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, summary);
        server.on("GET", "admin/health-check", reply);
        auto [host, p] = checked_page();
        QCOMPARE(p->badge()->text(), QString("❌ Fehler"));
        QCOMPARE(p->summary()->text(), summary);
        QVERIFY(p->category_boxes().isEmpty());
        QVERIFY(p->check_button()->isEnabled());
    }

    void closedDuringCheck()
    {
        // The delay of 300 ms keeps the request open while the host is destroyed below.
        server.on("GET", "admin/health-check", Reply::json(QJsonObject{{"overall", "healthy"}}).withDelay(300));
        auto host = std::make_unique<FakeSettingsHost>();
        new HealthCheckTabUI(host.get(), FakeSettingsHost::page_args());
        QTRY_VERIFY(server.requestCount() >= 1); // the check starts from the event loop
        host.reset();
        // The worker must finish by itself within five seconds although its page's host is gone.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
    }
};

QTEST_MAIN(TestHealthCheck)
#include "test_health_check.moc"
