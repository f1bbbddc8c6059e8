// The task tab against the fake server: filters, order, the card's buttons
// by origin, the write bodies and their answers, refreshes and the origin
// actions that open documents.
#include "core/clock.h"
#include "core/edit/delete_once.h"
#include "core/edit/record_edit.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "core/time/datetime.h"
#include "core/ui/dialogs.h"
#include "core/viewer_open.h"
#include "core/worker_keeper.h"
#include "organisation/tasks/task_dialog.h"
#include "organisation/tasks/task_rules.h"
#include "organisation/tasks/task_tab.h"
#include "tests/support/fakeserver.h"
#include "tests/support/unanswered_write.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMutex>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QSignalSpy>

using namespace quendal;
using namespace quendal::tasks;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// The "now" of the whole test, both for the fixed clock and for the rules called directly.
// Deadlines are chosen around it: 08:59 on the same day is already overdue.
const QDateTime kNow = dates::clock_time(QDate(2026, 3, 2), QTime(9, 0));

// Takes the extra members by value and adds to its own copy. The id and title arguments win over
// keys of the same name in it.
QJsonObject task(int id, const QString& title, QJsonObject more = {})
{
    more.insert("id", id);
    more.insert("title", title);
    return more;
}

// What the fake server holds as its task list. The test and the request handlers both touch it, so
// each access takes the mutex. A handler reads it anew for each request, which lets a test change
// the answer without setting another route.
struct Store {
    QMutex mutex;
    QJsonArray tasks;
    int delay_ms = 0;
};

} // namespace

class TestTaskTab : public QObject {
    Q_OBJECT
    FakeServer server;
    FixedClock fixed{kNow};
    // Shared, because the request handlers keep their own reference to it; they stay valid
    // whatever becomes of this member.
    std::shared_ptr<Store> store = std::make_shared<Store>();
    QList<msg::Request> boxes;
    QList<viewer::OpenRequest> opened;
    // Plays the user for modal dialogs: a test puts in a function that fills the dialog and
    // returns its result. While it is empty, each dialog counts as cancelled.
    std::function<int(QDialog*)> modal;

    void set_tasks(const QJsonArray& tasks)
    {
        QMutexLocker lock(&store->mutex);
        store->tasks = tasks;
    }

    // Builds a tab and waits for its first load, at most five seconds; on a timeout it gives null,
    // so callers check the pointer first. The spy is attached after the constructor, which works
    // because the load ends later, in the event loop. A failed read also ends in tasksLoaded, so a
    // tab can come back with no tasks.
    std::unique_ptr<TaskTabUI> make_tab()
    {
        auto tab = std::make_unique<TaskTabUI>();
        QSignalSpy loaded(tab.get(), &TaskTabUI::tasksLoaded);
        if (!loaded.wait(5000))
            return nullptr;
        return tab;
    }

    // Runs an action that should lead to a new read of the list and waits for its end. wait()
    // counts only signals that arrive while it runs, so the load must not already finish inside
    // the action.
    static bool refreshed(TaskTabUI& tab, const std::function<void()>& action)
    {
        QSignalSpy loaded(&tab, &TaskTabUI::tasksLoaded);
        action();
        return loaded.wait(5000);
    }

    // Titles in the order on screen. A row without a task, the placeholder, appears as "<leer>",
    // so an empty list and a list with only the placeholder can be told apart.
    static QStringList titles(const TaskTabUI& tab)
    {
        QStringList out;
        for (int i = 0; i < tab.list()->count(); ++i) {
            const QJsonObject t = TaskTabUI::task_of(tab.list()->item(i));
            out << (t.isEmpty() ? QString("<leer>") : t.value("title").toString());
        }
        return out;
    }

    // Button texts in the order they were added to the card. The patient link is a push button as
    // well and is left out, since it does not depend on the task's origin.
    static QStringList buttons(QWidget* card)
    {
        QStringList out;
        for (QPushButton* b : card->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly))
            if (b->objectName() != "patientLink")
                out << b->text();
        return out;
    }

    // Searches the card at any depth and gives the first button with this text, or null if there
    // is none. The result belongs to the card and goes with it when the list is rebuilt.
    static QPushButton* button(QWidget* card, const QString& text)
    {
        for (QPushButton* b : card->findChildren<QPushButton*>())
            if (b->text() == text)
                return b;
        return nullptr;
    }

    QWidget* card_of(TaskTabUI& tab, int row) { return tab.list()->itemWidget(tab.list()->item(row)); }

private Q_SLOTS:
    void initTestCase()
    {
        set_clock(&fixed);
        // One hour, far longer than a test runs, so the timer adds no reads of its own to the
        // counted requests. The one test about ticks sets a short interval itself.
        set_interval_override("tasks.REFRESH_INTERVAL", 3600 * 1000);
        QVERIFY(server.start());
        server.addUser("mfa", "pw");
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("mfa"));
        // Each message box is recorded and answered with Yes, so the question before a delete is
        // confirmed without a window.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Yes;
        });
        viewer::set_opener([this](const viewer::OpenRequest& r) { opened << r; });
        dialogs::set_modal_hook([this](QDialog* d) { return modal ? modal(d) : int(QDialog::Rejected); });
    }

    void cleanupTestCase() { set_clock(nullptr); }

    // Qt Test calls this before each test and before each data row, so routes, request log,
    // recorded boxes and stored tasks start fresh. Without clearing the log, the request counts
    // would include earlier rows.
    void init()
    {
        server.resetRoutes();
        server.clearLog();
        boxes.clear();
        opened.clear();
        modal = nullptr;
        // Set again each time because filters() changes the role.
        config::set_user({{"id", "7"}, {"username", "mfa1"}, {"role", "mfa"}});
        // The handler below captures this local copy of the shared pointer and needs no access to
        // the test object.
        auto s = store;
        {
            QMutexLocker lock(&s->mutex);
            s->tasks = {};
            s->delay_ms = 0;
        }
        server.on("GET", "users/all", Reply::json(QJsonArray{
            QJsonObject{{"id", 1}, {"prename", "Eva"}, {"name", "Berger"}, {"role", "arzt"}},
            QJsonObject{{"id", 2}, {"prename", "Tom"}, {"name", "Kern"}, {"role", "mfa"}},
            QJsonObject{{"id", 3}, {"prename", "Lea"}, {"name", "Schalt"}, {"role", "mfa"}}}));
        // The groups cover three ways of belonging. User 7 is a member of Labor, is in no way part
        // of Empfang, and reaches ÄRZTE, whose member list is empty, through the role "arzt"
        // alone.
        server.on("GET", "groups/all", Reply::json(QJsonArray{
            QJsonObject{{"id", 10}, {"name", "Labor"}, {"members", QJsonArray{7, 2}}},
            QJsonObject{{"id", 11}, {"name", "ÄRZTE"}, {"is_role_group", true}, {"members", QJsonArray{}}},
            QJsonObject{{"id", 12}, {"name", "Empfang"}, {"members", QJsonArray{3}}}}));
        // The delay is read together with the tasks when the request arrives. Changing delay_ms
        // later leaves an answer already on its way as it is.
        server.on("GET", "tasks/all", [s](const RecordedRequest&) {
            QMutexLocker lock(&s->mutex);
            return Reply::json(s->tasks).withDelay(s->delay_ms);
        });
        server.onRegex("PATCH", "tasks/(\\d+)").reply(Reply::json(QJsonObject{{"ok", true}}));
        server.onRegex("DELETE", "tasks/(\\d+)").reply(Reply::raw("", "application/json", 200));
        // The default answer carries an id, which the tab takes as the task having been created.
        // Tests for an unconfirmed create replace this route.
        server.on("POST", "tasks", Reply::json(QJsonObject{{"id", 99}}, 201));
    }

    // The status and assignment columns go straight into the combo boxes as an index, so the enum
    // values have to follow the order of the entries. Index 0 stands for no restriction.
    void filters_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("assignment");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("shown");
        // "Erledigt alt" has the oldest deadline and is still missing, since a finished task is
        // not overdue. "Kaputte Frist" is missing because "bald" gives no date to compare.
        QTest::newRow("overdue") << "mfa" << int(Overdue) << 0 << "" << QStringList{"Offen alt", "Ohne Status alt"};
        // A task without a status counts as open, but "klein offen" is not shown: its "offen" does
        // not match the word "Offen".
        QTest::newRow("open, missing status counts") << "mfa" << int(Open) << 0 << ""
                                                   << QStringList{"Ohne Status alt", "Gruppe Labor", "Rolle", "Meins erstellt",
                                                                  "JSON-Text", "Ohne Frist", "Kaputte Frist"};
        QTest::newRow("in progress") << "mfa" << int(InProgress) << 0 << "" << QStringList{"Offen alt"};
        QTest::newRow("assigned to me as mfa") << "mfa" << 0 << int(AssignedToMe) << ""
                                               << QStringList{"Gruppe Labor", "JSON-Text"};
        // Compared with the row above, only the role differs. It brings in "Rolle", which is
        // assigned to group 11, given there as the text "11".
        QTest::newRow("assigned to me as arzt: role group") << "arzt" << 0 << int(AssignedToMe) << ""
                                                            << QStringList{"Gruppe Labor", "Rolle", "JSON-Text"};
        QTest::newRow("created by me") << "mfa" << 0 << int(CreatedByMe) << "" << QStringList{"Meins erstellt"};
        // The search sees the birth date as it is displayed: 14.03.1958 finds the stored
        // 1958-03-14.
        QTest::newRow("search birth date") << "mfa" << 0 << 0 << "14.03.1958" << QStringList{"Ohne Frist"};
        QTest::newRow("search description, any case") << "mfa" << 0 << 0 << "BLUTBILD" << QStringList{"Kaputte Frist"};
        QTest::newRow("nothing passes: placeholder") << "mfa" << 0 << 0 << "gibt es nicht" << QStringList{"<leer>"};
    }
    void filters()
    {
        QFETCH(QString, role);
        QFETCH(int, status);
        QFETCH(int, assignment);
        QFETCH(QString, search);
        config::set_user({{"id", "7"}, {"username", "mfa1"}, {"role", role}});
        set_tasks({
            task(1, "Erledigt alt", {{"status", "Erledigt"}, {"deadline", "2026-02-01T08:00:00"}}),
            task(2, "Offen alt", {{"status", "In Bearbeitung"}, {"deadline", "2026-03-01T08:00:00Z"}}),
            task(3, "Ohne Status alt", {{"deadline", "2026-03-02T08:59:00"}}),
            task(4, "klein offen", {{"status", "offen"}}),
            task(5, "Gruppe Labor", {{"status", "Offen"}, {"assigned_groups", QJsonArray{10}}}),
            task(6, "Rolle", {{"status", "Offen"}, {"assigned_groups", QJsonArray{"11"}}}),
            task(7, "Meins erstellt", {{"status", "Offen"}, {"created_by", 7}}),
            task(8, "JSON-Text", {{"status", "Offen"}, {"assigned_users", "[\"7\", true]"}}),
            task(9, "Bool", {{"status", "Erledigt"}, {"assigned_users", QJsonArray{true}}}),
            task(10, "Ohne Frist", {{"status", "Offen"}, {"patnum", 1001},
                                    {"patient", QJsonObject{{"name", "Müller"}, {"prename", "Anna"}, {"birthday", "1958-03-14"}}}}),
            task(11, "Kaputte Frist", {{"status", "Offen"}, {"deadline", "bald"}, {"description", "Blutbild prüfen"}}),
        });
        auto tab = make_tab();
        QVERIFY(tab);
        // The filters work on the tasks already loaded, so the titles can be read at once, with no
        // wait for the server.
        tab->search_field()->setText(search);
        tab->status_filter()->setCurrentIndex(status);
        tab->assignment_filter()->setCurrentIndex(assignment);
        QTEST(titles(*tab), "shown");
    }

    // The filter finds the group list from the user list's place among the
    // sorted keys; other "assigned_…" keys may stand between or either be missing.
    void assigned_to_me_in_any_key_order_data()
    {
        // QJsonObject keeps its keys sorted: assigned_groups, assigned_team, assigned_to,
        // assigned_users. The group list therefore comes before the user list, whatever order the
        // rows write them in, with none, one or two keys between.
        QTest::addColumn<QJsonObject>("members");
        QTest::addColumn<bool>("mine");
        QTest::newRow("group after another key") << QJsonObject{{"assigned_users", "[1, 2]"}, {"assigned_to", 7},
                                                                {"assigned_groups", "[\"10\"]"}}
                                                 << true;
        QTest::newRow("two keys between") << QJsonObject{{"assigned_users", "[1]"}, {"assigned_to", 7},
                                                         {"assigned_team", 7}, {"assigned_groups", "[10]"}}
                                          << true;
        QTest::newRow("no user list") << QJsonObject{{"assigned_groups", QJsonArray{10}}, {"assigned_to", 7}} << true;
        // User 7 stands only in assigned_to here. That key does not count as an assignment, so the
        // task is not mine.
        QTest::newRow("no group list") << QJsonObject{{"assigned_users", "[1]"}, {"assigned_to", 7}} << false;
        QTest::newRow("another group") << QJsonObject{{"assigned_users", "[1]"}, {"assigned_groups", "[\"12\"]"}}
                                       << false;
        // An entry may also be the user name: "mfa1" matches although the id 7 appears nowhere.
        QTest::newRow("user as text") << QJsonObject{{"assigned_users", "[\"mfa1\"]"}, {"assigned_groups", "[12]"}}
                                      << true;
        // A bare number in place of a list is accepted as a single user.
        QTest::newRow("user list of another kind") << QJsonObject{{"assigned_users", 7}} << true;
    }
    void assigned_to_me_in_any_key_order()
    {
        QFETCH(QJsonObject, members);
        QFETCH(bool, mine);
        const QJsonObject user{{"id", "7"}, {"username", "mfa1"}, {"role", "mfa"}};
        const QJsonArray groups{QJsonObject{{"id", 10}, {"members", QJsonArray{7}}},
                                QJsonObject{{"id", 12}, {"members", QJsonArray{3}}}};
        Filters f;
        f.assignment = AssignedToMe;
        QJsonObject t = task(1, "Rückruf");
        for (auto it = members.begin(); it != members.end(); ++it)
            t.insert(it.key(), it.value());
        // Asks the rule for one task and then the function that filters a whole list. The second
        // gets the groups themselves, so it has to work out the user's group ids on its own and
        // reach the same result.
        QCOMPARE(passes(t, f, user, dashboard::my_group_ids(groups, user), kNow), mine);
        QCOMPARE(shown_tasks(QJsonArray{t}, f, user, groups, kNow).size(), mine ? 1 : 0);
    }

    // Finished tasks move to the end while both parts keep the order of the server. E stays in
    // front because its "erledigt" is not the status word "Erledigt": from A to E this gives B, D,
    // E, then A, C.
    void done_tasks_last_in_stable_order()
    {
        set_tasks({task(1, "A", {{"status", "Erledigt"}}), task(2, "B"), task(3, "C", {{"status", "Erledigt"}}),
                   task(4, "D", {{"status", "In Bearbeitung"}}), task(5, "E", {{"status", "erledigt"}})});
        auto tab = make_tab();
        QVERIFY(tab);
        QCOMPARE(titles(*tab), (QStringList{"B", "D", "E", "A", "C"}));
        QWidget* done = card_of(*tab, 3);
        QCOMPARE(done->findChild<QLabel*>("taskTitle")->text(), QString("✓  A"));
        QVERIFY(done->findChild<QLabel*>("taskTitle")->font().strikeOut());
        QCOMPARE(done->findChild<QLabel*>("statusBadge")->text(), QString("✓ Erledigt"));
        QVERIFY(!done->findChild<QFrame*>("overdueBar"));
    }

    void buttons_by_origin_data()
    {
        QTest::addColumn<QJsonObject>("task");
        QTest::addColumn<QStringList>("buttons");
        // The buttons that close the row for an open task. A finished one has "Offen" in place of
        // "Erledigt", so the last row spells out its list.
        const QStringList tail{"Teilen", "Erledigt", "Löschen"};
        const QJsonObject patient{{"patnum", 1003}, {"name", "Yilmaz"}, {"prename", "Fatma"}};
        QTest::newRow("plain") << task(1, "Rückruf") << QStringList{"Bearbeiten"} + tail;
        // The origin brings "Anhören"; the request for an appointment, together with a known
        // patient, adds "Termin vergeben". The next row shows that a title beginning with
        // "KI-Telefon" is enough for "Anhören" without any source_type.
        QTest::newRow("voicemail asking for an appointment")
            << task(2, "Anrufbeantworter · Terminanfrage", {{"source_type", "voicemail"}, {"patnum", 1003}, {"patient", patient}})
            << QStringList{"Bearbeiten", "Anhören", "Termin vergeben"} + tail;
        QTest::newRow("KI-Telefon by title") << task(3, "KI-Telefon · Rezept") << QStringList{"Bearbeiten", "Anhören"} + tail;
        QTest::newRow("online by title") << task(4, "Online · Rezept") << QStringList{"Bearbeiten", "Antworten"} + tail;
        // Starts with "Online" like the row above but gets no "Antworten": documents that came in
        // are not something to reply to.
        QTest::newRow("online documents") << task(5, "Online · Unterlagen eingegangen") << QStringList{"Bearbeiten"} + tail;
        QTest::newRow("followup") << task(6, "Kontrolle", {{"source", QJsonObject{{"type", "followup"}, {"id", "a b.pdf"}}},
                                                          {"source_type", "followup"}})
                                  << QStringList{"Bearbeiten", "Dokument"} + tail;
        // The button depends on an id being there, not on its form, so "x1" gets one and the row
        // without an id does not. What a click does with such an id is covered by fax_documents().
        QTest::newRow("fax with letters") << task(7, "Fax", {{"source", QJsonObject{{"type", "fax"}, {"id", "x1"}}},
                                                             {"source_type", "fax"}})
                                          << QStringList{"Bearbeiten", "Fax"} + tail;
        QTest::newRow("fax without id") << task(8, "Fax", {{"source", QJsonObject{{"type", "fax"}}}, {"source_type", "fax"}})
                                        << QStringList{"Bearbeiten"} + tail;
        QTest::newRow("done") << task(9, "Fertig", {{"status", "Erledigt"}})
                              << QStringList{"Bearbeiten", "Teilen", "Offen", "Löschen"};
    }
    void buttons_by_origin()
    {
        // From here on the name hides the helper function task() within this slot.
        QFETCH(QJsonObject, task);
        TaskTabUI tab;
        // Cards can be built without a loaded list. The unique_ptr owns the card, which has no
        // parent here, and being declared after the tab it is destroyed before it.
        std::unique_ptr<QWidget> card(tab.create_task_item(task));
        QTEST(buttons(card.get()), "buttons");
        // The tab starts reading as soon as it is built. The row waits for those requests, so that
        // they do not run into the routes and the log of the next one.
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(5));
    }

    void patient_text_is_plain()
    {
        set_tasks({task(1, "<b>Rückruf</b>", {{"patnum", 1001}, {"description", "<img src=x>" + QString(90, 'a')},
                                              {"patient", QJsonObject{{"name", "<i>Müller</i>"}}}})});
        auto tab = make_tab();
        QVERIFY(tab);
        QWidget* card = card_of(*tab, 0);
        QCOMPARE(card->findChild<QLabel*>("taskTitle")->textFormat(), Qt::PlainText);
        QCOMPARE(card->findChild<QLabel*>("taskDescription")->textFormat(), Qt::PlainText);
        // The description is cut after 80 characters: "<img src=x>" has 11 of them, so 69 of the
        // 90 letters remain, followed by three dots. The markup is counted and shown as ordinary
        // text.
        QCOMPARE(card->findChild<QLabel*>("taskDescription")->text(), "<img src=x>" + QString(69, 'a') + "...");
        QCOMPARE(card->findChild<QPushButton*>("patientLink")->text(), QString("👤 <i>Müller</i> · Nr. 1001"));
        QCOMPARE(card->findChild<QPushButton*>("patientLink")->toolTip(), QString("Patientenakte öffnen"));
        // no main window above: the hint names the number
        card->findChild<QPushButton*>("patientLink")->click();
        QCOMPARE(boxes.last().text, QString("Bitte Patient Nr. 1001 über die Suche öffnen."));
    }

    // The dialog yields only what was newly ticked, and a PATCH replaces the whole list, so the
    // tab has to join both before sending: users 1 and 2 plus 3, groups 10 plus 11. The
    // description must not be in the body.
    void share_sends_the_union_of_both_keys_only()
    {
        const QJsonObject t = task(5, "Teilen", {{"assigned_users", QJsonArray{1, 2}}, {"assigned_groups", QJsonArray{10}},
                                                 {"description", "bleibt"}});
        set_tasks({t});
        auto tab = make_tab();
        QVERIFY(tab);
        modal = [](QDialog* d) {
            auto* share = qobject_cast<ShareTaskDialog*>(d);
            if (!share)
                return int(QDialog::Rejected);
            share->select_all_users(); // only user 3 can be ticked
            // Row 1 is the second group from init(), id 11.
            share->group_list()->item(1)->setCheckState(Qt::Checked);
            return int(QDialog::Accepted);
        };
        QVERIFY(refreshed(*tab, [&] { tab->share_task(t); }));
        const QList<RecordedRequest> patches = server.requestsTo("PATCH", "/tasks/5");
        QCOMPARE(patches.size(), 1);
        const QJsonObject body = patches[0].jsonObject();
        // keys() comes sorted, so the groups stand first. Comparing the complete list also proves
        // that nothing else is sent.
        QCOMPARE(body.keys(), (QStringList{"assigned_groups", "assigned_users"}));
        QCOMPARE(body.value("assigned_users").toArray(), (QJsonArray{1, 2, 3}));
        QCOMPARE(body.value("assigned_groups").toArray(), (QJsonArray{10, 11}));
        QCOMPARE(boxes.last().text, QString("Aufgabe wurde geteilt."));
    }

    void share_without_answer_data()
    {
        QTest::addColumn<bool>("reads_fail"); // the read that would settle it gets no answer either
        QTest::newRow("unclear") << true;
        QTest::newRow("stored, answer lost") << false;
    }

    // The sharing is stored and the connection drops before the answer: the
    // list read after it tells; where it cannot, the tab says it is unclear
    // and a next sharing can start.
    void share_without_answer()
    {
        QFETCH(bool, reads_fail);
        set_tasks({task(5, "Teilen", {{"assigned_users", QJsonArray{1, 2}}, {"assigned_groups", QJsonArray{10}}})});
        auto s = store;
        // Behaves like a real store: the members of the body replace those of the task, and the
        // rest stays. Only then can the list read afterwards show whether the sharing arrived.
        server.onRegex("PATCH", "tasks/5", [s](const RecordedRequest& r) {
            QMutexLocker lock(&s->mutex);
            QJsonObject t = s->tasks.at(0).toObject();
            const QJsonObject body = r.jsonObject();
            for (auto it = body.begin(); it != body.end(); ++it)
                t.insert(it.key(), it.value());
            s->tasks.replace(0, t);
            return Reply::json(QJsonObject{{"ok", true}});
        });
        auto tab = make_tab();
        QVERIFY(tab);
        int shown = 0;
        modal = [&shown](QDialog* d) {
            auto* share = qobject_cast<ShareTaskDialog*>(d);
            // Each opening is counted, but only the first is accepted. The second share_task()
            // below thus proves that the dialog opens again without sending another PATCH.
            if (!share || ++shown > 1)
                return int(QDialog::Rejected);
            share->select_all_users(); // user 3 is added
            return int(QDialog::Accepted);
        };
        // Set up only after make_tab(), whose first read of the list has to get its answer.
        test::UnansweredWrite silent(server, "PATCH", "tasks/5", "tasks/all", reads_fail);
        const QJsonObject t = TaskTabUI::task_of(tab->list()->item(0));
        tab->share_task(t);
        QTRY_VERIFY_WITH_TIMEOUT(!boxes.isEmpty(), 10000);
        QCOMPARE(silent.writes(), 1);
        {
            QMutexLocker lock(&store->mutex);
            // Holds in both rows: the users are stored even where the tab can only say that the
            // outcome is unclear.
            QCOMPARE(store->tasks.at(0).toObject().value("assigned_users").toArray(), (QJsonArray{1, 2, 3}));
        }
        QCOMPARE(boxes.last().text, reads_fail ? edit::unknown_save_text() : QString("Aufgabe wurde geteilt."));
        tab->share_task(t); // the tab takes the next sharing
        QCOMPARE(shown, 2);
        QCOMPARE(server.requestsTo("PATCH", "/tasks/5").size(), 1);
    }

    // A status change sends that one key, so it cannot overwrite other parts of the task with
    // values the tab read earlier.
    void toggle_sends_status_only()
    {
        set_tasks({task(5, "Offen"), task(6, "Fertig", {{"status", "Erledigt"}})});
        auto tab = make_tab();
        QVERIFY(tab);
        QVERIFY(refreshed(*tab, [&] { button(card_of(*tab, 0), "Erledigt")->click(); }));
        // The card is looked up again, since the refresh after the first click rebuilt the list.
        // The default PATCH route changes nothing in the store, so "Fertig" is still in row 1.
        QVERIFY(refreshed(*tab, [&] { button(card_of(*tab, 1), "Offen")->click(); }));
        // value(0) gives an empty request if none was sent, so the comparison fails instead of
        // reading past the end of the list.
        QCOMPARE(server.requestsTo("PATCH", "/tasks/5").value(0).jsonObject(), (QJsonObject{{"status", "Erledigt"}}));
        QCOMPARE(server.requestsTo("PATCH", "/tasks/6").value(0).jsonObject(), (QJsonObject{{"status", "Offen"}}));
        QVERIFY(boxes.isEmpty());
    }

    void status_and_delete_without_answer_data()
    {
        QTest::addColumn<bool>("remove");     // "Löschen", else "Erledigt"
        QTest::addColumn<bool>("reads_fail"); // the read that would settle it gets no answer either
        QTest::addColumn<QString>("box");     // what the tab says afterwards, empty for nothing
        QTest::newRow("status stored, answer lost") << false << false << "";
        QTest::newRow("status unclear") << false << true << edit::unknown_save_text();
        QTest::newRow("delete stored, answer lost") << true << false << "";
        QTest::newRow("delete unclear") << true << true << edit::unknown_delete_text();
    }

    // The server stores the change and its answer never comes: the window
    // takes input meanwhile, the list read afterwards settles it (no
    // "Fehler" while the server holds "Erledigt"), one write only, and the
    // list is read again.
    void status_and_delete_without_answer()
    {
        QFETCH(bool, remove);
        QFETCH(bool, reads_fail);
        QFETCH(QString, box);
        set_tasks({task(5, "Rückruf")});
        auto s = store;
        // Carries out the change before the answer is lost. A PATCH copies nothing but the status,
        // a DELETE empties the list, which holds just this task.
        server.onRegex(remove ? "DELETE" : "PATCH", "tasks/5", [s, remove](const RecordedRequest& r) {
            QMutexLocker lock(&s->mutex);
            if (remove) {
                s->tasks = {};
            } else {
                QJsonObject t = s->tasks.at(0).toObject();
                t.insert("status", r.jsonObject().value("status"));
                s->tasks.replace(0, t);
            }
            return Reply::json(QJsonObject{{"ok", true}});
        });
        auto tab = make_tab();
        QVERIFY(tab);
        boxes.clear();
        test::UnansweredWrite silent(server, remove ? "DELETE" : "PATCH", "tasks/5", "tasks/all", reads_fail);
        // The spy is made before the click, so the end of the write cannot be missed. Both signals
        // need the same signature for this conditional to compile.
        QSignalSpy finished(tab.get(), remove ? &TaskTabUI::delete_finished : &TaskTabUI::status_finished);
        QPushButton* pressed = button(card_of(*tab, 0), remove ? "Löschen" : "Erledigt");
        pressed->click();
        if (remove)
            QVERIFY(!pressed->isEnabled()); // until its delete ended
        pressed->click(); // a second click meanwhile sends nothing
        QVERIFY(finished.wait(15000));
        QCOMPARE(silent.writes(), 1);
        QStringList said;
        // A delete asks first, and that question is recorded too. It is left out, so that only
        // what the tab reports about the outcome is compared.
        for (const msg::Request& r : boxes)
            if (r.kind != msg::Kind::Question)
                said << r.text;
        QCOMPARE(said, box.isEmpty() ? QStringList() : QStringList{box});
        if (!reads_fail) // the list as stored now
            QTRY_COMPARE_WITH_TIMEOUT(tab->tasks(), remove ? QJsonArray() : QJsonArray{task(5, "Rückruf", {{"status", "Erledigt"}})},
                                      5000);
    }

    // The answers fall into three kinds. Any of the two successes stays silent, 404 and 405 both
    // mean that the server lacks the task function and give a hint, and 403 is an error that
    // passes on the "detail" text of the body.
    void delete_answers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("box"); // "title: text", empty for none
        QTest::newRow("empty 200") << 200 << QByteArray() << "";
        QTest::newRow("204") << 204 << QByteArray() << "";
        QTest::newRow("404") << 404 << QByteArray("{\"detail\": \"Not Found\"}")
                             << "Hinweis: Die Aufgaben-Funktion ist auf dem Server noch nicht verfügbar.";
        QTest::newRow("405") << 405 << QByteArray()
                             << "Hinweis: Die Aufgaben-Funktion ist auf dem Server noch nicht verfügbar.";
        QTest::newRow("403") << 403 << QByteArray("{\"detail\": \"Nur die Erstellerin darf löschen.\"}")
                             << "Fehler: Fehler beim Löschen der Aufgabe: Nur die Erstellerin darf löschen.";
    }
    void delete_answers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, box);
        server.onRegex("DELETE", "tasks/(\\d+)").reply(status == 204 ? Reply::empty(204) : Reply::raw(body, "application/json", status));
        const QJsonObject t = task(5, "Weg");
        set_tasks({t});
        auto tab = make_tab();
        QVERIFY(tab);
        boxes.clear();
        // Attached before the delete. As the rows with 403, 404 and 405 go through the same wait,
        // the list has to be read again after a refusal too.
        QSignalSpy loaded(tab.get(), &TaskTabUI::tasksLoaded);
        tab->delete_task(t);
        // Off the GUI thread, and the list is read again whatever came of it.
        QVERIFY(loaded.wait(5000));
        QCOMPARE(server.requestsTo("DELETE", "/tasks/5").size(), 1);
        QCOMPARE(boxes.first().text, QString("Möchten Sie die Aufgabe 'Weg' wirklich löschen?"));
        // The question is the first box. A silent success therefore leaves one, a reported failure
        // two.
        QCOMPARE(boxes.size(), box.isEmpty() ? 1 : 2);
        if (!box.isEmpty())
            QCOMPARE(boxes.last().title + ": " + boxes.last().text, box);
    }

    // Goes through three answers to a create in turn: one with an id, an empty object, and an HTML
    // page. The recorded boxes are not cleared in between, so the counts build on each other.
    void create_posts_and_an_empty_answer_is_unavailable()
    {
        auto tab = make_tab();
        QVERIFY(tab);
        modal = [](QDialog* d) {
            if (auto* td = qobject_cast<TaskDialog*>(d))
                td->title_field()->setText("Neu");
            return int(QDialog::Accepted);
        };
        QVERIFY(refreshed(*tab, [&] { tab->create_task(); }));
        const QJsonObject body = server.requestsTo("POST", "/tasks").value(0).jsonObject();
        QCOMPARE(body.value("title").toString(), QString("Neu"));
        // The number 7, although the session holds the id as text.
        QCOMPARE(body.value("created_by"), QJsonValue(7));
        QVERIFY(boxes.isEmpty());

        // Not confirmed: said so, and the dialog opens again with what was typed.
        QStringList reopened;
        // The first opening records the title it finds and types a new one. Any later opening is
        // cancelled, which ends the round of failing and reopening.
        modal = [&reopened](QDialog* d) {
            auto* td = qobject_cast<TaskDialog*>(d);
            if (!reopened.isEmpty() || !td)
                return int(QDialog::Rejected);
            reopened << td->title_field()->text();
            td->title_field()->setText("Noch einmal");
            return int(QDialog::Accepted);
        };
        // Status 200 alone does not confirm a create; an empty object in the body is treated as a
        // server without the function.
        server.on("POST", "tasks", Reply::json(QJsonObject{}, 200));
        tab->create_task();
        // The successful create above showed no box, so the count goes from 0 to 1 here.
        QTRY_COMPARE_WITH_TIMEOUT(boxes.size(), 1, 10000);
        QCOMPARE(boxes.last().title, QString("Hinweis"));
        QCOMPARE(boxes.last().text, QString("Die Aufgaben-Funktion ist auf dem Server noch nicht verfügbar.\n"
                                            "Bitte kontaktieren Sie den Administrator."));
        QCOMPARE(reopened, QStringList{""});

        // A proxy's page: the request layer's text, the input kept.
        reopened.clear();
        // The title found when the dialog opens for the second time, which shows that the input
        // was kept. The test waits on it below, since the reopening comes only after the failed
        // answer.
        QString second;
        modal = [&](QDialog* d) {
            auto* td = qobject_cast<TaskDialog*>(d);
            if (!td)
                return int(QDialog::Rejected);
            if (!reopened.isEmpty()) {
                second = td->title_field()->text();
                return int(QDialog::Rejected);
            }
            reopened << td->title_field()->text();
            td->title_field()->setText("Rückruf Labor");
            return int(QDialog::Accepted);
        };
        // Sent with the default status of a raw reply; it is the HTML where JSON is expected that
        // makes the answer a failure.
        server.on("POST", "tasks", Reply::raw("<html>Anmeldung</html>", "text/html"));
        tab->create_task();
        QTRY_COMPARE_WITH_TIMEOUT(second, QString("Rückruf Labor"), 10000);
        QCOMPARE(boxes.last().text, QString("Fehler beim Erstellen der Aufgabe: Unerwartete Antwort des Servers."));
        QCOMPARE(second, QString("Rückruf Labor"));
    }

    // An edit the server did not confirm says why and opens the dialog
    // again with the input.
    void failed_edit_keeps_the_input()
    {
        set_tasks({task(1, "Da")});
        auto tab = make_tab();
        QVERIFY(tab);
        server.onRegex("PATCH", "tasks/(\\d+)").reply(Reply::raw("<html>Anmeldung</html>", "text/html"));
        QStringList shown;
        // Records the title at each opening and accepts only the first. After the failed PATCH the
        // second one has to show "Geändert", not the "Da" that is still stored.
        modal = [&shown](QDialog* d) {
            auto* td = qobject_cast<TaskDialog*>(d);
            if (!td)
                return int(QDialog::Rejected);
            shown << td->title_field()->text();
            if (shown.size() > 1)
                return int(QDialog::Rejected);
            td->title_field()->setText("Geändert");
            return int(QDialog::Accepted);
        };
        tab->edit_task_direct(task(1, "Da"));
        QTRY_COMPARE_WITH_TIMEOUT(shown, (QStringList{"Da", "Geändert"}), 10000);
        QCOMPARE(boxes.last().text, QString("Fehler beim Aktualisieren der Aufgabe: Unerwartete Antwort des Servers."));
        server.onRegex("PATCH", "tasks/(\\d+)").reply(Reply::json(QJsonObject{{"ok", true}}));
    }

    // A task open in an editor comes forward when it is opened again; a
    // closed editor does not count.
    void one_editor_per_task()
    {
        set_tasks({task(1, "Da"), task(2, "Dort")});
        auto tab = make_tab();
        QVERIFY(tab);
        int opened_editors = 0;
        // Starts as true, so the test also fails if the hook below never gets to the nested call.
        bool second_opened = true;
        modal = [&](QDialog* d) {
            if (!qobject_cast<TaskDialog*>(d))
                return int(QDialog::Rejected);
            // Only the first editor takes this branch. With it on screen, the same task is opened
            // again from inside the hook; the count has to stay at 1, because the tab brings the
            // existing editor forward rather than running another.
            if (++opened_editors == 1) {
                d->show(); // the editor on screen, as the modal run shows it
                const int before = opened_editors;
                tab->edit_task_direct(task(1, "Da"));
                second_opened = opened_editors != before;
                // The hook stands in for the modal run, so it has to hide the dialog itself. After
                // that the editor counts as closed.
                d->hide();
            }
            return int(QDialog::Rejected);
        };
        tab->edit_task_direct(task(1, "Da"));
        QCOMPARE(opened_editors, 1);
        QVERIFY(!second_opened);
        tab->edit_task_direct(task(1, "Da")); // closed: a new editor
        tab->edit_task_direct(task(2, "Dort"));
        // One from the first call, one for the same task after closing, and one for task 2; the
        // nested call adds none.
        QCOMPARE(opened_editors, 3);
    }

    void refresh_keeps_the_search()
    {
        set_tasks({task(1, "Rezept Müller"), task(2, "Rückruf")});
        auto tab = make_tab();
        QVERIFY(tab);
        tab->search_field()->setText("rezept");
        QCOMPARE(titles(*tab), QStringList{"Rezept Müller"});
        // Task 3 matches the search and is new on the server. Its appearance proves that the list
        // was really read, and the missing "Rückruf" that the filter was applied to the new list.
        set_tasks({task(1, "Rezept Müller"), task(2, "Rückruf"), task(3, "Rezept Kern")});
        QVERIFY(refreshed(*tab, [&] { tab->refresh_tasks(); }));
        QCOMPARE(titles(*tab), (QStringList{"Rezept Müller", "Rezept Kern"}));
        QCOMPARE(tab->search_field()->text(), QString("rezept"));
    }

    // A list that could not be read keeps the cards and says why in the
    // tab's line (no box: it is a background read); the next good read
    // hides the line.
    void failing_list_keeps_the_cards_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("500") << 500 << "kaputt";
        QTest::newRow("proxy page") << 200 << "Unerwartete Antwort des Servers.";
    }
    void failing_list_keeps_the_cards()
    {
        QFETCH(int, status);
        set_tasks({task(1, "Da")});
        auto tab = make_tab();
        QVERIFY(tab);
        QCOMPARE(titles(*tab), QStringList{"Da"});
        // The tab is never shown, so isVisible() would be false in any case. isHidden() tells
        // whether the line itself was hidden.
        QVERIFY(tab->load_status()->isHidden());
        // The row with 200 stands for a page that answers in place of the server: the status is
        // good, the body is not JSON, and the read has to count as failed all the same.
        server.on("GET", "tasks/all", status == 200 ? Reply::raw("<html>Anmeldung</html>", "text/html") : Reply::error(500, "kaputt"));
        QVERIFY(refreshed(*tab, [&] { tab->refresh_tasks(); }));
        QCOMPARE(titles(*tab), QStringList{"Da"});
        QTEST(tab->load_status()->text(), "text");
        QVERIFY(!tab->load_status()->isHidden());
        QVERIFY(boxes.isEmpty()); // background failures are not reported
        // Users and groups from the first load stay as well, so the dialogs can still offer them.
        QCOMPARE(tab->users().size(), 3);
        QCOMPARE(tab->groups().size(), 3);
    }

    // A first read that fails shows its reason alone: no "no tasks" row
    // (which would speak of a server without tasks) beneath it.
    void failing_first_list_shows_no_placeholder()
    {
        // The route is replaced before the tab is built, so that its very first read fails.
        // make_tab() still returns a tab, as the load also reports its end after a failure.
        server.on("GET", "tasks/all", Reply::raw("<html>Anmeldung</html>", "text/html"));
        auto tab = make_tab();
        QVERIFY(tab);
        QTRY_VERIFY(!tab->load_status()->isHidden());
        QCOMPARE(tab->load_status()->text(), QString("Unerwartete Antwort des Servers."));
        QCOMPARE(tab->list()->count(), 0);
        // A good read of an empty list has its placeholder.
        server.on("GET", "tasks/all", Reply::json(QJsonArray()));
        QVERIFY(refreshed(*tab, [&] { tab->refresh_tasks(); }));
        QVERIFY(tab->load_status()->isHidden());
        // The single row is the placeholder. Together with the 0 above it shows that "no tasks" is
        // said only after the server has answered so.
        QCOMPARE(tab->list()->count(), 1);
    }

    // Load and refresh share one token: the slow first answer arrives last
    // and is dropped; ticks meanwhile send nothing.
    void older_list_never_replaces_a_newer_one()
    {
        {
            QMutexLocker lock(&store->mutex);
            store->tasks = {task(1, "Alt")};
            store->delay_ms = 800;
        }
        // Built directly because make_tab() would wait for the slow answer.
        auto tab = std::make_unique<TaskTabUI>();
        // The first request must have reached the server before the store is changed, otherwise it
        // would already be answered with "Neu" and there would be no older list to drop.
        QVERIFY(server.waitForRequestsTo("GET", "/tasks/all", 1));
        tab->timer()->setInterval(50);
        // With ticks every 50 ms about six fall into this wait, which ends well before the 800 ms
        // of the first answer are over.
        QTest::qWait(300);
        QCOMPARE(server.requestsTo("GET", "/tasks/all").size(), 1); // ticks skipped while a load is out
        tab->timer()->stop();
        {
            QMutexLocker lock(&store->mutex);
            store->tasks = {task(2, "Neu")};
            store->delay_ms = 0;
        }
        QSignalSpy loaded(tab.get(), &TaskTabUI::tasksLoaded);
        // Unlike a tick, a refresh asked for directly goes out while the first load is still
        // running, and it makes that load the older one.
        tab->refresh_tasks();
        QVERIFY(loaded.wait(5000));
        QCOMPARE(titles(*tab), QStringList{"Neu"});
        // Waits until the worker with the slow answer has ended, then lets its queued result be
        // delivered. Only after both steps does the second look at the titles prove that "Alt" was
        // dropped.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QCoreApplication::processEvents();
        QCOMPARE(titles(*tab), QStringList{"Neu"});
        QCOMPARE(tab->users().size(), 3); // the first load still brought the users
    }

    void followup_asks_the_encoded_file()
    {
        // The name has a blank and a "#" in it. Sent unencoded, the "#" would begin the fragment
        // of the URL and the server would be asked for "a b" only.
        server.onRegex("GET", "fileinfo/(.+)").reply(Reply::json(QJsonObject{{"file", "a b#1.pdf"}, {"client", "Befund"}}));
        TaskTabUI tab;
        tab.open_source_document(task(6, "K", {{"source", QJsonObject{{"type", "followup"}, {"id", "a b#1.pdf"}}}}));
        const QList<RecordedRequest> asked = server.requestsTo("GET", "/fileinfo/a b#1.pdf");
        // Checked without waiting: open_source_document() has its answer and has passed the
        // document on by the time it returns.
        QCOMPARE(asked.size(), 1);
        QVERIFY(asked[0].rawPath.contains("a%20b%231.pdf"));
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened[0].file, QString("a b#1.pdf"));
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(5));
    }

    void fax_documents_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<int>("status"); // of faxes/<id>/pdf
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QString>("label");
        QTest::newRow("pdf") << "12" << 200 << "" << "Fax Nr. 12";
        QTest::newRow("server error") << "12" << 404 << "Das Dokument lässt sich nicht öffnen:\nFax fehlt" << "";
        // An id that is not a number opens nothing and gives no warning either, although its card
        // does have the "Fax" button.
        QTest::newRow("letters: nothing") << "x1" << 200 << "" << "";
    }
    void fax_documents()
    {
        QFETCH(QString, id);
        QFETCH(int, status);
        QFETCH(QString, warning);
        QFETCH(QString, label);
        // The route takes digits only, like the ids that the tab is meant to ask for.
        server.onRegex("GET", "faxes/(\\d+)/pdf")
            .reply(status == 200 ? Reply::raw("%PDF-1.4\n%%EOF\n", "application/pdf") : Reply::error(status, "Fax fehlt"));
        TaskTabUI tab;
        tab.open_source_document(task(7, "Fax", {{"source", QJsonObject{{"type", "fax"}, {"id", id}}}}));
        // With no document opened the label compares as empty, so one line covers the rows that
        // open something and those that must not. The warning is handled the same way below.
        QCOMPARE(opened.isEmpty() ? QString() : opened[0].label, label);
        if (!label.isEmpty())
            QVERIFY(opened[0].pdf.startsWith("%PDF"));
        QCOMPARE(boxes.isEmpty() ? QString() : boxes.last().text, warning);
        if (!warning.isEmpty())
            QCOMPARE(boxes.last().title, QString("Dokument"));
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(5));
    }
};

// As a Q_OBJECT class in a .cpp, it needs the moc file included after its definition.
QTEST_MAIN(TestTaskTab)
#include "test_task_tab.moc"
