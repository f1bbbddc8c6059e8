/*
 * Checks the calendar's rules without a window: what a day shows and in which order, titles and
 * colours, who is on duty, closed days, holidays, edit rights, workday counts and the text of
 * conflicts. One data set is loaded once for the user mfa into a model the tests share, so a
 * record added or moved there can shift several expected results. dayEntries replaces the model's
 * selection for each row, and tests that need other settings load a model of their own. The table
 * tests take their rows from the _data method of the same name.
 */
#include "organisation/calendar/calendar_model.h"
#include "organisation/calendar/calendar_rules.h"

#include <QJsonArray>
#include <QTest>

using namespace quendal;
using namespace quendal::calendar;

namespace {

// The five fixed fields are inserted over the extra ones, so a key given in both places ends up
// with the fixed value. Dates stay plain text, which lets the fixture pass an unreadable one.
QJsonObject appt(int id, const char* user, const char* start, const char* end, const char* title, QJsonObject more = {})
{
    more.insert("id", id);
    more.insert("user", user);
    more.insert("start_date", start);
    more.insert("end_date", end);
    more.insert("title", title);
    return more;
}

// A whole-day absence on Monday 14 December 2026. All absences share this day, which leaves owner,
// status and type to tell them apart. The type serves as title too.
QJsonObject absence(int id, const char* user, const char* status, const char* type = "Urlaub")
{
    return appt(id, user, "2026-12-14T00:00:00", "2026-12-14T23:59:59", type,
                {{"is_vacation", true}, {"is_all_day", true}, {"vacation_type", type}, {"absence_status", status}});
}

// One load: three users (ids as number and as digit text), appointments of
// every kind around Monday 14 December 2026, home visits, office hours,
// weekly assignments, closed periods and holidays.
CalendarLoad fixture()
{
    CalendarLoad d;
    // User 3 has its id as text, while appointment 17 invites 3.0 and a weekly assignment names
    // the number 3; all of them must meet in one user. The last element is no object and must be
    // skipped. Only arzt brings a colour.
    d.users = QJsonArray{
        QJsonObject{{"id", 1}, {"username", "arzt"}, {"title", "Dr."}, {"prename", "Thomas"}, {"name", "Berger"},
                    {"role", "arzt"}, {"calendar_color", "#112233"}},
        QJsonObject{{"id", 2}, {"username", "mfa"}, {"prename", "Julia"}, {"name", "Schneider"}, {"role", "mfa"}},
        QJsonObject{{"id", "3"}, {"username", "weber"}, {"title", "Dr."}, {"prename", "Anna"}, {"name", "Weber"},
                    {"role", "arzt"}},
        QJsonValue("kein Benutzer")};
    // Of these thirteen records eleven are kept for mfa: 13 is another user's rejected absence and
    // 20 has an unreadable start. Entry 22 runs from 2020 to 2029 and so turns up in each row that
    // selects mfa.
    d.appointments = QJsonArray{
        appt(10, "arzt", "2026-12-14T09:00:00", "2026-12-14T10:00:00", "Besprechung"),
        absence(11, "mfa", "Beantragt"),
        absence(12, "mfa", "Abgelehnt"),
        absence(13, "arzt", "Abgelehnt"),
        absence(14, "arzt", "Genehmigt", "Krankheit"),
        appt(15, "arzt", "2026-12-14T11:00:00", "2026-12-14T11:15:00", "Patiententermin", {{"patient_name", "Roth, Ida"}}),
        appt(16, "arzt", "2026-12-14T11:30:00", "2026-12-14T11:45:00", "Kontrolle", {{"patient_number", "1234"}}),
        appt(17, "arzt", "2026-12-14T13:00:00", "2026-12-14T14:00:00", "Team", {{"invited_users", QJsonArray{3.0}}}),
        appt(18, "mfa", "2026-12-14T07:00:00", "2026-12-14T07:30:00", "Abo", {{"ical_id", 5}}),
        appt(19, "arzt", "2026-12-14T08:00:00", "2026-12-14T08:30:00", ""),
        appt(20, "arzt", "kaputt", "2026-12-14T08:30:00", "Unlesbar"),
        appt(21, "mfa", "2026-12-15T22:00:00.250", "2026-12-16T00:00:00Z", "Spät"),
        appt(22, "mfa", "2020-01-01T00:00:00", "2029-12-31T23:59:59", "Dauerauftrag", {{"is_all_day", true}})};
    // Visit 3 is cancelled and must vanish. Visit 1 has a null time and visit 4 a text that is no
    // clock time; both must become whole-day entries.
    d.home_visits = QJsonArray{
        QJsonObject{{"id", 1}, {"visit_date", "2026-12-14"}, {"visit_time", QJsonValue()}, {"status", "Geplant"},
                    {"doctor_id", 1}, {"patient_name", "Schmidt"}, {"patient_prename", "Klaus"}, {"reason", "Verband"}},
        QJsonObject{{"id", 2}, {"visit_date", "2026-12-14"}, {"visit_time", "10:30"}, {"estimated_duration", 0},
                    {"status", "Abgeschlossen"}, {"doctor_id", 2}, {"patient_number", "77"}},
        QJsonObject{{"id", 3}, {"visit_date", "2026-12-14"}, {"visit_time", "12:00"}, {"status", "Abgesagt"},
                    {"doctor_id", 1}, {"patient_name", "Abgesagt"}},
        QJsonObject{{"id", 4}, {"visit_date", "2026-12-14"}, {"visit_time", "halb zehn"}, {"status", "Geplant"},
                    {"doctor_id", 1}, {"patient_name", "Ohnezeit"}}};
    // The position in office_hours is the index the assignments refer to: oh_1 is the second row,
    // Monday 14:00 to 18:00. No user has the id 99, so wherever it is named something else has to
    // step in.
    d.settings = QJsonObject{
        {"office_hours",
         QJsonArray{QJsonObject{{"start", "08:30"}, {"end", "12:00"}, {"days", "Mo, Mi"}, {"default_doctor_ids", QJsonArray{1}}},
                    QJsonObject{{"start", "14:00"}, {"end", "18:00"}, {"days", "Mo"}, {"default_doctor_ids", QJsonArray{99}},
                                {"default_doctor_name", "Dr. Alt"}},
                    QJsonObject{{"start", "15:00"}, {"end", "16:00"}, {"days", "Di"}, {"default_doctor_name", "Alle Ärzte"}}}},
        {"weekly_assignments", QJsonObject{{"2026-W53", QJsonObject{{"oh_1", 3}}}, {"2026-W51", QJsonObject{{"oh_0", "99"}}}}},
        {"enable_closed_days", true},
        {"closed_periods", QJsonArray{QJsonObject{{"start", "2026-12-24"}, {"end", "2026-12-26"}},
                                      QJsonObject{{"start", ""}, {"end", "2026-12-30"}},
                                      QJsonObject{{"start", "kaputt"}, {"end", "2026-12-31"}}}}};
    // Betriebsferien stops before the 31st, as ends are exclusive, so the 31st is a holiday only
    // through Silvester, whose null end still has to give one day.
    d.icals = QJsonArray{
        QJsonObject{{"id", 5}, {"name", "Praxis-Abo"}},
        QJsonObject{{"name", "Feiertage"},
                    {"events", QJsonArray{QJsonObject{{"title", "1. Weihnachtstag"}, {"start", "2026-12-25T00:00:00"},
                                                      {"end", "2026-12-26T00:00:00"}},
                                          QJsonObject{{"title", "Betriebsferien"}, {"start", "2026-12-28T00:00:00"},
                                                      {"end", "2026-12-31T00:00:00"}},
                                          QJsonObject{{"title", "Silvester"}, {"start", "2026-12-31T00:00:00"},
                                                      {"end", QJsonValue()}}}}}};
    return d;
}

} // namespace

// Qt Test runs initTestCase first and then the test slots in declared order on this one object, so
// what a test leaves in model is what the next one sees.
class TestCalendarRules : public QObject {
    Q_OBJECT

    CalendarModel model;

private Q_SLOTS:
    void initTestCase() { model.load(fixture(), "mfa"); }

    void dayEntries_data()
    {
        QTest::addColumn<QStringList>("users");
        QTest::addColumn<QStringList>("icals");
        QTest::addColumn<bool>("homeVisits");
        QTest::addColumn<QDate>("day");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QStringList>("colors");
        const QDate mon(2026, 12, 14);
        // Own requested and rejected absences, no owner suffix with one own
        // calendar; the other's rejected one never; order all-day first.
        QTest::newRow("own calendar") << QStringList{"mfa"} << QStringList{} << false << mon
                                      << QStringList{"Dauerauftrag", "⏳ Urlaub", "✗ Urlaub (abgelehnt)"}
                                      << QStringList{"#4ECDC4", "#f1948a", "#95a5a6"};
        // Only absences get the owner's name. An empty title becomes "Termin", entry 15 shows just
        // the patient's name, and entry 16 puts the patient number before its title. After the
        // whole-day entries the start time decides: 08:00, 09:00, 11:00, 11:30, 13:00.
        QTest::newRow("two calendars: owners named")
            << QStringList{"mfa", "arzt"} << QStringList{} << false << mon
            << QStringList{"Dauerauftrag", "⏳ Urlaub: Julia Schneider", "✗ Urlaub (abgelehnt): Julia Schneider",
                           "Krankheit: Thomas Berger", "Termin", "Besprechung", "👤 Roth, Ida", "👤 Pat. 1234 – Kontrolle", "Team"}
            << QStringList{"#4ECDC4", "#f1948a", "#95a5a6", "#8e44ad", "#112233", "#112233", "#112233", "#112233", "#112233"};
        // weber owns nothing on that day. Appointment 17 comes in because its invited id 3.0 has
        // to match the user id "3".
        QTest::newRow("invited user only: owner's colour")
            << QStringList{"weber"} << QStringList{} << false << mon << QStringList{"Team"} << QStringList{"#112233"};
        QTest::newRow("subscription selected") << QStringList{} << QStringList{"5"} << false << mon << QStringList{"Abo"}
                                               << QStringList{"#4ECDC4"};
        QTest::newRow("subscription entry needs the subscription")
            << QStringList{"mfa"} << QStringList{} << false << QDate(2026, 12, 13) << QStringList{"Dauerauftrag"}
            << QStringList{"#4ECDC4"};
        // The whole-day visits keep the order of the records. The finished visit of user 2 has the
        // colour #2c7be5 and not #4ECDC4, which that user's appointments have.
        QTest::newRow("home visits: no time all day, done, cancelled gone, odd time all day")
            << QStringList{} << QStringList{} << true << mon << QStringList{"🏠 Schmidt, Klaus", "🏠 Ohnezeit", "✓ 🏠 Pat. 77"}
            << QStringList{"#112233", "#112233", "#2c7be5"};
        // Entry 21 ends on 16 December at 00:00:00. Its start carries milliseconds and its end a
        // trailing Z, so both spellings have to be readable.
        QTest::newRow("ending at midnight also covers the next day")
            << QStringList{"mfa"} << QStringList{} << false << QDate(2026, 12, 16) << QStringList{"Dauerauftrag", "Spät"}
            << QStringList{"#4ECDC4", "#4ECDC4"};
    }

    void dayEntries()
    {
        QFETCH(QStringList, users);
        QFETCH(QStringList, icals);
        QFETCH(bool, homeVisits);
        QFETCH(QDate, day);
        QFETCH(QStringList, titles);
        QFETCH(QStringList, colors);
        // The order is users, subscriptions, home visits. The whole selection is replaced, so
        // nothing is left over from the row before.
        model.selection = {QSet<QString>(users.begin(), users.end()), QSet<QString>(icals.begin(), icals.end()), homeVisits};
        QStringList gotTitles, gotColors;
        for (const CalendarEntry& e : model._get_appointments_for_day(day)) {
            gotTitles << e.title;
            gotColors << e.color;
        }
        QCOMPARE(gotTitles, titles);
        QCOMPARE(gotColors, colors);
    }

    void homeVisitRecord()
    {
        // Asked directly, the visits come in record order, ids 1, 2 and 4, so the finished one is
        // at index 1 here but last in the sorted day list. The home-visit flag, left false by the
        // last dayEntries row, plays no part in this call.
        const QList<CalendarEntry> visits = model._home_visits_for_day(QDate(2026, 12, 14));
        QCOMPARE(visits.size(), 3);
        const CalendarEntry& done = visits.at(1);
        QCOMPARE(done.kind, QString("home_visit"));
        QCOMPARE(done.id, QString("hv-2"));
        // A visit gets start, end, title and user like an appointment, built from its date, time,
        // duration and doctor_id. The source record can be reached under "visit".
        QCOMPARE(done.data.value("start_date").toString(), QString("2026-12-14T10:30:00"));
        QCOMPARE(done.data.value("end_date").toString(), QString("2026-12-14T11:00:00")); // 0 minutes count as 30
        QCOMPARE(done.data.value("title").toString(), QString("Hausbesuch Pat. 77"));
        QCOMPARE(done.data.value("user").toString(), QString("mfa"));
        QCOMPARE(done.data.value("visit").toObject().value("id").toInt(), 2);
        QVERIFY(visits.at(0).data.value("is_all_day").toBool());
        QCOMPARE(visits.at(0).data.value("description").toString(), QString("Verband"));
    }

    void loadedState()
    {
        QCOMPARE(model.prepared_count(), 11); // unreadable dates and the other's rejected absence left out
        QCOMPARE(model.users_list().size(), 3);
        QCOMPARE(model.username_by_id().value("3"), QString("weber"));
        QCOMPARE(model._display_name("arzt"), QString("Thomas Berger"));
        // An unknown name comes back as it is and an empty one stays empty. "Dr." is not part of
        // the display name, unlike the doctors' names in officeHours.
        QCOMPARE(model._display_name("fremd"), QString("fremd"));
        QCOMPARE(model._display_name(""), QString());
        QCOMPARE(model._open_requests().size(), 1);
        QCOMPARE(model.user_colors().value("weber").color, QString("#45B7D1"));
    }

    void officeHours_data()
    {
        QTest::addColumn<QDate>("day");
        QTest::addColumn<int>("hour");
        QTest::addColumn<int>("index"); // -1: none
        QTest::addColumn<QString>("doctor");
        const QDate mon(2026, 12, 14);
        QTest::newRow("07 before") << mon << 7 << -1 << "";
        // A row counts if the office hour touches part of it: 08:30 to 12:00 covers rows 8 to 11.
        // Week 51 assigns oh_0 to id 99, which finds no user, so the default id 1 decides.
        QTest::newRow("08:30 covers row 8") << mon << 8 << 0 << "Dr. Thomas Berger"; // assignment to unknown id 99
        QTest::newRow("row 11") << mon << 11 << 0 << "Dr. Thomas Berger";
        QTest::newRow("12:00 ends before row 12") << mon << 12 << -1 << "";
        // 21 December lies in week 52, which has no assignment, and the default id 99 finds no
        // user. That leaves the stored name as the last resort.
        QTest::newRow("unknown default id: stored name") << QDate(2026, 12, 21) << 14 << 1 << "Dr. Alt";
        QTest::newRow("Wednesday") << QDate(2026, 12, 16) << 9 << 0 << "Dr. Thomas Berger";
        QTest::newRow("Tuesday morning") << QDate(2026, 12, 15) << 9 << -1 << "";
        // Index 2 with an empty doctor is a proper result: there is an office hour, but no single
        // doctor is named for it.
        QTest::newRow("'Alle Ärzte' is no doctor") << QDate(2026, 12, 15) << 15 << 2 << "";
        // The assignment for oh_1 holds the number 3, has to find the user with id "3", and wins
        // over the default.
        QTest::newRow("W53 on 28 Dec 2026") << QDate(2026, 12, 28) << 15 << 1 << "Dr. Anna Weber";
    }

    void officeHours()
    {
        QFETCH(QDate, day);
        QFETCH(int, hour);
        QFETCH(int, index);
        QFETCH(QString, doctor);
        const auto oh = model.office_hour_for_row(day, hour);
        QCOMPARE(oh ? oh->index : -1, index);
        if (oh)
            QCOMPARE(oh->doctor, doctor);
    }

    void doctorOnDuty()
    {
        // The key uses the ISO year and week: 3 January 2027 is a Sunday and still belongs to
        // 2026-W53. Assignments are looked up by this key, so with the calendar year they would be
        // missed at the turn of the year.
        QCOMPARE(week_key(QDate(2026, 12, 28)), QString("2026-W53"));
        QCOMPARE(week_key(QDate(2027, 1, 3)), QString("2026-W53"));
        QCOMPARE(week_key(QDate(2025, 2, 12)), QString("2025-W07"));
        QCOMPARE(model._get_doctor_for_office_hour(1, QDate(2027, 1, 3)), QString("Dr. Anna Weber"));
        // One day later the week is 2027-W01, which has no assignment, so the stored default name
        // returns.
        QCOMPARE(model._get_doctor_for_office_hour(1, QDate(2027, 1, 4)), QString("Dr. Alt"));
        // Index 5 is beyond the three office hours and must give an empty text.
        QCOMPARE(model._get_doctor_for_office_hour(5, QDate(2027, 1, 4)), QString());
        const QList<DayOfficeHour> monday = model._get_office_hours_for_day(QDate(2026, 12, 14));
        QCOMPARE(monday.size(), 2);
        QCOMPARE(monday.at(1).start, QString("14:00"));
    }

    void closedDaysAndHolidays()
    {
        // Both ends of a closed period count, unlike the exclusive ends of the holiday events.
        QVERIFY(model._is_closed_day(QDate(2026, 12, 24)));
        QVERIFY(model._is_closed_day(QDate(2026, 12, 26)));
        QVERIFY(!model._is_closed_day(QDate(2026, 12, 27)));
        QVERIFY(!model._is_closed_day(QDate(2026, 12, 30))); // periods without both dates skipped
        // The switch is turned off in a second model, so the shared one keeps its settings.
        CalendarLoad off = fixture();
        off.settings.insert("enable_closed_days", false);
        CalendarModel m;
        m.load(off, "mfa");
        QVERIFY(!m._is_closed_day(QDate(2026, 12, 24)));

        // 25 to 26 December (exclusive end) is 25 December only; a stretch
        // is a holiday day by day, the title on its start day only.
        QVERIFY(model.holiday_dates().contains(QDate(2026, 12, 25)));
        QVERIFY(!model.holiday_dates().contains(QDate(2026, 12, 26)));
        QVERIFY(model.holiday_dates().contains(QDate(2026, 12, 30)));
        QVERIFY(model.holiday_dates().contains(QDate(2026, 12, 31)));
        QCOMPARE(model._get_holiday_title(QDate(2026, 12, 28)), QString("Betriebsferien"));
        // _is_holiday goes with the title and is false inside a stretch. Code that needs each free
        // day has to use holiday_dates.
        QVERIFY(!model._is_holiday(QDate(2026, 12, 29)));
        QVERIFY(model._is_holiday(QDate(2026, 12, 25)));
    }

    void hourRange_data()
    {
        QTest::addColumn<QJsonValue>("start");
        QTest::addColumn<QJsonValue>("end");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        // A null start makes hourRange() leave the settings out altogether, so this row checks the
        // built-in range.
        QTest::newRow("empty settings") << QJsonValue() << QJsonValue() << 6 << 22;
        QTest::newRow("equal") << QJsonValue("07:00") << QJsonValue("07:00") << 6 << 22;
        QTest::newRow("whole day") << QJsonValue("00:00") << QJsonValue("23:00") << 0 << 23;
        QTest::newRow("minutes ignored") << QJsonValue("07:45") << QJsonValue("19:30") << 7 << 19;
        // One unusable time drops the pair as a whole: 07:00 with 24:00 gives 6 to 22, not 7 to
        // 22. In the next row a readable 20:00 is lost in the same way.
        QTest::newRow("24 too late") << QJsonValue("07:00") << QJsonValue("24:00") << 6 << 22;
        QTest::newRow("unreadable") << QJsonValue("früh") << QJsonValue("20:00") << 6 << 22;
        // Empty differs from unreadable: it means the default for that side alone, and the other
        // side is kept.
        QTest::newRow("only end") << QJsonValue("") << QJsonValue("20:00") << 6 << 20;
    }

    void hourRange()
    {
        QFETCH(QJsonValue, start);
        QFETCH(QJsonValue, end);
        QFETCH(int, from);
        QFETCH(int, to);
        CalendarLoad d;
        if (!start.isNull())
            d.settings = {{"calendar_start_hour", start}, {"calendar_end_hour", end}};
        CalendarModel m;
        m.load(d, "mfa");
        QCOMPARE(m._hour_range(), std::make_pair(from, to));
        // None of these loads has closed periods, office hours or subscriptions, and the model
        // must answer with empty results.
        QVERIFY(!m._is_closed_day(QDate(2026, 12, 24)));
        QVERIFY(m._get_office_hours_for_day(QDate(2026, 12, 14)).isEmpty());
        QVERIFY(m.holiday_dates().isEmpty());
    }

    void canEdit_data()
    {
        QTest::addColumn<QJsonObject>("record");
        QTest::addColumn<bool>("approver");
        QTest::addColumn<bool>("editable");
        QTest::newRow("owner") << QJsonObject{{"user", "mfa"}} << false << true;
        QTest::newRow("creator") << QJsonObject{{"user", "arzt"}, {"created_by", "mfa"}} << false << true;
        QTest::newRow("other's") << QJsonObject{{"user", "arzt"}} << false << false;
        QTest::newRow("approver") << QJsonObject{{"user", "arzt"}} << true << true;
        // A patient number opens the entry to users who neither own nor created it; is_private in
        // the next row takes that back.
        QTest::newRow("patient appointment") << QJsonObject{{"user", "arzt"}, {"patient_number", "1"}} << false << true;
        QTest::newRow("private patient appointment")
            << QJsonObject{{"user", "arzt"}, {"patient_number", "1"}, {"is_private", true}} << false << false;
        // Here the user is both owner and approver, and the ical_id still outweighs both.
        QTest::newRow("subscription, even own") << QJsonObject{{"user", "mfa"}, {"ical_id", 5}} << true << false;
    }

    void canEdit()
    {
        QFETCH(QJsonObject, record);
        QFETCH(bool, approver);
        QFETCH(bool, editable);
        QCOMPARE(model._can_edit(record, approver), editable);
    }

    void workdays_data()
    {
        QTest::addColumn<QDate>("start");
        QTest::addColumn<QDate>("end");
        QTest::addColumn<int>("year");
        QTest::addColumn<int>("days");
        // A Friday and the Monday after it, across the year's end. Year 0 means no cut and gives 2
        // workdays; with a year given, only the days in it count, so each side gives 1.
        const QDate fri(2022, 12, 30), mon(2023, 1, 2);
        QTest::newRow("over new year") << fri << mon << 0 << 2;
        QTest::newRow("cut to 2022") << fri << mon << 2022 << 1;
        QTest::newRow("cut to 2023") << fri << mon << 2023 << 1;
        QTest::newRow("end before start") << mon << fri << 0 << 0;
        QTest::newRow("weekend") << QDate(2022, 12, 31) << QDate(2023, 1, 1) << 0 << 0;
        // Monday to Friday is 5 workdays, less the 25th, which workdays() hands in as a holiday
        // for each row.
        QTest::newRow("holiday left out") << QDate(2026, 12, 21) << QDate(2026, 12, 25) << 0 << 4;
    }

    void workdays()
    {
        QFETCH(QDate, start);
        QFETCH(QDate, end);
        QFETCH(int, year);
        QFETCH(int, days);
        QCOMPARE(_count_workdays(start, end, {QDate(2026, 12, 25)}, year), days);
    }

    void conflictLines_data()
    {
        QTest::addColumn<QJsonObject>("conflict");
        QTest::addColumn<QString>("line");
        QTest::newRow("timed, with user") << QJsonObject{{"kind", "appointment"}, {"title", "Besprechung"},
                                                         {"start", "2026-03-03T09:00:00"}, {"end", "2026-03-03T10:30:00"},
                                                         {"user", "arzt"}}
                                          << "• Termin: Besprechung 03.03.2026 09:00–10:30 (Thomas Berger)";
        // Midnight to midnight counts as whole days with an exclusive end, so 3 to 6 March reads
        // as the 3rd to the 5th. The name map does not know fremd, so no user is written at all.
        QTest::newRow("whole days") << QJsonObject{{"kind", "absence"}, {"title", "Urlaub"}, {"start", "2026-03-03T00:00:00"},
                                                   {"end", "2026-03-06T00:00:00"}, {"user", "fremd"}}
                                    << "• Abwesenheit: Urlaub 03.03.–05.03.2026";
        QTest::newRow("one whole day") << QJsonObject{{"kind", "patient"}, {"title", "X"}, {"start", "2026-03-03T00:00:00"},
                                                      {"end", "2026-03-04T00:00:00"}}
                                       << "• Patiententermin: X 03.03.2026";
        // Offsets are not applied: 08:00 with Z and 12:00 with +01:00 both appear as written. The
        // map knows arzt, yet a closed period names no user.
        QTest::newRow("closed: no name") << QJsonObject{{"kind", "closed"}, {"title", "Praxis zu"}, {"start", "2026-03-03T08:00:00Z"},
                                                        {"end", "2026-03-03T12:00:00+01:00"}, {"user", "arzt"}}
                                         << "• Praxis geschlossen: Praxis zu 03.03.2026 08:00–12:00";
        // One unreadable date drops the whole time part. The title is missing too, so only the
        // separators remain, which explains the two spaces at the end.
        QTest::newRow("home visit, unreadable") << QJsonObject{{"kind", "home_visit"}, {"start", "bald"}, {"end", "2026-03-03T12:00:00"}}
                                                << "• Hausbesuch:  ";
        QTest::newRow("other kind") << QJsonObject{{"kind", "neu"}, {"title", "T"}} << "• Eintrag: T ";
    }

    void conflictLines()
    {
        QFETCH(QJsonObject, conflict);
        QFETCH(QString, line);
        QCOMPARE(_conflict_text(QJsonArray{conflict}, {{"arzt", "Thomas Berger"}}), line);
    }

    void conflictOverflow()
    {
        QJsonArray many;
        for (int i = 0; i < 13; ++i)
            many.append(QJsonObject{{"kind", "appointment"}, {"title", QString::number(i)}});
        // Twelve conflicts are written out and the rest is counted, so 13 give 12 lines and one
        // for the remainder. Without a cap there would be 13 lines as well, which is why the last
        // line is checked too.
        const QStringList lines = _conflict_text(many).split('\n');
        QCOMPARE(lines.size(), 13);
        QCOMPARE(lines.last(), QString("… und 1 weitere"));
        QCOMPARE(lines.at(11), QString("• Termin: 11 "));
    }
};

// The model needs no widgets, so an application object without a GUI will do. The moc include is
// needed because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestCalendarRules)
#include "test_calendar_rules.moc"
