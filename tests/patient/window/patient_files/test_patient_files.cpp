/*
 * Tests the page that lists a patient's documents, using a fake HTTP server and a viewer hook that
 * records what would be opened. The small rules for dates and for the periodic check are tested as
 * plain functions; the rest goes through the page, which loads on workers and reports back by
 * signals. The helpers for loading and checking start an action and wait for its signal, so each
 * test can go on as soon as the result is in the table. After each test the workers must come to
 * rest before the next one resets the server.
 */
#include "core/clock.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/net/servcon.h"
#include "core/viewer_open.h"
#include "core/worker_keeper.h"
#include "patient/window/patient_files.h"
#include "tests/support/fakeserver.h"

#include <QAction>
#include <QJsonArray>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// Builds one entry as the server lists it. An id of 0 leaves the key out altogether, which stands
// for a document that can be listed but not tagged.
QJsonObject doc(int id, const QString& file, const QString& date, const QString& client = "Befund")
{
    QJsonObject d{{"file", file},   {"date", date},         {"source", "Scan"},     {"sender", "Dr. Lang"},
                  {"client", client}, {"specialization", "Kardio"}, {"diagnose", "I10"}, {"desc", "Brief"}};
    if (id)
        d.insert("id", id);
    return d;
}

// A cell without an item gives an empty string, so the list always has one entry for each row and
// can be compared as a whole.
QStringList column(QTableWidget* t, int c)
{
    QStringList out;
    for (int r = 0; r < t->rowCount(); ++r)
        out << (t->item(r, c) ? t->item(r, c)->text() : QString());
    return out;
}

// Only entries that stand for a tag carry data. The heading of the menu has none and is skipped,
// so index 0 is the first tag.
QList<QAction*> tag_entries(QMenu* menu)
{
    QList<QAction*> list;
    for (QAction* a : menu->actions())
        if (a->data().isValid())
            list.append(a);
    return list;
}

} // namespace

// The helpers return a bool instead of using QVERIFY themselves, because that macro only leaves
// the function it stands in; the calling test has to check the result to stop.
class TestPatientFiles : public QObject {
    Q_OBJECT

    FakeServer server;
    // Filled by the viewer hook in place of opening a window, and emptied before each test.
    QList<viewer::OpenRequest> opened;

    // Loads `patnum` and waits for the table.
    static bool load(PatientTabUI& page, const QString& patnum)
    {
        QSignalSpy filled(&page, &PatientTabUI::filled);
        page.patnum = patnum;
        page.createPatTable();
        return filled.wait(5000);
    }
    // Runs one check by hand instead of waiting for the timer. Like load(), it returns true for a
    // failed answer as well, as long as the check has ended.
    static bool check(PatientTabUI& page)
    {
        QSignalSpy done(&page, &PatientTabUI::check_finished);
        page.check_for_changes();
        return done.wait(5000);
    }

private Q_SLOTS:
    // The viewer hook stays in place for the whole run and writes to this object, so it needs to
    // be set only once.
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        viewer::set_opener([this](const viewer::OpenRequest& r) { opened.append(r); });
    }

    // Runs before each test and each data row. The address is written after the configuration is
    // reset, or it would be lost.
    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        server.resetRoutes();
        server.clearLog();
        opened.clear();
        // A default answer without tags, since filling a table asks for the tags of its documents.
        // Tests that need tags register the same route again, and the later answer counts.
        server.on("POST", "color-tags/items/bulk", Reply::json(QJsonObject{}));
    }

    // Waits for workers that are still busy, so that a late request cannot end up in the next
    // test's log or meet its routes.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5))); }

    // A date that cannot be read is shown as it came and never as an empty cell. 30 February has
    // the right form but is no real day, so it stays raw too.
    void displayDate_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("shown");
        QTest::newRow("with time") << "2024-03-07T10:11:12" << "07.03.2024";
        QTest::newRow("date only") << "2024-03-07" << "07.03.2024";
        QTest::newRow("unreadable") << "gestern" << "gestern";
        QTest::newRow("impossible day") << "2024-02-30T00:00:00" << "2024-02-30T00:00:00";
        QTest::newRow("empty") << "" << "";
    }
    void displayDate()
    {
        QFETCH(QString, raw);
        QFETCH(QString, shown);
        QCOMPARE(patient_files::display_date(raw), shown);
    }

    // The check has two reasons to refill: the number of documents differs from the rows, or a
    // date is later than the newest one known. Only the second yields a new newest date.
    void checkDecision_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<QStringList>("dates");
        QTest::addColumn<bool>("refill");
        QTest::addColumn<QString>("created"); // new newest date, empty: unchanged

        QTest::newRow("count differs") << 1 << QStringList{"2020-01-01T00:00:00", "2020-01-02T00:00:00"} << true << "";
        // The first date lies four hours before the known 2025-01-01 12:00:00 and does not count;
        // the second lies after it and becomes the new newest date.
        QTest::newRow("newer document") << 2 << QStringList{"2025-01-01T08:00:00", "2025-06-01T09:30:00"} << true
                                        << "2025-06-01 09:30:00";
        // The later of the two dates ends one second before the year of the known date, so the
        // table is left alone.
        QTest::newRow("nothing newer") << 2 << QStringList{"2023-01-01T08:00:00", "2024-12-31T23:59:59"} << false << "";
        // Same count, dates without a time part never count.
        QTest::newRow("date only") << 1 << QStringList{"2030-01-01"} << false << "";
        QTest::newRow("fraction of seconds") << 1 << QStringList{"2030-01-01T00:00:00.5"} << false << "";
        QTest::newRow("empty list, empty table") << 0 << QStringList{} << false << "";
        // Three rows against no documents: the count alone decides, and there is no date to take
        // over.
        QTest::newRow("table emptied") << 3 << QStringList{} << true << "";
    }
    void checkDecision()
    {
        QFETCH(int, rows);
        QFETCH(QStringList, dates);
        QFETCH(bool, refill);
        QFETCH(QString, created);
        QJsonArray answer;
        for (const QString& d : dates)
            answer.append(QJsonObject{{"date", d}});
        // The newest date known before the check, the same for each row of the data.
        const QDateTime known = QDateTime::fromString("2025-01-01 12:00:00", "yyyy-MM-dd HH:mm:ss");
        const auto d = patient_files::check_decision(rows, answer, known);
        QCOMPARE(d.refill, refill);
        // The date is optional, and a missing one is turned into the empty string that the data
        // rows use for "unchanged".
        QCOMPARE(d.created ? d.created->toString("yyyy-MM-dd HH:mm:ss") : QString(), created);
    }

    // Checks the cells of a filled table against the server's list, whose order is kept. The
    // second document has no id and an unreadable date, yet still gets its row.
    void fillsTableWithTags()
    {
        server.on("GET", "patfiles/42",
                  Reply::json(QJsonArray{doc(7, "a.pdf", "2024-03-07T10:11:12", "Labor"), doc(0, "b.pdf", "alt"),
                                         doc(9, "c.pdf", "2023-01-02")}));
        // The answer is keyed by document id as a string. Document 9 is missing from it and so has
        // no tags; the second tag has no icon and is drawn as a dot, which makes the cell "🔥 ●".
        server.on("POST", "color-tags/items/bulk",
                  Reply::json(QJsonObject{{"7", QJsonArray{QJsonObject{{"color_tag_id", 1}, {"name", "Dringend"},
                                                                       {"icon", "🔥"}},
                                                           QJsonObject{{"color_tag_id", 2}, {"name", "A & B"}}}}}));
        PatientTabUI page;
        QVERIFY(load(page, "42"));
        QTableWidget* t = page.table();
        QCOMPARE(t->rowCount(), 3);
        QCOMPARE(column(t, 0), (QStringList{"07.03.2024", "alt", "02.01.2023"}));
        QCOMPARE(column(t, 4), (QStringList{"Labor", "Befund", "Befund"}));
        QCOMPARE(column(t, 3), (QStringList{"📄", "📄", "📄"}));
        QCOMPARE(column(t, 8), (QStringList{"🔥 ●", "", ""}));
        // The tooltip is rich text, so the ampersand in a tag name has to be escaped to show up as
        // typed.
        QVERIFY(t->item(0, 8)->toolTip().contains("Dringend, A &amp; B"));
        QCOMPARE(page.row_file(1), QString("b.pdf"));
        QCOMPARE(page.row_id(1), 0);
        // Only documents with an id are asked for.
        QCOMPARE(server.requestsTo("POST", "/color-tags/items/bulk").last().jsonObject().value("item_ids").toArray(),
                 (QJsonArray{7, 9}));
        QVERIFY(t->horizontalHeader()->isHidden());
        QCOMPARE(t->rowHeight(0), 65);
    }

    // What happens to the rows after a failed load depends on whose rows they are. Those of
    // another patient must go, while those of the same patient may stay next to the error line.
    void emptyAndFailedLoads()
    {
        server.on("GET", "patfiles/1", Reply::json(QJsonArray{}));
        server.on("GET", "patfiles/2", Reply::json(QJsonArray{doc(1, "x.pdf", "2024-01-01")}));
        server.on("GET", "patfiles/3", Reply::error(500, "kaputt"));
        PatientTabUI page;
        QVERIFY(load(page, "1"));
        QCOMPARE(page.table()->rowCount(), 0);
        QVERIFY(load(page, "2"));
        QCOMPARE(page.table()->rowCount(), 1);
        QVERIFY(page.failure_label()->isHidden());
        // A failed load of another patient must not leave the previous list,
        // and says why.
        QVERIFY(load(page, "3"));
        QCOMPARE(page.table()->rowCount(), 0);
        QCOMPARE(page.failure_label()->text(), QString("kaputt"));
        // A failed load of the same patient keeps the rows.
        QVERIFY(load(page, "2"));
        // The status is fine but the body is HTML, as from a login page in between. It has to
        // count as a failed load and not as an empty list.
        server.on("GET", "patfiles/2", Reply::text("<html>Anmeldung</html>").withHeader("Content-Type", "text/html"));
        QVERIFY(load(page, "2"));
        QCOMPARE(page.table()->rowCount(), 1);
        QCOMPARE(page.failure_label()->text(), QString("Unerwartete Antwort des Servers."));
        // No patient: nothing is asked.
        server.clearLog();
        QVERIFY(load(page, ""));
        QCOMPARE(server.requestsTo("GET", "/patfiles/").size(), 0);
    }

    // The load and the five checks each take one reply from the sequence, so the replies must
    // stand in the order of the calls below. A refill uses the answer of the check itself and
    // reads nothing again.
    void periodicCheck()
    {
        auto& route = server.on("GET", "patfiles/5");
        route.sequence({Reply::json(QJsonArray{doc(1, "a.pdf", "2024-01-01T08:00:00")}),
                        // first check: same count, a date later than 1900 refills once
                        Reply::json(QJsonArray{doc(1, "a.pdf", "2024-01-01T08:00:00")}),
                        // a failed check keeps the rows
                        Reply::error(503, "weg"),
                        Reply::dropConnection(),
                        // same count, nothing newer: no refill
                        Reply::json(QJsonArray{doc(2, "b.pdf", "2023-01-01T08:00:00")}),
                        // a new document
                        Reply::json(QJsonArray{doc(2, "b.pdf", "2023-01-01T08:00:00"),
                                               doc(3, "c.pdf", "2024-05-05T05:05:05")})});
        PatientTabUI page;
        QVERIFY(load(page, "5"));
        // Created after the first load, so that the counts below include refills by checks only.
        QSignalSpy filled(&page, &PatientTabUI::filled);
        QVERIFY(check(page));
        QCOMPARE(filled.count(), 1);
        QCOMPARE(page.created().toString("yyyy-MM-dd HH:mm:ss"), QString("2024-01-01 08:00:00"));
        // These two checks meet the 503 and the dropped connection. Both leave the row and the
        // newest date as they were and show the error line.
        QVERIFY(check(page));
        QVERIFY(check(page));
        QCOMPARE(page.table()->rowCount(), 1);
        QCOMPARE(page.row_file(0), QString("a.pdf"));
        QVERIFY(!page.failure_label()->isHidden());
        // The next good answer takes the error line away, also when the
        // rows stay as they are.
        QVERIFY(check(page));
        QVERIFY(page.failure_label()->isHidden());
        QCOMPARE(filled.count(), 1);
        // The new document is dated 2023, before the known 2024-01-01 08:00:00, and the count is
        // still one, so neither reason for a refill applies.
        QCOMPARE(page.row_file(0), QString("a.pdf")); // a swap at the same count goes unnoticed
        // Two documents against one row: the count differs and the table is filled again.
        QVERIFY(check(page));
        QCOMPARE(filled.count(), 2);
        QCOMPARE(page.table()->rowCount(), 2);
    }

    // Only the patient number is set and no load is started, so the requests can come from nothing
    // but the timer. At 50 ms two of them fit easily into the limit of 3000 ms.
    void checkRunsOnItsTimer()
    {
        set_interval_override("patient.files_check", 50);
        server.on("GET", "patfiles/8", Reply::json(QJsonArray{}));
        PatientTabUI page;
        page.patnum = "8";
        QTRY_VERIFY_WITH_TIMEOUT(server.requestsTo("GET", "/patfiles/8").size() >= 2, 3000);
        // The override is not tied to the page, so it is taken back before other tests build
        // theirs.
        clear_interval_overrides();
    }

    // Two loads overlap, and the older one answers last, 600 ms late. Its list must not replace
    // that of the patient now chosen.
    void patientSwitchKeepsNewestList()
    {
        server.on("GET", "patfiles/1", Reply::json(QJsonArray{doc(1, "alt.pdf", "2024-01-01")}).withDelay(600));
        server.on("GET", "patfiles/2", Reply::json(QJsonArray{doc(2, "neu.pdf", "2024-01-01"),
                                                              doc(3, "neu2.pdf", "2024-01-01")}));
        PatientTabUI page;
        page.patnum = "1";
        page.createPatTable();
        // Switches only after the first request has reached the server, otherwise there might be
        // no late answer to drop.
        QVERIFY(server.waitForRequestsTo("GET", "/patfiles/1", 1));
        QVERIFY(load(page, "2"));
        QCOMPARE(page.table()->rowCount(), 2);
        // The first patient's late answer arrives and is dropped.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        // An idle worker may still have a result queued for this thread. Running the event loop
        // for a moment delivers it, so that a wrong refill would show.
        QTest::qWait(50);
        QCOMPARE(page.table()->rowCount(), 2);
        QCOMPARE(page.row_file(0), QString("neu.pdf"));
    }

    // Another patient: the previous one's documents leave the list at once,
    // not when the server has answered for the new one.
    void anotherPatientEmptiesAtOnce()
    {
        server.on("GET", "patfiles/2", Reply::json(QJsonArray{doc(2, "vorher.pdf", "2024-01-01")}));
        server.on("GET", "patfiles/1", Reply::json(QJsonArray{doc(1, "neu.pdf", "2024-01-01")}).withDelay(1500));
        PatientTabUI page;
        QVERIFY(load(page, "2"));
        QCOMPARE(page.row_file(0), QString("vorher.pdf"));
        QSignalSpy filled(&page, &PatientTabUI::filled);
        page.patnum = "1";
        page.createPatTable();
        // Checked before the event loop runs again, so the emptying must happen inside
        // createPatTable(). The delay of 1500 ms keeps the answer from getting there first.
        QCOMPARE(page.table()->rowCount(), 0);
        // Asking for a row that does not exist gives an empty name.
        QCOMPARE(page.row_file(0), QString());
        QCOMPARE(page.shown_patient(), QString("1"));
        QVERIFY(page.load_running());
        QVERIFY(filled.wait(5000));
        QCOMPARE(column(page.table(), 4).size(), 1);
        QCOMPARE(page.row_file(0), QString("neu.pdf"));

        // The same patient again keeps its rows while it reloads.
        page.createPatTable();
        QCOMPARE(page.row_file(0), QString("neu.pdf"));
        QVERIFY(filled.wait(5000));
    }

    // A click in the tag column and a click elsewhere in the same row lead to different actions.
    // The routes count separately, so the request log shows which way a click went.
    void clickRouting()
    {
        server.on("GET", "patfiles/4", Reply::json(QJsonArray{doc(11, "a b.pdf", "2024-01-01"), doc(0, "n.pdf", "x")}));
        server.on("GET", "fileinfo/a b.pdf", Reply::json(QJsonObject{{"client", "Arztbrief"}, {"file", "a b.pdf"}}));
        server.on("GET", "fileinfo/n.pdf", Reply::json(QJsonObject{}));
        server.on("GET", "color-tags", Reply::json(QJsonArray{QJsonObject{{"id", 1}, {"name", "T"}}}));
        PatientTabUI page;
        QVERIFY(load(page, "4"));

        page.cell_clicked(0, PatientTabUI::kTagColumn); // the tag column opens the menu, not the document
        QVERIFY(opened.isEmpty());
        QCOMPARE(server.requestsTo("GET", "/fileinfo/a b.pdf").size(), 0);
        QCOMPARE(server.requestsTo("GET", "/color-tags").size(), 1);

        page.cell_clicked(0, 2);
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened[0].kind, viewer::OpenRequest::Kind::Document);
        // The label comes from the detail just read and not from the row, where the same field
        // says "Befund".
        QCOMPARE(opened[0].label, QString("Arztbrief"));
        QCOMPARE(opened[0].file, QString("a b.pdf"));
        QVERIFY(opened[0].right);
        // The blank in the file name has to be percent-encoded in the path; the route itself is
        // matched by the decoded name.
        QCOMPARE(server.requestsTo("GET", "/fileinfo/a b.pdf").first().rawPath, QByteArray("/fileinfo/a%20b.pdf"));

        page.cell_clicked(1, 0); // no detail: nothing opens
        QCOMPARE(opened.size(), 1);
        QVERIFY(!page.tag_menu(1)); // no id, no tag menu
    }

    // Only the server's "not there" is a missing document; a read that
    // failed says why.
    void openingFailures_data()
    {
        QTest::addColumn<Reply>("detail");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty detail") << Reply::json(QJsonObject{}) << "Dokument nicht gefunden";
        QTest::newRow("404") << Reply::error(404, "Not Found") << "Dokument nicht gefunden";
        QTest::newRow("proxy page") << Reply::text("<html>Anmeldung</html>").withHeader("Content-Type", "text/html")
                                    << "Unerwartete Antwort des Servers.";
        QTest::newRow("500") << Reply::error(500, "kaputt") << "kaputt";
    }
    // open_patfile() hands back the message for the user, and in none of these cases may the
    // viewer be called.
    void openingFailures()
    {
        QFETCH(Reply, detail);
        QFETCH(QString, message);
        server.on("GET", "fileinfo/x.pdf", detail);
        QCOMPARE(open_patfile("x.pdf"), message);
        QVERIFY(opened.isEmpty());
    }

    // Choosing a ticked tag removes it and choosing an unticked one assigns it. The document
    // carries tag 2 only, so the menu offers one of each.
    void tagToggling()
    {
        server.on("GET", "patfiles/6", Reply::json(QJsonArray{doc(21, "a.pdf", "2024-01-01")}));
        server.on("POST", "color-tags/items/bulk",
                  Reply::json(QJsonObject{{"21", QJsonArray{QJsonObject{{"color_tag_id", 2}, {"name", "B"}}}}}));
        server.on("GET", "color-tags",
                  Reply::json(QJsonArray{QJsonObject{{"id", 1}, {"name", "A"}}, QJsonObject{{"id", 2}, {"name", "B"}}}));
        auto& remove = server.on("POST", "color-tags/remove", Reply::json(QJsonObject{}));
        auto& assign = server.on("POST", "color-tags/assign", Reply::error(403, "nein"));
        PatientTabUI page;
        QVERIFY(load(page, "6"));

        QMenu* menu = page.tag_menu(0);
        QVERIFY(menu);
        QCOMPARE(menu->actions().first()->text(), QString("🏷️ Farbtags"));
        QVERIFY(!menu->actions().first()->isEnabled());
        const QList<QAction*> list = tag_entries(menu);
        QCOMPARE(list.size(), 2);
        QCOMPARE(list[0]->text(), QString("   ● A"));
        QCOMPARE(list[1]->text(), QString("✓ ● B"));

        QSignalSpy filled(&page, &PatientTabUI::filled);
        // The hit is counted right after the trigger, so the request is finished before trigger()
        // returns; only the reload that follows has to be waited for.
        list[1]->trigger();
        QCOMPARE(remove.hits(), 1);
        QCOMPARE(server.requestsTo("POST", "/color-tags/remove").first().jsonObject(),
                 (QJsonObject{{"color_tag_id", 2}, {"item_type", "patfile"}, {"item_id", 21}}));
        QVERIFY(filled.wait(5000)); // success reloads the list

        // The menu is built anew, since the list was reloaded. The bulk route still reports tag 2
        // alone, so the first entry is again the unticked one and leads to the assign call, which
        // is refused.
        tag_entries(page.tag_menu(0))[0]->trigger();
        QCOMPARE(assign.hits(), 1);
        QVERIFY(!page.load_running()); // a refusal changes nothing

        // When no tags are defined at all there is nothing to choose, so no menu is made even for
        // a document with an id.
        server.on("GET", "color-tags", Reply::json(QJsonArray{}));
        QVERIFY(!page.tag_menu(0));
    }
};

QTEST_MAIN(TestPatientFiles)
#include "test_patient_files.moc"
