// Roads of the practice's organisation over the assembled client and the
// demo: free times around absences, holidays and the closed days at the
// year's end, a booking into the closed practice, the absence report's
// hints, the demo's iCal subscription, and an online form filled in through
// the demo's form gateway. The demo's "today" is fixed (16.12.2026, a
// Wednesday), so nothing here depends on the real date.

#include "tests/app/road/road_fixture.h"

#include "archive/inbox/archiv_tab.h"
#include "core/net/http_client.h"
#include "core/registry_keys.h"
#include "core/ui/dialogs.h"
#include "forms/list/form_builder.h"
#include "forms/online/publish_form_dialog.h"
#include "forms/submissions/submission_pages.h"
#include "organisation/absence/team_absence_dialog.h"
#include "organisation/calendar/calendar_tab.h"
#include "organisation/calendar/free_slot_dialog.h"
#include "tools/demo_server/demo_forms.h"

#include <optional>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSet>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBrowser>
#include <QToolButton>
#include <QUrl>

using namespace quendal;

namespace {

// Handed to the demo as its date in initTestCase() and used as the search start of two rows below.
// The expected starts, weekdays and hints are literals worked out from this Wednesday, so another
// date here means working them out anew.
const QDate kToday(2026, 12, 16);

// Gives a braced list of days a type: a bare {…} can't be an operand of <<, neither for a test row
// nor for appending to a list.
QList<QDate> dates(std::initializer_list<QDate> days)
{
    return QList<QDate>(days);
}

} // namespace

// Qt Test runs the slots in the order they are declared, over one client and one demo that live
// from initTestCase() to cleanupTestCase(). What a road stores is still there for the next one:
// the bookings titled "Kontrolle Road" stay in the calendar, and the form road counts on finding
// two unassigned submissions and leaves three. A new road that books or submits something has to
// respect those counts and the free times expected above it.
class TestRoadOrganisation : public road::RoadFixture {
    Q_OBJECT

    static http::Result gateway_call(const QString& url, const QByteArray& form = {})
    {
        http::Request r;
        r.url = url;
        r.anonymous = true;
        // Null, not empty, decides: the default argument is a null array and leaves the request's
        // method as it is, while an array made from "" isn't null and would be posted with an
        // empty body.
        if (!form.isNull()) {
            r.method = "POST";
            r.body = form;
            // The body goes out as it is given, so callers must pass it percent-encoded already.
            r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded")));
        }
        return http::perform(r);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Has to stand before start(), so that the date is in the environment before the demo and
        // the client come up.
        qputenv("QUENDAL_DEMO_TODAY", kToday.toString(Qt::ISODate).toLatin1());
        start();
    }
    void cleanupTestCase() { stop(); }

    // The free-slot dialog against the demo: no time in Dr. Krüger's
    // vacation (17.–23.12.), none on the holidays (25./26.12., 1.1., 6.1.)
    // and none in the closed days (27.–31.12.).
    void freeSlotsAroundAbsenceAndHolidays_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QDate>("from");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QDateTime>("first");
        QTest::addColumn<QList<QDate>>("present");
        QTest::addColumn<QList<QDate>>("absent");
        // 27.12. belongs to the closed days too but is a Sunday, so it isn't listed for checking.
        const QList<QDate> closed = dates({{2026, 12, 25}, {2026, 12, 26}, {2026, 12, 28}, {2026, 12, 29},
                                           {2026, 12, 30}, {2026, 12, 31}, {2027, 1, 1}, {2027, 1, 6}});
        // A copy, so that the vacation days stay out of the row for Dr. Berger, who is checked
        // against the closed days alone. The loop takes in both ends, 17.12. and 23.12., which
        // makes seven days.
        QList<QDate> vacation_and_closed = closed;
        for (QDate d(2026, 12, 17); d <= QDate(2026, 12, 23); d = d.addDays(1))
            vacation_and_closed << d;
        // Her office hours are Monday, Tuesday and Thursday from 15:00, as the absence report's
        // hint below shows. From Wednesday 16.12. the next would be Thursday 17.12., but the
        // vacation takes everything up to 23.12., so the first free time is Thursday 24.12. at
        // 15:00. In January, Monday 4., Tuesday 5. and Thursday 7. are open again, with Epiphany
        // on the 6. between them. QDateTime compares moments, so the expected start names UTC and
        // doesn't shift with the machine's time zone.
        QTest::newRow("Dr. Krüger, Sprechstunde") << "krueger" << kToday << "office"
                                                   << QDateTime(QDate(2026, 12, 24), QTime(15, 0), Qt::UTC)
                                                   << dates({{2027, 1, 4}, {2027, 1, 5}, {2027, 1, 7}})
                                                   << vacation_and_closed;
        // Another kind of appointment has other times: a home visit is still possible on the
        // 16.12. itself at 12:00, the day before the vacation starts. The days that must stay free
        // of slots are the same as for the office hours.
        QTest::newRow("Dr. Krüger, Hausbesuch") << "krueger" << kToday << "home_visit" << QDateTime(kToday, QTime(12, 0), Qt::UTC)
                                                 << dates({{2026, 12, 24}, {2027, 1, 4}}) << vacation_and_closed;
        // Starts on 24.12. and finds a time that same morning at 8:00, then has to jump over the
        // holidays and closed days into January.
        QTest::newRow("Dr. Berger über Weihnachten") << "arzt" << QDate(2026, 12, 24) << "office"
                                                     << QDateTime(QDate(2026, 12, 24), QTime(8, 0), Qt::UTC)
                                                     << dates({{2027, 1, 4}, {2027, 1, 5}, {2027, 1, 7}}) << closed;
    }
    void freeSlotsAroundAbsenceAndHolidays()
    {
        QFETCH(QString, user);
        QFETCH(QDate, from);
        QFETCH(QString, kind);
        QFETCH(QDateTime, first);
        QFETCH(QList<QDate>, present);
        QFETCH(QList<QDate>, absent);
        calendar::CalendarTabUI* tab = calendar_tab();
        QVERIFY(tab);
        // The dialog isn't executed, the test just waits for its search. That needs searching() to
        // be true as soon as the constructor returns; otherwise the wait would end at once with a
        // list not yet filled.
        calendar::FreeSlotDialog dialog(tab, tab->model().users_list(), user, 15, from, kind, QString());
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.searching(), 10000);
        QList<QDateTime> slots;
        // Entries without a start under Qt::UserRole are no times and are skipped. Nothing is
        // sorted here, so the comparison with the first start also checks that the list begins
        // with the earliest one.
        for (int i = 0; i < dialog.slot_list()->count(); ++i)
            if (const QVariant start = dialog.slot_list()->item(i)->data(Qt::UserRole); start.isValid())
                slots << start.toDateTime();
        // Guards first() below, which must not be called on an empty list, and prints the dialog's
        // own hint as the reason.
        QVERIFY2(!slots.isEmpty(), qPrintable(dialog.hint_line()->text()));
        QCOMPARE(slots.first(), first);
        // The times of day no longer matter from here on: one slot is enough to make a day
        // present, and a single one on a closed day fails the row.
        QSet<QDate> days;
        for (const QDateTime& s : slots)
            days.insert(s.date());
        for (const QDate& d : present)
            QVERIFY2(days.contains(d), qPrintable(d.toString(Qt::ISODate)));
        for (const QDate& d : absent)
            QVERIFY2(!days.contains(d), qPrintable(d.toString(Qt::ISODate)));
    }

    // A booking on a holiday or in the closed days asks first, naming why;
    // "Nein" stores nothing, "Ja" stores it with force.
    void bookingIntoClosedPracticeAsks_data()
    {
        QTest::addColumn<QDate>("day");
        QTest::addColumn<QString>("reason");
        // The reason is one bullet line of the question. Closed days are named with their whole
        // span, whichever day of it is booked, a holiday with its name and its own date.
        QTest::newRow("Betriebsferien") << QDate(2026, 12, 29) << "• Praxis geschlossen: Praxis geschlossen 27.12.–31.12.2026";
        QTest::newRow("Feiertag") << QDate(2026, 12, 25) << "• Praxis geschlossen: 1. Weihnachtstag 25.12.2026";
    }
    void bookingIntoClosedPracticeAsks()
    {
        QFETCH(QDate, day);
        QFETCH(QString, reason);
        calendar::CalendarTabUI* tab = calendar_tab();
        QVERIFY(tab);
        const QJsonObject record{{"title", "Kontrolle Road"},
                                 {"user", "arzt"},
                                 {"start_date", day.toString(Qt::ISODate) + "T10:00:00"},
                                 {"end_date", day.toString(Qt::ISODate) + "T10:15:00"}};
        // Asks the server, not the calendar's model, and drops the cache first so that an answer
        // from before the booking can't be counted. The day is part of the condition because both
        // rows use the same title: without it the second row would already find the booking of the
        // first.
        const auto stored = [day] {
            servcon::invalidate_cache();
            int n = 0;
            for (const QJsonValue& v : servcon::get_jsondata("calendar/appointments/", QString()).toArray())
                n += v.toObject().value("title").toString() == "Kontrolle Road"
                     && v.toObject().value("start_date").toString().startsWith(day.toString(Qt::ISODate));
            return n;
        };
        QStringList asked;
        // The hook holds this by reference, so changing it below turns the next answer into "Ja"
        // without setting a new hook. Messages that aren't questions get Ok but are recorded too,
        // so a count of 1 also means that no error message followed.
        QMessageBox::StandardButton answer = QMessageBox::No;
        msg::set_hook([&](const msg::Request& r) {
            asked << r.title + "|" + r.text;
            return r.kind == msg::Kind::Question ? answer : QMessageBox::Ok;
        });
        // Empty until the callback has run, then its result. save() returns false both for a
        // refused booking and for a timeout; has_value() afterwards tells the two apart, so that a
        // hanging worker doesn't pass for a "Nein".
        std::optional<bool> saved;
        const auto save = [&] {
            saved.reset();
            tab->save_appointment(record, [&saved](bool ok) { saved = ok; });
            return QTest::qWaitFor([&saved] { return saved.has_value(); }, 10000) && *saved; // on a worker
        };
        QVERIFY(!save());
        QVERIFY(saved.has_value());
        QCOMPARE(asked.size(), 1);
        QVERIFY2(asked.first().startsWith("Überschneidung|"), qPrintable(asked.first()));
        QVERIFY2(asked.first().contains(reason), qPrintable(asked.first()));
        QCOMPARE(stored(), 0);

        asked.clear();
        answer = QMessageBox::Yes;
        QVERIFY(save());
        // The hook above refers to locals of this function and must not stay installed after it
        // returns.
        road::warn_on_messages();
        QCOMPARE(asked.size(), 1);
        // The confirmed question has to reach the server as force=true; the count that follows
        // shows that the booking was then accepted.
        QCOMPARE(demo.requestsTo("POST", "/calendar/appointments").last().queryValue("force"), QString("true"));
        QCOMPARE(stored(), 1);
    }

    // "Urlaubsplanung Team": Dr. Krüger's vacation leaves her office hours
    // without a doctor, Monika Braun is away at the same time, and the
    // accounts carry each user's own entitlement.
    void absenceReportFlagsAbsentDoctor()
    {
        calendar::CalendarTabUI* tab = calendar_tab();
        QVERIFY(tab);
        // The expected hints lie in December 2026, so the calendar is put there before the team
        // dialog is opened from it.
        tab->set_current_date(kToday);
        QString hints, hints_title, entitlement;
        // Runs in place of the dialog's modal loop, inside the click() below. The texts are copied
        // out here, since the dialog needn't exist any more once click() has returned. Another
        // dialog or a timeout leaves the strings empty, and the checks after the click fail. The
        // casts to int give all returns one type, which the lambda needs.
        dialogs::set_modal_hook([&](QDialog* d) {
            auto* team = qobject_cast<absence::TeamAbsenceDialog*>(d);
            if (!team)
                return int(QDialog::Rejected);
            if (!QTest::qWaitFor([team] { return !team->loading(); }, 10000))
                return int(QDialog::Rejected);
            hints = team->hints()->toPlainText();
            hints_title = team->tabs()->tabText(3);
            for (int row = 0; row < team->accounts()->rowCount(); ++row)
                if (team->accounts()->item(row, 0)->text() == "Sabine Krüger")
                    entitlement = team->accounts()->item(row, 1)->text();
            return int(QDialog::Rejected);
        });
        tab->team_button()->click();
        dialogs::set_modal_hook(nullptr);
        // The vacation lasts until 23.12., but that is a Wednesday without her office hours. The
        // gap therefore ends with the last hours missed: Thursday 17., Monday 21. and Tuesday
        // 22.12.
        QVERIFY2(hints.contains("17.12.–22.12.2026 · Mo, Di, Do 15:00–18:00 · fehlt: Dr. med. Sabine Krüger"), qPrintable(hints));
        QVERIFY2(hints.contains("19.12.–20.12.2026 · Sabine Krüger, Monika Braun"), qPrintable(hints));
        QVERIFY2(!hints.contains("Alle Sprechstunden sind besetzt."), qPrintable(hints));
        // The tab's title counts the hints: the uncovered office hours and the days on which both
        // are away.
        QCOMPARE(hints_title, QString("Hinweise (2)"));
        QCOMPARE(entitlement, QString("28"));
    }

    // The demo fetches its subscription's feed from itself: the quality
    // circle's evenings are read-only calendar entries.
    void icalSubscriptionEventsShown()
    {
        calendar::CalendarTabUI* tab = calendar_tab();
        QVERIFY(tab);
        QJsonObject circle;
        // Looked up by its start, so that the title remains something to check. Without a match
        // the object stays empty and the title comparison fails.
        for (const QJsonValue& v : tab->model().appointments())
            if (v.toObject().value("start_date").toString() == "2026-12-09T19:00:00")
                circle = v.toObject();
        QCOMPARE(circle.value("title").toString(), QString("Qualitätszirkel Hausärzte"));
        // A missing key gives Undefined and a JSON null gives Null; neither would mark the entry
        // as coming from a subscription.
        QVERIFY(!circle.value("ical_id").isNull() && !circle.value("ical_id").isUndefined());
        QVERIFY(!tab->model()._can_edit(circle));
    }

    // "🌐" on the form's card: a one-shot link; the gateway serves the page,
    // refuses a sending without the required answers, takes the filled one
    // once, and the submission arrives in the archive's list "Formulare".
    void publishedFormArrivesAsSubmission()
    {
        const QString gateway = demo::formGatewayUrl(demo);
        QVERIFY(!gateway.isEmpty());
        QCOMPARE(gateway_call(gateway + "/").response.status, 200); // the probe of the editor's link dialog

        show_tab(keys::tab::kArchiv);
        ArchivTabUI* archive = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((archive = window->findChild<ArchivTabUI*>()) != nullptr, 5000);
        archive->show_forms_tab();
        auto* unassigned = qobject_cast<forms::UnassignedFormsTabUI*>(archive->page(ArchivTabUI::Formulare));
        QVERIFY(unassigned);
        // The demo's own stock. The 3 expected at the end is this 2 plus the one submission sent
        // here, so the list must be fully loaded before the form goes out.
        QTRY_VERIFY_WITH_TIMEOUT(unassigned->cards().size() == 2, 10000);

        auto* button = window->findChild<QToolButton*>("toolbar.formular");
        QVERIFY(button);
        button->click();
        forms::FormularTab* forms_tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((forms_tab = road::top_level<forms::FormularTab>()) != nullptr, 5000);
        QWidget* card = nullptr;
        // The window can be there before its cards are, so the search is repeated until the form
        // turns up. The parentheses around the lambda keep it one argument of the macro.
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     for (QWidget* c : forms_tab->builder()->cards())
                                         if (c->property("form_title").toString() == "Anamnesebogen Erwachsene")
                                             card = c;
                                     return card != nullptr;
                                 }()),
                                 5000);
        QString link;
        // Answers whatever message comes up while publishing, so that none waits for a click.
        msg::set_hook([](const msg::Request&) { return QMessageBox::Ok; });
        dialogs::set_modal_hook([&link](QDialog* d) {
            auto* dialog = qobject_cast<forms::PublishFormDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            // The kind of link and "one_shot" have to be set before the link is generated. The spy
            // is created before that click too, or a quick worker's signal could be missed. The
            // result of wait() isn't looked at: without a link the check of its beginning fails
            // after the hook.
            dialog->findChild<QPushButton*>("general_link")->click();
            dialog->findChild<QCheckBox*>("one_shot")->setChecked(true);
            QSignalSpy made(dialog, &forms::PublishFormDialog::link_finished);
            dialog->findChild<QPushButton*>("generate_link")->click();
            made.wait(10000); // the token is made on a worker
            link = dialog->findChild<QLineEdit*>("link_field")->text();
            return int(QDialog::Accepted);
        });
        card->findChild<QToolButton*>("publish_form")->click();
        dialogs::set_modal_hook(nullptr);
        road::warn_on_messages();
        forms_tab->hide();
        QVERIFY2(link.startsWith(gateway + "/form/1?token="), qPrintable(link));

        // Opening the page doesn't use up the one-shot link; the same one is posted to below.
        const http::Result page = gateway_call(link);
        QCOMPARE(page.response.status, 200);
        QVERIFY(page.response.content.contains("Anamnesebogen Erwachsene"));
        QVERIFY(page.response.content.contains("name=\"allergien\""));

        // Without the required birth date: the page again, nothing filed.
        const http::Result incomplete = gateway_call(link, "name=Road%2C+Rita&allergien=Nein");
        // A refused sending leaves the link usable as well, or the filled form after it would get
        // 403.
        QCOMPARE(incomplete.response.status, 422);
        QVERIFY(incomplete.response.content.contains("Geburtsdatum"));

        // "Road%2C+Rita" arrives as "Road, Rita", the name by which the submission is found again
        // below.
        const QByteArray filled = "name=Road%2C+Rita&geburt=1980-02-29&allergien=Ja&allergien_welche=Birkenpollen&gewicht=64";
        const http::Result sent = gateway_call(link, filled);
        QCOMPARE(sent.response.status, 200);
        QVERIFY(QString::fromUtf8(sent.response.content).contains("Vielen Dank"));
        QCOMPARE(gateway_call(link, filled).response.status, 403); // the one-shot link is used up

        unassigned->load_forms();
        // One more than before: neither the incomplete sending nor the repeated one has left a
        // submission.
        QTRY_VERIFY_WITH_TIMEOUT(unassigned->cards().size() == 3, 10000);
        QJsonObject arrived;
        servcon::invalidate_cache();
        for (const QJsonValue& v : servcon::get_jsondata("forms/submissions/unassigned/all", QString()).toArray())
            if (v.toObject().value("data").toObject().value("name").toString() == "Road, Rita")
                arrived = v.toObject();
        QCOMPARE(arrived.value("form_title").toString(), QString("Anamnesebogen Erwachsene"));
        QCOMPARE(arrived.value("data").toObject().value("gewicht").toDouble(), 64.0);
        QCOMPARE(arrived.value("data").toObject().value("allergien_welche").toString(), QString("Birkenpollen"));
        archive->show_scan_tab();
    }
};

QTEST_MAIN(TestRoadOrganisation)
#include "test_road_organisation.moc"
