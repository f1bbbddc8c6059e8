// Typed input in the assembled client against the demo: the windows of the
// key table that hold a text field ask before Escape, "Abbrechen" or the
// close button throw what was typed away; a save that answers late takes
// nothing typed after it started; the settings dialog closes after one
// page's save only when no other page holds input.

#include "tests/app/road/road_fixture.h"

#include "administration/practice_pages/practice_pages.h"
#include "administration/settings/settings_dialog.h"
#include "archive/inbox/metadata_sidebar.h"
#include "archive/viewer/fileviewer.h"
#include "core/contract.h"
#include "core/messages.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/ui/dialogs.h"
#include "patient/homevisit/homevisit_dialog.h"
#include "patient/notes/notes_tab.h"
#include "patient/record/record_card.h"
#include "patient/reminder/reminder_tab.h"
#include "patient/vaccination/vaccination_tab.h"
#include "patient/window/edit_patient.h"
#include "patient/window/patient_container.h"
#include "patient/window/patient_files.h"
#include "patient/window/patshow.h"
#include "tools/demo_server/demo_writeseam.h"

#include <QDialog>
#include <QAbstractSpinBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScopeGuard>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace quendal;

namespace {

using road::top_level;
using road::wait_top_level;

// Compared as a one-element list against `asked`, so the wording must match exactly and the
// question must come exactly once.
constexpr const char* kQuestion = "Die Änderungen sind noch nicht gespeichert.";

// The first text field of `window` a user can type into.
QWidget* first_field(QWidget* window)
{
    // "First" means first in the object tree, which need not match the tab order or the position
    // on screen. `isVisible()` is true only once the window and the parents in between are shown,
    // so call this after `show()`; fields on a hidden page are passed over.
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisible() || !w->isEnabled())
            continue;
        // A date's or a number's own line edit takes no letters.
        if (auto* line = qobject_cast<QLineEdit*>(w);
            line && !line->isReadOnly() && !qobject_cast<QAbstractSpinBox*>(line->parentWidget()))
            return w;
        if (auto* plain = qobject_cast<QPlainTextEdit*>(w); plain && !plain->isReadOnly())
            return w;
    }
    // Null means there is nothing to type into; the callers turn that into a test failure.
    return nullptr;
}

// Reads the two kinds of field that `first_field` can return. Another widget, or null, gives an
// empty string.
QString text_of(QWidget* field)
{
    if (auto* line = qobject_cast<QLineEdit*>(field))
        return line->text();
    if (auto* plain = qobject_cast<QPlainTextEdit*>(field))
        return plain->toPlainText();
    return {};
}

// The "Abbrechen" of a window: its own button or a button box's Cancel.
QAbstractButton* cancel_button(QWidget* window)
{
    // A button carrying the text wins, with or without the mnemonic ampersand, and it has to be
    // visible.
    for (QPushButton* b : window->findChildren<QPushButton*>())
        if (b->isVisible() && (b->text() == QLatin1String("Abbrechen") || b->text() == QLatin1String("&Abbrechen")))
            return b;
    // The label of a standard Cancel button depends on style and translation, so a button box is
    // asked by role, not by text.
    for (QDialogButtonBox* box : window->findChildren<QDialogButtonBox*>())
        if (QPushButton* b = box->button(QDialogButtonBox::Cancel))
            return b;
    return nullptr;
}

} // namespace

// The slots run in order of declaration and share one started client and demo. What a test changes
// there (late answers, login, modal hook) is undone by scope guards, because a failing QVERIFY or
// QCOMPARE returns from the slot at once and would skip plain clean-up at its end.
class TestRoadTypedInput : public road::RoadFixture {
    Q_OBJECT

    QStringList asked;
    // Read when a message arrives, not when the hook is set, so a test may change it between two
    // questions. Cancel stands for "Weiter bearbeiten", Discard for "Verwerfen".
    QMessageBox::StandardButton answer = QMessageBox::Cancel;

    // Replaces the message hook and starts a new count. Call it again before a second comparison
    // with `asked`, otherwise the earlier question is still in the list.
    void answer_with(QMessageBox::StandardButton button)
    {
        asked.clear();
        answer = button;
        // The text is recorded whatever the kind of message. An unexpected notice is answered with
        // Ok but still lands in `asked`, and so fails a test that expects the question alone.
        msg::set_hook([this](const msg::Request& r) {
            asked << r.text;
            return r.kind == msg::Kind::Question ? answer : QMessageBox::Ok;
        });
    }

    // The opened window of a key, ready for typing (its reads done).
    QWidget* open_window(const QString& key)
    {
        // Only the patient editor is given an argument, the number of the patient to load; the
        // other windows are created with an empty map.
        QVariantMap args;
        if (key == keys::window::kEditPatient)
            args.insert(keys::arg::kPatnum, QStringLiteral("1002"));
        // Created through the registry, with the main window passed along. Null is returned when
        // nothing is created, when the window is not exposed in time or when the patient is not
        // found within ten seconds; callers have to check for it.
        QWidget* w = Registry::instance().create(Host::Window, key, window, args);
        if (!w)
            return nullptr;
        w->show();
        if (!QTest::qWaitForWindowExposed(w))
            return nullptr;
        // The editor shows its window before its patient is there, so exposure alone does not make
        // it ready for typing.
        if (auto* editor = qobject_cast<EditPatient*>(w); editor && !QTest::qWaitFor([editor] { return editor->found(); }, 10000))
            return nullptr;
        return w;
    }

private Q_SLOTS:
    void initTestCase() { start(); }
    void cleanupTestCase() { stop(); }
    // Runs after each test function and each data row, also after a failed one. The hook captures
    // `this` and writes to `asked`, so it is not left in place between tests.
    void cleanup() { msg::set_hook({}); }

    // Text typed into a window of the key table, then Escape, "Abbrechen"
    // or the close button: the question; "Weiter bearbeiten" keeps the
    // window with its text, "Verwerfen" closes it.
    void windowsAskBeforeDroppingText_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("way");
        QTest::addColumn<int>("choice");
        // Lists only the ways tried for that window. The 13 pairs of window and way (three times
        // 3, then 2, 1 and 1) become 26 rows, as both answers are tested for each.
        const QList<std::pair<keys::Key, QStringList>> windows{
            {keys::window::kEditPatient, {"Escape", "Abbrechen", "close"}},
            {keys::window::kAddContact, {"Escape", "Abbrechen", "close"}},
            {keys::window::kBugReport, {"Escape", "Abbrechen", "close"}},
            {keys::window::kSettings, {"Escape", "close"}},
            {keys::window::kMailSend, {"close"}},
            {keys::window::kSmsSend, {"close"}},
        };
        for (const auto& [key, ways] : windows)
            for (const QString& way : ways) {
                // The values must follow the order of the columns: key, way, choice. The button
                // travels as an int and is cast back in the test.
                QTest::addRow("%s, %s, Weiter bearbeiten", key.data(), qPrintable(way))
                    << QString(key) << way << int(QMessageBox::Cancel);
                QTest::addRow("%s, %s, Verwerfen", key.data(), qPrintable(way))
                    << QString(key) << way << int(QMessageBox::Discard);
            }
    }

    void windowsAskBeforeDroppingText()
    {
        QFETCH(QString, key);
        QFETCH(QString, way);
        QFETCH(int, choice);
        // Set before the window opens, so a message shown while opening would also be counted and
        // fail the comparison below.
        answer_with(QMessageBox::StandardButton(choice));
        // A window may delete itself on closing. The QPointer then turns null, which the checks
        // below accept as closed, and deleting null in the guard does nothing.
        QPointer<QWidget> w = open_window(key);
        QVERIFY2(w, qPrintable(key));
        const auto drop = qScopeGuard([&w] { delete w.data(); }); // never left open to ask at the end
        // The settings dialog needs a page with input first: the click opens "user", and typing
        // waits until that page has loaded its values.
        if (auto* settings = qobject_cast<CustomDialog*>(w.data())) {
            settings->menu_button("user")->click();
            auto* page = qobject_cast<UserSettingsPage*>(settings->built("user"));
            QVERIFY(page);
            QTRY_VERIFY_WITH_TIMEOUT(page->loaded(), 10000);
        }
        // The settings field is picked by name so that the text surely lands on the user page, not
        // in whichever field comes first in the dialog.
        QWidget* field = nullptr;
        if (auto* settings = qobject_cast<CustomDialog*>(w.data()))
            field = qobject_cast<UserSettingsPage*>(settings->built("user"))->field("title");
        else
            field = first_field(w);
        QVERIFY2(field, qPrintable(key));
        field->setFocus();
        QTest::keyClicks(field, "XY");
        // The whole text is kept, not just "XY", because the field may already have held a loaded
        // value.
        const QString typed = text_of(field);
        QVERIFY(typed.contains("XY"));

        // The key goes to the field, not to the window, so it takes the user's path: the field
        // sees Escape first and has to let it through to the window.
        if (way == QLatin1String("Escape")) {
            QTest::keyClick(field, Qt::Key_Escape);
        } else if (way == QLatin1String("Abbrechen")) {
            QAbstractButton* cancel = cancel_button(w);
            QVERIFY2(cancel, qPrintable(key));
            cancel->click();
        } else {
            w->close();
        }
        // One entry exactly: a way out that asked in its key handling and again in its close event
        // would give two.
        QCOMPARE(asked, QStringList{kQuestion});
        // After "Weiter bearbeiten" the window must still be there with its text. The answer is
        // then switched to Discard so that the close below can end the row; with Cancel it would
        // stay open.
        if (choice == int(QMessageBox::Cancel)) {
            QVERIFY(w && w->isVisible());
            QCOMPARE(text_of(field), typed);
            answer = QMessageBox::Discard;
        }
        if (w && w->isVisible())
            w->close();
        // Retried, since a window may vanish or be deleted only once the event loop runs again.
        QTRY_VERIFY(!w || !w->isVisible());
    }

    // The patient window's own dialogs: text typed, then Escape or
    // "Abbrechen": the question, and "Weiter bearbeiten" keeps the text.
    void patientDialogsAsk_data()
    {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("way");
        // Six dialogs by two ways make 12 rows. Both answers are checked within one row, unlike in
        // the window test above.
        for (const char* d : {"Neuer Eintrag", "Eintrag bearbeiten", "Notiz", "Hausbesuch", "Erinnerung", "Impfung"})
            for (const char* way : {"Escape", "Abbrechen"})
                QTest::addRow("%s, %s", d, way) << QString::fromUtf8(d) << QString::fromLatin1(way);
    }

    void patientDialogsAsk()
    {
        QFETCH(QString, dialog);
        QFETCH(QString, way);
        const QJsonObject patient{{"patnum", "1002"}, {"name", "Weber"}, {"prename", "Klaus"}};
        // The pointer owns the dialog although most are handed the main window too: a QObject
        // deleted early leaves its parent's list, so it is not deleted twice. The dialog must not
        // delete itself on closing, as `d` is still used after `close()`.
        std::unique_ptr<QDialog> d;
        if (dialog == QLatin1String("Neuer Eintrag"))
            d = std::make_unique<NewEntryDialog>(patient, window);
        else if (dialog == QLatin1String("Eintrag bearbeiten"))
            d = std::make_unique<EntryEditDialog>(QJsonObject{{"id", 1}, {"content", "Blutdruck 130/85"}}, window);
        else if (dialog == QLatin1String("Notiz"))
            d = std::make_unique<NoteDialog>("1002", QJsonObject{}, window);
        else if (dialog == QLatin1String("Hausbesuch"))
            d = std::make_unique<HomeVisitDialog>(window);
        else if (dialog == QLatin1String("Erinnerung"))
            d = std::make_unique<ReminderDialog>(window, QString("Klaus Weber"), QJsonObject{}, QJsonObject{});
        else
            d = std::make_unique<VaccinationDialog>(window, QJsonObject{}, QJsonObject{});
        answer_with(QMessageBox::Cancel);
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        QWidget* field = nullptr;
        // A multi-line field is preferred, and the first usable one is kept; only a dialog without
        // one falls back to `first_field`.
        for (QPlainTextEdit* p : d->findChildren<QPlainTextEdit*>())
            if (!field && p->isVisible() && !p->isReadOnly())
                field = p;
        if (!field)
            field = first_field(d.get());
        QVERIFY(field);
        field->setFocus();
        QTest::keyClicks(field, "XY");
        const QString typed = text_of(field);
        if (way == QLatin1String("Escape")) {
            QTest::keyClick(field, Qt::Key_Escape);
        } else {
            QAbstractButton* cancel = cancel_button(d.get());
            QVERIFY(cancel);
            cancel->click();
        }
        QCOMPARE(asked, QStringList{kQuestion});
        QVERIFY(d->isVisible());
        QCOMPARE(text_of(field), typed);
        // Clears the list as well as changing the answer, so the close below must ask once more on
        // its own account.
        answer_with(QMessageBox::Discard);
        d->close();
        QCOMPARE(asked, QStringList{kQuestion});
        QVERIFY(!d->isVisible());
    }

    // The master-data editor saving on a slow link: the fields are held
    // until the answer, so what is shown is what was sent, and the letters
    // typed meanwhile go nowhere unseen (the field shows them not).
    void editorLateSaveTakesNothingTypedAfter()
    {
        answer_with(QMessageBox::Ok);
        // Only PATCH requests under patient/ are matched. The delay opens the gap between click
        // and answer in which the test types.
        QVERIFY(demo::setLateAnswers(demo, QStringLiteral("PATCH patient/.*"), demo::LateMode::Late, 2));
        // The demo is shared, so late answers left on would slow the tests that follow.
        const auto clear = qScopeGuard([this] { demo::clearLateAnswers(demo); });
        QPointer<QWidget> w = open_window(keys::window::kEditPatient);
        const auto drop = qScopeGuard([&w] { delete w.data(); });
        auto* editor = qobject_cast<EditPatient*>(w.data());
        QVERIFY(editor);
        // Attached before the click, so the signal cannot be missed.
        QSignalSpy saved(editor, &EditPatient::saved);
        auto* phone = editor->line("phone");
        auto* mobil = editor->line("mobil");
        QVERIFY(phone && mobil);
        // Selecting first makes the typed number replace the stored one instead of being added to
        // it.
        phone->selectAll();
        QTest::keyClicks(phone, "07661 123123");
        const QString mobil_before = mobil->text();
        editor->save_button()->click();
        // Holds only if the click returns while the request is still under way; a save that waited
        // for its answer inside the click would already be finished here.
        QVERIFY(editor->saving());
        QVERIFY(phone->isReadOnly() && mobil->isReadOnly());
        mobil->setFocus();
        QTest::keyClicks(mobil, "0170 555");
        QCOMPARE(mobil->text(), mobil_before);
        QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 1, 20000);
        // The signal's first argument is the record as JSON. It must carry the new phone number
        // and the old mobile number, without the letters typed during the save.
        const QJsonObject stored = saved.first().first().toJsonObject();
        QCOMPARE(stored.value("phone").toString(), QString("07661 123123"));
        QCOMPARE(stored.value("mobil").toString(), mobil_before);
    }

    // The document sidebar: its save closes the tab on the answer; while
    // it runs the fields are held, so nothing typed meanwhile is lost with it.
    void sidebarLateSaveTakesNothingTypedAfter()
    {
        answer_with(QMessageBox::Ok);
        const QString file = QStringLiteral("1001_20241105_laborbefund.pdf");
        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) && patient->container(0)->patwidget, 5000);
        PatientTabUI* files = patient->container(0)->patwidget;
        int row = -1;
        // The lambda runs again on each retry, because the file table fills after the window is
        // up. `row` stays -1 until the file is listed.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (int r = 0; r < files->table()->rowCount(); ++r)
                    if (files->row_file(r) == file)
                        row = r;
                return row >= 0;
            }(),
            5000);
        files->cell_clicked(row, 0);
        fileviewer::PdfViewer* viewer = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg())) != nullptr
                                     && viewer->index_of_file(file) >= 0,
                                 10000);
        // Held by a QPointer because the sidebar belongs to a tab that a successful save closes.
        QPointer<SidebarScrollArea> bar =
            qobject_cast<SidebarScrollArea*>(viewer->document_tab(viewer->index_of_file(file))->sidebar());
        QVERIFY(bar);
        // The remarks can be typed into only once the field is writable and enabled, so this wait
        // has to come before the typing.
        QTRY_VERIFY_WITH_TIMEOUT(!bar->remarks_field()->isReadOnly() && bar->remarks_field()->isEnabled(), 10000);

        QVERIFY(demo::setLateAnswers(demo, QStringLiteral("PATCH patfile/.*"), demo::LateMode::Late, 2));
        const auto clear = qScopeGuard([this] { demo::clearLateAnswers(demo); });
        QPlainTextEdit* remarks = bar->remarks_field();
        remarks->setFocus();
        // Appends to the remarks already there; `sent` below is therefore old and new text
        // together.
        remarks->moveCursor(QTextCursor::End);
        QTest::keyClicks(remarks, " Kontrolle in 4 Wochen");
        const QString sent = remarks->toPlainText();
        QSignalSpy done(bar.data(), &SidebarScrollArea::save_finished);
        bar->save(false);
        QVERIFY(bar->saving());
        QVERIFY(remarks->isReadOnly() && bar->summary_field()->isReadOnly());
        QTest::keyClicks(remarks, " und Labor");
        QCOMPARE(remarks->toPlainText(), sent);
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, 20000);
        QVERIFY(done.first().first().toBool());
        // Looks at what reached the demo, not only at what the field showed. The last request is
        // taken, as the demo's record may hold earlier ones for this file.
        const auto patches = demo.requestsTo("PATCH", "/patfile/" + file);
        QVERIFY(!patches.isEmpty());
        // The remarks travel as "desc" without outer blanks. If the field was empty before, "
        // Kontrolle in 4 Wochen" is sent as "Kontrolle in 4 Wochen".
        QCOMPARE(patches.last().jsonObject().value("desc").toString(), sent.trimmed());
        viewer->close();
        patient->close();
    }

    // A late "Erfolg" of the practice page while "XY" stands typed in
    // Titel on the user page: the dialog stays, says the page was saved,
    // and asks before the typed title is thrown away.
    void settingsSaveKeepsAnotherPagesInput()
    {
        login_as("admin");
        // Guards run in reverse order: late answers end, the dialog is deleted, the modal hook
        // goes, and the login returns to "arzt" last, so the dialog is gone before the user
        // changes.
        const auto back = qScopeGuard([this] { login_as("arzt"); });
        answer_with(QMessageBox::Cancel);
        QStringList cards;
        // Answers modal dialogs in the user's place, so no card blocks the test, and keeps the
        // cards' texts in the order they came.
        dialogs::set_modal_hook([&cards](QDialog* d) {
            if (auto* card = qobject_cast<SettingsMessageCard*>(d))
                cards << card->title_text() + ": " + card->message_text();
            return int(QDialog::Accepted);
        });
        const auto unhook = qScopeGuard([] { dialogs::set_modal_hook({}); });
        QPointer<QWidget> w = open_window(keys::window::kSettings);
        const auto drop = qScopeGuard([&w] { delete w.data(); });
        auto* dialog = qobject_cast<CustomDialog*>(w.data());
        QVERIFY(dialog);
        // Both pages are opened and loaded before the save starts. The user page comes last
        // because it must be the visible one when the title is typed.
        dialog->menu_button("praxis")->click();
        auto* practice = qobject_cast<PracticeSettingsPage*>(dialog->built("praxis"));
        QVERIFY(practice);
        QTRY_VERIFY_WITH_TIMEOUT(practice->loaded(), 10000);
        dialog->menu_button("user")->click();
        auto* user = qobject_cast<UserSettingsPage*>(dialog->built("user"));
        QVERIFY(user);
        QTRY_VERIFY_WITH_TIMEOUT(user->loaded(), 10000);

        QVERIFY(demo::setLateAnswers(demo, QStringLiteral("(PUT|PATCH|POST) settings/praxis.*"), demo::LateMode::Late, 2));
        const auto clear = qScopeGuard([this] { demo::clearLateAnswers(demo); });
        practice->field("name")->setText(practice->field("name")->text() + " – Eingaben");
        // The order matters: the save starts first, and the title is typed while its answer is
        // held back. Typed earlier, it would not show what a late answer does to new input.
        practice->praxisupdate();
        QLineEdit* title = user->field("title");
        title->setFocus();
        QTest::keyClicks(title, "XY");
        // Two cards are expected: the page's own success message, then the dialog's notice naming
        // the page that still holds input.
        QTRY_VERIFY_WITH_TIMEOUT(cards.size() == 2, 20000);
        QCOMPARE(cards.first(), QString("Erfolg: Praxisdaten erfolgreich gespeichert!"));
        QVERIFY2(cards.last().startsWith("Gespeichert: ") && cards.last().contains("„User“"), qPrintable(cards.last()));
        QVERIFY(dialog->isVisible());
        // Only the last two characters are compared, as the title may have had a loaded value
        // before them.
        QCOMPARE(title->text().right(2), QString("XY"));

        // The practice page is saved by now, so this question is about the typed title alone;
        // Cancel keeps the dialog open for the second close.
        dialog->close();
        QCOMPARE(asked, QStringList{kQuestion});
        QVERIFY(dialog->isVisible());
        answer_with(QMessageBox::Discard);
        dialog->close();
        QTRY_VERIFY(!w || !w->isVisible());
    }
};

// Creates the QApplication before the test object, as widgets need one, and then runs the slots.
QTEST_MAIN(TestRoadTypedInput)
#include "test_road_typed_input.moc"
