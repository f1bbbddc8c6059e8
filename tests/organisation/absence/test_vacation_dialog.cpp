/*
 * Checks the vacation rules as plain functions, then VacationDialog, which shows their results.
 * Both work on kAppointments: the rules get the list as an argument, the dialog through
 * FakeCalendar, so a change to one absence there shifts figures in several tests. init() signs in
 * an Arzt before each test, and a test that needs another role sets it before it builds the
 * dialog. owner_kept() goes on to send the dialog's record to the FakeServer and reads the body
 * back.
 */
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "organisation/absence/vacation_dialog.h"
#include "organisation/absence/vacation_rules.h"
#include "organisation/calendar/calendar_writer.h"
#include "tests/support/fakeserver.h"

#include <optional>
#include <QComboBox>
#include <QDateEdit>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

using namespace quendal;
using namespace quendal::absence;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// An empty type or status leaves the key out instead of storing an empty text. The rules have to
// cope with such records: without a type an absence counts as vacation, without a status as
// approved. The title takes the type in either case.
QJsonObject leave(int id, const char* user, const char* from, const char* to, const char* status,
                    const char* type = "Urlaub")
{
    QJsonObject r{{"id", id}, {"user", user}, {"is_vacation", true}, {"start_date", QString(from) + "T00:00:00"},
                  {"end_date", QString(to) + "T23:59:59"}, {"title", type}};
    if (*type)
        r.insert("vacation_type", type);
    if (*status)
        r.insert("absence_status", status);
    return r;
}

// Julia: 10 approved days (2–13 March), 5 requested (16–20 March), a
// rejected week and a sick week; colleagues around the summer.
const QJsonArray kAppointments{
    leave(1, "mfa", "2026-03-02", "2026-03-13", ""),
    leave(2, "mfa", "2026-03-16", "2026-03-20", "Beantragt"),
    leave(3, "mfa", "2026-04-06", "2026-04-10", "Abgelehnt"),
    leave(4, "mfa", "2026-05-04", "2026-05-08", "Genehmigt", "Krankheit"),
    leave(5, "mfa", "2026-06-01", "2026-06-05", "", ""),
    leave(10, "berger", "2026-06-22", "2026-06-26", "Beantragt"),
    leave(11, "weber", "2026-05-25", "2026-06-01", "Genehmigt"),
    leave(12, "weber", "2026-06-23", "2026-06-24", "Abgelehnt"),
    leave(13, "alt", "2026-06-23", "2026-06-30", "")};

class FakeCalendar : public booking::CalendarAccess {
public:
    // The text for berger is no number and falls back to 30 days; the digits for weber are read as
    // 28. A user without an entry here gets 30 as well.
    QJsonObject settings{{"max_vacation_days", QJsonObject{{"mfa", 30}, {"berger", "abc"}, {"weber", "28"}}}};
    QJsonObject calendar_settings() const override { return settings; }
    QJsonArray users_list() const override
    {
        // Two active users and an inactive one without a name, who may own an absence but is not
        // offered for a new one.
        return {QJsonObject{{"id", 4}, {"username", "mfa"}, {"prename", "Julia"}, {"name", "Schneider"}},
                QJsonObject{{"id", 2}, {"username", "berger"}, {"prename", "Thomas"}, {"name", "Berger"}},
                QJsonObject{{"id", 7}, {"username", "weg"}, {"is_active", false}}};
    }
    void save_appointment(const QJsonObject&, std::function<void(bool)> done) override { done(true); }
    QJsonArray appointments() const override { return kAppointments; }
    // 25 December 2026 is a Friday, so the holiday really takes a workday away.
    QSet<QDate> holiday_dates() const override { return {QDate(2026, 12, 25)}; }
    // Users missing here, such as weber and alt, appear under their user names.
    QHash<QString, QString> display_names() const override { return {{"berger", "Thomas Berger"}}; }
};

} // namespace

class TestVacationDialog : public QObject {
    Q_OBJECT

    FixedClock fixed{QDateTime(QDate(2026, 3, 2), QTime(9, 0))};
    FakeCalendar calendar;
    QList<msg::Request> asked;
    FakeServer server;

private Q_SLOTS:
    void initTestCase()
    {
        // Has to come before init(), which copies the server's address into the configuration.
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        set_clock(&fixed);
        // Message boxes return Ok without a window, and asked keeps them, so a test can check that
        // one came or that none did.
        msg::set_hook([this](const msg::Request& r) {
            asked << r;
            return QMessageBox::Ok;
        });
    }
    // The clock is a member of this object and must not be used once the object is gone.
    void cleanupTestCase() { set_clock(nullptr); }

    void init()
    {
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        config::set_user(QJsonObject{{"username", "mfa"}, {"role", "Arzt"}});
        servcon::invalidate_cache();
        server.resetRoutes();
        server.clearLog();
        asked.clear();
    }

    void account_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QDate>("from");
        QTest::addColumn<QDate>("to");
        QTest::addColumn<QString>("edited");
        // What remains is the entitlement less the other three. In the first row absence 1 gives
        // 10 taken days and absence 5 another 5, absence 2 asks for 5, and 8 to 29 June holds
        // three full weeks and a Monday, 16 days: 30 - 15 - 5 - 16 = -6.
        QTest::addColumn<QList<int>>("figures"); // entitlement, taken, requested, planned, remaining
        // (30, 10 approved, 5 requested, 16 new): -1. The rejected week and
        // the sick week do not count; a missing type counts as vacation.
        QTest::newRow("over the entitlement") << "mfa" << QDate(2026, 6, 8) << QDate(2026, 6, 29) << ""
                                              << QList<int>{30, 15, 5, 16, -6};
        // Absence 5 is the one being edited. Its stored 5 days drop out of the taken ones, or they
        // would count beside the 16 that replace them: 30 - 10 - 5 - 16 = -1.
        QTest::newRow("the edited absence left out") << "mfa" << QDate(2026, 6, 8) << QDate(2026, 6, 29) << "5"
                                                     << QList<int>{30, 10, 5, 16, -1};
        // The account is that of the year in which the absence starts. 28 to 31 December, Monday
        // to Thursday, are 4 days, and the January days are not charged to it: 30 - 10 - 5 - 4 =
        // 11.
        QTest::newRow("into next year: December only") << "mfa" << QDate(2026, 12, 28) << QDate(2027, 1, 5) << "5"
                                                       << QList<int>{30, 10, 5, 4, 11};
        // Absence 10 is still a request, Monday to Friday: 30 - 0 - 5 - 1 = 24.
        QTest::newRow("entitlement 'abc'") << "berger" << QDate(2026, 7, 6) << QDate(2026, 7, 6) << ""
                                           << QList<int>{30, 0, 5, 1, 24};
        // 25 May to 1 June holds 6 workdays, and the rejected absence 12 adds none. The new period
        // ends before it starts and counts 0; a negative number would raise the rest. 28 - 6 = 22.
        QTest::newRow("entitlement as digit text") << "weber" << QDate(2026, 7, 6) << QDate(2026, 7, 5) << ""
                                                   << QList<int>{28, 6, 0, 0, 22};
        // This user is in neither the settings nor the list: 30 by default, less Monday to Friday.
        QTest::newRow("no entry") << "neu" << QDate(2026, 7, 6) << QDate(2026, 7, 10) << "" << QList<int>{30, 0, 0, 5, 25};
    }

    void account()
    {
        QFETCH(QString, user);
        QFETCH(QDate, from);
        QFETCH(QDate, to);
        QFETCH(QString, edited);
        QFETCH(QList<int>, figures);
        const VacationAccount a = vacation_account(kAppointments, calendar.settings, calendar.holiday_dates(), user, from, to, edited);
        QCOMPARE((QList<int>{a.entitlement, a.taken, a.requested, a.planned, a.remaining}), figures);
    }

    void accountLine()
    {
        // No holidays are passed. 25 December lies outside both periods, so the figures match
        // those in account_data().
        const VacationAccount a = vacation_account(kAppointments, calendar.settings, {}, "mfa", QDate(2026, 6, 8),
                                                   QDate(2026, 6, 29), "5");
        // With true the closing sentence about who grants the leave is missing; with false, below,
        // it is there. The negative rest brings the red remark.
        QCOMPARE(vacation_info_text(a, true),
                 QString("<b>Urlaubskonto 2026:</b> Anspruch 30 · genehmigt 10 · beantragt 5 · dieser Antrag 16 · "
                         "<b>danach übrig -1</b> <span style='color:#c0392b'>– mehr als der Jahresanspruch</span>"));
        const VacationAccount y = vacation_account(kAppointments, calendar.settings, {}, "mfa", QDate(2026, 12, 28),
                                                   QDate(2027, 1, 5), "5");
        // The period runs into 2027, which adds the line about the next account. 11 days are left,
        // so there is no red remark.
        QCOMPARE(vacation_info_text(y, false),
                 QString("<b>Urlaubskonto 2026:</b> Anspruch 30 · genehmigt 10 · beantragt 5 · dieser Antrag 4 · "
                         "<b>danach übrig 11</b><br>Tage im Jahr 2027 zählen zum Konto 2027.<br>Der Urlaub wird "
                         "beantragt; ein Arzt oder Administrator genehmigt ihn."));
    }

    void colleagues_data()
    {
        QTest::addColumn<QDate>("from");
        QTest::addColumn<QDate>("to");
        QTest::addColumn<QString>("text");
        // Both colleagues touch the period with a single day: weber's absence ends on 1 June,
        // berger's starts on 22 June. Julia's own absence 5 falls into it too and is left out, and
        // alt starts a day too late. The lines keep the order of the list.
        QTest::newRow("bounds inclusive")
            << QDate(2026, 6, 1) << QDate(2026, 6, 22)
            << "Im Zeitraum ebenfalls abwesend:\nThomas Berger: 22.06.–26.06.2026 (beantragt)\nweber: 25.05.–01.06.2026";
        // berger's absence is marked as requested. alt's has no status and gets no remark, just
        // like an approved one.
        QTest::newRow("rejected ignored, name without display name")
            << QDate(2026, 6, 23) << QDate(2026, 6, 23)
            << "Im Zeitraum ebenfalls abwesend:\nThomas Berger: 22.06.–26.06.2026 (beantragt)\nalt: 23.06.–30.06.2026";
        // With nobody away the text is empty, without the heading.
        QTest::newRow("nobody") << QDate(2026, 7, 1) << QDate(2026, 7, 31) << "";
    }

    void colleagues()
    {
        QFETCH(QDate, from);
        QFETCH(QDate, to);
        QFETCH(QString, text);
        QCOMPARE(team_info_text(kAppointments, calendar.display_names(), "mfa", from, to), text);
    }

    void workdays_data()
    {
        QTest::addColumn<QDate>("from");
        QTest::addColumn<QDate>("to");
        QTest::addColumn<QString>("label");
        // Both ends count and the weekend between them does not, which leaves Friday and Monday.
        QTest::newRow("Fri to Mon") << QDate(2026, 3, 6) << QDate(2026, 3, 9) << "2 Tage";
        QTest::newRow("Saturday") << QDate(2026, 3, 7) << QDate(2026, 3, 7) << "0 Tage";
        QTest::newRow("one day") << QDate(2026, 3, 9) << QDate(2026, 3, 9) << "1 Tag";
        // Thursday the 24th and Monday the 28th remain: the 25th is a holiday and the weekend
        // follows it.
        QTest::newRow("holiday excluded") << QDate(2026, 12, 24) << QDate(2026, 12, 28) << "2 Tage";
        QTest::newRow("Bis before Von") << QDate(2026, 3, 9) << QDate(2026, 3, 6) << "0 Tage";
    }

    void workdays()
    {
        QFETCH(QDate, from);
        QFETCH(QDate, to);
        QFETCH(QString, label);
        QCOMPARE(workday_label(from, to, calendar.holiday_dates()), label);
    }

    void dialog()
    {
        // The empty record makes this a new absence; user and day are presets, and the period
        // starts out as that one day.
        VacationDialog d(nullptr, &calendar, {}, "berger", QDate(2026, 6, 22));
        QCOMPARE(d.windowTitle(), QString("Abwesenheit planen"));
        QCOMPARE(d.user_choice()->count(), 2); // the inactive user left out
        QCOMPARE(d.user_choice()->currentData().toString(), QString("berger"));
        QCOMPARE(d.workday_line()->text(), QString("1 Tag"));
        // 22 June is a Monday, so this request counts 1; the 5 requested days are berger's stored
        // absence 10.
        QVERIFY(d.account_line()->text().contains("Anspruch 30 · genehmigt 0 · beantragt 5 · dieser Antrag 1"));
        // berger's own absence is not listed, and alt's begins on the 23rd.
        QCOMPARE(d.team_line()->text(), QString()); // 22 June: nobody else
        // "Von" pushes "Bis".
        d.from_field()->setDate(QDate(2026, 6, 24));
        // "Bis" still stood on 22 June. A later "Von" takes it along, so the period cannot turn
        // round from this side.
        QCOMPARE(d.to_field()->date(), QDate(2026, 6, 24));
        QVERIFY(d.team_line()->text().contains("alt: 23.06.–30.06.2026"));
        // An untouched title follows the type; the account only for vacation.
        d.type_choice()->setCurrentIndex(d.type_choice()->findData("Krankheit"));
        QCOMPARE(d.title_field()->text(), QString("Krankheit"));
        QVERIFY(d.account_line()->isHidden());
        // From here on the title is the user's own, so the next change of type must leave it
        // alone.
        d.title_field()->setText("Reha");
        d.type_choice()->setCurrentIndex(d.type_choice()->findData("Fortbildung"));
        QCOMPARE(d.title_field()->text(), QString("Reha"));
        // A new absence has no id, and the record carries no absence_status. Its period runs from
        // the first second of the first day to the last second of the last.
        const QJsonObject r = d.get_data();
        QCOMPARE(r, (QJsonObject{{"title", "Reha"}, {"description", ""}, {"start_date", "2026-06-24T00:00:00"},
                                 {"end_date", "2026-06-24T23:59:59"}, {"is_vacation", true}, {"is_all_day", true},
                                 {"vacation_type", "Fortbildung"}, {"user", "berger"}}));
        // "Bis" before "Von" is refused.
        d.to_field()->setDate(QDate(2026, 6, 20));
        // "Bis" may be moved back and then shows 0 days; the refusal comes when the dialog is to
        // be accepted.
        QCOMPARE(d.workday_line()->text(), QString("0 Tage"));
        d._validate_and_accept();
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().text, QString("„Bis“ liegt vor „Von“."));
        // Rejected is also the result a QDialog starts with, so this shows that the dialog was
        // never accepted.
        QCOMPARE(d.result(), int(QDialog::Rejected));
    }

    // An edited absence stays with its owner when only its title changes:
    // one who is inactive, one the user list does not know, and a colleague's
    // absence changed by its creator, who cannot approve.
    void owner_kept_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<QString>("shown");
        // This user is in the list without a name, so the user name is shown; the next one is not
        // in the list at all, hence the other remark.
        QTest::newRow("inactive") << "Arzt" << "weg" << "weg (inaktiv)";
        QTest::newRow("unknown") << "Arzt" << "fremd" << "fremd (unbekannt)";
        QTest::newRow("assistant, a colleague's") << "MFA" << "berger" << "Thomas Berger";
    }
    void owner_kept()
    {
        QFETCH(QString, role);
        QFETCH(QString, owner);
        QFETCH(QString, shown);
        // Set before the dialog is built, which goes by the role when it lets the owner be
        // changed.
        config::set_user(QJsonObject{{"username", "mfa"}, {"role", role}});
        server.on("PATCH", "calendar/appointments/21", Reply::json(QJsonObject{{"id", 21}}));
        // A record with an id makes this an edit, and get_data() has to give back what the user
        // leaves alone.
        VacationDialog d(nullptr, &calendar, leave(21, qPrintable(owner), "2026-06-23", "2026-06-30", "Genehmigt", "Sonderurlaub"));
        // The owner has to be in the choice even when the active users do not include them.
        // Otherwise the box would stand on someone else, and saving a new title would hand the
        // absence over.
        QCOMPARE(d.user_choice()->currentText(), shown);
        QCOMPARE(d.user_choice()->currentData().toString(), owner);
        QCOMPARE(d.user_choice()->isEnabled(), role == "Arzt");
        d.title_field()->setText("Elternzeit");
        d._validate_and_accept();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QWidget tab;
        calendar::CalendarWriter writer(&tab, nullptr, {});
        // The dialog's record as the change route sends it (the save helper
        // sends what of it was changed).
        QJsonObject record = d.get_data();
        // take() moves the id out of the record and into the route, so it is not part of the body.
        QVERIFY(writer.appointment_route(record.take("id")).write(record).ok);
        const QList<test::RecordedRequest> sent = server.requestsTo("PATCH", "/calendar/appointments/21");
        QCOMPARE(sent.size(), 1);
        const QJsonObject body = sent.first().jsonObject();
        QCOMPARE(body.value("user").toString(), owner);
        QCOMPARE(body.value("title").toString(), QString("Elternzeit"));
        QCOMPARE(body.value("vacation_type").toString(), QString("Sonderurlaub"));
        // The edited absence was approved. The record leaves the status out, so changing a title
        // does not send a decision along with it.
        QVERIFY(!body.contains("absence_status"));
        QVERIFY(asked.isEmpty());
        // Keeping the owner must not freeze it: an Arzt can still choose someone else, while an
        // assistant's choice is disabled.
        if (role == "Arzt") {
            d.user_choice()->setCurrentIndex(d.user_choice()->findData("berger"));
            QCOMPARE(d.get_data().value("user").toString(), QString("berger"));
        }
    }

    void editingAsAssistant()
    {
        config::set_user(QJsonObject{{"username", "mfa"}, {"prename", "Julia"}, {"name", "Schneider"}, {"role", "MFA"}});
        // The id is that of absence 5 in kAppointments, with another type, so the account below
        // has to leave the stored one out.
        VacationDialog d(nullptr, &calendar, leave(5, "mfa", "2026-06-01", "2026-06-05", "", "Sonderurlaub"));
        QCOMPARE(d.windowTitle(), QString("Abwesenheit bearbeiten"));
        // An assistant editing an own absence gets the own name alone, not the list of active
        // users.
        QCOMPARE(d.user_choice()->count(), 1);
        QVERIFY(!d.user_choice()->isEnabled());
        QCOMPARE(d.type_choice()->currentData().toString(), QString("Sonderurlaub"));
        // The stored title equals the type, so it counts as untouched and follows the change to
        // "Urlaub" below.
        QCOMPARE(d.title_field()->text(), QString("Sonderurlaub"));
        QCOMPARE(d.from_field()->date(), QDate(2026, 6, 1));
        QCOMPARE(d.to_field()->date(), QDate(2026, 6, 5));
        QCOMPARE(d.get_data().value("id").toInt(), 5);
        d.type_choice()->setCurrentIndex(d.type_choice()->findData("Urlaub"));
        QCOMPARE(d.title_field()->text(), QString("Urlaub"));
        // 1 to 5 June run from Monday to Friday.
        QVERIFY(d.account_line()->text().contains("dieser Antrag 5"));
        // The 10 days come from absence 1; with the stored absence 5 there would be 15.
        QVERIFY(d.account_line()->text().contains("genehmigt 10 ·")); // itself not counted twice
        QVERIFY(d.account_line()->text().endsWith("Der Urlaub wird beantragt; ein Arzt oder Administrator genehmigt ihn."));
    }
};

QTEST_MAIN(TestVacationDialog)
#include "test_vacation_dialog.moc"
