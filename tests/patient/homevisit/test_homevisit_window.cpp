/*
 * Exercises the home-visit list window and the group-visit dialog against a local fake server,
 * from loading and filtering to creating, editing and deleting visits. Loads and writes run on
 * workers, so the tests wait for the loaded signal, for recorded messages or for logged requests
 * before they compare. Modal dialogs are not run: a hook receives each one, fills it as a user
 * would and returns its result. Reply sequences let the same request succeed once and fail the
 * next time, so one test covers both outcomes. The clock, the message answers and the routes are
 * reset or fixed for each test.
 */
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "patient/homevisit/homevisit_dialog.h"
#include "patient/homevisit/homevisit_window.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

const QDate kToday(2026, 12, 16); // a Wednesday

// Two doctors, so the window's filter has three entries with the one for all doctors; index 1 is
// Berger and index 2 Weber.
const QJsonArray kUsers{
    QJsonObject{{"id", 2}, {"username", "arzt"}, {"prename", "Thomas"}, {"name", "Berger"}, {"role", "arzt"}},
    QJsonObject{{"id", 3}, {"username", "weber"}, {"prename", "Anna Maria"}, {"name", "Weber"}, {"role", "arzt"}}};

// Builds a visit as the server returns it. For id 7 the patient number is "1007" and the table
// shows "P7 N"; a null time makes an all-day visit.
QJsonObject visit(int id, const QDate& day, const QJsonValue& time, int doctor, const QJsonObject& extra = {})
{
    QJsonObject v{{"id", id},           {"patient_number", QString::number(1000 + id)},
                  {"patient_name", "N"}, {"patient_prename", QString("P%1").arg(id)},
                  {"doctor_id", doctor}, {"visit_date", day.toString(Qt::ISODate)},
                  {"visit_time", time},  {"reason", "Kontrolle"},
                  {"status", "Geplant"}, {"priority", "Normal"},
                  {"estimated_duration", 30}, {"todo_status", QJsonValue()}};
    // insert() replaces an existing key, so values in extra win over the defaults above.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        v.insert(it.key(), it.value());
    return v;
}

// Works for columns filled with items only, since item() returns null for a cell without one.
QStringList column(QTableWidget* t, int c)
{
    QStringList out;
    for (int r = 0; r < t->rowCount(); ++r)
        out << t->item(r, c)->text();
    return out;
}

} // namespace

class TestHomeVisitWindow : public QObject {
    Q_OBJECT

    FakeServer server;
    // Wednesday 16 December 2026, 09:00: "today" and "this week" in the window are measured from
    // here.
    FixedClock fixed{QDateTime(kToday, QTime(9, 0))};
    // Messages in the order they appeared. Tests clear the list between steps so that an index or
    // a size refers to one step.
    QList<msg::Request> asked;
    // The reply to questions such as the one before a delete; set it to No to test a refusal.
    // Other messages get Ok.
    QMessageBox::StandardButton answer = QMessageBox::Yes;

    // The prefix also matches longer paths: "/home-visits" finds the POST of a visit and the POST
    // of its task, while "/home-visits/" with the slash finds only what lies below it.
    QList<RecordedRequest> sent(const QString& method, const QString& prefix) const
    {
        QList<RecordedRequest> out;
        for (const RecordedRequest& r : server.requests())
            if (r.method == method && r.path.startsWith(prefix))
                out << r;
        return out;
    }

    // Runs the home-visit dialog as a user would fill it.
    // The reason a dialog held when it opened again after a failed save.
    static inline QString reopened_with;

    static void fill_dialog(const QString& todo, const QString& details)
    {
        reopened_with.clear();
        // Both strings are captured by value, because the hook runs long after this function has
        // returned.
        dialogs::set_modal_hook([todo, details](QDialog* d) {
            auto* dialog = qobject_cast<HomeVisitDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            // Open again after a save that failed: the user gives up.
            if (dialog->property("filled").toBool()) {
                reopened_with = dialog->reason_field()->toPlainText();
                return int(QDialog::Rejected);
            }
            // The mark sits on the dialog itself, so a new dialog is filled while the same one
            // coming back is recognised as a reopening. Without it a failing save would be filled
            // and repeated again and again.
            dialog->setProperty("filled", true);
            // An edited visit already has its patient; only a new one needs the search. qWaitFor
            // keeps the event loop running, through which the worker's answer arrives.
            if (dialog->patient().isEmpty()) {
                dialog->search_field()->setText("1001");
                QTest::qWaitFor([dialog] { return !dialog->patient().isEmpty(); }, 10000); // searched on a worker
            }
            if (dialog->reason_field()->toPlainText().isEmpty())
                dialog->reason_field()->setPlainText("Kontrolle");
            if (!todo.isNull())
                dialog->todo_choice()->setCurrentIndex(std::max(0, dialog->todo_choice()->findData(todo)));
            dialog->details_field()->setText(details);
            dialog->save();
            // Tells the caller what exec() would have: accepted if save() went through, rejected
            // if it stopped with a warning.
            return dialog->result();
        });
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        set_clock(&fixed);
        // Reads answer at the time of each message, so a test can change it between two clicks.
        msg::set_hook([this](const msg::Request& r) {
            asked << r;
            return r.kind == msg::Kind::Question ? answer : QMessageBox::Ok;
        });
    }

    // Unsets the global pointer while the clock it refers to still exists.
    void cleanupTestCase() { set_clock(nullptr); }

    // Every test begins with the same user, routes and an affirmative answer. reopened_with is not
    // touched here; fill_dialog() and editAndDelete() clear it themselves.
    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        config::set_user(QJsonObject{{"id", "2"}, {"username", "arzt"}, {"role", "arzt"}});
        set_interval_override("servcon.REQUEST_TIMEOUT", 2000);
        server.resetRoutes();
        server.clearLog();
        asked.clear();
        answer = QMessageBox::Yes;
        server.on("GET", "users/all", Reply::json(kUsers));
        // No settings means no planned windows, so the dialog has no time to suggest.
        server.on("GET", "settings/calendar/1", Reply::json(QJsonObject{}));
        server.on("GET", "calendar/appointments", Reply::json(QJsonArray{}));
        server.on("GET", "patientnum/1001", Reply::json(QJsonObject{{"patnum", 1001}, {"name", "Müller"}, {"prename", "Anna"}}));
    }

    // The hook goes first: it may refer to a local variable of the test that has just ended, such
    // as the counter in editWithoutAChangeClaimsNothing().
    void cleanup()
    {
        dialogs::set_modal_hook(nullptr);
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
    }

    // Walks through the day, all and week views and combines them with the doctor and status
    // filters. The visits are chosen so that each view gives a different set of rows.
    void filtersAndModes()
    {
        // Days in order: visit 4 on the 9th, 5 on Monday the 14th, 1 and 2 today, 3 on the 17th.
        // Four lies in the previous week.
        server.on("GET", "home-visits",
                  Reply::json(QJsonArray{visit(1, kToday, QJsonValue(), 2),
                                         visit(2, kToday, "08:00", 3, {{"status", "Abgeschlossen"}}),
                                         visit(3, kToday.addDays(1), "10:00", 2),
                                         visit(4, kToday.addDays(-7), "09:00", 2),
                                         visit(5, kToday.addDays(-2), "11:00", 3, {{"status", "Abgesagt"}})}));
        HomeVisitWindow w;
        QVERIFY(QSignalSpy(&w, &HomeVisitWindow::loaded).wait(10000)); // read on a worker
        QCOMPARE(w.windowTitle(), QString("Hausbesuchsliste"));
        QCOMPARE(w.doctor_filter()->count(), 3);
        // Today's visits: the one at 08:00 before the all-day one.
        QCOMPARE(column(w.table(), 0), (QStringList{"16.12.2026  08:00", "16.12.2026"}));
        // Of today's two visits only number 1 belongs to Berger, whose id is 2.
        w.doctor_filter()->setCurrentIndex(1); // Dr. Berger
        QCOMPARE(column(w.table(), 1), QStringList{"P1 N"});
        w.doctor_filter()->setCurrentIndex(0);
        w.all_button()->click();
        QCOMPARE(w.table()->rowCount(), 5);
        // The view of all visits is sorted by date from the oldest, so the one from the 9th comes
        // first.
        QCOMPARE(column(w.table(), 0).first(), QString("09.12.2026  09:00"));
        // Visit 5 is the only cancelled one. The filter works on top of the current view, so it
        // must be reset before the next step.
        w.status_filter()->setCurrentIndex(w.status_filter()->findData("Abgesagt"));
        QCOMPARE(column(w.table(), 1), QStringList{"P5 N"});
        w.status_filter()->setCurrentIndex(0);
        // "Heute" after "Alle", though the field already shows today.
        w.today_button()->click();
        QCOMPARE(w.table()->rowCount(), 2);
        // This week: Monday 14th to Sunday 20th, the date field unchanged.
        w.date_field()->setDate(kToday.addDays(-30));
        // The week is that of the clock, not of the date field, which now shows 16 November.
        // Within the 16th the timed visit 2 precedes the all-day visit 1.
        w.week_button()->click();
        QCOMPARE(column(w.table(), 1), (QStringList{"P5 N", "P2 N", "P1 N", "P3 N"}));
        QCOMPARE(w.date_field()->date(), kToday.addDays(-30));

        // A proxy's page in place of the list: the rows stay, the line says why.
        QVERIFY(w.failure_label()->isHidden());
        server.on("GET", "home-visits", Reply::text("<html>Anmeldung</html>").withHeader("Content-Type", "text/html"));
        // Without this the reload could be answered from the cache and never meet the HTML page.
        servcon::invalidate_cache();
        // Created before load() so that the signal cannot be overlooked. It is expected after a
        // failed load too.
        QSignalSpy reloaded(&w, &HomeVisitWindow::loaded);
        w.load();
        QVERIFY(reloaded.wait(10000));
        QCOMPARE(w.failure_label()->text(), QString("Unerwartete Antwort des Servers."));
        // The four rows of the week view are still there; a failed load must not empty the table.
        QCOMPARE(w.table()->rowCount(), 4);
    }

    // Four visits that between them cover shortened text, colours, null values, an unknown doctor
    // and patients without a name.
    void cells()
    {
        // One character over the 50 that the column shows, the smallest length that is cut.
        const QString reason51 = QString("x").repeated(51);
        // Doctor 9 is not among the users, and patient 77 appears in two rows without a name,
        // which shows whether the lookup is repeated.
        server.on("GET", "home-visits",
                  Reply::json(QJsonArray{
                      visit(1, kToday, "08:00", 2,
                            {{"todo_status", "Rezept"}, {"status", "In Bearbeitung"}, {"reason", reason51},
                             {"priority", "Dringend"}}),
                      visit(2, kToday, "09:00", 9, {{"patient_name", ""}, {"patient_prename", ""}, {"patient_number", "77"},
                                                    {"estimated_duration", QJsonValue()}, {"status", QJsonValue()},
                                                    {"priority", QJsonValue()}}),
                      visit(3, kToday, "10:00", 2, {{"patient_name", ""}, {"patient_prename", ""}, {"patient_number", "88"}}),
                      visit(4, kToday, "11:00", 2, {{"patient_name", ""}, {"patient_prename", ""}, {"patient_number", "77"}})}));
        // An empty answer leaves the row with "Pat. 77"; the one for 88 supplies "Otto Alt".
        server.on("GET", "pat/77", Reply::json(QJsonArray{}));
        server.on("GET", "pat/88", Reply::json(QJsonArray{QJsonObject{{"prename", "Otto"}, {"name", "Alt"}}}));
        HomeVisitWindow w;
        QVERIFY(QSignalSpy(&w, &HomeVisitWindow::loaded).wait(10000)); // read on a worker
        QTableWidget* t = w.table();
        QCOMPARE(t->rowCount(), 4);
        QCOMPARE(t->item(0, 3)->text(), reason51.left(50) + "...");
        QCOMPARE(t->item(0, 4)->text(), QString("Rezept"));
        for (int c = 0; c <= 4; ++c)
            QCOMPARE(t->item(0, c)->background().color(), QColor("#FFF3CD"));
        QCOMPARE(t->item(0, 4)->foreground().color(), QColor("#856404"));
        QCOMPARE(t->item(0, 5)->background().color(), QColor("#FFF3CD"));
        QCOMPARE(t->item(0, 6)->background().color(), QColor("#F8D7DA"));
        QCOMPARE(t->item(0, 7)->background().style(), Qt::NoBrush);
        QCOMPARE(t->item(1, 1)->text(), QString("Pat. 77"));
        QCOMPARE(t->item(1, 2)->text(), QString("Unbekannt"));
        QCOMPARE(t->item(1, 4)->text(), QString("-"));
        QCOMPARE(t->item(1, 4)->background().color(), QColor("#E9ECEF"));
        QCOMPARE(t->item(1, 0)->background().style(), Qt::NoBrush);
        // A null status is shown as "Geplant" and a null priority as "Normal".
        QCOMPARE(t->item(1, 5)->text(), QString("Geplant"));
        QCOMPARE(t->item(1, 6)->text(), QString("Normal"));
        // The table shows a null duration as a dash, whereas the edit dialog would offer 30
        // minutes.
        QCOMPARE(t->item(1, 7)->text(), QString("-"));
        QCOMPARE(t->item(2, 1)->text(), QString("Otto Alt"));
        QCOMPARE(t->item(2, 2)->text(), QString("Thomas Berger"));
        QCOMPARE(t->item(2, 7)->text(), QString("30 min"));
        // Rows 1 and 3 both need patient 77, yet one request serves both.
        QCOMPARE(sent("GET", "/pat/77").size(), 1); // read once per fill
        // The buttons sit in a widget in column 8 and are found by their object name.
        auto* edit = t->cellWidget(0, 8)->findChild<QPushButton*>("editButton");
        QCOMPARE(edit->toolTip(), QString("Hausbesuch bearbeiten"));
    }

    // Three creations in a row: visit and task succeed, the visit succeeds but its task is
    // refused, and finally the visit itself is refused.
    void createThenTask()
    {
        server.on("GET", "home-visits", Reply::json(QJsonArray{}));
        // One answer per creation. The ids 42 and 43 decide which of the two task routes below is
        // asked next.
        server.on("POST", "home-visits").sequence({Reply::json(QJsonObject{{"id", 42}}, 201), Reply::json(QJsonObject{{"id", 43}}, 201),
                                                   Reply::error(500, "kaputt")});
        server.on("POST", "home-visits/42/todo-task", Reply::json(QJsonObject{{"task_id", 1}}));
        server.on("POST", "home-visits/43/todo-task", Reply::error(500, "Aufgabenliste voll"));
        HomeVisitWindow w;
        QVERIFY(QSignalSpy(&w, &HomeVisitWindow::loaded).wait(10000)); // read on a worker
        fill_dialog("Rezept", " Ramipril 5 mg ");
        // Returns before the worker has finished, hence the waiting checks that follow.
        w.create_visit();
        // The visit is made on a worker, its task after it: the list is back at once.
        QTRY_COMPARE_WITH_TIMEOUT(sent("POST", "/home-visits").size(), 2, 10000);
        // Three reads in all: the first load, one before the write and the reload after it.
        QTRY_COMPARE_WITH_TIMEOUT(sent("GET", "/home-visits").size(), 3, 10000); // the looks before the writes too
        const QList<RecordedRequest> posts = sent("POST", "/home-visits");
        QCOMPARE(posts.size(), 2);
        QCOMPARE(posts[0].path, QString("/home-visits"));
        // The patient number is sent as text.
        QCOMPARE(posts[0].json.object().value("patient_number"), QJsonValue("1001"));
        QCOMPARE(posts[0].json.object().value("needs_check"), QJsonValue(true));
        QCOMPARE(posts[1].path, QString("/home-visits/42/todo-task"));
        // The spaces around the details typed in fill_dialog() are gone.
        QCOMPARE(posts[1].json.object(), (QJsonObject{{"todo_status", "Rezept"}, {"details", "Ramipril 5 mg"}}));
        QCOMPARE(asked.last().text, QString("Hausbesuch wurde erfolgreich erstellt."));
        QCOMPARE(asked.last().title, QString("Erfolg"));
        QCOMPARE(sent("GET", "/home-visits").size(), 3); // read before the write, reloaded

        // A refused task only warns; the visit stays saved.
        asked.clear();
        // The hook is still installed, and as this is a new dialog without the mark it is filled
        // once more. The visit gets id 43.
        w.create_visit();
        // The success message and then the warning about the task, which contains the server's own
        // error text.
        QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 2, 10000);
        QCOMPARE(asked[0].text, QString("Hausbesuch wurde erfolgreich erstellt."));
        QCOMPARE(asked[1].title, QString("Rezeption"));
        QCOMPARE(asked[1].text, QString("Aufgabe an die Rezeption nicht gesendet:\nAufgabenliste voll"));

        // Without a ToDo no task; a refused POST warns and opens the dialog
        // again with what was typed.
        asked.clear();
        // The counts below start at zero, without the requests of the first two creations.
        server.clearLog();
        fill_dialog(QString(), QString());
        w.create_visit();
        // The reopening comes after the warning, so once it has happened the earlier steps can be
        // checked without waiting.
        QTRY_COMPARE_WITH_TIMEOUT(reopened_with, QString("Kontrolle"), 10000);
        // The prefix would also match a task request, so a count of 1 shows that none was sent.
        QCOMPARE(sent("POST", "/home-visits").size(), 1);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].text, QString("Server hat keinen Erfolg zurückgegeben."));
        QCOMPARE(reopened_with, QString("Kontrolle"));
        QCOMPARE(sent("GET", "/home-visits").size(), 1); // the look before the write; no reload
    }

    // Edits a visit once with success and once against a refusal, then deletes it: declined by the
    // user, refused by the server and finally done.
    void editAndDelete()
    {
        server.on("GET", "home-visits",
                  Reply::json(QJsonArray{visit(7, kToday, "08:00", 2, {{"patient_number", "1001"}, {"todo_status", "Rezept"}})}));
        // The first answer of each sequence belongs to the first attempt: the edit succeeds and
        // then fails, while the delete fails and then succeeds with an empty 204.
        server.on("PATCH", "home-visits/7").sequence({Reply::json(QJsonObject{}), Reply::error(500, "kaputt")});
        server.on("DELETE", "home-visits/7").sequence({Reply::error(500, "kaputt"), Reply::raw(QByteArray(), "application/json", 204)});
        HomeVisitWindow w;
        QVERIFY(QSignalSpy(&w, &HomeVisitWindow::loaded).wait(10000)); // read on a worker
        // The ToDo stays "Rezept"; the notes change.
        dialogs::set_modal_hook([](QDialog* d) {
            auto* dialog = qobject_cast<HomeVisitDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            // Open again after a save that failed (on what was typed): the user gives up.
            if (dialog->notes_field()->toPlainText() == "Schlüssel beim Nachbarn") {
                reopened_with = dialog->notes_field()->toPlainText();
                return int(QDialog::Rejected);
            }
            // The list route keeps returning the visit without notes, so the second edit starts
            // empty again and the hook fills it anew instead of taking it for a reopening.
            dialog->notes_field()->setPlainText("Schlüssel beim Nachbarn");
            dialog->save();
            return dialog->result();
        });
        w.table()->cellWidget(0, 8)->findChild<QPushButton*>("editButton")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!asked.isEmpty(), 10000); // saved on a worker
        // By now the success message has appeared, so the request is already in the log.
        const QList<RecordedRequest> patches = sent("PATCH", "/home-visits/7");
        QCOMPARE(patches.size(), 1);
        // Only what was changed: a colleague's other changes stay.
        QCOMPARE(patches[0].json.object(), (QJsonObject{{"notes", "Schlüssel beim Nachbarn"}}));
        QCOMPARE(sent("POST", "/home-visits/7/todo-task").size(), 0); // unchanged ToDo: no task
        QCOMPARE(asked.last().text, QString("Hausbesuch wurde aktualisiert."));

        // A refused save keeps the dialog with what was typed.
        asked.clear();
        // The hook writes this only when a dialog comes back, so an old value would end the wait
        // below too early.
        reopened_with.clear();
        w.table()->cellWidget(0, 8)->findChild<QPushButton*>("editButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(reopened_with, QString("Schlüssel beim Nachbarn"), 10000);
        QCOMPARE(asked.last().text, QString("Server hat keinen Erfolg zurückgegeben."));
        QCOMPARE(reopened_with, QString("Schlüssel beim Nachbarn"));

        asked.clear();
        // Declining the question must stop the delete before any request is sent.
        answer = QMessageBox::No;
        w.table()->cellWidget(0, 8)->findChild<QPushButton*>("deleteButton")->click();
        QCOMPARE(sent("DELETE", "/home-visits").size(), 0);
        answer = QMessageBox::Yes;
        w.table()->cellWidget(0, 8)->findChild<QPushButton*>("deleteButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(asked.last().text, QString("Hausbesuch wurde nicht gelöscht."), 10000);
        // The button may be destroyed when the list reloads after the delete; the QPointer then
        // becomes null instead of dangling.
        QPointer<QPushButton> remove = w.table()->cellWidget(0, 8)->findChild<QPushButton*>("deleteButton");
        remove->click();
        QVERIFY(!remove->isEnabled()); // off while the delete runs: a second click sends nothing
        QTRY_COMPARE_WITH_TIMEOUT(asked.last().text, QString("Hausbesuch wurde gelöscht."), 10000);
        // The first message since the last clear is the question that was answered with No.
        QCOMPARE(asked[0].title, QString("Hausbesuch löschen"));
        QCOMPARE(asked[0].text, QString("Möchten Sie den Hausbesuch wirklich löschen?"));
        // The refused and the successful attempt; the declined one sent nothing.
        QCOMPARE(sent("DELETE", "/home-visits/7").size(), 2);
    }

    // The dialog's data contains keys that the stored visit lacks, such as needs_check. Saving
    // without an edit must still not count them as a change, so there is no request and no success
    // message.
    void editWithoutAChangeClaimsNothing()
    {
        server.on("GET", "home-visits", Reply::json(QJsonArray{visit(7, kToday, "08:00", 2, {{"patient_number", "1001"}})}));
        HomeVisitWindow w;
        QVERIFY(QSignalSpy(&w, &HomeVisitWindow::loaded).wait(10000)); // read on a worker
        // Counts openings. The post-increment lets the first through to save() and rejects later
        // ones, which keeps a reopening dialog from looping.
        int opened = 0;
        dialogs::set_modal_hook([&opened](QDialog* d) {
            auto* dialog = qobject_cast<HomeVisitDialog*>(d);
            if (!dialog || opened++)
                return int(QDialog::Rejected);
            dialog->save();
            return dialog->result();
        });
        asked.clear();
        server.clearLog();
        w.table()->cellWidget(0, 8)->findChild<QPushButton*>("editButton")->click();
        QCOMPARE(opened, 1);
        QCOMPARE(sent("PATCH", "/home-visits/7").size(), 0);
        // last() must not be called on an empty list, so the text is built only when there is a
        // message to show.
        QVERIFY2(asked.isEmpty(), asked.isEmpty() ? "" : qPrintable(asked.last().text));
    }

    // Creates visits for a whole group with mixed results, then checks that a run without any
    // success leaves the dialog open.
    void groupVisits()
    {
        server.on("GET", "patient-groups", Reply::json(QJsonArray{QJsonObject{{"id", 1}, {"name", "Seniorenheim"}},
                                                                  QJsonObject{{"id", 2}, {"name", "Leer"}}}));
        // Only Eva has an address and a last visit, so just one "Letzter Besuch" line may appear.
        server.on("GET", "patient-groups/1/patients",
                  Reply::json(QJsonArray{QJsonObject{{"patnum", 11}, {"name", "A"}, {"prename", "Eva"}, {"street", "Weg 1"},
                                                     {"location", "Bonn"}, {"last_visit_date", "2026-11-20"}},
                                         QJsonObject{{"patnum", 12}, {"name", "B"}, {"prename", "Udo"}},
                                         QJsonObject{{"patnum", 13}, {"name", "C"}, {"prename", "Ina"}}}));
        server.on("GET", "patient-groups/2/patients", Reply::json(QJsonArray{}));
        // One answer for each of the three members: created, failed, created. The fourth would be
        // used only by a surplus request, which the count of 3 below rules out.
        server.on("POST", "home-visits").sequence({Reply::json(QJsonObject{{"id", 1}}), Reply::error(500, "x"),
                                                   Reply::json(QJsonObject{{"id", 3}}), Reply::error(500, "x")});
        GroupVisitDialog d;
        QCOMPARE(d.windowTitle(), QString("Gruppen-Hausbesuch erstellen"));
        QCOMPARE(d.doctor_choice()->currentText(), QString("Thomas Berger"));
        // Index 0 is not a group: index 2 is "Leer", the group without patients, and index 1 is
        // "Seniorenheim".
        d.group_choice()->setCurrentIndex(2);
        QCOMPARE(d.status_line()->text(), QString("Keine Patienten in dieser Gruppe."));
        d.group_choice()->setCurrentIndex(1);
        QCOMPARE(d.status_line()->text(), QString("3 Patient(en) in dieser Gruppe"));
        // The boxes start ticked, since the first successful create() below sends all three
        // members without any being touched.
        QCOMPARE(d.member_boxes().size(), 3);
        QCOMPARE(d.member_boxes()[0]->text(), QString("Eva A (Nr. 11)"));
        QStringList lines;
        for (QLabel* l : d.findChildren<QLabel*>())
            if (l->text().startsWith("Letzter Besuch"))
                lines << l->text();
        QCOMPARE(lines, QStringList{"Letzter Besuch: 20.11.2026"});
        // Stops with a warning because there is no reason yet.
        d.create();
        QCOMPARE(asked.last().text, QString("Bitte geben Sie einen Grund an."));
        d.reason_field()->setText("Grippeimpfung");
        d.todo_choice()->setCurrentIndex(d.todo_choice()->findData("Impfung"));
        // Switches from the logged-in doctor to Weber; the posted doctor_id 3 and names must
        // follow.
        d.doctor_choice()->setCurrentIndex(1);
        asked.clear();
        d.create();
        // create() returns while the worker is still posting, and the dialog reports itself busy
        // meanwhile.
        QVERIFY(d.busy());
        QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, 10000); // made on a worker
        QCOMPARE(asked[0].title, QString("Gruppen-Hausbesuche"));
        QCOMPARE(asked[0].text, QString("2 Hausbesuch(e) erfolgreich erstellt.\n1 Fehler aufgetreten."));
        // One created visit is enough to accept the dialog, even though another failed.
        QCOMPARE(d.result(), int(QDialog::Accepted));
        const QList<RecordedRequest> posts = sent("POST", "/home-visits");
        QCOMPARE(posts.size(), 3);
        // Compares the whole object, so extra keys such as a time, notes or a duration would fail
        // here.
        QCOMPARE(posts[0].json.object(),
                 (QJsonObject{{"patient_number", "11"}, {"patient_name", "A"}, {"patient_prename", "Eva"},
                              {"patient_street", "Weg 1"}, {"patient_location", "Bonn"}, {"doctor_id", 3},
                              {"doctor_prename", "Anna Maria"}, {"doctor_name", "Weber"}, {"visit_date", "2026-12-16"},
                              {"reason", "Grippeimpfung"}, {"status", "Geplant"}, {"priority", "Normal"},
                              {"todo_status", "Impfung"}, {"needs_check", true}}));
        QCOMPARE(sent("POST", "/home-visits/").size(), 0); // no reception task for groups

        // All failing: the dialog stays open.
        server.on("POST", "home-visits", Reply::error(500, "x"));
        GroupVisitDialog e;
        e.group_choice()->setCurrentIndex(1);
        e.reason_field()->setText("Kontrolle");
        // Leaves only the first member ticked, which gives one failure and no success.
        for (QCheckBox* b : e.member_boxes().mid(1))
            b->setChecked(false);
        asked.clear();
        e.create();
        QTRY_VERIFY_WITH_TIMEOUT(!asked.isEmpty(), 10000);
        QCOMPARE(asked[0].text, QString("0 Hausbesuch(e) erfolgreich erstellt.\n1 Fehler aufgetreten."));
        // With nothing created the dialog is not accepted, and it can be used again right below.
        QCOMPARE(e.result(), int(QDialog::Rejected));
        // With no member left, create() has to warn before it sends anything; the message is there
        // as soon as the call returns.
        for (QCheckBox* b : e.member_boxes())
            b->setChecked(false);
        e.create();
        QCOMPARE(asked.last().text, QString("Bitte wählen Sie mindestens einen Patienten aus."));
    }
};

// Gives this test class its own main() with an application object, so it is built as a program
// separate from the dialog tests.
QTEST_MAIN(TestHomeVisitWindow)
#include "test_homevisit_window.moc"
