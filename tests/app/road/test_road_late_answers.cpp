// Writes whose answer comes late or never, in the assembled client against
// the demo: the route stores and then answers only after the client's
// time-out, or stores and drops the connection. Each row is one window's
// write from the user's click: the demo holds exactly one record of it, the
// window says the truth (saved, created), and the window took input while it
// waited. A row is a name, the route the demo holds back, how many records
// carry the row's marker, and the user's steps; add rows to rows().

#include "tests/app/road/road_fixture.h"

#include "core/edit/record_edit.h"
#include "core/registry_keys.h"
#include "core/time/datetime.h"
#include "core/ui/dialogs.h"
#include "organisation/absence/vacation_dialog.h"
#include "organisation/booking/appointment_dialog.h"
#include "organisation/tasks/task_dialog.h"
#include "organisation/tasks/task_tab.h"
#include "patient/window/patient_container.h"
#include "patient/homevisit/homevisit_dialog.h"
#include "patient/homevisit/homevisit_window.h"
#include "patient/notes/notes_tab.h"
#include "patient/record/record_card.h"
#include "patient/reminder/reminder_tab.h"
#include "patient/travel/tropmed_tab.h"
#include "patient/vaccination/vaccination_tab.h"
#include "patient/window/edit_patient.h"
#include "patient/window/patshow.h"
#include "tools/demo_server/demo_writeseam.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QSet>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <map>
#include <optional>

using namespace quendal;

namespace {

// The client waits this long for an answer; the demo answers later.
constexpr int kClientTimeoutMs = 1500;
// The client gives up at 1.5 seconds and the demo answers at 4, which leaves 2.5 seconds in which
// the window has to find the stored record by itself, before the late answer could help it.
constexpr int kLateSeconds = 4;

// Records of `list` (or of its member `within`) whose `field` is `marker`.
int count_where(const QString& list, const QString& field, const QString& marker, const QString& within = {})
{
    // Asks the demo directly, past the windows. `within` is for a route that returns an object
    // with the list inside, as the vaccinations do; otherwise the reply itself is taken as the
    // list. The field has to equal the marker exactly, and duplicates are counted, which is how a
    // write stored twice shows up.
    const servcon::ApiReply r = servcon::send_request("GET", list);
    const QJsonArray items = within.isEmpty() ? r.value.toArray() : r.value.toObject().value(within).toArray();
    int n = 0;
    for (const QJsonValue& v : items)
        n += v.toObject().value(field).toString() == marker;
    return n;
}

// The markers of entries a row made to delete them.
QSet<QString>& made_for_delete()
{
    // Static, because rows() builds its rows anew at each call and they can keep nothing
    // themselves. Without this set, an entry not made yet would look the same as one already
    // deleted: both give a count of 0.
    static QSet<QString> set;
    return set;
}

} // namespace

class TestRoadLateAnswers : public road::RoadFixture {
    Q_OBJECT

    // What the windows said, in order.
    QStringList said;

    // The two test methods run the same row through held, act and says. held is polled while
    // waiting, so it may only read. act returns once the write has been set off and does not wait
    // for it to settle.
    struct Row {
        // The number in a path is often not known beforehand, hence patterns such as \d+ for it.
        QString route; // "METHOD path" (a regex) the demo holds back
        // Records carrying `marker` on the demo now.
        std::function<int(const QString& marker)> held;
        // The user's steps up to the click that writes; the window then
        // answers on its own. False when a step failed.
        std::function<bool(TestRoadLateAnswers&, const QString& marker)> act;
        // Empty where no particular message is awaited; the count on the demo then decides alone.
        QString says; // the window's word once the write is settled
    };

    // Opens the patient and turns to the record page. The patient needs at least one entry, as the
    // page counts as loaded only when a card is there. A null result makes the row's act return
    // false.
    PatientRecordTabUI* record_card(const QString& patient)
    {
        window->open_patient(patient);
        PatShow* shown = nullptr;
        // The window and its first container are both waited for, as the window can be there
        // before its content. The poll sets `shown` as it goes, so the pointer is usable as soon
        // as the wait succeeds.
        if (!QTest::qWaitFor([&] { return (shown = road::top_level<PatShow>()) != nullptr && shown->container(0); }, 10000))
            return nullptr;
        PatientContainerTabUI* container = shown->container(0);
        for (QPushButton* b : container->page_buttons())
            if (b->text() == "Akte")
                b->click();
        auto* record = qobject_cast<PatientRecordTabUI*>(container->page(PatientContainerTabUI::Record));
        if (!record || !QTest::qWaitFor([record] { return !record->cards().isEmpty(); }, 10000))
            return nullptr;
        return record;
    }

    // A page of the patient's window, shown.
    template <class Page> Page* patient_page(const QString& patient, void (PatientContainerTabUI::*show)())
    {
        window->open_patient(patient);
        PatShow* shown = nullptr;
        if (!QTest::qWaitFor([&] { return (shown = road::top_level<PatShow>()) != nullptr && shown->container(0); }, 10000))
            return nullptr;
        PatientContainerTabUI* container = shown->container(0);
        (container->*show)();
        Page* page = nullptr;
        // The caller names only the page's type, so the places 0 to 19 are tried and the first
        // page that casts to it is taken. None of that type gives null.
        for (int i = 0; i < 20 && !page; ++i)
            page = qobject_cast<Page*>(container->page(i));
        return page;
    }

    std::map<QString, Row> rows()
    {
        // The map is sorted by name, so "absence" runs before "record entry" whatever the order
        // below. No row may rely on what another one left behind.
        std::map<QString, Row> r;
        r["record entry"] = {
            "POST patients/records",
            [](const QString& m) { return count_where("patients/1001/records", "content", m); },
            [](TestRoadLateAnswers& t, const QString& m) {
                PatientRecordTabUI* card = t.record_card("1001");
                if (!card)
                    return false;
                // The hook stays in place after act has returned, since the window may open its
                // dialog again later; it therefore holds the marker by value. cleanup() takes it
                // off.
                dialogs::set_modal_hook([m](QDialog* d) {
                    auto* e = qobject_cast<NewEntryDialog*>(d);
                    if (!e || e->editor()->toPlainText() == m)
                        return int(QDialog::Rejected); // opened again: the road said no
                    e->editor()->setPlainText(m);
                    return int(QDialog::Accepted);
                });
                card->new_button()->click();
                return true;
            },
            "Eintrag wurde gespeichert."};
        r["record entry, edit"] = {
            "PUT patients/records/\\d+",
            [](const QString& m) { return count_where("patients/1001/records", "content", m); },
            [](TestRoadLateAnswers& t, const QString& m) {
                PatientRecordTabUI* card = t.record_card("1001");
                if (!card)
                    return false;
                dialogs::set_modal_hook([m](QDialog* d) {
                    auto* e = qobject_cast<EntryEditDialog*>(d);
                    // The late and the dropped run may meet the same card. Their markers end in L
                    // and D, so the text left by the first run is not taken for the second one's
                    // own input.
                    if (!e || e->editor()->toPlainText() == m)
                        return int(QDialog::Rejected);
                    e->editor()->setPlainText(m);
                    return int(QDialog::Accepted);
                });
                card->cards().first()->findChild<QPushButton*>("edit")->click();
                return true;
            },
            "Eintrag wurde aktualisiert."};
        // A delete: held once the marked entry, made for the row, is gone.
        r["record entry, delete"] = {
            "DELETE patients/records/\\d+",
            [](const QString& m) {
                // Reads 0 before the entry is made, 0 while it exists and 1 once it is gone, so a
                // delete can be waited for in the same way as a create.
                return made_for_delete().contains(m) && count_where("patients/1001/records", "content", m) == 0;
            },
            [](TestRoadLateAnswers& t, const QString& m) {
                const QJsonObject body{{"patient_number", "1001"},
                                       {"entry_date", dates::today().toString("yyyy-MM-dd")},
                                       {"content", m},
                                       {"category", "Allgemein"}};
                // Made straight through the server and not through the window. Only the DELETE
                // route is held back by then, so this write is answered at the usual pace.
                if (!servcon::send_request("POST", "patients/records", QJsonValue(body)).ok)
                    return false;
                made_for_delete().insert(m);
                PatientRecordTabUI* card = t.record_card("1001");
                if (!card)
                    return false;
                // Loads again, because the entry was made behind the window's back and need not be
                // among its cards yet.
                card->load_entries();
                for (QWidget* c : card->cards()) {
                    // The card is found by its content and not by its place, so only the entry
                    // made for this row is deleted. If the delete asks first, the message hook
                    // answers Yes.
                    if (c->property("entry").toJsonObject().value("content").toString() == m) {
                        c->findChild<QPushButton*>("delete")->click();
                        return true;
                    }
                }
                return false;
            },
            "Eintrag wurde gelöscht."};
        r["note"] = {
            "POST patients/notes",
            [](const QString& m) { return count_where("patients/1001/notes/all", "content", m); },
            [](TestRoadLateAnswers& t, const QString& m) {
                auto* dialog = new NoteDialog("1001", {}, t.window);
                dialog->setAttribute(Qt::WA_DeleteOnClose);
                // The row's word comes from the dialog's being accepted, which happens only after
                // the save has succeeded. It goes to `said`, so the wait treats this row like
                // those with a message box.
                connect(dialog, &QDialog::accepted, &t, [&t] { t.said << "Notiz gespeichert"; });
                dialog->show();
                dialog->editor()->setPlainText(m);
                dialog->save();
                // Must still be busy right after save() returns: that shows the write runs beside
                // the window. A save that waited for its answer would come back finished and fail
                // the row here.
                return dialog->busy();
            },
            "Notiz gespeichert"};
        r["home visit"] = {
            "POST home-visits",
            [](const QString& m) { return count_where("home-visits", "reason", m); },
            [](TestRoadLateAnswers& t, const QString& m) {
                auto* button = t.window->findChild<QToolButton*>("toolbar.hausbesuch");
                if (!button)
                    return false;
                button->click();
                HomeVisitWindow* list = road::wait_top_level<HomeVisitWindow>();
                if (!list)
                    return false;
                dialogs::set_modal_hook([m](QDialog* d) {
                    auto* v = qobject_cast<HomeVisitDialog*>(d);
                    if (!v || v->reason_field()->toPlainText() == m)
                        return int(QDialog::Rejected);
                    v->search_field()->setText("1001");
                    // The patient has to be found before the save, or the dialog would have nobody
                    // to book the visit for. The wait keeps the event loop running, which the
                    // search needs to deliver its result.
                    QTest::qWaitFor([v] { return !v->patient().isEmpty(); }, 10000); // searched on a worker
                    v->reason_field()->setPlainText(m);
                    v->save();
                    return v->result();
                });
                list->findChild<QPushButton*>("newVisitButton")->click();
                return true;
            },
            "Hausbesuch wurde erfolgreich erstellt."};
        r["home visit, delete"] = {
            "DELETE home-visits/\\d+",
            [](const QString& m) { return made_for_delete().contains(m) && count_where("home-visits", "reason", m) == 0; },
            [](TestRoadLateAnswers& t, const QString& m) {
                const QJsonObject body{{"patient_number", "1001"}, {"reason", m},
                                       {"visit_date", dates::today().toString(Qt::ISODate)}};
                if (!servcon::send_request("POST", "home-visits", QJsonValue(body)).ok)
                    return false;
                made_for_delete().insert(m);
                auto* button = t.window->findChild<QToolButton*>("toolbar.hausbesuch");
                if (!button)
                    return false;
                button->click();
                HomeVisitWindow* list = road::wait_top_level<HomeVisitWindow>();
                if (!list)
                    return false;
                // Loads explicitly, as the visit was made straight on the server. The wait that
                // follows keeps a half-read list from being searched.
                list->load();
                QTest::qWaitFor([list] { return !list->loading(); }, 10000); // read on a worker
                const QList<QJsonObject>& shown = list->shown();
                for (int i = 0; i < shown.size(); ++i) {
                    if (shown[i].value("reason").toString() == m) {
                        // Relies on row i of the table showing entry i of shown(), with the
                        // buttons in column 8. A change to either order would delete another
                        // visit.
                        list->table()->cellWidget(i, 8)->findChild<QPushButton*>("deleteButton")->click();
                        return true;
                    }
                }
                return false;
            },
            "Hausbesuch wurde gelöscht."};
        r["appointment"] = {
            "POST calendar/appointments",
            [](const QString& m) { return count_where("calendar/appointments/", "title", m); },
            [](TestRoadLateAnswers& t, const QString& m) {
                calendar::CalendarTabUI* tab = t.calendar_tab();
                if (!tab)
                    return false;
                dialogs::set_modal_hook([m](QDialog* d) {
                    auto* a = qobject_cast<booking::AppointmentDialog*>(d);
                    if (!a || a->title_field()->text() == m)
                        return int(QDialog::Rejected);
                    a->title_field()->setText(m);
                    a->_validate_and_accept();
                    return a->result();
                });
                // Each row its own hour: no overlap with another row's entry.
                const int hour = 8 + int(qHash(m) % 9);
                // The marker's hash spreads the rows over 30 to 49 days from today and the hours 8
                // to 16; a remainder of 4 for the hour gives 8 + 4 = 12 o'clock. The absences
                // further down start at day 60, so an appointment never falls into one of them.
                tab->create_appointment(booking::AppointmentPreset::on(
                                            QDateTime(dates::today().addDays(30 + int(qHash(m) % 20)), QTime(hour, 0))),
                                        false);
                return true;
            },
            ""};
        r["appointment, edit"] = {
            "PATCH calendar/appointments/\\d+",
            [](const QString& m) { return count_where("calendar/appointments/", "title", m); },
            [](TestRoadLateAnswers& t, const QString& m) {
                calendar::CalendarTabUI* tab = t.calendar_tab();
                if (!tab)
                    return false;
                std::optional<calendar::CalendarEntry> entry;
                // Looks through the coming seven days for an entry the user may edit, leaving out
                // home visits, absences and private ones. Only the outer loop stops at a hit, so
                // the last suitable entry of the first day that has one is taken.
                for (int d = 0; d < 7 && !entry; ++d)
                    for (const calendar::CalendarEntry& e : tab->model()._get_appointments_for_day(dates::today().addDays(d)))
                        if (e.kind != "home_visit" && !e.data.value("is_vacation").toBool()
                            && !e.data.value("is_private").toBool() && tab->model()._can_edit(e.data, false))
                            entry = e;
                // Without an editable appointment in that week the row fails here, as a step
                // before the write, and not later as a lost write.
                if (!entry)
                    return false;
                dialogs::set_modal_hook([m](QDialog* d) {
                    auto* a = qobject_cast<booking::AppointmentDialog*>(d);
                    if (!a || a->title_field()->text() == m)
                        return int(QDialog::Rejected);
                    a->title_field()->setText(m);
                    a->_validate_and_accept();
                    return a->result();
                });
                tab->edit_appointment(*entry);
                return true;
            },
            ""};
        r["task"] = {
            "POST tasks",
            [](const QString& m) { return count_where("tasks/all", "title", m); },
            [](TestRoadLateAnswers& t, const QString& m) {
                t.show_tab(keys::tab::kAufgaben);
                tasks::TaskTabUI* tab = nullptr;
                if (!QTest::qWaitFor([&] {
                        return (tab = qobject_cast<tasks::TaskTabUI*>(t.window->tab_object(keys::tab::kAufgaben))) != nullptr
                            && !tab->loading();
                    }, 10000))
                    return false;
                dialogs::set_modal_hook([m](QDialog* d) {
                    auto* td = qobject_cast<tasks::TaskDialog*>(d);
                    if (!td || td->title_field()->text() == m)
                        return int(QDialog::Rejected);
                    // The hook only fills in the title and accepts. The tab sends the write after
                    // the dialog has closed, unlike the rows whose dialog saves itself.
                    td->title_field()->setText(m);
                    return int(QDialog::Accepted);
                });
                tab->new_button()->click();
                return true;
            },
            ""};
        r["reminder"] = {
            "POST patients/1002/reminders",
            [](const QString& m) { return count_where("patients/1002/reminders", "title", m); },
            [](TestRoadLateAnswers& t, const QString& m) {
                auto* page = t.patient_page<PatientReminderTabUI>("1002", &PatientContainerTabUI::show_patient_reminders);
                if (!page || !QTest::qWaitFor([page] { return page->new_button()->isEnabled(); }, 10000))
                    return false;
                // The dialog saves itself and stays open while it waits.
                dialogs::set_modal_hook([m](QDialog* d) {
                    auto* rd = qobject_cast<ReminderDialog*>(d);
                    if (!rd)
                        return int(QDialog::Rejected);
                    rd->title_box()->setCurrentText(m);
                    rd->accept();
                    // Keeps the dialog open as exec() would, with the event loop running, until
                    // its own save is done. The result is read only then, as it is not settled
                    // while the dialog is busy.
                    QTest::qWaitFor([rd] { return !rd->busy(); }, 30000);
                    return rd->result();
                });
                // Clicked from the event loop and not directly: the hook waits for the whole save,
                // so a direct click would keep act from returning until the write had settled.
                QTimer::singleShot(0, page->new_button(), &QPushButton::click);
                return true;
            },
            ""};
        r["vaccination"] = {
            "POST patients/1001/vaccinations",
            [](const QString& m) { return count_where("patients/1001/vaccinations", "batch", m, "vaccinations"); },
            [](TestRoadLateAnswers& t, const QString& m) {
                auto* page =
                    t.patient_page<PatientVaccinationTabUI>("1001", &PatientContainerTabUI::show_patient_vaccinations);
                // Waits for a first row as the sign that the page has loaded, so the patient needs
                // at least one vaccination beforehand.
                if (!page || !QTest::qWaitFor([page] { return page->vaccination_table()->rowCount() > 0; }, 10000))
                    return false;
                dialogs::set_modal_hook([m](QDialog* d) {
                    auto* vd = qobject_cast<VaccinationDialog*>(d);
                    if (!vd)
                        return int(QDialog::Rejected);
                    vd->product_box()->setCurrentText("Boostrix");
                    vd->batch_field()->setText(m);
                    vd->accept();
                    QTest::qWaitFor([vd] { return !vd->busy(); }, 30000);
                    return vd->result();
                });
                QTimer::singleShot(0, page->new_button(), &QPushButton::click);
                return true;
            },
            ""};
        r["absence"] = {
            "POST calendar/appointments",
            [](const QString& m) { return count_where("calendar/appointments/", "title", m); },
            [](TestRoadLateAnswers& t, const QString& m) {
                calendar::CalendarTabUI* tab = t.calendar_tab();
                if (!tab)
                    return false;
                // Each row its own days: no overlap with another row's absence.
                const QDate from = dates::today().addDays(60 + int(qHash(m) % 60));
                dialogs::set_modal_hook([m, from](QDialog* d) {
                    auto* v = qobject_cast<absence::VacationDialog*>(d);
                    if (!v || v->title_field()->text() == m)
                        return int(QDialog::Rejected);
                    v->title_field()->setText(m);
                    v->from_field()->setDate(from);
                    // Two days, starting 60 to 119 days from today: a remainder of 10 gives days
                    // 70 and 71. That keeps clear of the appointments, which end at day 49.
                    v->to_field()->setDate(from.addDays(1));
                    v->_validate_and_accept();
                    return v->result();
                });
                tab->create_vacation();
                return true;
            },
            ""};
        r["task, edit"] = {
            "PATCH tasks/\\d+",
            [](const QString& m) { return count_where("tasks/all", "title", m); },
            [](TestRoadLateAnswers& t, const QString& m) {
                t.show_tab(keys::tab::kAufgaben);
                tasks::TaskTabUI* tab = nullptr;
                // The tab must have finished loading and hold a task, as the first one is taken
                // for the edit below.
                if (!QTest::qWaitFor([&] {
                        return (tab = qobject_cast<tasks::TaskTabUI*>(t.window->tab_object(keys::tab::kAufgaben))) != nullptr
                            && !tab->loading() && !tab->tasks().isEmpty();
                    }, 10000))
                    return false;
                dialogs::set_modal_hook([m](QDialog* d) {
                    auto* td = qobject_cast<tasks::TaskDialog*>(d);
                    if (!td || td->title_field()->text() == m)
                        return int(QDialog::Rejected);
                    td->title_field()->setText(m);
                    return int(QDialog::Accepted);
                });
                tab->edit_task_direct(tab->tasks().first().toObject());
                return true;
            },
            "Aufgabe wurde aktualisiert."};
        r["reminder, edit"] = {
            "PATCH reminders/\\d+",
            [](const QString& m) { return count_where("patients/1002/reminders", "title", m); },
            [](TestRoadLateAnswers& t, const QString& m) {
                // A reminder to edit, made beforehand.
                if (!servcon::send_request("POST", "patients/1002/reminders",
                                           QJsonObject{{"title", "Vorher"}, {"due_date", dates::today().addDays(40).toString(Qt::ISODate)},
                                                       {"target", "praxis"}})
                         .ok)
                    return false;
                auto* page = t.patient_page<PatientReminderTabUI>("1002", &PatientContainerTabUI::show_patient_reminders);
                if (!page)
                    return false;
                // Shows the reminder made above, which went straight to the server. A row in the
                // table is then certain to come, also for a patient who had none before.
                page->load();
                if (!QTest::qWaitFor([page] { return page->table()->rowCount() > 0; }, 10000))
                    return false;
                // The selection tells the edit button which reminder is meant, so it has to come
                // before the click. Whichever is on top will do, since only the new title is
                // looked for.
                page->table()->selectRow(0);
                dialogs::set_modal_hook([m](QDialog* d) {
                    auto* rd = qobject_cast<ReminderDialog*>(d);
                    if (!rd || rd->title_box()->currentText() == m)
                        return int(QDialog::Rejected);
                    rd->title_box()->setCurrentText(m);
                    rd->accept();
                    QTest::qWaitFor([rd] { return !rd->busy(); }, 30000);
                    return rd->result();
                });
                QTimer::singleShot(0, page->edit_button(), &QPushButton::click);
                return true;
            },
            ""};
        r["master data"] = {
            "PATCH patient/1001",
            [](const QString& m) {
                // One patient has one insurance field, so this is 1 when the field holds the
                // marker and 0 otherwise.
                return int(servcon::send_request("GET", "patientnum/1001").value.toObject().value("insurance").toString() == m);
            },
            [](TestRoadLateAnswers& t, const QString& m) {
                t.window->open_patient("1001");
                PatShow* shown = nullptr;
                if (!QTest::qWaitFor([&] { return (shown = road::top_level<PatShow>()) != nullptr && shown->card(0); }, 10000))
                    return false;
                auto* editor = qobject_cast<EditPatient*>(shown->card(0)->open_editor());
                // The field has to exist and be enabled before text goes in; text entered while
                // the form was still loading could be overwritten by the loaded values.
                if (!editor || !QTest::qWaitFor([editor] { return editor->line("insurance") && editor->line("insurance")->isEnabled(); }, 10000))
                    return false;
                editor->line("insurance")->setText(m);
                editor->save();
                // True only if the save is still running when save() returns, so a write that held
                // the window would fail the row here.
                return editor->saving();
            },
            ""};
        r["group visit"] = {
            "POST home-visits",
            [](const QString& m) { return count_where("home-visits", "reason", m); },
            [](TestRoadLateAnswers& t, const QString& m) {
                auto* button = t.window->findChild<QToolButton*>("toolbar.hausbesuch");
                if (!button)
                    return false;
                button->click();
                HomeVisitWindow* list = road::wait_top_level<HomeVisitWindow>();
                if (!list)
                    return false;
                // One member of the first group with members, one visit.
                dialogs::set_modal_hook([m](QDialog* d) {
                    auto* g = qobject_cast<GroupVisitDialog*>(d);
                    if (!g)
                        return int(QDialog::Rejected);
                    // Starts at 1, so the first choice is passed over, and stops at the first
                    // group that shows members. If none does, the dialog is rejected below and the
                    // row fails in its wait.
                    for (int i = 1; i < g->group_choice()->count() && g->member_boxes().isEmpty(); ++i)
                        g->group_choice()->setCurrentIndex(i);
                    if (g->member_boxes().isEmpty() || g->doctor_choice()->count() == 0)
                        return int(QDialog::Rejected);
                    if (g->doctor_choice()->currentIndex() < 0)
                        g->doctor_choice()->setCurrentIndex(0);
                    // All boxes are cleared before one is checked, whatever the dialog had preset.
                    // Exactly one visit is then created, which both the count and the "1
                    // Hausbesuch(e)" text depend on.
                    for (QCheckBox* b : g->member_boxes())
                        b->setChecked(false);
                    g->member_boxes().first()->setChecked(true);
                    g->reason_field()->setText(m);
                    g->create();
                    QTest::qWaitFor([g] { return !g->busy(); }, 30000);
                    return g->result();
                });
                QTimer::singleShot(0, list->findChild<QPushButton*>("groupVisitButton"), &QPushButton::click);
                return true;
            },
            "1 Hausbesuch(e) erfolgreich erstellt."};
        // The marker is the patient's name, which the protocol carries.
        r["travel consultation"] = {
            "POST api/tropenmedizin/consultations",
            [](const QString& m) { return count_where("api/tropenmedizin/consultations", "patient_name", m); },
            [](TestRoadLateAnswers& t, const QString& m) {
                t.show_tab(keys::tab::kTropmed);
                TropmedTabUI* tab = nullptr;
                if (!QTest::qWaitFor([&] { return (tab = qobject_cast<TropmedTabUI*>(t.window->tab_object(keys::tab::kTropmed))) != nullptr; }, 5000))
                    return false;
                // The first name stays empty, so that nothing is added to the marker: count_where
                // compares the whole patient name.
                tab->set_patient(QJsonObject{{"patnum", "1001"}, {"name", m}, {"prename", ""}});
                tab->country_edit->setText("Ken");
                if (!QTest::qWaitFor([tab] { return tab->country_results->count() >= 1; }, 5000))
                    return false;
                // Picks the country by sending the list's own click signal. The wait before it
                // makes sure that item 0 exists.
                Q_EMIT tab->country_results->itemClicked(tab->country_results->item(0));
                tab->add_destination->click();
                tab->evaluate_button->click();
                // Saving comes only after the evaluation has reported its end, as the evaluation
                // is what the protocol records.
                if (!QTest::qWaitFor([tab] { return tab->eval_status->text() == "Auswertung abgeschlossen."; }, 10000))
                    return false;
                tab->save_button->click();
                return !tab->save_button->isEnabled(); // off while the write runs
            },
            "Die Beratung wurde als KI-Entwurf gespeichert.\nSie können sie im Tab 'Protokolle' freigeben."};
        return r;
    }

private Q_SLOTS:
    void initTestCase()
    {
        start();
        // Set after start(), so the start itself still runs with the usual time-outs. From here on
        // the client's requests give up after 1.5 seconds.
        set_interval_override("servcon.TIMEOUT_CAP", kClientTimeoutMs);
    }
    void cleanupTestCase()
    {
        demo::clearLateAnswers(demo);
        stop();
    }
    // Runs after each data row, also after a failed one. Without it a leftover hook would answer
    // the next row's dialogs with the old marker, and a route still held back would slow that
    // row's preparations.
    void cleanup()
    {
        demo::clearLateAnswers(demo);
        dialogs::set_modal_hook(nullptr);
        road::warn_on_messages();
        // The patient and home visit windows are closed so that the next row's search for a
        // top-level window cannot find an old one. The main window stays, as all rows share it.
        road::close_top_levels([this](QWidget* w) {
            return w != window && w->isVisible() && (qobject_cast<PatShow*>(w) || qobject_cast<HomeVisitWindow*>(w));
        });
    }

    void late_or_dropped_data()
    {
        // Only the row's name travels as test data; the test fetches the row again by it, as a
        // struct of functions is no column type here.
        QTest::addColumn<QString>("row");
        QTest::addColumn<int>("mode");
        for (const auto& [name, row] : rows()) {
            QTest::addRow("%s, late", qPrintable(name)) << name << int(demo::LateMode::Late);
            QTest::addRow("%s, dropped", qPrintable(name)) << name << int(demo::LateMode::Drop);
        }
    }
    void late_or_dropped()
    {
        QFETCH(QString, row);
        QFETCH(int, mode);
        const Row r = rows().at(row);
        // Row and mode make the marker, for example "Spät task L" and "Spät task D", so neither
        // run can count the other's record.
        const QString marker = QStringLiteral("Spät %1 %2").arg(row, mode == int(demo::LateMode::Late) ? "L" : "D");
        // The count has to start at 0, or the 1 awaited below could be an older record.
        QCOMPARE(r.held(marker), 0);
        said.clear();
        msg::set_hook([this](const msg::Request& m) {
            said << m.text;
            return m.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok; // an overlap: book anyway
        });
        // The route is held back before the user's steps begin, so the first write already meets
        // it.
        QVERIFY(demo::setLateAnswers(demo, r.route, demo::LateMode(mode), kLateSeconds));

        // The probe runs whenever the event loop does; its longest gap tells
        // whether something held the loop (a write on the GUI thread holds it
        // for the client's whole time-out; a busy machine only for moments).
        int ticks = 0;
        qint64 longest_gap = 0;
        QElapsedTimer last_tick;
        last_tick.start();
        QTimer probe;
        probe.setInterval(10);
        connect(&probe, &QTimer::timeout, this, [&] {
            ++ticks;
            // restart() gives the time since the last tick and starts the next measurement in one
            // go. A free loop gives gaps near 10 ms; a write that held it would give one of about
            // 1500.
            longest_gap = std::max(longest_gap, last_tick.restart());
        });
        probe.start();
        QElapsedTimer since;
        // Counts from before the steps. In a late run the row may count as settled only after 1500
        // + 500 = 2000 ms: the record is stored at once, so without this limit the wait could end
        // before the client's time-out had struck.
        since.start();
        QVERIFY2(r.act(*this, marker), "a step before the write failed");
        // The write is settled (found stored) and the window says so.
        const bool settled = QTest::qWaitFor(
            [&] {
                // A late answer: the window waited through the client's time-out.
                return (mode != int(demo::LateMode::Late) || since.elapsed() > kClientTimeoutMs + 500)
                    && r.held(marker) == 1 && (r.says.isEmpty() || said.contains(r.says));
            },
            30000);
        // Settled means exactly one record and the window's word. A second record makes the wait
        // run out its 30 seconds, and the message then shows the count and what was said.
        QVERIFY2(settled, qPrintable(QStringLiteral("held %1; said: %2").arg(r.held(marker)).arg(said.join(" | "))));
        // Until then nothing held the event loop as long as the client's time-out.
        const int settle_ticks = ticks;
        // The time since the last tick is taken in as well, because a stall still going on has not
        // reached longest_gap yet. Both values are fixed here, so the waiting that follows does
        // not count.
        const qint64 settle_gap = std::max(longest_gap, last_tick.elapsed());
        // The answer the demo still holds back changes nothing (a dropped
        // connection has none to come).
        if (mode == int(demo::LateMode::Late))
            QTest::qWait(int(std::max<qint64>(0, kLateSeconds * 1000 + 500 - since.elapsed())));
        probe.stop();
        // By now a late run has lasted 4 × 1000 + 500 = 4500 ms from its start, so the held answer
        // has come in. A client that took it for a second success would show here as a count other
        // than 1.
        QCOMPARE(r.held(marker), 1);
        // (A dropped connection answers at once: nothing to wait through.)
        QVERIFY2(mode != int(demo::LateMode::Late) || (settle_ticks > 0 && settle_gap < kClientTimeoutMs),
                 qPrintable(QStringLiteral("%1 ticks, the loop held for %2 ms").arg(settle_ticks).arg(settle_gap)));
        for (const QString& s : std::as_const(said)) {
            // None of these words may have been said at any point: each tells the user that the
            // write failed, and the user would then enter it again although it is stored.
            QVERIFY2(!s.contains("erneut versuchen") && !s.contains("nicht gespeichert") && !s.contains("nicht erreichbar")
                         && !s.contains("nicht geantwortet"),
                     qPrintable(s));
        }
    }

    // The same input made a little earlier (a text written several times a
    // day): the look after a write without answer never takes that older
    // record for the new one.
    void older_twin_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("held");
        // The third column is the count at the end, the older record included. A connection reset
        // before the server stores nothing, which leaves 1; a dropped or late answer comes after
        // storing, which gives 2.
        for (const char* name : {"record entry", "reminder", "vaccination"}) {
            QTest::addRow("%s, reset before the server", name) << QString(name) << int(demo::LateMode::Reset) << 1;
            QTest::addRow("%s, dropped", name) << QString(name) << int(demo::LateMode::Drop) << 2;
            QTest::addRow("%s, late", name) << QString(name) << int(demo::LateMode::Late) << 2;
        }
    }
    void older_twin()
    {
        QFETCH(QString, row);
        QFETCH(int, mode);
        QFETCH(int, held);
        const Row r = rows().at(row);
        const QString marker = QStringLiteral("Zwilling %1 %2").arg(row).arg(mode);
        said.clear();
        msg::set_hook([this](const msg::Request& m) {
            said << m.text;
            return m.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
        // The older twin is made by the same steps with the server answering normally. It has to
        // be stored, and its word said, before the second write begins.
        QVERIFY2(r.act(*this, marker), "a step before the first write failed");
        QTRY_COMPARE_WITH_TIMEOUT(r.held(marker), 1, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(r.says.isEmpty() || said.contains(r.says), 20000);
        QTest::qWait(300); // the first road's dialog closes
        // Drops the first write's word, which would otherwise be taken for the second one's
        // success.
        said.clear();

        QVERIFY(demo::setLateAnswers(demo, r.route, demo::LateMode(mode), kLateSeconds));
        QElapsedTimer since;
        since.start();
        QVERIFY2(r.act(*this, marker), "a step before the write failed");
        // After a reset the window has to say that nothing was created. The count alone cannot
        // tell, since the older twin already makes it 1 before the second write has begun.
        const QString word = mode == int(demo::LateMode::Reset) ? edit::not_created_text() : r.says;
        const bool settled = QTest::qWaitFor(
            [&] {
                return (mode != int(demo::LateMode::Late) || since.elapsed() > kClientTimeoutMs + 500)
                    && r.held(marker) == held && (word.isEmpty() || said.contains(word));
            },
            30000);
        QVERIFY2(settled, qPrintable(QStringLiteral("held %1; said: %2").arg(r.held(marker)).arg(said.join(" | "))));
        if (mode == int(demo::LateMode::Late))
            QTest::qWait(int(std::max<qint64>(0, kLateSeconds * 1000 + 500 - since.elapsed())));
        QCOMPARE(r.held(marker), held);
        // The older twin must not pass for the lost write, which a word of success would mean.
        // Rows without such a word have nothing to compare here.
        if (mode == int(demo::LateMode::Reset))
            QVERIFY2(r.says.isEmpty() || !said.contains(r.says), qPrintable(said.join(" | ")));
        // In all three modes the look at the server settles the matter, so the user must not be
        // left with an unclear result.
        for (const QString& s : std::as_const(said))
            QVERIFY2(!s.contains("unklar"), qPrintable(s));
    }
};

QTEST_MAIN(TestRoadLateAnswers)
#include "test_road_late_answers.moc"
