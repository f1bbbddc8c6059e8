/*
 * Drives the calendar settings page and its weekly planning dialog against a fake HTTP server and
 * checks both ends: what the widgets show and which requests reach the server. A page test sets
 * the routes, builds the page on a fake host, waits until loading has ended, changes fields,
 * saves, and then reads the server's log, the host's messages and the recorded message boxes.
 * Hooks answer the modal dialogs, so no test waits for a person. Server, box list and hooks are
 * shared and put back before each test, so a test has to set its own routes. The last test checks
 * the rule functions without a page.
 */
#include "core/edit/record_edit.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/ui/dialogs.h"
#include "organisation/calendar_settings/calendar_settings_page.h"
#include "organisation/calendar_settings/calendar_settings_rules.h"
#include "organisation/calendar_settings/weekly_planning_dialog.h"
#include "tests/support/fake_settings_host.h"
#include "tests/support/fakeserver.h"
#include "tests/support/record_store.h"
#include "tests/support/unanswered_write.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTimeEdit>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using namespace quendal::calendar_settings;
using quendal::test::FakeServer;
using quendal::test::FakeSettingsHost;
using quendal::test::Reply;

// Offers what the page calls on the calendar tab.
class FakeCalendarTab : public QObject {
    Q_OBJECT
public:
    // Q_INVOKABLE makes the method callable by name through the meta-object system. It only emits
    // a signal, so a QSignalSpy can count how often the page asked for a reload.
    Q_INVOKABLE void load_data() { Q_EMIT loaded(); }
Q_SIGNALS:
    void loaded();
};

namespace {

// Only the admin has a calendar colour, so the colour test can tell a user with a stored colour
// from users without one. The usernames are also the keys of max_vacation_days.
QJsonArray users()
{
    return QJsonArray{
        QJsonObject{{"id", 1}, {"username", "admin"}, {"title", ""}, {"prename", "Petra"}, {"name", "Hoffmann"},
                    {"role", "admin"}, {"calendar_color", "#112233"}},
        QJsonObject{{"id", 2}, {"username", "arzt"}, {"title", "Dr."}, {"prename", "Thomas"}, {"name", "Berger"}, {"role", "arzt"}},
        QJsonObject{{"id", 3}, {"username", "krueger"}, {"title", "Dr."}, {"prename", "Sabine"}, {"name", "Krüger"}, {"role", "arzt"}},
    };
}

// Builds stored entries and expected ones alike. The tests compare whole objects, so a key added
// to the page's entries has to be added here too.
QJsonObject office_hour(const char* start, const char* end, const char* days, const QJsonArray& ids)
{
    return QJsonObject{{"start", start}, {"end", end}, {"days", days}, {"default_doctor_ids", ids}};
}

// The three office hours cover the doctor cases: a known id (2), an id no user has (99) and an
// empty list. Their positions matter, as oh_0 to oh_2 in weekly_assignments refer to them by
// index. The 60 vacation days for arzt lie above the usual maximum of 50, and krueger has no
// entry.
QJsonObject stored_record()
{
    return QJsonObject{
        {"id", 1},
        {"holiday_ical_url", holiday_value("bayern")},
        {"calendar_start_hour", "07:30"},
        {"calendar_end_hour", "18:00"},
        {"quarter_shift_days", 10},
        {"closed_day_color", "#eeeeee"},
        {"office_hours_color", "#00ff00"},
        {"enable_closed_days", true},
        {"closed_periods", QJsonArray{QJsonObject{{"start", "2026-12-24"}, {"end", "2026-12-24"}, {"description", "Heiligabend"}}}},
        {"office_hours", QJsonArray{office_hour("08:00", "12:00", "Mo,Di", {2}), office_hour("14:00", "18:00", "Do", {99}),
                                    office_hour("09:00", "11:00", "Fr", {})}},
        {"weekly_assignments", QJsonObject{{"2026-W03", QJsonObject{{"oh_0", 3}, {"oh_1", 2}, {"oh_2", 3}}}}},
        {"home_visit_slots", QJsonArray()},
        {"max_vacation_days", QJsonObject{{"arzt", 60}, {"admin", 25}}},
        {"appointment_templates", QJsonArray{QJsonObject{{"title", "Check-up"}, {"duration", 30}, {"description", ""}}}},
    };
}

// Finds the label by its object name, so a card has to hold a QLabel named "doctors". The lines
// come in card order, which is the order of the office hours.
QStringList doctor_lines(const CalendarSettingsPage* page)
{
    QStringList out;
    for (const QWidget* card : page->office_cards())
        out << card->findChild<QLabel*>("doctors")->text();
    return out;
}

} // namespace

// Qt Test runs the private slots as tests; a slot whose name ends in _data supplies the rows for
// the test of the same name.
class TestCalendarSettingsPage : public QObject {
    Q_OBJECT

    FakeServer server;
    QStringList boxes; // "<title>: <text>" of the message facade

    // Sets the routes the page needs for loading and for colour writes. The PATCH and POST routes
    // of the record itself are left to the test, because their answers are what many tests vary.
    void serve(const QJsonValue& record)
    {
        server.on("GET", "settings/calendar/1", Reply::json(record));
        server.on("GET", "users/", Reply::json(users()));
        server.onRegex("PATCH", "username/([0-9]+)").reply(Reply::json(QJsonObject{}));
    }

    // Presses "Kalender-Einstellungen speichern" and waits until the save ended.
    static void save(CalendarSettingsPage* page)
    {
        // The spy has to exist before the save starts, since the signal may already come during
        // the call.
        QSignalSpy done(page, &CalendarSettingsPage::save_finished);
        page->save_calendar_settings();
        // Waiting for a signal that has already been emitted would run into the timeout, hence the
        // look at the spy first. A failed QVERIFY returns from this helper only; the calling test
        // goes on with its next line.
        QVERIFY(!done.isEmpty() || done.wait(10000));
    }

    // The PATCHes stand before the POSTs whatever order they were sent in, so last() means the
    // latest write only where a test causes one kind. Colour writes go to another path and are not
    // counted.
    QList<test::RecordedRequest> writes() const
    {
        return server.requestsTo("PATCH", "/settings/calendar/1") + server.requestsTo("POST", "/settings/calendar");
    }

private Q_SLOTS:
    // One server serves the whole run. Its address is known only after start(), so base_url is set
    // afterwards; if the start fails, Qt Test skips the tests.
    void initTestCase()
    {
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
    }

    // Runs before each test and again before each data row, so rows do not see each other's
    // requests or boxes.
    void init()
    {
        server.resetRoutes();
        server.clearLog();
        // Without this, a GET could be answered from what an earlier test had fetched instead of
        // from the routes set now.
        servcon::invalidate_cache();
        // Most tests need a user who may save; the test for the mfa role sets another user before
        // it builds its page.
        config::set_user(QJsonObject{{"username", "admin"}, {"role", "Admin"}});
        boxes.clear();
        // Records the message and answers at once. Questions get Yes, so removals go through
        // unless a test sets its own hook.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r.title + ": " + r.text;
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
        // Hooks from an earlier test must not survive it: some capture a local counter by
        // reference, which is gone once that test returns.
        dialogs::set_color_hook({});
        dialogs::set_modal_hook({});
    }

    // The body holds what was changed on the page (and the key); colours go
    // only where one was chosen and differs.
    void saveSendsTheRecordAndColours()
    {
        serve(stored_record());
        server.on("PATCH", "settings/calendar/1", Reply::json(QJsonObject{}));
        FakeCalendarTab tab;
        QSignalSpy loads(&tab, &FakeCalendarTab::loaded);
        FakeSettingsHost host;
        auto* page = new CalendarSettingsPage(&host, FakeSettingsHost::page_args(&tab));
        // Loading goes on after the constructor returns, so the test runs the event loop until it
        // ends. Input made earlier could be overwritten by the loaded record.
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), 10000);

        // The hook tells the users apart by the colour the dialog would start with: #112233 is
        // user 1's stored one and comes back unchanged, anything else becomes #abcdef. Under
        // another title it gives an invalid QColor, which is also what QColorDialog returns on
        // cancel.
        dialogs::set_color_hook([](QWidget*, const QColor& initial, const QString& title) {
            if (title != "Wähle Kalenderfarbe")
                return QColor();
            return initial == QColor("#112233") ? QColor("#112233") : QColor("#abcdef");
        });
        page->user_color_button("1")->click(); // chosen, but the stored colour
        page->user_color_button("2")->click(); // a new one; user 3 keeps none
        page->start_hour()->setTime(QTime(6, 5));
        // Starts from no ticked working day, so the new entry holds just the two days picked
        // below.
        for (int day : {0, 1, 2, 3, 4})
            page->office_days().at(day)->setChecked(false);
        page->office_days().at(2)->setChecked(true); // Mi, then Mo: stored in week order
        page->office_days().at(0)->setChecked(true);
        page->office_doctors().at(2)->setChecked(true);
        page->office_from()->setTime(QTime(7, 0));
        // Only the start time was set, so the 12:00 expected further down is the end time the form
        // already had.
        page->add_office_hours();
        QCOMPARE(page->office_doctors().at(2)->isChecked(), false); // the doctors are cleared
        save(page);

        const auto colours = server.requestsTo("PATCH", "/username/2");
        QCOMPARE(colours.size(), 1);
        QCOMPARE(colours.first().jsonObject(), (QJsonObject{{"calendar_color", "#abcdef"}}));
        QVERIFY(server.requestsTo("PATCH", "/username/1").isEmpty());
        QVERIFY(server.requestsTo("PATCH", "/username/3").isEmpty());

        QCOMPARE(writes().size(), 1);
        const QJsonObject body = writes().first().jsonObject();
        QStringList keys = body.keys();
        keys.sort();
        // Only what differs from the stored record goes out: the start hour went from 07:30 to
        // 06:05 and an office hour was added. Fields left alone, such as calendar_end_hour, must
        // not appear.
        QCOMPARE(keys, (QStringList{"calendar_start_hour", "id", "office_hours"}));
        QCOMPARE(body.value("id").toInt(), 1);
        QCOMPARE(body.value("calendar_start_hour").toString(), QString("06:05"));
        const QJsonArray hours = body.value("office_hours").toArray();
        // A changed list is sent whole, not as a difference: the three stored entries plus the new
        // one at the end.
        QCOMPARE(hours.size(), 4);
        QCOMPARE(hours.last().toObject(), office_hour("07:00", "12:00", "Mo,Mi", {3}));

        QCOMPARE(host.messages.size(), 1);
        QCOMPARE(host.messages.first().text, QString("Kalender-Einstellungen gespeichert!"));
        // The calendar tab is told to reload once per successful save.
        QCOMPARE(loads.size(), 1);

        // Saved colours are not sent again.
        server.clearLog();
        save(page);
        QVERIFY(server.requestsTo("PATCH", "/username/2").isEmpty());
        // The reload follows the second save as well, although no colour had to be sent.
        QCOMPARE(loads.size(), 2);
    }

    void writeOutcomes_data()
    {
        QTest::addColumn<bool>("missing"); // the record is not stored yet (404)
        QTest::addColumn<QJsonValue>("record");
        // Status of the answer to the PATCH; 0 sets no route for it.
        QTest::addColumn<int>("patch");
        QTest::addColumn<int>("post"); // 0: no route
        QTest::addColumn<int>("posts");
        QTest::addColumn<QString>("card");
        QTest::addColumn<QString>("kind");
        // 1 where the save succeeds, 0 where it fails: the tab must not reload after a failed
        // save.
        QTest::addColumn<int>("loads");
        const QJsonValue stored = stored_record();
        QTest::newRow("404 creates") << true << stored << 0 << 201 << 1 << "Kalender-Einstellungen gespeichert!"
                                     << "information" << 1;
        // The read succeeds but gives an empty object, which counts as not stored yet. The record
        // is created by POST, so the 500 waiting on the PATCH route does not spoil the save.
        QTest::newRow("empty record creates") << false << QJsonValue(QJsonObject()) << 500 << 200 << 1
                                              << "Kalender-Einstellungen gespeichert!" << "information" << 1;
        // A refused PATCH must not fall back to creating: the POST route would answer 201, yet no
        // POST may arrive. For a 403 the server's text is shown alone; for a 500 it follows the
        // page's own line.
        QTest::newRow("403 is no create") << false << stored << 403 << 201 << 0 << "Nur Administratoren" << "critical" << 0;
        QTest::newRow("500 is no create") << false << stored << 500 << 201 << 0
                                          << "Fehler beim Speichern der Einstellungen\nNur Administratoren" << "critical" << 0;
        QTest::newRow("create fails") << true << stored << 0 << 500 << 1
                                      << "Fehler beim Speichern der Einstellungen\nNur Administratoren" << "critical" << 0;
        QTest::newRow("create refused") << true << stored << 0 << 403 << 1 << "Nur Administratoren" << "critical" << 0;
    }

    void writeOutcomes()
    {
        QFETCH(bool, missing);
        QFETCH(QJsonValue, record);
        QFETCH(int, patch);
        QFETCH(int, post);
        QFETCH(int, posts);
        QFETCH(QString, card);
        QFETCH(QString, kind);
        QFETCH(int, loads);
        serve(record);
        // Takes the place of the record's route from serve(), so the page finds nothing stored.
        if (missing)
            server.on("GET", "settings/calendar/1", Reply::error(404, "Not found"));
        // Statuses below 300 give a JSON body, the others an error whose text must turn up in the
        // message shown.
        const auto reply = [](int status) {
            return status < 300 ? Reply::json(QJsonObject{{"id", 1}}, status) : Reply::error(status, "Nur Administratoren");
        };
        if (patch)
            server.on("PATCH", "settings/calendar/1", reply(patch));
        server.on("POST", "settings/calendar", reply(post));
        FakeCalendarTab tab;
        QSignalSpy spy(&tab, &FakeCalendarTab::loaded);
        FakeSettingsHost host;
        auto* page = new CalendarSettingsPage(&host, FakeSettingsHost::page_args(&tab));
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), 10000);
        // The stored start is 07:30, so there is a difference to save; an unchanged page would
        // send nothing.
        page->start_hour()->setTime(QTime(6, 30));
        save(page);
        const auto created = server.requestsTo("POST", "/settings/calendar");
        QCOMPARE(created.size(), posts);
        if (posts) // a record not stored yet is created whole
            QCOMPARE(created.first().jsonObject(), page->save_body());
        QCOMPARE(host.messages.size(), 1);
        QCOMPARE(host.messages.first().text, card);
        QCOMPARE(host.messages.first().kind, kind);
        QCOMPARE(spy.size(), loads);
    }

    // The arguments name no calendar tab here. The save still has to end with its success message,
    // without a tab to reload.
    void withoutCalendarTabNoReload()
    {
        serve(stored_record());
        server.on("PATCH", "settings/calendar/1", Reply::json(QJsonObject{}));
        FakeSettingsHost host;
        auto* page = new CalendarSettingsPage(&host, FakeSettingsHost::page_args());
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), 10000);
        page->quarter_days()->setValue(3);
        save(page);
        QCOMPARE(host.messages.size(), 1);
        QCOMPARE(host.messages.first().title, QString("Erfolg"));
    }

    void holidayChoice_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("entries");
        // 17 is the length of the plain list, including the entry for no calendar. An address that
        // matches no state gets an entry of its own, which makes 18.
        QTest::newRow("exact") << holiday_value("bayern") << "Bayern" << 17;
        // Only the state at the end of the path decides what is shown; year and host may differ
        // from the addresses the page builds itself.
        QTest::newRow("another year") << "http://127.0.0.1:9/exports/feiertage/2023/de/thueringen" << "Thüringen" << 17;
        QTest::newRow("another host") << "https://feiertage.example/exports/feiertage/2026/de/hessen" << "Hessen" << 17;
        QTest::newRow("unknown address") << "https://kalender.example/bw.ics" << "https://kalender.example/bw.ics" << 18;
        QTest::newRow("none") << "" << "-- Kein Feiertagskalender --" << 17;
    }

    // A stored value is shown by its state and saved as it is until another
    // choice is made.
    void holidayChoice()
    {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        QFETCH(int, entries);
        QJsonObject record = stored_record();
        record.insert("holiday_ical_url", stored);
        serve(record);
        server.on("PATCH", "settings/calendar/1", Reply::json(QJsonObject{}));
        FakeSettingsHost host;
        auto* page = new CalendarSettingsPage(&host, FakeSettingsHost::page_args());
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), 10000);
        QCOMPARE(page->holiday_choice()->count(), entries);
        QCOMPARE(page->holiday_choice()->currentText(), shown);
        // The stored address is handed back letter for letter, even if it carries another year or
        // host than the matching entry's own address.
        QCOMPARE(page->save_body().value("holiday_ical_url").toString(), stored);
        save(page);
        QVERIFY(writes().isEmpty()); // kept as stored: nothing to send

        // An actual choice replaces the stored address with the one built for that state.
        page->holiday_choice()->setCurrentIndex(page->holiday_choice()->findText("Berlin"));
        save(page);
        QCOMPARE(writes().last().jsonObject().value("holiday_ical_url").toString(),
                 QString("http://127.0.0.1:9/exports/feiertage/2025/de/berlin"));
        record.insert("holiday_ical_url", "http://127.0.0.1:9/exports/feiertage/2025/de/berlin");
        // The fake route gives a fixed answer and does not follow the PATCH, so the test has to
        // put the new address into the record itself.
        server.on("GET", "settings/calendar/1", Reply::json(record)); // as stored now
        // Entry 0 stands for no holiday calendar and is saved as an empty string, not left out of
        // the body.
        page->holiday_choice()->setCurrentIndex(0);
        save(page);
        QCOMPARE(writes().last().jsonObject().value("holiday_ical_url").toString(), QString());
    }

    void emptyRecordDefaultsAndMfa()
    {
        // An empty record leaves each field to its default. The vacation entitlement becomes 30
        // days for each of the three users.
        serve(QJsonObject());
        config::set_user(QJsonObject{{"username", "mfa"}, {"role", "mfa"}});
        FakeSettingsHost host;
        auto* page = new CalendarSettingsPage(&host, FakeSettingsHost::page_args());
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), 10000);
        QCOMPARE(page->start_hour()->time(), QTime(6, 0));
        QCOMPARE(page->end_hour()->time(), QTime(23, 0));
        QCOMPARE(page->quarter_days()->value(), 14);
        QCOMPARE(page->holiday_choice()->currentIndex(), 0);
        const QJsonObject body = page->save_body();
        QCOMPARE(body.value("closed_day_color").toString(), QString("#ffcccc"));
        QCOMPARE(body.value("office_hours_color").toString(), QString("#90EE90"));
        QCOMPARE(body.value("max_vacation_days").toObject(), (QJsonObject{{"admin", 30}, {"arzt", 30}, {"krueger", 30}}));
        // 50 is the usual upper limit. It gives way only to a higher stored value, as the test of
        // the office hour cards shows with 60.
        QCOMPARE(page->vacation_spin("arzt")->maximum(), 50);
        QVERIFY(page->office_cards().isEmpty());

        QVERIFY(!page->save_button()->isEnabled());
        QCOMPARE(page->save_button()->toolTip(), QString("nur für Administratoren"));
        // Called directly, past the disabled button: the method has to refuse on its own, since a
        // disabled button only stops clicks.
        page->save_calendar_settings();
        QVERIFY(writes().isEmpty());
        // The dialog locks its save button by role as well, even when opened without going through
        // the page.
        WeeklyPlanningDialog planning(page, QJsonArray{office_hour("08:00", "12:00", "Mo", {})}, users(), {});
        QVERIFY(!planning.save_button()->isEnabled());
    }

    void unreadableUsersKeepEntitlements()
    {
        server.on("GET", "settings/calendar/1", Reply::json(stored_record()));
        server.on("GET", "users/", Reply::error(500, "kaputt"));
        FakeSettingsHost host;
        auto* page = new CalendarSettingsPage(&host, FakeSettingsHost::page_args());
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), 10000);
        QVERIFY(page->office_doctors().isEmpty());
        // The entry for all doctors remains, so a home visit slot could still be added without a
        // named doctor.
        QCOMPARE(page->home_doctor()->count(), 1);
        // With no users there are no spin boxes to read the days from. The stored entitlements
        // have to pass through as they are, or a save would wipe them.
        QCOMPARE(page->save_body().value("max_vacation_days"), stored_record().value("max_vacation_days"));
    }

    void officeHourCards()
    {
        serve(stored_record());
        FakeSettingsHost host;
        auto* page = new CalendarSettingsPage(&host, FakeSettingsHost::page_args());
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), 10000);
        // Id 2 is found and named. Id 99 belongs to no user, so that card falls back to "Alle
        // Ärzte", while an empty list reads "Alle".
        QCOMPARE(doctor_lines(page), (QStringList{"Ärzte: Dr. Thomas Berger", "Ärzte: Alle Ärzte", "Ärzte: Alle"}));
        QCOMPARE(page->vacation_spin("arzt")->maximum(), 60); // a stored 60 is not cut
        QCOMPARE(page->vacation_spin("arzt")->value(), 60);

        // Without a weekday the entry is refused with a message, and the list keeps its three
        // entries.
        for (QCheckBox* day : page->office_days())
            day->setChecked(false);
        page->add_office_hours();
        QCOMPARE(boxes, QStringList{"Fehler: Bitte mindestens einen Wochentag auswählen"});
        QCOMPARE(page->office_hours_data().size(), 3);

        // Editing replaces the entry and rebuilds the cards.
        dialogs::set_modal_hook([](QDialog* d) {
            // The dialog's fields are found by object name and its tick boxes by their text. Days
            // and doctors are both QCheckBoxes, so one loop sets the two: only Sa and Dr. Krüger
            // stay ticked. The end time is left at the stored 11:00.
            d->findChild<QTimeEdit*>("from")->setTime(QTime(8, 30));
            for (QCheckBox* b : d->findChildren<QCheckBox*>())
                b->setChecked(b->text() == "Sa" || b->text() == "Dr. Sabine Krüger");
            return int(QDialog::Accepted);
        });
        page->edit_office_hours(2);
        page->edit_office_hours(7); // beyond the list: nothing
        QCOMPARE(page->office_hours_data().at(2).toObject(), office_hour("08:30", "11:00", "Sa", {3}));
        QCOMPARE(doctor_lines(page).last(), QString("Ärzte: Dr. Sabine Krüger"));
    }

    // Removing office hour 0 moves the stored week planning along at the
    // next save (read anew then).
    void removingRenumbersThePlanning()
    {
        serve(stored_record());
        server.on("PATCH", "settings/calendar/1", Reply::json(QJsonObject{}));
        FakeSettingsHost host;
        auto* page = new CalendarSettingsPage(&host, FakeSettingsHost::page_args());
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), 10000);
        // The server's record gains week 2026-W04 after the page has loaded. A save that
        // renumbered the planning loaded at the start would miss that week.
        QJsonObject now = stored_record();
        now.insert("weekly_assignments", QJsonObject{{"2026-W03", QJsonObject{{"oh_0", 3}, {"oh_1", 2}, {"oh_2", 3}}},
                                                     {"2026-W04", QJsonObject{{"oh_0", 2}}}});
        server.on("GET", "settings/calendar/1", Reply::json(now));
        page->remove_office_hours(0);
        QCOMPARE(boxes, QStringList{"Bestätigung: Möchten Sie diese Sprechzeit wirklich entfernen?"});
        QCOMPARE(doctor_lines(page), (QStringList{"Ärzte: Alle Ärzte", "Ärzte: Alle"}));
        save(page);
        // In W03 oh_0 goes away, oh_1 (doctor 2) becomes oh_0 and oh_2 (doctor 3) becomes oh_1.
        // W04 held only oh_0, so the whole week disappears.
        QCOMPARE(writes().last().jsonObject().value("weekly_assignments").toObject(),
                 (QJsonObject{{"2026-W03", QJsonObject{{"oh_0", 2}, {"oh_1", 3}}}}));
        // The server still answers with the planning as it was before the move, so renumbering it
        // a second time would show up here as another write.
        save(page); // once moved, not again
        QCOMPARE(writes().size(), 1);

        // With No as the answer the entry stays: the two left from the first removal are still
        // there.
        msg::set_hook([](const msg::Request&) { return QMessageBox::No; });
        page->remove_office_hours(0);
        QCOMPARE(page->office_hours_data().size(), 2);
    }

    void listsAddAndRemove()
    {
        serve(stored_record());
        FakeSettingsHost host;
        auto* page = new CalendarSettingsPage(&host, FakeSettingsHost::page_args());
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), 10000);
        QCOMPARE(page->closed_list()->item(0)->text(), QString("2026-12-24: Heiligabend"));
        dialogs::set_modal_hook([](QDialog* d) {
            d->findChild<QDateEdit*>("from")->setDate(QDate(2026, 8, 3));
            d->findChild<QDateEdit*>("to")->setDate(QDate(2026, 8, 14));
            d->findChild<QLineEdit*>("description")->setText("  ");
            return int(QDialog::Accepted);
        });
        page->add_closed_period();
        // A range shows both dates, while the stored one-day period above shows its date once. The
        // description of blanks only is replaced by "Geschlossen".
        QCOMPARE(page->closed_list()->item(1)->text(), QString("2026-08-03 bis 2026-08-14: Geschlossen"));

        // Adds one slot for a named doctor and one for entry 0. Times and days are the form's own
        // defaults, 08:00 to 12:00 from Monday to Friday.
        page->home_doctor()->setCurrentIndex(page->home_doctor()->findText("Dr. Sabine Krüger"));
        page->add_home_visit_slot();
        page->home_doctor()->setCurrentIndex(0);
        page->add_home_visit_slot();
        QCOMPARE(page->home_visit_list()->item(0)->text(), QString("08:00 - 12:00 | Mo,Di,Mi,Do,Fr | Arzt: Dr. Sabine Krüger"));
        const QJsonArray slots = page->save_body().value("home_visit_slots").toArray();
        QCOMPARE(slots.at(0).toObject().value("doctor_id").toInt(), 3);
        // QJsonValue::isNull() is false for a missing key, so doctor_id has to be present with the
        // value null.
        QVERIFY(slots.at(1).toObject().value("doctor_id").isNull());
        QCOMPARE(slots.at(1).toObject().value("doctor_name").toString(), QString("Alle Ärzte"));

        page->add_appointment_template();
        QCOMPARE(boxes, QStringList{"Fehler: Bitte Titel eingeben"});
        // The blanks around the title are trimmed, as the list line below shows.
        page->template_title()->setText("  Impfung ");
        page->template_duration()->setValue(20);
        page->template_description()->setText("Grippeschutzimpfung mit Aufklärung und Dokumentation");
        page->add_appointment_template();
        // Descriptions are cut in the list to 30 characters plus three dots: "Grippeschutzimpfung"
        // has 19, " mit " brings it to 24 and "Aufklä" to 30.
        QCOMPARE(page->template_list()->item(1)->text(), QString("Impfung (20 Min.) - Grippeschutzimpfung mit Aufklä..."));
        // Adding a template sets the duration back from 20 to 15 for the next one.
        QCOMPARE(page->template_duration()->value(), 15);

        page->remove_closed_period(); // nothing selected
        QCOMPARE(page->save_body().value("closed_periods").toArray().size(), 2);
        page->closed_list()->setCurrentRow(0);
        // Only the selected row goes, and the list widget and the data to be saved have to shrink
        // together.
        page->remove_closed_period();
        QCOMPARE(page->save_body().value("closed_periods").toArray().size(), 1);
        QCOMPARE(page->closed_list()->count(), 1);
    }

    // The planning works on the record as stored and writes only the weeks
    // changed in it.
    void weeklyPlanningSavesTheStoredRecord()
    {
        serve(stored_record());
        server.on("PATCH", "settings/calendar/1", Reply::json(QJsonObject{}));
        FakeSettingsHost host;
        auto* page = new CalendarSettingsPage(&host, FakeSettingsHost::page_args());
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), 10000);
        page->start_hour()->setTime(QTime(5, 0)); // unsaved, not sent
        page->remove_office_hours(1);             // unsaved, not seen
        int runs = 0; // the planning opens again after a failed save: then closed
        // Asking for row 2 proves that the planning uses the stored record: the page has two
        // office hours left after the removal, the server three. The counter comes last in the
        // condition, so only a planning dialog with that row counts as a run.
        dialogs::set_modal_hook([&runs](QDialog* d) {
            auto* planning = qobject_cast<WeeklyPlanningDialog*>(d);
            if (!planning || !planning->row_choice(2) || ++runs > 1)
                return int(QDialog::Rejected);
            planning->week_field()->setValue(3);
            planning->year_field()->setValue(2026);
            // The week is loaded only after both fields are set, so the choice below changes
            // 2026-W03 and not the week shown at first.
            planning->load_week();
            planning->row_choice(0)->setCurrentIndex(0);
            // The hook stands in for the dialog's event loop, so it hands back the result that
            // save_and_accept() has set.
            planning->save_and_accept();
            return planning->result();
        });
        // Removing the office hour above left its question in the list, which would spoil the
        // comparison below.
        boxes.clear();
        QSignalSpy done(page, &CalendarSettingsPage::save_finished);
        page->open_weekly_planning();
        QVERIFY(!done.isEmpty() || done.wait(10000));
        QCOMPARE(writes().size(), 1);
        // Setting row 0 to its first choice removes oh_0 from the week; oh_1 and oh_2 stay as
        // stored. The unsaved start hour of 05:00 is not in the body.
        const QJsonObject expected{{"id", 1},
                                   {"weekly_assignments", QJsonObject{{"2026-W03", QJsonObject{{"oh_1", 2}, {"oh_2", 3}}}}}};
        QCOMPARE(writes().first().jsonObject(), expected);
        QCOMPARE(boxes, QStringList{"Erfolg: Wochenplanung gespeichert!"});
        QVERIFY(host.messages.isEmpty());

        server.on("PATCH", "settings/calendar/1", Reply::error(500, "kaputt"));
        boxes.clear();
        done.clear();
        // Counts afresh, so the next opening saves once and the one after the failure is closed by
        // the hook.
        runs = 0;
        page->open_weekly_planning();
        QVERIFY(!done.isEmpty() || done.wait(10000));
        QCOMPARE(boxes, QStringList{"Fehler: Fehler beim Speichern der Wochenplanung"});
        QCOMPARE(runs, 2); // opened again on what was chosen
        QVERIFY(server.requestsTo("POST", "/settings/calendar").isEmpty());

        QJsonObject none = stored_record();
        none.insert("office_hours", QJsonArray());
        server.on("GET", "settings/calendar/1", Reply::json(none));
        boxes.clear();
        page->open_weekly_planning();
        // Nothing is saved on this path, so the test polls for the message box instead of waiting
        // for save_finished.
        QTRY_COMPARE(boxes, QStringList{"Keine Sprechzeiten: Bitte definiere zuerst Sprechzeiten, bevor du die Wochenplanung öffnest."});

        // A record that cannot be read is said so, never taken for one without office hours.
        server.on("GET", "settings/calendar/1", Reply::error(500, "kaputt"));
        boxes.clear();
        page->open_weekly_planning();
        QTRY_COMPARE(boxes.size(), 1);
        // Only the start is compared, because details of the failed read follow it.
        QVERIFY2(boxes.first().startsWith("Fehler: Fehler beim Öffnen der Wochenplanung: "), qPrintable(boxes.first()));
        // After a failure the button has to be usable again, or the planning could not be opened a
        // second time.
        QVERIFY(page->weekly_button()->isEnabled());
    }

    void saveWithoutAnswer_data()
    {
        QTest::addColumn<bool>("weekly");     // the weekly planning's save, else the page's
        QTest::addColumn<bool>("reads_fail"); // the read that would settle it gets no answer either
        // The rows combine both savers with both outcomes of the read that follows the lost
        // answer.
        QTest::newRow("page, unclear") << false << true;
        QTest::newRow("page, stored, answer lost") << false << false;
        QTest::newRow("weekly planning, unclear") << true << true;
        QTest::newRow("weekly planning, stored, answer lost") << true << false;
    }

    // The record is stored and the connection drops before the answer: the
    // read after it tells; where it cannot, the page says it is unclear and
    // keeps what was entered (the planning opens again on what was chosen).
    void saveWithoutAnswer()
    {
        QFETCH(bool, weekly);
        QFETCH(bool, reads_fail);
        serve(stored_record());
        test::RecordStore store(server, stored_record(), "settings/calendar/1");
        FakeSettingsHost host;
        auto* page = new CalendarSettingsPage(&host, FakeSettingsHost::page_args());
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), 10000);
        QTRY_VERIFY(page->save_button()->isEnabled());
        // Set up only after the page has loaded: with reads_fail the record's reads get no answer
        // either, and loading needs one.
        test::UnansweredWrite silent(server, "PATCH", "settings/calendar/1", "settings/calendar/1", reads_fail);
        int runs = 0;
        QSignalSpy done(page, &CalendarSettingsPage::save_finished);
        if (weekly) {
            dialogs::set_modal_hook([&runs](QDialog* d) {
                auto* planning = qobject_cast<WeeklyPlanningDialog*>(d);
                // Works like the hook in the weekly planning test: the first opening clears oh_0
                // in 2026-W03 and saves, a further one is closed.
                if (!planning || !planning->row_choice(2) || ++runs > 1)
                    return int(QDialog::Rejected);
                planning->week_field()->setValue(3);
                planning->year_field()->setValue(2026);
                planning->load_week();
                planning->row_choice(0)->setCurrentIndex(0);
                planning->save_and_accept();
                return planning->result();
            });
            page->open_weekly_planning();
        } else {
            page->quarter_days()->setValue(3);
            page->save_calendar_settings();
        }
        QVERIFY(!done.isEmpty() || done.wait(10000));
        // One write seen and one stored: a lost answer must not make the page send the record
        // again.
        QCOMPARE(silent.writes(), 1);
        QCOMPARE(store.writes(), 1);
        const QString unclear = QStringLiteral("Warnung: ") + edit::unknown_save_text();
        if (weekly) {
            QCOMPARE(store.record().value("weekly_assignments").toObject().value("2026-W03").toObject(),
                     (QJsonObject{{"oh_1", 2}, {"oh_2", 3}}));
            // A read that shows the change in the stored record turns the lost answer into a
            // normal success. Without that read the user gets the warning, though the store did
            // take the write.
            QCOMPARE(boxes, QStringList{reads_fail ? unclear : QString("Erfolg: Wochenplanung gespeichert!")});
            QCOMPARE(runs, reads_fail ? 2 : 1); // unclear: opened again on what was chosen
        } else {
            QCOMPARE(store.record().value("quarter_shift_days").toInt(), 3);
            QCOMPARE(host.messages.size(), 1);
            QCOMPARE(host.messages.first().title + ": " + host.messages.first().text,
                     reads_fail ? unclear : QString("Erfolg: Kalender-Einstellungen gespeichert!"));
            QCOMPARE(page->quarter_days()->value(), 3);
        }
        // The button is free again in the unclear case too, so the user can save once more.
        QVERIFY(page->save_button()->isEnabled());
    }

    void rules_data()
    {
        QTest::addColumn<QJsonObject>("weekly");
        QTest::addColumn<int>("removed");
        QTest::addColumn<QJsonObject>("expected");
        const QJsonObject three{{"2026-W01", QJsonObject{{"oh_0", 1}, {"oh_1", 2}, {"oh_2", 3}}}};
        // Keys above the removed index move down by one and keep their doctor: with 0 removed,
        // oh_1 becomes oh_0 and oh_2 becomes oh_1.
        QTest::newRow("first of three") << three << 0 << QJsonObject{{"2026-W01", QJsonObject{{"oh_0", 2}, {"oh_1", 3}}}};
        QTest::newRow("last of three") << three << 2 << QJsonObject{{"2026-W01", QJsonObject{{"oh_0", 1}, {"oh_1", 2}}}};
        // A week that loses its only assignment is dropped as a whole, not kept as an empty
        // object.
        QTest::newRow("week left empty") << QJsonObject{{"2026-W02", QJsonObject{{"oh_4", 1}}}} << 4 << QJsonObject();
        // The index has to be compared as a number: 10 is above 3, so oh_10 becomes oh_9, whereas
        // as text "10" would sort before "3". Keys without the oh_ form stay untouched.
        QTest::newRow("oh_10 and foreign keys")
            << QJsonObject{{"2026-W02", QJsonObject{{"oh_10", 1}, {"note", "x"}}}} << 3
            << QJsonObject{{"2026-W02", QJsonObject{{"oh_9", 1}, {"note", "x"}}}};
    }

    void rules()
    {
        QFETCH(QJsonObject, weekly);
        QFETCH(int, removed);
        QFETCH(QJsonObject, expected);
        QCOMPARE(renumber_assignments(weekly, removed), expected);
        // The week is padded to two digits, so the keys match stored ones such as "2026-W03".
        QCOMPARE(week_key(2025, 7), QString("2025-W07"));
        // A slash at the end is ignored and any year will do. The path has to be that of the
        // public holidays, though: "ferien" in its place gives an empty slug.
        QCOMPARE(holiday_slug("http://h/exports/feiertage/2031/de/sachsen-anhalt/"), QString("sachsen-anhalt"));
        QCOMPARE(holiday_slug("http://h/exports/ferien/2031/de/sachsen"), QString());
    }
};

// Supplies main() with the application object that widgets need. The moc file is included by hand
// because the Q_OBJECT classes are defined in this .cpp and not in a header.
QTEST_MAIN(TestCalendarSettingsPage)
#include "test_calendar_settings_page.moc"
