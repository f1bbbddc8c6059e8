/*
 * Drives the booking of an appointment out of a task from end to end against a fake HTTP server,
 * with hooks standing in for the user. One hook fills in the appointment dialog, the other logs
 * each message box and answers it by title, so no window waits for input. A booking runs dialog,
 * POST of the appointment, a question on conflict, a fresh read of the task, then a PATCH with the
 * note. Routes, answers and the request log are shared members that init() resets, so a test adds
 * only what differs from the defaults.
 */
#include "core/clock.h"
#include "core/edit/record_edit.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "organisation/booking/appointment_dialog.h"
#include "organisation/booking/appointment_from_task.h"
#include "organisation/booking/patient_picker.h"
#include "tests/support/fakeserver.h"

#include <QDateEdit>
#include <QJsonArray>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimeEdit>
#include <QTest>

#include <optional>

using namespace quendal;
using namespace quendal::booking;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// Body of the 409 answer. The conflict test checks how this one entry is turned into the
// question's text, and refusals() reuses it for the answer No.
const QJsonObject kConflict{{"detail", "Zeit belegt"},
                            {"conflicts", QJsonArray{QJsonObject{{"kind", "patient"}, {"title", "Kontrolle"},
                                                                 {"start", "2026-03-03T10:00:00"},
                                                                 {"end", "2026-03-03T10:15:00"}, {"user", "berger"}}}}};

} // namespace

class TestAppointmentFromTask : public QObject {
    Q_OBJECT

    FakeServer server;
    // Monday morning, the day before the slot the dialog hook enters, so nothing here depends on
    // the real date.
    FixedClock fixed{QDateTime(QDate(2026, 3, 2), QTime(9, 20))};
    // Message boxes in the order they came up. Tests index into it, so an extra or a missing box
    // shifts the positions and fails them.
    QList<msg::Request> asked;
    // A title without an entry gets Yes for a question and Ok for other kinds, so a test only
    // lists the answers that deviate.
    QMap<QString, QMessageBox::StandardButton> answers; // by title
    int dialogResult = QDialog::Accepted;
    // What the dialog was prefilled with, copied by the modal hook. init() does not clear these,
    // so they are meaningful only after a booking in the same test has opened the dialog.
    QString shownTitle, shownDescription, shownPatient;

    QWidget tab; // the task list the booking starts from

    // The task as stored, and the booking from the list's copy of it, until
    // it ended (with the note's write, when an appointment was stored).
    bool book_task(const QJsonObject& listed, QJsonObject stored = {})
    {
        // Without a second argument the server holds the same task as the list, which is the case
        // where nobody changed it meanwhile.
        if (stored.isEmpty())
            stored = listed;
        server.on("GET", "tasks/all", Reply::json(QJsonArray{stored}));
        std::optional<bool> booked;
        book(&tab, listed, [&booked](bool b) { booked = b; });
        // QTRY_VERIFY leaves its function with a plain return on failure, which does not compile
        // in a function returning bool. The void lambda takes that return; the failure is still
        // recorded, and a callback that never came then reads as false below.
        [&booked] { QTRY_VERIFY_WITH_TIMEOUT(booked.has_value(), 20000); }();
        return booked.value_or(false);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        set_clock(&fixed);
        // The request is logged before it is answered, so a box counts in asked whatever the
        // answer is.
        msg::set_hook([this](const msg::Request& r) {
            asked << r;
            return answers.value(r.title, r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok);
        });
        // Takes the place of the dialog's modal run. Any other kind of dialog is rejected, so an
        // unexpected one acts as a cancel. The prefilled values are read first, then the slot is
        // set to 3 March 2026, 10:00, which is the time the expected notes and questions contain.
        dialogs::set_modal_hook([this](QDialog* d) {
            auto* dialog = qobject_cast<AppointmentDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            shownTitle = dialog->title_field()->text();
            shownDescription = dialog->description_field()->toPlainText();
            shownPatient = dialog->picker()->selected().value("patnum").toString();
            dialog->start_date()->setDate(QDate(2026, 3, 3));
            dialog->start_time()->setTime(QTime(10, 0));
            return dialogResult;
        });
    }

    void cleanupTestCase()
    {
        // The clock points at a member of this object, so it is taken back before the object goes
        // away.
        set_clock(nullptr);
        dialogs::set_modal_hook(nullptr);
    }

    void init()
    {
        // The settings are wiped first, because the address, token and user set below would
        // otherwise be lost again. The request layer's cache is dropped too, so no test sees
        // answers cached by an earlier one.
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        config::set_user(QJsonObject{{"username", "mfa"}, {"role", "MFA"}});
        set_interval_override("servcon.REQUEST_TIMEOUT", 2000);
        server.resetRoutes();
        server.clearLog();
        // The doctor is listed second on purpose: a booking that simply took the first user, or
        // the one logged in, would be stored for "mfa" instead of "berger".
        server.on("GET", "users/all",
                  Reply::json(QJsonArray{QJsonObject{{"id", 4}, {"username", "mfa"}, {"role", "MFA"}},
                                         QJsonObject{{"id", 2}, {"username", "berger"}, {"role", "Arzt"}}}));
        // The default for writing the note succeeds; failingPatch() puts its own answer over it.
        server.on("PATCH", "tasks/17", Reply::json(QJsonObject{{"id", 17}}));
        asked.clear();
        answers.clear();
        dialogResult = QDialog::Accepted;
    }

    // Each row varies one condition: the word in the title, the source, the status, or whether it
    // is booked already. "Termin nicht gebucht" holds both words of "Termin gebucht" and is still
    // offered, so looking for "gebucht" alone would not do. "TERMIN bitte" shows that case is
    // ignored, and the last row that a source object beats source_type.
    void wants_data()
    {
        QTest::addColumn<QJsonObject>("task");
        QTest::addColumn<bool>("offered");
        const QJsonObject voicemail{{"type", "voicemail"}};
        const QJsonObject online{{"type", "online_request"}};
        QTest::newRow("online wish") << QJsonObject{{"title", "Online · Terminwunsch"}, {"source", online}} << true;
        QTest::newRow("booked") << QJsonObject{{"title", "Termin gebucht"}, {"source", voicemail}} << false;
        QTest::newRow("not booked") << QJsonObject{{"title", "Termin nicht gebucht"}, {"source", voicemail}} << true;
        QTest::newRow("done") << QJsonObject{{"title", "Termin"}, {"source", voicemail}, {"status", "Erledigt"}} << false;
        QTest::newRow("no appointment word") << QJsonObject{{"title", "Rückruf"}, {"source", voicemail}} << false;
        QTest::newRow("fax") << QJsonObject{{"title", "Termin"}, {"source", QJsonObject{{"type", "fax"}}}} << false;
        QTest::newRow("source_type") << QJsonObject{{"title", "TERMIN bitte"}, {"source_type", "voicemail"}} << true;
        QTest::newRow("source object wins")
            << QJsonObject{{"title", "Termin"}, {"source", QJsonObject{{"type", "fax"}}}, {"source_type", "voicemail"}} << false;
    }

    void wants()
    {
        QFETCH(QJsonObject, task);
        QFETCH(bool, offered);
        QCOMPARE(wants_appointment(task), offered);
    }

    void conflictThenNote()
    {
        // The first POST meets the conflict and the second succeeds, so the test passes only if
        // the booking is sent again after the question.
        server.on("POST", "calendar/appointments").sequence({Reply::json(kConflict, 409), Reply::json(QJsonObject{{"id", 1}}, 201)});
        // The empty description matters: the note must then stand alone, without blank lines in
        // front of it.
        const QJsonObject task{{"id", 17},
                               {"title", "Terminwunsch Roth"},
                               {"description", ""},
                               {"source", QJsonObject{{"type", "voicemail"}}},
                               {"patient", QJsonObject{{"patnum", "1234"}, {"name", "Roth"}, {"prename", "Ida"}}}};
        QVERIFY(book_task(task));
        QCOMPARE(shownTitle, QString("Termin"));
        QCOMPARE(shownDescription, QString("Aus Aufgabe #17: Terminwunsch Roth"));
        QCOMPARE(shownPatient, QString("1234"));
        const QList<RecordedRequest> posts = server.requestsTo("POST", "/calendar/appointments");
        QCOMPARE(posts.size(), 2);
        // The first attempt must not carry force, or the server would have no chance to report the
        // overlap. Only the Yes to the question, the hook's default, adds it.
        QVERIFY(!posts.at(0).hasQuery("force"));
        QCOMPARE(posts.at(1).queryValue("force"), QString("true"));
        QCOMPARE(posts.at(0).jsonObject().value("patient_name").toString(), QString("Roth, Ida"));
        QCOMPARE(posts.at(0).jsonObject().value("user").toString(), QString("berger")); // the first doctor
        QCOMPARE(asked.at(0).title, QString("Überschneidung"));
        // The kind "patient" becomes "Patiententermin", and as the entry starts and ends on the
        // same day, the end shows only its time: 10:00–10:15.
        QCOMPARE(asked.at(0).text, QString("Zeit belegt\n\n• Patiententermin: Kontrolle 03.03.2026 10:00–10:15\n\nTrotzdem speichern?"));
        const QList<RecordedRequest> patches = server.requestsTo("PATCH", "/tasks/17");
        QCOMPARE(patches.size(), 1);
        // Comparing the whole object also proves that the PATCH carries these two fields and
        // nothing else of the task.
        QCOMPARE(patches.at(0).jsonObject(),
                 (QJsonObject{{"description", "Termin vergeben: 03.03.2026 10:00 (berger)"}, {"status", "Erledigt"}}));
        QCOMPARE(asked.size(), 2); // no "tell the patient" for a voicemail
        QCOMPARE(asked.at(1).text, QString("Termin vergeben: 03.03.2026 10:00 (berger)\n\nAufgabe als erledigt markieren?"));
    }

    void noteAppended()
    {
        server.on("POST", "calendar/appointments", Reply::json(QJsonObject{{"id", 1}}, 201));
        // No to marking the task as done: the PATCH below then has a description but no status.
        answers.insert("Termin vergeben", QMessageBox::No);
        // The white space at the end of the description is there to be cut: "Bitte vormittags  \n
        // \t" becomes "Bitte vormittags", then one blank line, then the note.
        const QJsonObject task{{"id", 17}, {"title", "Online · Terminwunsch"}, {"description", "Bitte vormittags  \n \t"},
                               {"source", QJsonObject{{"type", "online_request"}}}};
        QVERIFY(book_task(task));
        QCOMPARE(shownPatient, QString());
        // The PATCH has to be the last request of the booking for this to hold; anything sent
        // after the note would show up here instead.
        QCOMPARE(server.lastRequest().jsonObject(),
                 (QJsonObject{{"description", "Bitte vormittags\n\nTermin vergeben: 03.03.2026 10:00 (berger)"}}));
        // An online request ends with one more box, telling the user to inform the patient. The
        // voicemail in conflictThenNote() ends without it.
        QCOMPARE(asked.last().title, QString("Termin vergeben"));
        QCOMPARE(asked.last().text, QString("Dem Patienten den Termin mitteilen: Knopf „Antworten“ an der Aufgabe."));
    }

    // The note goes below the description as stored: what a colleague wrote
    // there after the list was read stays. Marking it done where a colleague
    // set another status meanwhile asks first.
    void colleagueMeanwhile_data()
    {
        QTest::addColumn<QString>("status");   // stored now
        QTest::addColumn<int>("answer");       // to the colleague question
        QTest::addColumn<QString>("expected"); // the status stored then
        // NoButton because no question is expected here: a new description alone is merged
        // silently, while a changed status is not.
        QTest::newRow("description changed") << "Offen" << int(QMessageBox::NoButton) << "Erledigt";
        QTest::newRow("status changed, Speichern") << "In Bearbeitung" << int(QMessageBox::Save) << "Erledigt";
        QTest::newRow("status changed, Abbrechen") << "In Bearbeitung" << int(QMessageBox::Cancel) << "In Bearbeitung";
    }
    void colleagueMeanwhile()
    {
        QFETCH(QString, status);
        QFETCH(int, answer);
        QFETCH(QString, expected);
        server.on("POST", "calendar/appointments", Reply::json(QJsonObject{{"id", 1}}, 201));
        answers.insert("Gleichzeitige Änderung", QMessageBox::StandardButton(answer));
        const QJsonObject listed{{"id", 17}, {"title", "Termin"}, {"description", "Rückruf"}, {"status", "Offen"},
                                 {"source_type", "voicemail"}};
        // The stored copy differs from the listed one by an added line and, in two rows, by the
        // status. The expected note sits below the added line, so a PATCH built from the listed
        // copy would fail.
        QJsonObject stored = listed;
        stored.insert("description", "Rückruf\nPatientin möchte vormittags");
        stored.insert("status", status);
        QVERIFY(book_task(listed, stored));
        const bool asks = status != "Offen";
        QCOMPARE(asked.size(), asks ? 2 : 1); // "Aufgabe als erledigt markieren?", the question
        const QList<RecordedRequest> patches = server.requestsTo("PATCH", "/tasks/17");
        // On Cancel nothing is written at all, not even the note, so the colleague's status stays.
        // The booking still counts as done, since the appointment itself was stored.
        if (expected != "Erledigt") {
            QVERIFY(patches.isEmpty());
            return;
        }
        QCOMPARE(patches.size(), 1);
        QCOMPARE(patches[0].jsonObject().value("description").toString(),
                 QString("Rückruf\nPatientin möchte vormittags\n\nTermin vergeben: 03.03.2026 10:00 (berger)"));
        QCOMPARE(patches[0].jsonObject().value("status").toString(), expected);
    }

    void refusals()
    {
        const QJsonObject task{{"id", 17}, {"title", "Termin"}, {"source", QJsonObject{{"type", "voicemail"}}}};
        // Cancel.
        dialogResult = QDialog::Rejected;
        // A cancelled dialog reports false and must end the booking before any POST.
        QVERIFY(!book_task(task));
        QCOMPARE(server.requestsTo("POST", "/calendar/appointments").size(), 0);
        // No at the conflict: false, no PATCH.
        dialogResult = QDialog::Accepted;
        // With No there is one POST, no second one with force, and the task stays untouched.
        answers.insert("Überschneidung", QMessageBox::No);
        server.on("POST", "calendar/appointments", Reply::json(kConflict, 409));
        QVERIFY(!book_task(task));
        QCOMPARE(server.requestsTo("POST", "/calendar/appointments").size(), 1);
        QCOMPARE(server.requestsTo("PATCH", "/tasks/17").size(), 0);
        // Another failure warns.
        asked.clear();
        // A 403 is no conflict, so it must not lead to the question; the single box expected is
        // the warning with the server's detail.
        server.on("POST", "calendar/appointments", Reply::error(403, "Keine Berechtigung"));
        QVERIFY(!book_task(task));
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().title, QString("Termin"));
        QCOMPARE(asked.first().text, QString("Termin nicht gespeichert:\nKeine Berechtigung"));
    }

    // The answer to the appointment's POST is lost after the server stored
    // it: the look finds it, it is booked once and the note follows; while
    // it runs the list takes input and a second booking sends nothing.
    void appointmentWithoutAnswer()
    {
        QJsonArray stored;
        // Stores the appointment first and only then drops the connection, so the client cannot
        // tell from the POST whether it worked. The 300 ms keep the request open long enough for
        // the second booking to fall into it.
        server.on("POST", "calendar/appointments", [&stored](const RecordedRequest& req) {
            QJsonObject made = req.jsonObject();
            made.insert("id", 5);
            stored.append(made);
            return Reply::dropConnection().withDelay(300);
        });
        // Answers from the live list, so the look after the lost answer sees what the POST has
        // just added.
        server.on("GET", "calendar/appointments/", [&stored](const RecordedRequest&) { return Reply::json(stored); });
        server.on("GET", "tasks/all", Reply::json(QJsonArray{QJsonObject{{"id", 17}, {"title", "Termin"}, {"source_type", "voicemail"}}}));
        std::optional<bool> booked;
        book(&tab, QJsonObject{{"id", 17}, {"title", "Termin"}, {"source_type", "voicemail"}}, [&booked](bool b) { booked = b; });
        QVERIFY(!booked.has_value()); // the call returned while the POST runs
        std::optional<bool> second;
        book(&tab, QJsonObject{{"id", 18}, {"title", "Termin"}, {"source_type", "voicemail"}}, [&second](bool b) { second = b; });
        // Checked without turning the event loop: the refused booking must call back with false
        // before book() returns.
        QCOMPARE(second, std::optional<bool>(false));
        QTRY_VERIFY_WITH_TIMEOUT(booked.has_value(), 20000);
        QVERIFY(*booked);
        // One POST covers both points: the lost answer was not answered by sending again, and the
        // second booking never reached the server.
        QCOMPARE(server.requestsTo("POST", "/calendar/appointments").size(), 1);
        QCOMPARE(stored.size(), 1);
        QCOMPARE(server.requestsTo("PATCH", "/tasks/17").size(), 1);
        for (const msg::Request& r : std::as_const(asked))
            QVERIFY2(!r.text.contains("nicht gespeichert"), qPrintable(r.text));
    }

    void failingPatch_data()
    {
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QString>("text");
        // The server's detail is shown with its status code, after a first line saying that the
        // appointment itself is stored.
        QTest::newRow("with detail") << true << "Der Termin ist gespeichert, die Aufgabe nicht geändert:\nHTTP 423: Aufgabe gesperrt";
        // No answer, and the task read again does not hold the note: said so.
        QTest::newRow("no answer") << false
                                   << "Der Termin ist gespeichert, die Aufgabe nicht geändert:\n" + edit::not_arrived_text();
    }

    void failingPatch()
    {
        QFETCH(bool, answer);
        QFETCH(QString, text);
        server.on("POST", "calendar/appointments", Reply::json(QJsonObject{{"id", 1}}, 201));
        // In the dropped case the PATCH is never applied, and tasks/all keeps serving the task
        // without the note, so reading it again must come to "not arrived".
        server.on("PATCH", "tasks/17", answer ? Reply::error(423, "Aufgabe gesperrt") : Reply::dropConnection());
        // True although the PATCH fails: the result tells whether the appointment was stored, and
        // the task's failure is reported only in the box.
        QVERIFY(book_task(QJsonObject{{"id", 17}, {"title", "Termin"}, {"source_type", "voicemail"}}));
        QCOMPARE(asked.last().title, QString("Aufgabe"));
        QCOMPARE(asked.last().text, text);
    }
};

// The dialog and the tab are widgets, so the test needs the full QApplication that this macro sets
// up in a widgets build.
QTEST_MAIN(TestAppointmentFromTask)
#include "test_appointment_from_task.moc"
