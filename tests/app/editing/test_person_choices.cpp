// Every dialog that shows a stored owner, doctor, assignee or recipient: an
// edit saved without picking another person keeps the stored one, active,
// deactivated, unknown to the user list or none at all.
#include "core/fileutil.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/time/datetime.h"
#include "organisation/absence/vacation_dialog.h"
#include "organisation/booking/appointment_dialog.h"
#include "organisation/booking/calendar_access.h"
#include "core/ui/dialogs.h"
#include "organisation/calendar_settings/calendar_settings_page.h"
#include "organisation/calendar_settings/weekly_planning_dialog.h"
#include "organisation/tasks/task_dialog.h"
#include "patient/homevisit/homevisit_dialog.h"
#include "patient/reminder/reminder_tab.h"
#include "tests/support/fake_settings_host.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// User 2 carries no is_active key, yet the rows below expect her without a mark, so a missing flag
// has to count as active. User 3 is the deactivated one. Id 9 and the name "berg" are left out on
// purpose: they stand for a person the list doesn't know.
const QJsonArray kUsers{
    QJsonObject{{"id", 1}, {"username", "weber"}, {"prename", "Anna"}, {"name", "Weber"}, {"role", "arzt"},
                {"is_active", true}},
    QJsonObject{{"id", 2}, {"username", "hoffmann"}, {"prename", "Petra"}, {"name", "Hoffmann"}, {"role", "arzt"}},
    QJsonObject{{"id", 3}, {"username", "kurz"}, {"prename", "Jan"}, {"name", "Kurz"}, {"role", "arzt"},
                {"is_active", false}},
};

// Stands in for the real calendar, so the appointment and absence dialogs get kUsers without a
// request to the server.
class Calendar : public booking::CalendarAccess {
public:
    QJsonObject calendar_settings() const override { return {}; }
    QJsonArray users_list() const override { return kUsers; }
    // Reports failure at once. The tests read get_data() and never need a save to succeed.
    void save_appointment(const QJsonObject&, std::function<void(bool)> done) override { done(false); }
};

// A null, a missing value and an empty list all say "nobody".
QJsonValue nobody_as_null(const QJsonValue& v)
{
    // Missing, [] and "" become null, so the dialogs may differ in how they say "nobody". A 0 is
    // not folded: a dialog that sent 0 for nobody would fail the comparison.
    if (v.isUndefined() || (v.isArray() && v.toArray().isEmpty()) || (v.isString() && v.toString().isEmpty()))
        return QJsonValue::Null;
    return v;
}

// Opens the dialog on an entry naming `stored`, saves it untouched and
// returns the person it would send, with what the choice shows.
std::pair<QJsonValue, QString> round_trip(const QString& dialog, const QJsonValue& stored)
{
    // The entry brings its own target_user_name. It is the source of "Dr. Berg (unbekannt)" when
    // id 9 isn't in the user list.
    if (dialog == "reminder") {
        ReminderDialog d(nullptr, "P",
                         {{"id", 4}, {"title", "Kontrolle"}, {"target", "arzt"}, {"target_user_id", stored},
                          {"target_user_name", "Dr. Berg"}},
                         {});
        return {d.data().value("target_user_id"), d.doctor_box()->currentText()};
    }
    if (dialog == "home visit") {
        HomeVisitDialog d(nullptr,
                          {{"id", 8}, {"patient_number", "1001"}, {"patient_name", "Müller"}, {"doctor_id", stored},
                           {"doctor_prename", "Eva"}, {"doctor_name", "Berg"}, {"reason", "Verband"}},
                          "edit");
        return {d.get_visit_data().value("doctor_id"), d.doctor_choice()->currentText()};
    }
    if (dialog == "weekly planning") {
        const QJsonArray hours{QJsonObject{{"start", "08:00"}, {"end", "12:00"}, {"days", "Mo"}}};
        const QDate today = dates::today();
        int year = 0;
        // weekNumber() also sets the year the ISO week belongs to, which can differ from the
        // calendar year: 2027-01-01 lies in week 53 of 2026 and gives "2026-W53". Single digits
        // are padded, as in "2026-W05".
        const int week = today.weekNumber(&year);
        const QString key = QString("%1-W%2").arg(year).arg(week, 2, 10, QChar('0'));
        QJsonObject plan;
        // A plan for nobody leaves the key out instead of storing a null.
        if (!stored.isNull())
            plan.insert("oh_0", stored);
        calendar_settings::WeeklyPlanningDialog d(nullptr, hours, kUsers, {{key, plan}});
        // The text is read before saving, so it is what the dialog showed when it opened.
        const QString shown = d.findChildren<QComboBox*>().value(0)->currentText();
        d.save_and_accept();
        const QJsonObject saved = d.get_assignments();
        // Nobody may come back as no week at all or as a week without "oh_0". The first gives null
        // here, the second undefined, which nobody_as_null() folds to null.
        return {saved.isEmpty() ? QJsonValue() : saved.begin()->toObject().value("oh_0"), shown};
    }
    if (dialog == "task") {
        // A task takes several people, so the stored one is wrapped in a list and the first one
        // sent is read back. There is no single choice whose text could be compared, hence the
        // empty string.
        tasks::TaskDialog d(nullptr, kUsers, {},
                            QJsonObject{{"id", 5}, {"title", "Rückruf"},
                                        {"assigned_users", stored.isNull() ? QJsonArray() : QJsonArray{stored}}});
        const QJsonArray ids = d.get_task_data().value("assigned_users").toArray();
        return {ids.isEmpty() ? QJsonValue() : ids.first(), QString()};
    }
    // Declared before the dialogs that get its address, so it is destroyed after them.
    Calendar calendar;
    if (dialog == "appointment") {
        // Appointments and absences name the person by username in "user", not by id.
        booking::AppointmentPreset preset;
        preset.appointment = {{"id", 6}, {"title", "Termin"}, {"user", stored},
                              {"start_date", "2026-12-17T09:00:00"}, {"end_date", "2026-12-17T09:30:00"}};
        booking::AppointmentDialog d(nullptr, preset, &calendar);
        return {d.get_data().value("user"), d.user_choice()->currentText()};
    }
    // Reached by elimination: a dialog name not matched above, such as "absence", ends here.
    absence::VacationDialog d(nullptr, &calendar,
                              {{"id", 7}, {"title", "Urlaub"}, {"user", stored}, {"is_vacation", true},
                               {"start_date", "2026-12-21T00:00:00"}, {"end_date", "2026-12-23T23:59:59"}});
    return {d.get_data().value("user"), d.user_choice()->currentText()};
}

} // namespace

// The first test is driven by the table in keeps_the_stored_person_data(), where a row names a
// dialog for round_trip(). The server and the session set up in initTestCase() are shared by the
// tests, and replies registered later add to that same server.
class TestPersonChoices : public QObject {
    Q_OBJECT

    FakeServer server;

private Q_SLOTS:
    void initTestCase()
    {
        // The server has to run before its base URL goes into the configuration. If it fails to
        // start, Qt Test skips the test functions.
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        // An administrator: every choice of a person is open to her.
        config::set_user({{"id", 1}, {"username", "weber"}, {"prename", "Anna"}, {"name", "Weber"}, {"role", "admin"}});
        server.on("GET", "users/all", Reply::json(kUsers));
        server.on("GET", "settings/calendar/1", Reply::json(QJsonObject{}));
        // Answers message boxes with Ok, so none waits for a click that never comes.
        msg::set_hook([](const msg::Request&) { return QMessageBox::Ok; });
    }
    void cleanupTestCase() { msg::set_hook({}); }

    void keeps_the_stored_person_data()
    {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<QString>("shown"); // empty: not a single choice

        // One line per dialog. by_name tells whether it stores a username or an id, and
        // unknown_shown is the text expected for the person missing from kUsers.
        struct Case {
            const char* dialog;
            bool by_name;
            QString unknown_shown;
            bool has_empty; // an entry may name nobody
        };
        // The unknown text depends on what the entry itself carries: a full name for reminder and
        // home visit, but just the id 9 or the username "berg" for weekly planning, appointment
        // and absence.
        const Case cases[] = {
            {"reminder", false, "Dr. Berg (unbekannt)", true},   {"home visit", false, "Eva Berg (unbekannt)", true},
            {"weekly planning", false, "9 (unbekannt)", true},   {"task", false, "", true},
            {"appointment", true, "berg (unbekannt)", false},    {"absence", true, "berg (unbekannt)", false},
        };
        for (const Case& c : cases) {
            // value(2, "hoffmann") gives "hoffmann" for an appointment and 2 for a reminder.
            const auto value = [&](int id, const char* name) { return c.by_name ? QJsonValue(name) : QJsonValue(id); };
            const bool single = QLatin1String(c.dialog) != QLatin1String("task");
            // The appointment dialog adds the role, so user 3 is expected as "Jan Kurz (arzt)
            // (inaktiv)" there and as "Jan Kurz (inaktiv)" in the other single choices.
            const QString suffix = c.by_name && QLatin1String(c.dialog) == QLatin1String("appointment") ? " (arzt)" : "";
            QTest::addRow("%s: active", c.dialog)
                << c.dialog << value(2, "hoffmann") << (single ? "Petra Hoffmann" + suffix : QString());
            QTest::addRow("%s: inactive", c.dialog)
                << c.dialog << value(3, "kurz") << (single ? "Jan Kurz" + suffix + " (inaktiv)" : QString());
            QTest::addRow("%s: unknown", c.dialog) << c.dialog << value(9, "berg") << c.unknown_shown;
            if (c.has_empty)
                QTest::addRow("%s: none", c.dialog) << c.dialog << QJsonValue(QJsonValue::Null) << QString();
        }
    }

    void keeps_the_stored_person()
    {
        QFETCH(QString, dialog);
        QFETCH(QJsonValue, stored);
        QFETCH(QString, shown);
        const auto [saved, text] = round_trip(dialog, stored);
        // Only the saved side is folded, since the table already writes nobody as null.
        QCOMPARE(json_text(nobody_as_null(saved)), json_text(stored));
        if (!shown.isEmpty())
            QCOMPARE(text, shown);
    }

    // New entries offer the active people only.
    void new_entries_offer_active_people()
    {
        ReminderDialog reminder(nullptr, "P", {}, {});
        HomeVisitDialog visit(nullptr);
        Calendar calendar;
        booking::AppointmentDialog appointment(nullptr, {}, &calendar);
        absence::VacationDialog absence(nullptr, &calendar);
        for (QComboBox* choice : {reminder.doctor_box(), visit.doctor_choice(), appointment.user_choice(),
                                  absence.user_choice()}) {
            QStringList texts;
            for (int i = 0; i < choice->count(); ++i)
                texts << choice->itemText(i);
            // The two checks belong together: an empty choice would pass the first one alone.
            QVERIFY2(!texts.join('|').contains("Kurz"), qPrintable(texts.join('|')));
            QVERIFY2(texts.join('|').contains("Hoffmann"), qPrintable(texts.join('|')));
        }
    }

    // Who left is shown as inactive where an office hour names them, and is
    // offered for no new office hour, home-visit slot or planned week.
    void no_new_office_hour_or_week_for_who_left()
    {
        // The office hour names user 3, who is inactive, as its default doctor.
        const QJsonArray hours{QJsonObject{{"start", "08:00"}, {"end", "12:00"}, {"days", "Mo"},
                                           {"default_doctor_ids", QJsonArray{3}}}};
        // The replies must be registered before the page is built, because the page loads its data
        // from them.
        server.on("GET", "users/", Reply::json(kUsers));
        server.on("GET", "settings/calendar/1", Reply::json(QJsonObject{{"id", 1}, {"office_hours", hours}}));
        test::FakeSettingsHost host;
        auto* page = new calendar_settings::CalendarSettingsPage(&host, test::FakeSettingsHost::page_args());
        // Keeps the event loop running for up to ten seconds, so the replies can arrive.
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), 10000);
        QStringList offered;
        for (const QCheckBox* b : page->office_doctors())
            offered << b->text();
        // Compares the order as well as the names.
        QCOMPARE(offered, (QStringList{"Anna Weber", "Petra Hoffmann"}));
        QCOMPARE(page->home_doctor()->findText("Jan Kurz"), -1);
        QCOMPARE(page->office_cards().value(0)->findChild<QLabel*>("doctors")->text(), QString("Ärzte: Jan Kurz (inaktiv)"));

        // Editing the office hour keeps her, marked, and offers her nowhere else.
        QMap<QString, bool> edited;
        // The hook takes the place of the user: it notes which people are ticked and rejects the
        // dialog, so the office hour stays as it was. The user_id property separates the boxes for
        // people from other check boxes, such as those for days.
        dialogs::set_modal_hook([&edited](QDialog* d) {
            for (const QCheckBox* b : d->findChildren<QCheckBox*>())
                if (b->property("user_id").isValid())
                    edited.insert(b->text(), b->isChecked());
            return int(QDialog::Rejected);
        });
        page->edit_office_hours(0);
        // Cleared at once, because the hook holds a reference to the local map.
        dialogs::set_modal_hook({});
        QCOMPARE(edited, (QMap<QString, bool>{{"Anna Weber", false}, {"Petra Hoffmann", false}, {"Jan Kurz (inaktiv)", true}}));

        calendar_settings::WeeklyPlanningDialog planning(nullptr, hours, kUsers, {});
        QStringList choices;
        for (const QComboBox* c : planning.findChildren<QComboBox*>())
            for (int i = 0; i < c->count(); ++i)
                choices << c->itemText(i);
        QVERIFY2(!choices.join('|').contains("Kurz"), qPrintable(choices.join('|')));
        QStringList labels;
        for (const QLabel* l : planning.findChildren<QLabel*>())
            labels << l->text();
        QVERIFY2(labels.contains("(Standard: Jan Kurz (inaktiv))"), qPrintable(labels.join('|')));
        // Deleted here while the host, a local object that the page was given by address, still
        // exists.
        delete page;
    }
};

// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_MAIN(TestPersonChoices)
#include "test_person_choices.moc"
