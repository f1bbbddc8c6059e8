// Roads of the patient record with a proxy in front of the demo: one route
// answers 200 with the proxy's HTML login page. A save that did not come
// through keeps its window and input and says so, the demo's record stays
// as it was; a read that did not come through says so and shows no empty
// record in place of the patient's.

#include "tests/app/road/road_fixture.h"

#include "core/ui/load_slot.h"

#include "administration/colortags/color_tags_page.h"
#include "core/messages.h"
#include "core/process/crash.h"
#include "core/net/servcon.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/ui/dialogs.h"
#include "patient/homevisit/homevisit_dialog.h"
#include "patient/homevisit/homevisit_window.h"
#include "patient/homevisit/patient_homevisit_tab.h"
#include "patient/notes/notes_tab.h"
#include "patient/record/record_card.h"
#include "patient/reminder/reminder_tab.h"
#include "patient/timeline/timeline_tab.h"
#include "patient/vaccination/vaccination_tab.h"
#include "patient/window/edit_patient.h"
#include "patient/window/patient_container.h"
#include "patient/window/patient_files.h"
#include "patient/window/patshow.h"
#include "tools/demo_server/demo_testseam.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QToolButton>

#include <functional>
#include <memory>

using namespace quendal;

namespace {

// Several checks compare this text whole with a label, so it must match the client's wording to
// the letter.
const QString kUnexpected = QStringLiteral("Unerwartete Antwort des Servers.");

// Names the save road of a table row. The two record card values share one case in the switch, as
// do the two home visit values, because they differ only in how the dialog is opened and which
// field is filled.
enum class Save { RecordNew, RecordEdit, MasterData, Reminder, HomeVisit, HomeVisitEdit, Vaccination, ColourTag, Note };
// Names the page that a row of the reading test loads again behind the proxy.
enum class Read { Documents, RecordCard, Timeline, MasterData, Notes, HomeVisits, HomeVisitList };

} // namespace

// Lets the enums travel through the columns of the test tables, which keep their values by meta
// type. The macro has to stand outside any namespace, hence its place here.
Q_DECLARE_METATYPE(Save)
Q_DECLARE_METATYPE(Read)

class TestRoadProxyPatient : public road::RoadFixture {
    Q_OBJECT

    QStringList said; // every message the client showed during a road
    // The patient window opened last. It stays open between rows and is closed by the next
    // `patient_container` call or at the very end.
    PatShow* patient_window = nullptr;

    // Records the text of each message and answers it at once: questions with Yes, so a road goes
    // on, everything else with Ok. The tests call this themselves before their road begins.
    void listen_to_messages()
    {
        said.clear();
        msg::set_hook([this](const msg::Request& r) {
            said << r.text;
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
    }

    // The demo's answer now, read without the proxy.
    QJsonValue demo_read(const QString& endpoint)
    {
        // This lifts the proxy's page for every route, not only for the one read here. A caller
        // that still needs it must set its route again afterwards.
        demo::clearAnswerHtml(demo);
        // Without this, the read after a save could return the answer cached before it and hide a
        // change.
        servcon::invalidate_cache();
        const servcon::ApiReply r = servcon::get_data(endpoint);
        // QVERIFY2 returns without a value, which this function cannot do, so it sits in a lambda
        // of its own. A failed read marks the test as failed, and the function still returns the
        // value it has.
        [&] { QVERIFY2(r.ok, qPrintable(endpoint + ": " + r.error())); }();
        return r.value;
    }

    // Patient `patnum`'s window (the one open before closed), its
    // container with `page` in front; nullptr when it did not come.
    PatientContainerTabUI* patient_container(const QString& patnum, int page)
    {
        // Closed first, since the wait below takes whatever patient window it finds for the new
        // one.
        if (patient_window)
            patient_window->close();
        patient_window = nullptr;
        window->open_patient(patnum);
        // Window and first container are polled together, because the window may be there before
        // its container is. The assignment keeps the window found by the last try.
        if (!QTest::qWaitFor([this] { return (patient_window = road::top_level<PatShow>()) && patient_window->container(0); },
                             5000))
            return nullptr;
        PatientContainerTabUI* container = patient_window->container(0);
        // Data and Notes have no case of their own: both go through the default, after which
        // `patient_page` picks the wanted page from the container.
        switch (page) {
        case PatientContainerTabUI::Record: container->show_patient_record(); break;
        case PatientContainerTabUI::HomeVisits: container->show_patient_homevisits(); break;
        case PatientContainerTabUI::Reminders: container->show_patient_reminders(); break;
        case PatientContainerTabUI::Timeline: container->show_patient_timeline(); break;
        case PatientContainerTabUI::Vaccinations: container->show_patient_vaccinations(); break;
        default: container->show_patient_data(); break;
        }
        return container;
    }
    // Gives nullptr both when the container did not come and when the page is of another type, so
    // callers need one check for the two.
    template <class Page> Page* patient_page(const QString& patnum, int page)
    {
        PatientContainerTabUI* container = patient_container(patnum, page);
        return container ? qobject_cast<Page*>(container->page(page)) : nullptr;
    }

    // Runs the dialogs that `open` brings up with `hook`; nothing else is
    // left open after it. A window that saves on a worker opens its dialog
    // again later: `until` says when its road is over.
    static void with_dialogs(const std::function<int(QDialog*)>& hook, const std::function<void()>& open,
                             const std::function<bool()>& until = {})
    {
        // Installed before `open`, because the dialog may come up, and run the hook, inside that
        // call.
        dialogs::set_modal_hook(hook);
        open();
        // The hook stays in place during this wait, so a dialog reopened after the worker's
        // failure is handled by it as well. Running out of time is not reported here; the callers'
        // check of `stayed` shows it.
        if (until)
            QTest::qWaitFor(until, 10000);
        // The hooks passed in refer to variables of the test function, so none may be left behind
        // when this returns.
        dialogs::set_modal_hook(nullptr);
    }

private Q_SLOTS:
    void initTestCase() { start(); }
    void cleanupTestCase()
    {
        // The page is lifted before the window closes and the fixture stops, so nothing in the
        // shutdown is answered by the proxy.
        demo::clearAnswerHtml(demo);
        if (patient_window)
            patient_window->close();
        stop();
    }
    void cleanup()
    {
        // Runs after every row, a failed one too, so the next row starts with the demo's own
        // answers and without a recorder holding old state.
        demo::clearAnswerHtml(demo);
        dialogs::set_modal_hook(nullptr);
        road::warn_on_messages();
    }

    // Each saving window of the patient record, its save's route answered
    // by the proxy: the failure is said, the window (or its dialog, opened
    // again) still holds what was typed, the demo's record is unchanged.
    void saveAnsweredByProxy_data()
    {
        // `route` is the method and path the proxy answers, and `message` is the full text
        // expected, since it is compared with whole entries of `said`.
        QTest::addColumn<Save>("window");
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("message");
        QTest::newRow("record card, new entry") << Save::RecordNew << "POST patients/records"
                                                << "Eintrag konnte nicht gespeichert werden.";
        QTest::newRow("record card, edit entry") << Save::RecordEdit << "PUT patients/records/\\d+"
                                                 << "Eintrag konnte nicht aktualisiert werden.";
        // This window tells the failure in a label rather than in a message box; its case adds the
        // label's text to `said` so that the shared check finds it.
        QTest::newRow("master data") << Save::MasterData << "PATCH patient/\\d+"
                                     << "Nicht gespeichert: Der Server hat die Änderung nicht angenommen oder ist nicht "
                                        "erreichbar. Die Eingaben stehen noch da – bitte noch einmal versuchen.";
        // Here the reason follows on a second line, while the record card's messages consist of
        // the one sentence alone.
        QTest::newRow("reminder") << Save::Reminder << "POST patients/\\d+/reminders"
                                  << "Erinnerung nicht gespeichert:\n" + kUnexpected;
        QTest::newRow("home visit, new") << Save::HomeVisit << "POST home-visits"
                                         << "Server hat keinen Erfolg zurückgegeben.";
        QTest::newRow("home visit, edit") << Save::HomeVisitEdit << "PATCH home-visits/\\d+"
                                          << "Server hat keinen Erfolg zurückgegeben.";
        QTest::newRow("vaccination") << Save::Vaccination << "POST patients/\\d+/vaccinations"
                                     << "Impfung nicht gespeichert:\n" + kUnexpected;
        QTest::newRow("colour tag") << Save::ColourTag << "POST color-tags" << "Farbtag konnte nicht erstellt werden.";
        QTest::newRow("note") << Save::Note << "POST patients/notes" << "Notiz konnte nicht erstellt werden.";
    }
    void saveAnsweredByProxy()
    {
        // This local variable hides the fixture's `window`, which is why the main window is
        // written `this->window` further down.
        QFETCH(Save, window);
        QFETCH(QString, route);
        QFETCH(QString, message);
        const QString typed = QStringLiteral("Vom Proxy verschluckt");
        // `kept` and `stayed` are filled by the road and checked once after the switch. Their
        // starting values make a road fail if its dialog never opened.
        QString kept;       // what the window held after the failed save
        bool stayed = false; // the window (or its dialog) still there
        QJsonValue before, after;
        listen_to_messages();
        QVERIFY(demo::setAnswerHtml(demo, route));
        // A dialog opened again after a failed save: the user gives up.
        const auto second = [](QDialog* d) { return d->property("seen").toBool(); };

        switch (window) {
        case Save::RecordNew:
        case Save::RecordEdit: {
            before = demo_read("patients/1001/records");
            // `demo_read` has just lifted the proxy's page, so the route is set again before the
            // save; without this line the save would go through. The other cases do the same after
            // their first read.
            QVERIFY(demo::setAnswerHtml(demo, route));
            auto* page = patient_page<PatientRecordTabUI>("1001", PatientContainerTabUI::Record);
            QVERIFY(page);
            // The edit road takes the first entry, so the list must not be empty. Reading works as
            // usual here, since only the writing route is replaced.
            QTRY_VERIFY_WITH_TIMEOUT(!page->entries().isEmpty(), 5000);
            with_dialogs(
                [&](QDialog* d) {
                    // The new and the edit dialog are different classes, but each has a text
                    // editor, and the rest of the hook works on that alone.
                    QPlainTextEdit* editor = nullptr;
                    if (auto* n = qobject_cast<NewEntryDialog*>(d))
                        editor = n->editor();
                    else if (auto* e = qobject_cast<EntryEditDialog*>(d))
                        editor = e->editor();
                    if (!editor)
                        return int(QDialog::Rejected);
                    // The hook runs twice. The first time it marks the dialog, types and accepts.
                    // After the failed save the page opens a dialog again, either the same object,
                    // known by its mark, or a new one, known by the typed text. That second run
                    // notes what it holds and gives up with Rejected, which ends the road.
                    if (second(d) || editor->toPlainText() == typed) { // opened again on what was typed
                        stayed = true;
                        kept = editor->toPlainText();
                        return int(QDialog::Rejected);
                    }
                    // A dynamic property that lives and dies with this dialog object; a newly made
                    // dialog reads as false.
                    d->setProperty("seen", true);
                    editor->setPlainText(typed);
                    // Accepts as the save button would; the page then sends the entry itself,
                    // after the dialog has returned.
                    return int(QDialog::Accepted);
                },
                [&] {
                    // Both ways lead into the same hook: the button opens an empty dialog,
                    // `edit_entry` one for the first entry.
                    if (window == Save::RecordNew)
                        page->new_button()->click();
                    else
                        page->edit_entry(page->entries().first().toObject());
                },
                [&] { return stayed; });
            // This read lifts the proxy again, so `after` is the demo's own answer.
            after = demo_read("patients/1001/records");
            break;
        }
        case Save::MasterData: {
            before = demo_read("patientnum/1002");
            QVERIFY(demo::setAnswerHtml(demo, route));
            // The window is made through the registry by its key and patient number, as a window
            // of the client, and not by its constructor.
            QWidget* w = Registry::instance().create(Host::Window, keys::window::kEditPatient, this->window,
                                                     {{keys::arg::kPatnum, "1002"}});
            // Destroys the window at the end of this case, also when a check below returns early.
            std::unique_ptr<EditPatient> editor(qobject_cast<EditPatient*>(w));
            QVERIFY(editor);
            // The stored data must be in the fields first, or the answer arriving later could
            // overwrite the typed phone number.
            QTRY_VERIFY_WITH_TIMEOUT(editor->found(), 10000); // read on a worker
            editor->show();
            auto* phone = qobject_cast<QLineEdit*>(editor->field("phone"));
            // Any text will do in this field, since the test only asks whether it is still there
            // after the refusal.
            phone->setText(typed);
            editor->save_button()->click();
            // The button being enabled marks the end of the save, and also means that the user
            // could try again.
            QTRY_VERIFY_WITH_TIMEOUT(editor->save_button()->isEnabled(), 10000);
            said << editor->message_label()->text();
            stayed = editor->isVisible();
            kept = phone->text();
            after = demo_read("patientnum/1002");
            break;
        }
        case Save::Reminder: {
            before = demo_read("patients/1002/reminders");
            QVERIFY(demo::setAnswerHtml(demo, route));
            auto* page = patient_page<PatientReminderTabUI>("1002", PatientContainerTabUI::Reminders);
            QVERIFY(page);
            // The button becoming usable is taken as the sign that the page is ready; a click on a
            // disabled button would do nothing.
            QTRY_VERIFY_WITH_TIMEOUT(page->new_button()->isEnabled(), 5000);
            with_dialogs(
                [&](QDialog* d) {
                    auto* dialog = qobject_cast<ReminderDialog*>(d);
                    if (!dialog)
                        return int(QDialog::Rejected);
                    dialog->title_box()->setCurrentText(typed);
                    // This dialog saves by itself and stays open on a failure, so the whole road
                    // fits into one run of the hook and `with_dialogs` needs no `until`.
                    dialog->accept();
                    // Waits inside the hook, while the dialog is alive; its result and its text
                    // are worth reading only once the worker is done.
                    QTest::qWaitFor([dialog] { return !dialog->busy(); }, 30000);
                    stayed = dialog->result() != QDialog::Accepted;
                    kept = dialog->title_box()->currentText();
                    return dialog->result();
                },
                [&] { page->new_button()->click(); });
            after = demo_read("patients/1002/reminders");
            break;
        }
        case Save::HomeVisit:
        case Save::HomeVisitEdit: {
            before = demo_read("home-visits");
            QVERIFY(demo::setAnswerHtml(demo, route));
            auto* button = this->window->findChild<QToolButton*>("toolbar.hausbesuch");
            // A missing toolbar button ends the test here instead of crashing in the click.
            QVERIFY(button);
            button->click();
            HomeVisitWindow* list = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT((list = road::top_level<HomeVisitWindow>()) != nullptr, 5000);
            // Switches the list over so that it has rows for certain; the edit road needs one at
            // row 0.
            list->all_button()->click();
            QTRY_VERIFY_WITH_TIMEOUT(list->table()->rowCount() > 0, 5000);
            const bool editing = window == Save::HomeVisitEdit;
            with_dialogs(
                [&](QDialog* d) {
                    auto* dialog = qobject_cast<HomeVisitDialog*>(d);
                    if (!dialog)
                        return int(QDialog::Rejected);
                    // The edit road writes into the notes and the new one into the reason. The
                    // same field is read again when the dialog comes back.
                    QPlainTextEdit* field = editing ? dialog->notes_field() : dialog->reason_field();
                    // Works as in the record card: a marked dialog, or a new one already holding
                    // the typed text, is the reopened one.
                    if (second(d) || field->toPlainText() == typed) { // opened again on what was typed
                        stayed = true;
                        kept = field->toPlainText();
                        return int(QDialog::Rejected);
                    }
                    d->setProperty("seen", true);
                    if (!editing)
                        dialog->search_field()->setText("1001");
                        QTest::qWaitFor([dialog] { return !dialog->patient().isEmpty(); }, 10000); // searched on a worker
                    field->setPlainText(typed);
                    dialog->save_button()->click();
                    // The save is still running on its worker here, so this is not yet its
                    // outcome. That shows when the dialog is opened again, which `with_dialogs`
                    // waits for through `stayed`.
                    return dialog->result();
                },
                [&] {
                    // The edit button sits inside the widget of column 8, counted from 0, in the
                    // first row.
                    if (editing)
                        list->table()->cellWidget(0, 8)->findChild<QPushButton*>("editButton")->click();
                    else
                        list->findChild<QPushButton*>("newVisitButton")->click();
                },
                [&] { return stayed; });
            // Closed before the next row, which looks for an open home visit window by its type.
            list->close();
            after = demo_read("home-visits");
            break;
        }
        case Save::Vaccination: {
            before = demo_read("patients/1001/vaccinations");
            QVERIFY(demo::setAnswerHtml(demo, route));
            auto* page = patient_page<PatientVaccinationTabUI>("1001", PatientContainerTabUI::Vaccinations);
            QVERIFY(page);
            // Waits until the page has loaded its table, so the new dialog does not open in the
            // middle of that read.
            QTRY_VERIFY_WITH_TIMEOUT(page->vaccination_table()->rowCount() > 0, 5000);
            with_dialogs(
                [&](QDialog* d) {
                    auto* dialog = qobject_cast<VaccinationDialog*>(d);
                    if (!dialog)
                        return int(QDialog::Rejected);
                    // The product is chosen as well so that the dialog has more than the batch
                    // number to send; the batch field carries the text that is looked for
                    // afterwards.
                    dialog->product_box()->setCurrentText("Boostrix");
                    dialog->batch_field()->setText(typed);
                    dialog->accept();
                    // As with the reminder, the dialog does its own saving and is questioned after
                    // the worker has finished.
                    QTest::qWaitFor([dialog] { return !dialog->busy(); }, 30000);
                    stayed = dialog->result() != QDialog::Accepted;
                    kept = dialog->batch_field()->text();
                    return dialog->result();
                },
                [&] { page->new_button()->click(); });
            after = demo_read("patients/1001/vaccinations");
            break;
        }
        case Save::ColourTag: {
            before = demo_read("color-tags");
            QVERIFY(demo::setAnswerHtml(demo, route));
            // The page lives only inside this case and is not shown; `add_tag` is called directly
            // in place of a button.
            ColorTagsSettingsUI page;
            with_dialogs(
                [&](QDialog* d) {
                    auto* dialog = qobject_cast<ColorTagDialog*>(d);
                    if (!dialog)
                        return int(QDialog::Rejected);
                    dialog->name_field()->setText(typed);
                    dialog->validate_and_accept();
                    // The check needs a function without a return value, while the hook must
                    // return an int, hence the inner lambda. A timeout is recorded as a failure
                    // and the hook still runs to its end.
                    [&] { QVERIFY(QTest::qWaitFor([dialog] { return !dialog->saving(); }, 10000)); }();
                    stayed = dialog->result() != QDialog::Accepted;
                    kept = dialog->name_field()->text();
                    return dialog->result();
                },
                [&] { page.add_tag(); });
            after = demo_read("color-tags");
            break;
        }
        case Save::Note: {
            before = demo_read("patients/1001/notes/all");
            QVERIFY(demo::setAnswerHtml(demo, route));
            // This dialog is used directly and not run modally, so it needs no hook: `save` is
            // called on it, and the dialog is still there to be questioned.
            NoteDialog dialog("1001");
            dialog.editor()->setPlainText(typed);
            dialog.save();
            QTRY_VERIFY_WITH_TIMEOUT(!dialog.busy(), 10000); // the write runs on a worker
            stayed = dialog.result() != QDialog::Accepted;
            kept = dialog.editor()->toPlainText();
            after = demo_read("patients/1001/notes/all");
            break;
        }
        }
        // Compares whole messages, not parts, so a message with an extra word or another reason
        // fails. On failure everything that was said is printed.
        QVERIFY2(said.contains(message), qPrintable(said.join(" | ")));
        QVERIFY(stayed);
        // Staying open is not enough: the input must be the typed text unchanged, so the user can
        // try again without typing it anew.
        QCOMPARE(kept, typed);
        // Both values were read from the demo without the proxy and with an emptied cache, so any
        // trace of the save would make them differ.
        QCOMPARE(after, before);
    }

    // Each reading page of the patient record, its route answered by the
    // proxy: the page says the answer was unexpected and still shows what
    // it showed, never an empty record.
    void readAnsweredByProxy_data()
    {
        // `page` picks the case and `route` is the read that the proxy answers. The expected
        // reason is the same for each row, so it needs no column.
        QTest::addColumn<Read>("page");
        QTest::addColumn<QString>("route");
        QTest::newRow("documents") << Read::Documents << "GET patfiles/\\d+";
        QTest::newRow("record card") << Read::RecordCard << "GET patients/\\d+/records";
        QTest::newRow("timeline") << Read::Timeline << "GET patients/\\d+/timeline";
        QTest::newRow("master data") << Read::MasterData << "GET patientnum/\\d+";
        QTest::newRow("notes") << Read::Notes << "GET patients/\\d+/notes/all";
        QTest::newRow("home visits") << Read::HomeVisits << "GET patients/\\d+/home-visits";
        QTest::newRow("home-visit list") << Read::HomeVisitList << "GET home-visits";
    }
    void readAnsweredByProxy()
    {
        // As in the saving test, a local name picks the case; the switch runs one page per row.
        QFETCH(Read, page);
        QFETCH(QString, route);
        listen_to_messages();
        // Apart from the master data, each case follows one order: let the page load well, count
        // what it shows, put the proxy in front, load again, and compare. With the proxy set any
        // earlier there would be nothing on the page to lose.
        switch (page) {
        case Read::Documents: {
            PatientContainerTabUI* container = patient_container("1001", PatientContainerTabUI::Data);
            QVERIFY(container);
            PatientTabUI* files = container->patwidget;
            QVERIFY(files);
            // Rows alone could belong to a load still under way, whose end would then be mistaken
            // for that of the reload.
            QTRY_VERIFY_WITH_TIMEOUT(!files->load_running() && files->table()->rowCount() > 0, 10000);
            const int rows = files->table()->rowCount();
            QVERIFY(demo::setAnswerHtml(demo, route));
            // Set up after the first load and before the second, so the signal waited for belongs
            // to the failed read.
            QSignalSpy filled(files, &PatientTabUI::filled);
            files->createPatTable();
            QVERIFY(filled.wait(10000));
            QCOMPARE(files->failure_label()->text(), kUnexpected);
            // The text alone would not do: a label that is filled but hidden tells the user
            // nothing.
            QVERIFY(files->failure_label()->isVisible());
            QCOMPARE(files->table()->rowCount(), rows);
            break;
        }
        case Read::RecordCard: {
            auto* record = patient_page<PatientRecordTabUI>("1001", PatientContainerTabUI::Record);
            QVERIFY(record);
            QTRY_VERIFY_WITH_TIMEOUT(!record->cards().isEmpty(), 5000);
            const int cards = record->cards().size();
            QVERIFY(demo::setAnswerHtml(demo, route));
            record->refresh_button()->click();
            // Said where the entries are, with "Erneut laden".
            QTRY_COMPARE_WITH_TIMEOUT(record->load_slot()->text(), "Fehler beim Laden: " + kUnexpected, 10000);
            // The state is checked besides the text, so the slot must really have ended as failed
            // and not merely show such words.
            QCOMPARE(record->load_slot()->state(), LoadSlot::State::Failed);
            QCOMPARE(record->cards().size(), cards);
            // `isHidden` asks whether the label itself was hidden. `!isVisible` would also hold if
            // only a parent was out of sight.
            QVERIFY(record->empty_label()->isHidden());
            break;
        }
        case Read::Timeline: {
            auto* timeline = patient_page<PatientTimelineTabUI>("1001", PatientContainerTabUI::Timeline);
            QVERIFY(timeline);
            QTRY_VERIFY_WITH_TIMEOUT(timeline->table()->rowCount() > 0, 10000);
            const int rows = timeline->table()->rowCount();
            QVERIFY(demo::setAnswerHtml(demo, route));
            timeline->refresh_button()->click();
            // The info line may carry more than the reason, so a part of its text is enough here,
            // unlike in the other cases.
            QTRY_VERIFY_WITH_TIMEOUT(timeline->info_line()->text().contains(kUnexpected), 10000);
            QCOMPARE(timeline->table()->rowCount(), rows);
            break;
        }
        case Read::MasterData: {
            // This window has nothing on show before its first read, so the proxy is set before it
            // is made. The case asks whether a failed first read is told as such.
            QVERIFY(demo::setAnswerHtml(demo, route));
            // Patient 1002 may have been read by an earlier row; an answer from the cache would
            // never meet the proxy.
            servcon::invalidate_cache();
            QWidget* w = Registry::instance().create(Host::Window, keys::window::kEditPatient, this->window,
                                                     {{keys::arg::kPatnum, "1002"}});
            std::unique_ptr<EditPatient> editor(qobject_cast<EditPatient*>(w));
            QVERIFY(editor);
            QTRY_COMPARE_WITH_TIMEOUT(editor->load_slot()->text(), kUnexpected, 10000);
            QCOMPARE(editor->load_slot()->state(), LoadSlot::State::Failed);
            // With nothing read, the fields do not hold the patient's data, and a save from here
            // could write them over the record.
            QVERIFY(!editor->save_button()->isEnabled());
            break;
        }
        case Read::Notes: {
            // `patient_container` has no case for the notes and brings the data page to the front;
            // the notes page is then taken from the container by its number.
            auto* notes = patient_page<PatientNotesTabUI>("1001", PatientContainerTabUI::Notes);
            QVERIFY(notes);
            QTRY_VERIFY_WITH_TIMEOUT(!notes->cards().isEmpty(), 5000);
            const int cards = notes->cards().size();
            QVERIFY(demo::setAnswerHtml(demo, route));
            notes->load_notes();
            QTRY_COMPARE_WITH_TIMEOUT(notes->failure_label()->text(), kUnexpected, 10000);
            QCOMPARE(notes->cards().size(), cards);
            // Both halves matter: the cards are still there, and the hint for a patient without
            // notes is not shown beside them.
            QVERIFY(notes->empty_state()->isHidden());
            break;
        }
        case Read::HomeVisits: {
            // Patient 1002 is used here and must have at least one home visit in the demo, or the
            // wait below runs out.
            auto* visits = patient_page<PatientHomeVisitTabUI>("1002", PatientContainerTabUI::HomeVisits);
            QVERIFY(visits);
            QTRY_VERIFY_WITH_TIMEOUT(visits->row_count() > 0, 5000);
            const int rows = visits->row_count();
            QVERIFY(demo::setAnswerHtml(demo, route));
            visits->load_visits();
            QTRY_COMPARE_WITH_TIMEOUT(visits->load_slot()->text(), kUnexpected, 10000);
            QCOMPARE(visits->load_slot()->state(), LoadSlot::State::Failed);
            // The count from the good read must still hold: three visits before the failed reload
            // means three after it.
            QCOMPARE(visits->row_count(), rows);
            break;
        }
        case Read::HomeVisitList: {
            auto* button = this->window->findChild<QToolButton*>("toolbar.hausbesuch");
            QVERIFY(button);
            button->click();
            HomeVisitWindow* list = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT((list = road::top_level<HomeVisitWindow>()) != nullptr, 5000);
            // Makes sure that the list has rows to lose before its route is handed to the proxy.
            list->all_button()->click();
            QTRY_VERIFY_WITH_TIMEOUT(list->table()->rowCount() > 0, 5000);
            const int rows = list->table()->rowCount();
            QVERIFY(demo::setAnswerHtml(demo, route));
            // Calls the load directly, so the list reads again with the choice made above still in
            // force.
            list->load();
            QTRY_COMPARE_WITH_TIMEOUT(list->failure_label()->text(), kUnexpected, 10000);
            QCOMPARE(list->table()->rowCount(), rows);
            list->close();
            break;
        }
        }
        // Runs after each page: a message starting with "Keine " would claim that the patient has
        // no such entries. `as_const` keeps the loop from detaching the shared list.
        for (const QString& text : std::as_const(said))
            QVERIFY2(!text.startsWith("Keine "), qPrintable(text));
    }
};

// The client's own application object, as in the client.
int main(int argc, char** argv)
{
    QuendalApplication app(argc, argv);
    // Sizes are reckoned at 96 dots per inch, so the layout does not change with the screen of the
    // machine running the test.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestRoadProxyPatient test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_road_proxy_patient.moc"
