/*
 * Drives the appointment dialog without showing it and checks what it preselects, how its fields
 * move one another, what it refuses and which record it hands back. The dialog gets its users from
 * the fake calendar or, when built without one, from a local fake server; the time comes from a
 * fixed clock. Message boxes go to a hook that records them and answers at once, so no test waits
 * for a click. Clock, hook and server are set up once, while configuration, routes and recorded
 * messages are renewed before each test and data row. Tests therefore prepare the user, settings
 * and extra routes first and build the dialog afterwards.
 */
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "organisation/booking/appointment_dialog.h"
#include "organisation/booking/patient_picker.h"
#include "organisation/calendar/calendar_writer.h"
#include "tests/support/fakeserver.h"

#include <optional>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QJsonArray>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <QTest>

#include <ctime>

using namespace quendal;
using namespace quendal::booking;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// The order matters: the choice lists the active users in this order, and "first doctor" means
// berger because he comes before weber. The role is spelled both "Arzt" and "arzt", id 5 is the
// only inactive user, and id 6 has neither name nor role, so its label falls back to the username.
const QJsonArray kUsers{
    QJsonObject{{"id", 4}, {"username", "mfa"}, {"prename", "Julia"}, {"name", "Schneider"}, {"role", "MFA"}},
    QJsonObject{{"id", 2}, {"username", "berger"}, {"prename", "Thomas"}, {"name", "Berger"}, {"role", "Arzt"}},
    QJsonObject{{"id", 3}, {"username", "weber"}, {"prename", "Anna"}, {"name", "Weber"}, {"role", "arzt"}},
    QJsonObject{{"id", 5}, {"username", "alt"}, {"prename", "Otto"}, {"name", "Alt"}, {"role", "arzt"}, {"is_active", false}},
    QJsonObject{{"id", 6}, {"username", "ohne"}}};

// Stands in for the calendar behind the dialog. It answers from memory, so a dialog built with it
// has its users without a request, and saving reports success immediately.
class FakeCalendar : public CalendarAccess {
public:
    // Set by a test before it builds the dialog; init() empties it again so that templates don't
    // carry over to the next test.
    QJsonObject settings;
    QJsonObject calendar_settings() const override { return settings; }
    QJsonArray users_list() const override { return kUsers; }
    void save_appointment(const QJsonObject&, std::function<void(bool)> done) override { done(true); }
};

} // namespace

// QtTest runs the private slots in order of declaration. A slot with a partner ending in _data
// runs once per row of that partner, with init() before each row.
class TestAppointmentDialog : public QObject {
    Q_OBJECT

    FakeServer server;
    // A local time of 09:20, between two full hours, so that the default start of 10:00 is told
    // apart from the current time.
    FixedClock fixed{QDateTime(QDate(2026, 3, 2), QTime(9, 20))};
    // The messages raised since the last init(). Tests use it to prove that a warning came, or
    // that none did.
    QList<msg::Request> asked;
    FakeCalendar calendar;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        // Keeps the token that init() sets in memory. It has to be in place before the first
        // init(), which QtTest calls after this slot.
        set_secret_store(std::make_shared<MemorySecretStore>());
        // The clock is handed over as a pointer to a member, so cleanupTestCase() takes it back
        // before this object goes away.
        set_clock(&fixed);
        // Answering Ok right here lets _validate_and_accept() return to the test instead of
        // blocking in a modal box.
        msg::set_hook([this](const msg::Request& r) {
            asked << r;
            return QMessageBox::Ok;
        });
    }

    void cleanupTestCase() { set_clock(nullptr); }

    void init()
    {
        // The reset comes first, since the base URL, token and user set below would otherwise be
        // lost again.
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        // The id is text here but a number in kUsers. The tests identify the own entry by its
        // username, "mfa".
        config::set_user(QJsonObject{{"id", "4"}, {"username", "mfa"}, {"role", "MFA"}});
        set_interval_override("servcon.REQUEST_TIMEOUT", 2000);
        // Tests add routes of their own, such as the failing users/all in owner_kept(), so the
        // standard set is registered afresh each time.
        server.resetRoutes();
        server.clearLog();
        server.on("GET", "users/all", Reply::json(kUsers));
        server.on("GET", "groups/all", Reply::json(QJsonArray{QJsonObject{{"id", 8}, {"name", "Empfang"}}}));
        // The one patient the server knows; checks() looks it up through the picker.
        server.on("GET", "patientnum/1234", Reply::json(QJsonObject{{"name", "Roth"}, {"prename", "Ida"}}));
        asked.clear();
        calendar.settings = {};
    }

    void opening()
    {
        AppointmentDialog d(nullptr);
        QCOMPARE(d.windowTitle(), QString("Neuer Termin"));
        QCOMPARE(d.user_choice()->count(), 4); // the inactive user left out
        QCOMPARE(d.user_choice()->itemText(1), QString("Thomas Berger (Arzt)"));
        QCOMPARE(d.user_choice()->itemText(3), QString("ohne"));
        QCOMPARE(d.user_choice()->currentData().toString(), QString("mfa"));
        QVERIFY(!d.template_choice()); // no calendar, no templates
        QCOMPARE(d.start_date()->date(), QDate(2026, 3, 2));
        QCOMPARE(d.start_time()->time(), QTime(10, 0)); // the next full hour
        QCOMPARE(d.end_time()->time(), QTime(11, 0));
        QCOMPARE(d.group_list()->count(), 1);
        QVERIFY(!d.participants_group()->isChecked());
        // QJsonObject returns its keys sorted, hence the alphabetical list. A new appointment
        // carries no "id"; editing() shows that an existing one does.
        QCOMPARE(QJsonObject(d.get_data()).keys(),
                 (QStringList{"description", "end_date", "invited_groups", "invited_users", "is_all_day", "is_private",
                              "is_vacation", "patient_name", "patient_number", "start_date", "title", "user"}));

        // The preset is in UTC while the process runs on Berlin time, one hour ahead on this date.
        // The field still shows 14:30 and not 15:30: the dialog takes the date and time as written
        // and converts nothing.
        AppointmentDialog p(nullptr, AppointmentPreset::on(QDateTime(QDate(2026, 3, 4), QTime(14, 30), Qt::UTC)));
        QCOMPARE(p.start_time()->time(), QTime(14, 30));
        QCOMPARE(p.end_time()->time(), QTime(15, 30));
    }

    // Without a preset the start is the next full hour after now, at night
    // on the next day.
    void nextFullHour_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<QDateTime>("end");
        const auto at = [](int y, int mo, int d, int h, int mi) { return QDateTime(QDate(y, mo, d), QTime(h, mi)); };
        QTest::newRow("morning") << at(2026, 3, 2, 9, 20) << at(2026, 3, 2, 10, 0) << at(2026, 3, 2, 11, 0);
        // Exactly on the hour counts as past: 14:00 gives 15:00, not 14:00.
        QTest::newRow("on the hour") << at(2026, 3, 2, 14, 0) << at(2026, 3, 2, 15, 0) << at(2026, 3, 2, 16, 0);
        // Only the end crosses midnight here, so the end date must move to 3 March while the start
        // date stays.
        QTest::newRow("22:30") << at(2026, 3, 2, 22, 30) << at(2026, 3, 2, 23, 0) << at(2026, 3, 3, 0, 0);
        QTest::newRow("23:20") << at(2026, 3, 2, 23, 20) << at(2026, 3, 3, 0, 0) << at(2026, 3, 3, 1, 0);
        QTest::newRow("23:00") << at(2026, 3, 2, 23, 0) << at(2026, 3, 3, 0, 0) << at(2026, 3, 3, 1, 0);
        QTest::newRow("new year's eve") << at(2026, 12, 31, 23, 59) << at(2027, 1, 1, 0, 0) << at(2027, 1, 1, 1, 0);
        // 2028 is a leap year, so the hour after 23:05 on 29 February falls on 1 March.
        QTest::newRow("end of February") << at(2028, 2, 29, 23, 5) << at(2028, 3, 1, 0, 0) << at(2028, 3, 1, 1, 0);
    }
    void nextFullHour()
    {
        QFETCH(QDateTime, now);
        QFETCH(QDateTime, start);
        QFETCH(QDateTime, end);
        fixed.set(now);
        AppointmentDialog d(nullptr);
        // Put back before the comparisons, because a failing QCOMPARE leaves the function at once
        // and the later tests count on 09:20. The dialog has already read the clock while it was
        // built.
        fixed.set(QDateTime(QDate(2026, 3, 2), QTime(9, 20)));
        QCOMPARE(QDateTime(d.start_date()->date(), d.start_time()->time()), start);
        QCOMPARE(QDateTime(d.end_date()->date(), d.end_time()->time()), end);
    }

    // The rows give the order of precedence: the owner of an edited entry wins over the preset
    // calendar, and that wins over the choice by role. Only an assistant in patient mode gets the
    // first doctor; otherwise the own calendar is chosen.
    void preselection_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("patientMode");
        QTest::addColumn<QString>("presetUser");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("assistant, patient: first doctor") << "MFA" << true << "" << "" << "berger";
        QTest::newRow("assistant, ordinary: own") << "MFA" << false << "" << "" << "mfa";
        QTest::newRow("doctor, patient: own") << "Arzt" << true << "" << "" << "weber";
        QTest::newRow("preset calendar") << "MFA" << true << "weber" << "" << "weber";
        QTest::newRow("edit: owner") << "MFA" << true << "berger" << "ohne" << "ohne";
        // "alt" is inactive and so not among the choices; the preset finds no match and the own
        // calendar is taken.
        QTest::newRow("preset calendar inactive: own") << "MFA" << false << "alt" << "" << "mfa";
    }

    void preselection()
    {
        QFETCH(QString, role);
        QFETCH(bool, patientMode);
        QFETCH(QString, presetUser);
        QFETCH(QString, owner);
        QFETCH(QString, chosen);
        // Replaces the user from init(), and must happen before the dialog is built, as the
        // preselection depends on username and role.
        config::set_user(QJsonObject{{"username", role == "Arzt" ? "weber" : "mfa"}, {"role", role}});
        AppointmentPreset preset;
        preset.patient_mode = patientMode;
        preset.user = presetUser;
        // An empty appointment means a new entry, so the record is filled in only for the row that
        // edits one.
        if (!owner.isEmpty())
            preset.appointment = {{"id", 1}, {"user", owner}, {"title", "X"}, {"start_date", "2026-03-02T09:00:00"},
                                  {"end_date", "2026-03-02T09:30:00"}};
        AppointmentDialog d(nullptr, preset, &calendar);
        QCOMPARE(d.user_choice()->currentData().toString(), chosen);
    }

    // Editing an entry whose owner the calendar choice leaves out: the owner
    // is listed marked and preselected, and what the server receives after
    // only the title changed still belongs to it, its invitations included.
    void owner_kept_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<bool>("withCalendar");
        QTest::addColumn<bool>("usersLoaded");
        QTest::addColumn<QString>("shown");
        QTest::newRow("inactive") << "alt" << true << true << "Otto Alt (arzt) (inaktiv)";
        QTest::newRow("inactive, users fetched") << "alt" << false << true << "Otto Alt (arzt) (inaktiv)";
        QTest::newRow("unknown") << "weg" << true << true << "weg (unbekannt)";
        // Needs the row without a calendar, since only then do the users come from the server,
        // which answers 500 here. Even the active "berger" is then unknown to the dialog.
        QTest::newRow("users not loaded") << "berger" << false << false << "berger (unbekannt)";
    }
    void owner_kept()
    {
        QFETCH(QString, owner);
        QFETCH(bool, withCalendar);
        QFETCH(bool, usersLoaded);
        QFETCH(QString, shown);
        if (!usersLoaded)
            server.on("GET", "users/all", Reply::error(500, "kaputt"));
        server.on("PATCH", "calendar/appointments/31", Reply::json(QJsonObject{{"id", 31}}));
        AppointmentPreset preset;
        // Of the invitations, user 5 is inactive and user 99 unknown, group 8 exists and group 77
        // doesn't. Dropping the ones that can't be resolved would silently uninvite them on the
        // next save.
        preset.appointment = {{"id", 31},
                              {"user", owner},
                              {"title", "Besprechung"},
                              {"start_date", "2026-03-03T10:00:00"},
                              {"end_date", "2026-03-03T11:00:00"},
                              {"invited_users", QJsonArray{5, 99}},
                              {"invited_groups", QJsonArray{8, 77}}};
        AppointmentDialog d(nullptr, preset, withCalendar ? &calendar : nullptr);
        QCOMPARE(d.user_choice()->currentText(), shown);
        QCOMPARE(d.user_choice()->currentData().toString(), owner);
        // With users loaded that is mfa, berger, weber and ohne plus the added owner, 5 in all;
        // without them the owner stands alone.
        QCOMPARE(d.user_choice()->count(), usersLoaded ? 5 : 1); // the four offered, then the owner
        QStringList invited;
        // Users are read before groups, and the expected list below follows that order. Names that
        // can't be resolved appear as the bare id with a mark.
        for (QListWidget* list : {d.user_list(), d.group_list()})
            for (int i = 0; i < list->count(); ++i)
                if (list->item(i)->checkState() == Qt::Checked)
                    invited << list->item(i)->text();
        QCOMPARE(invited, (QStringList{usersLoaded ? "Otto Alt (arzt) (inaktiv)" : "5 (unbekannt)", "99 (unbekannt)",
                                       "Empfang", "77 (unbekannt)"}));
        // The dialog is never shown, so isVisible() would be false regardless; isVisibleTo() tells
        // whether the list would appear together with the dialog.
        QVERIFY(d.group_list()->isVisibleTo(&d));

        d.title_field()->setText("Besprechung neu");
        d._validate_and_accept();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QWidget tab;
        calendar::CalendarWriter writer(&tab, nullptr, {});
        // The dialog's record as the change route sends it (the save helper
        // sends what of it was changed).
        QJsonObject record = d.get_data();
        // take() removes the id from the record while the route is being built, which happens
        // before write() gets the record. The id therefore ends up in the path and not in the
        // body, as checked below.
        QVERIFY(writer.appointment_route(record.take("id")).write(record).ok);
        const QList<test::RecordedRequest> sent = server.requestsTo("PATCH", "/calendar/appointments/31");
        QCOMPARE(sent.size(), 1);
        const QJsonObject body = sent.first().jsonObject();
        QCOMPARE(body.value("user").toString(), owner);
        QCOMPARE(body.value("title").toString(), QString("Besprechung neu"));
        QCOMPARE(body.value("invited_users").toArray(), (QJsonArray{5, 99}));
        QCOMPARE(body.value("invited_groups").toArray(), (QJsonArray{8, 77}));
        QVERIFY(!body.contains("id"));
        QVERIFY(asked.isEmpty());

        // Only a pick moves the entry.
        if (usersLoaded) {
            // Skipped when no users were loaded: "berger" is then the owner and the only entry,
            // and picking him would prove nothing.
            d.user_choice()->setCurrentIndex(d.user_choice()->findData("berger"));
            QCOMPARE(d.get_data().value("user").toString(), QString("berger"));
        }
    }

    void times()
    {
        // A 45-minute entry moved from 09:00 to 10:30 ends at 11:15.
        AppointmentDialog d(nullptr, AppointmentPreset::on(QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC)));
        // Shortens the default hour to 45 minutes. Changing the end sets the duration that later
        // changes of the start preserve.
        d.end_time()->setTime(QTime(9, 45));
        d.start_time()->setTime(QTime(10, 30));
        QCOMPARE(d.end_time()->time(), QTime(11, 15));
        // Moving the start date takes the end date along, so the entry stays within one day.
        d.start_date()->setDate(QDate(2026, 3, 3));
        QCOMPARE(d.end_date()->date(), QDate(2026, 3, 3));

        // All day 3 to 5 March.
        d.title_field()->setText("  Fortbildung ");
        d.all_day_box()->setChecked(true);
        // isHidden() reports the widget's own state and so works in a dialog that was never shown.
        QVERIFY(d.start_time()->isHidden() && d.free_slot_button()->isHidden());
        d.end_date()->setDate(QDate(2026, 3, 5));
        const QJsonObject r = d.get_data();
        QCOMPARE(r.value("start_date").toString(), QString("2026-03-03T00:00:00"));
        // The last day counts in full, so the end is its last second, whatever time the hidden
        // field still holds. The title set above loses its surrounding blanks.
        QCOMPARE(r.value("end_date").toString(), QString("2026-03-05T23:59:59"));
        QCOMPARE(r.value("title").toString(), QString("Fortbildung"));
        QCOMPARE(r.value("is_all_day").toBool(), true);
        QCOMPARE(r.value("is_vacation").toBool(), false);
    }

    void editing()
    {
        AppointmentPreset preset;
        // A stored entry of two and a half hours with a patient, a private mark and invitations,
        // so that each optional part has something to lose between loading and get_data().
        preset.appointment = {{"id", 9},
                              {"user", "berger"},
                              {"title", "Patiententermin"},
                              {"description", "Zeile 1\nZeile 2"},
                              {"start_date", "2026-03-02T09:00:00"},
                              {"end_date", "2026-03-02T11:30:00"},
                              {"patient_number", "1234"},
                              {"patient_name", "Roth, Ida"},
                              {"is_private", true},
                              {"invited_users", QJsonArray{3}},
                              {"invited_groups", QJsonArray{8}}};
        AppointmentDialog d(nullptr, preset, &calendar);
        QCOMPARE(d.windowTitle(), QString("Termin bearbeiten"));
        // With the title left blank, the entry can still be saved as long as a patient is chosen;
        // see the row "patient without title" in checks_data().
        QCOMPARE(d.title_field()->text(), QString()); // "Patiententermin" shows empty
        QVERIFY(d.patient_group()->isChecked());
        // Were the start filled in like a user's change, the end would be shifted along with it
        // and miss 11:30.
        QCOMPARE(d.end_time()->time(), QTime(11, 30)); // filling moves no end
        QVERIFY(d.participants_group()->isChecked());
        const QJsonObject r = d.get_data();
        QCOMPARE(r.value("id").toInt(), 9);
        QCOMPARE(r.value("patient_number").toString(), QString("1234"));
        QCOMPARE(r.value("patient_name").toString(), QString("Roth, Ida"));
        QCOMPARE(r.value("invited_users").toArray(), QJsonArray{3});
        QCOMPARE(r.value("invited_groups").toArray(), QJsonArray{8});
        QCOMPARE(r.value("is_private").toBool(), true);
        QCOMPARE(r.value("end_date").toString(), QString("2026-03-02T11:30:00"));
        // Unticking the group empties the invitations in the record even though user 3 was ticked
        // in the list.
        d.participants_group()->setChecked(false);
        QCOMPARE(d.get_data().value("invited_users").toArray(), QJsonArray{});
    }

    void templates()
    {
        // Three cases of duration: given, zero and absent. The last two templates also have no
        // description.
        calendar.settings = {{"appointment_templates",
                              QJsonArray{QJsonObject{{"title", "Impfung"}, {"duration", 20}, {"description", "Grippe"}},
                                         QJsonObject{{"title", "Gespräch"}, {"duration", 0}},
                                         QJsonObject{{"title", "Offen"}}}}};
        AppointmentDialog d(nullptr, AppointmentPreset::on(QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC)), &calendar);
        QVERIFY(d.template_choice());
        // The first item stands for no template, so template n of the settings sits at index n +
        // 1.
        QCOMPARE(d.template_choice()->itemText(0), QString("-- Keine Vorlage --"));
        QCOMPARE(d.template_choice()->itemText(1), QString("Impfung (20 Min.)"));
        QCOMPARE(d.template_choice()->itemText(3), QString("Offen (? Min.)"));
        d.template_choice()->setCurrentIndex(1);
        QCOMPARE(d.title_field()->text(), QString("Impfung"));
        QCOMPARE(d.description_field()->toPlainText(), QString("Grippe"));
        // The duration counts from the start: 09:00 plus 20 minutes.
        QCOMPARE(d.end_time()->time(), QTime(9, 20));
        d.template_choice()->setCurrentIndex(2);
        QCOMPARE(d.title_field()->text(), QString("Gespräch"));
        // A template without a description leaves the text already there, here from the template
        // chosen before.
        QCOMPARE(d.description_field()->toPlainText(), QString("Grippe"));
        QCOMPARE(d.end_time()->time(), QTime(9, 20)); // no duration: the end stays
        d.template_choice()->setCurrentIndex(0);
        // Going back to "no template" undoes nothing; the title of the last template stays.
        QCOMPARE(d.title_field()->text(), QString("Gespräch"));
    }

    void checks_data()
    {
        QTest::addColumn<bool>("patientGroup");
        QTest::addColumn<QString>("patient");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QTime>("end");
        QTest::addColumn<QString>("warning"); // empty: accepted
        QTest::newRow("patient ticked, none chosen")
            << true << "" << "T" << QTime(10, 0) << "Bitte einen Patienten auswählen oder den Haken bei „Patient“ entfernen.";
        // A title of blanks only counts as empty.
        QTest::newRow("no title, no patient") << false << "" << " " << QTime(10, 0) << "Bitte einen Titel eingeben.";
        QTest::newRow("patient without title") << true << "1234" << "" << QTime(10, 0) << "";
        // An end equal to the start is refused; the next row shows that five minutes are enough.
        QTest::newRow("end at start") << false << "" << "T" << QTime(9, 0) << "Das Ende muss nach dem Beginn liegen.";
        QTest::newRow("fine") << false << "" << "T" << QTime(9, 5) << "";
    }

    void checks()
    {
        QFETCH(bool, patientGroup);
        QFETCH(QString, patient);
        QFETCH(QString, title);
        QFETCH(QTime, end);
        QFETCH(QString, warning);
        AppointmentDialog d(nullptr, AppointmentPreset::on(QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC)));
        d.patient_group()->setChecked(patientGroup);
        if (!patient.isEmpty()) {
            // The search runs through the picker as it would for a user, and asks the server for
            // patient 1234.
            d.picker()->search()->setText(patient);
            d.picker()->run_search();
            // The answer arrives through the event loop, which QTRY_VERIFY keeps running until the
            // search has ended. Validating earlier would find no patient chosen.
            QTRY_VERIFY(!d.picker()->searching());
        }
        d.title_field()->setText(title);
        d.end_time()->setTime(end);
        d._validate_and_accept();
        // Rejected is also the result of a QDialog that was never closed, so here it means that
        // the dialog did not accept.
        QCOMPARE(d.result(), warning.isEmpty() ? int(QDialog::Accepted) : int(QDialog::Rejected));
        // Exactly one message: the first check that fails ends the validation.
        QCOMPARE(asked.size(), warning.isEmpty() ? 0 : 1);
        if (!warning.isEmpty()) {
            QCOMPARE(asked.first().title, QString("Termin"));
            QCOMPARE(asked.first().text, warning);
        }
    }

    void springForward()
    {
        // 02:30 does not exist on 29 March 2026 in Berlin; the entry keeps it.
        AppointmentPreset preset;
        preset.appointment = {{"id", 3}, {"user", "mfa"}, {"title", "Nachtdienst"},
                              {"start_date", "2026-03-29T02:30:00"}, {"end_date", "2026-03-29T03:15:00"}};
        AppointmentDialog d(nullptr, preset, &calendar);
        QCOMPARE(d.start_time()->time(), QTime(2, 30));
        const QJsonObject r = d.get_data();
        QCOMPARE(r.value("start_date").toString(), QString("2026-03-29T02:30:00"));
        QCOMPARE(r.value("end_date").toString(), QString("2026-03-29T03:15:00"));
        // The gap would also upset the order of the times: 02:30 moved on to 03:30 would lie after
        // the end at 03:15, and the entry would be refused.
        d._validate_and_accept();
        QCOMPARE(d.result(), int(QDialog::Accepted));
    }

    void slotTaken()
    {
        AppointmentDialog d(nullptr, AppointmentPreset::on(QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC)), &calendar);
        // Ticked beforehand to show that taking a slot, which has times of its own, turns all-day
        // off.
        d.all_day_box()->setChecked(true);
        d.take_slot({QDateTime(QDate(2026, 3, 5), QTime(8, 30), Qt::UTC), QDateTime(QDate(2026, 3, 5), QTime(8, 45), Qt::UTC),
                     QString("weber")});
        QVERIFY(!d.all_day_box()->isChecked());
        QCOMPARE(d.user_choice()->currentData().toString(), QString("weber"));
        QCOMPARE(d.end_time()->time(), QTime(8, 45));
        // The slot lasts 15 minutes, so a start at 09:00 gives 09:15. With the hour from before
        // the slot it would be 10:00.
        d.start_time()->setTime(QTime(9, 0)); // tracking restarts from the slot
        QCOMPARE(d.end_time()->time(), QTime(9, 15));
    }
};

// Runs the one test object; the arguments go on to QtTest, so single tests can be picked on the
// command line.
int main(int argc, char** argv)
{
    // The daylight-saving case needs the practice's zone.
    qputenv("TZ", "Europe/Berlin");
    // Makes the C library read the changed TZ. Both steps come before the application and the test
    // object, whose fixed clock already holds a local time.
    tzset();
    QApplication app(argc, argv);
    TestAppointmentDialog t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_appointment_dialog.moc"
