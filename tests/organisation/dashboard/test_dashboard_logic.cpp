// The dashboard's pure rules with a fixed clock: roles and permissions, the
// member rules, the settings file in the test's HOME, and the line, count,
// request and status texts.
#include "core/clock.h"
#include "core/fileutil.h"
#include "core/session/config.h"
#include "core/session/user_prefs.h"
#include "core/time/datetime.h"
#include "core/worker_keeper.h"
#include "organisation/dashboard/dashboard_logic.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTest>

#include <stdexcept>

using namespace quendal;
using namespace quendal::dashboard;

namespace {

// The fixed "now" behind the expected texts: 10 February 2027, 14:30. Moving it changes words such
// as "heute" and "gestern", the day counts and the overdue cases.
const QDateTime kNow = dates::clock_time(QDate(2027, 2, 10), QTime(14, 30));

QJsonObject user(int id, const QString& name, const QString& role)
{
    return {{"id", id}, {"username", name}, {"role", role}};
}

// Wraps the text in a list and takes its first element, because QJsonDocument accepts only an
// object or a list at the top level. That way json("{}") and json("[1,2]") both work; broken text
// ends as an undefined value.
QJsonValue json(const char* text)
{
    const QJsonDocument d = QJsonDocument::fromJson(QByteArray("[") + text + "]");
    return d.array().first();
}

QString file_path()
{
    return QDir::home().filePath(".quendal_dashboard_config.json");
}

// A failed QVERIFY returns from this helper only: the test is marked as failed, but its remaining
// lines still run.
void write_file(const QByteArray& content)
{
    QFile f(file_path());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

} // namespace

// Tests in a "_data" pair get one run per table row, and QTEST compares a result with the column
// it names. The other tests build their input in place. Shared between them are the fixed clock,
// the settings file in HOME, and the global config and preferences. The file is removed before
// each run, but config and preferences are not reset, so the order of the slots matters: Qt Test
// calls them as declared, and the test that loads the preferences has to stay at the end.
class TestDashboardLogic : public QObject {
    Q_OBJECT
    FixedClock fixed{kNow};

private Q_SLOTS:
    // A failure here keeps Qt Test from running the test functions, so with a wrong HOME the file
    // removal in init() is not reached.
    void initTestCase()
    {
        set_clock(&fixed);
        QVERIFY(QDir::homePath().contains("testhome")); // never the real HOME
    }
    void cleanupTestCase()
    {
        set_clock(nullptr);
        // The preference sync still sends on the keeper: it must end before the statics go.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(30)));
    }
    // Also runs before each table row, so a file written for one row is gone for the next.
    void init() { QFile::remove(file_path()); }

    // The expected values depend on the role's meaning and not on its spelling: "MTA" behaves like
    // "mfa", " Administrator " with blanks like "admin", and an empty role gets the same widgets
    // as an MFA.
    void defaults_by_role_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("requests");
        QTest::addColumn<bool>("alerts");
        QTest::addColumn<bool>("system");
        QTest::newRow("MTA as mfa") << "MTA" << true << false << false;
        QTest::newRow("Administrator as admin") << " Administrator " << true << true << true;
        QTest::newRow("Arzt") << "Arzt" << false << true << false;
        QTest::newRow("dr") << "dr" << false << true << false;
        QTest::newRow("no role") << "" << true << false << false;
    }
    void defaults_by_role()
    {
        QFETCH(QString, role);
        const QJsonObject u = user(3, "x", role);
        QTEST(default_visible("requests", u), "requests");
        QTEST(default_visible("alerts", u), "alerts");
        QTEST(default_visible("system", u), "system");
        // Tasks and birthdays are on by default for every role in the table, so they need no
        // column.
        QVERIFY(default_visible("tasks", u) && default_visible("birthdays", u));
    }

    void catalogue_order_and_periods()
    {
        // The list is compared as a whole, so a new widget or a changed position has to be entered
        // here as well.
        QCOMPARE(WIDGET_ORDER(), (QStringList{"tasks", "appointments", "inbox", "requests", "alerts", "homevisits", "mails",
                                              "messages", "chat", "system", "birthdays"}));
        QCOMPARE(refresh_seconds("system"), 300);
        QCOMPARE(refresh_seconds("birthdays"), 3600);
        QCOMPARE(widget_name("mails"), QString("E-Mail-Postfächer"));
    }

    void permissions()
    {
        // Records the names that the permission check is asked for, which shows when a rule is
        // decided without asking it.
        QStringList asked;
        const PermissionCheck none = [&](const QString& p) {
            asked << p;
            return false;
        };
        const QJsonObject doctor = user(2, "berger", "arzt"), admin = user(1, "admin", "Admin");
        // Birthdays need no permission: the answer is yes although the check refuses everything,
        // and the check is not even called.
        QCOMPARE(widget_permission("birthdays", doctor, none), std::make_pair(true, QString()));
        QVERIFY(asked.isEmpty());
        QCOMPARE(widget_permission("system", doctor, none), std::make_pair(false, QString("nur für Administratoren")));
        // For "system" the role decides and not the check, so the admin passes with a check that
        // says no. The reason text is returned in the allowed case too, so callers must look at
        // the bool and not at whether the text is empty.
        QCOMPARE(widget_permission("system", admin, none), std::make_pair(true, QString("nur für Administratoren")));
        QCOMPARE(widget_permission("inbox", doctor, none), std::make_pair(false, QString("keine Berechtigung")));
        QCOMPARE(widget_permission("chat", doctor, none), std::make_pair(false, QString("Reiter nicht freigeschaltet")));
        // Only inbox and chat came to the check. The names differ in kind, a data right for the
        // inbox and a tab for the chat, and so do the two refusal texts above.
        QCOMPARE(asked, (QStringList{"daten.eingang", "tabs.chat"}));
        const PermissionCheck broken = [](const QString&) -> bool { throw std::runtime_error("kein Server"); };
        // A check that throws counts as allowed: the exception does not leave widget_permission
        // and the widget stays visible.
        QCOMPARE(widget_permission("alerts", doctor, broken), std::make_pair(true, QString()));
    }

    // The rows are matched against the user with id 7 and name "mfa1". A member may be a number, a
    // text, a record or a list of these, and a list may itself arrive as JSON text.
    void same_user_data()
    {
        QTest::addColumn<QJsonValue>("member");
        QTest::addColumn<bool>("match");
        QTest::newRow("int") << QJsonValue(7) << true;
        QTest::newRow("other int") << QJsonValue(8) << false;
        QTest::newRow("digit text") << QJsonValue(" 7 ") << true;
        QTest::newRow("username in a list") << json("[\"mfa1\"]") << true;
        QTest::newRow("other name") << json("[\"mfa2\"]") << false;
        // A plain text counts as a member only when it is a number or a JSON list; a name has to
        // stand inside a list.
        QTest::newRow("bare name text is no JSON") << QJsonValue("mfa1") << false;
        QTest::newRow("JSON [7]") << QJsonValue("[7]") << true;
        QTest::newRow("JSON [\"7\"]") << QJsonValue("[\"7\"]") << true;
        QTest::newRow("JSON [8]") << QJsonValue("[8]") << false;
        QTest::newRow("JSON text of name and id") << QJsonValue("[3, \"mfa1\"]") << true;
        QTest::newRow("JSON text with a record") << QJsonValue("[{\"id\": 7}]") << true;
        QTest::newRow("record by id") << json("{\"id\": 7}") << true;
        QTest::newRow("record by id text") << json("{\"id\": \"7\"}") << true;
        // Either field is enough: id 9 is somebody else, but the username fits.
        QTest::newRow("record by username") << json("{\"id\": 9, \"username\": \"mfa1\"}") << true;
        QTest::newRow("record of another") << json("{\"id\": 9, \"username\": \"mfa2\"}") << false;
        QTest::newRow("list") << json("[3, \"mfa1\"]") << true;
        // A bool must not pass as a number, neither alone nor inside a list.
        QTest::newRow("bool true") << QJsonValue(true) << false;
        QTest::newRow("list of bool") << json("[true]") << false;
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << false;
        QTest::newRow("unparseable text") << QJsonValue("[7") << false;
        QTest::newRow("JSON text, blanks around") << QJsonValue(" [ 8 , 7 ] ") << true;
        // Broken JSON matches nothing, even though a 7 can be read in it.
        QTest::newRow("JSON text, trailing comma") << QJsonValue("[7,]") << false;
        // The comma belongs to the text "a,b". Splitting at each comma would cut the list in the
        // wrong place.
        QTest::newRow("JSON text, comma inside a text") << QJsonValue("[\"a,b\", 7]") << true;
        QTest::newRow("JSON text, escaped name") << QJsonValue("[\"mfa\\u0031\"]") << true;
        // The sign counts: looking only for the digit 7 would wrongly find the user here.
        QTest::newRow("JSON text, negative id") << QJsonValue("[-7]") << false;
    }
    void same_user()
    {
        QFETCH(QJsonValue, member);
        QTEST(_same_user_any(member, user(7, "mfa1", "mfa")), "match");
        // a user without a name matches no empty username
        QVERIFY(!_same_user(QJsonValue(""), 7, QString()));
    }

    // A group is mine through its member list or, for a role group, through a name that fits my
    // role. The four groups cover a list as text, an id as text, a role group without a member
    // list, and a role name without the role flag.
    void group_ids_and_my_tasks()
    {
        const QJsonObject me = user(7, "mfa1", "MTA");
        const QJsonObject doctor = user(2, "berger", "arzt");
        const QJsonArray groups{
            QJsonObject{{"id", 10}, {"name", "Labor"}, {"members", "[7, 8]"}},
            QJsonObject{{"id", "11"}, {"name", "ÄRZTE"}, {"is_role_group", true}, {"members", QJsonArray{}}},
            QJsonObject{{"id", 12}, {"name", "mfa"}, {"is_role_group", true}},
            QJsonObject{{"id", 13}, {"name", "Ärzte"}, {"is_role_group", false}},
        };
        // "MTA" is treated as "mfa" and so reaches group 12 by its name, while group 10 lists the
        // id 7. Ids leave as text whether they came as number or text.
        QCOMPARE(my_group_ids(groups, me), (GroupIds{"10", "12"}));
        // "ÄRZTE" fits the role "arzt" despite capitals and plural. Group 13 has nearly the same
        // name but is no role group, so it stays out.
        QCOMPARE(my_group_ids(groups, doctor), (GroupIds{"11"}));

        const GroupIds mine = my_group_ids(groups, me);
        QVERIFY(is_my_task(QJsonObject{{"assigned_groups", "[\"10\"]"}}, me, mine));
        QVERIFY(is_my_task(QJsonObject{{"assigned_groups", QJsonArray{12}}}, me, mine));
        // The same task without the group ids is not mine: is_my_task works with the set it is
        // given and does not look up groups itself.
        QVERIFY(!is_my_task(QJsonObject{{"assigned_groups", QJsonArray{12}}}, me, {}));
        QVERIFY(is_my_task(QJsonObject{{"assigned_to", "mfa1"}}, me, {}));
        // created by me: mine only while nobody is assigned
        QVERIFY(is_my_task(QJsonObject{{"created_by", 7}, {"assigned_users", QJsonArray{}}}, me, mine));
        QVERIFY(!is_my_task(QJsonObject{{"created_by", 7}, {"assigned_users", "[3]"}}, me, mine));
        // An assigned group counts as an assignment as well. Group 11 is not mine, so having
        // created the task no longer helps.
        QVERIFY(!is_my_task(QJsonObject{{"created_by", 7}, {"assigned_groups", QJsonArray{11}}}, me, mine));
    }

    // the member list as text: its numbers and texts against the ids' text form
    void group_in_text_list_data()
    {
        QTest::addColumn<QString>("groups");
        QTest::addColumn<bool>("match");
        QTest::newRow("number") << "[12]" << true;
        QTest::newRow("second number") << "[3, 12]" << true;
        QTest::newRow("text") << "[\"12\"]" << true;
        QTest::newRow("text id") << "[\"lab\"]" << true;
        // Blanks around the number and the minus sign must both be handled to arrive at the id
        // "-40".
        QTest::newRow("negative number") << "[ -40 ]" << true;
        // Does not fit into 32 bits, and its text form must keep all 15 digits instead of turning
        // into exponent notation.
        QTest::newRow("large number") << "[123456789012345]" << true;
        // "1" is only the beginning of "12"; ids are compared whole and not searched for as part
        // of a text.
        QTest::newRow("prefix of an id") << "[1]" << false;
        QTest::newRow("empty") << "[]" << false;
        // An inner list is not opened, although the 12 inside it would fit.
        QTest::newRow("JSON list of lists") << "[[12]]" << false;
    }
    void group_in_text_list()
    {
        QFETCH(QString, groups);
        QTEST(any_group_in(QJsonValue(groups), GroupIds{"12", "lab", "-40", "123456789012345"}), "match");
    }

    // Open tasks come by date, those without a usable date last and then by title. "Morgen" has
    // only a due_date, which is used as well, and the unreadable "kaputt" counts as no deadline. "
    // Done " is recognised despite its blanks and capital, and the task of user 8 is left out.
    void my_open_tasks_order()
    {
        const QJsonObject me = user(7, "mfa1", "mfa");
        const QJsonArray tasks{
            QJsonObject{{"title", "B ohne"}, {"assigned_users", QJsonArray{7}}},
            QJsonObject{{"title", "Woche"}, {"assigned_users", QJsonArray{7}}, {"deadline", "2027-02-17T08:00:00"}},
            QJsonObject{{"title", "A ohne"}, {"assigned_users", QJsonArray{7}}, {"deadline", "kaputt"}},
            QJsonObject{{"title", "Morgen"}, {"assigned_users", QJsonArray{7}}, {"due_date", "2027-02-11"}},
            QJsonObject{{"title", "Fertig"}, {"assigned_users", QJsonArray{7}}, {"status", " Done "}},
            QJsonObject{{"title", "Fremd"}, {"assigned_users", QJsonArray{8}}},
        };
        QStringList titles;
        for (const QJsonValue& t : my_open_tasks(tasks, me, {}))
            titles << t.toObject().value("title").toString();
        QCOMPARE(titles, (QStringList{"Morgen", "Woche", "A ohne", "B ohne"}));
    }

    void task_lines_data()
    {
        QTest::addColumn<QJsonObject>("task");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("overdue");
        // With the clock at 14:30 the time of day decides: 09:00 today is overdue, 18:00 today is
        // merely due.
        QTest::newRow("earlier today") << QJsonObject{{"title", "Rezept"}, {"deadline", "2027-02-10T09:00:00"}}
                                       << "⚠️ Rezept (überfällig seit 10.02.2027)" << true;
        QTest::newRow("later today") << QJsonObject{{"title", "Rezept"}, {"deadline", "2027-02-10T18:00:00"}}
                                     << "Rezept (heute fällig)" << false;
        // 15:00Z is read as 15:00 local time, which is half an hour after the fixed clock and so
        // not overdue.
        QTest::newRow("zone dropped, not converted")
            << QJsonObject{{"title", "Rezept"}, {"deadline", "2027-02-10T15:00:00Z"}} << "Rezept (heute fällig)" << false;
        QTest::newRow("later") << QJsonObject{{"title", "Rezept"}, {"deadline", "2027-03-01T08:00:00+05:00"}}
                               << "Rezept (fällig 01.03.2027)" << false;
        // An empty title gets a substitute, and the patient follows after the dot as "name,
        // prename".
        QTest::newRow("no deadline, patient") << QJsonObject{{"patient", QJsonObject{{"name", "Yilmaz"}, {"prename", "Fatma"}}}}
                                              << "Ohne Titel · Yilmaz, Fatma" << false;
        // The patient's name already stands in the title, so it is not added a second time.
        QTest::newRow("name in title") << QJsonObject{{"title", "Rückruf Yilmaz"}, {"patient", QJsonObject{{"name", "Yilmaz"}}}}
                                       << "Rückruf Yilmaz" << false;
    }
    void task_lines()
    {
        QFETCH(QJsonObject, task);
        const auto [text, overdue] = task_line(task);
        QTEST(text, "text");
        QTEST(overdue, "overdue");
    }

    void parse_dt_cases()
    {
        // A date alone means midnight. The invalid QDateTime as fallback turns a failed parse into
        // a failed comparison instead of reading an empty optional.
        QCOMPARE(parse_dt("2027-02-10").value_or(QDateTime()), dates::clock_time(QDate(2027, 2, 10), QTime(0, 0)));
        // The offset is cut off and 23:30 stays 23:30, in line with the task lines above.
        QCOMPARE(parse_dt("2027-02-10T23:30:00+02:00").value_or(QDateTime()),
                 dates::clock_time(QDate(2027, 2, 10), QTime(23, 30)));
        QVERIFY(!parse_dt(""));
        QVERIFY(!parse_dt("morgen"));
        // A number is not taken for a timestamp.
        QVERIFY(!parse_dt(QJsonValue(5)));
    }

    void appointments()
    {
        // Start and end are both today, so the end day is part of the range.
        QCOMPARE(appointments_query(), QString("start=2027-02-10&end=2027-02-10"));
        // Out of order on purpose. "Über drei Tage" started yesterday and ends tomorrow, so it
        // covers today; "Ende vor Start" began yesterday and is not stretched to today by its end
        // date; the entry without a date has no day at all.
        const QJsonArray all{
            QJsonObject{{"title", "Spät"}, {"start_date", "2027-02-10T15:00:00"}, {"start_time", "15:00"}},
            QJsonObject{{"title", "Über drei Tage"}, {"start_date", "2027-02-09"}, {"end_date", "2027-02-11"}},
            QJsonObject{{"title", "Ende vor Start"}, {"start_date", "2027-02-09"}, {"end_date", "2027-02-01"}},
            QJsonObject{{"title", "Urlaub"}, {"start_date", "2027-02-10"}, {"is_all_day", true}},
            QJsonObject{{"title", "Früh"}, {"start_date", "2027-02-10T08:00:00"}, {"start_time", "08:00"}},
            QJsonObject{{"title", "Ohne Datum"}},
        };
        QStringList titles;
        for (const QJsonValue& a : todays_appointments(all))
            titles << a.toObject().value("title").toString();
        // The all-day entry leads, then the one without a time, then 08:00 before 15:00.
        QCOMPARE(titles, (QStringList{"Urlaub", "Über drei Tage", "Früh", "Spät"}));

        // The general title "Termin" is dropped when a patient is known; "Kontrolle" in the next
        // case says more and is kept.
        QCOMPARE(appointment_line({{"start_time", "09:00"}, {"title", "Termin"}, {"patient_name", "Yilmaz, Fatma"}}),
                 QString("09:00 – 👤 Yilmaz, Fatma"));
        QCOMPARE(appointment_line({{"is_all_day", true}, {"title", "Kontrolle"}, {"patient_number", 1003},
                                   {"description", "nüchtern"}}),
                 QString("ganztägig – 👤 Pat. 1003 – Kontrolle (nüchtern)"));
        // A description of 30 characters is too long for the line and is left out completely
        // rather than shortened, while "nüchtern" above appears in brackets. With no time there is
        // no prefix either.
        QCOMPARE(appointment_line({{"description", QString(30, 'x')}}), QString("Termin"));
    }

    // Patients, inactive users and birthdays that are not in ISO form are skipped. Both "birthday"
    // and "birthdate" are read, and a person without a name appears under the username.
    void birthdays()
    {
        const QJsonArray users{
            QJsonObject{{"prename", "Lea"}, {"name", "Schalt"}, {"birthday", "1996-02-29"}},
            QJsonObject{{"prename", "Max"}, {"name", "Heute"}, {"birthdate", "1980-02-10T00:00:00"}},
            QJsonObject{{"username", "morgen"}, {"birthday", "1990-02-11"}},
            QJsonObject{{"name", "Vorbei"}, {"birthday", "1970-01-05"}},
            QJsonObject{{"name", "Patient"}, {"role", "patient"}, {"birthday", "1970-02-12"}},
            QJsonObject{{"name", "Inaktiv"}, {"is_active", false}, {"birthday", "1970-02-12"}},
            QJsonObject{{"name", "Falsch"}, {"birthday", "12.02.1970"}},
        };
        const QList<Birthday> next = next_birthdays(users);
        QCOMPARE(next.size(), 3);
        QCOMPARE(birthday_line(next[0]), QString("🎂 Max Heute – heute!"));
        QCOMPARE(birthday_line(next[1]), QString("🎂 morgen – morgen (11.02.)"));
        // 2027 has no 29 February, so the day moves to the 28th: from 10 to 28 February are 18
        // days.
        QCOMPARE(birthday_line(next[2]), QString("🎂 Lea Schalt – in 18 Tagen (28.02.)"));
        // With 10 as the third argument the list also reaches "Vorbei". 5 January has passed in
        // 2027, so the next one lies in 2028 and sorts last.
        QCOMPARE(next_birthdays(users, {}, 10).last().date, QDate(2028, 1, 5));
        // Built by hand from user, date and number of days; an empty record has neither name nor
        // username and gives "Unbekannt".
        QCOMPARE(birthday_line({QJsonObject{}, QDate(2027, 3, 1), 19}), QString("🎂 Unbekannt – in 19 Tagen (01.03.)"));
    }

    // Servers may answer with a number, a text, a record with "count" or the list itself, whose
    // length then counts. Something that is no count gives nothing instead of 0.
    void counts_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<int>("count"); // -1: nothing
        QTest::newRow("number") << QJsonValue(5) << 5;
        QTest::newRow("digit text") << QJsonValue(" 5 ") << 5;
        QTest::newRow("record") << json("{\"count\": 5}") << 5;
        QTest::newRow("record of text") << json("{\"count\": \"5\"}") << 5;
        QTest::newRow("list") << json("[1,2,3,4,5]") << 5;
        QTest::newRow("bool") << QJsonValue(true) << -1;
        QTest::newRow("empty record") << json("{}") << -1;
        QTest::newRow("letters") << QJsonValue("fünf") << -1;
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << -1;
    }
    void counts()
    {
        QFETCH(QJsonValue, value);
        QFETCH(int, count);
        const std::optional<qint64> got = count_of(value);
        // -1 stands for the empty optional, so that "nothing" and a real 0 stay apart in the
        // table.
        QCOMPARE(got ? int(*got) : -1, count);
    }

    // Online requests and voicemails are merged into one list, newest first. Of the seven entries
    // three remain: both "Erledigt" ones go, and so do the request without a task_id and the
    // voicemail without a task_status.
    void requests()
    {
        const QJsonObject online{{"requests", QJsonArray{
            QJsonObject{{"task_id", 503}, {"status", "Offen"}, {"created", "2027-02-10T09:05:00"}, {"topic_label", "Rezept"},
                        {"name", "Müller"}, {"prename", "Anna"}, {"patnum", 1001}},
            QJsonObject{{"task_id", 504}, {"status", "Erledigt"}, {"created", "2027-02-10T10:00:00"}},
            QJsonObject{{"status", "Offen"}, {"created", "2027-02-10T11:00:00"}},
        }}};
        const QJsonObject voicemails{{"voicemails", QJsonArray{
            QJsonObject{{"task_id", 501}, {"task_status", "in Bearbeitung"}, {"received", "2027-02-08T16:45:00"},
                        {"caller", "0761 5551003"}, {"summary", QString(61, 's')}},
            QJsonObject{{"task_id", 502}, {"task_status", "Offen"}, {"status", "leer"}, {"topic_label", "Rezept"}},
            QJsonObject{{"task_id", 505}, {"task_status", "Erledigt"}, {"received", "2027-02-10T12:00:00"}},
            QJsonObject{{"task_id", 506}, {"received", "2027-02-10T12:00:00"}},
        }}};
        const QList<RequestRow> rows = open_requests(online, voicemails);
        QCOMPARE(rows.size(), 3);
        // Created today, so the time alone is enough; the voicemail from 8 February below shows
        // its date too.
        QCOMPARE(rows[0].text, QString("09:05  🌐 Rezept: Müller, Anna"));
        QCOMPARE(rows[0].patnum, QString("1001"));
        // The summary has 61 characters and is cut to 60 plus the ellipsis.
        QCOMPARE(rows[1].text, "08.02. 16:45  📞 Nachricht: 0761 5551003 – " + QString(60, 's') + "…");
        // The voicemail status "leer" wins over the topic label "Rezept", and without a caller the
        // line says "unbekannt".
        QCOMPARE(rows[2].text, QString("📞 ohne Nachricht: unbekannt")); // no time: last, no prefix
        // The third argument limits the number of rows.
        QCOMPARE(open_requests(online, voicemails, 1).size(), 1);
        // A text in place of the record, or in place of the list inside it, gives an empty result
        // and no error.
        QVERIFY(open_requests(QJsonValue("x"), QJsonObject{{"voicemails", "kaputt"}}).isEmpty());
    }

    void alerts_homevisits_reminders()
    {
        // Read and resolved are different things: the read info alert is still open, while the
        // resolved warning disappears.
        const QJsonArray alerts{
            QJsonObject{{"severity", "info"}, {"alert_message", "Info"}, {"is_read", true}},
            QJsonObject{{"severity", "critical"}, {"alert_message", "alt"}, {"triggered_at", "2027-02-01T08:00:00"}},
            QJsonObject{{"severity", "critical"}, {"alert_message", QString(71, 'k')}, {"patient_number", 1001},
                        {"triggered_at", "2027-02-09T08:00:00"}},
            QJsonObject{{"severity", "warning"}, {"is_resolved", true}},
        };
        const QJsonArray open = open_alerts(alerts);
        QCOMPARE(open.size(), 3);
        // First comes severity, then the newer date, so the alert of 9 February stands before
        // "alt" of the 1st. Its 71 characters shrink to 67 plus the ellipsis, and the dot at the
        // end marks it as unread; the read info alert has none.
        QCOMPARE(alert_line(open[0].toObject()), "🔴 " + QString(67, 'k') + "… (Pat. 1001) •");
        QCOMPARE(alert_line(open[2].toObject()), QString("🔵 Info"));

        const QJsonArray visits{
            QJsonObject{{"visit_date", "2027-02-10"}, {"visit_time", "11:00"}, {"doctor_id", 3}, {"patient_number", 1005}},
            QJsonObject{{"visit_date", "2027-02-10"}, {"doctor_id", 2}, {"patient_name", "Yilmaz"},
                        {"patient_location", "Freiburg"}, {"doctor_prename", "Eva"}, {"doctor_name", "Berger"}},
            QJsonObject{{"visit_date", "2027-02-10"}, {"visit_time", "09:00"}, {"doctor_id", 3}, {"status", "Abgesagt"}},
            QJsonObject{{"visit_date", "2027-02-11"}, {"doctor_id", 2}},
        };
        const QJsonArray today = homevisits_today(visits, user(2, "berger", "arzt"));
        // The cancelled visit and the one for tomorrow are gone. Doctor 2's own visit comes before
        // the 11:00 visit of doctor 3, although it has no time.
        QCOMPARE(today.size(), 2);
        QCOMPARE(homevisit_line(today[0].toObject()), QString("im Lauf des Tages – Yilmaz, Freiburg (Eva Berger)"));
        // Without a name the patient number is used, and without a doctor's name the bracket is
        // missing.
        QCOMPARE(homevisit_line(today[1].toObject()), QString("11:00 – Patient 1005"));

        // A trigger_date goes before the due_date: the second reminder was due on 1 February but
        // triggers only on the 12th, so it is not listed yet. The sent one is finished, while the
        // failed one stays due.
        const QJsonArray reminders{
            QJsonObject{{"status", "Fehler"}, {"due_date", "2027-02-09"}, {"title", "Impfung"}, {"patnum", 1001}},
            QJsonObject{{"status", "offen"}, {"trigger_date", "2027-02-12"}, {"due_date", "2027-02-01"}},
            QJsonObject{{"status", "offen"}, {"due_date", "2027-02-08"}, {"patient_label", "Müller, Anna"}},
            QJsonObject{{"status", "gesendet"}, {"due_date", "2027-02-01"}},
        };
        const QJsonArray due = due_reminders(reminders);
        QCOMPARE(due.size(), 2);
        // The older date comes first, and a missing title becomes "Erinnerung".
        QCOMPARE(reminder_line(due[0].toObject()), QString("⏰ Erinnerung: Müller, Anna (fällig 08.02.)"));
        QCOMPARE(reminder_line(due[1].toObject()), QString("⏰ Impfung: Patient 1001 (fällig 09.02.) – Versand fehlgeschlagen"));
    }

    void backup_status_data()
    {
        QTest::addColumn<QJsonValue>("history");
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("text");
        // A null answer means that the history could not be fetched, which is not the same as the
        // empty history in the next row.
        QTest::newRow("missing") << QJsonValue() << "unknown" << "nicht abrufbar";
        QTest::newRow("none") << QJsonValue(QJsonArray{}) << "warn" << "noch kein Backup über Kalvoria";
        // The newest readable entry decides, wherever it stands in the list. Here that is the
        // failure at 02:00 today; the success of yesterday 22:00 is added as the last good one.
        // The entry with the timestamp "kaputt" is ignored although it reports success, and the
        // Errno 28 text becomes a readable reason.
        QTest::newRow("disk full") << json("[{\"timestamp\": \"2027-02-09T22:00:00\", \"success\": true, \"size_mb\": 10},"
            "{\"timestamp\": \"2027-02-10T02:00:00\", \"success\": false,"
            "\"error\": \"Backup fehlgeschlagen: [Errno 28] No space left on device\"}, {\"timestamp\": \"kaputt\", \"success\": true}]")
            << "error" << "fehlgeschlagen heute 02:00: Platte voll (kein Platz mehr); zuletzt erfolgreich gestern 22:00";
        // No error text came with the failure, so the plain word "Fehler" takes its place.
        QTest::newRow("never good") << json("[{\"timestamp\": \"2027-02-01T02:00:00\", \"success\": false}]")
                                    << "error" << "fehlgeschlagen 01.02.2027 02:00: Fehler; noch nie erfolgreich";
        // From 11:30 yesterday to 14:30 today are 27 hours, more than a day, hence the warning
        // despite success. 1536 MB divided by 1024 are 1.5 GB.
        QTest::newRow("1536 MB, 27 h") << json("[{\"timestamp\": \"2027-02-09T11:30:00\", \"success\": true, \"size_mb\": 1536}]")
                                       << "warn" << "letztes Backup gestern 11:30, 1.5 GB – älter als ein Tag";
        // A size of 0 says nothing useful and is left out of the text.
        QTest::newRow("0 MB") << json("[{\"timestamp\": \"2027-02-10T02:00:00\", \"success\": true, \"size_mb\": 0}]")
                              << "ok" << "heute 02:00";
        // 512.5 lies exactly between two whole numbers and goes to the even 512; the usual
        // rounding up would show 513.
        QTest::newRow("512.5 MB half to even") << json("[{\"timestamp\": \"2027-02-10T02:00:00\", \"success\": true, \"size_mb\": 512.5}]")
                                               << "ok" << "heute 02:00, 512 MB";
    }
    void backup_status()
    {
        QFETCH(QJsonValue, history);
        const Status st = status_backup(history);
        QTEST(st.level, "level");
        QTEST(st.text, "text");
    }

    // One table for six functions: "kind" selects the function, "answer" is the server's reply to
    // it. Many replies are deliberately incomplete, to fix which text appears when a field is
    // missing.
    void other_status_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QJsonValue>("answer");
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("text");
        QTest::newRow("update blocked") << "update" << json("{\"installed_version\": \"3.1\", \"blocked_reason\": \"Platte\"}")
                                        << "error" << "Version 3.1; gesperrt: Platte";
        QTest::newRow("update running") << "update" << json("{\"status\": {\"state\": \"downloading\"}}")
                                        << "warn" << "Update läuft (downloading)";
        // The T between date and time is replaced by a blank, but the date is not turned into the
        // German form here.
        QTest::newRow("update available") << "update"
            << json("{\"installed_version\": \"3.1\", \"last_check\": {\"update_available\": true, \"available_version\": \"3.2\"},"
            "\"next_auto_window\": \"2027-02-11T03:00\"}")
            << "warn" << "Version 3.1; 3.2 verfügbar, automatisch ab 2027-02-11 03:00";
        // The bare "HTTP 404" is replaced by an explanation, and the time of the check follows in
        // brackets. A failed check is a warning and not an error, since the installed version
        // keeps its place in the text.
        QTest::newRow("update 404") << "update"
            << json("{\"installed_version\": \"3.1\", \"last_check\": {\"error\": \"HTTP 404\", \"checked_at\": \"2027-02-09T06:15:00\"}}")
            << "warn"
            << "Version 3.1; Prüfung fehlgeschlagen: Update-Repository nicht erreichbar (404 – fehlt das Paket für diese Fedora-Version?) (Prüfung vom 09.02. 06:15)";
        QTest::newRow("update ok") << "update" << json("{\"installed_version\": \"3.1\"}") << "ok" << "Version 3.1, aktuell";
        // An ai_server record without "available" decides nothing, so ollama_running is used. In
        // the next row "available" is present and false, and then ollama_running no longer counts.
        QTest::newRow("ai fallback") << "ai" << json("{\"ai_server\": {}, \"ollama_running\": true}") << "ok" << "erreichbar";
        QTest::newRow("ai down") << "ai" << json("{\"ai_server\": {\"available\": false}, \"ollama_running\": true}")
                                 << "error" << "nicht erreichbar";
        // A missing "budget" and an empty one are told apart: the first is blamed on an older
        // server, the second on the AI server.
        QTest::newRow("budget old server") << "budget" << json("{}") << "unknown"
                                           << "Server kennt die Abfrage noch nicht (Update nötig)";
        QTest::newRow("budget empty") << "budget" << json("{\"budget\": {}}") << "unknown"
                                      << "unbekannt (KI-Server nicht erreichbar)";
        QTest::newRow("budget low") << "budget" << json("{\"budget\": {\"remaining\": 4, \"max_budget\": 50}}")
                                    << "warn" << "noch 4.00 von 50.00 – fast aufgebraucht";
        // No max_budget came along, so the "von" part is missing. A remaining of 0 is a real value
        // and must not be treated like the missing one in the next row, which means no limit.
        QTest::newRow("budget gone") << "budget" << json("{\"budget\": {\"remaining\": 0}}") << "error"
                                     << "noch 0.00 – aufgebraucht";
        QTest::newRow("budget unlimited") << "budget" << json("{\"budget\": {\"spend\": 1.5}}") << "ok"
                                          << "ohne Limit, verbraucht 1.50";
        QTest::newRow("fax off") << "fax" << json("{\"provider\": \"none\"}") << "off" << "nicht eingerichtet";
        // The service itself runs, so failed faxes in the queue only lower the level to a warning.
        QTest::newRow("fax failed") << "fax" << json("{\"provider\": \"sip\", \"state\": \"running\", \"queue\": {\"failed\": 2}}")
                                    << "warn" << "bereit, 2 Fax(e) fehlgeschlagen";
        // Without a "state" the text starts with "unknown", followed by the message of the
        // service.
        QTest::newRow("fax down") << "fax" << json("{\"provider\": \"sip\", \"message\": \"SIP weg\"}") << "error"
                                  << "unknown: SIP weg";
        // The hub's own flag is enough for this warning, even though the reply names no provider.
        QTest::newRow("sms hub unreachable") << "sms" << json("{\"quendal\": {\"unreachable\": true}}") << "warn"
                                             << "Kalvoria-Hub nicht erreichbar";
        QTest::newRow("sms hub") << "sms" << json("{\"provider\": \"quendal\", \"quendal\": {\"enabled\": true, \"balance\": \"12,50 €\"}}")
                                 << "ok" << "über Kalvoria, Guthaben 12,50 €";
        QTest::newRow("sms own") << "sms" << json("{\"provider\": \"twilio\"}") << "ok" << "eigener Zugang (twilio)";
        // Switched on but without any sign of a ready relay gives a warning; only "enabled": false
        // counts as off.
        QTest::newRow("remote waiting") << "remote" << json("{\"enabled\": true}") << "warn"
                                        << "eingeschaltet, Relay nicht bereit (kein Tunnel)";
        QTest::newRow("remote off") << "remote" << json("{\"enabled\": false}") << "off" << "abgeschaltet";
    }
    void other_status()
    {
        QFETCH(QString, kind);
        QFETCH(QJsonValue, answer);
        // The last branch takes every other kind, so a misspelled kind in the table would be run
        // as "remote".
        const Status st = kind == "update" ? status_update(answer)
                        : kind == "ai"     ? status_ai(answer)
                        : kind == "budget" ? status_budget(answer)
                        : kind == "fax"    ? status_fax(answer)
                        : kind == "sms"    ? status_sms(answer)
                                           : status_remote(answer);
        QTEST(st.level, "level");
        QTEST(st.text, "text");
    }

    void system_rows_and_worst()
    {
        QJsonObject data{{"backup", QJsonArray{}}, {"fax", json("{\"provider\": \"sip\", \"state\": \"x\"}")}, {"_via_relay", true}};
        const QList<SystemRow> rows = system_rows(data);
        // Seven rows come back although the data holds answers for backup and fax only; the rest
        // are still listed.
        QCOMPARE(rows.size(), 7);
        // With _via_relay set, the first two rows say that they can be read only in the practice
        // network, which differs from the ordinary "nicht abrufbar".
        QCOMPARE(rows[0].text, QString("unterwegs nicht abrufbar (nur im Praxis-Netz)"));
        QCOMPARE(rows[1].text, rows[0].text);
        QCOMPARE(rows[4].name, QString("Fax / Anrufbeantworter"));
        QCOMPARE(worst_level(rows), QString("error"));
        // "ok" outranks "off": a service that is switched off does not pull down the overall level
        // or hide a working one.
        QCOMPARE(worst_level({{"a", "off", ""}, {"b", "ok", ""}}), QString("ok"));
        // A level that is not known ranks below "off" and so cannot win against a known one.
        QCOMPARE(worst_level({{"a", "seltsam", ""}, {"b", "off", ""}}), QString("off"));
        // No rows at all means that nothing is known, not that everything is fine.
        QCOMPARE(worst_level({}), QString("unknown"));
    }

    void channel_labels_data()
    {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("label");
        QTest::newRow("empty") << "" << "Global";
        QTest::newRow("dm") << "dm:mfa1" << "Direkt: mfa1";
        QTest::newRow("group") << "group:7" << "Labor";
        // Group 8 is not in the available list, so its id from behind the colon is shown.
        QTest::newRow("unknown group") << "group:8" << "8";
        QTest::newRow("role mfa") << "role:mfa" << "MFA";
        QTest::newRow("role verwaltung") << "role:verwaltung" << "Verwaltung";
        // An unknown prefix is cut off as well; only a channel without a colon is shown whole.
        QTest::newRow("other") << "x:y" << "y";
        QTest::newRow("plain") << "lobby" << "lobby";
    }
    void channel_labels()
    {
        QFETCH(QString, channel);
        const QJsonObject available{{"groups", QJsonArray{QJsonObject{{"id", 7}, {"name", "Labor"}}}}};
        QTEST(chat_channel_label(channel, available), "label");
        // A display name given as the third argument replaces the username in a direct channel,
        // and an empty record of available channels is accepted.
        QCOMPARE(chat_channel_label("dm:mfa1", {}, "Lea Schalt"), QString("Direkt: Lea Schalt"));
    }

    void storage_key()
    {
        // Blanks and any number of closing slashes are removed from the address, so different
        // spellings of one server lead to the same settings.
        QCOMPARE(user_config_key(user(4, "mfa", "mfa"), " http://127.0.0.1:8000// "), QString("mfa@http://127.0.0.1:8000"));
        // Without a username the id is used, and without an address the "@" is left out too.
        QCOMPARE(user_config_key({{"id", 4}}, ""), QString("4"));
        QCOMPARE(user_config_key({}, "http://127.0.0.1:8000"), QString("unbekannt@http://127.0.0.1:8000"));
        config::update_config({{"base_url", "http://127.0.0.1:8000/"}});
        config::set_user(user(4, "mfa", "mfa"));
        // File and preferences must use the same key, or a user's settings would be stored under
        // one name and looked up under another.
        QCOMPARE(user_config_key(config::user(), config::base_url()), user_prefs::user_key());
    }

    void storage_file_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QJsonObject>("loaded");
        // A null QByteArray stands for "write no file"; storage_file() asks isNull() for it, which
        // an empty but existing content would not satisfy.
        QTest::newRow("missing") << QByteArray() << QJsonObject{};
        QTest::newRow("not an object") << QByteArray("[1, 2]") << QJsonObject{};
        QTest::newRow("broken") << QByteArray("{\"users\": ") << QJsonObject{};
        // The old "scans" choice is copied to "inbox" and also kept. gradient_colors should be a
        // record, so the 3 is dropped on loading.
        QTest::newRow("legacy scans to inbox")
            << QByteArray("{\"widgets\": {\"scans\": false, \"tasks\": true}, \"gradient_colors\": 3}")
            << QJsonObject{{"widgets", QJsonObject{{"scans", false}, {"tasks", true}, {"inbox", false}}}};
        // The user's entry replaces the old top-level settings and is not merged with them:
        // "tasks" does not appear in the result.
        QTest::newRow("users entry wins")
            << QByteArray("{\"widgets\": {\"tasks\": false}, \"users\": {\"mfa@http://127.0.0.1:8000\": {\"widgets\": {\"chat\": false}}}}")
            << QJsonObject{{"widgets", QJsonObject{{"chat", false}}}};
    }
    void storage_file()
    {
        QFETCH(QByteArray, content);
        if (!content.isNull())
            write_file(content);
        QTEST(load_user_config_from_file("mfa@http://127.0.0.1:8000"), "loaded");
        QTEST(load_user_config("mfa@http://127.0.0.1:8000"), "loaded"); // preferences not loaded: the file
    }

    // Saving rewrites a file shared by several users. Only the caller's own entry may change; the
    // other user's entry and the old top-level "widgets" must come out as they went in.
    void save_keeps_others_and_legacy()
    {
        write_file("{\"widgets\": {\"scans\": true}, \"users\": {\"arzt@http://127.0.0.1:8000\": {\"widgets\": {\"alerts\": true}}}}");
        const QString key = user_config_key(user(4, "mfa", "mfa"), "http://127.0.0.1:8000/");
        const QJsonObject mine{{"widgets", QJsonObject{{"chat", false}}}, {"gradient_colors", QJsonObject{{"chat", "#ff8800"}}}};
        QString error;
        QVERIFY(save_user_config(key, mine, &error));
        const QJsonObject root = read_json_object(file_path());
        // Still just "scans": the copy to "inbox" is made on loading and is not written back to
        // the old part.
        QCOMPARE(root.value("widgets").toObject(), (QJsonObject{{"scans", true}}));
        QCOMPARE(root.value("users").toObject().value("arzt@http://127.0.0.1:8000").toObject().value("widgets").toObject(),
                 (QJsonObject{{"alerts", true}}));
        QCOMPARE(root.value("users").toObject().value("mfa@http://127.0.0.1:8000").toObject(), mine);
        QCOMPARE(load_user_config_from_file(key), mine);
        QFile f(file_path());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll().contains("\n  \"users\": {")); // indent 2

        // not writable: the failure reaches the caller
        QVERIFY(QDir::home().mkpath("belegt"));
        // The target is a directory, so it cannot be opened as a file for writing.
        QVERIFY(!save_user_config_to_file(key, mine, QDir::home().filePath("belegt"), &error));
        QVERIFY(!error.isEmpty());
    }

    // Last: once the preferences are loaded they stay so in this process.
    void loaded_preferences_win_over_the_file()
    {
        QFile::remove(user_prefs::cache_file()); // a copy from an earlier run would be loaded
        write_file("{\"users\": {\"mfa@http://127.0.0.1:9\": {\"widgets\": {\"chat\": false}}}}");
        config::update_config({{"base_url", "http://127.0.0.1:9"}}); // nothing answers: the empty local copy
        config::set_user(user(4, "mfa", "mfa"));
        user_prefs::load();
        QVERIFY(user_prefs::is_loaded());
        const QString key = user_prefs::user_key();
        // Loaded but empty preferences already win: the file says "chat": false, and that is not
        // used any more.
        QCOMPARE(load_user_config(key), QJsonObject{});
        // A stored value that is no record gives empty settings; it does not lead back to the file
        // either.
        user_prefs::set("dashboard", "kein Record", false);
        QCOMPARE(load_user_config(key), QJsonObject{});
        const QJsonObject mine{{"widgets", QJsonObject{{"tasks", false}}}};
        user_prefs::set("dashboard", mine, false);
        QCOMPARE(load_user_config(key), mine);
        const QJsonObject next{{"widgets", QJsonObject{{"mails", false}}}};
        // Once the preferences are loaded, saving goes to both places, as the two checks below
        // show. The file stays a usable copy for a start without preferences.
        QVERIFY(save_user_config(key, next));
        QCOMPARE(user_prefs::get("dashboard").toObject(), next);
        QCOMPARE(load_user_config_from_file(key), next);
    }
};

// Creates only a QCoreApplication, so the rules tested here have to work without widgets or a
// display.
QTEST_GUILESS_MAIN(TestDashboardLogic)
#include "test_dashboard_logic.moc"
