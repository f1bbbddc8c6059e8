// Roads of the calendar, its settings, the task list and the dashboard over
// the assembled client against the demo.

#include "tests/app/road/road_fixture.h"

#include "administration/settings/settings_dialog.h"
#include "communication/fax/voicemail_dialog.h"
#include "core/messages.h"
#include "core/process/crash.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/time/datetime.h"
#include "core/ui/dialogs.h"
#include "core/ui/fit.h"
#include "organisation/absence/team_absence_dialog.h"
#include "organisation/absence/vacation_dialog.h"
#include "organisation/booking/appointment_dialog.h"
#include "organisation/calendar/calendar_tab.h"
#include "organisation/calendar/free_slot_dialog.h"
#include "organisation/calendar_settings/calendar_settings_page.h"
#include "organisation/calendar_settings/weekly_planning_dialog.h"
#include "organisation/dashboard/dashboard_tab.h"
#include "organisation/tasks/task_tab.h"
#include "tests/support/fakeserver.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QTest>
#include <QTextEdit>
#include <QTimeEdit>
#include <QTimer>

#include <memory>

using namespace quendal;

namespace {
using road::menu_action;
using road::top_level;
using road::wait_top_level;
using road::warn_on_messages;
}  // namespace

// Qt Test runs the private slots in the order they are declared, and the client is started once in
// initTestCase, so the roads share one window and one demo. Each road logs in for itself and sets
// the message and dialog hooks it needs. logHoldsNoError has to stay the last slot, because it
// judges what the roads before it left in the log.
class TestRoadPlanning : public road::RoadFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { start(); }
    void cleanupTestCase() { stop(); }

    // The calendar tab as mfa: today's seeded appointment and January's
    // "Neujahr" in the month view; a new appointment over the team meeting
    // meets "Überschneidung", is stored after Yes and shows after the reload;
    // an absence goes in as "Urlaub beantragt". As arzt the team button
    // counts it and the team planning approves it.
    void calendarRoad()
    {
        login_as("mfa");
        show_tab(keys::tab::kKalender);
        calendar::CalendarTabUI* tab = nullptr;
        // The condition assigns the tab as well as testing it: qobject_cast gives null until the
        // window holds an object of that type, so the poll waits for the tab and keeps the pointer
        // in one step.
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<calendar::CalendarTabUI*>(window->tab_object(keys::tab::kKalender))) != nullptr,
                                 5000);
        // Waits on both sides of load_data(): first for a load that may still run, then for the
        // one started here. The lambda returns nothing because the QTRY macro leaves with a bare
        // return when it times out.
        const auto reload = [tab] {
            QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running(), 10000);
            tab->load_data();
            QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running(), 10000);
        };
        reload();
        // Asks view_widget() anew at each call, so it searches the labels of the view as it is
        // after change_view or set_current_date. The text must match in full, icon and name
        // included.
        const auto shown = [tab](const QString& text) {
            for (auto* l : tab->view_widget()->findChildren<ElidingLabel*>())
                if (l->full_text() == text)
                    return true;
            return false;
        };
        const QDate today = dates::today();
        tab->change_view("month");
        tab->set_current_date(today);
        QVERIFY(shown("👤 Müller, Anna – Kontrolle")); // the earliest of today's entries
        // 1 January of the running year is a holiday whatever day the test runs on, so the month
        // view can be checked without a fixed date.
        tab->set_current_date(QDate(today.year(), 1, 1));
        QVERIFY(shown("Neujahr"));
        tab->set_current_date(today);

        QStringList titles;
        // Answers a question with Yes and any other box with Ok, and notes the titles in order.
        // The Yes is what lets the overlapping appointment be sent a second time.
        msg::set_hook([&titles](const msg::Request& r) {
            titles << r.title;
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
        // Plays the user in the modal dialogs: it fills the fields, runs the dialog's own
        // validation and hands back the result that validation set.
        dialogs::set_modal_hook([today](QDialog* d) {
            auto* a = qobject_cast<booking::AppointmentDialog*>(d);
            // A dialog of another kind is rejected, so it cannot wait for input. The int() keeps
            // the returns of the lambda to one type; result() is an int and Rejected an enum
            // value, and the return type could not be deduced from both.
            if (!a)
                return int(QDialog::Rejected);
            a->title_field()->setText("Rückruf Labor");
            a->start_date()->setDate(today);
            // From 12:45 to 13:00, a quarter of an hour inside the seeded team meeting. The
            // overlap question expected below depends on these times.
            a->start_time()->setTime(QTime(12, 45));
            a->end_date()->setDate(today);
            a->end_time()->setTime(QTime(13, 0));
            // findData looks for the user name stored with the entry, not for the text shown. A
            // missing user would give -1 and leave nothing chosen.
            a->user_choice()->setCurrentIndex(a->user_choice()->findData("mfa"));
            a->_validate_and_accept();
            return a->result();
        });
        QPushButton* create = nullptr;
        // The button is found by its visible text, so a new caption needs the same change here;
        // the QVERIFY after the loop reports it before the click.
        for (auto* b : tab->findChildren<QPushButton*>())
            if (b->text() == "+ Neuer Termin")
                create = b;
        QVERIFY(create);
        create->click();
        // The write runs on a worker; its overlap question comes on the GUI thread.
        QTRY_COMPARE_WITH_TIMEOUT(titles, QStringList{"Überschneidung"}, 10000);
        // Reads the tab's model rather than its labels, so it does not matter which view or date
        // is shown.
        const auto on_today = [tab, today](const QString& title) {
            for (const calendar::CalendarEntry& e : tab->model()._get_appointments_for_day(today))
                if (e.title == title)
                    return true;
            return false;
        };
        // Both conditions are needed: no load may be running merely because the worker has not
        // finished the write yet, and the title appears only with the reload after it.
        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running() && on_today("Rückruf Labor"), 10000);
        // Two requests for one appointment: the first meets the 409, and after Yes the second goes
        // out with force=true. A third would mean that it was sent once too often.
        QCOMPARE(demo.requestsTo("POST", "/calendar/appointments").size(), 2);
        QCOMPARE(demo.requestsTo("POST", "/calendar/appointments").last().queryValue("force"), QString("true"));

        // Emptied so that the exact comparison after the absence starts from nothing and does not
        // see "Überschneidung" again.
        titles.clear();
        dialogs::set_modal_hook([today](QDialog* d) {
            auto* v = qobject_cast<absence::VacationDialog*>(d);
            if (!v)
                return int(QDialog::Rejected);
            // The request lies three weeks ahead, from day 21 to day 25. The team plan is later
            // opened with the same offset of 21, so the two have to be changed together.
            v->from_field()->setDate(today.addDays(21));
            v->to_field()->setDate(today.addDays(25));
            v->_validate_and_accept();
            return v->result();
        });
        QPushButton* absent = nullptr;
        for (auto* b : tab->findChildren<QPushButton*>())
            if (b->text() == "Urlaub / Abwesenheit")
                absent = b;
        QVERIFY(absent);
        absent->click();
        QTRY_COMPARE_WITH_TIMEOUT(titles, QStringList{"Urlaub beantragt"}, 10000);
        // Waits for the reload to bring the new request into the model's open requests; the button
        // text checked next would otherwise be read too early.
        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running() && !tab->model()._open_requests().isEmpty(), 10000);
        QCOMPARE(tab->team_button()->text(), QString("Urlaubsplanung Team")); // mfa does not decide

        // The tab pointer taken as mfa is used on after the change of user, and the reload fetches
        // what arzt may see. The request made as mfa is still in the demo, hence "1 offen".
        login_as("arzt");
        reload();
        QCOMPARE(tab->team_button()->text(), QString("Urlaubsplanung Team (1 offen)"));
        // Emptied before the approval, so that isEmpty() below shows that approving raised no box
        // at all.
        titles.clear();
        dialogs::set_modal_hook([](QDialog* d) {
            auto* team = qobject_cast<absence::TeamAbsenceDialog*>(d);
            if (!team)
                return int(QDialog::Rejected);
            // The plan is read in the background. qWaitFor keeps the event loop running inside the
            // hook, so the answer can arrive before the buttons are searched.
            if (!QTest::qWaitFor([team] { return !team->loading(); }, 10000))
                return int(QDialog::Rejected);
            for (auto* b : d->findChildren<QPushButton*>())
                if (b->text() == "Genehmigen") {
                    // One click decides the one open request, and the loop stops there instead of
                    // going on through buttons collected before the click. The dialog is then
                    // closed with Rejected; the decision does not depend on how it closes.
                    b->click();
                    break;
                }
            return int(QDialog::Rejected);
        });
        // Matters near the end of a year: with today at 16 December, day 21 is 6 January, and a
        // plan opened on the old year would not hold the request.
        tab->set_current_date(today.addDays(21)); // the team plan opens on the year shown
        tab->team_button()->click();
        dialogs::set_modal_hook(nullptr);

        // With the request decided the button loses its count, so the bare text tells that the
        // reload after the approval has arrived.
        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running() && tab->team_button()->text() == "Urlaubsplanung Team", 10000);
        QVERIFY(titles.isEmpty());
        // The absence was the last thing stored, so its id is taken from the end of the model's
        // list. One request on its decision route means that the click was sent once.
        QCOMPARE(demo.requestsTo("POST", "/calendar/appointments/" +
                                              QString::number(tab->model().appointments().last().toObject().value("id").toInt()) +
                                              "/decision").size(), 1);
        // The message hook holds a reference to `titles`, which ends with this road, so it is
        // replaced before the return.
        warn_on_messages();
    }

    // As arzt: the hand-over of the deactivated Monika Braun shows in his
    // calendar; a new title keeps it hers, and so does her absence edited
    // from the team plan.
    void calendarInactiveOwnerRoad()
    {
        login_as("arzt");
        show_tab(keys::tab::kKalender);
        calendar::CalendarTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<calendar::CalendarTabUI*>(window->tab_object(keys::tab::kKalender))) != nullptr,
                                 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running(), 10000);
        tab->load_data();
        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running(), 10000);
        // The demo's hand-over lies two days ahead and the absence is looked for one day later;
        // both are counted from this date.
        const QDate day = dates::today().addDays(2);
        std::optional<calendar::CalendarEntry> handover;
        for (const calendar::CalendarEntry& e : tab->model()._get_appointments_for_day(day))
            if (e.title == "Übergabe Abrechnung")
                handover = e;
        // Stops the road if the seeded entry is missing; *handover is dereferenced further down.
        QVERIFY(handover);

        warn_on_messages();
        QStringList owners;
        // One hook serves three dialogs. The explicit int lets its branches return either result()
        // or an enum value. `owners` collects the name each editor shows before anything is typed,
        // in the order the editors open.
        dialogs::set_modal_hook([&owners, day](QDialog* d) -> int {
            if (auto* a = qobject_cast<booking::AppointmentDialog*>(d)) {
                owners << a->user_choice()->currentText();
                a->title_field()->setText("Übergabe Abrechnung Q3");
                a->_validate_and_accept();
                return a->result();
            }
            if (auto* v = qobject_cast<absence::VacationDialog*>(d)) {
                // An editor that already holds the new title has come back after a failed save.
                // Rejecting it ends the matter; saving again could go round without end.
                if (v->title_field()->text() == "Resturlaub Vorjahr")
                    return int(QDialog::Rejected); // opened again on what was typed
                owners << v->user_choice()->currentText();
                v->title_field()->setText("Resturlaub Vorjahr");
                v->_validate_and_accept();
                return v->result();
            }
            if (auto* team = qobject_cast<absence::TeamAbsenceDialog*>(d)) {
                if (!QTest::qWaitFor([team] { return !team->loading(); }, 10000))
                    return int(QDialog::Rejected);
                // The row is found by the name in its header and the column by the day of the
                // year, counted from zero: 1 February is day 32 and so column 31. The editor that
                // opens for the cell is answered by the VacationDialog branch of this same hook.
                for (int r = 0; r < team->grid()->rowCount(); ++r)
                    if (team->grid()->verticalHeaderItem(r)->text() == "Monika Braun")
                        team->cell_double_clicked(r, day.addDays(1).dayOfYear() - 1);
            }
            return int(QDialog::Rejected);
        });
        tab->edit_appointment(*handover);
        const QString id = QString::number(handover->data.value("id").toInt());
        // The save runs on workers: the calendar is back at once.
        QTRY_VERIFY_WITH_TIMEOUT(!demo.requestsTo("PATCH", "/calendar/appointments/" + id).isEmpty(), 10000);
        // Only the title goes: the entry stays with its inactive owner.
        QCOMPARE(demo.requestsTo("PATCH", "/calendar/appointments/" + id).last().json.object(),
                 (QJsonObject{{"title", "Übergabe Abrechnung Q3"}}));
        // Asks the demo directly instead of the tab's model, so the owner checked here is the
        // stored one and not what the client believes.
        const servcon::ApiReply list = servcon::send_request("GET", "calendar/appointments/");
        QVERIFY2(list.ok, qPrintable(list.error()));
        QString owner;
        for (const QJsonValue& v : list.value.toArray())
            if (QString::number(v.toObject().value("id").toInt()) == id)
                owner = v.toObject().value("user").toString();
        QCOMPARE(owner, QString("braun"));

        tab->set_current_date(day.addDays(1)); // the team plan opens on the year shown
        // Counts the PATCH requests by path prefix, because the absence's id is not known here.
        // The bool adds 0 or 1.
        const auto patches = [this] {
            int n = 0;
            for (const auto& r : demo.requests())
                n += r.method == "PATCH" && r.path.startsWith("/calendar/appointments/");
            return n;
        };
        // Taken before the click, as the new title has already sent at least one PATCH. If that
        // makes 1, the wait below ends at 2.
        const int patched = patches();
        tab->team_button()->click();
        // The absence is saved on a worker after its dialog closed.
        QTRY_VERIFY_WITH_TIMEOUT(patches() > patched, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running(), 10000);
        // Removed only after the PATCH went out and the load ended, since a failed save opens its
        // editor again and needs an answer from the hook.
        dialogs::set_modal_hook(nullptr);
        // The two editors word the same person differently, the appointment with her role and the
        // absence without it, but both mark her as inactive.
        QCOMPARE(owners, (QStringList{"Monika Braun (mfa) (inaktiv)", "Monika Braun (inaktiv)"}));
        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running(), 10000);
        tab->load_data();
        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running(), 10000);
        QStringList stored;
        for (const QJsonValue& v : tab->model().appointments())
            if (v.toObject().value("user").toString() == "braun")
                stored << v.toObject().value("title").toString();
        // Exactly two entries belong to her, with their new titles. An edit that stored a copy
        // would add a third, and one that changed the owner would leave fewer.
        QCOMPARE(stored, (QStringList{"Übergabe Abrechnung Q3", "Resturlaub Vorjahr"}));
        // The window is shared with the roads that follow, so the calendar goes back to today.
        tab->set_current_date(dates::today());
    }

    // As administrator: "&Einstellungen" → "Kalender": the office hours
    // replaced by one on Monday 08:00–12:00 for the first demo doctor and
    // saved; the calendar tab reloads and next Monday's day view names him.
    // The week planning puts the second doctor on that week; after the next
    // load the day view names her.
    void settingsCalendarRoad()
    {
        login_as("admin");
        show_tab(keys::tab::kKalender);
        calendar::CalendarTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<calendar::CalendarTabUI*>(window->tab_object(keys::tab::kKalender))) != nullptr,
                                 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running(), 10000);
        const QDate today = dates::today();
        // The Monday after today, and not today itself: on a Monday (1) it adds 7 days, on a
        // Wednesday (3) 5, on a Sunday (7) 1.
        QDate monday = today.addDays(8 - today.dayOfWeek());
        // On a holiday the day view names no doctor, so the road moves on by whole weeks until the
        // practice is open.
        while (tab->model()._is_holiday(monday))
            monday = monday.addDays(7);
        int week_year = 0;
        // The ISO week can belong to another year than its Monday: 30 December 2024 is in week 1
        // of 2025. The planning dialog therefore gets week_year and not monday.year().
        const int week = monday.weekNumber(&week_year);
        // The doctor the day view names at 09:00 of that Monday.
        const auto doctor_at_nine = [tab, &monday]() -> QString {
            tab->change_view("day");
            tab->set_current_date(monday);
            // The label holds the time and the doctor on two lines. "09:00" and the line break are
            // six characters, so mid(6) leaves the name; without such a label the result is empty.
            for (auto* l : tab->view_widget()->findChildren<QLabel*>("time"))
                if (l->text().startsWith("09:00\n"))
                    return l->text().mid(6);
            return {};
        };
        const QString first = "Dr. med. Thomas Berger";
        const QString second = "Dr. med. Sabine Krüger";

        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        QStringList cards, boxes, failures;
        // Collects failures instead of using QVERIFY, which would leave only the lambda it stands
        // in. The settings dialog still has to be closed, so the verdict waits until trigger() has
        // returned.
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        msg::set_hook([&boxes](const msg::Request& r) {
            boxes << r.title + ": " + r.text;
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
        // Captures the road's locals by reference, which is why it is taken away as soon as
        // trigger() returns.
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            if (auto* card = qobject_cast<SettingsMessageCard*>(d)) {
                cards << card->title_text() + ": " + card->message_text();
                return QDialog::Accepted;
            }
            if (auto* planning = qobject_cast<calendar_settings::WeeklyPlanningDialog*>(d)) {
                // Week and year are set before load_week() so that it reads the planned week and
                // not the one the dialog opened on.
                planning->week_field()->setValue(week);
                planning->year_field()->setValue(week_year);
                planning->load_week();
                // A choice in row 0 and none in row 1 means that the planned week took over the
                // single office hour saved on the page, with nothing left of the removed ones.
                if (!check(planning->row_choice(0) && !planning->row_choice(1), "one office hour planned"))
                    return QDialog::Rejected;
                planning->row_choice(0)->setCurrentIndex(planning->row_choice(0)->findText(second));
                planning->save_and_accept();
                return planning->result();
            }
            return QDialog::Rejected;
        });
        // trigger() does not return while the settings dialog is open, so the steps are queued
        // first and run in the dialog's own event loop. The captured locals stay alive because
        // trigger() is still waiting.
        QTimer::singleShot(0, this, [&] {
            auto* dialog = wait_top_level<CustomDialog>();
            if (!check(dialog, "settings dialog"))
                return;
            dialog->menu_button("kalender")->click();
            auto* page = qobject_cast<calendar_settings::CalendarSettingsPage*>(dialog->built("kalender"));
            if (check(page, "calendar page") && check(QTest::qWaitFor([page] { return !page->loading(); }, 10000), "calendar page read")) {
                // Removes index 0 each time, as the rest move up. Each removal asks, and the hook
                // says Yes; two questions are expected below, so the demo starts with two office
                // hours.
                while (!page->office_hours_data().isEmpty())
                    page->remove_office_hours(0);
                page->office_from()->setTime(QTime(8, 0));
                page->office_to()->setTime(QTime(12, 0));
                // Sets each of the seven days and not just the wanted one, so a default tick
                // cannot slip in. Index 0 is Monday.
                for (int d = 0; d < 7; ++d)
                    page->office_days().at(d)->setChecked(d == 0);
                for (QCheckBox* b : page->office_doctors())
                    b->setChecked(b->text() == first);
                page->add_office_hours();
                // Created before the save so that its signal is caught. The same spy goes on
                // counting for the week planning.
                QSignalSpy saved(page, &calendar_settings::CalendarSettingsPage::save_finished);
                page->save_calendar_settings();
                check(saved.wait(10000), "the calendar settings saved");
                // The tab reloads by itself after the save. Each poll draws the day view again, so
                // the name is read from fresh labels.
                check(QTest::qWaitFor([&] { return !tab->load_running() && doctor_at_nine() == first; }, 10000),
                      "the day view names the first doctor");
                page->weekly_button()->click();
                // The spy already holds the first save, so a size above 1 means that the planning
                // has reported too; otherwise the next signal is waited for.
                check(!saved.isEmpty() && (saved.size() > 1 || saved.wait(10000)), "the week planning saved");
            }
            // Closes the dialog even when a check above failed; without it trigger() would not
            // return.
            dialog->reject();
        });
        entry->trigger();
        dialogs::set_modal_hook({});
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(cards, QStringList{"Erfolg: Kalender-Einstellungen gespeichert!"});
        QCOMPARE(boxes, (QStringList{"Bestätigung: Möchten Sie diese Sprechzeit wirklich entfernen?",
                                     "Bestätigung: Möchten Sie diese Sprechzeit wirklich entfernen?",
                                     "Erfolg: Wochenplanung gespeichert!"}));
        // One PATCH for the office hours and one for the week planning, both on record 1. With no
        // POST, the existing settings were changed and no second record was made.
        QCOMPARE(demo.requestsTo("PATCH", "/settings/calendar/1").size(), 2);
        QVERIFY(demo.requestsTo("POST", "/settings/calendar").isEmpty());

        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running(), 10000);
        tab->load_data();
        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running() && doctor_at_nine() == second, 10000);
        // The week after keeps the standard.
        monday = monday.addDays(7);
        // doctor_at_nine holds `monday` by reference and so reads the following week. Should that
        // Monday be a holiday, no doctor is named and the expected text is empty.
        QCOMPARE(doctor_at_nine(), tab->model()._is_holiday(monday) ? QString() : first);
        warn_on_messages();
        login_as("arzt");
    }

    // As MFA, the tab "Aufgaben": the demo's voicemail task 502 offers
    // "Anhören" (the voicemail dialog with the transcript) and "Termin
    // vergeben": the free-slot search proposes a time, another workstation
    // books it meanwhile, the 409 is confirmed and the booking repeated with
    // force; the task gets the note and "Erledigt", and the list shows it done.
    void taskVoicemailToAppointmentRoad()
    {
        login_as("mfa");
        show_tab(keys::tab::kAufgaben);
        tasks::TaskTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<tasks::TaskTabUI*>(window->tab_object(keys::tab::kAufgaben))) != nullptr,
                                 5000);
        // An idle tab may simply not have loaded yet, so the number of tasks is waited for as
        // well.
        QTRY_VERIFY_WITH_TIMEOUT(!tab->loading() && tab->tasks().size() >= 6, 10000);
        // Finds the card by task id at each call. After the booking the list is read again, so a
        // card pointer from before is not used any further.
        const auto card_of = [tab](int id) -> QWidget* {
            for (int i = 0; i < tab->list()->count(); ++i)
                if (tasks::TaskTabUI::task_of(tab->list()->item(i)).value("id").toInt() == id)
                    return tab->list()->itemWidget(tab->list()->item(i));
            return nullptr;
        };
        // Gives null when the card lacks the button, which serves both kinds of check: that a
        // button is offered and that it is gone.
        const auto button = [](QWidget* card, const QString& text) -> QPushButton* {
            for (auto* b : card->findChildren<QPushButton*>())
                if (b->text() == text)
                    return b;
            return nullptr;
        };
        QWidget* card = card_of(502);
        QVERIFY(card);
        QVERIFY(button(card, "Anhören"));
        QVERIFY(button(card, "Termin vergeben"));

        QString transcript;
        dialogs::set_modal_hook([&](QDialog* d) {
            auto* v = qobject_cast<VoicemailDialog*>(d);
            if (!v)
                return int(QDialog::Rejected);
            // The transcript is fetched after the dialog opens, and reading it before loaded()
            // would give a text that is not there yet.
            if (!QTest::qWaitFor([v] { return v->loaded(); }, 10000))
                return int(QDialog::Rejected);
            transcript = v->transcript()->toPlainText();
            return int(QDialog::Rejected);
        });
        button(card, "Anhören")->click();
        // The click returns once the hook has answered the dialog, so the transcript is already
        // filled here.
        QVERIFY2(transcript.contains("Blutabnahme"), qPrintable(transcript));

        QStringList asked;
        msg::set_hook([&](const msg::Request& r) {
            asked << r.title;
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
        // Also covers a QCOMPARE that leaves the road early. Declared after `asked`, the guard
        // runs before that list is destroyed, while the hook still refers to it.
        const auto unhook = qScopeGuard([] { warn_on_messages(); }); // the booking asks from a worker
        QVariantList slot;
        dialogs::set_modal_hook([&](QDialog* d) {
            if (auto* free = qobject_cast<calendar::FreeSlotDialog*>(d)) {
                if (!QTest::qWaitFor([free] { return !free->searching(); }, 10000))
                    return int(QDialog::Rejected);
                // Taking the slot closes the search, but the dialog object still lives inside the
                // hook, so its result is read here and not after the return.
                free->take_button()->click();
                slot = free->property("result_slot").toList();
                return free->result();
            }
            auto* a = qobject_cast<booking::AppointmentDialog*>(d);
            if (!a)
                return int(QDialog::Rejected);
            // The calendar is chosen before the search, because the same user is then given to the
            // competing appointment.
            a->user_choice()->setCurrentIndex(a->user_choice()->findData("mfa"));
            // Opens the free-slot dialog, which comes back into this hook through its first
            // branch. On return the proposed time stands in the fields that get_data() reads.
            a->find_free_slot();
            // Another workstation takes the proposed time for the same calendar.
            const QJsonObject other = a->get_data();
            // Start, end and user come from the form itself, so the two appointments collide
            // whatever time the search proposed. The request has to lie between the proposal and
            // the accept.
            QJsonObject taken{{"title", "Telefonat"}, {"start_date", other.value("start_date")},
                              {"end_date", other.value("end_date")}, {"user", other.value("user")}};
            servcon::_api("POST", "calendar/appointments", {}, taken);
            a->_validate_and_accept();
            return a->result();
        });
        button(card, "Termin vergeben")->click();
        dialogs::set_modal_hook(nullptr);
        QCOMPARE(slot.size(), 3);
        // The appointment is stored on a worker; the window stays usable meanwhile.
        QTRY_COMPARE_WITH_TIMEOUT(asked, (QStringList{"Überschneidung", "Termin vergeben"}), 10000);
        // The competing appointment is a POST on this route as well, so the road looks at the last
        // request and does not count them.
        const QList<test::RecordedRequest> posts = demo.requestsTo("POST", "/calendar/appointments");
        QCOMPARE(posts.last().queryValue("force"), QString("true"));
        // Going through QVariant accepts the patient number as a JSON number or as a string.
        QCOMPARE(posts.last().jsonObject().value("patient_number").toVariant().toString(), QString("1003"));
        // The note goes onto the task on a worker.
        QTRY_VERIFY_WITH_TIMEOUT(!demo.requestsTo("PATCH", "/tasks/502").isEmpty(), 10000);
        const QJsonObject patch = demo.requestsTo("PATCH", "/tasks/502").last().jsonObject();
        QCOMPARE(patch.value("status").toString(), QString("Erledigt"));
        QVERIFY(patch.value("description").toString().contains("Termin vergeben: "));

        // card_of() is tested before button() gets the card, since button() dereferences it.
        // "Offen" on the card shows that the list has drawn the task as done.
        QTRY_VERIFY_WITH_TIMEOUT(!tab->loading() && card_of(502) && button(card_of(502), "Offen"), 10000);
        // A done task is expected at the end of the list, so the last row is read and not the row
        // of task 502.
        const QJsonObject done = tasks::TaskTabUI::task_of(tab->list()->item(tab->list()->count() - 1));
        QVERIFY(done.value("status").toString() == "Erledigt");
        QVERIFY(!button(card_of(502), "Termin vergeben"));
        warn_on_messages();
    }

    // As arzt, the Dashboard with the demo's open tasks, today's
    // appointments, the inbox counts and the next birthdays; "Alle Aufgaben"
    // leads to the task tab.
    void dashboardRoad()
    {
        login_as("arzt");
        QTabWidget* tabs = window->tab_widget();
        // The tab is found by its kind, so its position in the window does not matter.
        for (int i = 0; i < tabs->count(); ++i)
            if (window->kind_at(i) == keys::tab::kDashboard)
                tabs->setCurrentIndex(i);
        dashboard::DashboardTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            (tab = qobject_cast<dashboard::DashboardTabUI*>(window->tab_object(keys::tab::kDashboard))) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->worker_running(), 15000);
        // Reads the widgets once more after the first load has ended, so the rows checked below
        // come from a refresh this road has waited for.
        tab->refresh_all_widgets(true);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->worker_running(), 15000);
        // A key without a list gives an empty text instead of a null access, and the contains()
        // checks then fail with their message.
        const auto rows = [tab](const char* key) {
            QStringList out;
            for (int i = 0; tab->list(key) && i < tab->list(key)->count(); ++i)
                out << tab->list(key)->item(i)->text();
            return out.join('\n');
        };
        QVERIFY2(rows("tasks").contains("Laborwerte besprechen"), qPrintable(rows("tasks")));
        QVERIFY2(rows("tasks").contains("Überweisung Kardiologie schreiben"), qPrintable(rows("tasks")));
        // The opening bracket shows that a count follows; the number itself is left open so that
        // the demo's seed may change.
        QVERIFY(tab->title_label("tasks")->text().startsWith("Meine Aufgaben ("));
        QVERIFY2(!rows("appointments").contains("nicht abrufbar"), qPrintable(rows("appointments")));
        QVERIFY(tab->title_label("appointments")->text().startsWith("Heutige Termine ("));
        const QList<QPushButton*> counts = tab->count_rows("inbox");
        QCOMPARE(counts.size(), 4); // a doctor's inbox
        for (QPushButton* b : counts)
            QVERIFY2(!b->text().trimmed().startsWith(QStringLiteral("–")), qPrintable(b->text()));
        QVERIFY2(rows("birthdays").contains(QStringLiteral("🎂")), qPrintable(rows("birthdays")));
        QPushButton* all = nullptr;
        // Searches the frame of the tasks and not the whole tab, so a button with the same caption
        // elsewhere cannot be taken.
        for (QPushButton* b : tab->frame("tasks")->findChildren<QPushButton*>())
            if (b->text() == "Alle Aufgaben")
                all = b;
        QVERIFY(all);
        all->click();
        QCOMPARE(window->kind_at(tabs->currentIndex()), QString(keys::tab::kAufgaben));
    }

    // After the whole road the client's log holds no error.
    void logHoldsNoError()
    {
        QStringList errors = logged_errors();
        // calendarRoad books over the team meeting: the 409 is the conflict road
        errors.removeIf([](const QString& line) {
            // The overlap in taskVoicemailToAppointmentRoad gives the same line, so the filter
            // covers both roads. Any other status, and a 409 on another route, stays in the list
            // and fails the test.
            return line.endsWith("_api: calendar/appointments - HTTP 409");
        });
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    }
};

// The client's own application object, so an exception in a slot reaches
// the crash dialog as in the client.
int main(int argc, char** argv)
{
    QuendalApplication app(argc, argv);
    // Takes 96 dpi instead of the screen's own resolution, so text and layouts do not vary with
    // the machine. QTEST_MAIN would set this too, but it would create a plain QApplication.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestRoadPlanning test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_road_planning.moc"
