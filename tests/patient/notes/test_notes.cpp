/*
 * Runs the notes page and its dialog against a fake HTTP server and checks both what the widgets
 * show and what was sent. Messages and modal dialogs go through hooks, so no test waits for a
 * person: the message hook records the request and returns a preset answer, and the modal hook
 * hands the dialog to a callback that fills it in. Reads and writes run on workers, so a test
 * starts an action, waits for its end and only then looks at widgets, recorded messages and the
 * server's request log. These records are shared by the tests and are reset before each one,
 * together with the default routes.
 */
#include "core/edit/delete_once.h"
#include "core/messages.h"
#include "core/worker_keeper.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "patient/colortag/colortag.h"
#include "patient/notes/notes_tab.h"
#include "patient/record/record_card.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <ctime>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// The page's read answered (it runs on a worker).
bool settled(PatientNotesTabUI& page)
{
    // The spy only sees signals sent after this point, and the read has already been started by
    // the caller. Call this straight after set_patient or load_notes, with no event processing in
    // between, or the signal may be missed and the wait runs into its 10 seconds.
    QSignalSpy loaded(&page, &PatientNotesTabUI::loaded);
    return loaded.wait(10000);
}

// Builds a note as the list read delivers it, for patient 42. The title is a QJsonValue so that a
// test can pass JSON null as well as text. The creation time carries no zone suffix and is
// therefore shown unshifted.
QJsonObject note(int id, const QJsonValue& title, const QString& priority, const QString& content = "Inhalt")
{
    return {{"id", id},           {"patient_number", "42"}, {"title", title},     {"content", content},
            {"category", "Labor"}, {"priority", priority},  {"is_pinned", false}, {"created_at", "2025-01-20T08:05:00"}};
}

QString child_text(QWidget* card, const char* name)
{
    auto* l = card->findChild<QLabel*>(name);
    return l ? l->text() : QStringLiteral("<none>");
}

} // namespace

// Qt Test calls the private slots: initTestCase once, init before each test function and again
// before each data row, and a function ending in _data to fill the table of its namesake.
class TestNotes : public QObject {
    Q_OBJECT

    FakeServer server;
    // Filled by the message hook in the order of appearance, so index 0 is the first box a test
    // caused.
    QList<msg::Request> messages;
    // Returned for questions only; other kinds of message are answered with Ok.
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    // Plays the user in a modal dialog and returns the dialog's result code. While it is empty,
    // dialogs count as rejected.
    std::function<int(QDialog*)> modal;

    QJsonObject patient() const { return {{"patnum", "42"}, {"nr", "42"}}; }

private Q_SLOTS:
    void initTestCase()
    {
        // Shown times depend on the zone; fix it.
        qputenv("TZ", "Europe/Berlin");
        // qputenv changes only the environment; tzset makes the C library read the zone from it
        // again.
        tzset();
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        msg::set_hook([this](const msg::Request& r) {
            messages << r;
            return r.kind == msg::Kind::Question ? answer : QMessageBox::Ok;
        });
        dialogs::set_modal_hook([this](QDialog* d) { return modal ? modal(d) : int(QDialog::Rejected); });
    }

    void init()
    {
        // The configuration is reset before the base URL is written, since a later reset would
        // drop the URL again. In the same way the routes are cleared first and the defaults added
        // below.
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        server.resetRoutes();
        server.clearLog();
        messages.clear();
        // The callback of an earlier test holds references to that test's local variables, so it
        // must not survive into the next one.
        modal = nullptr;
        answer = QMessageBox::Yes;
        // Defaults for a page without tags and without notes. A test that registers the same
        // method and path again replaces them.
        server.on("POST", "color-tags/items/bulk", Reply::json(QJsonObject{}));
        server.on("GET", "patients/42/notes/all", Reply::json(QJsonArray{}));
    }

    // The rows fix two rules: case does not matter ("DRINGEND" equals "Dringend"), and an unknown
    // or empty word gets the same blue as "Normal".
    void priorityColour_data()
    {
        QTest::addColumn<QString>("priority");
        QTest::addColumn<QString>("colour");
        QTest::newRow("Dringend") << "Dringend" << "#F44336";
        QTest::newRow("DRINGEND") << "DRINGEND" << "#F44336";
        QTest::newRow("hoch") << "hoch" << "#FF9800";
        QTest::newRow("Normal") << "Normal" << "#2196F3";
        QTest::newRow("other word") << "sofort" << "#2196F3";
        QTest::newRow("none") << "" << "#2196F3";
        QTest::newRow("Niedrig") << "Niedrig" << "#9E9E9E";
    }
    void priorityColour()
    {
        QFETCH(QString, priority);
        QFETCH(QString, colour);
        QCOMPARE(notes::priority_color(priority), colour);
    }

    // A time ending in Z is UTC and is moved to Berlin time: 08:05 becomes 09:05 in winter (+1 h),
    // and 22:30 on 1 July becomes 00:30 on 2 July (+2 h). A time without a suffix keeps its clock
    // reading, and text that is no time is returned unchanged.
    void createdAt_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("shown");
        QTest::newRow("UTC in winter") << "2025-01-20T08:05:00Z" << "20.01.2025 09:05";
        QTest::newRow("UTC in summer") << "2025-07-01T22:30:00.123Z" << "02.07.2025 00:30";
        QTest::newRow("clock time") << "2025-01-20T08:05:00" << "20.01.2025 08:05";
        QTest::newRow("unreadable") << "gestern" << "gestern";
        QTest::newRow("empty") << "" << "";
    }
    void createdAt()
    {
        QFETCH(QString, raw);
        QFETCH(QString, shown);
        QCOMPARE(notes::display_created(raw), shown);
    }

    void cardsShowTextsLiterally()
    {
        // The first note combines a null title, an upper-case priority and content that looks like
        // markup. The third one's title is only spaces and must fall back to "Ohne Titel" just
        // like null.
        QJsonObject pinned = note(1, QJsonValue(), "DRINGEND", "<img src=x>");
        pinned.insert("is_pinned", true);
        server.on("GET", "patients/42/notes/all",
                  Reply::json(QJsonArray{pinned, note(2, "<b>Titel</b>", "Hoch"), note(3, "  ", "Niedrig")}));
        // The tags come back keyed by the note id as a string. Only "2" is present, so only the
        // second card may carry a badge.
        server.on("POST", "color-tags/items/bulk",
                  Reply::json(QJsonObject{{"2", QJsonArray{QJsonObject{{"id", 3}, {"name", "Rückruf"}, {"color", "#00ff00"}}}}}));
        PatientNotesTabUI page;
        page.set_patient(patient());
        // The badges are checked without a further wait, so loaded must not be sent before the
        // tags are on the cards.
        QVERIFY(settled(page));
        const QList<QWidget*> cards = page.cards();
        QCOMPARE(cards.size(), 3);
        QCOMPARE(child_text(cards[0], "title"), QString("Ohne Titel"));
        QCOMPARE(child_text(cards[0], "pin"), QString("📌"));
        QCOMPARE(child_text(cards[0], "content"), QString("<img src=x>"));
        // The text alone proves nothing here: a label that renders markup still returns its source
        // from text(). Only the plain text format makes sure the tag is shown as characters.
        QCOMPARE(cards[0]->findChild<QLabel*>("content")->textFormat(), Qt::PlainText);
        QCOMPARE(cards[0]->findChild<QLabel*>("priority")->property("color").toString(), QString("#F44336"));
        QCOMPARE(child_text(cards[1], "title"), QString("<b>Titel</b>"));
        QCOMPARE(cards[1]->findChild<QLabel*>("title")->textFormat(), Qt::PlainText);
        QCOMPARE(child_text(cards[1], "pin"), QString("<none>"));
        QCOMPARE(cards[1]->findChildren<ColorTagBadge*>().size(), 1);
        QCOMPARE(child_text(cards[2], "title"), QString("Ohne Titel"));
        QCOMPARE(child_text(cards[2], "created"), QString("20.01.2025 08:05"));
        QVERIFY(page.empty_state()->isHidden());
        // Three notes cause a single tag request; the ids are looked up together and not card by
        // card.
        const auto bulk = server.requestsTo("POST", "/color-tags/items/bulk");
        QCOMPARE(bulk.size(), 1);
        QCOMPARE(bulk[0].jsonObject().value("item_type").toString(), QString("note"));
    }

    // A failed read is no "no notes": it says why, and a patient's cards
    // stay when a later read fails.
    void failedReadIsNoEmptyList()
    {
        // Both the cards and the "no notes" hint must be absent, because an error says nothing
        // about whether notes exist. The reason goes to the label in the page, not to a message
        // box.
        server.on("GET", "patients/42/notes/all", Reply::error(500, "kaputt"));
        PatientNotesTabUI page;
        page.set_patient(patient());
        QVERIFY(settled(page));
        QVERIFY(page.cards().isEmpty());
        QVERIFY(page.empty_state()->isHidden());
        QCOMPARE(page.failure_label()->text(), QString("kaputt"));
        QVERIFY(messages.isEmpty());

        // A good read hides the failure text again and puts up the card which the next, failing
        // read must leave alone.
        server.on("GET", "patients/42/notes/all", Reply::json(QJsonArray{note(1, "Anruf", "Normal")}));
        page.load_notes();
        QVERIFY(settled(page));
        QCOMPARE(page.cards().size(), 1);
        QVERIFY(page.failure_label()->isHidden());
        // A login page in place of JSON is treated as a failed read with a fixed text, not as an
        // empty list.
        server.on("GET", "patients/42/notes/all",
                  Reply::text("<html>Anmeldung</html>").withHeader("Content-Type", "text/html"));
        page.load_notes();
        QVERIFY(settled(page));
        QCOMPARE(page.cards().size(), 1);
        QCOMPARE(page.failure_label()->text(), QString("Unerwartete Antwort des Servers."));
    }

    // Without a patient number neither the page nor the dialog may contact the server. The dialog
    // has content here, so the missing number is what stops the save, not the check for blank
    // content.
    void noNumberNoRequest()
    {
        PatientNotesTabUI page;
        page.set_patient(QJsonObject{{"name", "Lang"}});
        QCOMPARE(server.requestCount(), 0);
        NoteDialog dialog(QString(), {});
        dialog.editor()->setPlainText("Text");
        dialog.save();
        QVERIFY(QTest::qWaitFor([&] { return !dialog.busy(); }, 10000));
        QCOMPARE(server.requestCount(), 0);
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].text, QString("Patientennummer nicht gefunden."));
    }

    // A title of only blanks is sent as JSON null, not as an empty string; other titles lose their
    // outer blanks, so " Befund " becomes "Befund".
    void newNoteBody_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("pin");
        QTest::addColumn<QJsonValue>("sentTitle");
        QTest::newRow("blank title is null") << "   " << false << QJsonValue(QJsonValue::Null);
        QTest::newRow("title trimmed, pinned") << " Befund " << true << QJsonValue("Befund");
    }
    void newNoteBody()
    {
        QFETCH(QString, title);
        QFETCH(bool, pin);
        QFETCH(QJsonValue, sentTitle);
        // The id in the answer matters: a 201 without one is treated as a failure, as
        // failuresKeepTheDialog shows.
        server.on("POST", "patients/notes", Reply::json(QJsonObject{{"id", 9}}, 201));
        PatientNotesTabUI page;
        page.set_patient(patient());
        QVERIFY(settled(page));
        // Drops the page's first read from the log, so that the reads counted at the end belong to
        // the save and the reload.
        server.clearLog();
        // Runs in place of the modal dialog. Leaving early with Rejected sends no POST, so a wrong
        // dialog type or a wrong preselection shows up below as a POST count of 0.
        modal = [&](QDialog* d) {
            auto* dialog = qobject_cast<NoteDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            // New notes start at "Allgemein" and "Normal".
            if (record_card::combo_word(dialog->priority_combo()) != "Normal"
                || record_card::combo_word(dialog->category_combo()) != "Allgemein")
                return int(QDialog::Rejected);
            dialog->title_edit()->setText(title);
            dialog->pin_box()->setChecked(pin);
            dialog->editor()->setPlainText("  Bitte zurückrufen \n");
            dialog->save();
            // save() returns before the answer is there. Reading result() without this wait would
            // give Rejected, and the page would take the note as cancelled.
            QTest::qWaitFor([dialog] { return !dialog->busy(); }, 10000); // the write runs on a worker
            return dialog->result();
        };
        page.show_add_note_dialog();
        const auto posts = server.requestsTo("POST", "/patients/notes");
        QCOMPARE(posts.size(), 1);
        // Whole objects are compared, so a missing or additional key fails too. The content
        // arrives without its outer blanks and line break.
        QCOMPARE(posts[0].jsonObject(), (QJsonObject{{"patient_number", "42"}, {"title", sentTitle},
                                                     {"content", "Bitte zurückrufen"}, {"category", "Allgemein"},
                                                     {"priority", "Normal"}, {"is_pinned", pin}}));
        // The look before the write, then the reload.
        QTRY_COMPARE_WITH_TIMEOUT(server.requestsTo("GET", "/patients/42/notes/all").size(), 2, 10000);
        QVERIFY(messages.isEmpty());
    }

    // Blank content is stopped before sending (0 POSTs), though the server would have accepted it.
    // An empty object with status 201 counts as a failure, and the server's own detail "x" is
    // replaced by a fixed sentence.
    void failuresKeepTheDialog_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("posts");
        QTest::addColumn<QString>("message");
        QTest::newRow("blank content") << "  \n " << 201 << QByteArray("{\"id\": 1}") << 0
                                       << "Bitte geben Sie einen Inhalt ein.";
        QTest::newRow("201 with {}") << "Text" << 201 << QByteArray("{}") << 1 << "Notiz konnte nicht erstellt werden.";
        QTest::newRow("server error") << "Text" << 500 << QByteArray("{\"detail\": \"x\"}") << 1
                                      << "Notiz konnte nicht erstellt werden.";
    }
    void failuresKeepTheDialog()
    {
        QFETCH(QString, content);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, posts);
        QFETCH(QString, message);
        server.on("POST", "patients/notes", Reply::raw(body, "application/json", status));
        NoteDialog dialog("42", {});
        dialog.editor()->setPlainText(content);
        dialog.save();
        QVERIFY(QTest::qWaitFor([&] { return !dialog.busy(); }, 10000));
        // Rejected is also the value a dialog starts with, so this says that it was not accepted.
        // The typed text must remain exactly as entered, blanks included.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(dialog.editor()->toPlainText(), content);
        QCOMPARE(server.requestsTo("POST", "/patients/notes").size(), posts);
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].text, message);
    }

    // The stored priority "DRINGEND" must go back in its own spelling and not be turned into the
    // "Dringend" form. Editing the text must not silently change other fields.
    void editKeepsStoredWords()
    {
        server.on("PUT", "patients/notes/4", Reply::json(QJsonObject{{"id", 4}}));
        QJsonObject stored = note(4, "Titel", "DRINGEND");
        stored.insert("category", "Sonstiges");
        stored.insert("is_pinned", true);
        server.on("GET", "patients/42/notes/all", Reply::json(QJsonArray{stored}));
        NoteDialog dialog("42", stored);
        QCOMPARE(dialog.windowTitle(), QString("Notiz bearbeiten"));
        QCOMPARE(dialog.priority_combo()->currentText(), QString("DRINGEND"));
        QVERIFY(dialog.pin_box()->isChecked());
        dialog.editor()->setPlainText("Inhalt neu");
        dialog.save();
        QTRY_COMPARE(dialog.result(), int(QDialog::Accepted));
        const auto puts = server.requestsTo("PUT", "/patients/notes/4");
        QCOMPARE(puts.size(), 1);
        // An edit sends the complete set of editable fields even if only the content changed; id
        // and created_at are not in the body.
        QCOMPARE(puts[0].jsonObject(), (QJsonObject{{"patient_number", "42"}, {"title", "Titel"}, {"content", "Inhalt neu"},
                                                    {"category", "Sonstiges"}, {"priority", "DRINGEND"},
                                                    {"is_pinned", true}}));
    }

    // The read counts follow from the outcome. After a dropped connection one read finds out
    // whether the note is gone; if it is, a second one reloads the page (2). If the note is still
    // listed, the warning follows without a reload (1). A clear success needs only the reload, a
    // refusal nothing.
    void deleteNote_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::addColumn<QString>("reply"); // ok, refused, dropped (after deleting), kept (dropped, not deleted)
        QTest::addColumn<QString>("said");  // the warning after the question, if any
        QTest::addColumn<int>("reads");     // list reads after the question
        QTest::newRow("No sends nothing") << false << "ok" << "" << 0;
        QTest::newRow("deleted, reloaded quietly") << true << "ok" << "" << 1;
        QTest::newRow("refused") << true << "refused" << "Notiz konnte nicht gelöscht werden." << 0;
        QTest::newRow("dropped after deleting: reloaded quietly") << true << "dropped" << "" << 2;
        QTest::newRow("dropped, still listed") << true << "kept" << edit::not_deleted_text() << 1;
    }
    void deleteNote()
    {
        QFETCH(bool, yes);
        QFETCH(QString, reply);
        QFETCH(QString, said);
        QFETCH(int, reads);
        // The delay of 300 ms keeps the delete running while the button state and the second click
        // are checked.
        if (reply == "ok")
            server.on("DELETE", "patients/notes/4", Reply::json(QJsonObject{{"ok", true}}).withDelay(300));
        else if (reply == "refused")
            server.on("DELETE", "patients/notes/4", Reply::error(500, "nein"));
        else
            server.on("DELETE", "patients/notes/4", Reply::dropConnection());
        // Only this row lists note 4 after the lost answer. In the "dropped" row the default empty
        // list stands for a delete that did take place.
        if (reply == "kept")
            server.on("GET", "patients/42/notes/all", Reply::json(QJsonArray{note(4, "T", "Normal")}));
        PatientNotesTabUI page;
        page.set_patient(patient());
        QVERIFY(settled(page));
        server.clearLog();
        answer = yes ? QMessageBox::Yes : QMessageBox::No;
        QPushButton button;
        page.delete_note(note(4, "T", "Normal"), &button);
        if (yes) {
            QVERIFY(!button.isEnabled()); // off while the delete runs
            // The second call must not ask again either: the message count below stays at one
            // question, plus the warning if there is one.
            page.delete_note(note(4, "T", "Normal"), &button); // a second click sends nothing
        }
        // The worker's end is not yet the end for the page. The next line lets the event loop run
        // until the button is enabled again.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(20)));
        QTRY_VERIFY_WITH_TIMEOUT(button.isEnabled(), 20000);
        QCOMPARE(messages[0].title, QString("Notiz löschen"));
        QCOMPARE(server.requestsTo("DELETE", "/patients/notes/4").size(), yes ? 1 : 0);
        QCOMPARE(messages.size(), said.isEmpty() ? 1 : 2);
        if (!said.isEmpty())
            QCOMPARE(messages[1].text, said);
        // This passes as soon as the number is reached, so the count is taken once more after the
        // workers are idle; a surplus read would show up there.
        QTRY_COMPARE_WITH_TIMEOUT(server.requestsTo("GET", "/patients/42/notes/all").size(), reads, 10000);
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
        QCOMPARE(server.requestsTo("GET", "/patients/42/notes/all").size(), reads);
    }
};

// Supplies main() with the application object that widgets need. The moc output is included below
// because the Q_OBJECT class lives in this .cpp file.
QTEST_MAIN(TestNotes)
#include "test_notes.moc"
