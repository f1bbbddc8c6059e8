// The fax tab against the fake server with the poll driven by hand: pages,
// the poll's cadence and signature, rows, suggestion texts, filing and
// opening; plus the pure row and suggestion rules.
#include "communication/compose/patient_assign_dialog.h"
#include "communication/fax/fax_rules.h"
#include "communication/fax/fax_tab.h"
#include "core/clock.h"
#include "core/contract.h"
#include "core/messages.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/ui/dialogs.h"
#include "core/viewer_open.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"
#include "tests/support/screen_fit.h"

#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QMutex>
#include <QSignalSpy>
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QSignalSpy>

using namespace quendal;
using namespace quendal::fax;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// Evaluated during static initialisation, before QTEST_MAIN creates the application, so the screen
// size is asked for before any QScreen exists. rows_fit_on_a_small_screen() checks the result.
const bool kScreen = quendal::test::use_screen(1366, 768);

// A complete, unfiled fax: with no error_message and no patfile its row carries no status text and
// its menu offers filing. Tests overwrite single keys to reach the other cases.
QJsonObject inbound(int id, const QString& number = "0761 5552021")
{
    return QJsonObject{{"id", id}, {"direction", "inbound"}, {"date", "2025-01-20T08:42:10"}, {"fax_number", number},
                       {"remote_station", QJsonValue::Null}, {"status", "received"}, {"error_message", QJsonValue::Null},
                       {"pages", 2}, {"patfile", QJsonValue::Null}};
}

// Carries a recipient where inbound() has remote_station and patfile. The status word decides the
// row's status text and colour and which action the menu offers.
QJsonObject outbound(int id, const QString& status)
{
    return QJsonObject{{"id", id}, {"direction", "outbound"}, {"date", "2025-01-19T14:12:00"},
                       {"fax_number", "0761 5552031"}, {"recipient", "Orthopädie"}, {"status", status},
                       {"error_message", QJsonValue::Null}, {"pages", 1}};
}

// The birthday ends up in the picker's line as "(geb. 1958-03-14)", the reason in the details text
// as "(Name)".
QJsonObject patient(int patnum, const QString& name, const QString& prename)
{
    return QJsonObject{{"patnum", patnum}, {"name", name}, {"prename", prename}, {"birthday", "1958-03-14"},
                       {"reasons", QJsonArray{"Name"}}};
}

// The server's faxes, changed by the tests while the tab runs.
struct Store {
    // Guards all the fields below: the route handlers read them while test code changes them, so
    // both sides must lock.
    QMutex mutex;
    QList<QJsonObject> in, out;
    // Keyed by the fax id as a string, for example "301". It is sent back unchanged as the whole
    // lookup answer, whatever ids were asked for.
    QJsonObject suggestions;
    // Applies to the faxes/count answer alone, which is enough to hold one poll step open.
    int count_delay_ms = 0;
};

} // namespace

// Drives one real FaxTabUI per test against one server shared by the whole run. The usual order
// is: fill the store, build the tab with make_tab(), change the store, then call poll() or
// action() and compare. Message boxes, the viewer and modal dialogs are caught by hooks, so
// nothing waits for a user. The tab notices a changed store only through its next read.
class TestFaxTab : public QObject {
    Q_OBJECT
    FakeServer server;
    // The route lambdas hold copies of this pointer, so the store lives at least as long as any
    // handler that uses it.
    std::shared_ptr<Store> store = std::make_shared<Store>();
    QList<msg::Request> boxes;
    // Given to every box that opens until it is changed, so a test with two boxes in a row gets
    // the same answer twice.
    QMessageBox::StandardButton answer = QMessageBox::Ok;
    QList<viewer::OpenRequest> opened;

    // Joins each box to "title: text", so that one comparison covers the number, order, titles and
    // texts of the boxes.
    QStringList box_texts() const
    {
        QStringList t;
        for (const msg::Request& r : boxes)
            t << r.title + ": " + r.text;
        return t;
    }

    // Replaces both directions at once: leaving out the second argument empties the outbound list.
    void set_faxes(QList<QJsonObject> in, QList<QJsonObject> out = {})
    {
        QMutexLocker lock(&store->mutex);
        store->in = std::move(in);
        store->out = std::move(out);
    }

    // Ids run upwards from 1000, so every fax is distinct and the last of 41 is 1040.
    static QList<QJsonObject> many(int n)
    {
        QList<QJsonObject> l;
        for (int i = 0; i < n; ++i)
            l << inbound(1000 + i);
        return l;
    }

    // Installs the answers of a healthy server. A test that needs a failure registers the same
    // method and path again afterwards, which is why init() calls this before the test body runs.
    void routes()
    {
        auto s = store;
        // Returns a copy of the list, and the caller must hold the mutex while it is made. Any
        // direction other than "outbound", even a missing one, counts as inbound.
        const auto view = [s](const RecordedRequest& req) {
            return req.queryValue("direction") == "outbound" ? s->out : s->in;
        };
        server.on("GET", "faxes/count", [s, view](const RecordedRequest& req) {
            // Both values are copied under the lock and the reply is built after it is released,
            // so a delayed answer does not keep tests from changing the store meanwhile.
            int delay;
            QList<QJsonObject> v;
            {
                QMutexLocker lock(&s->mutex);
                delay = s->count_delay_ms;
                v = view(req);
            }
            return Reply::json(QJsonObject{{"count", int(v.size())}}).withDelay(delay);
        });
        server.on("GET", "faxes", [s, view](const RecordedRequest& req) {
            QMutexLocker lock(&s->mutex);
            const QList<QJsonObject> v = view(req);
            QJsonArray page;
            // Real paging, so a wrong offset shows up as wrong rows. With 41 faxes, offset 40 and
            // limit 40, only i = 40 passes and the page holds one fax. An offset past the end, or
            // a missing limit (read as 0), gives an empty page.
            for (int i = req.queryValue("offset").toInt(); i < v.size() && page.size() < req.queryValue("limit").toInt(); ++i)
                page.append(v[i]);
            return Reply::json(QJsonObject{{"data", page}});
        });
        // One waiting and one sending fax: the service line is expected to show their sum,
        // "Warteschlange: 2".
        server.on("GET", "fax/status", Reply::json(QJsonObject{{"provider", "sip"}, {"state", "running"},
                                                                {"queue", QJsonObject{{"waiting", 1}, {"sending", 1}}}}));
        server.on("POST", "fax-triage/lookup", [s](const RecordedRequest&) {
            QMutexLocker lock(&s->mutex);
            return Reply::json(s->suggestions);
        });
    }

    // Returns null if the first list does not arrive within five seconds, so callers check the
    // pointer before using it. The store must be filled beforehand, because the tab starts reading
    // by itself.
    std::unique_ptr<FaxTabUI> make_tab()
    {
        auto tab = std::make_unique<FaxTabUI>();
        // The spy is attached after the constructor has run, so this relies on the first
        // listLoaded coming later, from the event loop.
        QSignalSpy loaded(tab.get(), &FaxTabUI::listLoaded);
        if (!loaded.wait(5000))
            return nullptr;
        // The list is not the only read at start: the service status and the triage lookup run
        // too. Waiting for the workers and then handling events delivers their answers. Tests that
        // depend on suggestions still use QTRY, since a lookup may follow later.
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(5));
        QCoreApplication::processEvents();
        return tab;
    }

    // One poll step and its answers.
    static bool poll(FaxTabUI& tab)
    {
        // QSignalSpy::wait() counts only signals that arrive after it is called, so polled has to
        // come from the event loop and not from inside check_faxes(). False means that no tick
        // finished within five seconds.
        QSignalSpy polled(&tab, &FaxTabUI::polled);
        tab.check_faxes();
        if (!polled.wait(5000))
            return false;
        // A tick can start further reads, so their answers are collected here too. The callers
        // compare rows and request counts straight after poll() returns.
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(5));
        QCoreApplication::processEvents();
        return true;
    }

    // Runs fn and waits for the actionDone it leads to. A signal sent while fn is still running
    // would not count, so this suits only actions that finish asynchronously. Boxes and dialogs
    // opened on the way are answered by the hooks.
    static bool action(FaxTabUI& tab, const std::function<void()>& fn)
    {
        QSignalSpy done(&tab, &FaxTabUI::actionDone);
        fn();
        return done.wait(5000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // An hour between ticks, far longer than any test runs, so each tick counted below comes
        // from an explicit check_faxes(). It has to be set before the first tab is built.
        set_interval_override("fax.POLL_INTERVAL", 3600 * 1000); // the tests tick by hand
        QVERIFY(server.start());
        server.addUser("mfa", "pw");
        // The server is already running at this point, because its base URL is read here and a
        // token for the user added above is issued next.
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("mfa"));
        // Records the box and answers it at once. The member answer is read at the time of the
        // call, so a test can change it between two boxes.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return answer;
        });
        // Keeps the request instead of opening a viewer, so opening() can compare the kind, bytes
        // and label that were handed over.
        viewer::set_opener([this](const viewer::OpenRequest& r) { opened << r; });
        // The tab gets its picker through the registry. Registering the real dialog lets filing()
        // read its labels and press its own confirm button.
        Registry::instance().add(Host::Window, keys::window::kPatientAssign,
                                 [](QWidget* parent, const QVariantMap&) -> QWidget* { return new PatientAssignDialog(parent); });
    }

    // Qt Test runs this before each test function and each data row. failed_reads_keep_the_rows()
    // also calls it by hand to bring back the good routes, so it must stay usable while a tab is
    // alive.
    void init()
    {
        server.resetRoutes();
        server.clearLog();
        routes();
        boxes.clear();
        opened.clear();
        answer = QMessageBox::Ok;
        QMutexLocker lock(&store->mutex);
        store->in.clear();
        store->out.clear();
        store->suggestions = {};
        store->count_delay_ms = 0;
    }

    // Forty rows make a page: 40 faxes still fit on one and the 41st opens a second. An empty list
    // counts as one page, not zero.
    void pages_data()
    {
        QTest::addColumn<int>("faxes");
        QTest::addColumn<int>("pages");
        QTest::addColumn<int>("rows");
        QTest::newRow("none") << 0 << 1 << 0;
        QTest::newRow("40") << 40 << 1 << 40;
        QTest::newRow("41") << 41 << 2 << 40;
    }

    void pages()
    {
        QFETCH(int, faxes);
        QFETCH(int, pages);
        QFETCH(int, rows);
        set_faxes(many(faxes));
        auto tab = make_tab();
        QVERIFY(tab);
        // fax_count() is the server's total while the list holds the current page, so for 41 faxes
        // they differ: 41 against 40.
        QCOMPARE(tab->fax_count(), faxes);
        QCOMPARE(tab->page_box()->count(), pages);
        QCOMPARE(tab->list()->count(), rows);
        // The tab is not shown here, so isVisible() would be false for every widget. isVisibleTo()
        // tells whether the widget would appear once the tab does.
        for (QWidget* w : tab->page_bar())
            QCOMPARE(w->isVisibleTo(tab.get()), pages > 1);
        if (pages > 1)
            QCOMPARE(qobject_cast<QLabel*>(tab->page_bar().last())->text(), QString(" von 2 Seiten!"));
        QCOMPARE(tab->service_label()->text(), QString("● Faxdienst bereit · Warteschlange: 2"));
    }

    void second_page_falls_back_when_the_count_drops()
    {
        set_faxes(many(41));
        auto tab = make_tab();
        QVERIFY(tab);
        QSignalSpy loaded(tab.get(), &FaxTabUI::listLoaded);
        // Index 1 is the second page, so the offset becomes 40 and one of the 41 faxes is left for
        // it.
        tab->page_box()->setCurrentIndex(1);
        QVERIFY(loaded.wait(5000));
        QCOMPARE(tab->offset(), 40);
        QCOMPARE(tab->list()->count(), 1);
        // The list's own read (the status and the triage lookup may come after it).
        const QList<RecordedRequest> reads = server.requestsTo("GET", "/faxes");
        QVERIFY(!reads.isEmpty());
        QCOMPARE(reads.last().queryValue("offset"), QString("40"));

        // With 40 faxes left, offset 40 points past the end and would give an empty page. The poll
        // has to return to offset 0, reload the full page and hide the page bar, all before poll()
        // returns.
        set_faxes(many(40)); // another workstation filed one
        QVERIFY(poll(*tab));
        QCOMPARE(tab->fax_count(), 40);
        QCOMPARE(tab->offset(), 0);
        QCOMPARE(tab->list()->count(), 40);
        QCOMPARE(tab->page_box()->count(), 1);
        QVERIFY(!tab->page_box()->isVisibleTo(tab.get()));
    }

    // A failed read is no empty fax list: the rows and the count stay, the
    // tab says why, and the next good read clears the line.
    void failed_reads_keep_the_rows_data()
    {
        QTest::addColumn<QString>("route"); // which read fails
        QTest::addColumn<bool>("html");     // a proxy's page, else a 500
        QTest::addColumn<QString>("text");
        // The proxy page comes as HTML with status 200, so the status alone looks like success and
        // the tab has to reject the body itself with its own text. For the 500 the server's own
        // message is shown.
        QTest::newRow("count, proxy page") << "faxes/count" << true << "Unerwartete Antwort des Servers.";
        QTest::newRow("list, proxy page") << "faxes" << true << "Unerwartete Antwort des Servers.";
        QTest::newRow("list, 500") << "faxes" << false << "kaputt";
    }
    void failed_reads_keep_the_rows()
    {
        QFETCH(QString, route);
        QFETCH(bool, html);
        QFETCH(QString, text);
        set_faxes(many(3));
        auto tab = make_tab();
        QVERIFY(tab);
        QCOMPARE(tab->list()->count(), 3);
        QVERIFY(tab->failure_text().isEmpty());
        // Takes the place of the good route that init() installed. The other read keeps working,
        // so each data row breaks exactly one of the two.
        server.on("GET", route, html ? Reply::raw("<html>Anmelden</html>", "text/html; charset=utf-8", 200)
                                     : Reply::error(500, "kaputt"));
        // When only the list fails, the count read does report 2. The tab must still show 3,
        // because the count and the rows may only change together.
        set_faxes(many(2)); // a change the tab cannot see
        QVERIFY(poll(*tab));
        QCOMPARE(tab->failure_text(), text);
        QCOMPARE(tab->list()->count(), 3);
        QCOMPARE(tab->fax_count(), 3);
        // Another view still failing: the line says so, and no row of the
        // view before stands under it.
        QSignalSpy loaded(tab.get(), &FaxTabUI::listLoaded);
        tab->set_view("outbound");
        QVERIFY(loaded.wait(5000));
        QCOMPARE(tab->failure_text(), text);
        // Checked only when the list read itself fails: the three inbound rows must be gone and
        // not stand under the outbound heading. With just the count broken, the number of rows is
        // left open.
        if (route == QLatin1String("faxes"))
            QCOMPARE(tab->list()->count(), 0);
        // Brings back the good routes but also empties the store, so the faxes have to be set
        // again after it.
        init();
        set_faxes(many(2));
        tab->set_view("inbound");
        QTRY_COMPARE(tab->list()->count(), 2);
        QVERIFY(tab->failure_text().isEmpty());
    }

    void outbound_poll_rebuilds_only_on_a_new_signature()
    {
        set_faxes({}, {outbound(401, "queued"), outbound(402, "sent")});
        auto tab = make_tab();
        QVERIFY(tab);
        QSignalSpy loaded(tab.get(), &FaxTabUI::listLoaded);
        tab->set_view("outbound");
        QVERIFY(loaded.wait(5000));
        QCOMPARE(tab->list()->count(), 2);
        // A QPointer turns null when its widget is deleted. The same pointer after a poll
        // therefore proves that the row was kept, and a null one that it was rebuilt.
        QPointer<QWidget> row = tab->row_widget(0);
        QCOMPARE(row->findChild<QLabel*>("faxStatus")->text(), QString("wartet"));

        QVERIFY(poll(*tab));
        QCOMPARE(tab->row_widget(0), row.data()); // same rows: nothing rebuilt

        // The number of faxes stays at 2 and only 401 goes from "queued" to "sending". A check of
        // the count alone would miss this, so the status has to be part of what the poll compares.
        set_faxes({}, {outbound(401, "sending"), outbound(402, "sent")});
        QVERIFY(poll(*tab));
        QVERIFY(!row);
        QCOMPARE(tab->row_widget(0)->findChild<QLabel*>("faxStatus")->text(), QString("wird gesendet …"));
    }

    void cadence_of_suggestions_and_service_line()
    {
        set_faxes({inbound(301)});
        auto tab = make_tab();
        QVERIFY(tab);
        // make_tab() has already caused one lookup and one status read. They are taken as the
        // baseline, so the lists below count only what the six ticks add.
        const int lookups = server.requestsTo("POST", "fax-triage/lookup").size();
        const int statuses = server.requestsTo("GET", "fax/status").size();
        QCOMPARE(lookups, 1);  // after the first list
        QCOMPARE(statuses, 1); // when built
        QList<int> l, s;
        for (int i = 1; i <= 6; ++i) {
            QVERIFY(poll(*tab));
            l << int(server.requestsTo("POST", "fax-triage/lookup").size()) - lookups;
            s << int(server.requestsTo("GET", "fax/status").size()) - statuses;
        }
        // The values are running totals, not per tick: the step from 0 to 1 is at tick 3 and from
        // 1 to 2 at tick 6, so a lookup goes out on every third tick. The status is read once, at
        // tick 6.
        QCOMPARE(l, (QList<int>{0, 0, 1, 1, 1, 2}));
        QCOMPARE(s, (QList<int>{0, 0, 0, 0, 0, 1}));
        // The lookup names the faxes on show, as numbers, although the answer is keyed by strings.
        QCOMPARE(server.requestsTo("POST", "fax-triage/lookup").last().jsonObject().value("ids").toArray(),
                 (QJsonArray{301}));
    }

    void a_tick_waits_for_the_last_and_the_tab_takes_input()
    {
        set_faxes({inbound(301)});
        auto tab = make_tab();
        QVERIFY(tab);
        {
            QMutexLocker lock(&store->mutex);
            // The server holds the count back for 1.5 seconds. The limits of 500 ms below
            // therefore fail if a tick or a change of view waits for the answer on the window's
            // thread.
            store->count_delay_ms = 1500;
        }
        QElapsedTimer t;
        t.start();
        QSignalSpy polled(tab.get(), &FaxTabUI::polled);
        tab->check_faxes();
        tab->check_faxes(); // skipped: the first is still out
        QVERIFY(t.elapsed() < 500);
        // A skipped tick is not counted either, so skipping does not shift the cadence of lookups
        // and status reads.
        QCOMPARE(tab->ticks(), 1);
        QVERIFY(tab->polling());
        // The window still answers while the server withholds its answer.
        QSignalSpy loaded(tab.get(), &FaxTabUI::listLoaded);
        tab->set_view("outbound");
        // The direction changes at once, inside set_view(), and not when the new list arrives.
        QCOMPARE(tab->direction(), QString("outbound"));
        QVERIFY(t.elapsed() < 500);
        QVERIFY(polled.wait(5000));
        QVERIFY(!tab->polling());
        // Lets the reads begun by the change of view finish before the tab is destroyed.
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(5));
    }

    void rows_data()
    {
        QTest::addColumn<QJsonObject>("fax");
        QTest::addColumn<bool>("out");
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<QString>("pages");
        // An error text marks an inbound fax as "unvollständig" even though its status still says
        // "received".
        QJsonObject incomplete = inbound(1, "0761 1");
        incomplete["error_message"] = "Abbruch nach Seite 1";
        QTest::newRow("incomplete inbound") << incomplete << false << "20.01.2025" << "Von: 0761 1" << "unvollständig"
                                            << "#d9822b" << "2 Seiten";
        // The station is left out when it is the number again. The two are compared without
        // spaces: "0761 555 20" becomes "076155520", which equals remote_station.
        QJsonObject same = inbound(2, "0761 555 20");
        same["remote_station"] = "076155520";
        QTest::newRow("station equal to number") << same << false << "20.01.2025" << "Von: 0761 555 20" << "" << ""
                                                 << "2 Seiten";
        // A different station is appended, with its angle brackets untouched: row_texts() returns
        // plain text and leaves it to the label not to read it as markup.
        QJsonObject other = inbound(3, "0761 55520");
        other["remote_station"] = "PRAXIS <b>X</b>";
        QTest::newRow("station") << other << false << "20.01.2025" << "Von: 0761 55520  ·  PRAXIS <b>X</b>" << ""
                                 << "" << "2 Seiten";
        // A status without a translation is shown as it came, in grey, so a new word from the
        // server stays visible. Outbound dates include the time, inbound ones do not.
        QTest::newRow("unknown word grey") << outbound(4, "parked") << true << "19.01.2025 14:12"
                                           << "An: Orthopädie (0761 5552031)" << "parked" << "#8a8a8a" << "1 Seiten";
        QTest::newRow("failed") << outbound(5, "failed") << true << "19.01.2025 14:12"
                                << "An: Orthopädie (0761 5552031)" << "fehlgeschlagen" << "#d64545" << "1 Seiten";
        // A fax with hardly any fields must still give a readable row: the date and the recipient
        // fall back to "Unbekannt" and the pages to 0.
        QTest::newRow("nothing known") << QJsonObject{{"id", 6}, {"direction", "outbound"}, {"status", "retry"}} << true
                                       << "Unbekannt" << "An: Unbekannt" << "neuer Versuch geplant" << "#d9822b"
                                       << "0 Seiten";
        // A date without a time part is shown without one, not as 00:00, even for an outbound fax.
        // Without a recipient the number stands alone and not in brackets.
        QTest::newRow("date without time") << QJsonObject{{"id", 7}, {"date", "2025-01-18"}, {"fax_number", "1"}}
                                           << true << "18.01.2025" << "An: 1" << "" << "#8a8a8a" << "0 Seiten";
    }

    void rows()
    {
        QFETCH(QJsonObject, fax);
        QFETCH(bool, out);
        QFETCH(QString, date);
        QFETCH(QString, text);
        QFETCH(QString, status);
        QFETCH(QString, colour);
        QFETCH(QString, pages);
        const RowTexts r = row_texts(fax, out);
        QCOMPARE(r.date, date);
        QCOMPARE(r.text, text);
        QCOMPARE(r.status, status);
        // An inbound row without a status has nothing to colour, so its colour is left open. The
        // empty colours in the table are not compared.
        if (!status.isEmpty() || out)
            QCOMPARE(r.status_colour, colour);
        QCOMPARE(r.pages, pages);
    }

    void row_widgets_show_outside_text_plain()
    {
        QJsonObject f = inbound(301);
        f["remote_station"] = "<img src=x>";
        f["error_message"] = "<b>kaputt</b>";
        set_faxes({f});
        auto tab = make_tab();
        QVERIFY(tab);
        QWidget* row = tab->row_widget(0);
        // Station names come from the sending side. The label is set to plain text, so a tag in
        // one is shown as typed and not rendered.
        QCOMPARE(row->findChild<QLabel*>("faxText")->textFormat(), Qt::PlainText);
        QCOMPARE(row->findChild<QLabel*>("faxStatus")->text(), QString("unvollständig"));
        QCOMPARE(row->findChild<QLabel*>("faxStatus")->property("colour").toString(), QString("#d9822b"));
        // A tooltip has no plain text setting and Qt guesses the format from the content. The
        // error is therefore escaped and wrapped in <qt>, so that it is shown literally.
        QCOMPARE(row->toolTip(), QString("<qt>&lt;b&gt;kaputt&lt;/b&gt;</qt>"));
    }

    // The tab beside the side panel of the main window on 1366 x 768: rows
    // with a long suggestion, with none and without an id (no suggestion
    // line) keep their text column at one x and cut their texts with "…".
    void rows_fit_on_a_small_screen()
    {
        QVERIFY(kScreen);
        QJsonObject station = inbound(401);
        station["remote_station"] = "PRAXISGEMEINSCHAFT DR MED HOFFMANN UND KOLLEGEN KARDIOLOGIE FREIBURG IM BREISGAU SUED";
        // Suggestions are looked up by id, so a fax without one gets no suggestion line. Its error
        // text adds a status label, which gives a third mix of parts to lay out.
        QJsonObject no_id = inbound(0);
        no_id.remove("id");
        no_id["error_message"] = "Verbindung abgebrochen";
        set_faxes({station, inbound(402), no_id});
        {
            QMutexLocker lock(&store->mutex);
            // Only 401 has a suggestion. The row of 402 still gets a suggestion label, but an
            // empty one.
            store->suggestions = QJsonObject{
                {"401", QJsonObject{{"status", "ok"},
                                    {"label", "Befundbericht nach stationärem Aufenthalt mit Bitte um Weiterbehandlung"},
                                    {"patnum", 1001},
                                    {"patients", QJsonArray{patient(1001, "Mustermann-Lüdenscheid", "Maximilian")}},
                                    {"sender", QJsonObject{{"contact", "Kardiologische Gemeinschaftspraxis am Stadtpark"}}},
                                    {"summary", "Bitte um Kontrolle."}}}};
        }
        auto tab = make_tab();
        QVERIFY(tab);
        tab->resize(1000, 560);
        tab->show();
        // The lookup follows the list, so the rows can be there before the text. Measuring earlier
        // would test an empty line.
        QTRY_VERIFY(!tab->suggestion_label("401")->full_text().isEmpty());
        QCoreApplication::processEvents();
        QCOMPARE(tab->list()->count(), 3);
        quendal::test::picture(tab.get(), "fax-tab");

        // -1 means not yet measured: the first row sets the column and the other two have to match
        // it.
        int text_x = -1;
        for (int i = 0; i < 3; ++i) {
            QWidget* row = tab->row_widget(i);
            auto* text = row->findChild<ElidingLabel*>("faxText");
            const int x = text->mapTo(row, QPoint(0, 0)).x();
            if (text_x < 0)
                text_x = x;
            QCOMPARE(x, text_x);
            // fit_problem() gives an empty string when the text fits. An eliding label is handed
            // its full text as well, since what it displays may be a shortened form.
            QCOMPARE(quendal::test::fit_problem(text, text->full_text()), QString());
            QVERIFY(row->rect().contains(QRect(text->mapTo(row, QPoint(0, 0)), text->size())));
            QList<QWidget*> parts{row->findChild<QLabel*>("faxDate"), row->findChild<QLabel*>("faxSymbol"), text,
                                  row->findChild<QLabel*>("faxPageCount")};
            // The status and the suggestion are missing in some rows, so they join the comparison
            // only where they exist.
            if (auto* status = row->findChild<QLabel*>("faxStatus"))
                parts << status;
            if (auto* hint = row->findChild<ElidingLabel*>("faxSuggestion")) {
                QCOMPARE(quendal::test::fit_problem(hint, hint->full_text()), QString());
                parts << hint;
            }
            for (const char* name : {"faxDate", "faxSymbol", "faxPageCount", "faxStatus"})
                if (auto* l = row->findChild<QLabel*>(name))
                    QCOMPARE(quendal::test::fit_problem(l), QString());
            // Starting b after a compares each pair once and no part with itself: four parts give
            // 6 pairs, six parts give 15.
            for (int a = 0; a < parts.size(); ++a) {
                for (int b = a + 1; b < parts.size(); ++b)
                    QVERIFY2(!quendal::test::overlap(parts[a], parts[b]),
                             qPrintable(parts[a]->objectName() + " / " + parts[b]->objectName()));
            }
        }
        // The long ones are cut, their whole text and the suggestion's own lines in the tooltip.
        auto* long_text = tab->row_widget(0)->findChild<ElidingLabel*>("faxText");
        QVERIFY(long_text->cut());
        ElidingLabel* hint = tab->suggestion_label("401");
        QVERIFY(hint->cut());
        // The suggestion is limited to 420 pixels, so a long one is cut instead of taking the room
        // of the fax's own text.
        QVERIFY(hint->width() <= 420);
        QVERIFY(hint->toolTip().contains("Satz der KI: Bitte um Kontrolle."));
    }

    void suggestion_texts_data()
    {
        QTest::addColumn<QJsonObject>("s");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("tooltip");
        QTest::addColumn<QString>("details");
        // The tooltip is rich text, so its quotation marks are escaped. Here every suggestion with
        // status "ok" ends with this line, while the other states have no tooltip at all.
        const QString always_tip = "Details: Rechtsklick → &quot;Vorschlag anzeigen&quot;";
        // Closes the details text in each case but "sure patient", whose source "rules" brings the
        // line about the keyword list and which ends with its own notice.
        const QString ai_notice = "\n\nVorschlag der KI. Bitte das Fax selbst lesen.";
        QTest::newRow("pending") << QJsonObject{{"status", "pending"}} << "Vorschlag wird erstellt …" << ""
                                 << "Absender: unbekannt\nKein Vorschlag möglich." + ai_notice;
        QTest::newRow("none") << QJsonObject{{"status", "none"}} << "" << "" << "Absender: unbekannt\nKein Vorschlag möglich." + ai_notice;
        QTest::newRow("no status") << QJsonObject{} << "" << "" << "Absender: unbekannt\nKein Vorschlag möglich." + ai_notice;
        QTest::newRow("no text") << QJsonObject{{"status", "no_text"}, {"message", "Nichts lesbar"}} << "Kein Text erkannt"
                                 << "" << "Absender: unbekannt\nNichts lesbar" + ai_notice;
        QTest::newRow("error bare") << QJsonObject{{"status", "error"}} << "Vorschlag nicht möglich" << ""
                                    << "Absender: unbekannt\nKein Vorschlag möglich." + ai_notice;
        // The patnum is the string "1001" here but a number in the candidates, and the two must
        // still match, picking the second candidate and not the first. The summary and the details
        // keep "<Becker>" and "<gut>" as plain text, while the tooltip escapes them. The empty
        // item is dropped, and Schmidt without a prename gets no comma.
        QTest::newRow("sure patient")
            << QJsonObject{{"status", "ok"}, {"label", "Befund"}, {"patnum", "1001"},
                           {"patients", QJsonArray{patient(1002, "Schmidt", ""), patient(1001, "Müller", "Anna")}},
                           {"sender", QJsonObject{{"contact", "Dr. <Becker>"}, {"number", "0761 1"}}},
                           {"items", QJsonArray{"Echo", ""}}, {"callback", "0761 2"}, {"summary", "Alles <gut>"},
                           {"match_hint", "Name & Geburtstag"}, {"notice", "Bitte prüfen"}, {"source", "rules"}}
            << "Vorschlag: Befund · vermutlich Pat. 1001 Müller, Anna · Dr. <Becker>"
            << "<qt>Satz der KI: Alles &lt;gut&gt;<br>Name &amp; Geburtstag<br>Bitte prüfen<br>" + always_tip + "</qt>"
            << "Absender: Dr. <Becker> · 0761 1\nAnliegen: Befund\n  – Echo\nRückruf unter: 0761 2\nSatz der KI: Alles <gut>\n\n"
               "Vermuteter Patient:\n  – Pat. 1002 Schmidt (Name)\n  – Pat. 1001 Müller, Anna (Name)\nName & Geburtstag\n\n"
               "Ohne KI vorsortiert (Stichwortliste).\n\nBitte prüfen";
        // Without a patnum no candidate is preferred: the summary names the first and the "…"
        // stands for the rest. A patient without a name is reduced to the number. A missing label
        // becomes "Sonstiges" in the details but is left out of the summary.
        QTest::newRow("uncertain, several")
            << QJsonObject{{"status", "ok"}, {"patients", QJsonArray{patient(1002, "", ""), patient(1003, "Yilmaz", "Fatma")}}}
            << "Vorschlag: unsicher: Pat. 1002 …" << "<qt>" + always_tip + "</qt>"
            << "Absender: unbekannt\nAnliegen: Sonstiges\n\nMögliche Patienten (nicht eindeutig):\n  – Pat. 1002 (Name)\n"
               "  – Pat. 1003 Yilmaz, Fatma (Name)" + ai_notice;
        QTest::newRow("no patient") << QJsonObject{{"status", "ok"}, {"label", "Rezept"}} << "Vorschlag: Rezept"
                                    << "<qt>" + always_tip + "</qt>"
                                    << "Absender: unbekannt\nAnliegen: Rezept\nKein Patient erkannt." + ai_notice;
    }

    void suggestion_texts()
    {
        QFETCH(QJsonObject, s);
        QFETCH(QString, summary);
        QFETCH(QString, tooltip);
        QFETCH(QString, details);
        QCOMPARE(summary_line(s), summary);
        QCOMPARE(label_tooltip(s), tooltip);
        QCOMPARE(details_text(s), details);
        // A JSON value that is not an object gives an empty line, even when it is the word "ok".
        QCOMPARE(summary_line(QJsonValue("ok")), QString());
    }

    void refresh_keeps_digit_keys_and_drops_vanished_labels()
    {
        set_faxes({inbound(301), inbound(302)});
        {
            QMutexLocker lock(&store->mutex);
            // Three kinds of key: 301 has a row, 999 is numeric but has no row and is kept, and
            // "abc" is no fax id and is dropped. That leaves two.
            store->suggestions = QJsonObject{{"301", QJsonObject{{"status", "ok"}, {"label", "Befund"}}},
                                             {"999", QJsonObject{{"status", "pending"}}},
                                             {"abc", QJsonObject{{"status", "ok"}}}};
        }
        auto tab = make_tab();
        QVERIFY(tab);
        QTRY_COMPARE(tab->suggestions().size(), 2);
        QVERIFY(tab->suggestions().contains("999"));
        QVERIFY(!tab->suggestions().contains("abc"));
        QCOMPARE(tab->suggestion_label("301")->full_text(), QString("Vorschlag: Befund"));
        QCOMPARE(tab->suggestion_label("302")->full_text(), QString());
        // Each row with an id has a label, with or without a suggestion, so 302 counts although
        // its text is empty.
        QCOMPARE(tab->label_count(), 2);

        set_faxes({inbound(302)});
        QVERIFY(poll(*tab)); // the count changed: a full reload
        QCOMPARE(tab->label_count(), 1);
        QVERIFY(!tab->suggestion_label("301"));
        // A row that comes back shows its known suggestion at once.
        server.on("POST", "fax-triage/lookup", Reply::error(500, "kaputt"));
        // With the lookup failing, the text for 301 can only come from what the tab kept when the
        // row vanished. Dropping a label must therefore not drop its suggestion.
        set_faxes({inbound(301), inbound(302)});
        QVERIFY(poll(*tab));
        QCOMPARE(tab->suggestion_label("301")->full_text(), QString("Vorschlag: Befund"));
    }

    void failed_rebuild_stores_nothing()
    {
        set_faxes({inbound(301)});
        auto tab = make_tab();
        QVERIFY(tab);
        server.on("POST", "fax-triage/301", Reply::error(500, "KI-Server nicht erreichbar"));
        QVERIFY(action(*tab, [&] { tab->rebuild_suggestion("301"); }));
        QCOMPARE(box_texts(), QStringList{"Vorschlag zum Fax: KI-Server nicht erreichbar"});
        QVERIFY(!tab->suggestions().contains("301"));
        // A wait cursor left behind by the failed request would stay on the whole application, so
        // the override must be gone by now.
        QCOMPARE(QApplication::overrideCursor(), nullptr);

        boxes.clear();
        // A successful answer of the wrong shape, an array instead of an object, must be refused
        // like an error and not be stored.
        server.on("POST", "fax-triage/301", Reply::json(QJsonArray{}));
        QVERIFY(action(*tab, [&] { tab->rebuild_suggestion("301"); }));
        QCOMPARE(box_texts(), QStringList{"Vorschlag zum Fax: Kein Vorschlag erhalten."});
        QVERIFY(!tab->suggestions().contains("301"));

        // Asked first when there is none; No sends nothing.
        boxes.clear();
        answer = QMessageBox::No;
        // Called directly and not through action(): after a No there is no request and so no
        // actionDone to wait for.
        tab->show_details(tab->shown_faxes().first());
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].kind, msg::Kind::Question);
        // The two posts are the rebuilds above, so the declined question has added none.
        QCOMPARE(server.requestsTo("POST", "fax-triage/301").size(), 2);
    }

    void details_create_a_task()
    {
        set_faxes({inbound(301)});
        {
            QMutexLocker lock(&store->mutex);
            store->suggestions = QJsonObject{
                {"301", QJsonObject{{"status", "ok"}, {"label", "Befund"},
                                    {"task", QJsonObject{{"title", "Befund besprechen"}, {"description", "Echo"}}}}}};
        }
        server.on("POST", "triage/task", Reply::json(QJsonObject{{"task_id", 9}}));
        auto tab = make_tab();
        QVERIFY(tab);
        // Without a stored suggestion show_details() would ask whether to create one, and the Yes
        // below would answer the wrong question.
        QTRY_VERIFY(tab->suggestions().contains("301"));
        // Also given to the second box, which only reports success.
        answer = QMessageBox::Yes; // "Aufgabe anlegen"
        QVERIFY(action(*tab, [&] { tab->show_details(tab->shown_faxes().first()); }));
        QCOMPARE(boxes.size(), 2);
        QVERIFY(boxes[0].buttons & QMessageBox::Yes);
        QCOMPARE(boxes[0].title, QString("Vorschlag zum Fax"));
        QCOMPARE(boxes[1].text, QString("Die Aufgabe wurde angelegt."));
        const QJsonObject body = server.requestsTo("POST", "triage/task").first().jsonObject();
        // Title and description are taken from the suggestion's task. The tab adds where the task
        // comes from, with the id as a number.
        QCOMPARE(body, (QJsonObject{{"title", "Befund besprechen"}, {"description", "Echo"}, {"source_type", "fax"},
                                    {"source_id", 301}}));
    }

    void filing_data()
    {
        QTest::addColumn<QJsonObject>("suggestion");
        QTest::addColumn<bool>("confirm"); // the suggestion in the picker, else cancelled
        QTest::addColumn<int>("status");   // of the server
        QTest::addColumn<QString>("patient_line");
        QTest::addColumn<QString>("extracted");
        QTest::addColumn<QString>("note");
        QTest::addColumn<int>("patnum");
        QTest::addColumn<QString>("box");
        // The patnum names the second candidate, so taking simply the first in the list would
        // offer Schmidt and fail.
        const QJsonObject sure{{"status", "ok"}, {"patnum", 1001}, {"match_hint", "Müller, Anna"},
                               {"patients", QJsonArray{patient(1002, "Schmidt", "Klaus"), patient(1001, "Müller", "Anna")}}};
        // The same candidates without a patnum: the first one, 1002, is offered, but with the note
        // that the suggestion is uncertain.
        const QJsonObject unsure{{"status", "ok"}, {"match_hint", "nur Nachname"},
                                 {"patients", QJsonArray{patient(1002, "Schmidt", "Klaus"), patient(1001, "Müller", "Anna")}}};
        QTest::newRow("matching") << sure << true << 200 << "1001 — Müller, Anna (geb. 1958-03-14)" << "Müller, Anna"
                                  << "Vorschlag aus dem Fax" << 1001
                                  << "Fax: Das Fax liegt jetzt in den Dokumenten von Müller, Anna.";
        QTest::newRow("unsure") << unsure << true << 200 << "1002 — Schmidt, Klaus (geb. 1958-03-14)" << "nur Nachname"
                                << "Unsicherer Vorschlag – bitte prüfen" << 1002
                                << "Fax: Das Fax liegt jetzt in den Dokumenten von Schmidt, Klaus.";
        // No request goes out in this case, so neither the patnum 0 nor the status 200 is used.
        QTest::newRow("cancelled") << sure << false << 200 << "1001 — Müller, Anna (geb. 1958-03-14)" << "Müller, Anna"
                                   << "Vorschlag aus dem Fax" << 0 << "";
        // For a 403 the tab shows its own sentence about missing rights and not the server's
        // "nein".
        QTest::newRow("refused") << sure << true << 403 << "1001 — Müller, Anna (geb. 1958-03-14)" << "Müller, Anna"
                                 << "Vorschlag aus dem Fax" << 1001 << "Fax: Dafür fehlt die Berechtigung (nur Administratoren).";
    }

    void filing()
    {
        QFETCH(QJsonObject, suggestion);
        QFETCH(bool, confirm);
        QFETCH(int, status);
        QFETCH(QString, patient_line);
        QFETCH(QString, extracted);
        QFETCH(QString, note);
        QFETCH(int, patnum);
        QFETCH(QString, box);
        set_faxes({inbound(301)});
        {
            QMutexLocker lock(&store->mutex);
            store->suggestions = QJsonObject{{"301", suggestion}};
        }
        auto s = store;
        server.on("POST", "faxes/301/archive", [s, status](const RecordedRequest&) {
            if (status != 200)
                return Reply::error(status, "nein");
            QMutexLocker lock(&s->mutex);
            // A filed fax leaves the inbound list, so the reload after success must come back
            // empty.
            s->in.clear();
            return Reply::json(QJsonObject{{"ok", true}});
        });
        auto tab = make_tab();
        QVERIFY(tab);
        QTRY_VERIFY(tab->suggestions().contains("301"));
        QStringList seen;
        // Runs in place of the modal loop and returns the dialog's result. A dialog other than the
        // picker is rejected and leaves no trace in seen, which the comparison at the end would
        // reveal.
        dialogs::set_modal_hook([confirm, &seen](QDialog* d) {
            auto* picker = qobject_cast<PatientAssignDialog*>(d);
            if (!picker)
                return int(QDialog::Rejected);
            seen << d->windowTitle() << picker->suggestion_patient_line()->text()
                 << picker->suggestion_extracted_line()->text() << picker->suggestion_note_line()->text();
            if (!confirm)
                return int(QDialog::Rejected);
            // Presses the real button, so the dialog's own choice decides which patnum is sent.
            picker->confirm_button()->click();
            return picker->result();
        });
        const QJsonObject fax = tab->shown_faxes().first();
        // A cancelled picker starts no request and no actionDone follows, so action() would only
        // run into its timeout.
        if (!confirm) {
            tab->archive_fax(fax);
            QCoreApplication::processEvents();
            QCOMPARE(server.requestsTo("POST", "faxes/301/archive").size(), 0);
        } else {
            QSignalSpy loaded(tab.get(), &FaxTabUI::listLoaded);
            QVERIFY(action(*tab, [&] { tab->archive_fax(fax); }));
            QCOMPARE(server.requestsTo("POST", "faxes/301/archive").first().jsonObject(), (QJsonObject{{"patnum", patnum}}));
            if (status == 200) {
                // The reload comes after actionDone, and the spy was set up before the action so
                // that it is connected in time.
                QVERIFY(loaded.wait(5000));
                QCOMPARE(tab->list()->count(), 0);
            }
        }
        // The hook refers to the local list seen and must not outlive it.
        dialogs::set_modal_hook({});
        // Exactly four strings: this also proves that the picker opened once and not twice.
        QCOMPARE(seen, (QStringList{"Fax in die Akte des Patienten", patient_line, extracted, note}));
        QCOMPARE(box_texts(), box.isEmpty() ? QStringList() : QStringList{box});
    }

    void opening()
    {
        set_faxes({inbound(301)});
        auto tab = make_tab();
        QVERIFY(tab);
        server.on("GET", "faxes/301/pdf", Reply::error(404, "Fax nicht gefunden"));
        const QJsonObject fax = tab->shown_faxes().first();
        QVERIFY(action(*tab, [&] { tab->open_fax(fax, "20.01.2025"); }));
        QCOMPARE(box_texts(), QStringList{"Fax: Das Fax kann nicht geöffnet werden:\nFax nicht gefunden"});
        QVERIFY(opened.isEmpty());
        // After a failed download the row has to be usable again, so the user can retry.
        QVERIFY(tab->row_widget(0)->isEnabled());

        server.on("GET", "faxes/301/pdf", Reply::raw("%PDF-1.4 demo", "application/pdf"));
        tab->resize(800, 600);
        // The click below needs a laid out list: visualItemRect() gives the place of the row in
        // viewport coordinates, and the click is sent to the viewport for that reason.
        tab->show();
        QVERIFY(QTest::qWaitForWindowExposed(tab.get()));
        QVERIFY(action(*tab, [&] {
            QListWidget* list = tab->list();
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
        }));
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened[0].kind, viewer::OpenRequest::Kind::Pdf);
        QCOMPARE(opened[0].pdf, QByteArray("%PDF-1.4 demo"));
        QCOMPARE(opened[0].label, QString("Fax von 0761 5552021 (20.01.2025)"));
    }

    void menus_and_retry_data()
    {
        QTest::addColumn<QJsonObject>("fax");
        QTest::addColumn<QStringList>("entries");
        // A patfile marks the fax as already filed, which turns the second entry into moving it to
        // another patient.
        QJsonObject filed = inbound(5);
        filed["patfile"] = "1001_fax.pdf";
        // The empty string is the separator, since its action has no text.
        QTest::newRow("received") << inbound(5) << QStringList{"Öffnen", "In die Akte des Patienten …", "", "Vorschlag anzeigen", "Übersetzen"};
        QTest::newRow("filed") << filed << QStringList{"Öffnen", "Anderem Patienten zuordnen …", "", "Vorschlag anzeigen", "Übersetzen"};
        // Sending has ended for "failed" and "cancelled", so they can be sent again. "queued" and
        // "retry" are still due and can be cancelled. "sent" allows neither.
        QTest::newRow("failed") << outbound(6, "failed") << QStringList{"Öffnen", "Erneut senden"};
        QTest::newRow("cancelled") << outbound(6, "cancelled") << QStringList{"Öffnen", "Erneut senden"};
        QTest::newRow("queued") << outbound(6, "queued") << QStringList{"Öffnen", "Senden abbrechen"};
        QTest::newRow("retry") << outbound(6, "retry") << QStringList{"Öffnen", "Senden abbrechen"};
        QTest::newRow("sent") << outbound(6, "sent") << QStringList{"Öffnen"};
    }

    void menus_and_retry()
    {
        QFETCH(QJsonObject, fax);
        QFETCH(QStringList, entries);
        auto tab = make_tab();
        QVERIFY(tab);
        // build_menu() hands the menu over to the caller, who has to delete it. It works from the
        // given fax alone: the list of this tab is empty.
        std::unique_ptr<QMenu> menu(tab->build_menu(fax));
        QStringList shown;
        for (QAction* a : menu->actions())
            shown << a->text();
        QCOMPARE(shown, entries);
        // Two entries occur just for the outbound faxes that can be sent again or cancelled. The
        // received ones have five and "sent" has one.
        if (entries.size() == 2) {
            const bool retry = entries[1] == "Erneut senden";
            const QString path = retry ? "faxes/6/retry" : "faxes/6/cancel";
            // The server refuses with 409. The list and the service line must be read again all
            // the same, since a refusal suggests that the state on screen is out of date.
            server.on("POST", path, Reply::error(409, "Geht nicht"));
            const int statuses = server.requestsTo("GET", "fax/status").size();
            QSignalSpy loaded(tab.get(), &FaxTabUI::listLoaded);
            QVERIFY(action(*tab, [&] { menu->actions()[1]->trigger(); }));
            QCOMPARE(box_texts(), QStringList{"Fax: Geht nicht"});
            QCOMPARE(server.requestsTo("POST", path).first().body, QByteArray("{}"));
            // The reload may end before or after actionDone. The count is looked at first, because
            // wait() would miss a signal that has already come.
            QVERIFY(loaded.count() || loaded.wait(5000));
            QTRY_COMPARE(server.requestsTo("GET", "fax/status").size(), statuses + 1);
        }
    }

    void shutdown_stops_the_poll()
    {
        auto tab = make_tab();
        QVERIFY(tab);
        QVERIFY(tab->poll_timer()->isActive());
        QVERIFY(contract::call(tab.get(), keys::contract::kShutdown));
        QVERIFY(!tab->poll_timer()->isActive());
        // Stopping the timer is not enough: a call made after the shutdown must do nothing either,
        // so the counter stays at 0.
        tab->check_faxes();
        QCOMPARE(tab->ticks(), 0);
    }
};

// The test class with its Q_OBJECT is defined in this source file, so the generated moc code has
// to be included after it, or its meta-object would be missing at link time.
QTEST_MAIN(TestFaxTab)
#include "test_fax_tab.moc"
