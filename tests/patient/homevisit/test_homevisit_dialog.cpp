/*
 * Drives HomeVisitDialog through its accessors against a local fake HTTP server and checks what it
 * shows, which requests it sends and what data it hands back. A fixed clock, an in-memory secret
 * store and a message hook replace the outside world, so dates are predictable and no message box
 * blocks a run. Before each test the configuration, the routes, the request log and the registry
 * are set afresh; after it the workers must become idle, so that a late search cannot meet the
 * next test's routes. Data functions supply the rows for the searches, the plan line and the
 * edited records.
 */
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "patient/homevisit/homevisit_dialog.h"
#include "patient/overview/rezept_picker.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimeEdit>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

// visitData_data puts QJsonObject values into test columns, and QTest needs a metatype for a
// column's type.
Q_DECLARE_METATYPE(QJsonObject)

namespace {

// The differing role spelling ("arzt", "Arzt") and the spaces around "Anna Maria" are deliberate
// input: building() expects two doctors and a trimmed name. The order matters too, since tests
// pick doctors by index: 0 is Berger (id 2), 1 is Weber (id 3).
const QJsonArray kUsers{
    QJsonObject{{"id", 2}, {"username", "arzt"}, {"prename", "Thomas"}, {"name", "Berger"}, {"role", "arzt"}},
    QJsonObject{{"id", 3}, {"username", "weber"}, {"prename", " Anna Maria "}, {"name", "Weber"}, {"role", "Arzt"}},
    QJsonObject{{"id", 4}, {"username", "mfa"}, {"prename", "Julia"}, {"name", "Schneider"}, {"role", "mfa"}}};

// Two Monday windows: one for every doctor, one for Dr. Weber.
const QJsonObject kSettings{{"home_visit_slots",
                             QJsonArray{QJsonObject{{"start", "12:00"}, {"end", "14:00"}, {"days", "Mo, Mi"},
                                                    {"doctor_id", QJsonValue()}},
                                        QJsonObject{{"start", "16:00"}, {"end", "17:30"}, {"days", "Mo"}, {"doctor_id", 3}}}}};

// One day before the fixed clock's today, a Tuesday. Tests pass it to the constructor explicitly,
// and adding 7 or 14 days lands on a Monday again.
const QDate kMonday(2026, 12, 14);

// Stands in for the calendar's free-slot dialog.
class SlotSpy : public QDialog {
public:
    using QDialog::QDialog;
    // The arguments the registry factory received, kept so that freeSlotApplied() can check them
    // after the click.
    QVariantMap args;
};

} // namespace

// QTest creates one object for the whole run, so these members carry over from test to test;
// init() resets the ones that tests change.
class TestHomeVisitDialog : public QObject {
    Q_OBJECT

    FakeServer server;
    // The default visit date and the earliest day for the free-slot search both follow from this
    // date.
    FixedClock fixed{QDateTime(QDate(2026, 12, 15), QTime(9, 0))};
    // Filled by the message hook in the order the messages appear, which saveWarnsInOrder() relies
    // on.
    QList<msg::Request> asked;
    // The body of the calendar/appointments answer. The route reads it when a request arrives, so
    // a test may set it after init() has registered the route.
    QJsonArray appointments;

    // Counts logged requests by path prefix. Logged paths begin with a slash, although the routes
    // are registered without one.
    int requests_to(const QString& prefix) const
    {
        int n = 0;
        // The bool from startsWith adds 0 or 1.
        for (const RecordedRequest& r : server.requests())
            n += r.path.startsWith(prefix);
        return n;
    }

private Q_SLOTS:
    // The server must be running before the first init(), which reads its base URL.
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        set_clock(&fixed);
        // Recording and answering Ok at once keeps a warning from waiting for a click that no one
        // makes.
        msg::set_hook([this](const msg::Request& r) {
            asked << r;
            return QMessageBox::Ok;
        });
    }

    // The clock is a member of this object, so the global pointer to it has to go before the
    // object is destroyed.
    void cleanupTestCase() { set_clock(nullptr); }

    // Runs before every data row as well as before every plain test, so each search or plan row
    // starts with an empty log and the standard routes.
    void init()
    {
        config::reset_for_tests();
        // An answer remembered from an earlier test would hide the routes set below.
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        // The id is text here but a number in kUsers, and the role is spelt differently;
        // building() still expects this user to be the preselected doctor.
        config::set_user(QJsonObject{{"id", "2"}, {"username", "arzt"}, {"role", "Arzt"}});
        set_interval_override("servcon.REQUEST_TIMEOUT", 2000);
        server.resetRoutes();
        server.clearLog();
        asked.clear();
        appointments = {};
        server.on("GET", "users/all", Reply::json(kUsers));
        server.on("GET", "settings/calendar/1", Reply::json(kSettings));
        // A function instead of a fixed reply, so that each request gets the current value of
        // appointments.
        server.on("GET", "calendar/appointments",
                  [this](const RecordedRequest&) { return Reply::json(appointments); });
        // The answer carries no patnum. The number "123" that search() expects must therefore come
        // from the text that was searched.
        server.on("GET", "patientnum/123",
                  Reply::json(QJsonObject{{"name", "Roth"}, {"prename", "Ida"}, {"birthday", "1970-01-01"},
                                          {"street", "Ring 2"}, {"location", "Köln"}}));
        // An empty object means that the number is unknown, which sends the dialog on to the
        // search by name.
        server.on("GET", "patientnum/999", Reply::json(QJsonObject{}));
        server.on("GET", "pat/Roth", Reply::json(QJsonArray{QJsonObject{{"patnum", 123}, {"name", "Roth"}, {"prename", "Ida"}},
                                                             QJsonObject{{"patnum", 124}, {"name", "Roth"}, {"prename", "Max"}}}));
        server.on("GET", "pat/999", Reply::json(QJsonArray{}));
        server.on("GET", "pat/Fehler", Reply::error(500, "kaputt"));
        server.on("GET", "patientnum/777", Reply::raw("<html>Anmeldung</html>", "text/html"));
        // The dot matches the question mark of the decoded path "a/b?c"; written as itself, a
        // question mark would be a quantifier in the pattern.
        server.onRegex("GET", "pat/a/b.c").reply(Reply::json(QJsonArray{QJsonObject{{"patnum", 5}, {"name", "B"}}}));
        // Without a registered free-slot dialog the button stays disabled, which building()
        // checks; freeSlotApplied() registers its own.
        Registry::instance().clear();
    }

    // A worker still running after five seconds fails the test here, where its cause can still be
    // told.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5))); }

    // Checks the state straight after construction, so users and settings have to be read before
    // the constructor returns.
    void building()
    {
        HomeVisitDialog d(nullptr);
        QCOMPARE(d.windowTitle(), QString("Hausbesuch erstellen"));
        QCOMPARE(d.doctor_choice()->count(), 2);
        QCOMPARE(d.doctor_choice()->itemText(1), QString("Anna Maria Weber"));
        QCOMPARE(d.doctor_choice()->currentText(), QString("Thomas Berger")); // the logged-in doctor
        QCOMPARE(d.date_field()->date(), QDate(2026, 12, 15));
        QVERIFY(!d.time_box()->isChecked());
        QVERIFY(!d.time_field()->isEnabled());
        QVERIFY(!d.free_slot_button()->isEnabled()); // no calendar yet
        QCOMPARE(d.patient_line()->text(), QString("Kein Patient ausgewählt"));
        QCOMPARE(d.todo_choice()->itemText(0), QString("-- Kein ToDo --"));
        QCOMPARE(d.todo_choice()->count(), 11);
        QVERIFY(!d.send_box()->isEnabled());
        QVERIFY(!d.details_field()->isEnabled());
        QCOMPARE(d.priority_choice()->currentData().toString(), QString("Normal"));
        QCOMPARE(d.duration_field()->value(), 30);

        // A time handed to the constructor ticks the time box, in contrast to the plan's suggested
        // time, which leaves it off.
        HomeVisitDialog preset(nullptr, {}, "create", kMonday, QTime(9, 15));
        QVERIFY(preset.time_box()->isChecked());
        QCOMPARE(preset.time_field()->time(), QTime(9, 15));

        // The calendar's own settings come from the parent.
        QWidget calendar;
        // The list of windows is empty on purpose: even empty settings from the parent count as
        // settings and must not lead to a request.
        calendar.setProperty("calendar_settings", QVariant(QJsonObject{{"home_visit_slots", QJsonArray{}}}));
        // Drops the settings requests of the two dialogs above, so the count below belongs to
        // from_calendar alone.
        server.clearLog();
        HomeVisitDialog from_calendar(&calendar);
        QCOMPARE(requests_to("/settings/calendar"), 0);
    }

    // Each row gives the typed text, the resulting line, the number of hits, the patient chosen
    // without a click and the raw path of the last patient request. Exactly one hit is chosen at
    // once; two hits wait for the user.
    void search_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("entries"); // besides the placeholder
        QTest::addColumn<QString>("patnum"); // chosen at once
        QTest::addColumn<QByteArray>("path"); // the last request, raw
        // Two characters are below the minimum of three, so no request goes out and the path stays
        // empty.
        QTest::newRow("two characters") << "12" << "Mindestens 3 Zeichen eingeben" << 0 << "" << QByteArray();
        // The birthday 1970-01-01 from the answer appears as 01.01.1970.
        QTest::newRow("a number") << "123" << "✓ Ausgewählt: Ida Roth (geb. 01.01.1970) - Nr. 123" << 1 << "123"
                                  << QByteArray("/patientnum/123");
        QTest::newRow("a name") << "Roth" << "2 Patient(en) gefunden - bitte auswählen" << 2 << "" << QByteArray("/pat/Roth");
        // /patientnum/999 answers with an empty object, then /pat/999 with an empty list, so the
        // name search is the last request.
        QTest::newRow("unknown number, then by name") << "999" << "Kein Patient gefunden" << 0 << "" << QByteArray("/pat/999");
        QTest::newRow("failed search") << "Fehler" << "Fehler bei der Suche - Server-Problem" << 0 << ""
                                       << QByteArray("/pat/Fehler");
        // A proxy's page on the number is no unknown patient: no name search follows.
        QTest::newRow("number answered by a proxy") << "777" << "Fehler bei der Suche - Server-Problem" << 0 << ""
                                                    << QByteArray("/patientnum/777");
        // Slash and question mark must be percent-encoded, or the text would split into two
        // segments and a query. The hit has neither first name nor birthday: the name shows as "B"
        // without a leading space and the brackets keep "geb. ".
        QTest::newRow("one segment") << "a/b?c" << "✓ Ausgewählt: B (geb. ) - Nr. 5" << 1 << "5"
                                     << QByteArray("/pat/a%2Fb%3Fc");
    }
    void search()
    {
        QFETCH(QString, text);
        QFETCH(QString, line);
        QFETCH(int, entries);
        QFETCH(QString, patnum);
        QFETCH(QByteArray, path);
        HomeVisitDialog d(nullptr);
        // Forgets the requests made while the dialog was being built.
        server.clearLog();
        d.search_field()->setText(text);
        QTRY_COMPARE_WITH_TIMEOUT(d.patient_line()->text(), line, 10000); // the search runs on a worker
        // The placeholder takes index 0, so n hits give n + 1 entries.
        QCOMPARE(d.patient_choice()->count(), entries + 1);
        QCOMPARE(d.patient_choice()->itemText(0), QString("--- Bitte wählen ---"));
        // Going through QVariant compares numeric and textual patient numbers alike, and gives an
        // empty string when no patient is chosen.
        QCOMPARE(d.patient().value("patnum").toVariant().toString(), patnum);
        // The plan line reads on its own; the search's last request is the one asked.
        QByteArray last;
        // The prefix covers both /patientnum/ and /pat/, so the loop ends with whichever was asked
        // last.
        for (const RecordedRequest& r : server.requests())
            if (r.rawPath.startsWith("/pat"))
                last = r.rawPath;
        QCOMPARE(last, path);
        if (entries == 2) {
            QCOMPARE(d.patient_choice()->itemText(2), QString("Max Roth (geb. ) - Nr. 124"));
            d.patient_choice()->setCurrentIndex(2);
            // setCurrentIndex() does not emit activated, which Qt reserves for a choice by the
            // user, so the test emits it by hand. Index 2 is the second hit, Max Roth.
            QMetaObject::invokeMethod(d.patient_choice(), "activated", Q_ARG(int, 2));
            QCOMPARE(d.patient().value("patnum").toInt(), 124);
            QCOMPARE(d.patient_line()->text(), QString("✓ Ausgewählt: Max Roth (geb. ) - Nr. 124"));
        }
    }

    // The doctor column holds the index in the combo box, not the user id: 1 is Weber, whose id is
    // 3.
    void planLine_data()
    {
        QTest::addColumn<QDate>("day");
        QTest::addColumn<int>("doctor");
        QTest::addColumn<QJsonArray>("absences");
        QTest::addColumn<QString>("line");
        // The first window has a null doctor_id and applies to every doctor; the second belongs to
        // id 3 and appears for Weber only.
        const QString both = "Hausbesuchszeit laut Plan: 12:00–14:00, 16:00–17:30";
        // The start is a timestamp and the end a plain date, so both forms must be understood. The
        // end day counts as absent, and so does an absence that is merely requested.
        const QJsonObject away{{"is_vacation", true}, {"user", "weber"}, {"start_date", "2026-12-13T00:00:00Z"},
                               {"end_date", "2026-12-14"}, {"vacation_type", "Urlaub"}, {"absence_status", "Beantragt"}};
        // Differs only in its status: a refused absence gives no warning.
        QJsonObject refused = away;
        refused["absence_status"] = "Abgelehnt";
        QJsonObject other = away;
        other["user"] = "arzt";
        // Without a vacation_type the title supplies the text in brackets.
        QJsonObject titled = away;
        titled.remove("vacation_type");
        titled["title"] = "Fortbildung";
        QTest::newRow("Monday, the doctor with a window") << kMonday << 1 << QJsonArray{} << both;
        QTest::newRow("Monday, another doctor") << kMonday << 0 << QJsonArray{}
                                                << "Hausbesuchszeit laut Plan: 12:00–14:00";
        // Neither "Mo, Mi" nor "Mo" includes Tuesday, so the line is empty.
        QTest::newRow("Tuesday") << kMonday.addDays(1) << 1 << QJsonArray{} << "";
        QTest::newRow("requested absence") << kMonday << 1 << QJsonArray{away}
                                           << "⚠ Der Arzt ist an diesem Tag abwesend (Urlaub).  ·  " + both;
        QTest::newRow("refused absence") << kMonday << 1 << QJsonArray{refused} << both;
        QTest::newRow("another user's absence") << kMonday << 1 << QJsonArray{other} << both;
        // Sunday 13 December is the absence's first day and has no windows, so the warning stands
        // alone without the separating dot.
        QTest::newRow("title when no type, no windows") << kMonday.addDays(-1) << 1 << QJsonArray{titled}
                                                        << "⚠ Der Arzt ist an diesem Tag abwesend (Fortbildung).";
    }
    void planLine()
    {
        QFETCH(QDate, day);
        QFETCH(int, doctor);
        QFETCH(QJsonArray, absences);
        QFETCH(QString, line);
        // Must be set before the dialog exists, because building it already schedules a read of
        // the appointments.
        appointments = absences;
        HomeVisitDialog d(nullptr, {}, "create", day);
        d.doctor_choice()->setCurrentIndex(doctor);
        // Called directly instead of waiting for the scheduled update; the label is compared right
        // after it returns.
        d.update_plan();
        QCOMPARE(d.plan_line()->text(), line);
        // The red colour and the warning sign go together: a line with windows only must not be
        // red.
        QCOMPARE(d.plan_line()->styleSheet().contains("#c0392b"), line.startsWith("⚠"));
        const RecordedRequest r = server.lastRequest();
        QCOMPARE(r.path, QString("/calendar/appointments"));
        // Start and end are the same day, so only the visit's own day is asked for.
        QCOMPARE(r.queryValue("start"), day.toString(Qt::ISODate));
        QCOMPARE(r.queryValue("end"), day.toString(Qt::ISODate));
        // In create mode an unticked time takes the first window's start.
        if (line.contains("12:00"))
            QCOMPARE(d.time_field()->time(), QTime(12, 0));
        // The filled-in time is just a suggestion. With the box off, get_visit_data() still
        // reports no time.
        QVERIFY(!d.time_box()->isChecked());
    }

    // Several changes made before the event loop runs again must end in a single request for the
    // final values.
    void planLineFollowsChangesOnce()
    {
        HomeVisitDialog d(nullptr, {}, "create", kMonday);
        QTRY_COMPARE(requests_to("/calendar/appointments"), 1); // 0 ms after building
        // Three changes in a row without returning to the event loop; the total may rise only from
        // 1 to 2.
        d.date_field()->setDate(kMonday.addDays(7));
        d.doctor_choice()->setCurrentIndex(1);
        d.date_field()->setDate(kMonday.addDays(14));
        QTRY_COMPARE(requests_to("/calendar/appointments"), 2);
        // Gives a surplus request time to arrive; without the wait the next check could pass too
        // early.
        QTest::qWait(400);
        QCOMPARE(requests_to("/calendar/appointments"), 2);
        // 14 December plus 14 days: the last date set wins, not the one between.
        QCOMPARE(server.lastRequest().queryValue("start"), QString("2026-12-28"));

        // A failed read leaves the line without warning.
        server.on("GET", "calendar/appointments", Reply::error(500, "kaputt"));
        // The windows come from the settings, so they remain although the appointments cannot be
        // read; 28 December is a Monday and Weber is chosen, hence both windows.
        d.update_plan();
        QCOMPARE(d.plan_line()->text(), QString("Hausbesuchszeit laut Plan: 12:00–14:00, 16:00–17:30"));
    }

    void visitData_data()
    {
        QTest::addColumn<QJsonObject>("visit"); // edited; empty: a new one
        QTest::addColumn<QJsonObject>("expected"); // keys to compare
        // Padded reason, null notes and null duration show how the dialog normalises a stored
        // record.
        const QJsonObject stored{{"id", 9},         {"patient_number", "77"},   {"patient_name", "Alt"},
                                 {"patient_prename", "Otto"}, {"patient_street", "Weg 1"}, {"patient_location", "Bonn"},
                                 {"doctor_id", 3},  {"visit_date", "2026-12-20"}, {"visit_time", "10:30"},
                                 {"reason", " Verband "}, {"notes", QJsonValue()},  {"status", "In Bearbeitung"},
                                 {"priority", "Hoch"}, {"estimated_duration", QJsonValue()}, {"todo_status", "Rezept"}};
        // Even untouched, the result differs from the record: the reason is trimmed, the null
        // duration becomes 30, the doctor's names are filled in for id 3, and needs_check is
        // added.
        QTest::newRow("edited, record's patient, unchanged")
            << stored
            << QJsonObject{{"patient_number", "77"},   {"patient_name", "Alt"},     {"patient_prename", "Otto"},
                           {"patient_street", "Weg 1"}, {"patient_location", "Bonn"}, {"doctor_id", 3},
                           {"doctor_prename", "Anna Maria"}, {"doctor_name", "Weber"}, {"visit_date", "2026-12-20"},
                           {"visit_time", "10:30"},     {"reason", "Verband"},       {"notes", QJsonValue()},
                           {"status", "In Bearbeitung"}, {"priority", "Hoch"},       {"estimated_duration", 30},
                           {"todo_status", "Rezept"},   {"needs_check", true}};
        // An empty visit_time has to come back as null, and a status the dialog does not know
        // falls back to "Geplant".
        QJsonObject unknown = stored;
        unknown["status"] = "Irgendwas";
        unknown["visit_time"] = "";
        unknown["estimated_duration"] = 45;
        unknown["todo_status"] = QJsonValue();
        QTest::newRow("unknown status keeps the first, no time")
            << unknown
            << QJsonObject{{"status", "Geplant"}, {"visit_time", QJsonValue()}, {"estimated_duration", 45},
                           {"todo_status", QJsonValue()}};
    }
    // The record brings name and number of its patient, so the line is complete at once without a
    // search.
    void visitData()
    {
        QFETCH(QJsonObject, visit);
        QFETCH(QJsonObject, expected);
        HomeVisitDialog d(nullptr, visit, "edit");
        QCOMPARE(d.windowTitle(), QString("Hausbesuch bearbeiten"));
        QCOMPARE(d.patient_line()->text(), QString("✓ Otto Alt – Nr. 77"));
        const QJsonObject data = d.get_visit_data();
        QVERIFY(!data.contains("id"));
        // Compares just the expected keys. A key absent from the data yields an undefined value,
        // which is not equal to null, so an expected null also requires the key to be there.
        for (auto it = expected.begin(); it != expected.end(); ++it)
            QVERIFY2(data.value(it.key()) == it.value(), qPrintable(it.key() + ": " + data.value(it.key()).toVariant().toString()));
    }

    void newVisitRules()
    {
        HomeVisitDialog d(nullptr, {}, "create", kMonday);
        // Puts 12:00 into the time field, the start of Monday's first window, while the time box
        // stays off.
        d.update_plan();
        d.search_field()->setText("123");
        QTRY_VERIFY_WITH_TIMEOUT(!d.patient().isEmpty(), 10000);
        d.reason_field()->setPlainText("Kontrolle");
        // Zero stands for no estimate and is reported as null.
        d.duration_field()->setValue(0);
        QJsonObject data = d.get_visit_data();
        QCOMPARE(data.value("estimated_duration"), QJsonValue());
        QCOMPARE(data.value("visit_time"), QJsonValue()); // the field shows 12:00, the box is off
        QCOMPARE(data.value("doctor_prename"), QJsonValue("Thomas"));
        QCOMPARE(data.value("patient_street"), QJsonValue("Ring 2"));
        QCOMPARE(data.value("todo_status"), QJsonValue());
        QVERIFY(!d.todo_request());

        d.todo_choice()->setCurrentIndex(d.todo_choice()->findData("Rezept"));
        QVERIFY(d.send_box()->isChecked());
        QVERIFY(d.details_field()->isEnabled());
        // The dialog is never shown, so isVisible() would be false in any case; isHidden() tells
        // whether the picker itself was hidden.
        QVERIFY(!d.picker()->isHidden());
        // Either state will do, because the worker may or may not have finished by now.
        QVERIFY(d.picker()->loading() || d.picker()->loaded_patnum()); // fetched in advance
        d.details_field()->setText("  Ramipril 5 mg N3 ");
        QCOMPARE(*d.todo_request(), std::make_pair(QString("Rezept"), QJsonValue("Ramipril 5 mg N3")));
        d.todo_choice()->setCurrentIndex(d.todo_choice()->findData("EKG"));
        QVERIFY(d.picker()->isHidden());
        // Empty details become null in the request, not an empty string.
        d.details_field()->clear();
        QCOMPARE(*d.todo_request(), std::make_pair(QString("EKG"), QJsonValue()));
        // Back at the placeholder there is nothing to send, so the box is both unticked and
        // disabled.
        d.todo_choice()->setCurrentIndex(0);
        QVERIFY(!d.todo_request());
        QVERIFY(!d.send_box()->isChecked());
        QVERIFY(!d.send_box()->isEnabled());
    }

    void editedToDoIsNotSentAgain()
    {
        const QJsonObject stored{{"patient_number", "123"}, {"doctor_id", 2}, {"visit_date", "2026-12-20"},
                                 {"reason", "x"}, {"todo_status", "Rezept"}};
        HomeVisitDialog d(nullptr, stored, "edit");
        QCOMPARE(d.todo_choice()->currentData().toString(), QString("Rezept"));
        QVERIFY(!d.send_box()->isChecked());
        QVERIFY(!d.todo_request());
        d.todo_choice()->setCurrentIndex(d.todo_choice()->findData("EKG"));
        QVERIFY(d.send_box()->isChecked());
        d.todo_choice()->setCurrentIndex(d.todo_choice()->findData("Rezept"));
        QVERIFY(!d.send_box()->isChecked());
        QCOMPARE(d.patient().value("patnum").toString(), QString("123")); // found by the search
    }

    // save() stops at the first thing it lacks: patient, then doctor, then reason. The first call
    // lacks all three but reports just the patient.
    void saveWarnsInOrder()
    {
        // With no users there is no doctor to choose, which lets the second save() reach the
        // doctor warning.
        server.on("GET", "users/all", Reply::json(QJsonArray{}));
        HomeVisitDialog d(nullptr);
        d.save();
        d.search_field()->setText("123");
        QTRY_VERIFY_WITH_TIMEOUT(!d.patient().isEmpty(), 10000);
        d.save();
        QCOMPARE(d.result(), int(QDialog::Rejected));
        // The doctors are read while a dialog is built, so the route changes first and a second
        // dialog picks them up.
        server.on("GET", "users/all", Reply::json(kUsers));
        HomeVisitDialog e(nullptr);
        e.search_field()->setText("123");
        QTRY_VERIFY_WITH_TIMEOUT(!e.patient().isEmpty(), 10000);
        // A reason of spaces counts as none.
        e.reason_field()->setPlainText("   ");
        e.save();
        QCOMPARE(e.result(), int(QDialog::Rejected));
        e.reason_field()->setPlainText("Kontrolle");
        e.save();
        QCOMPARE(e.result(), int(QDialog::Accepted));
        QStringList texts;
        for (const msg::Request& r : std::as_const(asked))
            texts << r.title + ": " + r.text;
        // Exactly three messages: the final, successful save() adds none.
        QCOMPARE(texts, (QStringList{"Fehler: Bitte wählen Sie einen Patienten aus.",
                                     "Fehler: Bitte wählen Sie einen Arzt aus.", "Fehler: Bitte geben Sie einen Grund an."}));
    }

    void freeSlotApplied()
    {
        SlotSpy* spy = nullptr;
        // Registered before the dialog is built, as the button is expected to be enabled right
        // after construction.
        Registry::instance().add(Host::Window, keys::window::kFreeSlotDialog, [&spy](QWidget* parent, const QVariantMap& a) {
            spy = new SlotSpy(parent);
            spy->args = a;
            // Start, end and username of the chosen slot. "weber" differs from the doctor selected
            // so far, so the dialog has to switch doctors as well.
            spy->setProperty("result_slot", QVariantList{QDateTime(QDate(2026, 12, 21), QTime(16, 30)),
                                                         QDateTime(QDate(2026, 12, 21), QTime(17, 0)), "weber"});
            return spy;
        });
        // Accepts the dialog straight away instead of running it modally, which would block the
        // test.
        dialogs::set_modal_hook([](QDialog* dialog) {
            dialog->accept();
            return int(QDialog::Accepted);
        });
        // Two weeks before the fixed today, so first_day has to move up to 15 December.
        HomeVisitDialog d(nullptr, {}, "create", QDate(2026, 12, 1));
        QVERIFY(d.free_slot_button()->isEnabled());
        d.search_field()->setText("123");
        QTRY_VERIFY_WITH_TIMEOUT(!d.patient().isEmpty(), 10000);
        // A search needs some length, so 0 is passed on as 30, whereas get_visit_data() turns it
        // into null.
        d.duration_field()->setValue(0);
        d.free_slot_button()->click();
        // Removed before the checks, because a failing check leaves the function at once and the
        // global hook would stay set.
        dialogs::set_modal_hook(nullptr);
        QVERIFY(spy);
        QCOMPARE(spy->args.value("user").toString(), QString("arzt"));
        QCOMPARE(spy->args.value("duration").toInt(), 30);
        QCOMPARE(spy->args.value("first_day").toDate(), QDate(2026, 12, 15)); // not before today
        QCOMPARE(spy->args.value("kind").toString(), QString("home_visit"));
        QCOMPARE(spy->args.value("patient_number").toString(), QString("123"));
        // The two doctors; the mfa user is not offered.
        QCOMPARE(spy->args.value("users").toList().size(), 2);
        QCOMPARE(spy->windowTitle(), QString("Freie Zeit für den Hausbesuch"));
        QCOMPARE(d.doctor_choice()->currentText(), QString("Anna Maria Weber"));
        QCOMPARE(d.date_field()->date(), QDate(2026, 12, 21));
        QVERIFY(d.time_box()->isChecked());
        QCOMPARE(d.time_field()->time(), QTime(16, 30));
    }
};

// Supplies main() with an application object, which widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestHomeVisitDialog)
#include "test_homevisit_dialog.moc"
