// The calendar tab offscreen over a loaded model: month cells and the day
// list, clicks on days and hours, the calendar choice across reloads, the
// entry menu, the details box and private descriptions, and loads that meet
// a 401 while another is asked for.

#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "organisation/absence/vacation_dialog.h"
#include "organisation/booking/appointment_dialog.h"
#include "organisation/calendar/calendar_tab.h"
#include "organisation/calendar/calendar_views.h"
#include "organisation/calendar/elided_label.h"
#include "tests/support/fakeserver.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFrame>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimeEdit>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>

using namespace quendal;
using namespace quendal::calendar;
using quendal::test::FakeServer;
using quendal::test::Reply;

// QTest::addColumn and QFETCH pass values through the metatype system; entryMenu_data has columns
// of both types.
Q_DECLARE_METATYPE(QJsonObject)
Q_DECLARE_METATYPE(QList<quendal::calendar::MenuAction>)

namespace {

// The fixed clock stands on this day, so December 2026 is the month shown first and the tests can
// click its days without moving there.
const QDate kToday(2026, 12, 15); // a Tuesday

// from and to are full hours from 0 to 23, since QTime(24, 0) is not valid. Building the times as
// UTC keeps a local clock change from moving them. Owner and creator are the same, so either one
// lets that user edit the entry.
QJsonObject appointment(int id, const QString& user, const QDate& day, int from, int to, const QString& title)
{
    return QJsonObject{{"id", id},
                       {"title", title},
                       {"user", user},
                       {"created_by", user},
                       {"start_date", QDateTime(day, QTime(from, 0), Qt::UTC).toString("yyyy-MM-ddTHH:mm:ss")},
                       {"end_date", QDateTime(day, QTime(to, 0), Qt::UTC).toString("yyyy-MM-ddTHH:mm:ss")}};
}

// One user for each group of the side panel. The ids matter too: init() logs in mfa with id 2, and
// an invitation below refers to id 1.
QJsonArray users()
{
    return QJsonArray{QJsonObject{{"id", 1}, {"username", "arzt"}, {"prename", "Thomas"}, {"name", "Berger"}, {"role", "arzt"}},
                      QJsonObject{{"id", 2}, {"username", "mfa"}, {"prename", "Julia"}, {"name", "Schneider"}, {"role", "mfa"}},
                      QJsonObject{{"id", 3}, {"username", "admin"}, {"prename", "Petra"}, {"name", "Hoffmann"}, {"role", "admin"}}};
}

// The month cells share one object name, so the date property tells them apart. The result is null
// if the view has no cell for that day.
QFrame* day_cell(QWidget* view, const QDate& day)
{
    for (auto* f : view->findChildren<QFrame*>("day_cell"))
        if (f->property("date").toDate() == day)
            return f;
    return nullptr;
}

// Reads full_text() because text() may be cut to the label's width. The labels come in child
// order, so comparing the list also checks the order of the entries.
QStringList entry_texts(QWidget* view)
{
    QStringList out;
    for (auto* l : view->findChildren<EntryLabel*>("entry"))
        out << l->full_text();
    return out;
}

// The result is null if no box has this text, and callers use it straight away, so the text must
// match a loaded user or a fixed label exactly.
QCheckBox* box_named(CalendarTabUI& tab, const QString& text)
{
    for (auto* b : tab.findChildren<QCheckBox*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

} // namespace

// Drives real CalendarTabUI objects with simulated clicks. Message boxes, modal dialogs and menus
// go to hooks that record and answer them, so no test waits for a person. initTestCase installs
// the hooks once, init() clears their records before each test, and a test sets on_dialog to play
// the user in a dialog. The tabs are built with false as second argument and get their data from
// apply_load or from a load the test starts itself.
class TestCalendarTab : public QObject {
    Q_OBJECT

    FixedClock fixed{QDateTime(kToday, QTime(9, 0))};
    QList<msg::Request> asked;
    // The tests look only at whether this is empty and never follow the pointers, as a dialog may
    // be gone once its call has returned.
    QList<QDialog*> dialogs_seen;
    // Plays the user in a modal dialog and gives its result code; with none set the dialog counts
    // as rejected. The lambdas often capture locals of a test by reference, so init() drops the
    // last one before the next test runs.
    std::function<int(QDialog*)> on_dialog;
    QStringList menus;

    // No settings and no subscriptions are filled in, so the default hour range applies. It has to
    // include the hours 10, 11 and 14, which the tests look for in the week and day views.
    CalendarLoad load_with(const QJsonArray& appointments, const QJsonArray& visits = {})
    {
        CalendarLoad d;
        d.users = users();
        d.appointments = appointments;
        d.home_visits = visits;
        return d;
    }

private Q_SLOTS:
    void initTestCase()
    {
        set_secret_store(std::make_shared<MemorySecretStore>());
        set_clock(&fixed);
        // Close takes none of the actions a box offers. editFromTheDetails replaces this hook for
        // a while to answer Yes.
        msg::set_hook([this](const msg::Request& r) {
            asked << r;
            return QMessageBox::Close;
        });
        dialogs::set_modal_hook([this](QDialog* d) {
            dialogs_seen << d;
            return on_dialog ? on_dialog(d) : int(QDialog::Rejected);
        });
        // Each menu becomes one string, its texts joined with | and separators left out. Returning
        // null picks nothing, so opening a menu sets off no action.
        set_menu_runner([this](QMenu& m, const QPoint&) -> QAction* {
            QStringList texts;
            for (QAction* a : m.actions())
                if (!a->isSeparator())
                    texts << a->text();
            menus << texts.join('|');
            return nullptr;
        });
    }

    void cleanupTestCase()
    {
        // The clock is a member of this object, and the dialog and menu hooks capture it, so they
        // are taken out before it is destroyed.
        set_clock(nullptr);
        dialogs::set_modal_hook(nullptr);
        set_menu_runner({});
    }

    void init()
    {
        // The config is shared by all tests, so each one starts from a reset state, logged in as
        // mfa. Tests that need a server or a doctor's role overwrite these values afterwards.
        config::reset_for_tests();
        config::update_config({{"base_url", "http://127.0.0.1:9/"}}); // nothing listens there
        config::set_user(QJsonObject{{"id", 2}, {"username", "mfa"}, {"role", "MFA"}});
        asked.clear();
        dialogs_seen.clear();
        on_dialog = nullptr;
        menus.clear();
    }

    // Four entries: three and "+1 weitere"; a click on the cell opens the
    // day list with all four, a click on an entry only its menu.
    void monthCellAndDayList()
    {
        CalendarTabUI tab(nullptr, false);
        const QDate day(2026, 12, 10);
        QJsonArray list;
        // The starts run from 08:00 to 11:00, so "Termin 4" is the latest and the one that is
        // folded into the count.
        for (int i = 0; i < 4; ++i)
            list.append(appointment(i + 1, "mfa", day, 8 + i, 9 + i, QString("Termin %1").arg(i + 1)));
        tab.apply_load(load_with(list), "mfa");
        tab.resize(1200, 900);
        tab.show();
        QFrame* cell = day_cell(tab.view_widget(), day);
        QVERIFY(cell);
        QCOMPARE(entry_texts(cell), (QStringList{"Termin 1", "Termin 2", "Termin 3"}));
        QCOMPARE(cell->findChild<QLabel*>("more")->text(), QString("+1 weitere"));

        // -1 tells a dialog that never opened from one that lists nothing.
        int blocks = -1;
        QString title;
        on_dialog = [&](QDialog* d) {
            title = d->windowTitle();
            blocks = int(d->findChildren<QFrame*>("day_entry").size());
            return int(QDialog::Rejected);
        };
        // The point lies near the lower left corner, away from the entries at the top, so the cell
        // itself takes the click.
        QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(4, cell->height() - 4));
        QTRY_COMPARE(blocks, 4);
        QCOMPARE(title, QString("Termine am 10.12.2026"));

        dialogs_seen.clear();
        auto* first = cell->findChild<EntryLabel*>("entry");
        QTest::mouseClick(first, Qt::LeftButton, {}, QPoint(3, 3));
        QTRY_COMPARE(menus.size(), 1);
        QCOMPARE(menus.first(), QString("📋 Details anzeigen|✏️ Bearbeiten|🗑️ Löschen"));
        // Gives a click passed on to the cell time to open the day list; without the wait the next
        // check could pass just by coming too early.
        QTest::qWait(20);
        QVERIFY(dialogs_seen.isEmpty()); // the cell below saw nothing

        // A block of the day list closes the list and opens the entry menu.
        menus.clear();
        // Clicks the fourth block and runs the event loop for up to 200 times 5 ms, one second,
        // until the dialog has ended with code 2. That code differs from Rejected (0) and Accepted
        // (1) and is returned to the tab, which then opens the entry menu.
        on_dialog = [](QDialog* d) {
            d->show();
            QFrame* block = d->findChildren<QFrame*>("day_entry").value(3);
            QTest::mouseClick(block, Qt::LeftButton, {}, QPoint(3, 3));
            for (int i = 0; i < 200 && d->result() != 2; ++i)
                QTest::qWait(5);
            return d->result();
        };
        tab.show_day_appointments(day);
        QCOMPARE(menus.size(), 1);
    }

    // A busy hour (a subscription with 70 entries at once) keeps the week
    // view's cell and the day view's row their size: the first entries and
    // "+n weitere", which lists the day as a month cell does.
    void busyHoursAreCapped()
    {
        // Seventy entries fall into one hour. "+68 weitere" means the week cell shows 2 and "+66
        // weitere" that the day row shows 4, so these texts must change together with
        // kWeekCellEntries and kDayRowEntries.
        QJsonArray many;
        for (int i = 0; i < 70; ++i)
            many.append(appointment(1000 + i, "arzt", kToday, 10, 11, QStringLiteral("Abo-Termin %1").arg(i)));
        CalendarTabUI tab(nullptr, false);
        tab.apply_load(load_with(many), "arzt");
        tab.resize(1200, 900);
        tab.show();

        tab.change_view("week");
        QFrame* cell = nullptr;
        for (auto* f : tab.view_widget()->findChildren<QFrame*>("hour_cell"))
            if (f->property("date").toDate() == kToday && f->property("hour").toInt() == 10)
                cell = f;
        QVERIFY(cell);
        QCOMPARE(cell->findChildren<EntryLabel*>("entry").size(), kWeekCellEntries);
        QLabel* more = cell->findChild<QLabel*>("more");
        QVERIFY(more);
        QCOMPARE(more->text(), QString("+68 weitere"));
        // The height settles only once the layout has run, hence the wait. Seventy stacked labels
        // would go far beyond 100 pixels.
        QTRY_VERIFY(cell->height() < 100);
        QStringList titles;
        on_dialog = [&titles](QDialog* d) {
            titles << d->windowTitle();
            return int(QDialog::Rejected);
        };
        QTest::mouseClick(more, Qt::LeftButton);
        QTRY_COMPARE(titles, QStringList{"Termine am 15.12.2026"});
        on_dialog = {};

        tab.change_view("day");
        QFrame* row = nullptr;
        for (auto* f : tab.view_widget()->findChildren<QFrame*>("hour_row"))
            if (f->property("hour").toInt() == 10)
                row = f;
        QVERIFY(row);
        // Searched as QFrame here and as EntryLabel in the week view; both go by the object name
        // "entry".
        QCOMPARE(row->findChildren<QFrame*>("entry").size(), kDayRowEntries);
        QCOMPARE(row->findChild<QLabel*>("more")->text(), QString("+66 weitere"));
    }

    // An empty day and an hour of the week and day views open a new
    // appointment there; one selected user calendar presets the dialog.
    void clicksOpenNewAppointments()
    {
        CalendarTabUI tab(nullptr, false);
        tab.apply_load(load_with({}), "mfa");
        tab.resize(1200, 900);
        tab.show();
        QList<QDateTime> opened;
        QStringList users_preset;
        // Reads the proposed start from the fields and rejects the dialog, so nothing is saved.
        // The time is taken as UTC to match the expected values, which are built the same way.
        on_dialog = [&](QDialog* d) {
            if (auto* a = qobject_cast<booking::AppointmentDialog*>(d)) {
                opened << QDateTime(a->start_date()->date(), a->start_time()->time(), Qt::UTC);
                users_preset << a->user_choice()->currentData().toString();
            }
            return int(QDialog::Rejected);
        };
        const QDate day(2026, 12, 9);
        // A month cell stands for a day, so only the date is checked and not the hour the dialog
        // proposes.
        QTest::mouseClick(day_cell(tab.view_widget(), day), Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_COMPARE(opened.size(), 1);
        QCOMPARE(opened.last().date(), day);

        tab.change_view("week");
        for (auto* f : tab.view_widget()->findChildren<QFrame*>("hour_cell"))
            if (f->property("date").toDate() == kToday && f->property("hour").toInt() == 14)
                QTest::mouseClick(f, Qt::LeftButton, {}, QPoint(2, 2));
        QTRY_COMPARE(opened.size(), 2);
        QCOMPARE(opened.last(), QDateTime(kToday, QTime(14, 0), Qt::UTC));

        tab.change_view("day");
        // A row is found by its hour alone; the date must come from the tab's current day, which
        // the fixed clock makes 15 December.
        for (auto* f : tab.view_widget()->findChildren<QFrame*>("hour_row"))
            if (f->property("hour").toInt() == 11)
                QTest::mouseClick(f, Qt::LeftButton, {}, QPoint(150, 5));
        QTRY_COMPARE(opened.size(), 3);
        QCOMPARE(opened.last(), QDateTime(kToday, QTime(11, 0), Qt::UTC));

        // Only "Julia Schneider" left checked: "+ Neuer Termin" presets her.
        tab.change_view("month");
        // All three user boxes are cleared and then only Thomas Berger is checked again. With a
        // single user calendar left, its user "arzt" is preset and not the logged-in mfa; the
        // home-visit box, still checked, does not count as a calendar here.
        box_named(tab, "Thomas Berger")->setChecked(false);
        box_named(tab, "Petra Hoffmann")->setChecked(false);
        box_named(tab, "Julia Schneider")->setChecked(false);
        box_named(tab, "Thomas Berger")->setChecked(true);
        for (auto* b : tab.findChildren<QPushButton*>())
            if (b->text() == "+ Neuer Termin")
                b->click();
        // There is no wait, as the button has to open the dialog within click().
        QCOMPARE(opened.size(), 4);
        QCOMPARE(users_preset.last(), QString("arzt"));
    }

    // A new entry on its way is said in the view until the answer came,
    // here a refusal (nothing listens).
    void bookingInFlightIsShown()
    {
        CalendarTabUI tab(nullptr, false);
        tab.apply_load(load_with({}), "mfa");
        tab.resize(1200, 900);
        tab.show();
        QVERIFY(!tab.saving_note()->isVisible());
        const QJsonObject entry{{"title", "Impfung"}, {"start_date", "2026-12-09T10:00:00"},
                                {"end_date", "2026-12-09T10:30:00"}, {"user", "mfa"}};
        // The callback writes to this local, so the test has to stay until it has run. The 30
        // seconds below leave room for a refusal that is slow to arrive.
        int finished = 0;
        tab.save_appointment(entry, [&](bool saved) {
            QVERIFY(!saved);
            ++finished;
        });
        // Checked before the event loop runs again, so save_appointment must show the note before
        // it returns.
        QVERIFY(tab.saving_note()->isVisible());
        QCOMPARE(tab.saving_note()->text(), QString("Termin wird gespeichert …"));
        QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 30000);
        QVERIFY(!tab.saving_note()->isVisible());
    }

    // "🏠 Hausbesuche" unchecked hides visits in the views and the day list,
    // and stays so over a reload; a calendar that came later starts checked.
    void homeVisitChoiceSurvivesReloads()
    {
        CalendarTabUI tab(nullptr, false);
        const QJsonArray visits{QJsonObject{{"id", 7}, {"visit_date", "2026-12-15"}, {"visit_time", "11:00"}, {"status", "Geplant"},
                                            {"patient_name", "Müller"}, {"patient_prename", "Anna"}, {"doctor_id", 1}}};
        tab.apply_load(load_with({appointment(1, "mfa", kToday, 8, 9, "Labor")}, visits), "mfa");
        QCOMPARE(entry_texts(tab.view_widget()), (QStringList{"Labor", "🏠 Müller, Anna"}));
        // Changing the box must refresh the view by itself; nothing else is called before the next
        // comparison.
        box_named(tab, "🏠 Hausbesuche")->setChecked(false);
        QCOMPARE(entry_texts(tab.view_widget()), QStringList{"Labor"});
        int listed = -1;
        on_dialog = [&](QDialog* d) {
            listed = int(d->findChildren<QFrame*>("day_entry").size());
            return int(QDialog::Rejected);
        };
        // The day list must follow the same choice as the views: of the two entries on that day
        // one is left.
        tab.show_day_appointments(kToday);
        QCOMPARE(listed, 1);

        // The same data plus a user the tab has not met before, with an entry at 10:00. The reload
        // must keep the cleared box cleared and still show the new calendar.
        CalendarLoad again = load_with({appointment(1, "mfa", kToday, 8, 9, "Labor"), appointment(2, "neu", kToday, 10, 11, "Neu")}, visits);
        QJsonArray u = again.users;
        u.append(QJsonObject{{"id", 9}, {"username", "neu"}, {"prename", "Nina"}, {"name", "Neu"}, {"role", "helfer"}});
        again.users = u;
        tab.apply_load(again, "mfa");
        QVERIFY(!box_named(tab, "🏠 Hausbesuche")->isChecked());
        QVERIFY(box_named(tab, "Nina Neu")->isChecked());
        QCOMPARE(entry_texts(tab.view_widget()), (QStringList{"Labor", "Neu"}));
    }

    // The calendar list: folded at start, users by role with their colour
    // dots, inactive users left out; the team button counts open requests
    // for those who decide them.
    void sidePanel()
    {
        // The role must be one that decides on requests, or the team button would not show the
        // count. apply_load gets the same user name, so config and model agree on who is logged
        // in.
        config::set_user(QJsonObject{{"id", 1}, {"username", "arzt"}, {"role", "Arzt"}});
        CalendarTabUI tab(nullptr, false);
        CalendarLoad d = load_with({QJsonObject{{"id", 1}, {"title", "Urlaub"}, {"user", "mfa"}, {"is_vacation", true},
                                                {"absence_status", "Beantragt"}, {"start_date", "2026-12-21T00:00:00"},
                                                {"end_date", "2026-12-22T23:59:59"}}});
        QJsonArray u = d.users;
        // This user must appear neither among the rows nor among the three colour dots counted
        // below.
        u.append(QJsonObject{{"id", 8}, {"username", "alt"}, {"prename", "Alte"}, {"name", "Kraft"}, {"role", "mfa"}, {"is_active", false}});
        d.users = u;
        tab.apply_load(d, "arzt");
        tab.show();
        QVERIFY(!tab.calendar_list()->isVisible());
        QCOMPARE(tab.list_fold_button()->text(), QString("▶"));
        tab.list_fold_button()->click();
        QVERIFY(tab.calendar_list()->isVisible());
        QCOMPARE(tab.list_fold_button()->text(), QString("▼"));
        QStringList rows;
        // Group heads are labels without an object name; the colour dots are named labels and are
        // passed over. Child order is kept, so one comparison checks the groups, their members and
        // the sequence.
        for (auto* w : tab.calendar_list()->findChildren<QWidget*>()) {
            if (auto* l = qobject_cast<QLabel*>(w); l && l->objectName().isEmpty())
                rows << l->text();
            else if (auto* b = qobject_cast<QCheckBox*>(w))
                rows << b->text();
        }
        QCOMPARE(rows, (QStringList{"🏠 Hausbesuche", "Ärzte:", "Thomas Berger", "Mitarbeiter:", "Julia Schneider", "Weitere:", "Petra Hoffmann"}));
        // One dot for each active user; the home-visit box has none.
        QCOMPARE(tab.calendar_list()->findChildren<QLabel*>("color_dot").size(), 3);
        QCOMPARE(tab.team_button()->text(), QString("Urlaubsplanung Team (1 offen)"));
    }

    void entryMenu_data()
    {
        QTest::addColumn<QJsonObject>("record");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("approver");
        QTest::addColumn<QList<MenuAction>>("actions");
        using A = MenuAction;
        // The later records are copies of these two with a few fields added, so each row shows
        // what those fields change. The action lists are compared in order, which makes the order
        // of the menu part of the test.
        const QJsonObject own = appointment(1, "mfa", kToday, 8, 9, "Eigen");
        const QJsonObject other = appointment(2, "arzt", kToday, 8, 9, "Fremd");
        QJsonObject requested = other;
        requested.insert("is_vacation", true);
        requested.insert("absence_status", "Beantragt");
        QJsonObject ical = other;
        ical.insert("ical_id", 4);
        QJsonObject patient = other;
        patient.insert("patient_number", "1001");
        QJsonObject private_patient = patient;
        private_patient.insert("is_private", true);
        QTest::newRow("own") << own << "appointment" << false << QList<A>{A::Details, A::Edit, A::Delete};
        QTest::newRow("another's") << other << "appointment" << false << QList<A>{A::Details};
        QTest::newRow("another's, doctor") << other << "appointment" << true << QList<A>{A::Details, A::Edit, A::Delete};
        // Approve and Reject need both an open request and an approver; without the right, the
        // next row offers only the details of the same record.
        QTest::newRow("request, doctor") << requested << "appointment" << true
                                         << QList<A>{A::Details, A::Approve, A::Reject, A::Edit, A::Delete};
        QTest::newRow("request, staff") << requested << "appointment" << false << QList<A>{A::Details};
        // Entries from a subscription stay read-only even for an approver.
        QTest::newRow("subscription, doctor") << ical << "appointment" << true << QList<A>{A::Details};
        // The patient number lets staff edit a doctor's entry, and is_private in the next row
        // takes that away again, in line with the rows of canEdit in the rules test.
        QTest::newRow("patient, staff") << patient << "appointment" << false << QList<A>{A::Details, A::Edit, A::Delete};
        QTest::newRow("private patient, staff") << private_patient << "appointment" << false << QList<A>{A::Details};
        // The status is read from the nested visit record. Once it is "Abgeschlossen", the action
        // that marks the visit as done is gone.
        QTest::newRow("visit planned") << QJsonObject{{"visit", QJsonObject{{"status", "Geplant"}}}} << "home_visit" << false
                                       << QList<A>{A::OpenVisit, A::VisitDone};
        QTest::newRow("visit done") << QJsonObject{{"visit", QJsonObject{{"status", "Abgeschlossen"}}}} << "home_visit" << true
                                    << QList<A>{A::OpenVisit};
    }
    void entryMenu()
    {
        QFETCH(QJsonObject, record);
        QFETCH(QString, kind);
        QFETCH(bool, approver);
        QFETCH(QList<MenuAction>, actions);
        CalendarModel model;
        // The load brings no entries but tells the model who is logged in, and the menu depends on
        // that.
        model.load(load_with({}), "mfa");
        QCOMPARE(entry_menu_actions(CalendarEntry{"1", "t", "#3498db", record, kind}, model, approver), actions);
    }

    // Another user's private entry shows no description in the day view,
    // the day list or the details; the owner sees it. The details escape
    // every value and go as rich text.
    void privateDescriptionsAndDetails()
    {
        CalendarTabUI tab(nullptr, false);
        // Both entries are private and have a description. They differ in the owner, and that
        // alone decides what mfa gets to read.
        QJsonObject theirs = appointment(1, "arzt", kToday, 8, 9, "Gebucht");
        theirs.insert("is_private", true);
        theirs.insert("description", "Geheim");
        // The title holds markup and an ampersand, so the check of the details text can tell
        // whether it was escaped.
        QJsonObject mine = appointment(2, "mfa", kToday, 10, 11, "<b>Zahnarzt</b> & Co");
        mine.insert("is_private", true);
        mine.insert("description", "Kontrolle\nnach 6 Monaten");
        mine.insert("invited_users", QJsonArray{1});
        tab.apply_load(load_with({theirs, mine}), "mfa");

        tab.set_current_date(kToday);
        tab.change_view("day");
        QStringList descriptions;
        for (auto* l : tab.view_widget()->findChildren<QLabel*>("description"))
            descriptions << l->text();
        QCOMPARE(descriptions, QStringList{"Kontrolle\nnach 6 Monaten"});

        QStringList listed;
        // Takes the text of each label in the list, so the private description is caught wherever
        // it might stand.
        on_dialog = [&](QDialog* d) {
            for (auto* l : d->findChildren<QLabel*>())
                listed << l->text();
            return int(QDialog::Rejected);
        };
        tab.show_day_appointments(kToday);
        QVERIFY(!listed.join('|').contains("Geheim"));
        QVERIFY(listed.join('|').contains("Kontrolle"));

        // Sorted by start: index 0 is the entry of arzt at 08:00, index 1 that of mfa at 10:00.
        const QList<CalendarEntry> entries = tab.model()._get_appointments_for_day(kToday);
        QCOMPARE(entries.size(), 2);
        QVERIFY(!details_html(entries.at(0), tab.model()).contains("Geheim"));
        tab.show_appointment_details(entries.at(1));
        QCOMPARE(asked.size(), 1);
        const msg::Request r = asked.first();
        QCOMPARE(r.title, QString("Termin-Details"));
        QVERIFY(r.rich_text);
        QVERIFY(r.buttons & QMessageBox::Yes); // "Bearbeiten": her own entry
        QVERIFY(r.text.contains("<b>Titel:</b> &lt;b&gt;Zahnarzt&lt;/b&gt; &amp; Co<br>"));
        QVERIFY(r.text.contains("<b>Zeitraum:</b> 15.12.2026 10:00 – 11:00<br>"));
        QVERIFY(r.text.contains("<b>Kalender:</b> Julia Schneider<br>"));
        QVERIFY(r.text.contains("<b>Eingeladen:</b> Thomas Berger<br>"));
        QVERIFY(r.text.contains("<b>Privat:</b> Ja<br>"));
        // The description comes last, with its line feed turned into an HTML line break.
        QVERIFY(r.text.endsWith("Kontrolle<br>nach 6 Monaten"));

        asked.clear();
        tab.show_appointment_details(entries.at(0));
        QVERIFY(!(asked.first().buttons & QMessageBox::Yes));
    }

    void absenceAndSubscriptionDetails()
    {
        CalendarModel model;
        CalendarLoad d = load_with({});
        model.load(d, "mfa");
        // Friday 18 to Tuesday 22 December 2026 is five days, less Saturday and Sunday, which
        // gives the 3 workdays checked below. The creator is not the owner and is named on a line
        // of its own.
        QJsonObject absence{{"title", "Urlaub"}, {"user", "arzt"}, {"is_vacation", true}, {"is_all_day", true},
                            {"absence_status", "Beantragt"}, {"start_date", "2026-12-18T00:00:00"}, {"end_date", "2026-12-22T23:59:59"},
                            {"created_by", "mfa"}};
        QString html = details_html(CalendarEntry{"1", "", "", absence, "appointment"}, model);
        QVERIFY(html.contains("<b>Zeitraum:</b> 18.12.2026 – 22.12.2026<br>"));
        QVERIFY(html.contains("<b>Art:</b> Urlaub (Beantragt)<br>"));
        QVERIFY(html.contains("<b>Arbeitstage:</b> 3<br>"));
        QVERIFY(html.contains("<b>Angelegt von:</b> Julia Schneider<br>"));
        // The patient number is present but empty, so a question mark takes its place. Start and
        // end lie on different days, so both dates are written with their times.
        QJsonObject sub{{"title", "Ferien"}, {"user", "arzt"}, {"ical_id", 3}, {"patient_number", ""}, {"patient_name", "x"},
                        {"start_date", "2026-12-18T09:00:00"}, {"end_date", "2026-12-19T10:00:00"}};
        html = details_html(CalendarEntry{"2", "", "", sub, "appointment"}, model);
        QVERIFY(html.contains("<i>Aus einem abonnierten iCal-Kalender – Änderungen im Quellkalender.</i>"));
        QVERIFY(html.contains("18.12.2026 09:00 – 19.12.2026 10:00"));
        QVERIFY(html.contains("<b>Patient:</b> x (Nr. ?)"));
    }

    // A second load asked for while the first waits in the 401 road: the GUI
    // thread goes on, and after the login exactly one more load runs.
    void loadDuringLoginRoad()
    {
        FakeServer server;
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("old");
        set_interval_override("servcon.REQUEST_TIMEOUT", 3000);
        // The first request gets the 401 that sends the load into the login handler; the one after
        // it is answered normally.
        server.on("GET", "settings/calendar/1").sequence({Reply::error(401, "abgelaufen"), Reply::json(QJsonObject{})});
        server.on("GET", "users/", Reply::json(users()));
        // The handler runs off the GUI thread while the test reads and sets these values, so they
        // have to be atomic.
        std::atomic<bool> logged_in{false};
        std::atomic<int> roads{0};
        // Plays a login that takes its time: it holds the load until logged_in is set, then stores
        // a new token and reports it as renewed.
        servcon::set_unauthorized_handler([&] {
            ++roads;
            while (!logged_in)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            config::set_access_token("new");
            return servcon::AuthResult::Renewed;
        });
        CalendarTabUI tab(nullptr, false);
        tab.load_data_async();
        QVERIFY(server.waitForRequestsTo("GET", "/settings/calendar/1", 1));
        // Only now is the load known to be inside the handler, so the two calls below are sure to
        // meet a running load.
        QTRY_COMPARE(roads.load(), 1);
        // Two more loads are asked for, through both methods, and must be merged into one pending
        // load.
        tab.load_data_async();
        tab.load_data();
        QVERIFY(tab.load_running());
        QVERIFY(tab.load_pending());
        bool ticked = false;
        // The timer can fire only if the event loop of the GUI thread runs, and it has to do so
        // while logged_in is still false.
        QTimer::singleShot(30, &tab, [&] { ticked = true; });
        QTRY_VERIFY(ticked); // the GUI thread is not waiting for the load
        logged_in = true;
        QTRY_VERIFY_WITH_TIMEOUT(!tab.load_running() && !tab.load_pending(), 10000);
        // Gives a surplus load time to show up before the count. Two requests for the users are
        // right: one from the load that was held and one from the pending load.
        QTest::qWait(50);
        QCOMPARE(server.requestsTo("GET", "/users/").size(), 2);
        QCOMPARE(roads.load(), 1);
        QCOMPARE(tab.model().users_list().size(), 3);
        // The handler refers to locals of this test, so it must be removed before they go out of
        // scope.
        servcon::set_unauthorized_handler({});
        clear_interval_overrides();
    }

    // "Bearbeiten" of the details box: an appointment in AppointmentDialog,
    // an absence in VacationDialog, each stored with its id in the path.
    void editFromTheDetails()
    {
        FakeServer server;
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        // The pattern takes any id; which entry was stored is checked later by the path of the
        // request.
        server.onRegex("PATCH", "calendar/appointments/([0-9]+)").reply(Reply::json(QJsonObject{{"id", 1}}));
        CalendarTabUI tab(nullptr, false);
        QJsonObject absence{{"id", 5}, {"title", "Urlaub"}, {"user", "mfa"}, {"is_vacation", true}, {"is_all_day", true},
                            {"vacation_type", "Urlaub"}, {"start_date", "2026-12-21T00:00:00"}, {"end_date", "2026-12-23T23:59:59"}};
        tab.apply_load(load_with({appointment(4, "mfa", kToday, 8, 9, "Labor"), absence}), "mfa");
        // The entries as stored now, read again before each save.
        server.on("GET", "calendar/appointments/", Reply::json(QJsonArray{appointment(4, "mfa", kToday, 8, 9, "Labor"), absence}));
        msg::set_hook([](const msg::Request&) { return QMessageBox::Yes; }); // "Bearbeiten"
        QStringList kinds;
        // Changes only the title in either dialog and accepts. If the appointment dialog does not
        // start with "Labor" it is rejected, so no save goes out and the wait for its PATCH fails.
        on_dialog = [&](QDialog* d) {
            kinds << d->metaObject()->className();
            if (auto* a = qobject_cast<booking::AppointmentDialog*>(d)) {
                if (a->title_field()->text() != "Labor")
                    return int(QDialog::Rejected);
                a->title_field()->setText("Labor nüchtern");
            }
            if (auto* v = qobject_cast<quendal::absence::VacationDialog*>(d))
                v->title_field()->setText("Urlaub Ostsee");
            return int(QDialog::Accepted);
        };
        tab.show_appointment_details(tab.model()._get_appointments_for_day(kToday).first());
        // 22 December is the middle day of the absence, so it is opened from a day that is neither
        // its start nor its end.
        tab.show_appointment_details(tab.model()._get_appointments_for_day(QDate(2026, 12, 22)).first());
        // The saves run on workers: the tab is back at once.
        QTRY_COMPARE_WITH_TIMEOUT(server.requestsTo("PATCH", "/calendar/appointments/5").size(), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(server.requestsTo("PATCH", "/calendar/appointments/4").size(), 1, 10000);
        // init() leaves the message hook alone, so the recording one has to be put back here for
        // the tests that follow.
        msg::set_hook([this](const msg::Request& r) {
            asked << r;
            return QMessageBox::Close;
        });
        QCOMPARE(kinds, (QStringList{"quendal::booking::AppointmentDialog", "quendal::absence::VacationDialog"}));
        const auto patches = server.requestsTo("PATCH", "/calendar/appointments/4");
        QCOMPARE(patches.size(), 1);
        // Only what was changed: a colleague's other changes stay.
        QCOMPARE(patches.first().jsonObject(), (QJsonObject{{"title", "Labor nüchtern"}}));
        QCOMPARE(server.requestsTo("PATCH", "/calendar/appointments/5").size(), 1);
        QCOMPARE(server.requestsTo("PATCH", "/calendar/appointments/5").first().jsonObject(),
                 (QJsonObject{{"title", "Urlaub Ostsee"}}));
    }

    // The year view: today on the accent, a day with entries in its first
    // entry's colour, weekends grey; short month names.
    void yearView()
    {
        CalendarTabUI tab(nullptr, false);
        tab.apply_load(load_with({appointment(1, "mfa", QDate(2026, 3, 4), 8, 9, "X")}), "mfa");
        tab.change_view("year");
        QCOMPARE(tab.period()->full_text(), QString("Jahr 2026"));
        QStringList heads;
        QString today_style, entry_style, weekend_style;
        // Three days are picked by their date property: today, Wednesday 4 March with an entry and
        // Saturday 7 March without one, so each stands for one of the three styles.
        for (auto* l : tab.view_widget()->findChildren<QLabel*>("year_day")) {
            const QDate d = l->property("date").toDate();
            if (d == kToday)
                today_style = l->styleSheet();
            else if (d == QDate(2026, 3, 4))
                entry_style = l->styleSheet();
            else if (d == QDate(2026, 3, 7))
                weekend_style = l->styleSheet();
        }
        QVERIFY(today_style.contains(tab.palette_colors().accent));
        // The test users bring no colour of their own, so the expected one is read from the model
        // instead of being written out.
        QVERIFY(entry_style.contains(tab.model().user_colors().value("mfa").color));
        QVERIFY(weekend_style.contains("#999999"));
        bool march = false;
        for (auto* l : tab.view_widget()->findChildren<QLabel*>())
            march = march || l->text() == "Mär 2026";
        QVERIFY(march);
    }

    // An entry cut to a narrow cell keeps its text: the tooltip names it and
    // the appointment's title; at full width the title alone.
    void entryLabelKeepsItsText()
    {
        EntryLabel l("10:00 Ein sehr langer Titel für einen kleinen Platz", QColor("#ddeeff"), QColor(), QColor("#1f6feb"),
                     QColor("#222222"));
        l.set_tip("Ein sehr langer Titel für einen kleinen Platz");
        l.resize(60, 20);
        l.show();
        // 60 pixels are too narrow for this text. The cut may come only after the event loop has
        // handled the resize, hence the wait. text() then ends in an ellipsis, while full_text()
        // stays whole.
        QTRY_VERIFY(l.text().endsWith(QChar(0x2026)));
        QCOMPARE(l.full_text(), QString("10:00 Ein sehr langer Titel für einen kleinen Platz"));
        // While the text is cut, the tooltip holds the whole text as a paragraph followed by the
        // text from set_tip; at full width only the second part remains.
        QVERIFY2(l.toolTip().contains(l.full_text()) && l.toolTip().contains("</p>Ein sehr langer Titel"),
                 qPrintable(l.toolTip()));
        QVERIFY(l.sizePolicy().horizontalPolicy() == QSizePolicy::Ignored); // asks for no width of its own
        l.resize(2000, 20);
        QTRY_COMPARE(l.text(), l.full_text());
        QCOMPARE(l.toolTip(), QString("Ein sehr langer Titel für einen kleinen Platz"));
    }
};

// Widgets need a full QApplication, unlike the test of the rules.
QTEST_MAIN(TestCalendarTab)
#include "test_calendar_tab.moc"
