// The editing windows beside a colleague at another workstation who saves
// the same record between opening and saving: another field changed there
// stays; the same field brings the question, and each answer does what it
// says.
#include "core/ui/load_slot.h"
#include "administration/backup/backup_page.h"
#include "administration/colortags/color_tags_page.h"
#include "administration/permissions/permissions_page.h"
#include "administration/patientgroups/patient_groups_page.h"
#include "administration/practice_pages/practice_pages.h"
#include "administration/usergroups/usergroup_dialog.h"
#include "administration/usergroups/usergroups_page.h"
#include "administration/users/admin_tab.h"
#include "archive/inbox/metadata_sidebar.h"
#include "communication/contacts/contact_dialog.h"
#include "communication/fax/fax_settings_page.h"
#include "communication/mailsettings/connection_test.h"
#include "communication/mailsettings/mail_account_dialog.h"
#include "core/clock.h"
#include "core/edit/record_edit.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/worker_keeper.h"
#include "forms/designer/briefpapier_designer.h"
#include "forms/editor/form_editor.h"
#include "organisation/booking/appointment_dialog.h"
#include "organisation/booking/calendar_access.h"
#include "organisation/calendar/calendar_tab.h"
#include "organisation/calendar/calendar_writer.h"
#include "organisation/calendar_settings/calendar_settings_page.h"
#include "organisation/calendar_settings/weekly_planning_dialog.h"
#include "organisation/tasks/task_dialog.h"
#include "organisation/tasks/task_tab.h"
#include "organisation/absence/team_absence_dialog.h"
#include "organisation/absence/vacation_dialog.h"
#include "patient/homevisit/homevisit_dialog.h"
#include "patient/homevisit/homevisit_window.h"
#include "patient/notes/notes_tab.h"
#include "patient/record/record_card.h"
#include "patient/reminder/reminder_tab.h"
#include "patient/vaccination/vaccination_tab.h"
#include "patient/window/edit_patient.h"
#include "core/ui/dialogs.h"
#include "tests/support/fake_settings_host.h"
#include "tests/support/fakeserver.h"
#include "tests/support/record_store.h"

#include <QCheckBox>
#include <optional>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTimeEdit>
#include <QTest>

#include <memory>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordStore;
using quendal::test::Reply;

// Lets a Reply travel inside a QVariant, which addColumn<Reply>() and QFETCH need in
// failed_write_keeps_input. The macro specialises a template of Qt's own, so it has to stand at
// global scope, before the anonymous namespace opens.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// The editor's save to its end (it runs on workers): whether it went through.
template <class Editor> bool save_form_now(Editor editor)
{
    // The spy is connected before save_form() is called, so an end that is reported during the
    // call itself is caught as well. `&*editor` turns a raw or a smart pointer into the plain
    // pointer the spy takes.
    QSignalSpy done(&*editor, &forms::FormEditorWindow::save_finished);
    editor->save_form();
    // QSignalSpy::wait() returns true for a new emission and does not count those already
    // recorded. Without the isEmpty() test, a save that ended at once would wait out the full 60
    // seconds and be reported as failed.
    if (done.isEmpty() && !done.wait(60000))
        return false;
    // The signal's first argument carries the result. The first emission is read, so a later one
    // would not change the answer.
    return done.first().first().toBool();
}

// The sidebar's save to its end (it runs on workers): whether it went through.
template <class Bar> bool save_now(const Bar& bar, bool next)
{
    // Same pattern as save_form_now: connect, start, then wait if nothing has been recorded yet.
    // Here the caller hands in the unique_ptr by reference, and `next` goes through to save()
    // unchanged.
    QSignalSpy done(&*bar, &SidebarScrollArea::save_finished);
    bar->save(next);
    if (done.isEmpty() && !done.wait(60000))
        return false;
    return done.first().first().toBool();
}

// One editing window as the user meets it.
struct Window {
    // The tests own their windows as unique_ptr<Window>, so a derived window with its dialogs and
    // pages is destroyed through this base. Without the virtual destructor that would be undefined
    // behaviour.
    virtual ~Window() = default;
    // Field names are the JSON keys of the stored record: the tests pass the same Case::mine to
    // type(), to shown() and to the RecordStore. A new window must therefore map these keys to its
    // widgets itself.
    virtual void type(const QString& field, const QString& value) = 0;
    virtual QString shown(const QString& field) const = 0;
    // The tests look at the store right after this call, and several do so without settle(). An
    // implementation that came back while its write was still on the way would be judged on the
    // old record.
    virtual void save() = 0; // returns when the save has ended
};

// The fields are looked up by record key and cast to QLineEdit without a null check, so a key used
// with this window has to belong to a line edit. Both keys of the contact case, "prename" and
// "phone", are read this way.
struct Contact : Window {
    ContactDialog dialog;
    explicit Contact(const QJsonObject& r) : dialog(nullptr, r) { dialog.show(); }
    void type(const QString& f, const QString& v) override { qobject_cast<QLineEdit*>(dialog.field(f))->setText(v); }
    QString shown(const QString& f) const override { return qobject_cast<QLineEdit*>(dialog.field(f))->text(); }
    void save() override
    {
        dialog.save_button()->click();
        // Three steps end the save: the dialog gives up its busy state, the workers run dry, and
        // one turn of the event loop delivers what they posted to this thread. QVERIFY leaves just
        // this function on failure; the test row is marked failed but its body goes on.
        QVERIFY(QTest::qWaitFor([this] { return !dialog.busy(); }, 10000));
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
        QCoreApplication::processEvents();
    }
};

// The patient number is fixed to "42" here, so the case's record ("patnum" 42) and its routes
// (patientnum/42, patient/42) have to use the same number.
struct MasterData : Window {
    EditPatient dialog;
    explicit MasterData(const QJsonObject& r) : dialog("42", nullptr, r) { dialog.show(); }
    void type(const QString& f, const QString& v) override { dialog.line(f)->setText(v); }
    QString shown(const QString& f) const override { return dialog.line(f)->text(); }
    void save() override
    {
        dialog.save();
        // qWaitFor keeps the event loop turning while it waits. That is what lets the worker's
        // answer arrive and saving() turn false; a plain sleep would block both.
        QVERIFY(QTest::qWaitFor([this] { return !dialog.saving(); }, 10000)); // on a worker
    }
};

// The form editor sends the whole definition: its changes on the stored one.
struct FormEditor : Window {
    forms::FormEditorWindow editor;
    explicit FormEditor(const QJsonObject& r) : editor(nullptr, r, {}, r.value("id"), true)
    {
        // Waits until the editor has finished loading before the test types, so that loaded values
        // do not land on top of the input.
        QTest::qWaitFor([this] { return !editor.loading(); }, 10000);
    }
    void type(const QString& f, const QString& v) override
    {
        // Two fields are known. Whatever is not "title" is treated as the description, here and in
        // shown(), so a third field would need its own branch in both.
        if (f == "title")
            editor.title_input->setText(v);
        else
            editor.description_input->setPlainText(v);
    }
    QString shown(const QString& f) const override
    {
        return f == "title" ? editor.title_input->text() : editor.description_input->toPlainText();
    }
    // The result of the save is dropped on purpose of the interface: a refused or cancelled save
    // is a normal outcome here, and the tests judge it by the store and by what the window shows.
    void save() override { save_form_now(&editor); }
};

// A settings page ("Praxis", "User") in the settings dialog: read when
// built, saved on a worker.
template <class Page>
struct SettingsPage : Window {
    test::FakeSettingsHost host;
    Page* page = nullptr;
    // The record passed in is not used, because the page reads its own from the server. The
    // RecordStore with its routes must therefore exist before the window is made, an order the
    // tests keep.
    explicit SettingsPage(const QJsonObject&)
    {
        page = new Page(&host, test::FakeSettingsHost::page_args());
        // The QTest macros leave the enclosing function with a return on failure. Inside a lambda
        // that return ends the lambda alone, and the constructor still runs to its end. Other
        // windows below wrap their waits the same way.
        [this] { QTRY_VERIFY_WITH_TIMEOUT(page->loaded(), 10000); }();
    }
    void type(const QString& f, const QString& v) override { page->field(f)->setText(v); }
    QString shown(const QString& f) const override { return page->field(f)->text(); }
    void save() override
    {
        QSignalSpy done(page, &Page::save_finished);
        // The two pages name their save differently. As `page` depends on the template parameter,
        // the branch not taken is not instantiated, so each page needs to offer just its own
        // method. A third page type would fall into the else branch and need usersubmit().
        if constexpr (std::is_same_v<Page, PracticeSettingsPage>)
            page->praxisupdate();
        else
            page->usersubmit();
        // Passes if the signal came during the call or comes within ten seconds. The isEmpty()
        // test has to stand first, since wait() looks for a new emission.
        QVERIFY(!done.isEmpty() || done.wait(10000));
    }
};

// Calendar access with no settings and no users, enough to construct the appointment dialog. The
// appointment window saves through its CalendarWriter and not through this class.
class NoCalendar : public booking::CalendarAccess {
public:
    QJsonObject calendar_settings() const override { return {}; }
    QJsonArray users_list() const override { return {}; }
    // Answers at once, in the same call, that nothing was saved. If the dialog ever took this way,
    // the store would receive no write and the test would notice.
    void save_appointment(const QJsonObject&, std::function<void(bool)> done) override { done(false); }
};

// The calendar opens the dialog, saves through its writer, and opens it again
// on the server's entry after "Neu laden".
struct Appointment : Window {
    // The writer and the dialog are given this widget's address. Members are destroyed in reverse
    // order of declaration, so both are gone before the widget; moving it further down would turn
    // that round.
    QWidget tab;
    NoCalendar calendar;
    calendar::CalendarWriter writer{&tab, nullptr, {}};
    edit::RecordEdit edit;
    std::unique_ptr<booking::AppointmentDialog> dialog;
    QJsonValue id;
    explicit Appointment(const QJsonObject& r) : id(r.value("id")) { open(r); }
    // Used for the first opening and again after a reload. Assigning the new dialog destroys the
    // one before it, and whatever was typed there goes with it.
    void open(const QJsonObject& r)
    {
        booking::AppointmentPreset p;
        p.appointment = r;
        dialog = std::make_unique<booking::AppointmentDialog>(&tab, p, &calendar);
        // The edit starts from two things: the record as it was read and the data as the fresh
        // dialog gives it back. get_data() has to be taken here, before anything is typed, because
        // save() later hands in the dialog's data again to be compared with this start.
        edit.open(r, dialog->get_data());
    }
    void type(const QString& f, const QString& v) override
    {
        if (f == "title")
            dialog->title_field()->setText(v);
        else
            dialog->description_field()->setPlainText(v);
    }
    QString shown(const QString& f) const override
    {
        return f == "title" ? dialog->title_field()->text() : dialog->description_field()->toPlainText();
    }
    void save() override
    {
        // Stays empty until the writer reports, which makes "no answer yet" distinct from each
        // possible result. The callback writes into this local by reference, so save() waits for
        // it before returning.
        std::optional<edit::Outcome> out;
        writer.save_changes(edit, id, dialog->get_data(), [&out](const edit::Outcome& o) { out = o; });
        QVERIFY(QTest::qWaitFor([&out] { return out.has_value(); }, 10000)); // saved on workers
        // After "Neu laden" the outcome carries the server's record, and the dialog is opened on
        // it: shown("title") then gives "Kollege". With "Abbrechen" nothing is reopened, the
        // dialog stays as it is and shown("title") still gives "Ich".
        if (out->result == edit::Result::Reload)
            open(out->record);
    }
};

// The document viewer's sidebar: it saves its remarks beside the diagnosis.
struct Sidebar : Window {
    std::unique_ptr<SidebarScrollArea> bar;
    // Only the file name is handed over, so the other values of the record do not come from the
    // test's copy. build() yields a pointer that may be null: type() then fails the test, shown()
    // gives an empty text and save() does nothing.
    explicit Sidebar(const QJsonObject& r) : bar(SidebarScrollArea::build(r.value("file").toString(), nullptr)) {}
    // "desc" is the remarks box; any other key ends at the diagnosis box. The sidebar case uses
    // just these two.
    QPlainTextEdit* box(const QString& f) const { return f == "desc" ? bar->remarks_field() : bar->diagnose_field(); }
    void type(const QString& f, const QString& v) override
    {
        QVERIFY(bar);
        box(f)->setPlainText(v);
    }
    QString shown(const QString& f) const override { return bar ? box(f)->toPlainText() : QString(); }
    void save() override
    {
        if (bar)
            save_now(bar, false);
    }
};

// The modal run of an editor dialog, set by the window being saved.
std::function<int(QDialog*)>& modal_run()
{
    // One function object for the whole program, handed out by reference so that a window or test
    // can set and clear it. The hook installed in initTestCase calls it for a modal dialog; while
    // it is empty, such a dialog counts as closed by the user. Lambdas stored here refer to
    // locals, so whoever sets it must clear it before those locals go.
    static std::function<int(QDialog*)> run;
    return run;
}

void set_text(QWidget* w, const QString& v)
{
    // Picks the setter by widget type; a widget of another type is left unchanged. For a combo
    // box, setCurrentText() on one that is not editable selects an entry with that text and does
    // nothing if there is none, so a value typed there has to be in its list.
    if (auto* line = qobject_cast<QLineEdit*>(w))
        line->setText(v);
    else if (auto* text = qobject_cast<QPlainTextEdit*>(w))
        text->setPlainText(v);
    else if (auto* combo = qobject_cast<QComboBox*>(w))
        combo->setCurrentText(v);
}

QString text_of(const QWidget* w)
{
    // Mirrors set_text for the same three widget types. A null pointer passes through the casts as
    // null and ends, like an unknown widget, in an empty string.
    if (auto* line = qobject_cast<const QLineEdit*>(w))
        return line->text();
    if (auto* text = qobject_cast<const QPlainTextEdit*>(w))
        return text->toPlainText();
    if (auto* combo = qobject_cast<const QComboBox*>(w))
        return combo->currentText();
    return {};
}

// Until the workers and the answers they posted are through (a save that
// reads, asks and writes takes a few turns).
void settle()
{
    // Waiting and event handling alternate because each can cause the other: a worker's answer is
    // handled in the event loop, and handling it may start the next worker. A save that reads,
    // asks and writes takes up several of the six rounds; the rest find nothing to do and pass
    // quickly.
    for (int i = 0; i < 6; ++i) {
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
        QCoreApplication::processEvents();
    }
}

// The dialog's "Speichern", as the user presses it.
void press_save(QDialog* d)
{
    // Buttons are matched by their exact label first. The function returns after one click,
    // because a dialog that also has a button box would otherwise be pressed twice.
    for (QPushButton* b : d->findChildren<QPushButton*>())
        if (b->text() == QLatin1String("Speichern")) {
            b->click();
            return;
        }
    // For dialogs without such a label the standard buttons of the button box are tried, Save
    // before Ok. Asking by role does not depend on the label shown. If neither exists nothing is
    // pressed, and the run below ends with the result it was given beforehand.
    if (auto* box = d->findChild<QDialogButtonBox*>())
        for (const auto which : {QDialogButtonBox::Save, QDialogButtonBox::Ok})
            if (box->button(which)) {
                box->button(which)->click();
                return;
            }
}

// A window whose editor is a modal dialog: the user opens it, types and
// presses "Speichern"; where the save did not go through it opens again, and
// what it shows then is what the user sees; then the user closes it.
struct InDialog : Window {
    // Finds the widget for a record key in the dialog that is open. It returns null when the
    // dialog is of another class, and save() then skips the field, so a foreign dialog is neither
    // typed into nor read.
    std::function<QWidget*(QDialog*, const QString& field)> field;
    // `typed` is the input waiting for the dialog, `seen` the last text found in it. Both are kept
    // by field and survive a save, so a further save() types the same values again.
    QMap<QString, QString> typed, seen;
    virtual void open_editor() = 0; // the user's click that opens the editor
    void type(const QString& f, const QString& v) override
    {
        // No dialog exists yet at this point, so the input is merely noted. `seen` starts with the
        // same text: if no dialog run ever reads the field, shown() answers with what the user
        // typed.
        typed.insert(f, v);
        seen.insert(f, v);
    }
    QString shown(const QString& f) const override { return seen.value(f); }
    void save() override
    {
        // Counts the dialog runs of this one save. Run 1 types and presses save; from run 2 on,
        // the dialog is the one opened again after a save that did not go through, and it is just
        // read and closed.
        int runs = 0;
        modal_run() = [&](QDialog* d) {
            // Set before anything is pressed, so a dialog that stays open after the click reports
            // Rejected. A dialog that accepts overwrites it, and that value is what the caller
            // receives.
            d->setResult(QDialog::Rejected);
            d->show();
            const bool first = ++runs == 1;
            for (auto it = typed.cbegin(); it != typed.cend(); ++it)
                if (QWidget* w = field(d, it.key()); w && first)
                    set_text(w, it.value());
            // Pressing and settling happen in the first run alone. Doing so again in the reopened
            // dialog would save a second time and could open it once more, without end.
            if (first) {
                press_save(d);
                settle(); // a dialog that saves before it closes
            }
            // Reads in every run, so the latest run wins. After "Neu laden" the reopened dialog
            // shows "Kollege" and replaces the "Ich" of run 1; after "Abbrechen" it shows "Ich"
            // again. This is what shown() later hands to the test.
            for (auto it = typed.cbegin(); it != typed.cend(); ++it)
                if (QWidget* w = field(d, it.key()))
                    seen.insert(it.key(), text_of(w));
            d->hide();
            return first ? d->result() : int(QDialog::Rejected); // then the user closes it
        };
        open_editor();
        // Proves that an editor came up at all. Without it, an open_editor() that did nothing
        // would leave `seen` at the typed text, and the rows that expect the input to stay would
        // pass for the wrong reason.
        QTRY_VERIFY_WITH_TIMEOUT(runs > 0, 10000); // a click may open it queued
        // The save runs on workers (read, question, write) after the editor
        // closed; where it did not go through, the editor opens again.
        for (int step = 0; step < 5; ++step) {
            // Five rounds of idle workers and 20 ms of event loop. The pause lets queued calls and
            // short timers run that a single processEvents() could miss, among them the reopening
            // of the editor.
            QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
            QTest::qWait(20);
        }
        // The stored lambda refers to the local `runs`, so it has to go before save() returns.
        // From here on an unexpected modal dialog is simply rejected.
        modal_run() = nullptr;
    }
};

QWidget* absence_field(QDialog* d, const QString& f)
{
    // Shared by the two ways of opening an absence below, which both lead to the same dialog
    // class. The key "description" reaches the note field, as does anything else that is not
    // "title".
    auto* v = qobject_cast<absence::VacationDialog*>(d);
    if (!v)
        return nullptr;
    // The two accessors return different widget classes, and the conditional operator needs one
    // common type. Casting one side to QWidget* gives it that; the same cast stands in the other
    // field lambdas that mix classes.
    return f == "title" ? static_cast<QWidget*>(v->title_field()) : v->note_field();
}

// An absence opened from the calendar ("Bearbeiten" on the entry).
struct Absence : InDialog {
    calendar::CalendarTabUI tab{nullptr, false};
    calendar::CalendarEntry entry;
    explicit Absence(const QJsonObject& r)
    {
        // The id is a JSON number and the entry wants text. QJsonValue::toString() on a number
        // gives an empty string, hence the way through QVariant: 7 becomes "7".
        entry.id = r.value("id").toVariant().toString();
        // The entry carries the record as it was when the calendar was read. The colleague's
        // change reaches the store later, so the editor opens on the old values, which is the
        // situation under test.
        entry.data = r;
        entry.kind = "appointment";
        field = absence_field;
    }
    void open_editor() override { tab.edit_appointment(entry); }
};

// An absence double-clicked in the team's year plan ("Urlaubsplanung Team").
struct AbsencePlan : InDialog {
    calendar::CalendarTabUI tab{nullptr, false};
    std::unique_ptr<absence::TeamAbsenceDialog> plan;
    // The first day of the absence, cut from the timestamp: left(10) makes "2026-12-21" out of
    // "2026-12-21T00:00:00". Its year decides which plan is opened, its day which cell is
    // double-clicked.
    QDate from;
    explicit AbsencePlan(const QJsonObject& r)
        : from(QDate::fromString(r.value("start_date").toString().left(10), Qt::ISODate))
    {
        plan = std::make_unique<absence::TeamAbsenceDialog>(&tab, &tab, from.year());
        [&] { QTRY_VERIFY_WITH_TIMEOUT(!plan->loading(), 10000); }();
        field = absence_field;
    }
    // Row 0 is the one user the case serves, and the column is the day of the year counted from
    // zero. For 2026-12-21 that is 354 days after 1 January, so the click lands on the absence's
    // first day.
    void open_editor() override { plan->cell_double_clicked(0, QDate(from.year(), 1, 1).daysTo(from)); }
};

// A task double-clicked in the task list.
struct Task : InDialog {
    std::unique_ptr<tasks::TaskTabUI> tab;
    explicit Task(const QJsonObject&)
    {
        tab = std::make_unique<tasks::TaskTabUI>();
        // The spy is attached after the tab is built and wait() is called without looking for
        // earlier emissions. This works as long as the list is reported from the event loop and
        // not from within the constructor.
        QSignalSpy loaded(tab.get(), &tasks::TaskTabUI::tasksLoaded);
        [&] { QVERIFY(loaded.wait(10000)); }();
        field = [](QDialog* d, const QString& f) -> QWidget* {
            auto* t = qobject_cast<tasks::TaskDialog*>(d);
            if (!t)
                return nullptr;
            return f == "title" ? static_cast<QWidget*>(t->title_field()) : t->description_field();
        };
    }
    void open_editor() override
    {
        QListWidget* list = tab->list();
        // Items whose task_of() is empty carry no task and are passed over. The signal is emitted
        // by hand on the first real task, which spares the test computing mouse positions.
        for (int i = 0; i < list->count(); ++i)
            if (!tasks::TaskTabUI::task_of(list->item(i)).isEmpty()) {
                Q_EMIT list->itemDoubleClicked(list->item(i));
                return;
            }
        QFAIL("the task is not listed");
    }
};

// A patient's reminder, selected and "Bearbeiten" pressed.
struct Reminder : InDialog {
    PatientReminderTabUI tab;
    explicit Reminder(const QJsonObject&)
    {
        tab.show();
        // The number decides the route the tab reads, patients/42/reminders, so it must match the
        // reminder case.
        tab.set_patient({{"patnum", "42"}, {"name", "Muster"}, {"prename", "Erika"}});
        // The store serves exactly one reminder. selectRow(0) needs the row to be there, and the
        // read takes its time, so the count is awaited first.
        [&] { QTRY_COMPARE_WITH_TIMEOUT(tab.table()->rowCount(), 1, 10000); }();
        tab.table()->selectRow(0);
        field = [](QDialog* d, const QString& f) -> QWidget* {
            auto* r = qobject_cast<ReminderDialog*>(d);
            if (!r)
                return nullptr;
            return f == "note" ? r->note_box() : r->message_box();
        };
    }
    void open_editor() override { tab.edit_button()->click(); }
};

// A vaccination entry in the patient's vaccination record.
struct Vaccination : InDialog {
    PatientVaccinationTabUI tab;
    explicit Vaccination(const QJsonObject&)
    {
        tab.show();
        tab.set_patient({{"patnum", "42"}});
        // As with the reminder, the single row has to arrive before it can be selected, and the
        // selection has to stand before the edit button is pressed.
        [&] { QTRY_COMPARE_WITH_TIMEOUT(tab.vaccination_table()->rowCount(), 1, 10000); }();
        tab.vaccination_table()->selectRow(0);
        field = [](QDialog* d, const QString& f) -> QWidget* {
            auto* v = qobject_cast<VaccinationDialog*>(d);
            if (!v)
                return nullptr;
            return f == "batch" ? v->batch_field() : v->note_field();
        };
    }
    void open_editor() override { tab.edit_button()->click(); }
};

// An entry of the record card, its "Bearbeiten" pressed.
struct RecordEntry : InDialog {
    PatientRecordTabUI tab;
    explicit RecordEntry(const QJsonObject&)
    {
        tab.set_patient({{"patnum", "42"}});
        // The entries are read on a worker.
        QTest::qWaitFor([this] { return tab.load_slot()->state() != LoadSlot::State::Loading; }, 10000);
        field = [](QDialog* d, const QString& f) -> QWidget* {
            auto* e = qobject_cast<EntryEditDialog*>(d);
            if (!e)
                return nullptr;
            return f == "content" ? static_cast<QWidget*>(e->editor()) : e->category_combo();
        };
    }
    void open_editor() override
    {
        auto* edit = tab.findChild<QPushButton*>("edit");
        QVERIFY(edit);
        edit->click();
    }
};

// A visit in the home-visit list, opened for editing.
struct HomeVisit : InDialog {
    HomeVisitWindow list;
    explicit HomeVisit(const QJsonObject&)
    {
        QTest::qWaitFor([this] { return !list.loading(); }, 10000); // the list is read on a worker
        field = [](QDialog* d, const QString& f) -> QWidget* {
            auto* h = qobject_cast<HomeVisitDialog*>(d);
            if (!h)
                return nullptr;
            return f == "reason" ? h->reason_field() : h->notes_field();
        };
    }
    void open_editor() override
    {
        list.all_button()->click(); // the list opens on today's visits
        auto* edit = list.findChild<QPushButton*>("editButton");
        QVERIFY(edit);
        edit->click();
    }
};

// The calendar settings page ("Kalender"), as an administrator edits it.
struct CalendarSettings : Window {
    test::FakeSettingsHost host;
    calendar_settings::CalendarSettingsPage* page = nullptr;
    explicit CalendarSettings(const QJsonObject&)
    {
        config::set_user({{"id", 1}, {"username", "weber"}, {"role", "admin"}});
        page = new calendar_settings::CalendarSettingsPage(&host, test::FakeSettingsHost::page_args());
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), 10000);
    }
    void type(const QString&, const QString& v) override { page->start_hour()->setTime(QTime::fromString(v, "HH:mm")); }
    QString shown(const QString&) const override { return page->start_hour()->time().toString("HH:mm"); }
    void save() override
    {
        QSignalSpy done(page, &calendar_settings::CalendarSettingsPage::save_finished);
        page->save_calendar_settings();
        QVERIFY(!done.isEmpty() || done.wait(10000));
    }
};

// A personal mail account opened for editing.
struct MailAccount : Window {
    mailsettings::MailAccountDialog dialog;
    explicit MailAccount(const QJsonObject& r)
        : dialog(nullptr, false, r, std::make_shared<mailsettings::ConnectionTestQueue>())
    {
    }
    void type(const QString& f, const QString& v) override { dialog.field(f)->setText(v); }
    QString shown(const QString& f) const override { return dialog.field(f)->text(); }
    void save() override
    {
        dialog.save_button()->click();
        QVERIFY(QTest::qWaitFor([this] { return !dialog.saving(); }, 10000));
    }
};

// A user chosen in "Einstellungen → Admin", changed and saved.
struct UserAdmin : Window {
    test::FakeSettingsHost host;
    AdminTabUI* tab = nullptr;
    explicit UserAdmin(const QJsonObject& r)
    {
        tab = new AdminTabUI(&host, test::FakeSettingsHost::page_args());
        [&] { QTRY_VERIFY_WITH_TIMEOUT(tab->loaded() && !tab->busy(), 10000); }();
        QSignalSpy shown_spy(tab, &AdminTabUI::detail_shown);
        QListWidgetItem item(r.value("username").toString());
        item.setData(AdminTabUI::kUsernameRole, r.value("username").toString());
        tab->get_user_detail(&item);
        [&] { QVERIFY(shown_spy.wait(10000)); }();
    }
    void type(const QString& f, const QString& v) override { tab->field(f)->setText(v); }
    QString shown(const QString& f) const override { return tab->field(f)->text(); }
    void save() override
    {
        QSignalSpy done(tab, &AdminTabUI::save_finished);
        tab->patch_user(false);
        QVERIFY(done.wait(10000));
    }
};

// The letterhead designer on the practice's letterhead: the head and the
// footer are its first two parts.
struct Letterhead : Window {
    std::unique_ptr<BriefpapierDesignerDialog> designer;
    explicit Letterhead(const QJsonObject&) : designer(std::make_unique<BriefpapierDesignerDialog>())
    {
        QTest::qWaitFor([this] { return !designer->laedt(); }, 10000);
    }
    PapierEditor* part(const QString& f) const { return designer->editor(f == "header_html" ? 0 : 1); }
    void type(const QString& f, const QString& v) override { part(f)->html_setzen("<p>" + v + "</p>"); }
    QString shown(const QString& f) const override { return part(f)->toPlainText().trimmed(); }
    void save() override
    {
        designer->speichern();
        QVERIFY(QTest::qWaitFor([this] { return !designer->sichert(); }, 10000));
    }
};

// A user group in "Gruppen", opened for editing.
struct UserGroup : InDialog {
    test::FakeSettingsHost host;
    UserGroupsSettingsUI* page = nullptr;
    QJsonObject group;
    explicit UserGroup(const QJsonObject& r) : group(r)
    {
        page = new UserGroupsSettingsUI(&host, test::FakeSettingsHost::page_args());
        field = [](QDialog* d, const QString& f) -> QWidget* {
            auto* g = qobject_cast<UserGroupDialog*>(d);
            if (!g)
                return nullptr;
            if (!g->users_loaded())
                QSignalSpy(g, &UserGroupDialog::users_arrived).wait(10000);
            return f == "name" ? static_cast<QWidget*>(g->name_field()) : g->description_field();
        };
    }
    void open_editor() override { page->edit_group(group); }
};

// A patient group, selected and "Bearbeiten" pressed.
struct PatientGroup : InDialog {
    test::FakeSettingsHost host;
    PatientGroupsSettingsUI* page = nullptr;
    explicit PatientGroup(const QJsonObject&)
    {
        page = new PatientGroupsSettingsUI(&host, test::FakeSettingsHost::page_args());
        [&] { QTRY_COMPARE_WITH_TIMEOUT(page->list()->count(), 1, 10000); }();
        page->list()->setCurrentRow(0);
        field = [](QDialog* d, const QString& f) -> QWidget* {
            auto* g = qobject_cast<PatientGroupDialog*>(d);
            if (!g)
                return nullptr;
            return f == "description" ? static_cast<QWidget*>(g->description_field()) : g->address_field();
        };
    }
    void open_editor() override { page->edit_group(); }
};

// A colour tag's card, "Bearbeiten" pressed.
struct ColorTag : InDialog {
    test::FakeSettingsHost host;
    ColorTagsSettingsUI* page = nullptr;
    explicit ColorTag(const QJsonObject&)
    {
        page = new ColorTagsSettingsUI(&host, test::FakeSettingsHost::page_args());
        [&] { QTRY_COMPARE_WITH_TIMEOUT(page->tags().size(), 1, 10000); }();
        field = [](QDialog* d, const QString& f) -> QWidget* {
            auto* t = qobject_cast<ColorTagDialog*>(d);
            return t && f == "name" ? t->name_field() : nullptr;
        };
    }
    void open_editor() override { page->edit_tag(page->tags().first().toObject()); }
};

// The fax settings page (its voicemail section is part of the same
// configuration).
struct FaxSettings : Window {
    test::FakeSettingsHost host;
    FaxSettingsPage* page = nullptr;
    explicit FaxSettings(const QJsonObject&)
    {
        page = new FaxSettingsPage(&host, test::FakeSettingsHost::page_args());
        [this] { QTRY_VERIFY_WITH_TIMEOUT(page->loaded(), 10000); }();
    }
    void type(const QString& f, const QString& v) override { page->field(f)->setText(v); }
    QString shown(const QString& f) const override { return page->field(f)->text(); }
    void save() override
    {
        QSignalSpy done(page, &FaxSettingsPage::save_finished);
        page->save_fax_settings();
        QVERIFY(!done.isEmpty() || done.wait(10000));
    }
};

// The backup plan in "Backup → Planung & Historie" (the notification
// address sits beside the rotation, and goes with the plan).
struct BackupPlan : Window {
    test::FakeSettingsHost host;
    BackupTabUI* page = nullptr;
    explicit BackupPlan(const QJsonObject&)
    {
        set_interval_override("backup.schedule_delay", 1);
        page = new BackupTabUI(&host, test::FakeSettingsHost::page_args());
        QSignalSpy loaded(page->schedule_tab(), &BackupScheduleTab::schedule_loaded);
        [&] { QVERIFY(loaded.wait(10000)); }();
    }
    QLineEdit* box(const QString&) const { return page->schedule_tab()->notify_field(); }
    void type(const QString& f, const QString& v) override { box(f)->setText(v); }
    QString shown(const QString& f) const override { return box(f)->text(); }
    void save() override
    {
        QSignalSpy done(page->schedule_tab(), &BackupScheduleTab::schedule_saved);
        page->schedule_tab()->save_button()->click();
        QVERIFY(!done.isEmpty() || done.wait(10000));
    }
};

// A patient's note, "✏️" pressed on its card.
struct Note : InDialog {
    PatientNotesTabUI tab;
    QJsonObject note;
    explicit Note(const QJsonObject& r) : note(r)
    {
        tab.set_patient({{"patnum", "42"}});
        field = [](QDialog* d, const QString& f) -> QWidget* {
            auto* n = qobject_cast<NoteDialog*>(d);
            if (!n)
                return nullptr;
            return f == "content" ? static_cast<QWidget*>(n->editor()) : n->title_edit();
        };
    }
    void open_editor() override { tab.edit_note(note); }
};

struct Case {
    std::function<std::unique_ptr<Window>(const QJsonObject&)> make;
    QJsonObject record;
    QString read, write;
    std::function<QJsonValue(const QJsonObject&)> answer;
    QString mine, other; // the field this window changes, another one
    std::function<void(FakeServer&)> serve = {}; // what else the window reads
    QString ich = "Ich", kollege = "Kollege"; // what this window types, what the colleague saved
    // A record deleted meanwhile is said so by the save helper (not so a
    // letterhead, where none is an empty one, nor a user, whose save says so
    // in its own words before it writes).
    bool deletable = true;
    bool put_merges = false; // the route's PUT keeps the fields left out
    bool posts = false;      // the route takes the whole record by POST
};

const char* const kWindows[] = {"contact", "master data", "appointment", "form editor", "sidebar", "practice page",
                                "user page", "absence", "absence plan", "task", "reminder", "home visit", "vaccination",
                                "record entry", "calendar settings", "mail account", "user admin", "letterhead",
                                "user group", "patient group", "colour tag", "fax settings", "note", "backup plan"};

Case case_for(const QString& window)
{
    if (window == "contact")
        return {[](const QJsonObject& r) { return std::make_unique<Contact>(r); },
                {{"id", 12}, {"name", "Berg"}, {"prename", "Eva"}, {"phone", "0761 1"}, {"desc", "Labor"}},
                "cont/12", "contact/12", {}, "prename", "phone"};
    if (window == "master data")
        return {[](const QJsonObject& r) { return std::make_unique<MasterData>(r); },
                {{"patnum", 42}, {"name", "Muster"}, {"prename", "Erika"}, {"phone", "0761 1"}, {"rating", 3}},
                "patientnum/42", "patient/42", {}, "prename", "phone"};
    if (window == "practice page")
        return {[](const QJsonObject& r) { return std::make_unique<SettingsPage<PracticeSettingsPage>>(r); },
                {{"id", 1}, {"name", "Praxis am Markt"}, {"street", "Markt 1"}, {"phone", "0761 1"}},
                "settings/praxis/1", "settings/praxis/1", {}, "name", "phone"};
    if (window == "user page") // the logged-in "weber" edits the own account
        return {[](const QJsonObject& r) { return std::make_unique<SettingsPage<UserSettingsPage>>(r); },
                {{"id", 1}, {"username", "weber"}, {"prename", "Eva"}, {"name", "Weber"}, {"phone", "0761 1"}, {"role", "arzt"}},
                "username/weber", "username/1", {}, "prename", "phone"};
    if (window == "form editor")
        return {[](const QJsonObject& r) { return std::make_unique<FormEditor>(r); },
                {{"id", 5}, {"title", "Anamnese"}, {"description", "Erwachsene"}, {"fields", QJsonArray()}},
                "forms/5", "forms/5", {}, "title", "description"};
    if (window == "sidebar")
        return {[](const QJsonObject& r) { return std::make_unique<Sidebar>(r); },
                {{"file", "brief.pdf"}, {"date", "2024-03-05"}, {"source", "FAX"}, {"sender", "von"},
                 {"client", "Labor Süd"}, {"patnum", QJsonValue()}, {"diagnose", "Anämie"}, {"desc", "erste"},
                 {"keywords", QJsonArray{"Blut"}}, {"checked", false}},
                "fileinfo/brief.pdf", "patfile/brief.pdf", {}, "desc", "diagnose"};
    const QJsonObject absence{{"id", 7}, {"title", "Urlaub"}, {"description", "Ostsee"}, {"user", "weber"},
                              {"is_vacation", true}, {"is_all_day", true}, {"vacation_type", "Urlaub"},
                              {"absence_status", "Genehmigt"}, {"start_date", "2026-12-21T00:00:00"},
                              {"end_date", "2026-12-23T23:59:59"}};
    if (window == "absence")
        return {[](const QJsonObject& r) { return std::make_unique<Absence>(r); }, absence, "calendar/appointments/",
                "calendar/appointments/7", [](const QJsonObject& r) { return QJsonValue(QJsonArray{r}); }, "title",
                "description"};
    if (window == "absence plan") // the year plan as read when it opened
        return {[](const QJsonObject& r) { return std::make_unique<AbsencePlan>(r); }, absence,
                "calendar/appointments/", "calendar/appointments/7",
                [](const QJsonObject& r) { return QJsonValue(QJsonArray{r}); }, "title", "description",
                [absence](FakeServer& s) {
                    const QJsonObject weber{{"user", "weber"}, {"name", "Eva Weber"}, {"entries", QJsonArray{absence}}};
                    s.on("GET", "calendar/absences",
                         Reply::json(QJsonObject{{"can_approve", true}, {"users", QJsonArray{weber}}}));
                }};
    if (window == "task")
        return {[](const QJsonObject& r) { return std::make_unique<Task>(r); },
                {{"id", 3}, {"title", "Rezept"}, {"description", "Ramipril"}, {"status", "Offen"}, {"priority", "Normal"},
                 {"created_by", 1}, {"assigned_users", QJsonArray{1}}, {"assigned_groups", QJsonArray()},
                 {"subtasks", QJsonArray()}},
                "tasks/all", "tasks/3", [](const QJsonObject& r) { return QJsonValue(QJsonArray{r}); }, "title",
                "description", [](FakeServer& s) {
                    s.on("GET", "users/all", Reply::json(QJsonArray{QJsonObject{{"id", 1}, {"username", "weber"}, {"prename", "Eva"}, {"name", "Weber"}, {"role", "arzt"}}}));
                    s.on("GET", "groups/all", Reply::json(QJsonArray()));
                }};
    if (window == "reminder")
        return {[](const QJsonObject& r) { return std::make_unique<Reminder>(r); },
                {{"id", 5}, {"status", "offen"}, {"title", "Laborkontrolle"}, {"due_date", "2027-01-15"}, {"target", "praxis"},
                 {"lead_days", 0}, {"channel", "auto"}, {"repeat_months", 0}, {"note", "nüchtern"},
                 {"patient_message", "Bitte kommen"}},
                "patients/42/reminders", "reminders/5", [](const QJsonObject& r) { return QJsonValue(QJsonArray{r}); },
                "note", "patient_message", [](FakeServer& s) {
                    s.on("GET", "users/all", Reply::json(QJsonArray()));
                    s.on("GET", "patients/42/reminder-consent", Reply::json(QJsonObject{}));
                }};
    if (window == "vaccination")
        return {[](const QJsonObject& r) { return std::make_unique<Vaccination>(r); },
                {{"id", 8}, {"date", "2016-03-14"}, {"vaccinated_on", "2016-03-14"}, {"product", "Boostrix"},
                 {"antigens", QJsonArray{"T", "D"}}, {"batch", "AC37"}, {"doctor", "Praxis"}, {"note", "links"},
                 {"source", "manuell"}, {"review", false}},
                "patients/42/vaccinations", "vaccinations/8",
                [](const QJsonObject& r) { return QJsonValue(QJsonObject{{"vaccinations", QJsonArray{r}}}); }, "batch",
                "note", [](FakeServer& s) { s.on("GET", "vaccines/catalog", Reply::json(QJsonObject{})); }};
    if (window == "record entry") // the route takes the whole entry (PUT)
        return {[](const QJsonObject& r) { return std::make_unique<RecordEntry>(r); },
                {{"id", 9}, {"patient_number", "42"}, {"entry_date", "2026-12-01"}, {"content", "Husten"},
                 {"category", "Allgemein"}},
                "patients/42/records", "patients/records/9", [](const QJsonObject& r) { return QJsonValue(QJsonArray{r}); },
                "content", "category"};
    if (window == "home visit")
        return {[](const QJsonObject& r) { return std::make_unique<HomeVisit>(r); },
                {{"id", 1}, {"patient_number", "1001"}, {"patient_name", "Muster"}, {"patient_prename", "Erika"},
                 {"doctor_id", 1}, {"visit_date", "2026-12-18"}, {"visit_time", QJsonValue()}, {"reason", "Kontrolle"},
                 {"notes", "Hund"}, {"status", "Geplant"}, {"priority", "Normal"}, {"estimated_duration", 30},
                 {"todo_status", QJsonValue()}},
                "home-visits", "home-visits/1", [](const QJsonObject& r) { return QJsonValue(QJsonArray{r}); }, "reason",
                "notes", [](FakeServer& s) {
                    s.on("GET", "users/all", Reply::json(QJsonArray{QJsonObject{{"id", 1}, {"username", "weber"}, {"prename", "Eva"}, {"name", "Weber"}, {"role", "arzt"}}}));
                    s.on("GET", "settings/calendar/1", Reply::json(QJsonObject{}));
                    s.on("GET", "calendar/appointments", Reply::json(QJsonArray()));
                    s.on("GET", "patientnum/1001", Reply::json(QJsonObject{{"patnum", 1001}, {"name", "Muster"}, {"prename", "Erika"}}));
                }};
    if (window == "calendar settings") {
        Case c{[](const QJsonObject& r) { return std::make_unique<CalendarSettings>(r); },
               {{"id", 1}, {"calendar_start_hour", "07:00"}, {"calendar_end_hour", "18:00"},
                {"holiday_ical_url", ""}, {"closed_periods", QJsonArray()}, {"office_hours", QJsonArray()}},
               "settings/calendar/1", "settings/calendar/1", {}, "calendar_start_hour", "calendar_end_hour",
               [](FakeServer& s) { s.on("GET", "users/", Reply::json(QJsonArray())); }};
        c.ich = "06:30";
        c.kollege = "05:45";
        return c;
    }
    if (window == "mail account") // the colleague's IMAP password, typed elsewhere
        return {[](const QJsonObject& r) { return std::make_unique<MailAccount>(r); },
                {{"id", 7}, {"email", "weber@praxis.test"}, {"smtp_server", "127.0.0.1"}, {"smtp_port", 587},
                 {"smtp_user", "weber"}, {"imap_server", "127.0.0.1"}, {"imap_user", "weber"},
                 {"imap_password", "alt"}, {"userid", 1}},
                "settings/usermail/user/1", "settings/usermail/7",
                [](const QJsonObject& r) { return QJsonValue(QJsonArray{r}); }, "smtp_user", "imap_password"};
    if (window == "user admin") { // the e-mail changed here, the phone there
        Case c{[](const QJsonObject& r) { return std::make_unique<UserAdmin>(r); },
               {{"id", 1}, {"username", "weber"}, {"prename", "Eva"}, {"name", "Weber"}, {"email", "alt@praxis.test"},
                {"phone", ""}, {"role", "arzt"}},
               "username/weber", "username/1", {}, "email", "phone", [](FakeServer& s) {
                   s.on("POST", "settings/config/task_reminder", Reply::json(QJsonObject{}));
               }};
        c.deletable = false;
        return c;
    }
    if (window == "letterhead") { // the route takes the whole letterhead (PUT)
        Case c{[](const QJsonObject& r) { return std::make_unique<Letterhead>(r); },
               {{"version", 1}, {"header_html", "<p>Praxis</p>"}, {"footer_html", "<p>Fuß</p>"}, {"followup_html", ""},
                {"show_kalvoria_credit", true}},
               "letterhead", "letterhead", {}, "header_html", "footer_html"};
        c.deletable = false;
        return c;
    }
    if (window == "fax settings") { // the fax configuration, written by a PUT of what changed
        Case c{[](const QJsonObject& r) { return std::make_unique<FaxSettings>(r); },
               {{"provider", "sip"}, {"sip_server", "fritz.box"}, {"fax_number", "0761 1"}, {"header_info", "Praxis"},
                {"vm_enabled", true}, {"vm_username", "ab"}},
               "fax/config", "fax/config", {}, "header_info", "fax_number", [](FakeServer& s) {
                   s.on("GET", "fax/status", Reply::json(QJsonObject{{"provider", "sip"}, {"state", "running"}}));
                   s.on("GET", "voicemail/voice", Reply::json(QJsonObject{{"available", false}}));
                   s.on("GET", "voicemail/greeting", Reply::json(QJsonObject{{"exists", false}}));
               }};
        c.deletable = false;
        c.put_merges = true;
        return c;
    }
    if (window == "backup plan") { // the plan is posted whole
        Case c{[](const QJsonObject& r) { return std::make_unique<BackupPlan>(r); },
               {{"enabled", false}, {"schedule_type", "daily_1x"}, {"time", "02:00"}, {"notify_email", "praxis@berg.test"}},
               "admin/backup/schedule", "admin/backup/schedule", {}, "notify_email", "schedule_type"};
        c.deletable = false;
        c.posts = true;
        return c;
    }
    if (window == "note") // the change call takes the whole note (PUT)
        return {[](const QJsonObject& r) { return std::make_unique<Note>(r); },
                {{"id", 4}, {"patient_number", "42"}, {"title", "Befund"}, {"content", "Blutbild"}, {"category", "Labor"},
                 {"priority", "Normal"}, {"is_pinned", false}, {"created_at", "2026-12-01T08:00:00"}},
                "patients/42/notes/all", "patients/notes/4", [](const QJsonObject& r) { return QJsonValue(QJsonArray{r}); },
                "content", "title"};
    if (window == "user group")
        return {[](const QJsonObject& r) { return std::make_unique<UserGroup>(r); },
                {{"id", 5}, {"name", "Labor-Team"}, {"description", "Blut"}, {"members", QJsonArray{1}}},
                "settings/usergroups/", "settings/usergroups/5",
                [](const QJsonObject& r) { return QJsonValue(QJsonArray{r}); }, "description", "name",
                [](FakeServer& s) {
                    s.on("GET", "users/all", Reply::json(QJsonArray{QJsonObject{{"id", 1}, {"username", "weber"}, {"prename", "Eva"}, {"name", "Weber"}, {"role", "arzt"}}}));
                }};
    if (window == "patient group")
        return {[](const QJsonObject& r) { return std::make_unique<PatientGroup>(r); },
                {{"id", 3}, {"name", "Haus Linde"}, {"address", "Weg 1"}, {"contact_person", "Frau Roth"},
                 {"contact_phone", "0761 9"}, {"description", "2. Stock"}},
                "patient-groups", "patient-groups/3", [](const QJsonObject& r) { return QJsonValue(QJsonArray{r}); },
                "description", "contact_person"};
    if (window == "colour tag")
        return {[](const QJsonObject& r) { return std::make_unique<ColorTag>(r); },
                {{"id", 2}, {"name", "Dringend"}, {"color", "#ff0000"}, {"icon", "⚠"}, {"sort_order", 1}},
                "color-tags", "color-tags/2", [](const QJsonObject& r) { return QJsonValue(QJsonArray{r}); }, "name",
                "icon"};
    return {[](const QJsonObject& r) { return std::make_unique<Appointment>(r); },
            {{"id", 6}, {"title", "Kontrolle"}, {"description", "nüchtern"}, {"user", "weber"},
             {"start_date", "2026-12-17T09:00:00"}, {"end_date", "2026-12-17T09:30:00"}},
            "calendar/appointments/", "calendar/appointments/6",
            [](const QJsonObject& r) { return QJsonValue(QJsonArray{r}); }, "title", "description"};
}

} // namespace

class TestConcurrentSaves : public QObject {
    Q_OBJECT

    FakeServer server;
    QList<msg::Request> asked;
    QMessageBox::StandardButton answer = QMessageBox::Cancel;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        msg::set_hook([this](const msg::Request& r) {
            if (r.kind != msg::Kind::Information) // a note of success asks nothing
                asked.append(r);
            return answer;
        });
        dialogs::set_modal_hook([](QDialog* d) { return modal_run() ? modal_run()(d) : int(QDialog::Rejected); });
    }
    void cleanupTestCase()
    {
        msg::set_hook({});
        dialogs::set_modal_hook({});
    }

    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        config::set_user({{"id", 1}, {"username", "weber"}, {"role", "arzt"}});
        server.resetRoutes();
        server.clearLog();
        asked.clear();
    }

    void second_writer_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<bool>("same_field");
        QTest::addColumn<int>("answer");
        for (const char* w : kWindows) {
            QTest::addRow("%s: another field", w) << w << false << int(QMessageBox::NoButton);
            QTest::addRow("%s: same field, Speichern", w) << w << true << int(QMessageBox::Save);
            QTest::addRow("%s: same field, Neu laden", w) << w << true << int(QMessageBox::Reset);
            QTest::addRow("%s: same field, Abbrechen", w) << w << true << int(QMessageBox::Cancel);
        }
    }

    void second_writer()
    {
        QFETCH(QString, window);
        QFETCH(bool, same_field);
        QFETCH(int, answer);
        this->answer = QMessageBox::StandardButton(answer);
        const Case c = case_for(window);
        if (c.serve)
            c.serve(server);
        RecordStore store(server, c.record, c.read, c.write, c.answer);
        if (c.put_merges)
            store.put_merges();
        if (c.posts)
            store.take_posts(server);
        const std::unique_ptr<Window> w = c.make(c.record);

        // The colleague saves first, then this window.
        // A field whose stored text is markup holds what was typed.
        const auto holds = [](const QJsonValue& v, const QString& text) {
            return v.toString() == text || v.toString().contains(">" + text + "<");
        };
        store.change(same_field ? c.mine : c.other, c.kollege);
        w->type(c.mine, c.ich);
        w->save();

        const QJsonObject on_server = store.record();
        if (!same_field) {
            QVERIFY2(asked.isEmpty(), qPrintable(asked.value(0).text));
            QVERIFY2(holds(on_server.value(c.mine), c.ich), qPrintable(on_server.value(c.mine).toString()));
            QCOMPARE(on_server.value(c.other).toString(), c.kollege);
            // The colleague's field goes back never with its old value.
            QVERIFY(!store.last_body().contains(c.other) || store.last_body().value(c.other) == QJsonValue(c.kollege));
            return;
        }
        QCOMPARE(asked.size(), 1);
        QVERIFY2(asked[0].text.startsWith("Dieser Eintrag wurde inzwischen an einem anderen Arbeitsplatz geändert ("),
                 qPrintable(asked[0].text));
        QVERIFY2(asked[0].informative.contains(c.ich), qPrintable(asked[0].informative)); // the unsaved input is listed
        switch (answer) {
        case QMessageBox::Save:
            QVERIFY(holds(on_server.value(c.mine), c.ich));
            break;
        case QMessageBox::Reset:
            QCOMPARE(store.writes(), 0);
            QCOMPARE(w->shown(c.mine), c.kollege); // the server's record is shown
            break;
        default:
            QCOMPARE(store.writes(), 0);
            QCOMPARE(w->shown(c.mine), c.ich); // the input stays
        }
    }

    // The entitlements are kept per user: an MFA's entitlement and a closed
    // day saved at another workstation stay when this page changes another
    // user's entitlement.
    void calendar_settings_keep_the_colleagues_entitlement()
    {
        config::set_user({{"id", 1}, {"username", "weber"}, {"role", "admin"}});
        const QJsonObject christmas{{"start", "2026-12-24"}, {"end", "2026-12-24"}, {"description", "Heiligabend"}};
        const QJsonObject closing{{"start", "2026-12-31"}, {"end", "2026-12-31"}, {"description", "Silvester"}};
        RecordStore store(server,
                          {{"id", 1}, {"closed_periods", QJsonArray{christmas}},
                           {"max_vacation_days", QJsonObject{{"weber", 30}, {"mfa", 30}}}},
                          "settings/calendar/1");
        server.on("GET", "users/", Reply::json(QJsonArray{QJsonObject{{"id", 1}, {"username", "weber"}, {"name", "Weber"}},
                                                          QJsonObject{{"id", 2}, {"username", "mfa"}, {"name", "Roth"}}}));
        test::FakeSettingsHost host;
        auto* page = new calendar_settings::CalendarSettingsPage(&host, test::FakeSettingsHost::page_args());
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), 10000);
        store.change("max_vacation_days", QJsonObject{{"weber", 30}, {"mfa", 25}});
        store.change("closed_periods", QJsonArray{christmas, closing});
        page->vacation_spin("weber")->setValue(28);
        QSignalSpy done(page, &calendar_settings::CalendarSettingsPage::save_finished);
        page->save_calendar_settings();
        QVERIFY(!done.isEmpty() || done.wait(10000));
        QVERIFY2(asked.isEmpty(), qPrintable(asked.value(0).text));
        QCOMPARE(store.record().value("max_vacation_days").toObject(), (QJsonObject{{"weber", 28}, {"mfa", 25}}));
        QCOMPARE(store.record().value("closed_periods").toArray(), (QJsonArray{christmas, closing}));
        delete page;
    }

    // The week planning writes the weeks changed in it: a closed day added
    // while it was open stays; the same week changed there asks.
    void week_planning_writes_its_weeks_only_data()
    {
        QTest::addColumn<bool>("same_week");
        QTest::newRow("a closed day added meanwhile") << false;
        QTest::newRow("the same week planned meanwhile") << true;
    }
    void week_planning_writes_its_weeks_only()
    {
        QFETCH(bool, same_week);
        config::set_user({{"id", 1}, {"username", "weber"}, {"role", "admin"}});
        const QJsonArray hours{QJsonObject{{"start", "08:00"}, {"end", "12:00"}, {"days", "Mo"}}};
        const QJsonObject christmas{{"start", "2026-12-24"}, {"end", "2026-12-24"}, {"description", "Heiligabend"}};
        RecordStore store(server,
                          {{"id", 1}, {"office_hours", hours}, {"closed_periods", QJsonArray()},
                           {"weekly_assignments", QJsonObject{{"2027-W02", QJsonObject{{"oh_0", 2}}}}}},
                          "settings/calendar/1");
        const QJsonArray users{QJsonObject{{"id", 1}, {"username", "weber"}, {"prename", "Eva"}, {"name", "Weber"}},
                               QJsonObject{{"id", 2}, {"username", "berg"}, {"prename", "Tom"}, {"name", "Berg"}}};
        server.on("GET", "users/", Reply::json(users));
        test::FakeSettingsHost host;
        auto* page = new calendar_settings::CalendarSettingsPage(&host, test::FakeSettingsHost::page_args());
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), 10000);
        int runs = 0;
        modal_run() = [&](QDialog* d) {
            auto* planning = qobject_cast<calendar_settings::WeeklyPlanningDialog*>(d);
            if (!planning || ++runs > 1)
                return int(QDialog::Rejected);
            // The colleague saves while the planning is open.
            if (same_week)
                store.change("weekly_assignments", QJsonObject{{"2027-W01", QJsonObject{{"oh_0", 2}}},
                                                               {"2027-W02", QJsonObject{{"oh_0", 2}}}});
            else
                store.change("closed_periods", QJsonArray{christmas});
            planning->year_field()->setValue(2027);
            planning->week_field()->setValue(1);
            planning->load_week();
            planning->row_choice(0)->setCurrentIndex(planning->row_choice(0)->findText("Eva Weber"));
            planning->save_and_accept();
            return planning->result();
        };
        answer = QMessageBox::Save;
        QSignalSpy done(page, &calendar_settings::CalendarSettingsPage::save_finished);
        page->open_weekly_planning();
        QVERIFY(!done.isEmpty() || done.wait(10000));
        modal_run() = nullptr;
        const QJsonObject weekly = store.record().value("weekly_assignments").toObject();
        QCOMPARE(weekly.value("2027-W01").toObject(), (QJsonObject{{"oh_0", 1}}));
        QCOMPARE(weekly.value("2027-W02").toObject(), (QJsonObject{{"oh_0", 2}})); // another week stays
        if (same_week) {
            QCOMPARE(asked.size(), 1);
            QVERIFY2(asked[0].text.contains("Wochenplanung 2027-W01"), qPrintable(asked[0].text));
        } else {
            QVERIFY2(asked.isEmpty(), qPrintable(asked.value(0).text));
            QCOMPARE(store.record().value("closed_periods").toArray(), QJsonArray{christmas});
            QCOMPARE(store.last_body().keys(), (QStringList{"id", "weekly_assignments"}));
        }
        delete page;
    }

    // Sharing adds people to the task as stored: whoever a colleague
    // assigned after the list was read keeps the task.
    void sharing_keeps_who_a_colleague_assigned()
    {
        const QJsonArray users{QJsonObject{{"id", 1}, {"username", "weber"}, {"prename", "Eva"}, {"name", "Weber"}},
                               QJsonObject{{"id", 2}, {"username", "berg"}, {"prename", "Tom"}, {"name", "Berg"}},
                               QJsonObject{{"id", 5}, {"username", "roth"}, {"prename", "Ina"}, {"name", "Roth"}},
                               QJsonObject{{"id", 7}, {"username", "krueger"}, {"prename", "Sabine"}, {"name", "Krüger"}}};
        server.on("GET", "users/all", Reply::json(users));
        server.on("GET", "groups/all", Reply::json(QJsonArray()));
        RecordStore store(server,
                          {{"id", 3}, {"title", "Rezept"}, {"status", "Offen"}, {"created_by", 1},
                           {"assigned_users", QJsonArray{2}}, {"assigned_groups", QJsonArray()}},
                          "tasks/all", "tasks/3", [](const QJsonObject& r) { return QJsonValue(QJsonArray{r}); });
        tasks::TaskTabUI tab;
        QSignalSpy loaded(&tab, &tasks::TaskTabUI::tasksLoaded);
        QVERIFY(loaded.wait(10000));
        const QJsonObject listed = tasks::TaskTabUI::task_of(tab.list()->item(0));
        QVERIFY(!listed.isEmpty());
        store.change("assigned_users", QJsonArray{2, 7}); // Dr. Krüger, added elsewhere
        modal_run() = [](QDialog* d) {
            auto* share = qobject_cast<tasks::ShareTaskDialog*>(d);
            if (!share)
                return int(QDialog::Rejected);
            for (int i = 0; i < share->user_list()->count(); ++i)
                if (share->user_list()->item(i)->data(Qt::UserRole).toInt() == 5)
                    share->user_list()->item(i)->setCheckState(Qt::Checked);
            return int(QDialog::Accepted);
        };
        QSignalSpy shared(&tab, &tasks::TaskTabUI::share_finished);
        tab.share_task(listed);
        QVERIFY(!shared.isEmpty() || shared.wait(10000));
        modal_run() = nullptr;
        QVERIFY2(asked.isEmpty(), qPrintable(asked.value(0).text));
        QCOMPARE(store.record().value("assigned_users").toArray(), (QJsonArray{2, 7, 5}));
    }

    // A group's rights are one value on the server: a right a colleague
    // changed while the page was open stays when this page changes another.
    void permissions_keep_the_colleagues_right_data()
    {
        QTest::addColumn<bool>("role");
        QTest::newRow("role group, its tree put whole") << true;
        QTest::newRow("user group, its tree patched") << false;
    }
    void permissions_keep_the_colleagues_right()
    {
        QFETCH(bool, role);
        const QJsonObject colleagues{{"tabs", QJsonObject{{"chat", false}}}};
        std::unique_ptr<RecordStore> store;
        if (role) { // read when the page opens, then after the colleague's save
            server.on("GET", "settings/permissions/roles")
                .sequence({Reply::json(QJsonObject{{"roles", QJsonObject{{"arzt", QJsonObject{}}}}}),
                           Reply::json(QJsonObject{{"roles", QJsonObject{{"arzt", colleagues}}}})});
            server.on("GET", "settings/usergroups/", Reply::json(QJsonArray()));
            server.on("PUT", "settings/permissions/roles/arzt", Reply::json(QJsonObject{{"ok", true}}));
        } else {
            server.on("GET", "settings/permissions/roles", Reply::json(QJsonObject{{"roles", QJsonObject{}}}));
            store = std::make_unique<RecordStore>(
                server, QJsonObject{{"id", 7}, {"name", "Labor"}, {"description", "Blut"}, {"permissions", QJsonObject{}}},
                "settings/usergroups/", "settings/usergroups/7", [](const QJsonObject& r) { return QJsonValue(QJsonArray{r}); });
        }
        server.on("GET", "settings/permissions/me", Reply::json(QJsonObject{{"permissions", QJsonObject{}}}));
        test::FakeSettingsHost host;
        auto* page = new PermissionsSettingsUI(&host, test::FakeSettingsHost::page_args());
        QTRY_VERIFY_WITH_TIMEOUT(page->loaded(), 10000);
        page->group_box()->setCurrentText(role ? "👨⚕️ Arzt (System)" : "Labor");
        if (store)
            store->change("permissions", colleagues);
        QCheckBox* email = nullptr;
        for (QCheckBox* c : page->categories()->findChildren<QCheckBox*>())
            if (c->property(PermissionsSettingsUI::kKeyProperty).toString() == "tabs.email")
                email = c;
        QVERIFY(email);
        email->setChecked(false);
        QSignalSpy done(page, &PermissionsSettingsUI::save_finished);
        page->save_permissions();
        QVERIFY(!done.isEmpty() || done.wait(10000));
        QVERIFY2(asked.isEmpty(), qPrintable(asked.value(0).text));
        const QJsonObject tree = role ? server.requestsTo("PUT", "/settings/permissions/roles/arzt")
                                            .value(0).jsonObject().value("permissions").toObject()
                                      : store->record().value("permissions").toObject();
        QCOMPARE(tree.value("tabs").toObject().value("chat"), QJsonValue(false)); // the colleague's
        QCOMPARE(tree.value("tabs").toObject().value("email"), QJsonValue(false)); // this page's
        if (store) { // name and description are the group dialog's
            QCOMPARE(store->last_body().keys(), QStringList{"permissions"});
            QCOMPARE(store->record().value("name").toString(), QString("Labor"));
        }
        delete page;
    }

    // The colleague's save lands between this window's look and its write
    // (the server holds the write until it is in). A server with versions
    // refuses the write; the helper looks again: another field goes on
    // quietly, the same field asks. Without versions the gap stays open: the
    // rows say what it costs.
    void colleague_between_look_and_write_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<bool>("versions");
        QTest::addColumn<bool>("same_field");
        for (const char* w : {"master data", "sidebar", "form editor", "letterhead", "calendar settings", "user admin"}) {
            QTest::addRow("%s: versions, another field", w) << w << true << false;
            QTest::addRow("%s: versions, same field", w) << w << true << true;
            QTest::addRow("%s: no versions, another field", w) << w << false << false;
            QTest::addRow("%s: no versions, same field", w) << w << false << true;
        }
    }
    void colleague_between_look_and_write()
    {
        QFETCH(QString, window);
        QFETCH(bool, versions);
        QFETCH(bool, same_field);
        answer = QMessageBox::Cancel;
        const Case c = case_for(window);
        if (c.serve)
            c.serve(server);
        RecordStore store(server, c.record, c.read, c.write, c.answer);
        if (versions)
            store.versioned();
        const QString theirs = same_field ? c.mine : c.other;
        store.before_write([&c, theirs](RecordStore& s) { s.change(theirs, c.kollege); });
        const std::unique_ptr<Window> w = c.make(c.record);
        w->type(c.mine, c.ich);
        w->save();
        settle();

        const QJsonObject on_server = store.record();
        const auto holds = [](const QJsonValue& v, const QString& text) {
            return v.toString() == text || v.toString().contains(">" + text + "<");
        };
        const bool whole = window == "form editor" || window == "letterhead";
        if (versions) {
            QCOMPARE(store.refused(), 1);
            if (!same_field) { // looked again, nothing to ask: both changes stored
                QVERIFY2(asked.isEmpty(), qPrintable(asked.value(0).text));
                QVERIFY(holds(on_server.value(c.mine), c.ich));
                QCOMPARE(on_server.value(c.other).toString(), c.kollege);
                return;
            }
            QCOMPARE(asked.size(), 1); // the question on the fresh value; "Abbrechen"
            QVERIFY2(asked[0].text.startsWith("Dieser Eintrag wurde inzwischen an einem anderen Arbeitsplatz geändert ("),
                     qPrintable(asked[0].text));
            QCOMPARE(store.writes(), 0);
            QCOMPARE(on_server.value(c.mine).toString(), c.kollege);
            QCOMPARE(w->shown(c.mine), c.ich);
            return;
        }
        // Without versions the write lands on the colleague's save unasked.
        QCOMPARE(store.refused(), 0);
        QVERIFY2(asked.isEmpty(), qPrintable(asked.value(0).text));
        QVERIFY(holds(on_server.value(c.mine), c.ich));
        if (!same_field)
            // A field route keeps the other field; a whole record sent from
            // the look before the colleague's save takes it back.
            QCOMPARE(on_server.value(c.other) == c.record.value(c.other), whole);
    }

    // A window that stays open after saving shows the stored record, with a
    // colleague's change to another field, and its next save sends only what
    // was changed since: the colleague's value stays.
    void stays_open_after_save_data()
    {
        QTest::addColumn<QString>("window");
        for (const char* w : {"sidebar", "form editor", "practice page", "user page"})
            QTest::newRow(w) << w;
    }
    void stays_open_after_save()
    {
        QFETCH(QString, window);
        const Case c = case_for(window);
        if (c.serve)
            c.serve(server);
        RecordStore store(server, c.record, c.read, c.write, c.answer);
        const std::unique_ptr<Window> w = c.make(c.record);
        store.change(c.other, c.kollege);
        w->type(c.mine, c.ich);
        w->save();
        settle();
        QCOMPARE(store.record().value(c.other).toString(), c.kollege);
        QCOMPARE(w->shown(c.other), c.kollege); // shown as stored
        w->type(c.mine, c.ich + " 2");
        w->save();
        settle();
        QVERIFY2(asked.isEmpty(), qPrintable(asked.value(0).text));
        QCOMPARE(store.record().value(c.mine).toString(), c.ich + " 2");
        QCOMPARE(store.record().value(c.other).toString(), c.kollege);
        QCOMPARE(w->shown(c.other), c.kollege);
    }

    // The calendar page left open: a colleague adds a closed day and sets an
    // entitlement; this page saves its start hour, shows theirs, then adds a
    // closed period and saves again: the colleague's closed day stays.
    void calendar_settings_show_the_stored_record()
    {
        config::set_user({{"id", 1}, {"username", "weber"}, {"role", "admin"}});
        const QJsonObject christmas{{"start", "2026-12-24"}, {"end", "2026-12-24"}, {"description", "Heiligabend"}};
        const QJsonObject bridge{{"start", "2026-12-28"}, {"end", "2026-12-28"}, {"description", "Brückentag"}};
        RecordStore store(server,
                          {{"id", 1}, {"calendar_start_hour", "07:00"}, {"closed_periods", QJsonArray{christmas}},
                           {"max_vacation_days", QJsonObject{{"weber", 30}, {"mfa", 30}}}},
                          "settings/calendar/1");
        server.on("GET", "users/", Reply::json(QJsonArray{QJsonObject{{"id", 1}, {"username", "weber"}, {"name", "Weber"}},
                                                          QJsonObject{{"id", 2}, {"username", "mfa"}, {"name", "Roth"}}}));
        test::FakeSettingsHost host;
        auto* page = new calendar_settings::CalendarSettingsPage(&host, test::FakeSettingsHost::page_args());
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading() && page->start_hour(), 10000);
        store.change("closed_periods", QJsonArray{christmas, bridge});
        store.change("max_vacation_days", QJsonObject{{"weber", 30}, {"mfa", 25}});
        const auto save = [page] {
            QSignalSpy done(page, &calendar_settings::CalendarSettingsPage::save_finished);
            page->save_calendar_settings();
            QVERIFY(!done.isEmpty() || done.wait(10000));
        };
        page->start_hour()->setTime(QTime(6, 30));
        save();
        QCOMPARE(page->closed_list()->count(), 2);
        QVERIFY(page->vacation_spin("mfa"));
        QCOMPARE(page->vacation_spin("mfa")->value(), 25);

        modal_run() = [](QDialog* d) {
            d->findChild<QLineEdit*>("description")->setText("Fortbildung");
            return int(QDialog::Accepted);
        };
        page->add_closed_period();
        modal_run() = {};
        save();
        QVERIFY2(asked.isEmpty(), qPrintable(asked.value(0).text));
        const QJsonArray stored = store.record().value("closed_periods").toArray();
        QStringList said;
        for (const QJsonValue& p : stored)
            said << p.toObject().value("description").toString();
        said.sort();
        QCOMPARE(said, (QStringList{"Brückentag", "Fortbildung", "Heiligabend"}));
        QCOMPARE(store.record().value("max_vacation_days").toObject().value("mfa").toInt(), 25);
        QCOMPARE(store.record().value("calendar_start_hour").toString(), QString("06:30"));
        delete page;
    }

    // The form editor after a save that took in a colleague's change: saved,
    // no unsaved mark, no question on closing.
    void form_editor_counts_the_stored_form_as_saved()
    {
        const Case c = case_for("form editor");
        RecordStore store(server, c.record, c.read, c.write, c.answer);
        FormEditor w(c.record);
        store.change("description", "Kinder");
        w.type("title", "Anamnese neu");
        w.save();
        settle();
        QCOMPARE(w.editor.description_input->toPlainText(), QString("Kinder"));
        QVERIFY(!w.editor.is_modified());
        QVERIFY(!w.editor.isWindowModified());
        QCOMPARE(store.record().value("description").toString(), QString("Kinder"));
    }

    // A record deleted meanwhile: said so, nothing written, the input stays.
    void deleted_meanwhile_data()
    {
        QTest::addColumn<QString>("window");
        for (const char* w : kWindows)
            if (case_for(w).deletable)
                QTest::newRow(w) << w;
    }
    void deleted_meanwhile()
    {
        QFETCH(QString, window);
        const Case c = case_for(window);
        if (c.serve)
            c.serve(server);
        RecordStore store(server, c.record, c.read, c.write, c.answer);
        const std::unique_ptr<Window> w = c.make(c.record);
        store.remove();
        w->type(c.mine, c.ich);
        w->save();
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].text, edit::deleted_text());
        QCOMPARE(store.writes(), 0);
        QCOMPARE(w->shown(c.mine), c.ich);
    }

    // A write that did not reach the server: the window says why and keeps
    // what was typed; the record stays as it was.
    void failed_write_keeps_input_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("said");
        QTest::newRow("sidebar: proxy page") << "sidebar" << Reply::raw("<html>Anmeldung</html>", "text/html")
                                             << "Das Dokument konnte nicht gespeichert werden.\nUnerwartete Antwort des Servers.";
        QTest::newRow("sidebar: server error") << "sidebar" << Reply::error(500, "Datenbank nicht erreichbar")
                                               << "Das Dokument konnte nicht gespeichert werden.\nDatenbank nicht erreichbar";
        // No answer, and the read after it finds the record as it was.
        QTest::newRow("sidebar: no answer") << "sidebar" << Reply::dropConnection()
                                            << "Das Dokument konnte nicht gespeichert werden.\n" + edit::not_arrived_text();
    }
    void failed_write_keeps_input()
    {
        QFETCH(QString, window);
        QFETCH(Reply, reply);
        QFETCH(QString, said);
        const Case c = case_for(window);
        if (c.serve)
            c.serve(server);
        RecordStore store(server, c.record, c.read, c.write, c.answer);
        server.on("PATCH", c.write, reply);
        const std::unique_ptr<Window> w = c.make(c.record);
        w->type(c.mine, "Ich");
        w->save();
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].text, said);
        QCOMPARE(store.record(), c.record);
        QCOMPARE(w->shown(c.mine), QString("Ich"));
        // Once the server answers again, the same input is saved.
        server.resetRoutes();
        RecordStore back(server, c.record, c.read, c.write, c.answer);
        w->save();
        QCOMPARE(asked.size(), 1);
        QCOMPARE(back.record().value(c.mine).toString(), QString("Ich"));
    }
};

QTEST_MAIN(TestConcurrentSaves)
#include "test_concurrent_saves.moc"
