/*
 * Drives the archive tab widgets against an in-process HTTP server and checks what they show and
 * which requests they send. A test sets the routes first, then builds the tab; the tab reads on
 * worker threads, so results are awaited with QTRY_COMPARE or a signal spy instead of being read
 * at once. The server, the list of opened documents and the inbox are shared by the tests: init
 * resets the first two before each run, and tests that use the inbox fill it themselves. The last
 * test replaces the canned replies with a seeded demo practice and follows one document from
 * upload to check list.
 */
#include "archive/inbox/archiv_tab.h"
#include "archive/inbox/archive_lists.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/messages.h"
#include "core/registry.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/viewer_open.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"
#include "tests/support/held_port.h"
#include "tools/demo_server/demodata.h"

#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QMutex>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// A default QJsonValue is null, so without a third argument the entry carries "date": null and the
// widgets show the created day, as the "null date uses created" row expects.
QJsonObject doc(const QString& file, const QString& created, const QJsonValue& date = QJsonValue())
{
    return QJsonObject{{"file", file}, {"created", created}, {"date", date}};
}

// The inbox as the server holds it: a list that tests change between polls.
struct Inbox {
    // Guards docs. The three methods below hold it for their whole body, so a reply shows the list
    // before or after a change, never half filled.
    QMutex mutex;
    QJsonArray docs;

    // Rebuilds the list with n entries named scan_0.pdf, scan_1.pdf and so on. Calling it again
    // with the same n and another prefix changes the created times but not the names, which is how
    // a test replaces documents without changing the count.
    void set_count(int n, const QString& created_prefix = QStringLiteral("2026-12-01T10:00:"))
    {
        QMutexLocker lock(&mutex);
        docs = {};
        // The seconds run from 10 to 59 and stay two digits: entry 0 gets :10, entry 49 gets :59,
        // entry 50 starts again at :10.
        for (int i = 0; i < n; ++i)
            docs.append(doc(QStringLiteral("scan_%1.pdf").arg(i), created_prefix + QString::number(10 + i % 50)));
    }
    // Cuts one page out of the list as the request's skip and limit ask. With 45 documents,
    // skip=40 and limit=40 give entries 40 to 44, so five rows. toInt turns a missing or
    // unreadable value into 0, so a request without a limit gets an empty array.
    Reply page(const RecordedRequest& r)
    {
        QMutexLocker lock(&mutex);
        const int skip = r.queryValue("skip").toInt();
        const int limit = r.queryValue("limit").toInt();
        QJsonArray out;
        for (int i = skip; i < docs.size() && i < skip + limit; ++i)
            out.append(docs[i]);
        return Reply::json(out);
    }
    Reply count()
    {
        QMutexLocker lock(&mutex);
        return Reply::json(docs.size());
    }
};

// Reads the entries the page chooser holds, whether or not the chooser itself is on screen; tests
// check its visibility separately.
QStringList visible_pages(PagedDocumentList* list)
{
    QStringList items;
    for (int i = 0; i < list->page_chooser()->count(); ++i)
        items << list->page_chooser()->itemText(i);
    return items;
}

}  // namespace

class TestArchivTab : public QObject {
    Q_OBJECT

    FakeServer server;
    // Filled by the opener that initTestCase installs, so a test can see what a click would have
    // opened without a viewer window.
    QList<viewer::OpenRequest> opened;
    Inbox inbox;  // outlives the workers of each test

private Q_SLOTS:
    // Runs once, before the first init, which needs the started server to ask for its base URL.
    void initTestCase()
    {
        QVERIFY(server.start());
        set_interval_override("archive.POLL", 60000);  // polls are driven by hand
        viewer::set_opener([this](const viewer::OpenRequest& r) { opened.append(r); });
    }

    // Runs before each test and each data row. Routes are dropped here, so a test has to register
    // every route it relies on.
    void init()
    {
        server.resetRoutes();
        server.clearLog();
        opened.clear();
        // Written again each time because some tests point base_url at a closed port or at the
        // demo server.
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        // Keeps an answer cached in an earlier run from standing in for the routes of this one.
        servcon::invalidate_cache();
    }

    // A worker may still be asking the server for a tab that is already gone. Waiting up to ten
    // seconds keeps its requests out of the next test's log and away from its routes.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }

    // The rows pin the edges of the match levels: 80 is still high, 79 is middle, 59 is low.
    // Confidence 0 or a missing patient number gives the neutral icon, even at 95 percent.
    void dateAndMatchHelpers_data()
    {
        QTest::addColumn<QJsonObject>("entry");
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("tooltip");
        QTest::newRow("date wins") << QJsonObject{{"date", "2026-03-04T08:00:00"}, {"created", "2026-12-01T10:00:00"}}
                                   << "04.03.2026" << "⚪" << "Kein Patientenvorschlag";
        QTest::newRow("null date uses created") << QJsonObject{{"date", QJsonValue()}, {"created", "2026-12-01T10:00:00"}}
                                                << "01.12.2026" << "⚪" << "Kein Patientenvorschlag";
        // A date that cannot be parsed, with no created time beside it, gives an empty text and
        // not the raw word.
        QTest::newRow("broken date") << QJsonObject{{"date", "gestern"}} << "" << "⚪" << "Kein Patientenvorschlag";
        QTest::newRow("80 high") << QJsonObject{{"match_confidence", 80}, {"suggested_patnum", 1234}} << ""
                                 << "🟢" << "Hohe Übereinstimmung (80%) — Pat. 1234";
        // The patient number is a string here and a number in the row above; both have to end up
        // as the same "Pat. 1234".
        QTest::newRow("79 middle") << QJsonObject{{"match_confidence", 79}, {"suggested_patnum", "1234"}} << ""
                                   << "🟡" << "Mittlere Übereinstimmung (79%) — Pat. 1234";
        QTest::newRow("59 low") << QJsonObject{{"match_confidence", 59}, {"suggested_patnum", 7}} << ""
                                << "🟠" << "Niedrige Übereinstimmung (59%) — Pat. 7";
        QTest::newRow("0 none") << QJsonObject{{"match_confidence", 0}, {"suggested_patnum", 7}} << ""
                                << "⚪" << "Kein Patientenvorschlag";
        QTest::newRow("no patient") << QJsonObject{{"match_confidence", 95}, {"suggested_patnum", QJsonValue()}}
                                    << "" << "⚪" << "Kein Patientenvorschlag";
    }
    void dateAndMatchHelpers()
    {
        QFETCH(QJsonObject, entry);
        QFETCH(QString, date);
        QFETCH(QString, icon);
        QFETCH(QString, tooltip);
        QCOMPARE(archive_lists::entry_date_text(entry), date);
        const auto match = archive_lists::match_icon(entry);
        QCOMPARE(match.symbol, icon);
        QCOMPARE(match.tooltip, tooltip);
    }

    // A page holds 40 documents, so 40 still fit on one page and 41 need a second. The chooser is
    // expected to be hidden for exactly one page and visible for none or several.
    void inboxPageChooser_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("pages");
        QTest::addColumn<bool>("visible");
        QTest::newRow("0") << 0 << QStringList{} << true;
        QTest::newRow("1") << 1 << QStringList{"1"} << false;
        QTest::newRow("40") << 40 << QStringList{"1"} << false;
        QTest::newRow("41") << 41 << QStringList{"1", "2"} << true;
    }
    void inboxPageChooser()
    {
        QFETCH(int, count);
        QFETCH(QStringList, pages);
        QFETCH(bool, visible);
        inbox.set_count(count);
        server.on("GET", "newfilescount/", [&](const RecordedRequest&) { return inbox.count(); });
        server.on("GET", "newfilespaged", [&](const RecordedRequest& r) { return inbox.page(r); });

        ScanTabUI tab;
        // isVisible is true only for children of a shown window, so the visibility checks below
        // need the tab on screen.
        tab.show();
        QTRY_COMPARE(visible_pages(&tab), pages);
        // With 41 documents the first page still shows 40 rows; the last one waits on page 2.
        QTRY_COMPARE(tab.row_count(), qMin(count, 40));
        QCOMPARE(tab.page_chooser()->isVisible(), visible);
        QCOMPARE(tab.pages_before_label()->isVisible(), visible);
        QCOMPARE(tab.pages_after_label()->text(),
                 QStringLiteral(" von %1 Seiten!").arg(archive_lists::page_count(count, 40)));
    }

    // Page 2 of 45 documents starts at offset 40 and holds 5 rows. When the count moves to 46 the
    // list has shifted under the user, and the poll has to bring the tab back to offset 0 with 40
    // rows.
    void inboxCountChangeGoesBackToPageOne()
    {
        inbox.set_count(45);
        server.on("GET", "newfilescount/", [&](const RecordedRequest&) { return inbox.count(); });
        server.on("GET", "newfilespaged", [&](const RecordedRequest& r) { return inbox.page(r); });
        ScanTabUI tab;
        tab.show();
        QTRY_COMPARE(visible_pages(&tab), (QStringList{"1", "2"}));
        tab.page_chooser()->setCurrentIndex(1);
        QTRY_COMPARE(tab.row_count(), 5);
        QCOMPARE(tab.offset(), 40);

        inbox.set_count(46);
        // The spy has to exist before the poll starts, or a signal sent in between would be
        // missed.
        QSignalSpy done(&tab, &PagedDocumentList::poll_done);
        tab.poll();
        QVERIFY(done.wait());
        // Awaited separately, since the rows of page 1 may arrive after poll_done.
        QTRY_COMPARE(tab.row_count(), 40);
        QCOMPARE(tab.offset(), 0);
        QCOMPARE(tab.page_chooser()->currentText(), QStringLiteral("1"));
    }

    void inboxChangedFirstCreatedReloads()
    {
        // Only the polls below: on a busy machine the tab's own poll would
        // come in between and read the page once more.
        set_interval_override("archive.POLL", 3600 * 1000);
        // QVERIFY and QCOMPARE return from the function when they fail, so a guard clears the
        // override on those exits too.
        const auto own_polls = qScopeGuard([] { clear_interval_overrides(); });
        inbox.set_count(3);
        server.on("GET", "newfilescount/", [&](const RecordedRequest&) { return inbox.count(); });
        server.on("GET", "newfilespaged", [&](const RecordedRequest& r) { return inbox.page(r); });
        ScanTabUI tab;
        QSignalSpy rebuilt(&tab, &PagedDocumentList::pages_rebuilt);
        QTRY_COMPARE(rebuilt.count(), 1);  // the start read has landed
        QTRY_COMPARE(tab.row_count(), 3);

        // Same count, same first entry: only the two poll reads.
        server.clearLog();
        QSignalSpy done(&tab, &PagedDocumentList::poll_done);
        tab.poll();
        QVERIFY(done.wait());
        // Leaves a surplus page read time to reach the server, so that the count of 1 below means
        // there was none.
        QTest::qWait(50);
        QCOMPARE(server.requestsTo("GET", "newfilespaged").size(), 1);

        // One document replaced by a newer one: the page is read again.
        inbox.set_count(3, QStringLiteral("2026-12-02T09:00:"));
        // The count is still 3 and the names are the same; only the created times moved, the first
        // from 2026-12-01T10:00:10 to 2026-12-02T09:00:10. The poll has to notice that alone.
        QSignalSpy loaded(&tab, &PagedDocumentList::page_loaded);
        tab.poll();
        QVERIFY(loaded.wait());
        // Labels are picked by position: the first in a row is the date, the last the file name. A
        // label added at either end of the row changes what these checks read.
        const auto* name = tab.row_at(0)->findChildren<QLabel*>().last();
        QCOMPARE(name->text(), QStringLiteral("scan_0.pdf"));
        QCOMPARE(tab.row_at(0)->findChildren<QLabel*>().first()->text(), QStringLiteral("02.12.2026"));
    }

    // A list that cannot be read says so and keeps what it showed: never
    // an empty inbox, a count of 0 or pages that are not the server's.
    void inboxUnreadableSaysSo()
    {
        inbox.set_count(3);
        server.on("GET", "newfilescount/", [&](const RecordedRequest&) { return inbox.count(); });
        server.on("GET", "newfilespaged", [&](const RecordedRequest& r) { return inbox.page(r); });
        ScanTabUI tab;
        QTRY_COMPARE(tab.row_count(), 3);
        QVERIFY(tab.load_status()->isHidden());

        const Reply proxy = Reply::raw("<html>Anmeldung</html>", "text/html");
        // Only the count route turns into a web page while the paged route still answers properly.
        // One unreadable reply of the two is enough for the message, and the three rows stay.
        server.on("GET", "newfilescount/", proxy);
        QSignalSpy done(&tab, &PagedDocumentList::poll_done);
        tab.poll();
        QVERIFY(done.wait());
        QCOMPARE(tab.row_count(), 3);
        QCOMPARE(tab.load_status()->text(), QStringLiteral("Nicht geladen: Unerwartete Antwort des Servers."));
        QVERIFY(!tab.load_status()->isHidden());

        const test::HeldPort closed; // nothing listens: a connection to it is refused
        QVERIFY(closed.port() > 0);
        config::update_config({{"base_url", QStringLiteral("http://127.0.0.1:%1/").arg(closed.port())}});
        // A second tab that has never loaded anything, so it has no earlier rows to keep and shows
        // 0 along with the message.
        ScanTabUI fresh;
        QTRY_COMPARE(fresh.load_status()->text(),
                     QStringLiteral("Nicht geladen: Der Kalvoria-Server ist nicht erreichbar."));
        QCOMPARE(fresh.row_count(), 0);
        // "Erneut laden" fills the list once the server answers; the line goes.
        fresh.show();
        // Needs the show() above: without a shown window isVisible is false. The isHidden checks
        // on the status line work without it.
        QVERIFY(fresh.retry_button()->isVisible());
        QCOMPARE(fresh.retry_button()->text(), QStringLiteral("Erneut laden"));
        config::update_config({{"base_url", server.baseUrl()}});
        // This route still returned the web page from the first half. Both it and the address have
        // to be in order before the click, which starts the new read.
        server.on("GET", "newfilescount/", [&](const RecordedRequest&) { return inbox.count(); });
        fresh.retry_button()->click();
        QTRY_COMPARE(fresh.row_count(), 3);
        QVERIFY(fresh.load_status()->isHidden());
        QVERIFY(fresh.retry_button()->isHidden());
    }

    void rowPressOpensDocument()
    {
        server.on("GET", "newfilescount/", Reply::json(1));
        server.on("GET", "newfilespaged", Reply::json(QJsonArray{doc("brief 1.pdf", "2026-11-30T12:00:00")}));
        ScanTabUI tab;
        tab.show();
        QTRY_COMPARE(tab.row_count(), 1);
        QTest::mouseClick(tab.row_at(0), Qt::LeftButton, {}, QPoint(300, 30));
        // Compared at once, without waiting: the click has to reach the opener before mouseClick
        // returns.
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened[0].kind, viewer::OpenRequest::Kind::Document);
        QCOMPARE(opened[0].file, QStringLiteral("brief 1.pdf"));
        // The entry has a null date, so the label comes from its created time.
        QCOMPARE(opened[0].label, QStringLiteral("30.11.2026"));
        QCOMPARE(opened[0].right, false);
    }

    // The logged-in user has id 8 and is second in the doctor list, so the preselected name shows
    // that the choice follows the user and not the order. Only routes ending in /8 exist for the
    // doctor's own list; asking for another id would leave the tab empty.
    void checkListDoctorsAndAll()
    {
        config::set_user(QJsonObject{{"id", 8}, {"title", "Dr."}, {"prename", "Eva"}, {"name", "Berg"}});
        server.on("GET", "usersrole/arzt",
                  Reply::json(QJsonArray{QJsonObject{{"id", 5}, {"title", ""}, {"prename", "Jan"}, {"name", "Ahr"}},
                                         QJsonObject{{"id", 8}, {"title", "Dr."}, {"prename", "Eva"}, {"name", "Berg"}}}));
        server.on("GET", "arztcheckedcount/8", Reply::json(2));
        server.on("GET", "arztcheckedpaged/8",
                  Reply::json(QJsonArray{QJsonObject{{"file", "a.pdf"}, {"created", "2026-12-01T10:00:00"}, {"patnum", 77},
                                                     {"sender", "Labor"}, {"client", "Dr. X"}, {"specialization", "Innere"}},
                                         QJsonObject{{"file", "b.pdf"}, {"created", "2026-12-01T09:00:00"}, {"patnum", 99}}}));
        server.on("GET", "patientnum/77", Reply::json(QJsonObject{{"prename", "Ida"}, {"name", "Roth"}}));
        // A patient who cannot be looked up must not cost the row: it stays, with an empty name.
        server.on("GET", "patientnum/99", Reply::error(404, "nicht gefunden"));
        // The count says 9 while the list below returns one document, so the heading of 9 can only
        // come from the count route.
        server.on("GET", "filescheckedcount/", Reply::json(9));
        server.on("GET", "filescheckedpaged", Reply::json(QJsonArray{doc("c.pdf", "2026-12-01T08:00:00")}));

        CheckTabUI tab;
        tab.show();
        QTRY_COMPARE(tab.doctor_chooser()->count(), 2);
        // The title is empty but its separating blank remains, hence the leading space.
        QCOMPARE(tab.doctor_chooser()->itemText(0), QStringLiteral(" Jan Ahr"));
        QCOMPARE(tab.doctor_chooser()->currentText(), QStringLiteral("Dr. Eva Berg"));
        QTRY_COMPARE(tab.heading()->text(), QStringLiteral("📋 Nicht überprüfte Einträge: 2"));
        QTRY_COMPARE(tab.row_count(), 2);
        QCOMPARE(tab.row_at(0)->findChild<QLabel*>("patientName")->text(), QStringLiteral("Ida Roth"));
        QCOMPARE(tab.row_at(1)->findChild<QLabel*>("patientName")->text(), QString());

        // Ticking the box swaps the doctor's routes for the ones covering all doctors, and the
        // chooser goes; the second click further down has to undo both.
        tab.all_box()->click();
        QVERIFY(!tab.doctor_chooser()->isVisible());
        QTRY_COMPARE(tab.heading()->text(), QStringLiteral("📋 Nicht überprüfte Einträge: 9"));
        QTRY_COMPARE(tab.row_count(), 1);
        QVERIFY(server.requestsTo("GET", "filescheckedpaged").size() >= 1);

        tab.all_box()->click();
        QVERIFY(tab.doctor_chooser()->isVisible());
        QTRY_COMPARE(tab.heading()->text(), QStringLiteral("📋 Nicht überprüfte Einträge: 2"));
        // init does not touch the user, so it is taken back here before other tests run.
        config::set_user(QJsonObject{});
    }

    void checkButtonSendsPatchAndKeepsRowOnFailure_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("accepted") << 200;
        QTest::newRow("refused") << 500;
    }
    // Both outcomes send the same PATCH and differ in what check_sent reports. The row stays
    // either way, and even the 500 opens no message box.
    void checkButtonSendsPatchAndKeepsRowOnFailure()
    {
        QFETCH(int, status);
        server.on("GET", "usersrole/arzt", Reply::json(QJsonArray{}));
        server.on("GET", "filescheckedcount/", Reply::json(1));
        server.on("GET", "filescheckedpaged", Reply::json(QJsonArray{doc("x y#.pdf", "2026-12-01T08:00:00")}));
        server.onRegex("PATCH", "checkfile/.*").reply(Reply::json(QJsonObject{{"ok", true}}, status));
        QList<msg::Request> boxes;
        // Collects message boxes and answers them, so that none blocks the run and the test can
        // check that there were none.
        msg::set_hook([&](const msg::Request& r) {
            boxes.append(r);
            return QMessageBox::Ok;
        });
        CheckTabUI tab;
        tab.show();
        tab.all_box()->click();
        QTRY_COMPARE(tab.row_count(), 1);
        QSignalSpy sent(&tab, &CheckTabUI::check_sent);
        tab.row_at(0)->findChild<QPushButton*>("checkButton")->click();
        QVERIFY(sent.wait());
        QCOMPARE(sent.first().first().toBool(), status == 200);
        const auto patches = server.requests();
        bool found = false;
        // The name holds a blank and a '#'. Sent unencoded, the '#' would start a URL fragment and
        // cut the path to "x y", so finding the full decoded path shows that the name was encoded.
        for (const auto& r : patches)
            found |= r.method == "PATCH" && r.path == QStringLiteral("/checkfile/x y#.pdf");
        QVERIFY(found);
        QCOMPARE(tab.row_count(), 1);  // gone only once the server stops listing it
        QVERIFY(boxes.isEmpty());
        // The hook refers to the local list above and must not be called after this function ends.
        msg::set_hook({});
    }

    // Only the scan page exists from the start; the others are built when first shown and then
    // kept. Upload comes from the factory registered here, while Fax has none and gets the
    // placeholder.
    void archiveTabBuildsLazilyAndShutsDown()
    {
        server.on("GET", "newfilescount/", Reply::json(0));
        server.on("GET", "newfilespaged", Reply::json(QJsonArray{}));
        server.on("GET", "usersrole/arzt", Reply::json(QJsonArray{}));
        Registry::instance().add(Host::ArchiveSubTab, ArchivTabUI::registry_key(ArchivTabUI::Upload),
                                 [](QWidget* parent, const QVariantMap&) {
                                     auto* w = new QWidget(parent);
                                     w->setObjectName("upload");
                                     return w;
                                 });
        ArchivTabUI tab;
        QVERIFY(qobject_cast<ScanTabUI*>(tab.page(ArchivTabUI::Scans)));
        QVERIFY(!tab.page(ArchivTabUI::Check));
        tab.show_upload_tab();
        QCOMPARE(tab.page(ArchivTabUI::Upload)->objectName(), QStringLiteral("upload"));
        QCOMPARE(tab.current_index(), int(ArchivTabUI::Upload));
        // Remembered so that leaving the page and coming back can be checked to give the same
        // widget.
        QWidget* upload = tab.page(ArchivTabUI::Upload);
        tab.show_scan_tab();
        tab.show_upload_tab();
        QCOMPARE(tab.page(ArchivTabUI::Upload), upload);  // never rebuilt
        tab.show_fax_tab();
        QCOMPARE(tab.page(ArchivTabUI::Fax)->objectName(), QString::fromLatin1(kPlaceholderName));
        tab.show_check_tab();
        QVERIFY(qobject_cast<CheckTabUI*>(tab.page(ArchivTabUI::Check)));
        tab.sauber_beenden();  // no page offers it: nothing happens, nothing breaks
        // The registry is a singleton, so the factory would otherwise be there for later tests as
        // well.
        Registry::instance().clear();
    }

    // The document road in the demo practice: the seeded inbox, an upload
    // that appears on the next poll, a save that assigns it, and the
    // doctor's check list.
    void demoServerInboxRoad()
    {
        // Declared before the server so that it is destroyed after it: the seeded data lies in
        // this folder.
        QTemporaryDir data;
        FakeServer demo;
        QString error;
        QVERIFY2(demo::seedDemoServer(demo, {data.path(), "pw"}, &error), qPrintable(error));
        QVERIFY(demo.start());
        config::update_config({{"base_url", demo.baseUrl()}});
        // The demo server issues its own tokens, so the fixed one from init is replaced.
        config::set_access_token(demo.issueToken("arzt"));
        config::set_user(demo.userRecord("arzt"));

        // This local tab hides the fixture's inbox member; from here on the name means the widget.
        ScanTabUI inbox;
        QTRY_COMPARE(inbox.row_count(), 3);
        QCOMPARE(inbox.row_at(0)->findChild<QLabel*>("matchIcon")->text(), QStringLiteral("⚪"));
        QCOMPARE(inbox.row_at(2)->findChild<QLabel*>("matchIcon")->text(), QStringLiteral("🟢"));

        const QString pdf = data.filePath("neuer befund.pdf");
        {
            // The inner block closes the file, which writes out its buffer, before the upload
            // reads it.
            QFile f(pdf);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(demo::renderDocumentPdf(QJsonObject{{"doc_type", "Befund"}}, {}, {}));
        }
        QVERIFY(servcon::create_file("patfiles", pdf).ok);
        // Waits for the rows, not for a page_loaded: the list's first load
        // may still answer, with the rows from before the upload.
        inbox.poll();
        QTRY_COMPARE(inbox.row_count(), 4);
        // The new document is expected on top of the list, not at its end.
        QCOMPARE(inbox.row_at(0)->findChildren<QLabel*>().last()->text(), QStringLiteral("neuer befund.pdf"));

        // The name contains a blank and becomes part of the URL path, so it is encoded first.
        // Giving the document a patient takes it out of the inbox, which drops from 4 rows back to
        // 3.
        const servcon::ApiReply saved = servcon::patch_jsondata("patfile", encode_segment(QStringLiteral("neuer befund.pdf")),
                                                                QJsonObject{{"patnum", 1001}, {"date", "2025-01-20"}});
        QVERIFY(saved.ok);
        inbox.poll();
        QTRY_COMPARE(inbox.row_count(), 3);

        CheckTabUI check;
        QTRY_COMPARE(check.doctor_chooser()->currentText(), QStringLiteral("Dr. med. Thomas Berger"));
        QTRY_COMPARE(check.heading()->text(), QStringLiteral("📋 Nicht überprüfte Einträge: 2"));
        QTRY_COMPARE(check.row_count(), 2);
        QVERIFY(!check.row_at(0)->findChild<QLabel*>("patientName")->text().isEmpty());
        check.all_box()->click();
        QTRY_COMPARE(check.heading()->text(), QStringLiteral("📋 Nicht überprüfte Einträge: 5"));
        // The wait in cleanup would come too late: the demo server and its folder are locals and
        // go when this function returns.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
        config::set_user(QJsonObject{});
    }
};

// The Q_OBJECT class is defined in a .cpp file, so the moc output has to be included after it;
// without that the meta-object code is missing at link time.
QTEST_MAIN(TestArchivTab)
#include "test_archiv_tab.moc"
