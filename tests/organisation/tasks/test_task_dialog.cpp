// The task and share dialogs: the record they build, member ticking, the
// patient search (against the fake server) and the share rows.
#include "core/clock.h"
#include "core/session/config.h"
#include "core/shell/patient_search.h"
#include "core/time/datetime.h"
#include "core/worker_keeper.h"
#include "organisation/tasks/task_dialog.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

using namespace quendal;
using namespace quendal::tasks;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// Sample people for both dialogs, whose user rows read prename, name and role, as in "Tom Kern
// (mfa)". The expected texts further down repeat these fields, so a change here has to be made
// there too.
const QJsonArray kUsers{QJsonObject{{"id", 1}, {"prename", "Eva"}, {"name", "Berger"}, {"role", "arzt"}},
                        QJsonObject{{"id", 2}, {"prename", "Tom"}, {"name", "Kern"}, {"role", "mfa"}},
                        QJsonObject{{"id", 3}, {"prename", "Lea"}, {"name", "Schalt"}, {"role", "mfa"}}};
// The groups give their members in two forms the dialogs have to accept: an array of numbers and
// an array written as JSON text. Ids 40 and 41 match nobody in kUsers, so ticking "Fremde" can
// tick no user.
const QJsonArray kGroups{QJsonObject{{"id", 10}, {"name", "Labor"}, {"members", QJsonArray{2, 3}}},
                         QJsonObject{{"id", 11}, {"name", "Fremde"}, {"members", "[40, 41]"}}};

// A stored task with deadline, recurrence, reminder, assignments, subtask and patient all set, so
// that saving it unchanged shows whether each value survives the way into the widgets and back.
// Tests that need another value work on a copy.
const QJsonObject kTask{{"id", 5},
                        {"title", "Rezept"},
                        {"created_by", 1},
                        {"status", "In Bearbeitung"},
                        {"priority", "Hoch"},
                        {"deadline", "2026-03-05T16:30:00"},
                        {"is_recurring", true},
                        {"recurrence_interval", "2 Wochen"},
                        {"reminder_enabled", true},
                        {"reminder_days_before", 3},
                        {"assigned_users", QJsonArray{2}},
                        {"assigned_groups", QJsonArray{10}},
                        {"subtasks", QJsonArray{QJsonObject{{"title", "Drucken"}, {"completed", false}}}},
                        {"patnum", 1001},
                        {"patient", QJsonObject{{"patnum", 1001}, {"name", "Müller"}, {"prename", "Anna"},
                                                {"birthday", "1958-03-14"}}}};

// Collects the texts in list order and goes by the check state alone. A greyed row would be listed
// too if it were ticked, which is what share_rows() relies on.
QStringList ticked(const QListWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->checkState() == Qt::Checked)
            out << list->item(i)->text();
    return out;
}

} // namespace

class TestTaskDialog : public QObject {
    Q_OBJECT
    FakeServer server;
    // An unreadable deadline falls back to this moment, hence 2026-03-02T09:15:00 among the
    // expected values. The clock is handed over by address, so cleanupTestCase() has to take it
    // back before this object goes.
    FixedClock fixed{QDateTime(QDate(2026, 3, 2), QTime(9, 15))};

private Q_SLOTS:
    // Qt Test runs this once, ahead of the test slots. The server must be running before its
    // address goes into the config, and the token is issued for the user added just before.
    void initTestCase()
    {
        set_clock(&fixed);
        set_interval_override("patient_search.DELAY", 0);
        QVERIFY(server.start());
        server.addUser("mfa", "pw");
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("mfa"));
        // The id is text here on purpose to the checks below: a new record has to carry it as the
        // number 7.
        config::set_user({{"id", "7"}, {"username", "mfa1"}, {"role", "mfa"}});
    }
    void cleanupTestCase()
    {
        // A search may still be out when the last test ends. Its worker gets up to five seconds,
        // so that the clock is not swapped under it.
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(5));
        set_clock(nullptr);
    }

    // Qt Test pairs a slot with the one of the same name plus "_data" and runs it once for each
    // row, so the two names have to change together.
    void record_new_and_edited_data()
    {
        QTest::addColumn<bool>("editing");
        QTest::newRow("new") << false;
        QTest::newRow("edit") << true;
    }
    void record_new_and_edited()
    {
        QFETCH(bool, editing);
        // An empty optional makes the dialog one for a new task. Both branches of the conditional
        // need a common type, hence the explicit optional around kTask.
        TaskDialog d(nullptr, kUsers, kGroups, editing ? std::optional<QJsonObject>(kTask) : std::nullopt);
        QCOMPARE(d.windowTitle(), editing ? QString("Aufgabe bearbeiten") : QString("Aufgabe erstellen"));
        const QJsonObject r = d.get_task_data();
        // The creator is sent with a new task only; an edited record leaves the key out.
        QCOMPARE(r.contains("created_by"), !editing);
        if (!editing) {
            // QJsonValue compares the type as well as the value, so the text "7" from the config
            // would fail here.
            QCOMPARE(r.value("created_by"), QJsonValue(7));
            // A missing key reads as Undefined, which does not equal Null. So this line and the
            // next prove that the keys are sent with an explicit null, while reminder_days_before
            // is left out altogether.
            QCOMPARE(r.value("deadline"), QJsonValue(QJsonValue::Null));
            QCOMPARE(r.value("recurrence_interval"), QJsonValue(QJsonValue::Null));
            QVERIFY(!r.contains("reminder_days_before"));
            QCOMPARE(r.value("status").toString(), QString("Offen"));
            QCOMPARE(r.value("priority").toString(), QString("Niedrig"));
            QCOMPARE(r.value("patnum"), QJsonValue(QJsonValue::Null));
            // The dialog is never shown, so isVisible() would be false for everything in it.
            // isVisibleTo(&d) tells whether the button would appear if the dialog were on screen.
            QVERIFY(!d.open_record_button()->isVisibleTo(&d));
            QCOMPARE(d.patient_text()->text(), QString("Kein Patient zugeordnet"));
            return;
        }
        // saved without changes: the same values go back
        QCOMPARE(r.value("status").toString(), QString("In Bearbeitung"));
        QCOMPARE(r.value("priority").toString(), QString("Hoch"));
        QCOMPARE(r.value("deadline").toString(), QString("2026-03-05T16:30:00"));
        QCOMPARE(r.value("recurrence_interval").toString(), QString("2 Wochen"));
        // The stored "2 Wochen" is split over two widgets, 2 in the number box and "Wochen" in the
        // unit box, and joined again for the record checked one line above.
        QCOMPARE(d.interval_number()->value(), 2);
        QCOMPARE(d.interval_unit()->currentText(), QString("Wochen"));
        QCOMPARE(r.value("reminder_days_before").toInt(), 3);
        QCOMPARE(r.value("assigned_users").toArray(), QJsonArray{2});
        QCOMPARE(r.value("assigned_groups").toArray(), QJsonArray{10});
        QCOMPARE(r.value("subtasks"), kTask.value("subtasks"));
        QCOMPARE(r.value("patnum").toInt(), 1001);
        QCOMPARE(d.patient_text()->text(), QString("Müller, Anna (geb. 14.03.1958) · Nr. 1001"));
        QVERIFY(d.open_record_button()->isVisibleTo(&d));
    }

    void unticked_and_missing_keys()
    {
        // Without groups the dialog builds no group list, and the accessor gives null. The record
        // then omits assigned_groups instead of sending an empty list in place of the stored group
        // 10.
        TaskDialog d(nullptr, kUsers, {}, kTask);
        QVERIFY(!d.group_list());
        // The three boxes differ in what unticking does to the record: the deadline and the
        // interval become null, whereas the reminder days disappear from it.
        d.deadline_box()->setChecked(false);
        d.reminder_box()->setChecked(false);
        d.recurring_box()->setChecked(false);
        const QJsonObject r = d.get_task_data();
        QVERIFY(!r.contains("assigned_groups"));
        QCOMPARE(r.value("deadline"), QJsonValue(QJsonValue::Null));
        QCOMPARE(r.value("reminder_enabled"), QJsonValue(false));
        QVERIFY(!r.contains("reminder_days_before"));
        QCOMPARE(r.value("is_recurring"), QJsonValue(false));
        QCOMPARE(r.value("recurrence_interval"), QJsonValue(QJsonValue::Null));
        QVERIFY(!d.deadline_edit()->isEnabled());
    }

    // Each row replaces one key of kTask and names the deadline, interval and status that the
    // record must then hold. The values not touched keep those of kTask.
    void stored_words_that_do_not_read_data()
    {
        QTest::addColumn<QJsonObject>("changes");
        QTest::addColumn<QString>("deadline");
        QTest::addColumn<QString>("interval");
        QTest::addColumn<QString>("status");
        QTest::newRow("unreadable deadline: ticked at now")
            << QJsonObject{{"deadline", "nächste Woche"}} << "2026-03-02T09:15:00" << "2 Wochen" << "In Bearbeitung";
        // The zone is dropped without converting: 16:30+01:00 stays 16:30, not 15:30 as it would
        // be in UTC.
        QTest::newRow("deadline with zone: clock time kept")
            << QJsonObject{{"deadline", "2026-03-05T16:30:00+01:00"}} << "2026-03-05T16:30:00" << "2 Wochen" << "In Bearbeitung";
        // Without a unit the whole interval falls back to "1 Tage", so even the readable 3 is
        // lost. In the next row the unit is readable and kept, and only the number becomes 1.
        QTest::newRow("interval without unit") << QJsonObject{{"recurrence_interval", "3"}} << "2026-03-05T16:30:00" << "1 Tage"
                                               << "In Bearbeitung";
        QTest::newRow("interval unreadable number") << QJsonObject{{"recurrence_interval", "x Monate"}}
                                                    << "2026-03-05T16:30:00" << "1 Monate" << "In Bearbeitung";
        // Status words are matched with their case: "offen" is not "Offen" and ends at the
        // default, which only looks like the same word.
        QTest::newRow("unknown status word") << QJsonObject{{"status", "offen"}} << "2026-03-05T16:30:00" << "2 Wochen"
                                             << "Offen";
    }
    void stored_words_that_do_not_read()
    {
        QFETCH(QJsonObject, changes);
        QJsonObject t = kTask;
        for (auto it = changes.begin(); it != changes.end(); ++it)
            t.insert(it.key(), it.value());
        TaskDialog d(nullptr, kUsers, kGroups, t);
        const QJsonObject r = d.get_task_data();
        QVERIFY(d.deadline_box()->isChecked());
        QTEST(r.value("deadline").toString(), "deadline");
        QTEST(r.value("recurrence_interval").toString(), "interval");
        QTEST(r.value("status").toString(), "status");
    }

    // Subtask edits live in the dialog until its record is taken. The inner block ends the first
    // dialog before the task is compared and a second one is built from it.
    void cancelled_subtasks_leave_the_task()
    {
        QJsonObject t = kTask;
        {
            TaskDialog d(nullptr, kUsers, kGroups, t);
            // Subtask titles are trimmed, and one made of blanks only adds nothing, so two calls
            // of add_subtask() leave one new entry.
            d.subtask_field()->setText("  Anrufen  ");
            d.add_subtask();
            d.subtask_field()->setText("   ");
            d.add_subtask();
            d.toggle_subtask(0, true);
            d.toggle_subtask(7, true); // outside: ignored
            d.remove_subtask(-1);
            QCOMPARE(d.subtasks(), (QJsonArray{QJsonObject{{"title", "Drucken"}, {"completed", true}},
                                               QJsonObject{{"title", "Anrufen"}, {"completed", false}}}));
            QCOMPARE(d.subtask_list()->count(), 2);
            d.reject();
        }
        QCOMPARE(t, kTask);
        TaskDialog again(nullptr, kUsers, kGroups, t);
        QCOMPARE(again.subtasks(), kTask.value("subtasks").toArray());
        again.remove_subtask(0);
        QCOMPARE(again.subtask_list()->count(), 0);
    }

    // Ticking a group is a one-way shortcut for ticking its members: it acts when the user ticks
    // it, not while the dialog is built, and unticking takes nobody out. Labor has members 2 and
    // 3, yet only Tom is ticked at first, since the task itself names just user 2.
    void member_ticking()
    {
        TaskDialog d(nullptr, kUsers, kGroups, kTask);
        // built ticked: no members ticked
        QCOMPARE(ticked(d.user_list()), QStringList{"Tom Kern (mfa)"});
        d.group_list()->item(0)->setCheckState(Qt::Unchecked);
        QCOMPARE(ticked(d.user_list()), QStringList{"Tom Kern (mfa)"});
        d.group_list()->item(0)->setCheckState(Qt::Checked);
        QCOMPARE(ticked(d.user_list()), (QStringList{"Tom Kern (mfa)", "Lea Schalt (mfa)"}));
        d.deselect_all_users();
        d.group_list()->item(1)->setCheckState(Qt::Checked); // members unknown here
        QVERIFY(ticked(d.user_list()).isEmpty());
        d.select_all_groups();
        QCOMPARE(d.get_task_data().value("assigned_groups").toArray(), (QJsonArray{10, 11}));
        d.select_all_users();
        QCOMPARE(d.get_task_data().value("assigned_users").toArray(), (QJsonArray{1, 2, 3}));
    }

    void patient_search()
    {
        server.resetRoutes();
        server.onRegex("GET", "patpaged/(.+)").reply(Reply::json(QJsonArray{
            QJsonObject{{"patnum", 1003}, {"name", "Yilmaz"}, {"prename", "Fatma"}, {"birthday", "1975-06-01"}}}));
        TaskDialog d(nullptr, kUsers, kGroups, kTask);
        QCOMPARE(d.patient_search()->limit(), 50);
        QCOMPARE(d.patient_field()->placeholderText(), QString("Anderen Patienten zuordnen …"));
        // Blanks around the text do not count, so " y " is a single letter and starts no search.
        // Two letters, as in "yi" below, do.
        d.patient_field()->setText(" y ");
        QVERIFY(!d.patient_search()->current_text());
        QVERIFY(!d.hit_list()->isVisibleTo(&d));
        d.patient_field()->setText("yi");
        QCOMPARE(d.patient_search()->current_text(), std::optional<QString>("yi"));
        // The answer comes in through the event loop, so the check has to be repeated until the
        // list appears.
        QTRY_VERIFY(d.hit_list()->isVisibleTo(&d));
        QCOMPARE(d.hit_list()->count(), 1);
        QCOMPARE(d.hit_list()->item(0)->text(), QString("Yilmaz, Fatma  ·  Nr. 1003"));
        QCOMPARE(server.lastRequest().queryValue("limit"), QString("50"));

        // an answer for an older text is ignored
        d.show_patient_hits("y", QJsonArray{});
        // The field holds "yi", so the empty answer for "y" must not get through; otherwise this
        // row would read "Kein Patient gefunden".
        QCOMPARE(d.hit_list()->item(0)->text(), QString("Yilmaz, Fatma  ·  Nr. 1003"));

        // Picking a hit ends the search as a whole: field emptied, list hidden, no current text.
        // The patient moves into the record and the label.
        d.pick_patient(d.hit_list()->item(0));
        QCOMPARE(d.patient_field()->text(), QString());
        QVERIFY(!d.hit_list()->isVisibleTo(&d));
        QVERIFY(!d.patient_search()->current_text());
        QCOMPARE(d.get_task_data().value("patnum").toInt(), 1003);
        QCOMPARE(d.patient_text()->text(), QString("Yilmaz, Fatma (geb. 01.06.1975) · Nr. 1003"));
        QVERIFY(!d.open_record_button()->isVisibleTo(&d)); // not the stored patient
        QVERIFY(d.remove_patient_button()->isVisibleTo(&d));

        // The field is empty after the pick, so an answer for the empty text is taken. Its
        // placeholder row carries no patient, and picking it has to leave number 1003 in place.
        d.show_patient_hits("", QJsonArray{});
        QCOMPARE(d.hit_list()->item(0)->text(), QString("Kein Patient gefunden"));
        d.pick_patient(d.hit_list()->item(0));
        QCOMPARE(d.get_task_data().value("patnum").toInt(), 1003);

        d.remove_patient_button()->click();
        QCOMPARE(d.get_task_data().value("patnum"), QJsonValue(QJsonValue::Null));
        QCOMPARE(d.patient_field()->placeholderText(), QString("Patient suchen (Name, Vorname) …"));
        QVERIFY(!d.remove_patient_button()->isVisibleTo(&d));
    }

    void share_rows_data()
    {
        QTest::addColumn<QJsonValue>("assigned");
        QTest::addColumn<QStringList>("after_select_all");
        QTest::newRow("all assigned") << QJsonValue(QJsonArray{1, 2, 3}) << QStringList{};
        // The list may come as JSON text and mix text and number ids: "1" is Eva and 3 is Lea,
        // which leaves Tom as the one row that can still be ticked.
        QTest::newRow("as JSON text") << QJsonValue("[\"1\", 3]") << QStringList{"Tom Kern (mfa)"};
        QTest::newRow("none") << QJsonValue(QJsonValue::Null)
                              << QStringList{"Eva Berger (arzt)", "Tom Kern (mfa)", "Lea Schalt (mfa)"};
    }
    void share_rows()
    {
        QFETCH(QJsonValue, assigned);
        QFETCH(QStringList, after_select_all);
        ShareTaskDialog d(nullptr, QJsonObject{{"title", "Rezept"}, {"assigned_users", assigned}}, kUsers, kGroups);
        QCOMPARE(d.windowTitle(), QString("Aufgabe teilen: Rezept"));
        for (int i = 0; i < d.user_list()->count(); ++i) {
            const QListWidgetItem* item = d.user_list()->item(i);
            // Compared in both directions: a row without the checkable flag must carry the suffix,
            // and a checkable row must not.
            const bool greyed = !(item->flags() & Qt::ItemIsUserCheckable);
            QCOMPARE(greyed, item->text().endsWith(" [Bereits zugewiesen]"));
            QVERIFY(!(item->flags() & Qt::ItemIsSelectable));
        }
        d.select_all_users();
        // select_all_users() has to pass over the greyed rows, so the result is the users not yet
        // assigned rather than the whole list.
        QCOMPARE(ticked(d.user_list()), after_select_all);
        d.select_all_groups();
        QCOMPARE(d.get_share_data().value("assigned_groups").toArray(), (QJsonArray{10, 11}));
        d.deselect_all_users();
        QVERIFY(d.get_share_data().value("assigned_users").toArray().isEmpty());

        ShareTaskDialog no_groups(nullptr, QJsonObject{}, kUsers, {});
        QCOMPARE(no_groups.windowTitle(), QString("Aufgabe teilen: Unbekannt"));
        QVERIFY(!no_groups.group_list());
        QCOMPARE(no_groups.get_share_data().value("assigned_groups").toArray(), QJsonArray{});
    }
};

// The class with Q_OBJECT is defined in a .cpp, so its moc output has to be included after it;
// without that the meta-object is missing at link time.
QTEST_MAIN(TestTaskDialog)
#include "test_task_dialog.moc"
