/*
 * Checks the reminder page, its edit dialog and the helpers that word and colour a reminder, with
 * a fake HTTP server and a clock fixed to 5 October 2026. init() builds a new page for each test
 * and cleanup() destroys it. A page test registers its replies, calls set_patient() and waits in
 * settled() for the page's loaded signal before it reads the table or presses a button. Messages
 * are recorded and answered by a hook, and a ReminderDialog opened by the page is worked by the
 * fill function.
 */
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "patient/reminder/reminder_tab.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QSignalSpy>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// Text that is not valid JSON gives an empty object and no error, so a typo in a literal shows up
// as missing fields.
QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

// The leading zeros matter: the requests go to patient 123, while the label keeps "Nr. 00123".
const QJsonObject kPatient{{"patnum", "00123"}, {"nr", "00123"}, {"name", "Müller"}, {"prename", "Anna"}};

} // namespace

class TestReminder : public QObject {
    Q_OBJECT

    FakeServer server;
    QList<msg::Request> messages;
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    std::function<int(ReminderDialog*)> fill; // answers a reminder dialog
    // Relative dates are counted from this day: a new reminder is due on 2027-01-05 by default,
    // and "+1 Jahr" gives 2027-10-05.
    FixedClock fixed{QDateTime(QDate(2026, 10, 5), QTime(9, 0))};
    std::unique_ptr<PatientReminderTabUI> page;

    // Call it before set_patient(), which starts both reads. Without a second argument the consent
    // read answers with an empty object, which is still a good answer.
    void serve(const QJsonArray& reminders, const QJsonObject& consent = {})
    {
        server.on("GET", "patients/123/reminders", Reply::json(reminders));
        server.on("GET", "patients/123/reminder-consent", Reply::json(consent));
    }
    // The buttons and the page's fire() and remove() act on the selected row, so select only after
    // settled() has seen the table filled.
    void select(int row) { page->table()->selectRow(row); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        set_clock(&fixed);
        // Unlike a real message box this returns the same answer for questions and notices alike;
        // the default Yes lets an action go ahead.
        msg::set_hook([this](const msg::Request& r) {
            messages << r;
            return answer;
        });
        // Dialogs of another type, or a reminder dialog with no fill set, count as cancelled.
        dialogs::set_modal_hook([this](QDialog* d) {
            auto* rd = qobject_cast<ReminderDialog*>(d);
            return rd && fill ? fill(rd) : int(QDialog::Rejected);
        });
    }

    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        server.resetRoutes();
        server.clearLog();
        messages.clear();
        answer = QMessageBox::Yes;
        fill = nullptr;
        // One practice assistant and one doctor; dialogData() relies on only the latter being
        // offered as a target.
        server.on("GET", "users/all", Reply::json(QJsonArray{
                                          parse(R"({"id": 7, "username": "mfa", "role": "MFA"})"),
                                          parse(R"({"id": 3, "username": "dr", "prename": "Eva", "name": "Lind", "role": "Arzt"})"),
                                      }));
        // Built after the configuration and the routes, so that the page meets the fake server
        // from the start.
        page = std::make_unique<PatientReminderTabUI>();
        page->show();
    }

    // Destroys the page while the server is still as the test left it, before init() changes
    // routes for the next one.
    void cleanup() { page.reset(); }

    // The page's read answered (it runs on a worker).
    bool settled()
    {
        // The spy is connected after the load was started. That is early enough because the event
        // loop does not run between the two, so the worker's answer can't have been delivered. Use
        // it once per load: with no new load it waits the full ten seconds and returns false.
        QSignalSpy loaded(page.get(), &PatientReminderTabUI::loaded);
        return loaded.wait(10000);
    }

    void stateText_data()
    {
        // An empty colour stands for an invalid QColor, meaning that the row keeps its normal
        // look.
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("colour");
        // Due one day before the fixed date and still open, so the row is red.
        QTest::newRow("overdue planned") << R"({"status":"offen","due_date":"2026-10-04","target":"patient"})"
                                         << "geplant" << "Patient" << "#d9534f";
        // Just as late, but it has already fired and become a task, so it is not marked; the text
        // gives the day it fired and not the day it was due.
        QTest::newRow("overdue task") << R"({"status":"aufgabe","due_date":"2026-10-04","fired_at":"2026-10-01T08:00:00","target":"praxis"})"
                                      << "Aufgabe offen seit 01.10.2026" << "Praxis" << "";
        // 14 days before 2026-11-01 is 2026-10-18, the trigger date shown. The arrow marks the
        // repeat, and the doctor's name takes the place of "Arzt".
        QTest::newRow("lead days, repeating")
            << R"({"status":"offen","due_date":"2026-11-01","lead_days":14,"trigger_date":"2026-10-18","repeat_months":12,"target":"arzt","target_user_name":"Dr. Lind"})"
            << "geplant – löst am 18.10.2026 aus ↻" << "Dr. Lind" << "";
        // The due date has passed here too, but a sent reminder is grey and not red. A repeat of 0
        // months gives no arrow.
        QTest::newRow("sent by sms") << R"({"status":"gesendet","channel_used":"sms","fired_at":"2026-09-30T10:00:00","due_date":"2026-10-01","repeat_months":0,"target":"patient"})"
                                     << "gesendet (per SMS, 30.09.2026)" << "Patient" << "#808080";
        // Red although the due date is months away: the failure alone decides the colour.
        QTest::newRow("failed") << R"({"status":"fehler","due_date":"2027-01-01","target":"arzt"})" << "Fehler" << "Arzt"
                                << "#d9534f";
        // Unknown words are shown as they came, and a date that can't be read counts as not
        // overdue.
        QTest::newRow("unknown values") << R"({"status":"neu","target":"jemand","due_date":"bald"})" << "neu" << "jemand" << "";
    }
    void stateText()
    {
        QFETCH(QString, json);
        QFETCH(QString, state);
        QFETCH(QString, who);
        QFETCH(QString, colour);
        const QJsonObject r = QJsonDocument::fromJson(json.toUtf8()).object();
        QCOMPARE(reminder::state_text(r), state);
        QCOMPARE(reminder::who_text(r), who);
        // The helper takes today as an argument and does not ask the clock, so the day is passed
        // in to match the fixed one.
        const QColor c = reminder::row_colour(r, QDate(2026, 10, 5));
        QCOMPARE(c.isValid() ? c.name() : QString(), colour);
    }

    void buttons_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("enabled"); // edit fire done cancel delete
        // A letter at its place means the button is enabled, a dash that it is off. With no row
        // selected, nothing can be done.
        QTest::newRow("none") << "" << "-----";
        QTest::newRow("offen") << "offen" << "EFDCL";
        QTest::newRow("fehler") << "fehler" << "EFDCL";
        // A task that has already fired can only be ticked off.
        QTest::newRow("aufgabe") << "aufgabe" << "--D--";
        // A cancelled reminder can only be deleted.
        QTest::newRow("abgebrochen") << "abgebrochen" << "----L";
        QTest::newRow("gesendet") << "gesendet" << "-----";
        QTest::newRow("erledigt") << "erledigt" << "-----";
        // A reminder that is being processed offers no action at all.
        QTest::newRow("laeuft") << "laeuft" << "-----";
    }
    void buttons()
    {
        QFETCH(QString, status);
        QFETCH(QString, enabled);
        serve(status.isEmpty() ? QJsonArray{} : QJsonArray{QJsonObject{{"id", 1}, {"status", status}, {"title", "T"}}});
        // With the box off, finished reminders are filtered out and there would be no row to
        // select for "gesendet" or "erledigt".
        page->show_done_box()->setChecked(true); // loads
        page->set_patient(kPatient);
        QVERIFY(settled());
        if (!status.isEmpty()) {
            QCOMPARE(page->table()->rowCount(), 1);
            select(0);
        }
        QString got;
        const char marks[] = "EFDCL";
        int i = 0;
        // The index moves on in both branches, which keeps letters and buttons in step: for
        // "aufgabe" two dashes take it to 2, marks[2] gives D, and two more dashes follow.
        for (QPushButton* b :
             {page->edit_button(), page->fire_button(), page->done_button(), page->cancel_button(), page->delete_button()})
            got += b->isEnabled() ? QChar(marks[i++]) : (++i, QChar('-'));
        QCOMPARE(got, enabled);
        QVERIFY(page->new_button()->isEnabled());
    }

    void loadFiltersAndNumbers()
    {
        serve({parse(R"({"id":1,"status":"offen","title":"Check-up","due_date":"2026-10-04","created_by_name":"mfa","last_error":"x"})"),
               parse(R"({"id":2,"status":"gesendet","title":"Labor","due_date":"2026-09-01"})")},
              parse(R"({"consent":true,"consent_date":"2026-01-02","has_mobile":true,"sms_ready":false,"has_mail":true})"));
        page->set_patient(kPatient);
        QVERIFY(settled());
        // "00123" is patient 123; only open ones without "Erledigte zeigen".
        QCOMPARE(server.requestsTo("GET", "patients/123/reminders").value(0).queryValue("include_done"), QString("true"));
        // The request asks for finished reminders as well and the server sends two; the page
        // itself hides the sent one while the box is off.
        QCOMPARE(page->table()->rowCount(), 1);
        QCOMPARE(page->table()->item(0, 0)->text(), QString("04.10.2026"));
        // The last error has no column of its own and appears as a tooltip on the state cell.
        QCOMPARE(page->table()->item(0, 3)->toolTip(), QString("x"));
        QCOMPARE(page->table()->item(0, 4)->text(), QString("mfa"));
        QVERIFY(page->consent_box()->isChecked());
        // A mobile number is known but sms_ready is false, so the label says so beside it. The
        // date is turned from 2026-01-02 into 02.01.2026.
        QCOMPARE(page->consent_label()->text(),
                 QString("Kontakt: Handy (SMS nicht eingerichtet), E-Mail · eingewilligt am 02.01.2026"));
        page->show_done_box()->setChecked(true);
        QVERIFY(settled());
        QCOMPARE(page->table()->rowCount(), 2);
    }

    void noNumberNoRequest()
    {
        // "abc" is not a number and nr is empty, so there is no patient to ask for. create() is
        // called directly because the button is disabled.
        page->set_patient({{"patnum", "abc"}, {"nr", ""}});
        QVERIFY(!page->new_button()->isEnabled());
        page->create();
        QVERIFY(server.requests().isEmpty());
    }

    void failedReads()
    {
        // Both reads fail, yet loaded must still be emitted or settled() would time out.
        server.on("GET", "patients/123/reminder-consent", Reply::error(500, "kaputt"));
        server.on("GET", "patients/123/reminders", Reply::error(404, "Not Found"));
        page->set_patient(kPatient);
        QVERIFY(settled());
        QVERIFY(!page->consent_box()->isChecked());
        QCOMPARE(page->table()->rowCount(), 0);
        // The wording is left open; the label only has to say something and must not look like
        // contact details.
        QVERIFY(!page->consent_label()->text().isEmpty());
        QVERIFY(!page->consent_label()->text().startsWith("Kontakt"));
    }

    void consentClick()
    {
        serve({}, parse(R"({"consent":false})"));
        page->set_patient(kPatient);
        QVERIFY(settled());
        // Set by code: nothing is sent.
        page->consent_box()->setChecked(true);
        QVERIFY(server.requestsTo("PUT", "patients/123/reminder-consent").isEmpty());
        // Puts the box back to off, so that the click below turns it on.
        page->consent_box()->setChecked(false);

        server.on("PUT", "patients/123/reminder-consent", Reply::error(500, "kaputt"));
        // click() emits clicked and setChecked() does not, which is how a user's choice differs
        // from a value set by code. The checks follow without a wait, so the request is over when
        // click() returns.
        page->consent_box()->click();
        QCOMPARE(server.requestsTo("PUT", "patients/123/reminder-consent").size(), 1);
        QCOMPARE(server.requestsTo("PUT", "patients/123/reminder-consent")[0].jsonObject().value("consent"), QJsonValue(true));
        // The save failed, so the box goes back to what the server still holds.
        QVERIFY(!page->consent_box()->isChecked());
        QCOMPARE(messages.size(), 1);
        QVERIFY(messages[0].text.startsWith("Einwilligung nicht gespeichert:\n"));

        // The label is rebuilt from this answer. It has a mail address but no consent date, so
        // neither a phone nor a date is mentioned.
        server.on("PUT", "patients/123/reminder-consent", Reply::json(parse(R"({"consent":true,"has_mail":true})")));
        page->consent_box()->click();
        QVERIFY(page->consent_box()->isChecked());
        QCOMPARE(page->consent_label()->text(), QString("Kontakt: E-Mail"));
    }

    void fire_data()
    {
        QTest::addColumn<QString>("used");
        QTest::addColumn<QString>("text");
        QTest::newRow("sms") << "sms" << "Erinnerung ausgelöst per SMS.";
        QTest::newRow("task") << "aufgabe" << "Erinnerung ausgelöst als Aufgabe.";
        // A way the page has no wording for is left out of the sentence, and so is an empty one;
        // the raw word "fax" is not shown.
        QTest::newRow("unknown") << "fax" << "Erinnerung ausgelöst.";
        QTest::newRow("none") << "" << "Erinnerung ausgelöst.";
    }
    void fire()
    {
        QFETCH(QString, used);
        QFETCH(QString, text);
        serve({parse(R"({"id":5,"status":"offen","title":"Labor"})")});
        server.on("POST", "reminders/5/fire", Reply::json(QJsonObject{{"channel_used", used}}));
        page->set_patient(kPatient);
        QVERIFY(settled());
        select(0);
        page->fire();
        // The question and the outcome are both there when fire() returns, so the request is
        // finished inside the call.
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages[0].text, QString("„Labor“ jetzt auslösen?"));
        QCOMPARE(messages[1].text, text);
        QCOMPARE(messages[1].title, QString("Erinnerung"));
        // A success reads the list again. That read runs on a worker, hence the wait for the
        // second GET.
        QTRY_COMPARE_WITH_TIMEOUT(server.requestsTo("GET", "patients/123/reminders").size(), 2, 10000);
    }

    void fireFails()
    {
        // A reminder that failed before may be fired again.
        serve({parse(R"({"id":5,"status":"fehler","title":"Labor"})")});
        server.on("POST", "reminders/5/fire", Reply::error(502, "SMS-Dienst nicht erreichbar"));
        page->set_patient(kPatient);
        QVERIFY(settled());
        select(0);
        page->fire();
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages[1].title, QString("Erinnerungen"));
        QVERIFY(messages[1].text.startsWith("Auslösen fehlgeschlagen:\n"));
        // After a failure the list is not read again, so the first load remains the only GET.
        QCOMPARE(server.requestsTo("GET", "patients/123/reminders").size(), 1);
    }

    void deleteAnswers204()
    {
        serve({parse(R"({"id":9,"status":"abgebrochen","title":"Alt"})")});
        // A 204 has no body, so success must not depend on parsing an answer.
        server.on("DELETE", "reminders/9", Reply::empty(204));
        page->show_done_box()->setChecked(true);
        page->set_patient(kPatient);
        QVERIFY(settled());
        select(0);
        page->remove();
        QVERIFY(!page->delete_button()->isEnabled()); // off while the delete runs
        page->remove();                                // a second click sends nothing
        // The second list read marks the end of the delete; only then is the number of DELETE
        // requests final.
        QTRY_COMPARE_WITH_TIMEOUT(server.requestsTo("GET", "patients/123/reminders").size(), 2, 10000);
        QCOMPARE(server.requestsTo("DELETE", "reminders/9").size(), 1);
        QCOMPARE(messages.size(), 1); // the question only
    }

    void failedCreateKeepsDialog()
    {
        serve({});
        server.on("POST", "patients/123/reminders", Reply::error(500, "kaputt"));
        // Holds the note if the dialog was still open after the save, and stays empty if it was
        // accepted. A non-empty value therefore proves that the typed text was not lost.
        QString kept;
        fill = [&kept](ReminderDialog* d) {
            d->title_box()->setCurrentText("  Laborkontrolle  ");
            d->note_box()->setPlainText("nüchtern");
            d->accept();
            // accept() only starts the save. The wait runs the event loop until the answer is in;
            // reading result() earlier would say nothing about the outcome.
            QTest::qWaitFor([d] { return !d->busy(); }, 10000);
            kept = d->result() == QDialog::Accepted ? QString() : d->note_box()->toPlainText();
            return d->result();
        };
        page->set_patient(kPatient);
        QVERIFY(settled());
        page->create();
        QCOMPARE(kept, QString("nüchtern"));
        QCOMPARE(messages.size(), 1);
        QVERIFY(messages[0].text.startsWith("Erinnerung nicht gespeichert:\n"));
        const QJsonObject sent = server.requestsTo("POST", "patients/123/reminders").value(0).jsonObject();
        // The blanks around the title are cut off before sending.
        QCOMPARE(sent.value("title"), QJsonValue("Laborkontrolle"));
        // A new reminder without a repeat sends null, while an edited one sends 0, as dialogData()
        // shows.
        QCOMPARE(sent.value("repeat_months"), QJsonValue(QJsonValue::Null));
        QCOMPARE(sent.value("note"), QJsonValue("nüchtern"));
        QCOMPARE(sent.value("patient_message"), QJsonValue(QJsonValue::Null));
        // The test never sets the date; this is the default, three months after 2026-10-05.
        QCOMPARE(sent.value("due_date"), QJsonValue("2027-01-05"));
    }

    void dialogData()
    {
        const QJsonObject r = parse(
            R"({"id":4,"title":"Impfung auffrischen","due_date":"2027-03-01","target":"arzt","target_user_id":3,"repeat_months":12,"lead_days":7,"channel":"sms"})");
        // The dialog is built directly, with no page around it. Its consent object says yes but
        // names neither a phone nor a mail address, which the hint for "patient" further down
        // depends on.
        ReminderDialog d(nullptr, reminder::patient_label(kPatient), r, parse(R"({"consent":true,"expected_way":"x"})"));
        QCOMPARE(d.windowTitle(), QString("Erinnerung bearbeiten"));
        QCOMPARE(d.doctor_box()->count(), 1); // the doctor only, not the MFA
        QCOMPARE(d.doctor_box()->currentText(), QString("Eva Lind"));
        QJsonObject out = d.data();
        QCOMPARE(out.value("target_user_id").toInt(), 3);
        QCOMPARE(out.value("repeat_months").toInt(), 12);
        QCOMPARE(out.value("lead_days").toInt(), 7);
        // Editing and choosing "keine" sends 0.
        d.repeat_box()->setCurrentIndex(0);
        QCOMPARE(d.data().value("repeat_months"), QJsonValue(0));
        // "Praxis": no doctor, way and text off, the hint.
        d.target_button("praxis")->setChecked(true);
        QVERIFY(d.doctor_box()->isHidden());
        QVERIFY(!d.channel_box()->isEnabled());
        QVERIFY(!d.message_box()->isEnabled());
        QCOMPARE(d.hint_label()->text(), QString("Aufgabe für die ganze Praxis und Hinweis im Chat."));
        // The doctor chosen before does not go along, although the record came with id 3.
        QCOMPARE(d.data().value("target_user_id"), QJsonValue(QJsonValue::Null));
        // A disabled field keeps its value: the way is still sent although it can't be changed for
        // this target.
        QCOMPARE(d.data().value("channel"), QJsonValue("sms"));
        d.target_button("patient")->setChecked(true);
        QVERIFY(d.hint_label()->text().startsWith("Keine Handynummer/Mailadresse"));
        // "+1 Jahr" counts from today, whatever the field held.
        d.quick_button(3)->click();
        // The record's date is 2027-03-01, so counting from the field would have given 2028-03-01.
        QCOMPARE(d.due_field()->date(), QDate(2027, 10, 5));
        QCOMPARE(reminder::patient_label(kPatient), QString("Müller, Anna (Nr. 00123)"));
        // Without a name the label falls back to the bare number, and patnum serves where nr is
        // missing.
        QCOMPARE(reminder::patient_label({{"patnum", "7"}}), QString("Patient Nr. 7"));
    }

    void emptyTitleRefused()
    {
        ReminderDialog d(nullptr, "P", {}, {});
        int saves = 0;
        // The dialog hands its data to on_save and learns the outcome through finished. This
        // version would accept at once, so a title that slipped through would show in the counter
        // and in the result.
        d.on_save = [&saves](const QJsonObject&, std::function<void(bool)> finished) {
            ++saves;
            finished(true);
        };
        d.title_box()->setCurrentText("   ");
        d.accept();
        // The title is checked before on_save is called; blanks alone count as empty.
        QCOMPARE(saves, 0);
        QCOMPARE(messages.value(0).text, QString("Bitte angeben, woran erinnert werden soll."));
        QVERIFY(d.result() != QDialog::Accepted);
    }
};

// Supplies main() with an application object, which the widgets need before the first one is
// built.
QTEST_MAIN(TestReminder)
#include "test_reminder.moc"
