// Roads of letters and forms over the assembled client against the demo: the
// letter editor with its letterhead, AI letter and dictation, the forms window,
// the practice look, the AI form assistant and form submissions.

#include "tests/app/road/road_fixture.h"

#include "archive/inbox/archiv_tab.h"
#include "archive/inbox/archive_lists.h"
#include "archive/viewer/fileviewer.h"
#include "communication/compose/patient_assign_dialog.h"
#include "core/fileutil.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/process/crash.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/shell/side_panel.h"
#include "core/time/datetime.h"
#include "core/ui/dialogs.h"
#include "forms/assistant/ai_dialogs.h"
#include "forms/branding/branding_dialogs.h"
#include "forms/designer/briefpapier_designer.h"
#include "forms/dialogs/field_dialog.h"
#include "forms/dictation/diktat_panel.h"
#include "forms/editor/form_editor.h"
#include "forms/letter/speech_tab.h"
#include "forms/letter/texteditor.h"
#include "forms/letterai/ki_panel.h"
#include "forms/letterhead/briefpapier.h"
#include "forms/list/form_builder.h"
#include "forms/online/publish_form_dialog.h"
#include "forms/submissions/form_view_dialog.h"
#include "forms/submissions/submission_pages.h"
#include "patient/window/patient_container.h"
#include "patient/window/patshow.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/fakeserver.h"
#include "tools/demo_server/demo_letterai.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <memory>

using namespace quendal;

namespace {

// The editor's save to its end (it runs on workers): whether it went through.
template <class Editor> bool save_form_now(Editor editor)
{
    // The spy is connected before save_form() is called, so a save that ends inside the call is
    // caught as well. In that case isEmpty() is already false and wait() is skipped; otherwise it
    // would sit out its 60 s for a second signal.
    QSignalSpy done(&*editor, &forms::FormEditorWindow::save_finished);
    editor->save_form();
    if (done.isEmpty() && !done.wait(60000))
        return false;
    // Outer first() is the first emission, inner first() its first argument, the outcome. A
    // timeout has already returned false above, so the list holds at least one entry here.
    return done.first().first().toBool();
}
using road::top_level;
using road::warn_on_messages;
}  // namespace

// Qt Test runs the slots in the order they are declared, all on one client and one demo server, so
// state carries over from road to road. letterToInbox counts on three inbox entries,
// formsWindowRoad on four forms and on creating the first new one, and logHoldsNoError reads the
// log of all roads and has to stay last. Hooks and the access token are process-wide too, so a
// road that changes them puts them back before it ends.
class TestRoadForms : public road::RoadFixture {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the first road, not before each one; the roads therefore share the window,
    // the data folder and the demo server's records.
    void initTestCase() { start(); }
    void cleanupTestCase() { stop(); }

    // A letter in "Diktieren" starts with the practice's letterhead; "PDF"
    // writes it into the scan folder, from where it reaches the inbox.
    void letterToInbox()
    {
        // The inbox with the demo's three entries, where the letter arrives.
        ScanTabUI* inbox = show_inbox();
        QVERIFY(inbox);
        // An exact starting count: anything that puts a document into the inbox before this road
        // makes it fail here.
        QTRY_COMPARE_WITH_TIMEOUT(inbox->row_count(), 3, 5000);
        QTabWidget* tabs = window->tab_widget();
        int speech = -1, archive = -1;
        // The tabs are found by their kind, so the road does not depend on their order. An index
        // still at -1 means the kind is absent, which the check after the loop turns into a
        // failure.
        for (int i = 0; i < tabs->count(); ++i) {
            if (window->kind_at(i) == keys::tab::kSpeech)
                speech = i;
            if (window->kind_at(i) == keys::tab::kArchiv)
                archive = i;
        }
        QVERIFY(speech >= 0 && archive >= 0);
        tabs->setCurrentIndex(speech);
        // The macro evaluates its expression anew at each poll, so the assignment inside it leaves
        // the last cast in tab. The object is looked up only after the switch to the tab, and a
        // null or a different type just means another try until 5 s are over.
        SpeechTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<SpeechTabUI*>(window->tab_object(keys::tab::kSpeech))) != nullptr,
                                 5000);
        QTextEdit* editor = tab->textfield->editor;
        // The letterhead is loaded in the background; its text can be checked, and the letter
        // typed, only once that is over.
        QTRY_VERIFY_WITH_TIMEOUT(!tab->textfield->briefkopf_laedt(), 10000);
        QVERIFY(editor->toPlainText().contains("Hausarztpraxis am Lindenhof"));
        QTest::keyClicks(editor->viewport(), "Befund: ohne Befund");
        QVERIFY(editor->toPlainText().contains("Befund: ohne Befund"));

        // Taken right before the export, so the check below is relative: with the three entries
        // from above it waits for a fourth.
        const int before = inbox->row_count();
        tab->textfield->aktion("PDF")->trigger();
        // Checked without waiting: the action must have emptied the letter by the time trigger()
        // returns, while the inbox row may take up to 20 s.
        QVERIFY(editor->toPlainText().isEmpty());
        tabs->setCurrentIndex(archive);
        QTRY_COMPARE_WITH_TIMEOUT(inbox->row_count(), before + 1, 20000);
        // Polled separately from the row count, because the letter showing in the inbox does not
        // yet prove that its file has left the scan folder.
        QTRY_VERIFY_WITH_TIMEOUT(QDir(data.filePath("scan")).entryList(QDir::Files).isEmpty(), 5000);
    }

    // The letter editor's AI letter for the Patient tab's patient, then an
    // audio file dictated into the same letter.
    void aiLetterAndDictationRoad()
    {
        // The hook below keeps a reference to this local list, so it must be replaced before the
        // slot returns; warn_on_messages() comes last for that reason.
        QList<msg::Request> seen;
        msg::set_hook([&seen](const msg::Request& r) {
            seen << r;
            return QMessageBox::Ok;
        });
        QTabWidget* tabs = window->tab_widget();
        for (int i = 0; i < tabs->count(); ++i)
            if (window->kind_at(i) == keys::tab::kPatient)
                tabs->setCurrentIndex(i);
        auto* panel = window->findChild<SidePanel*>();
        QVERIFY(panel);
        // Emits the side panel's own signal instead of searching for the patient by hand. The
        // window takes the patient over with a delay, so the road waits for it;
        // toVariant().toString() makes a number 1001 and a string "1001" compare alike.
        Q_EMIT panel->patient_ready("1001", QJsonObject{{"patnum", "1001"}, {"name", "Müller"}, {"prename", "Anna"}});
        QTRY_VERIFY_WITH_TIMEOUT(window->get_current_patient() &&
                                     window->get_current_patient()->value("patnum").toVariant().toString() == "1001",
                                 10000);

        int speech = -1;
        for (int i = 0; i < tabs->count(); ++i)
            if (window->kind_at(i) == keys::tab::kSpeech)
                speech = i;
        QVERIFY(speech >= 0);
        tabs->setCurrentIndex(speech);
        SpeechTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<SpeechTabUI*>(window->tab_object(keys::tab::kSpeech))) != nullptr,
                                 5000);
        TextEditorWidget* letter = tab->textfield;
        letter->aktion("KI Brief")->trigger();
        QVERIFY(letter->ki_panel->isVisible());
        // The patient's line checked further down depends on this box; the key points alone name
        // no patient.
        letter->ki->patientendaten->setChecked(true);
        letter->ki->stichpunkte->setText("Belastungsdyspnoe, Bitte um Echokardiographie");
        letter->ki->generieren_knopf->click();
        // The button becoming enabled again is the sign that the answer has arrived. This relies
        // on click() disabling it before it returns, otherwise the wait would be over at once.
        QTRY_VERIFY_WITH_TIMEOUT(letter->ki->generieren_knopf->isEnabled(), 20000);
        const QDate today = dates::today();
        // The day goes in without a leading zero, so the fifth of a month reads "5." and not
        // "05.".
        const QString dated = QString("Freiburg im Breisgau, den %1. %2 %3")
                                  .arg(today.day())
                                  .arg(dates::month_name(today.month()))
                                  .arg(today.year());
        const QString text = letter->editor->toPlainText();
        // The birth date is not part of the object emitted above, which holds just number, name
        // and first name. Finding it in the letter shows that the patient's further data was
        // fetched.
        QVERIFY2(text.contains("Anna Müller, geb. 14.03.1958"), qPrintable(text));
        QVERIFY(text.contains(dated));
        QVERIFY(text.contains("Anlass: Belastungsdyspnoe, Bitte um Echokardiographie"));
        QVERIFY(text.contains("Dr. med. Thomas Berger"));
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].title, QString("KI Brief"));

        // An audio file through the demo's speech recognition.
        const QString wav = data.filePath("diktat_road.wav");
        // A tone carries no words. What the letter must receive is the demo's transcript, so the
        // file merely has to be readable audio, here a tone followed by silence at 16000 samples a
        // second.
        std::vector<int16_t> spoken = test::sound::tone(2.0, 16000);
        test::sound::append(spoken, test::sound::silence(1.0, 16000));
        QVERIFY(test::sound::write_wav16(wav, spoken, 16000));
        // Answers the file dialog with the path. The path is captured by value, so this hook does
        // not depend on the slot's locals, but it would still answer the file dialogs of later
        // roads if it were not cleared below.
        dialogs::set_file_hook([wav](QWidget*, const dialogs::FileRequest&) { return QStringList{wav}; });
        letter->aktion("Diktieren")->trigger();
        QVERIFY(letter->diktat_panel->isVisible());
        // With this box ticked the transcript goes behind the AI letter, which is why the check
        // below looks at the end of the text.
        letter->diktat->anhaengen->setChecked(true);
        letter->diktat->datei_knopf->click();
        QTRY_VERIFY_WITH_TIMEOUT(letter->diktat->datei_knopf->isEnabled(), 20000);
        // The trailing space belongs to what is inserted, so a next dictation would not run into
        // this one.
        QVERIFY(letter->editor->toPlainText().endsWith(demo::demoTranscript() + " "));
        dialogs::set_file_hook({});
        // Still the one message from the AI letter: a dictation that works reports nothing.
        QCOMPARE(seen.size(), 1);
        letter->aktion("Diktieren")->trigger();
        letter->aktion("KI Brief")->trigger();
        warn_on_messages();
    }

    // "Briefpapier-Designer" from the letter editor: a template saved by a
    // user who may not change the practice letterhead lands on this computer
    // only; the letter starts anew with the letterhead and prints its footer.
    void letterheadDesignerRoad()
    {
        show_tab(keys::tab::kSpeech);
        SpeechTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<SpeechTabUI*>(window->tab_object(keys::tab::kSpeech))) != nullptr,
                                 5000);
        QList<msg::Request> shown;
        msg::set_hook([&shown](const msg::Request& r) {
            shown << r;
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
        // Filled inside the modal hook, while the designer exists, and checked after the action
        // has returned. If the hook never meets the designer it stays empty and the check fails.
        QString template_footer;
        // The hook plays the user and its return value is the dialog's result. Dialogs of another
        // type are rejected, so an unexpected one cannot hold up the run. The return type is
        // spelled out because QDialog::Rejected is an enum value and result() an int, which would
        // otherwise deduce two types.
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            auto* designer = qobject_cast<BriefpapierDesignerDialog*>(d);
            if (!designer)
                return QDialog::Rejected;
            // qWaitFor keeps the event loop running, so the designer can finish loading while the
            // hook holds control.
            QTest::qWaitFor([designer] { return !designer->laedt(); }, 10000);
            QListWidget* list = designer->vorlagen_liste;
            // Templates are told apart by their accessible text. If none matches, the current row
            // stays as it was.
            for (int i = 0; i < list->count(); ++i)
                if (list->item(i)->data(Qt::AccessibleTextRole).toString() == "Zweispaltig, Logo links")
                    list->setCurrentRow(i);
            designer->vorlage_uebernehmen();
            // Read after the template was applied and before saving, so it is the footer the
            // template brought and not the one loaded at the start.
            template_footer = designer->editor(1)->toPlainText().trimmed();
            designer->speichern();
            // Saving goes on after speichern() has returned; result() means something only when it
            // is over.
            QTest::qWaitFor([designer] { return !designer->sichert(); }, 10000);
            return designer->result();
        });
        tab->textfield->aktion("Briefpapier-Designer")->trigger();
        dialogs::set_modal_hook({});
        warn_on_messages();

        QVERIFY(!template_footer.isEmpty());
        // Two messages in this order: the notice about the save, then the one about renewing the
        // letterhead in the open letter. The hook answers a question with Yes and anything else
        // with Ok.
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown.at(0).title, QString("Gespeichert"));
        // The title reads "Gespeichert" even though the server refused the letterhead, so the text
        // is what shows that the template went to this computer alone. The refusal itself is the
        // HTTP 403 that logHoldsNoError leaves out.
        QVERIFY2(shown.at(0).text.contains("nur auf diesem Rechner"), qPrintable(shown.at(0).text));
        QCOMPARE(shown.at(1).title, QString("Briefkopf aktualisieren"));
        // the template is kept on this computer
        QFile local(briefpapier::lokale_datei());
        QVERIFY(local.open(QIODevice::ReadOnly));
        // A file that is not valid JSON gives an empty object, so the check on footer_html covers
        // a broken file as well as a missing footer.
        const QJsonObject stored = QJsonDocument::fromJson(local.readAll()).object();
        QVERIFY(!stored.value("footer_html").toString().isEmpty());

        QTextEdit* editor = tab->textfield->editor;
        QTRY_VERIFY_WITH_TIMEOUT(!tab->textfield->briefkopf_laedt(), 10000);
        QVERIFY2(editor->toPlainText().trimmed().startsWith("Hausarztpraxis am Lindenhof"),
                 qPrintable(editor->toPlainText()));

        // "PDF": the uploaded letter carries the footer of the letterhead in use
        const QJsonObject in_use = briefpapier::laden();
        QTextDocument footer;
        footer.setHtml(in_use.value("footer_html").toString());
        QString footer_line;
        // Keeps the first line that is not blank, trimmed: "\n  A\nB" gives "A". One line is
        // enough to recognise the footer, and a QTextDocument turns the HTML into the kind of
        // plain text the PDF is compared in.
        for (const QString& line : footer.toPlainText().split('\n'))
            if (footer_line.isEmpty() && !line.trimmed().isEmpty())
                footer_line = line.trimmed();
        // Needed for the PDF check further down: contains() is true for an empty string, so
        // without a footer line that check would pass on any PDF.
        QVERIFY(!footer_line.isEmpty());
        // Collects the recorded requests that carry a "files" part. The record also holds what
        // earlier roads sent, letterToInbox among them, so the road compares the count with the
        // one before the export and then takes the last upload.
        auto uploads = [this] {
            QList<test::RecordedRequest> out;
            for (const auto& r : demo.requests())
                if (r.part("files"))
                    out << r;
            return out;
        };
        const int before = uploads().size();
        tab->textfield->aktion("PDF")->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(uploads().size() > before, 20000);
        QTemporaryDir tmp;
        const QString pdf = tmp.filePath("brief.pdf");
        QFile out(pdf);
        QVERIFY(out.open(QIODevice::WriteOnly));
        // The list returned by uploads() is a temporary that lives to the end of this statement,
        // so what part() points to is still there while it is written. Keeping that pointer for a
        // later line would leave it dangling.
        out.write(uploads().last().part("files")->data);
        out.close();
        QProcess text;
        // Needs pdftotext on the machine's path; if it cannot be started, waitForFinished()
        // returns false and the road fails there. The "-" sends the text to standard output
        // instead of a file.
        text.start("pdftotext", {pdf, "-"});
        QVERIFY(text.waitForFinished(30000));
        // simplified() folds line breaks and runs of spaces into single spaces, so "A   B\nC"
        // becomes "A B C". The footer line is treated the same way, and the page's layout does not
        // affect the comparison.
        const QString all = QString::fromUtf8(text.readAllStandardOutput()).simplified();
        QVERIFY2(all.contains(footer_line.simplified()), qPrintable(all));
        QTRY_VERIFY_WITH_TIMEOUT(QDir(data.filePath("scan")).entryList(QDir::Files).isEmpty(), 5000);
    }

    // The forms window from the toolbar: sections by category, a new form
    // from the menu with a palette field, saved to the server; edited again
    // from its card; closing hides the window.
    void formsWindowRoad()
    {
        auto* button = window->findChild<QToolButton*>("toolbar.formular");
        QVERIFY(button);
        button->click();
        forms::FormularTab* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = top_level<forms::FormularTab>()) != nullptr, 5000);
        forms::FormBuilder* list = tab->builder();
        QTRY_COMPARE_WITH_TIMEOUT(list->cards().size(), 4, 5000);
        QStringList headers;
        for (QPushButton* h : list->findChildren<QPushButton*>("section_header"))
            headers << h->text();
        QCOMPARE(headers, (QStringList{"▼ Anamnese", "▼ Einwilligungen", "▼ Unkategorisiert"}));

        QAction* create = nullptr;
        // The menu entry is matched by its full text, including the "&" that marks its keyboard
        // shortcut.
        for (QAction* a : window->findChildren<QAction*>())
            if (a->text() == "&Formular erstellen")
                create = a;
        QVERIFY(create);
        // Connected before the action is triggered, since the signal comes during trigger() and is
        // checked without a wait. The spy stays in use: entry 0 is the new form's editor, entry 1
        // the one opened from the card later.
        QSignalSpy opened(list, &forms::FormBuilder::editor_opened);
        create->trigger();
        QCOMPARE(opened.size(), 1);
        auto* editor = qobject_cast<forms::FormEditorWindow*>(opened.at(0).at(0).value<QWidget*>());
        QVERIFY(editor);
        QVERIFY(editor->use_server());
        QTRY_VERIFY_WITH_TIMEOUT(!editor->loading(), 10000);
        // Has to be in place before the palette button is clicked, because the click itself opens
        // the dialog. The label is entered and the dialog's own button pressed, so its result
        // comes from its own handling of the input.
        dialogs::set_modal_hook([](QDialog* d) {
            auto* dialog = qobject_cast<forms::FormFieldDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            dialog->findChild<QLineEdit*>("label_input")->setText("Wie heißen Sie?");
            dialog->findChild<QPushButton*>("accept_button")->click();
            return dialog->result();
        });
        editor->findChild<QPushButton*>("palette_text")->click();
        dialogs::set_modal_hook(nullptr);
        QCOMPARE(editor->current_form().value("fields").toArray().size(), 1);
        editor->title_input->setText("Aufnahmebogen Road");
        // A shortcut is delivered only in the active window, so the editor is activated and the
        // title focused before the key sequence is sent.
        editor->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(editor));
        QApplication::setActiveWindow(editor); // offscreen hands activation back to the list window
        editor->title_input->setFocus();
        QTest::keySequence(editor->title_input, QKeySequence(QKeySequence::Save));
        // Three stages of one save, each awaited on its own: the request reaches the server, the
        // editor takes the answer and counts as unmodified, and the list grows from four cards to
        // five. The editor is closed only after that, when it has no unsaved changes left.
        QTRY_COMPARE_WITH_TIMEOUT(demo.requestsTo("POST", "/forms/").size(), 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!editor->is_modified(), 5000); // the answer comes on a worker
        QTRY_COMPARE_WITH_TIMEOUT(list->cards().size(), 5, 5000);
        editor->close();

        QWidget* card = nullptr;
        for (QWidget* c : list->cards())
            if (c->property("form_title").toString() == "Aufnahmebogen Road")
                card = c;
        QVERIFY(card);
        card->findChild<QToolButton*>("edit_form")->click();
        QCOMPARE(opened.size(), 2);
        auto* again = qobject_cast<forms::FormEditorWindow*>(opened.at(1).at(0).value<QWidget*>());
        // The comparison with a QJsonValue also demands that the id is a number and not the text
        // "100". A form saved to the demo by an earlier road would make this one 101.
        QCOMPARE(again->form_id(), QJsonValue(100)); // the demo numbers new forms from 100
        again->description_input->setPlainText("Für neue Patientinnen und Patienten");
        QVERIFY(save_form_now(again));
        // The second save must go to the form's own address, /forms/100, as a PATCH; a form that
        // had lost its id would be created a second time instead.
        QCOMPARE(demo.requestsTo("PATCH", "/forms/" + json_text(again->form_id())).size(), 1);
        again->close();

        // 🌐 on the card: a link for the form, straight to the clipboard.
        QGuiApplication::clipboard()->clear();
        QStringList shown;
        msg::set_hook([&shown](const msg::Request& r) {
            shown << r.title;
            return QMessageBox::Ok;
        });
        dialogs::set_modal_hook([](QDialog* d) {
            auto* dialog = qobject_cast<forms::PublishFormDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            dialog->findChild<QPushButton*>("general_link")->click();
            // Connected before the click, so the signal cannot be missed. The hook must not return
            // earlier: its return ends the dialog while the worker is still making the link.
            QSignalSpy made(dialog, &forms::PublishFormDialog::link_finished);
            dialog->findChild<QPushButton*>("generate_link")->click();
            made.wait(10000); // the token is made on a worker
            return int(QDialog::Accepted);
        });
        card->findChild<QToolButton*>("publish_form")->click();
        dialogs::set_modal_hook(nullptr);
        warn_on_messages();
        QCOMPARE(shown, QStringList{"Erfolg"});
        QCOMPARE(demo.requestsTo("POST", "/forms/tokens").size(), 1);
        QVERIFY2(QGuiApplication::clipboard()->text().contains("/form/100?token="),
                 qPrintable(QGuiApplication::clipboard()->text()));

        // The pointer stays valid after close(), as the window is hidden and not destroyed. The
        // button then has to bring back this same object, not build a second window.
        tab->close();
        QVERIFY(!tab->isVisible());
        button->click();
        QTRY_VERIFY(tab->isVisible());
        QCOMPARE(top_level<forms::FormularTab>(), tab);
        tab->hide();
    }

    // As administrator: "⚙" in the form list, a main colour, "Speichern";
    // the demo server keeps the look and a new form's head is drawn in it.
    void praxisLookRoad()
    {
        // Process-wide, so all requests from here on are made as administrator. The last line of
        // the slot switches to "arzt" for the roads that follow.
        config::set_access_token(demo.issueToken("admin"));
        auto* button = window->findChild<QToolButton*>("toolbar.formular");
        QVERIFY(button);
        button->click();
        forms::FormularTab* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = top_level<forms::FormularTab>()) != nullptr, 5000);
        forms::FormBuilder* list = tab->builder();
        QStringList shown;
        msg::set_hook([&shown](const msg::Request& r) {
            shown << r.title;
            return QMessageBox::Ok;
        });
        dialogs::set_modal_hook([](QDialog* d) {
            auto* dialog = qobject_cast<forms::PraxisBrandingDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            // Waits for the stored look to be read before typing, so that the loaded values cannot
            // replace the new colour.
            QTest::qWaitFor([dialog] { return !dialog->reading(); }, 10000);
            dialog->primary_field()->input()->clear();
            // Typed without "#", as a user might; what is stored below is "#aa3366". The field is
            // cleared first, otherwise the digits would be added to the colour already in it.
            QTest::keyClicks(dialog->primary_field()->input(), "aa3366");
            QSignalSpy saved(dialog, &forms::PraxisBrandingDialog::save_finished);
            dialog->findChild<QPushButton*>("save_button")->click();
            QTest::qWaitFor([dialog] { return !dialog->saving(); }, 10000);
            return dialog->result();
        });
        list->findChild<QToolButton*>("praxis_look")->click();
        dialogs::set_modal_hook(nullptr);
        warn_on_messages();
        QCOMPARE(shown, QStringList{"Gespeichert"});
        // Read back from the server and not from the dialog. The second colour was not touched, so
        // its check shows that saving one colour leaves the other in place.
        const QJsonObject held = servcon::get_jsondata("forms/branding", QString()).toObject();
        QCOMPARE(held.value("primary_color").toString(), QString("#aa3366"));
        QCOMPARE(held.value("secondary_color").toString(), QString("#14532d"));

        QSignalSpy opened(list, &forms::FormBuilder::editor_opened);
        list->create_new_form();
        QCOMPARE(opened.size(), 1);
        auto* editor = qobject_cast<forms::FormEditorWindow*>(opened.at(0).at(0).value<QWidget*>());
        QVERIFY(editor);
        // Widgets dropped with deleteLater() remain children until their delete event is handled.
        // Handling those events now keeps findChild() from returning a sheet head that has already
        // been replaced.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        auto* head = editor->findChild<QFrame*>("sheet_head");
        QVERIFY(head);
        QVERIFY2(head->styleSheet().contains("stop:0 #aa3366, stop:1 #14532d"), qPrintable(head->styleSheet()));
        editor->close();
        tab->hide();
        config::set_access_token(demo.issueToken("arzt"));
    }

    // A new form: "✨  KI-Assistent  ▾", a description, "Formular generieren":
    // the demo's fields show in the preview; "HTML exportieren" writes the page.
    void formAiAndHtmlExportRoad()
    {
        auto* button = window->findChild<QToolButton*>("toolbar.formular");
        QVERIFY(button);
        button->click();
        forms::FormularTab* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = top_level<forms::FormularTab>()) != nullptr, 5000);
        forms::FormBuilder* list = tab->builder();
        QSignalSpy opened(list, &forms::FormBuilder::editor_opened);
        list->create_new_form();
        QCOMPARE(opened.size(), 1);
        auto* editor = qobject_cast<forms::FormEditorWindow*>(opened.at(0).at(0).value<QWidget*>());
        QVERIFY(editor);
        auto* ai = editor->findChild<QPushButton*>("ai_menu");
        QVERIFY(ai && ai->isEnabled() && ai->menu());
        QAction* generate = nullptr;
        for (QAction* a : ai->menu()->actions())
            if (a->text() == "Formular aus Beschreibung oder Vorlage erstellen …")
                generate = a;
        QVERIFY(generate);
        QStringList shown;
        msg::set_hook([&shown](const msg::Request& r) {
            shown << r.title;
            // Discard is for the question an editor with unsaved changes may ask when it is closed
            // at the end of the road; plain messages get Ok.
            return r.kind == msg::Kind::Question ? QMessageBox::Discard : QMessageBox::Ok;
        });
        dialogs::set_modal_hook([](QDialog* d) {
            auto* dialog = qobject_cast<forms::AIFormGenerateDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            // The wait below takes an invisible dialog for a closed one, so without show() it
            // would end at once, before any answer.
            dialog->show();
            dialog->input()->setPlainText("Aufnahmebogen mit Raucheranamnese");
            dialog->action_button()->click();
            // Ends either with a result or with the dialog closed without one. result() is an
            // optional value here and not the usual dialog code, so the hook turns it into
            // Accepted or Rejected itself.
            if (!QTest::qWaitFor([dialog] { return dialog->result().has_value() || !dialog->isVisible(); }, 10000))
                return int(QDialog::Rejected);
            return dialog->result() ? int(QDialog::Accepted) : int(QDialog::Rejected);
        });
        generate->trigger();
        dialogs::set_modal_hook(nullptr);
        QCOMPARE(shown, QStringList{"KI-Formular generiert"});
        QCOMPARE(editor->current_form().value("fields").toArray().size(), 5);
        QCOMPARE(editor->title_input->text(), QString("Anamnesebogen (KI)"));
        // As in praxisLookRoad: cards replaced while the preview was redrawn have to be gone
        // before the labels are collected.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QStringList labels;
        for (QLabel* l : editor->findChildren<QLabel*>("card_label"))
            labels << l->text();
        QVERIFY2(labels.contains("Rauchen Sie?"), qPrintable(labels.join(", ")));

        QTemporaryDir out;
        const QString page = out.path() + "/Anamnesebogen.html";
        // Holds a reference to the local page, so it is cleared right after the click that needs
        // it.
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest&) { return QStringList{page}; });
        editor->findChild<QPushButton*>("export_html")->click();
        dialogs::set_file_hook(nullptr);
        // The list already holds the message about the generated form, hence last().
        QCOMPARE(shown.last(), QString("Erfolg"));
        QFile f(page);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray html = f.readAll();
        QVERIFY(html.contains("Rauchen Sie?"));
        QVERIFY(html.contains("Als JSON herunterladen"));
        // Closed while the hook above is still set, so that a question about the unsaved form is
        // answered; warn_on_messages() follows only then.
        editor->close();
        warn_on_messages();
        tab->hide();
    }

    // A demo patient's "Formulare": its submissions, 👁 shows the answers,
    // 📄 opens the PDF copy in a viewer of its own; the archive's page lists
    // the unassigned ones.
    void formSubmissionsRoad()
    {
        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) != nullptr, 5000);
        PatientContainerTabUI* container = patient->container(0);
        QPushButton* button = nullptr;
        for (QPushButton* b : container->page_buttons())
            if (b->text() == QLatin1String("Formulare"))
                button = b;
        QVERIFY(button);
        button->click();
        auto* page = qobject_cast<forms::PatientFormTabUI*>(container->page(PatientContainerTabUI::Forms));
        QVERIFY(page);
        QCOMPARE(page->header()->text(), QString("Formulare für: Anna Müller"));
        QTRY_COMPARE_WITH_TIMEOUT(page->cards().size(), 2, 5000);
        QCOMPARE(page->cards()[0]->findChild<QLabel*>("title")->text(), QString("Anamnesebogen Erwachsene"));
        // Without form_title the card reads the form's own title.
        QCOMPARE(page->cards()[1]->findChild<QLabel*>("title")->text(), QString("Einwilligung Datenschutz"));

        // These three are filled by the one hook that serves both "view" clicks, and they add up.
        // The labels are checked after the first click, while the first submission's stand alone;
        // the signatures are checked after the second and count one over both.
        QStringList labels;
        int signatures = 0;
        // A QPointer, because the viewer deletes itself some time after close(): the pointer turns
        // null by itself, and the road waits for exactly that.
        QPointer<fileviewer::PdfViewer> photo;
        dialogs::set_modal_hook([&](QDialog* d) {
            if (auto* view = qobject_cast<forms::FormViewDialog*>(d)) {
                QTest::qWaitFor([view] { return !view->reading(); }, 10000);
                for (QWidget* box : view->answer_boxes())
                    labels << box->findChild<QLabel*>("answerLabel")->text();
                signatures += int(view->findChildren<QLabel*>("signature").size());
                // A photo opens its document in a viewer of its own, sidebar collapsed.
                if (QPushButton* b = view->findChild<QPushButton*>("photoButton")) {
                    b->click();
                    QTest::qWaitFor([view] { return !view->opening_photo(); }, 10000);
                    if (!view->viewers().isEmpty())
                        photo = qobject_cast<fileviewer::PdfViewer*>(view->viewers()[0]);
                }
            }
            // Viewing changes nothing, so the dialog is always dismissed. The photo's viewer has
            // to outlive it, as it is examined after the click has returned.
            return int(QDialog::Rejected);
        });
        forms::SubmissionListPage::card_button(page->cards()[0], "view")->click();
        // value() gives an empty string beyond the end of the list, so too few answers show up as
        // a failed comparison and not as an assertion inside the list.
        QCOMPARE(labels.value(0), QString("Name, Vorname"));
        QCOMPARE(labels.value(5), QString("zigaretten_pro_tag"));
        QVERIFY(photo);
        QVERIFY(photo->right());
        // It must not be the shared viewer that config::pdfdlg() returns; the PDF copy further
        // down is held to the same rule.
        QVERIFY(photo.data() != config::pdfdlg());
        QTRY_VERIFY_WITH_TIMEOUT(photo->tab_widget()->count() == 1, 10000);
        auto* photo_tab = qobject_cast<fileviewer::DocumentTab*>(photo->tab_widget()->widget(0));
        QVERIFY(photo_tab);
        QCOMPARE(photo_tab->file(), QString("1001_20241105_laborbefund.pdf"));
        photo->close();
        QTRY_VERIFY_WITH_TIMEOUT(!photo, 5000);
        forms::SubmissionListPage::card_button(page->cards()[1], "view")->click();
        dialogs::set_modal_hook(nullptr);
        QCOMPARE(signatures, 1);

        forms::SubmissionListPage::card_button(page->cards()[0], "pdf")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!page->exporting(), 10000); // read on a worker
        QCOMPARE(page->viewers().size(), 1);
        auto* own = qobject_cast<fileviewer::PdfViewer*>(page->viewers()[0]);
        QVERIFY(own);
        QVERIFY(own != config::pdfdlg());
        QTRY_VERIFY_WITH_TIMEOUT(own->isVisible() && own->tab_widget()->count() == 1, 5000);
        QCOMPARE(own->tab_widget()->tabText(0), QString("Blank"));
        own->close();
        // The page drops a closed viewer from its list with a delay; own must not be used after
        // this point.
        QTRY_VERIFY_WITH_TIMEOUT(page->viewers().isEmpty(), 5000);
        patient->close();

        auto* archive = window->findChild<ArchivTabUI*>();
        QVERIFY(archive);
        archive->show_forms_tab();
        auto* unassigned = qobject_cast<forms::UnassignedFormsTabUI*>(archive->page(ArchivTabUI::Formulare));
        QVERIFY(unassigned);
        QTRY_VERIFY_WITH_TIMEOUT(!unassigned->loading(), 10000);
        QCOMPARE(unassigned->cards().size(), 2);

        // Filing one to patient 1001 through the patient picker.
        QStringList infos;
        // Collects texts and not titles as in the other roads, because the patient's number stands
        // in the text.
        msg::set_hook([&infos](const msg::Request& r) {
            infos << r.text;
            return QMessageBox::Ok;
        });
        QString picked;
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            auto* picker = qobject_cast<PatientAssignDialog*>(d);
            if (!picker)
                return QDialog::Rejected;
            picker->search_field()->setText("1001");
            // The hits arrive after the search text is set. Without one the picker is dismissed,
            // picked stays empty and the comparison below fails.
            if (!QTest::qWaitFor([&] { return picker->hit_list()->count() > 0; }, 5000))
                return QDialog::Rejected;
            // Copied while the picker exists; the comparison happens after the dialog is done.
            picked = picker->hit_list()->item(0)->text();
            picker->hit_list()->setCurrentRow(0);
            picker->assign_button()->click();
            return picker->result();
        });
        forms::SubmissionListPage::card_button(unassigned->cards()[0], "assign")->click();
        dialogs::set_modal_hook({});
        QCOMPARE(picked, QString("1001 - Müller, Anna"));
        // Assigned on a worker: the answer comes while the loop runs.
        QTRY_COMPARE_WITH_TIMEOUT(infos, QStringList{"Formular wurde Patient 1001 zugeordnet."}, 10000);
        warn_on_messages();
        // Two unassigned submissions before, one now: the assigned one has to leave the list
        // without the page being opened again.
        QTRY_COMPARE_WITH_TIMEOUT(unassigned->cards().size(), 1, 5000);
        archive->show_scan_tab();
    }

    // After the whole road the client's log holds no error.
    void logHoldsNoError()
    {
        QStringList errors = logged_errors();
        // letterheadDesignerRoad saves as a non-admin: the refusal is the road
        errors.removeIf([](const QString& line) {
            // Matches the exact end of the line, so just this refusal is left out. Another failure
            // on the same path, say HTTP 500, still counts as an error.
            return line.endsWith("send_request: letterhead - HTTP 403");
        });
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    }
};

// The client's own application object, so an exception in a slot reaches
// the crash dialog as in the client.
int main(int argc, char** argv)
{
    QuendalApplication app(argc, argv);
    // Fixes the resolution at 96 dpi, so that sizes do not depend on the screen the roads run on.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestRoadForms test;
    // QTEST_MAIN would set the source path itself; with a main() of its own the test has to do it
    // before qExec(). The value returned from there is the number of failures, so the process ends
    // with 0 when all roads pass.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_road_forms.moc"
