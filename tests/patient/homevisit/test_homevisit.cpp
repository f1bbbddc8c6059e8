/*
 * Tests the home visit helpers, the tab of visits still to be checked and a patient's visit page
 * against a fake HTTP server run by the test program itself. The widgets fetch through the real
 * client code on worker threads, so a test sets up the answers, acts, waits, and then reads labels
 * and the server's request log. One server, one count value and one list of recorded message boxes
 * are shared between the tests. They are reset before each test, so a test states only what
 * differs from the default routes.
 */
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/worker_keeper.h"
#include "patient/homevisit/homevisit_check_tab.h"
#include "patient/homevisit/homevisit_record.h"
#include "patient/homevisit/patient_homevisit_tab.h"
#include "core/ui/load_slot.h"
#include "tests/support/fakeserver.h"

#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

Q_DECLARE_METATYPE(QJsonObject)

namespace {

QJsonObject visit(int id, const QJsonObject& extra = {})
{
    QJsonObject v{{"id", id},
                  {"patient_number", "1001"},
                  {"patient_name", "Müller"},
                  {"patient_prename", "Anna"},
                  {"doctor_name", "Berger"},
                  {"doctor_prename", "Thomas"},
                  {"visit_date", "2026-12-15"},
                  {"reason", "Kontrolle"}};
    // QJsonObject::insert replaces an existing key, so extra can override a default as well as add
    // to it: {"visit_date", ""} gives a visit without a date.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        v.insert(it.key(), it.value());
    return v;
}

QString label_text(QWidget* row, const char* name)
{
    auto* l = row ? row->findChild<QLabel*>(name) : nullptr;
    return l ? l->text() : QStringLiteral("<none>");
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data feeds the slot of the same name,
// which then runs once for each row.
class TestHomeVisit : public QObject {
    Q_OBJECT

    FakeServer server;
    // The default count route reads this at request time, so assigning it before a poll is enough
    // to change the answer.
    int count = 0;
    // Message requests in the order they were raised; the hook from initTestCase appends to it,
    // and tests pick entries by index.
    QList<msg::Request> asked;

    // Paths of the page reads in the log. The count route shares their prefix and is therefore
    // left out by its ending.
    QStringList page_paths() const
    {
        QStringList out;
        for (const RecordedRequest& r : server.requests())
            if (r.path.startsWith("/homevisits/needs_check/") && !r.path.endsWith("/count"))
                out << r.path;
        return out;
    }

    int count_reads() const
    {
        int n = 0;
        for (const RecordedRequest& r : server.requests())
            n += r.path == "/homevisits/needs_check/count";
        return n;
    }

    // Waits until a chain of two reads has landed. The first round finishes the running work and
    // delivers its result, which may start a second read, such as a page read after a changed
    // count; the second round finishes that one. Longer chains need another call.
    void settle()
    {
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QCoreApplication::processEvents();
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QCoreApplication::processEvents();
        // processEvents does not handle deferred deletes when called outside an event loop, so
        // objects given to deleteLater are removed here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private Q_SLOTS:
    // Runs once. The server must be started here because init reads its base URL for the
    // configuration. The message hook stays installed for the whole run and answers Ok.
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        msg::set_hook([this](const msg::Request& r) {
            asked << r;
            return QMessageBox::Ok;
        });
        set_interval_override("homevisit.CHECK_POLL", 3600 * 1000); // polls by hand
    }

    // Runs before each test and each data row. Settings are reset before the server's address and
    // token are put in, and routes are cleared before the defaults are added, so a test's own
    // routes never leak into the next one.
    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        set_interval_override("servcon.REQUEST_TIMEOUT", 2000);
        server.resetRoutes();
        server.clearLog();
        asked.clear();
        count = 0;
        server.on("GET", "homevisits/needs_check/count",
                  [this](const RecordedRequest&) { return Reply::json(QJsonObject{{"count", count}}); });
        server.onRegex("GET", "homevisits/needs_check/([0-9]+)/([0-9]+)", [](const RecordedRequest& req) {
            const int offset = req.captures.value(0).toInt();
            return Reply::json(QJsonArray{visit(offset + 1), visit(offset + 2, {{"todo_status", "Rezept"}})});
        });
    }

    // Runs after each test, also a failed one, so that no worker is still sending requests when
    // init clears the routes and the log.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5))); }

    // The five expected strings are read by position. An empty fourth entry means that the badge
    // colour isn't compared; an empty fifth means the row must have no colour.
    void shownForms_data()
    {
        QTest::addColumn<QJsonObject>("extra");
        QTest::addColumn<QStringList>("expected"); // date, status, priority, todo badge colour, page row colour
        QTest::newRow("midnight date-time, defaults")
            << QJsonObject{{"visit_date", "2026-12-15T00:00:00"}}
            << QStringList{"15.12.2026", "Geplant", "Normal", "", ""};
        QTest::newRow("written date unchanged, ToDo while planned is red")
            << QJsonObject{{"visit_date", "15.12.2026"}, {"todo_status", "Rezept"}, {"status", "Geplant"}}
            << QStringList{"15.12.2026", "Geplant", "Normal", "#dc3545", "#F8D7DA"};
        QTest::newRow("no date") << QJsonObject{{"visit_date", ""}, {"priority", "Dringend"}}
                                 << QStringList{"Kein Datum", "Geplant", "Dringend", "", ""};
        QTest::newRow("in progress with ToDo is amber")
            << QJsonObject{{"status", "In Bearbeitung"}, {"todo_status", "EKG"}}
            << QStringList{"15.12.2026", "In Bearbeitung", "Normal", "#ffc107", "#FFF3CD"};
        QTest::newRow("done is green, with or without ToDo")
            << QJsonObject{{"status", "Abgeschlossen"}}
            << QStringList{"15.12.2026", "Abgeschlossen", "Normal", "#28a745", "#D4EDDA"};
        QTest::newRow("cancelled with ToDo is red")
            << QJsonObject{{"status", "Abgesagt"}, {"todo_status", "Sonstiges"}}
            << QStringList{"15.12.2026", "Abgesagt", "Normal", "#dc3545", "#F8D7DA"};
    }
    void shownForms()
    {
        QFETCH(QJsonObject, extra);
        QFETCH(QStringList, expected);
        const QJsonObject v = visit(1, extra);
        QCOMPARE(homevisit::date_text(v), expected[0]);
        QCOMPARE(homevisit::status_of(v), expected[1]);
        QCOMPARE(homevisit::priority_of(v), expected[2]);
        if (!expected[3].isEmpty())
            QCOMPARE(homevisit::todo_badge(homevisit::status_of(v), false).background, expected[3]);
        QCOMPARE(homevisit::row_background(v, false), expected[4]);
        QCOMPARE(homevisit::doctor_text(v), QString("Dr. Thomas Berger"));
        QCOMPARE(homevisit::patient_text(v), QString("Anna Müller (1001)"));
    }

    void wordsAndColours()
    {
        QCOMPARE(homevisit::todo_words().size(), 10);
        QCOMPARE(homevisit::todo_words().first(), QString("Blutabnahme"));
        QCOMPARE(homevisit::no_todo_label(), QString("-- Kein ToDo --"));
        QCOMPARE(homevisit::status_badge("In Bearbeitung", false).text, QString("black"));
        QCOMPARE(homevisit::status_badge("In Bearbeitung", true).background, QString("#5C4A1F"));
        // An unknown status still gets a colour; the same goes for the unknown priority "x" below.
        QCOMPARE(homevisit::status_badge("Unbekannt", true).background, QString("#6c757d"));
        QCOMPARE(homevisit::todo_badge("Geplant", true).background, QString("#5C1F1F"));
        QCOMPARE(homevisit::priority_badge("Hoch").background, QString("#e67e22"));
        QCOMPARE(homevisit::priority_badge("x").background, QString("#95a5a6"));
    }

    // 40 → one page, bar hidden; 41 → two pages; 41 → 40 while page 2 shows
    // → bar hidden and page 1 again; 0 → no pages, no page read.
    void pagination()
    {
        // Set before the tab is built, because the tab makes its first count and page reads
        // without a call to poll().
        count = 40;
        HomeVisitCheckTabUI tab;
        settle();
        QCOMPARE(tab.last_count(), 40);
        QVERIFY(tab.page_bar()->isHidden());
        // Two rows, not 40, because the default page route sends two visits for any page.
        QCOMPARE(tab.row_count(), 2);
        QCOMPARE(page_paths(), QStringList{"/homevisits/needs_check/0/40"});
        QWidget* row = tab.row_at(1);
        QCOMPARE(label_text(row, "visitDate"), QString("15.12.2026"));
        QCOMPARE(label_text(row, "visitPatient"), QString("Anna Müller (1001)"));
        QCOMPARE(label_text(row, "visitDoctor"), QString("Dr. Thomas Berger"));
        QCOMPARE(label_text(row, "priorityBadge"), QString("Normal"));
        QCOMPARE(label_text(row, "todoBadge"), QString("Rezept"));
        QVERIFY(row->findChild<QLabel*>("todoBadge")->styleSheet().contains("#dc3545"));
        QVERIFY(!tab.row_at(0)->findChild<QLabel*>("todoBadge"));

        count = 41;
        server.clearLog();
        tab.poll();
        settle();
        QVERIFY(!tab.page_bar()->isHidden());
        QCOMPARE(tab.page_chooser()->count(), 2);
        // Index 1 with 40 visits to a page gives offset 1 * 40 = 40, which the next path shows.
        tab.page_chooser()->setCurrentIndex(1);
        settle();
        QCOMPARE(tab.offset(), 40);
        QCOMPARE(page_paths().last(), QString("/homevisits/needs_check/40/40"));
        QCOMPARE(label_text(tab.row_at(0), "visitDate"), QString("15.12.2026"));

        // With 40 visits, offset 40 lies past the end, so the tab has to return to offset 0 and
        // read that page.
        count = 40;
        server.clearLog();
        tab.poll();
        settle();
        QVERIFY(tab.page_bar()->isHidden());
        QCOMPARE(tab.offset(), 0);
        QCOMPARE(page_paths(), QStringList{"/homevisits/needs_check/0/40"});

        // An unchanged count reads no page.
        server.clearLog();
        tab.poll();
        settle();
        QCOMPARE(count_reads(), 1);
        QVERIFY(page_paths().isEmpty());

        // A count or page the proxy answered: the rows stay, the line says why.
        server.on("GET", "homevisits/needs_check/count",
                  Reply::text("<html>Anmeldung</html>").withHeader("Content-Type", "text/html"));
        tab.poll();
        settle();
        QCOMPARE(tab.row_count(), 2);
        // The count stays at the last good value, since the HTML answer held none.
        QCOMPARE(tab.last_count(), 40);
        QCOMPARE(tab.failure_label()->text(), QString("Unerwartete Antwort des Servers."));
        server.on("GET", "homevisits/needs_check/count",
                  [this](const RecordedRequest&) { return Reply::json(QJsonObject{{"count", count}}); });

        // A good answer after the failed one must also hide the failure line, and zero visits must
        // empty the rows without a page read.
        count = 0;
        server.clearLog();
        tab.poll();
        settle();
        QVERIFY(tab.page_bar()->isHidden());
        QCOMPARE(tab.offset(), 0);
        QCOMPARE(tab.row_count(), 0);
        QVERIFY(tab.failure_label()->isHidden());
        QVERIFY(page_paths().isEmpty());
    }

    void checkedAndDetails()
    {
        count = 2;
        // The replies are used in order: the first click's PATCH succeeds, the second gets the
        // 500.
        server.on("PATCH", "homevisit/2").sequence({Reply::json(QJsonObject{}), Reply::error(500, "kaputt")});
        HomeVisitCheckTabUI tab;
        settle();
        QCOMPARE(tab.row_count(), 2);
        server.clearLog();
        // Lowered before the click, so that the count read following a successful mark returns 1.
        count = 1;
        tab.row_at(1)->findChild<QPushButton*>("checkButton")->click();
        QTRY_COMPARE(server.requestsTo("PATCH", "/homevisit/2").size(), 1); // sent from a worker
        const RecordedRequest patch = server.requestsTo("PATCH", "/homevisit/2").first();
        QCOMPARE(patch.method, QString("PATCH"));
        QCOMPARE(patch.path, QString("/homevisit/2"));
        // Compared byte for byte: the request carries the one changed field, not the whole visit.
        QCOMPARE(patch.body, QByteArray(R"({"needs_check":false})"));
        settle(); // the answer, then the reads it starts
        settle();
        QCOMPARE(tab.last_count(), 1);
        QCOMPARE(count_reads(), 1);
        QVERIFY(!page_paths().isEmpty());
        QVERIFY(asked.isEmpty());

        // A refused mark keeps the row and warns.
        server.clearLog();
        // The page route still sends both visits after the reload, so row 1 is again id 2 and the
        // click reaches the second reply.
        tab.row_at(1)->findChild<QPushButton*>("checkButton")->click();
        QTRY_COMPARE(asked.size(), 1);
        settle();
        QCOMPARE(asked[0].kind, msg::Kind::Warning);
        QCOMPARE(asked[0].text, QString("Hausbesuch konnte nicht als geprüft markiert werden."));
        QCOMPARE(tab.row_count(), 2);
        QVERIFY(page_paths().isEmpty());

        // Without a server: the critical message with the failure.
        config::update_config({{"base_url", "http://127.0.0.1:9/"}});
        tab.row_at(1)->findChild<QPushButton*>("checkButton")->click();
        QTRY_COMPARE(asked.size(), 2);
        QCOMPARE(asked[1].kind, msg::Kind::Critical);
        // Only the start is compared, because the rest is the connection error's own text.
        QVERIFY(asked[1].text.startsWith("Fehler beim Markieren: "));

        // A click on the row shows the details.
        QWidget* row = tab.row_at(1);
        // The click goes straight to the row widget and is handled before the call returns, so the
        // next line needs no wait.
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(5, 5));
        QCOMPARE(asked.size(), 3);
        QCOMPARE(asked[2].title, QString("Hausbesuch Details"));
        // The details show visit_date as sent, 2026-12-15, while the row shows 15.12.2026. Missing
        // status, priority and notes appear as their default words.
        QCOMPARE(asked[2].text, QString("Hausbesuch Details:\n\nPatient: Anna Müller (1001)\nArzt: Dr. Thomas Berger\n"
                                        "Datum: 2026-12-15\nStatus: Geplant\nPriorität: Normal\n\nGrund:\nKontrolle\n\n"
                                        "Notizen:\nKeine Notizen"));
    }

    void patientPage_data()
    {
        QTest::addColumn<QJsonObject>("patient");
        QTest::addColumn<QString>("info");
        QTest::addColumn<QString>("path"); // empty: no request
        QTest::newRow("no patient") << QJsonObject{} << "Kein Patient ausgewählt" << "";
        // Neither "abc" nor a null gives a usable number, so the page must say so without asking
        // the server.
        QTest::newRow("no number") << QJsonObject{{"nr", "abc"}, {"patnum", QJsonValue()}}
                                   << "Keine Patientennummer vorhanden" << "";
        QTest::newRow("only nr") << QJsonObject{{"nr", "77"}} << "2 Hausbesuch(e) gefunden" << "/patients/77/home-visits";
        // patnum wins over nr, and its leading zeros are dropped in the path: "00123" becomes 123.
        QTest::newRow("patnum 00123") << QJsonObject{{"patnum", "00123"}, {"nr", "5"}} << "2 Hausbesuch(e) gefunden"
                                      << "/patients/123/home-visits";
        QTest::newRow("none") << QJsonObject{{"patnum", 8}} << "Keine Hausbesuche für diesen Patienten vorhanden"
                              << "/patients/8/home-visits";
        // A failed read is no "no visits".
        QTest::newRow("failed") << QJsonObject{{"patnum", 9}} << "kaputt" << "/patients/9/home-visits";
    }
    // The read runs on a worker: "Wird geladen …" until it answers; a
    // failure is said in that place with "Erneut laden".
    void patientPage()
    {
        QFETCH(QJsonObject, patient);
        QFETCH(QString, info);
        QFETCH(QString, path);
        // Longer than 60 characters, so the row has to shorten it. The cut falls just after "Fäden
        // " and keeps the space before the dots.
        const QString long_reason = QString("Wundkontrolle nach Operation am linken Unterschenkel, Fäden ziehen und "
                                            "Verband erneuern");
        const QJsonArray two{visit(1, {{"todo_status", "Rezept"}, {"reason", long_reason}}),
                             visit(2, {{"status", "Abgeschlossen"}, {"visit_date", "2026-11-02T00:00:00"}})};
        server.onRegex("GET", "patients/(77|123)/home-visits").reply(Reply::json(two));
        server.on("GET", "patients/8/home-visits", Reply::json(QJsonArray{}));
        server.on("GET", "patients/9/home-visits", Reply::error(500, "kaputt"));
        PatientHomeVisitTabUI page;
        page.set_patient(patient);
        // The test has run no event loop since set_patient, so the loading text can be checked
        // before the worker's answer is delivered.
        if (!path.isEmpty())
            QCOMPARE(page.load_slot()->text(), LoadSlot::loading_text());
        QTRY_VERIFY_WITH_TIMEOUT(page.load_slot()->state() != LoadSlot::State::Loading, 10000);
        const bool failed = page.load_slot()->state() == LoadSlot::State::Failed;
        // A failure is worded in the load slot, every other outcome in the info label.
        QCOMPARE(failed ? page.load_slot()->text() : page.info_label()->text(), info);
        QStringList paths;
        for (const RecordedRequest& r : server.requests())
            paths << r.path;
        // Compares the full log, so a second or unwanted request fails the test too.
        QCOMPARE(paths, path.isEmpty() ? QStringList{} : QStringList{path});
        // The route is changed to a good answer before the retry click. The visits must then
        // appear and the load slot must disappear.
        if (failed) {
            server.on("GET", "patients/9/home-visits", Reply::json(two));
            page.load_slot()->retry_button()->click();
            QTRY_COMPARE_WITH_TIMEOUT(page.row_count(), 2, 10000);
            QCOMPARE(page.info_label()->text(), QString("2 Hausbesuch(e) gefunden"));
            QVERIFY(page.load_slot()->isHidden());
            return;
        }
        // The cases without rows end here; the checks below need the two visits.
        if (page.row_count() == 0)
            return;
        QCOMPARE(page.row_count(), 2);
        QWidget* first = page.row_at(0);
        QCOMPARE(label_text(first, "visitReason"), long_reason.left(60) + "...");
        QCOMPARE(label_text(first, "statusBadge"), QString("Geplant"));
        QCOMPARE(label_text(first, "todoBadge"), QString("Rezept"));
        QCOMPARE(first->property("rowBackground").toString(), QString("#F8D7DA"));
        QCOMPARE(label_text(page.row_at(1), "visitDate"), QString("02.11.2026"));
        QCOMPARE(page.row_at(1)->property("rowBackground").toString(), QString("#D4EDDA"));

        // "Aktualisieren" reads again.
        page.refresh_button()->click();
        // The log hasn't been cleared since init, so 2 means the first load plus this refresh.
        QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(), 2, 10000);
    }
};

QTEST_MAIN(TestHomeVisit)
#include "test_homevisit.moc"
