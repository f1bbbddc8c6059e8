/*
 * Drives the patient container and the tabbed patient window through their public calls, with a
 * fake HTTP server giving the records. Spy pages and stub windows, registered once in the
 * Registry, write what is asked of them into the globals of the anonymous namespace; requests to
 * open a viewer land in the fixture's list. Before each test those logs are emptied and the
 * default routes set again, and afterwards the workers must come to rest. Records are read on
 * workers, so a test that needs a card waits for it through the event loop before looking at
 * labels or buttons.
 */
#include "core/clock.h"
#include "core/session/config.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/registry.h"
#include "core/session/secret_store.h"
#include "core/net/servcon.h"
#include "core/registry_keys.h"
#include "core/viewer_open.h"
#include "core/messages.h"
#include "core/ui/load_slot.h"
#include "core/worker_keeper.h"
#include "patient/window/edit_patient.h"
#include "archive/search/record_search_dialog.h"
#include "patient/window/patient_container.h"
#include "patient/window/patient_files.h"
#include "patient/window/patshow.h"
#include "tests/support/fakeserver.h"

#include <QAction>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QWebEngineView>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// One log for all spy pages, so a comparison also checks the order in which the container calls
// them. Tests clear it midway to look at a single step.
QStringList g_calls;

// Stands in for a later page: records what the container asks of it.
class SpyPage : public QWidget {
    Q_OBJECT
public:
    SpyPage(const QString& key, QWidget* parent) : QWidget(parent), key_(key) {}
    // Q_INVOKABLE makes the method callable by name on a plain QWidget. toString() gives an empty
    // string for a JSON number, so an entry "set 77/77" also shows that both keys arrived as text.
    Q_INVOKABLE void set_patient(const QJsonObject& p)
    {
        g_calls << key_ + " set " + p.value("patnum").toString() + "/" + p.value("nr").toString();
    }
    Q_INVOKABLE void load() { g_calls << key_ + " load"; }

private:
    QString key_;
};

// Arguments and key of the last stub window built. An empty key after a click means that none of
// the registered windows was asked for.
QVariantMap g_window_args;
QString g_window_key;

// Mixes filled fields with the kinds of empty the card must recognise: the text "None" as phone
// and blanks as remarks. The number is numeric and the birthday has a time part.
const QJsonObject kErika{{"patnum", 42},          {"name", "Muster"},          {"prename", "Erika"},
                         {"title", "Dr."},        {"birthday", "1970-12-16T00:00:00"}, {"insurance", "AOK"},
                         {"street", "Hauptstr. 1"}, {"location", "12345 Berlin"}, {"phone", "None"},
                         {"mobil", "0170 123"},   {"mail", "erika@example.org"}, {"desc", "  "}};

// The card of tab `index` once the tab's record came (it is read on a
// worker); null when it did not come.
PatientCard* opened_card(PatShow& w, int index)
{
    PatientCard* card = nullptr;
    // qWaitFor runs the event loop, which the worker's answer needs to be delivered. Its result is
    // dropped because the null card already tells the caller of a timeout.
    QTest::qWaitFor([&] { return (card = w.card(index)) != nullptr; }, 10000);
    return card;
}

} // namespace

// QtTest runs the private slots: initTestCase and cleanupTestCase once, init and cleanup around
// each test and each row of its data.
class TestPatientWindow : public QObject {
    Q_OBJECT

    FakeServer server;
    // The day before Erika's birthday on 16 December, so her age is still 55 while somebody born
    // on 15 December 1970 turns 56.
    FixedClock fixed{QDateTime(QDate(2026, 12, 15), QTime(9, 0))};
    QList<viewer::OpenRequest> opened;

private Q_SLOTS:
    void initTestCase()
    {
        // The server must run first, since init() takes its base URL for the configuration.
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        set_clock(&fixed);
        // Place and document requests are collected here instead of opening a viewer; init()
        // empties the list.
        viewer::set_opener([this](const viewer::OpenRequest& r) { opened.append(r); });
        // The key is copied per round because the factory lambda keeps it beyond the loop. Entries
        // with an empty key get no spy page.
        for (const QString key : patient_container::page_keys())
            if (!key.isEmpty())
                Registry::instance().add(Host::PatientPage, key, [key](QWidget* parent, const QVariantMap&) {
                    return new SpyPage(key, parent);
                });
        using namespace keys::window;
        // The record search is registered too, though the container is expected to open its own
        // dialog: a request through the Registry would then show up in g_window_key.
        for (const keys::Key key : {kRecordSearch, kBatchAi, kDocumentShare, kSmsSend, kEmailSend}) {
            const QString k = key;
            Registry::instance().add(Host::Window, k, [k](QWidget* parent, const QVariantMap& args) {
                // Noted while the window is built, so a test can compare right after the click.
                g_window_key = k;
                g_window_args = args;
                return new QWidget(parent);
            });
        }
    }

    void cleanupTestCase()
    {
        // The clock is a member of this object, so the global pointer to it is taken back before
        // the object goes.
        set_clock(nullptr);
        Registry::instance().clear();
    }

    void init()
    {
        // Reset comes before the update, so that the base URL is set on a fresh configuration and
        // nothing changed by an earlier test remains.
        config::reset_for_tests();
        // Answers kept from an earlier test may belong to routes that differed.
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        server.resetRoutes();
        server.clearLog();
        // Defaults for every test: no documents for any patient, Erika as number 42, and an empty
        // object for 99, which stands for an unknown number. Tests replace single routes
        // afterwards.
        server.onRegex("GET", "patfiles/.*").reply(Reply::json(QJsonArray{}));
        server.on("POST", "color-tags/items/bulk", Reply::json(QJsonObject{}));
        server.on("GET", "patientnum/42", Reply::json(kErika));
        server.on("GET", "patientnum/99", Reply::json(QJsonObject{}));
        g_calls.clear();
        g_window_key.clear();
        g_window_args.clear();
        opened.clear();
    }

    // A worker still running would reach into the next test, whose init() changes configuration,
    // routes and logs.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5))); }

    void overflowRule_data()
    {
        // Button widths, index of the active button, width of the whole bar, and the indices
        // expected to move into the menu.
        QTest::addColumn<QList<int>>("widths");
        QTest::addColumn<int>("active");
        QTest::addColumn<int>("bar");
        QTest::addColumn<QList<int>>("hidden");
        // margins 15 + 15, tools 100, spacing 10: available = bar - 140
        QTest::newRow("all fit exactly") << QList<int>{50, 50, 50} << 0 << 320 << QList<int>{};
        // Each button takes its width plus one spacing: three times 60 is 180, just what a bar of
        // 320 leaves. At 319 there are 179, so the last one goes.
        QTest::newRow("one too many") << QList<int>{50, 50, 50} << 0 << 319 << QList<int>{2};
        // 120 are available. The active third button takes 60 beforehand, the first takes the
        // other 60, and the second is left out.
        QTest::newRow("active last stays") << QList<int>{50, 50, 50} << 2 << 260 << QList<int>{1};
        // The second button does not fit, so the small third stays hidden too.
        QTest::newRow("first misfit ends the pass") << QList<int>{50, 90, 10} << 0 << 240 << QList<int>{1, 2};
        // Only 10 are available and the active button needs 90; it is shown all the same.
        QTest::newRow("only the active one") << QList<int>{80, 80, 80} << 1 << 150 << QList<int>{0, 2};
    }
    void overflowRule()
    {
        QFETCH(QList<int>, widths);
        QFETCH(int, active);
        QFETCH(int, bar);
        QFETCH(QList<int>, hidden);
        // The numbers after the bar width are the left and right margin, the tools button and the
        // spacing, which make up the 140 the data rows reckon with.
        const auto fit = patient_container::fit_bar(widths, active, bar, 15, 15, 100, 10);
        QCOMPARE(fit.overflow, hidden);
        QVERIFY(fit.visible[active]);
        // The two results must agree: a button is either visible or in the overflow, with no index
        // in both or in neither.
        for (int i = 0; i < widths.size(); ++i)
            QCOMPARE(fit.visible[i], !hidden.contains(i));
    }

    void barOverflowsIntoToolsMenu()
    {
        PatientContainerTabUI c;
        c.resize(1600, 500);
        c.show();
        // The bar is laid out and its buttons become visible with the window, and isVisible() is
        // false for children of a window not shown.
        QVERIFY(QTest::qWaitForWindowExposed(&c));
        // The caption follows the resize through the event loop, hence the retrying compare here
        // and after the later resizes.
        QTRY_COMPARE(c.tools_button()->text(), QString("Werkzeuge ▾"));
        QVERIFY(c.overflow().isEmpty());

        c.resize(420, 500);
        QTRY_COMPARE(c.tools_button()->text(), QString("Mehr ▾"));
        const QList<QPushButton*> hidden = c.overflow();
        QVERIFY(!hidden.isEmpty());
        // Buttons are fitted from the left, so the last page is among the first to go and the
        // first page keeps its button.
        QVERIFY(hidden.contains(c.page_buttons().last())); // "Impfpass"
        QVERIFY(c.page_buttons().first()->isVisible());

        QMenu* menu = c.build_tools_menu();
        const QList<QAction*> actions = menu->actions();
        // Hidden pages come first in bar order, then one separator, then the three tools.
        QCOMPARE(actions.size(), hidden.size() + 1 + 3);
        for (int i = 0; i < hidden.size(); ++i)
            QCOMPARE(actions[i]->text(), hidden[i]->text());
        QVERIFY(actions[hidden.size()]->isSeparator());
        QCOMPARE(actions.last()->text(), QString("Unterlagen anfordern …"));

        // Choosing a hidden page from the menu shows it and its button.
        actions[hidden.indexOf(c.page_buttons().last())]->trigger();
        QCOMPARE(c.current_page(), int(PatientContainerTabUI::Vaccinations));
        QVERIFY(c.page_buttons().last()->isVisible());
        // There is a load without a "set" before it, because this container was never given a
        // patient.
        QCOMPARE(g_calls, QStringList{"PatientVaccinationTabUI load"});

        // With room again the buttons return and the caption changes back, although the active
        // page is now the last one.
        c.resize(1600, 500);
        QTRY_COMPARE(c.tools_button()->text(), QString("Werkzeuge ▾"));
        for (QPushButton* b : c.page_buttons())
            QVERIFY(b->isVisible());
    }

    void setPatientFansOut()
    {
        PatientContainerTabUI c;
        // The number stands under "nr" alone; set_patient() has to fill in "patnum" itself.
        QJsonObject record{{"nr", "77"}, {"name", "Nur Nr"}};
        c.set_patient(record);
        // The caller's record carries the number under both keys.
        QCOMPARE(record.value("patnum").toString(), QString("77"));
        QCOMPARE(record.value("nr").toString(), QString("77"));
        QCOMPARE(c.patnum(), QString("77"));
        // The document list is no spy page. It shows that it got the patient by asking for the
        // files, which happens in the background.
        QVERIFY(server.waitForRequestsTo("GET", "/patfiles/77", 1));
        // Eight pages, each told once and in this order, and no load yet as none of them has been
        // opened.
        QCOMPARE(g_calls, (QStringList{"PatientFormTabUI set 77/77", "PatientEmailTabUI set 77/77",
                                       "PatientRecordTabUI set 77/77", "PatientNotesTabUI set 77/77",
                                       "PatientHomeVisitTabUI set 77/77", "PatientReminderTabUI set 77/77",
                                       "PatientTimelineTabUI set 77/77", "PatientVaccinationTabUI set 77/77"}));

        // Pages that load on show, and the timeline reloads on a new patient while shown.
        g_calls.clear();
        // Reminders and timeline load when shown. The call for the notes in between leaves the
        // current page at the reminders and adds no entry.
        c.show_patient_reminders();
        c.show_patient_notes(); // never shown
        QCOMPARE(c.current_page(), int(PatientContainerTabUI::Reminders));
        c.show_patient_timeline();
        QCOMPARE(g_calls, (QStringList{"PatientReminderTabUI load", "PatientTimelineTabUI load"}));
        g_calls.clear();
        c.set_patient(QJsonObject{{"patnum", 78}});
        // Eight pages are told of patient 78, then the visible timeline loads: nine entries, with
        // the load last, so that it works on the new patient.
        QCOMPARE(g_calls.size(), 9);
        QCOMPARE(g_calls.last(), QString("PatientTimelineTabUI load"));

        // An empty record changes nothing for the pages.
        g_calls.clear();
        // An empty record must neither reach the pages nor wipe the number, so 78 stays.
        c.set_patient(QJsonObject{});
        QVERIFY(g_calls.isEmpty());
        QCOMPARE(c.patnum(), QString("78"));
    }

    void toolsLabel_data()
    {
        QTest::addColumn<QJsonObject>("patient");
        QTest::addColumn<QString>("label");
        QTest::newRow("names") << QJsonObject{{"patnum", "42"}, {"name", "Muster"}, {"prename", "Erika"}}
                               << "Muster, Erika (Nr. 42)";
        // Without "patnum" the number is taken from "nr", here as a JSON number. A missing first
        // name leaves no comma behind.
        QTest::newRow("by nr") << QJsonObject{{"nr", 42}, {"name", "Muster"}} << "Muster (Nr. 42)";
        QTest::newRow("first name only") << QJsonObject{{"patnum", 42}, {"prename", "Erika"}} << "Erika (Nr. 42)";
        // The record belongs to 41 while the label is asked for 42; its name must not appear
        // beside another patient's number.
        QTest::newRow("other patient") << QJsonObject{{"patnum", "41"}, {"name", "Muster"}} << "Patient Nr. 42";
        QTest::newRow("no names") << QJsonObject{{"patnum", "42"}} << "Patient Nr. 42";
    }
    void toolsLabel()
    {
        QFETCH(QJsonObject, patient);
        QFETCH(QString, label);
        QCOMPARE(patient_container::tools_label(42, patient), label);
    }

    void toolsEntriesNeedANumber()
    {
        PatientContainerTabUI c;
        // Text that is no number: the menu can still be built, but its entry must open no window.
        c.set_patnum("abc");
        c.build_tools_menu()->actions().first()->trigger();
        QVERIFY(g_window_key.isEmpty());

        c.set_patient(QJsonObject{{"patnum", "42"}, {"name", "Muster"}, {"prename", "Erika"}});
        // The record search is the container's own window, opened again it is raised.
        const auto search_entry = [&c] {
            // Looks the entry up by its text in a newly built menu, since pages hidden from the
            // bar would shift the positions.
            for (QAction* a : c.build_tools_menu()->actions())
                if (a->text() == QString("Akte durchsuchen …"))
                    return a;
            // The cast gives both returns the type QAction*, which the lambda's return type is
            // deduced from.
            return static_cast<QAction*>(nullptr);
        };
        QVERIFY(search_entry());
        search_entry()->trigger();
        QVERIFY(g_window_key.isEmpty());
        const QList<RecordSearchDialog*> searches = c.findChildren<RecordSearchDialog*>();
        QCOMPARE(searches.size(), 1);
        QCOMPARE(searches[0]->patnum(), QString("42"));
        QCOMPARE(searches[0]->label(), QString("Muster, Erika (Nr. 42)"));
        search_entry()->trigger();
        // Comparing the lists of pointers shows that it is the very same dialog, not a second one
        // in its place.
        QCOMPARE(c.findChildren<RecordSearchDialog*>(), searches);
        // Documents found open through the document list.
        server.on("GET", "fileinfo/a b.pdf", Reply::json(QJsonObject{{"file", "a b.pdf"}, {"client", "Labor"}}));
        opened.clear();
        searches[0]->open_entry({{"kind", "document"}, {"file", "a b.pdf"}}, "05.11.2024 · Laborbefund");
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened[0].file, QString("a b.pdf"));
        searches[0]->close();

        // The last entry asks the patient for documents, so the share window is told "upload" and
        // gets number and label from the container.
        c.build_tools_menu()->actions().last()->trigger();
        QCOMPARE(g_window_key, QString(keys::window::kDocumentShare));
        QCOMPARE(g_window_args.value("patnum").toLongLong(), 42);
        QCOMPARE(g_window_args.value("kind").toString(), QString("upload"));
        QCOMPARE(g_window_args.value("label").toString(), QString("Muster, Erika (Nr. 42)"));
    }

    void cardLines_data()
    {
        QTest::addColumn<QJsonObject>("record");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("birth");
        // On 15 December 2026 the difference in years is 56, less one because the birthday is
        // still to come: 55.
        QTest::newRow("birthday tomorrow") << kErika << "Dr. Erika Muster (42)" << "* 16.12.1970 (55)";
        // The text "null" counts as no title. The record has no number here, so the one in the
        // name line comes from the second argument.
        QTest::newRow("birthday today, no title")
            << QJsonObject{{"name", "Muster"}, {"prename", "Erika"}, {"title", "null"}, {"birthday", "1970-12-15"}}
            << "Erika Muster (42)" << "* 15.12.1970 (56)";
        // A birthday that cannot be read is shown as it came, without an age.
        QTest::newRow("unreadable birthday") << QJsonObject{{"name", "M"}, {"birthday", "irgendwann"}} << "M (42)"
                                             << "* irgendwann";
        // A JSON null leaves the whole line empty, without the leading asterisk.
        QTest::newRow("no birthday") << QJsonObject{{"name", "M"}, {"birthday", QJsonValue()}} << "M (42)" << "";
    }
    void cardLines()
    {
        QFETCH(QJsonObject, record);
        QFETCH(QString, name);
        QFETCH(QString, birth);
        // The day is passed in, so the ages depend on this argument alone.
        const auto lines = patshow::card_lines(record, "42", fixed.today());
        QCOMPARE(lines.name, name);
        QCOMPARE(lines.birth, birth);
    }

    void knownAndUnknownPatient()
    {
        PatShow w("42");
        QCOMPARE(w.windowTitle(), QString("Kalvoria - Patienten Viewer"));
        QCOMPARE(w.tabs()->count(), 1);
        // The tab is there at once; its content comes with the record.
        QCOMPARE(w.tabs()->tabText(0), QString("Patient 42"));
        // The event loop has not run since the window was made, so the answer cannot have been
        // taken in yet.
        QCOMPARE(w.load_slot(0)->text(), LoadSlot::loading_text());
        QVERIFY(!w.container(0));
        PatientCard* card = opened_card(w, 0);
        QVERIFY(card);
        QCOMPARE(w.tabs()->tabText(0), QString("Muster, Erika"));
        QCOMPARE(card->label("name")->text(), QString("Dr. Erika Muster (42)"));
        QCOMPARE(card->label("birth")->text(), QString("* 16.12.1970 (55)"));
        QCOMPARE(card->label("insurance")->text(), QString("AOK"));
        QCOMPARE(card->label("phone")->text(), QString()); // "None" counts as empty
        // The window is not shown in this test, so isVisible() would be false for everything;
        // isHidden() tells what the card itself has hidden.
        QVERIFY(card->phone_icon()->isHidden());
        QVERIFY(!card->sms_button()->isHidden());
        QVERIFY(!card->mail_button()->isHidden());
        QVERIFY(!card->map_button()->isHidden());
        // Remarks of blanks alone count as none.
        QVERIFY(card->remarks_box()->isHidden());
        // Plain text keeps Qt from rendering markup that a name might contain.
        QCOMPARE(card->label("name")->textFormat(), Qt::PlainText);
        QCOMPARE(w.container(0)->patnum(), QString("42"));
        QVERIFY(card->load_slot()->isHidden());
        // One read of the record per opening: label, container and card share it.
        QCOMPARE(server.requestsTo("GET", "/patientnum/42").size(), 1);

        w.open_new("99");
        QCOMPARE(w.tabs()->count(), 2);
        QCOMPARE(w.tabs()->currentIndex(), 1);
        QVERIFY(opened_card(w, 1));
        QCOMPARE(w.tabs()->tabText(1), QString("Patient 99"));
        // The server knew nothing about 99, so the container works with the bare number, as text
        // under both keys.
        QCOMPARE(w.container(1)->patient(), (QJsonObject{{"nr", "99"}, {"patnum", "99"}}));
        QCOMPARE(w.card(1)->label("name")->text(), QString());
        QVERIFY(w.card(1)->map_button()->isHidden());
        QVERIFY(w.card(1)->load_slot()->isHidden()); // an unknown number is no failed read

        // Opening the same patient again adds another tab; "&" is not a mnemonic.
        server.on("GET", "patientnum/43", Reply::json(QJsonObject{{"patnum", 43}, {"name", "Meier & Co"},
                                                                  {"prename", QJsonValue()}}));
        w.open_new("43");
        QTRY_COMPARE_WITH_TIMEOUT(w.tabs()->tabText(2), QString("Meier && Co, "), 10000);
    }

    // A read that failed: said as before, the tab opens with its pages, the
    // card gives the reason with "Erneut laden", which fills card, label and
    // pages. A tab closed while its read runs takes no answer.
    void failedReadCanBeRepeated()
    {
        QList<msg::Request> said;
        // Takes the place of the message box, which would otherwise wait for a click, and answers
        // with Ok.
        msg::set_hook([&said](const msg::Request& r) {
            said << r;
            return QMessageBox::Ok;
        });
        // The destructor removes the hook even when a failing check leaves the test early; the
        // hook refers to the local list and must not outlive it.
        struct Unhook {
            ~Unhook() { msg::set_hook(nullptr); }
        } unhook;
        server.on("GET", "patientnum/42", Reply::error(500, "kaputt"));
        PatShow w("42");
        PatientCard* card = opened_card(w, 0);
        QVERIFY(card);
        QCOMPARE(said.size(), 1);
        QCOMPARE(said[0].text, QString("Patient 42 konnte nicht geladen werden: kaputt"));
        QCOMPARE(w.tabs()->tabText(0), QString("Patient 42"));
        QCOMPARE(w.container(0)->patient(), (QJsonObject{{"nr", "42"}, {"patnum", "42"}}));
        QCOMPARE(card->load_slot()->state(), LoadSlot::State::Failed);
        QCOMPARE(card->load_slot()->text(), QString("kaputt"));

        server.on("GET", "patientnum/42", Reply::json(kErika));
        // Makes sure that the retry asks the server and meets the new route.
        servcon::invalidate_cache();
        card->load_slot()->retry_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(card->label("name")->text(), QString("Dr. Erika Muster (42)"), 10000);
        QVERIFY(card->load_slot()->isHidden());
        QCOMPARE(w.tabs()->tabText(0), QString("Muster, Erika"));
        QCOMPARE(w.container(0)->patient().value("name").toString(), QString("Muster"));
        // Still the one message of the failed read; the successful repeat says nothing.
        QCOMPARE(said.size(), 1);

        Reply slow = Reply::json(kErika);
        // Long enough that the tab is closed while its read is still running.
        slow.delayMs = 800;
        server.on("GET", "patientnum/43", slow);
        w.open_new("43");
        QCOMPARE(w.tabs()->count(), 2);
        w.close_current_tab(1);
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
        // Once the worker is done, its answer may still wait in the event loop. Running the loop
        // shows that it neither brings the tab back nor changes another one.
        QTest::qWait(50);
        QCOMPARE(w.tabs()->count(), 1);
        QCOMPARE(w.tabs()->tabText(0), QString("Muster, Erika"));
        QCOMPARE(said.size(), 1);
    }

    void cardButtons()
    {
        PatShow w("42");
        PatientCard* card = opened_card(w, 0);
        QVERIFY(card);
        card->map_button()->click();
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened[0].kind, viewer::OpenRequest::Kind::Place);
        // Street and location are joined, with a plus for each blank.
        QCOMPARE(opened[0].address, QString("Hauptstr.+1+12345+Berlin"));
        QCOMPARE(opened[0].label, QString("Dr. Erika Muster (42)"));
        QVERIFY(!opened[0].right);

        card->sms_button()->click();
        QCOMPARE(g_window_key, QString(keys::window::kSmsSend));
        QCOMPARE(g_window_args.value("mobil").toString(), QString("0170 123"));
        card->mail_button()->click();
        QCOMPARE(g_window_key, QString(keys::window::kEmailSend));
        QCOMPARE(g_window_args.value("toemail").toString(), QString("erika@example.org"));
    }

    void closingTabs()
    {
        PatShow w("42");
        w.show();
        // Makes the tabs 42, 99 and 42, so that one in the middle can be closed.
        w.open_new("99");
        w.open_new("42");
        QVERIFY(opened_card(w, 2));
        QVERIFY(opened_card(w, 1));
        // A QPointer turns null when its object is destroyed, which lets the test see the deletion
        // without touching freed memory.
        QPointer<PatientContainerTabUI> first = w.container(0);
        QPointer<PatientContainerTabUI> second = w.container(1);
        QPointer<PatientTabUI> list = second->patwidget;
        w.close_current_tab(1);
        QCOMPARE(w.tabs()->count(), 2);
        QVERIFY(second.isNull()); // destroyed, its list with it: nothing keeps polling
        QVERIFY(list.isNull());
        QVERIFY(w.isVisible());

        // Shortcuts need an active window, otherwise Ctrl+W would go nowhere.
        QVERIFY(QTest::qWaitForWindowActive(&w));
        w.tabs()->setCurrentIndex(1);
        QTest::keyClick(&w, Qt::Key_W, Qt::ControlModifier); // Ctrl+W on another tab removes only it
        QCOMPARE(w.tabs()->count(), 1);
        // Without an index the current tab is closed. It is the last one, so the window goes with
        // it.
        w.close_current_tab();
        QVERIFY(w.isHidden());
        QVERIFY(first.isNull());
        QCOMPARE(w.tabs()->count(), 0);
    }

    void showPatientReusesOpenWindow()
    {
        show_patient("42");
        QPointer<PatShow> w = patient_window();
        QVERIFY(w && w->isVisible());
        // A second call adds a tab to the open window instead of making another one.
        show_patient("99");
        QCOMPARE(patient_window(), w.data());
        QCOMPARE(w->tabs()->count(), 2);
        w->close();
        show_patient("42");
        // Holds whether the closed window is already deleted, which makes w null, or still exists:
        // the new one must be different.
        QVERIFY(patient_window() != w.data());
        QCOMPARE(patient_window()->tabs()->count(), 1);
        // Nothing else in the test owns the window, and it must not stay open for the tests that
        // follow.
        delete patient_window();
    }

    void saveRefreshesTheCardsOfThePatient()
    {
        PatShow w("42");
        w.open_new("42");
        QVERIFY(opened_card(w, 0) && opened_card(w, 1));
        QJsonObject changed = kErika;
        changed.insert("phone", "030 555");
        server.on("PATCH", "patient/42", Reply::json(changed));

        // The editor closes itself (and is deleted) once its save is stored.
        QPointer<EditPatient> editor = qobject_cast<EditPatient*>(w.card(0)->open_editor());
        QVERIFY(editor);
        QTRY_VERIFY_WITH_TIMEOUT(editor->found(), 10000); // the editor reads the record on a worker
        editor->line("phone")->setText("030 555");
        // Changed after the editor has read the old record and before the save, so a card that
        // reads again also gets the new number.
        server.on("GET", "patientnum/42", Reply::json(changed));
        editor->save();
        // The QPointer is null once the editor has deleted itself, so either a gone editor or one
        // no longer saving ends the wait.
        QTRY_VERIFY_WITH_TIMEOUT(!editor || !editor->saving(), 10000);
        QCOMPARE(server.requestsTo("PATCH", "/patient/42").size(), 1);
        // The phone was "None" before, which kept its icon hidden; text and icon must both follow
        // the save.
        QTRY_COMPARE_WITH_TIMEOUT(w.card(0)->label("phone")->text(), QString("030 555"), 10000);
        QVERIFY(!w.card(0)->phone_icon()->isHidden());
        // The other tab of the same patient shows the save too.
        QCOMPARE(w.card(1)->label("phone")->text(), QString("030 555"));
        // One editor per patient: the card's button brings the open one forward.
        auto* again = qobject_cast<EditPatient*>(w.card(1)->open_editor());
        QVERIFY(again);
        QCOMPARE(w.card(1)->open_editor(), again);
        again->close();
    }

    void webTabStartPage()
    {
        // An address that is not a web address must be passed over in favour of one that is.
        QVERIFY(write_json_file(i18n::settings_file(), QJsonObject{{"web_start_page", "file:///etc/passwd"}}));
        QVERIFY(patshow::web_start_page().scheme().startsWith("http")); // only web addresses
        server.on("GET", "start", Reply::raw("<html><title>Start</title></html>", "text/html"));
        QVERIFY(write_json_file(i18n::settings_file(), QJsonObject{{"web_start_page", server.url("start")}}));
        QCOMPARE(patshow::web_start_page(), QUrl(server.url("start")));

        PatShow w("42");
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // A double click on a tab opens no web tab; beside the tabs it does.
        QTabBar* bar = w.tabs()->tabBar();
        // The window has to be on screen for this, as the click is aimed at the rectangle of the
        // laid out tab.
        QTest::mouseDClick(bar, Qt::LeftButton, {}, bar->tabRect(0).center());
        QCOMPARE(w.tabs()->count(), 1);
        // A point 40 pixels right of the bar at half its height, in the coordinates of the tab
        // widget, because the click there goes to the widget and not to the bar.
        const QPoint beside = bar->mapTo(w.tabs(), QPoint(bar->width() + 40, bar->height() / 2));
        QTest::mouseDClick(w.tabs(), Qt::LeftButton, {}, beside);
        QCOMPARE(w.tabs()->count(), 2);
        QCOMPARE(w.tabs()->tabText(1), server.url("start"));
        QVERIFY(qobject_cast<QWebEngineView*>(w.tabs()->widget(1)));
        // The engine loads the page in the background and may take a while to start, hence the
        // long limit.
        QTRY_VERIFY_WITH_TIMEOUT(!server.requestsTo("GET", "/start").isEmpty(), 15000);
        w.close_current_tab(1);
        QCOMPARE(w.tabs()->count(), 1);
    }
};

int main(int argc, char** argv)
{
    // The web tab's engine: shared GL contexts before the application, and
    // no sandbox where tests run as root.
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // Made after the application and so destroyed before it, along with the server and whatever
    // else it holds.
    TestPatientWindow t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_patient_window.moc"
