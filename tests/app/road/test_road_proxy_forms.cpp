// The forms windows over the assembled client against the demo while a
// proxy's login page answers 200 in place of the server: no save counts as
// done, every window keeps what was typed (the form editor its unsaved mark
// and its question on closing), the demo's record stays as it was, and a
// failed read says so instead of showing an empty practice.

#include "tests/app/road/road_fixture.h"

#include "archive/inbox/archiv_tab.h"
#include "core/fileutil.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/process/crash.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/ui/dialogs.h"
#include "forms/branding/branding_dialogs.h"
#include "forms/designer/briefpapier_designer.h"
#include "forms/editor/form_editor.h"
#include "forms/letter/speech_tab.h"
#include "forms/letter/texteditor.h"
#include "forms/list/form_builder.h"
#include "forms/submissions/form_view_dialog.h"
#include "forms/submissions/submission_pages.h"
#include "tools/demo_server/demo_testseam.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

using namespace quendal;

namespace {

// The editor's save to its end (it runs on workers): whether it went through.
template <class Editor> bool save_form_now(Editor editor)
{
    // The `&*` turns a raw or a smart pointer into the plain pointer the spy needs. The spy stands
    // before `save_form`, so a result reported straight away is caught too.
    QSignalSpy done(&*editor, &forms::FormEditorWindow::save_finished);
    editor->save_form();
    // A signal that has already come must skip the wait: `wait` looks for a further one and would
    // run its full 60 seconds before giving false.
    if (done.isEmpty() && !done.wait(60000))
        return false;
    // The signal's first argument says whether the save went through.
    return done.first().first().toBool();
}

// The reason the client gives for an answer it cannot read. Some checks below compare it whole,
// others look for it inside a longer message, so its wording must match the client's exactly.
const QString kUnexpected = QStringLiteral("Unerwartete Antwort des Servers.");

} // namespace

// Each save road is a private helper picked by name in `savesKeepTheirWindow`, which reads the
// demo's record before and after it. A failed check inside a helper leaves only that helper, so
// the caller has to ask whether the test has already failed.
class TestRoadProxyForms : public road::RoadFixture {
    Q_OBJECT

    QList<msg::Request> shown;
    // What the next question box is answered with. Cancel is the resting value, so an editor with
    // unsaved changes stays open unless `discard` has switched it for its own close.
    QMessageBox::StandardButton answer = QMessageBox::Cancel;

    // Puts a recorder in place of the message boxes, so a road runs on without a user and its
    // messages can be checked afterwards. The hook holds `this`; `cleanup` replaces it after each
    // test.
    void record_messages()
    {
        shown.clear();
        msg::set_hook([this](const msg::Request& r) {
            shown << r;
            return r.kind == msg::Kind::Question ? answer : QMessageBox::Ok;
        });
    }
    // Looks for a part of the text, not of the title, in whatever was recorded since `shown` was
    // last cleared.
    bool told(const QString& part) const
    {
        for (const msg::Request& r : shown)
            if (r.text.contains(part))
                return true;
        return false;
    }
    // The recorded messages as one line for a failing check's output, for example "Title A: text |
    // Title B: text".
    QString all_shown() const
    {
        QStringList out;
        for (const msg::Request& r : shown)
            out << r.title + ": " + r.text;
        return out.join(" | ");
    }

    // Returns the form list only when it is ready for use, and nullptr when the button, the window
    // or the cards do not come. Callers may therefore take `cards().first()` without a check of
    // their own.
    forms::FormBuilder* open_forms()
    {
        auto* button = window->findChild<QToolButton*>("toolbar.formular");
        if (!button)
            return nullptr;
        button->click();
        forms::FormularTab* tab = nullptr;
        // The assignment sits inside the polled condition, so `tab` holds the window found by the
        // last, successful try.
        if (!QTest::qWaitFor([&] { return (tab = road::top_level<forms::FormularTab>()) != nullptr; }, 5000))
            return nullptr;
        forms::FormBuilder* list = tab->builder();
        // Cards alone are not enough: during a rebuild they may still be replaced, and a card
        // taken then could be gone at the next step.
        if (!QTest::qWaitFor([&] { return !list->cards().isEmpty() && !list->rebuild_running(); }, 5000))
            return nullptr;
        return list;
    }

    // An editor on the demo's first form (it has fields), or a new one.
    forms::FormEditorWindow* open_editor(bool existing)
    {
        forms::FormBuilder* list = open_forms();
        if (!list)
            return nullptr;
        // The spy has to exist before the click or call that opens the editor. Its size is then
        // checked without waiting, so exactly one editor must have been announced by the time that
        // call returns.
        QSignalSpy opened(list, &forms::FormBuilder::editor_opened);
        if (existing)
            list->cards().first()->findChild<QToolButton*>("edit_form")->click();
        else
            list->create_new_form();
        if (opened.size() != 1)
            return nullptr;
        // The signal hands over a plain QWidget pointer; the cast gives nullptr if another kind of
        // window was opened.
        auto* editor = qobject_cast<forms::FormEditorWindow*>(opened.at(0).at(0).value<QWidget*>());
        if (editor) {
            // Typing starts after the editor's own reads, so that a late answer does not land on
            // top of what a road has typed.
            QTest::qWaitFor([editor] { return !editor->loading(); }, 10000);
            editor->activateWindow();
            QApplication::setActiveWindow(editor); // offscreen hands activation back to the list window
        }
        return editor;
    }

    // The editor goes without saving (its unsaved changes discarded).
    void discard(forms::FormEditorWindow* editor)
    {
        // Closing may delete the editor. The guarded pointer turns null in that case, so the wait
        // below does not ask a destroyed window whether it is visible.
        QPointer<forms::FormEditorWindow> guard(editor);
        // The question about unsaved changes comes up during `close`, so the answer has to be
        // switched before it and put back afterwards.
        answer = QMessageBox::Discard;
        editor->close();
        QTRY_VERIFY(!guard || !guard->isVisible());
        answer = QMessageBox::Cancel;
    }

    // The editor's next small dialog (building block, category): `text` typed
    // into its name, "Save" pressed; `kept` tells whether it then stayed open
    // with the name as typed.
    void save_in_dialog(const char* input, const char* buttons, const QString& text, bool& kept)
    {
        // The name, the button box and the text are copied into the hook, but `kept` is written
        // through a reference to the caller's variable. The caller must remove the hook before
        // that variable goes away.
        dialogs::set_modal_hook([=, &kept](QDialog* d) {
            auto* name = d->findChild<QLineEdit*>(input);
            // A dialog without this input is not the expected one and is turned away, which leaves
            // `kept` false.
            if (!name)
                return int(QDialog::Rejected);
            // The keys go into whatever the field already holds, so the comparison with `text`
            // below also relies on the field starting empty.
            QTest::keyClicks(name, text);
            auto* box = d->findChild<QDialogButtonBox*>(buttons);
            box->button(QDialogButtonBox::Save)->click();
            QTest::qWaitFor([box] { return box->isEnabled(); }, 10000); // saved on a worker
            // Read while the dialog still exists: it must not have been accepted, and the name
            // must be exactly as typed.
            kept = d->result() != QDialog::Accepted && name->text() == text;
            return d->result();
        });
    }

    // ---- one save road per window; each leaves its window closed again

    void editor_ctrl_s()
    {
        forms::FormEditorWindow* editor = open_editor(true);
        QVERIFY(editor);
        // Keyboard shortcuts reach only the active window, so without this the Ctrl+S below could
        // go nowhere.
        QVERIFY(QTest::qWaitForWindowActive(editor));
        QApplication::setActiveWindow(editor);
        // The editor has to start unmodified, otherwise the mark checked after the failed save
        // would prove nothing.
        QVERIFY(!editor->is_modified());
        editor->title_input->setFocus();
        // Moves the cursor to the end without selecting, so the keys extend the title instead of
        // replacing it: "X" becomes "X (neu)".
        editor->title_input->end(false);
        QTest::keyClicks(editor->title_input, " (neu)");
        const QString typed = editor->title_input->text();
        QVERIFY(editor->is_modified());
        // Sends the platform's save shortcut to the title field, where a user would be typing,
        // rather than calling `save_form` directly.
        QTest::keySequence(editor->title_input, QKeySequence(QKeySequence::Save));
        // The save runs on a worker, so its message is waited for. The checks after it can then
        // look at once.
        QTRY_VERIFY2(told(kUnexpected), qPrintable(all_shown()));
        QVERIFY(told("Fehler beim Aktualisieren auf dem Server."));
        QCOMPARE(editor->findChild<QLabel*>("status_line")->text(), kUnexpected);
        QVERIFY(editor->isVisible());
        QCOMPARE(editor->title_input->text(), typed);
        // Two marks are checked: the editor's own flag and the window's modified state, which Qt
        // shows in the title bar.
        QVERIFY(editor->is_modified());
        QVERIFY(editor->isWindowModified());

        // "Schließen" asks; "Abbrechen" keeps the editor and the change.
        shown.clear();
        editor->findChild<QPushButton*>("close_button")->click();
        // The list was emptied just before the click, so entry 0 is the question itself. If
        // nothing was asked, `value(0)` gives an empty request and the comparison fails instead of
        // reading past the end.
        QCOMPARE(shown.value(0).title, QString("Ungespeicherte Änderungen"));
        QVERIFY(editor->isVisible());
        QCOMPARE(editor->title_input->text(), typed);
        discard(editor);
    }

    // A form that has never been stored: the refused save must leave it without an id, still
    // modified and with its title.
    void editor_new_form()
    {
        forms::FormEditorWindow* editor = open_editor(false);
        QVERIFY(editor);
        QTest::keyClicks(editor->title_input, "Bogen hinter dem Proxy");
        // A timeout gives false as well; the message checked next shows that the save really ended
        // with a refusal.
        QVERIFY(!save_form_now(editor));
        QVERIFY(told("Fehler beim Erstellen auf dem Server.\n" + kUnexpected));
        // A default QJsonValue is null, so this says that no id was taken from the proxy's page.
        QCOMPARE(editor->form_id(), QJsonValue());
        QVERIFY(editor->is_modified());
        QCOMPARE(editor->title_input->text(), QString("Bogen hinter dem Proxy"));
        discard(editor);
    }

    void building_block()
    {
        forms::FormEditorWindow* editor = open_editor(true);
        QVERIFY(editor);
        bool kept = false;
        // The hook must be in place before the button is clicked, since that click brings the
        // dialog up.
        save_in_dialog("preset_name", "preset_buttons", "Kontaktblock", kept);
        QToolButton* store = nullptr;
        // The button is recognised by its tooltip, so a changed wording there makes the check
        // below fail.
        for (QToolButton* b : editor->findChildren<QToolButton*>())
            if (b->toolTip() == "Aktuelle Felder als neuen Baustein speichern")
                store = b;
        QVERIFY(store);
        store->click();
        dialogs::set_modal_hook({});
        // The first line says what failed, the second why. Both must stand in one message, joined
        // by a line break.
        QVERIFY2(told("Baustein konnte nicht gespeichert werden.\n" + kUnexpected), qPrintable(all_shown()));
        QVERIFY(kept);
        QVERIFY(!told("erfolgreich"));
        discard(editor);
    }

    void new_category()
    {
        forms::FormEditorWindow* editor = open_editor(true);
        QVERIFY(editor);
        bool kept = false;
        save_in_dialog("category_name", "category_buttons", "Labor", kept);
        auto* choice = editor->findChild<QComboBox*>("category_choice");
        QVERIFY(choice && choice->isEnabled());
        // The form's category before the attempt, to show later that the failed one did not change
        // it.
        const QJsonValue category = editor->current_form().value("category_id");
        // The last entry of the list is the one that opens the dialog: with five entries it is
        // index 4.
        const int marker = choice->count() - 1;
        choice->setCurrentIndex(marker);
        // Qt emits `activated` only for a user's choice, not for `setCurrentIndex`, so the test
        // has to emit it itself.
        Q_EMIT choice->activated(marker);
        dialogs::set_modal_hook({});
        QVERIFY2(told("Kategorie konnte nicht gespeichert werden.\n" + kUnexpected), qPrintable(all_shown()));
        QVERIFY(kept);
        // The form must hold its earlier category again, neither the unsaved one nor the entry
        // that only opens the dialog.
        QCOMPARE(editor->current_form().value("category_id"), category);
        discard(editor);
    }

    // "Als Preset speichern" in a submission's view.
    void answer_preset()
    {
        // The row's pattern covers only the POST to the presets, so this read still gets the
        // demo's real submissions.
        const QJsonArray submissions =
            servcon::get_json("forms/submissions/1001", QString(), servcon::Expect::Array).value.toArray();
        QVERIFY(!submissions.isEmpty());
        forms::FormViewDialog view(nullptr, submissions.first().toObject());
        // The preset is made from the submission on view, so its read has to be over before the
        // button is clicked.
        QTRY_VERIFY_WITH_TIMEOUT(!view.reading(), 10000);
        bool kept = false;
        dialogs::set_modal_hook([&kept](QDialog* d) {
            auto* dialog = qobject_cast<forms::SavePresetDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            QTest::keyClicks(dialog->name_edit(), "Standardantworten");
            // Set up before the click, so the end of the save cannot slip past between the click
            // and the wait.
            QSignalSpy done(dialog, &forms::SavePresetDialog::save_finished);
            dialog->save_button()->click();
            done.wait(10000); // saved on a worker
            kept = dialog->result() != QDialog::Accepted && dialog->name_edit()->text() == "Standardantworten";
            return dialog->result();
        });
        view.findChild<QPushButton*>("savePreset")->click();
        dialogs::set_modal_hook({});
        QVERIFY2(told("Das Preset wurde nicht gespeichert. Bitte versuchen Sie es erneut.\n" + kUnexpected),
                 qPrintable(all_shown()));
        QVERIFY(kept);
        QVERIFY(!told("Preset erfolgreich gespeichert!"));
    }

    // "Briefpapier-Designer" from the letter editor.
    void letterhead()
    {
        // The designer is reached through the speech tab's text editor, so that tab has to be
        // brought up first.
        show_tab(keys::tab::kSpeech);
        SpeechTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<SpeechTabUI*>(window->tab_object(keys::tab::kSpeech))) != nullptr,
                                 5000);
        bool kept = false;
        // Tells a designer that never opened from one that opened but lost the text; both would
        // leave `kept` false.
        bool seen = false;
        // The return type is written out because the branches return an enum value and an int,
        // from which a lambda cannot deduce one type.
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            auto* designer = qobject_cast<BriefpapierDesignerDialog*>(d);
            if (!designer)
                return QDialog::Rejected;
            seen = true;
            // The text is typed after loading, since content arriving later could replace it.
            QTest::qWaitFor([designer] { return !designer->laedt(); }, 10000);
            QTextEdit* head = designer->editor(0);
            head->setFocus();
            head->moveCursor(QTextCursor::End);
            QTest::keyClicks(head, "Praxis hinter dem Proxy");
            designer->findChild<QPushButton*>("speichern")->click();
            QTest::qWaitFor([designer] { return !designer->sichert(); }, 10000);
            // Three things have to hold: the dialog was not accepted, it still reports a change,
            // and the typed words are in the text.
            kept = designer->result() != QDialog::Accepted && designer->geaendert()
                   && head->toPlainText().contains("Praxis hinter dem Proxy");
            return designer->result();
        });
        tab->textfield->aktion("Briefpapier-Designer")->trigger();
        dialogs::set_modal_hook({});
        QVERIFY(seen);
        QVERIFY2(told(kUnexpected), qPrintable(all_shown()));
        QVERIFY(kept);
        // A message titled "Gespeichert" would claim a success that did not happen. The title is
        // compared because `told` looks only at the text.
        for (const msg::Request& r : shown)
            QVERIFY2(r.title != "Gespeichert", qPrintable(all_shown()));
    }

    // "⚙" in the form list, as administrator (who may change the look).
    void practice_look()
    {
        // The login is changed before the list is opened, so the list is built for the
        // administrator.
        login_as("admin");
        forms::FormBuilder* list = open_forms();
        QVERIFY(list);
        QString line;
        bool kept = false;
        dialogs::set_modal_hook([&](QDialog* d) {
            auto* dialog = qobject_cast<forms::PraxisBrandingDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            QTest::qWaitFor([dialog] { return !dialog->reading(); }, 10000);
            // The field is emptied first because the keys would otherwise be added to the colour
            // it shows. The input takes "aa3366" and `value` gives "#aa3366".
            dialog->primary_field()->input()->clear();
            QTest::keyClicks(dialog->primary_field()->input(), "aa3366");
            QSignalSpy saved(dialog, &forms::PraxisBrandingDialog::save_finished);
            dialog->findChild<QPushButton*>("save_button")->click();
            QTest::qWaitFor([dialog] { return !dialog->saving(); }, 10000);
            // Copied out while the dialog is alive, so that the check after the hook does not need
            // the dialog any more.
            line = dialog->error_line()->text();
            kept = dialog->result() != QDialog::Accepted && dialog->primary_field()->value() == "#aa3366";
            return dialog->result();
        });
        list->findChild<QToolButton*>("praxis_look")->click();
        dialogs::set_modal_hook({});
        // Back to the usual user before the checks, since a failing check leaves the function at
        // once.
        login_as("arzt");
        QCOMPARE(line, kUnexpected);
        QVERIFY(kept);
        // This dialog reports in its own error line, so a message box of any kind would be wrong
        // here.
        QVERIFY2(shown.isEmpty(), qPrintable(all_shown())); // no "Gespeichert"
    }

private Q_SLOTS:
    void initTestCase() { start(); }
    void cleanupTestCase() { stop(); }
    // QTest runs this before every test function and every data row, so no road sees the messages
    // of the one before.
    void init() { record_messages(); }
    void cleanup()
    {
        // Runs after a failed test as well, so a route still answered by the proxy does not spoil
        // the next row.
        demo::clearAnswerHtml(demo);
        dialogs::set_modal_hook({});
        road::warn_on_messages();
        login_as("arzt");
        if (auto* tab = road::top_level<forms::FormularTab>())
            tab->hide();
    }

    // Each window that saves, with its save's route answering the proxy's page.
    void savesKeepTheirWindow_data()
    {
        // `road` picks the helper, `pattern` names the method and route that the proxy answers,
        // and `stored` is the endpoint compared before and after.
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("stored"); // the demo's record, read back afterwards
        // The form's id is part of the route, so the pattern takes any number there, for example
        // "PATCH forms/7".
        QTest::newRow("form editor, Strg+S") << "editor" << "PATCH forms/\\d+" << "forms/";
        QTest::newRow("form editor, new form") << "new form" << "POST forms/" << "forms/";
        QTest::newRow("building block") << "block" << "POST forms/presets" << "forms/presets";
        QTest::newRow("new category") << "category" << "POST forms/categories" << "forms/categories";
        QTest::newRow("answer preset") << "preset" << "POST forms/presets" << "forms/presets";
        QTest::newRow("letterhead") << "letterhead" << "PUT letterhead" << "letterhead";
        QTest::newRow("practice look") << "look" << "PUT forms/branding" << "forms/branding";
    }
    void savesKeepTheirWindow()
    {
        QFETCH(QString, road);
        QFETCH(QString, pattern);
        QFETCH(QString, stored);
        // Without this, `before` could come from an answer cached by an earlier row rather than
        // from the demo.
        servcon::invalidate_cache();
        const servcon::ApiReply before = servcon::get_json(stored, QString());
        QVERIFY2(before.ok, qPrintable(before.error()));
        // Set only after `before` was read, and checked, because a road without the proxy's page
        // would simply save.
        QVERIFY(demo::setAnswerHtml(demo, pattern));
        if (road == "editor")
            editor_ctrl_s();
        else if (road == "new form")
            editor_new_form();
        else if (road == "block")
            building_block();
        else if (road == "category")
            new_category();
        else if (road == "preset")
            answer_preset();
        else if (road == "letterhead")
            letterhead();
        else if (road == "look")
            practice_look();
        // A failed check inside a road returns only to this point. Stopping here keeps the first
        // failure as the one reported.
        if (QTest::currentTestFailed())
            return;
        demo::clearAnswerHtml(demo);
        // Otherwise the second read could be given the first one's cached answer, and the
        // comparison would hold whatever the road had stored.
        servcon::invalidate_cache();
        const servcon::ApiReply after = servcon::get_json(stored, QString());
        QVERIFY2(after.ok, qPrintable(after.error()));
        // Compares the whole JSON value, so an added entry fails it just as a changed field does.
        QCOMPARE(after.value, before.value);
    }

    // The forms list keeps its cards and says why it could not read them again.
    void formListSaysTheReadFailed()
    {
        forms::FormBuilder* list = open_forms();
        QVERIFY(list);
        // The number of cards from a good read; both the failed and the repeated read are measured
        // against it.
        const int cards = int(list->cards().size());
        QVERIFY(!list->failure_line()->isVisible());
        QVERIFY(demo::setAnswerHtml(demo, "GET forms/"));
        // One spy serves both refreshes, since each `wait` looks for the next signal after it was
        // called.
        QSignalSpy rebuilt(list, &forms::FormBuilder::list_rebuilt);
        list->refresh_form_list();
        QVERIFY(rebuilt.wait(10000));
        QVERIFY(list->failure_line()->isVisible());
        QVERIFY2(list->failure_line()->text().contains(kUnexpected), qPrintable(list->failure_line()->text()));
        QCOMPARE(int(list->cards().size()), cards);

        demo::clearAnswerHtml(demo);
        // The same refresh without the proxy: the line must go away again and the cards must not
        // be doubled.
        list->refresh_form_list();
        QVERIFY(rebuilt.wait(10000));
        QVERIFY(!list->failure_line()->isVisible());
        QCOMPARE(int(list->cards().size()), cards);
    }

    // The submission pages: the red line with the reason, never "Keine ...
    // vorhanden"; the archive's page keeps its cards.
    void submissionPagesSayTheReadFailed()
    {
        QVERIFY(demo::setAnswerHtml(demo, "GET forms/submissions/.*"));
        // This page is built on its own and not shown in a window, so its status line is judged by
        // text and colour rather than by visibility.
        forms::PatientFormTabUI patient;
        // Set up before `set_patient`, which starts the load.
        QSignalSpy loaded(&patient, &forms::SubmissionListPage::loaded);
        patient.set_patient({{"nr", "1001"}, {"prename", "Anna"}, {"name", "Müller"}});
        QVERIFY(loaded.wait(10000));
        QVERIFY(patient.status_line());
        QVERIFY2(patient.status_line()->text().contains(kUnexpected), qPrintable(patient.status_line()->text()));
        QVERIFY(patient.status_line()->styleSheet().contains("#e74c3c"));
        // Lifted here because the archive's page first needs a good read to have cards it could
        // lose.
        demo::clearAnswerHtml(demo);

        show_tab(keys::tab::kArchiv);
        ArchivTabUI* archive = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((archive = window->findChild<ArchivTabUI*>()) != nullptr, 5000);
        archive->show_forms_tab();
        auto* unassigned = qobject_cast<forms::UnassignedFormsTabUI*>(archive->page(ArchivTabUI::Formulare));
        QVERIFY(unassigned);
        unassigned->load_forms();
        QTRY_VERIFY_WITH_TIMEOUT(!unassigned->loading(), 10000);
        const int cards = int(unassigned->cards().size());
        // With no cards at the start, the equal count after the failed read would prove nothing.
        QVERIFY(cards > 0);
        // The pattern now names just the route of the unassigned forms.
        QVERIFY(demo::setAnswerHtml(demo, "GET forms/submissions/unassigned/all"));
        unassigned->load_forms();
        QTRY_VERIFY_WITH_TIMEOUT(!unassigned->loading(), 10000);
        QCOMPARE(int(unassigned->cards().size()), cards);
        QVERIFY(unassigned->status_line());
        QVERIFY2(unassigned->status_line()->text().contains(kUnexpected),
                 qPrintable(unassigned->status_line()->text()));
        demo::clearAnswerHtml(demo);
        // A third load, now answered by the demo, must bring the same number of cards, neither
        // doubled nor lost.
        unassigned->load_forms();
        QTRY_VERIFY_WITH_TIMEOUT(!unassigned->loading(), 10000);
        QCOMPARE(int(unassigned->cards().size()), cards);
        archive->show_scan_tab();
    }

    // The editor's building blocks stay on a failed reload, a line above them says why.
    void buildingBlocksSayTheReadFailed()
    {
        forms::FormEditorWindow* editor = open_editor(true);
        QVERIFY(editor);
        auto* blocks = editor->findChild<QListWidget*>("presets");
        // Taken after `open_editor` has waited for the loading, so it counts the blocks of a good
        // read.
        const int shown_before = blocks->count();
        QVERIFY(shown_before > 0);
        QVERIFY(demo::setAnswerHtml(demo, "GET forms/presets"));
        for (QToolButton* b : editor->findChildren<QToolButton*>())
            if (b->toolTip() == "Bausteine neu laden")
                b->click();
        QTRY_VERIFY_WITH_TIMEOUT(!editor->loading(), 10000); // read on a worker
        // The failure line is an entry of the list itself: four blocks before give five entries
        // after, with the reason at index 0.
        QCOMPARE(blocks->count(), shown_before + 1);
        QCOMPARE(blocks->item(0)->text(), "⚠️ " + kUnexpected);
        // Nothing was changed in this editor, so a plain close is used here instead of `discard`.
        editor->close();
    }
};

int main(int argc, char** argv)
{
    QuendalApplication app(argc, argv);
    // Lets Qt reckon with 96 dots per inch whatever the screen reports, so sizes do not depend on
    // the machine.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestRoadProxyForms test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_road_proxy_forms.moc"
