/*
 * Runs TeamAbsenceDialog against a FakeServer and checks the year grid, accounts, requests, hints
 * and what the dialog sends. The dialog loads its year on its own once built, so routes, role and
 * approver have to be set before that, and a test waits for loading() to turn false before it
 * reads anything. Message boxes and modal dialogs go to hooks that answer at once and note them in
 * asked and opened. The clock stands at 2 March 2026, which fixes today and the year shown by
 * default. init() puts routes, configuration and records back before each test.
 */
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "organisation/absence/team_absence_dialog.h"
#include "organisation/absence/vacation_dialog.h"
#include "core/ui/load_slot.h"
#include "tests/support/fakeserver.h"

#include <QAction>
#include <QComboBox>
#include <QDateEdit>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QTest>

using namespace quendal;
using namespace quendal::absence;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// The day count is 3 whatever the dates, so a period passed in should span three workdays; those
// used here all run from Monday to Wednesday.
QJsonObject entry(int id, const char* from, const char* to, const char* status, const char* title = "Urlaub")
{
    return {{"id", id}, {"title", title}, {"vacation_type", "Urlaub"}, {"absence_status", status},
            {"start_date", QString(from) + "T00:00:00"}, {"end_date", QString(to) + "T23:59:59"}, {"workdays", 3},
            {"is_vacation", true}};
}

// Julia, row 0 of the grid, has a requested, a rejected and an approved entry; row 1 has a
// requested one. The second person has markup for a name and lacks entitlement, requested and
// remaining, which brings out the escaping and the dash for missing values. The dates lie in 2026
// whatever year is asked for.
QJsonObject report(bool approver)
{
    return {{"can_approve", approver},
            {"users",
             QJsonArray{QJsonObject{{"user", "mfa"}, {"name", "Julia Schneider"}, {"entitlement", 30}, {"taken", 10},
                                    {"requested", 3}, {"remaining", -2},
                                    {"entries", QJsonArray{entry(1, "2026-03-02", "2026-03-04", "Beantragt"),
                                                           entry(2, "2026-02-02", "2026-02-04", "Abgelehnt"),
                                                           entry(3, "2026-01-05", "2026-01-07", "Genehmigt")}}},
                        QJsonObject{{"user", "berger"}, {"name", "<b>X</b>"}, {"taken", 5},
                                    {"entries", QJsonArray{entry(4, "2026-05-11", "2026-05-13", "Beantragt", "<i>Reise</i>")}}}}},
            {"uncovered", QJsonArray{QJsonObject{{"start", "2026-05-11"}, {"end", "2026-05-11"}, {"office_hours", "Mo 08:00–12:00"},
                                                 {"doctors", QJsonArray{"<b>X</b>"}}, {"only_requested", true}}}},
            {"overlaps", QJsonArray{}}};
}

// Counts saves and reloads in place of a real calendar. can_edit() refuses entry 4 alone, so a
// menu on that entry can come from the right to approve and from nothing else.
class FakeCalendar : public booking::CalendarAccess {
public:
    int saved = 0;
    int reloads = 0;
    QJsonObject calendar_settings() const override { return {}; }
    QJsonArray users_list() const override { return {}; }
    void save_appointment(const QJsonObject&, std::function<void(bool)> done) override
    {
        ++saved;
        done(true);
    }
    bool can_edit(const QJsonObject& r) const override { return r.value("id").toInt() != 4; }
    void reload() override { ++reloads; }
};

} // namespace

class TestTeamAbsenceDialog : public QObject {
    Q_OBJECT

    FakeServer server;
    FixedClock fixed{QDateTime(QDate(2026, 3, 2), QTime(9, 0))};
    QList<msg::Request> asked;
    FakeCalendar calendar;
    // Becomes can_approve in the report. The route reads it when a request arrives, so a test may
    // still change it after init().
    bool approver = true;
    // User and start date preset in each VacationDialog that reached the modal hook.
    QList<QPair<QString, QDate>> opened;

    // The texts keep the order in which findChildren() gives the labels; yearPlan() relies on it
    // to tell the rows apart.
    QStringList requestTexts(TeamAbsenceDialog& d) const
    {
        QStringList out;
        for (QLabel* l : d.requests_page()->findChildren<QLabel*>())
            out << l->text();
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        set_clock(&fixed);
        // Questions get Yes, so an action that asks first goes on without a user.
        msg::set_hook([this](const msg::Request& r) {
            asked << r;
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
        // No window opens: the hook reads the presets and returns Rejected, so the caller goes on
        // as after a cancel.
        dialogs::set_modal_hook([this](QDialog* d) {
            if (auto* v = qobject_cast<VacationDialog*>(d))
                opened << qMakePair(v->user_choice()->currentData().toString(), v->from_field()->date());
            return int(QDialog::Rejected);
        });
    }

    void cleanupTestCase()
    {
        // The clock is a member and the hook captures this, so both are taken out while the object
        // still exists.
        set_clock(nullptr);
        dialogs::set_modal_hook(nullptr);
    }

    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        config::set_user(QJsonObject{{"username", "mfa"}, {"role", "Arzt"}});
        set_interval_override("servcon.REQUEST_TIMEOUT", 2000);
        server.resetRoutes();
        server.clearLog();
        approver = true;
        // 2025 is the year the server refuses. Other years get the same report with its 2026
        // dates, so the dialog itself has to keep entries out of a year they do not belong to.
        server.on("GET", "calendar/absences", [this](const RecordedRequest& r) {
            if (r.queryValue("year") == "2025")
                return Reply::error(403, "Nur für das eigene Team");
            return Reply::json(report(approver));
        });
        asked.clear();
        opened.clear();
        calendar = FakeCalendar();
    }

    void yearPlan()
    {
        TeamAbsenceDialog d(nullptr, &calendar);
        QTRY_VERIFY(!d.loading());
        QCOMPARE(d.windowTitle(), QString("Urlaubsplanung Team"));
        QCOMPARE(server.lastRequest().queryValue("year"), QString("2026"));
        // Column n is the day n days after 1 January; the rows follow the users of the report.
        QCOMPARE(d.grid()->columnCount(), 365);
        QCOMPARE(d.grid()->rowCount(), 2);
        QCOMPARE(d.grid()->verticalHeaderItem(1)->text(), QString("<b>X</b>")); // plain text, not markup
        // A heading holds the month, the weekday's letter and the day. The month stands on the
        // first of a month only: column 0 is Thursday 1 January, column 1 is Friday the 2nd with
        // an empty first line.
        QCOMPARE(d.grid()->horizontalHeaderItem(0)->text(), QString("Jan\nD\n1"));
        QCOMPARE(d.grid()->horizontalHeaderItem(1)->text(), QString("\nF\n2"));
        // Column 31 is 1 February; the first of a month is wider than the day after it.
        QCOMPARE(d.grid()->columnWidth(31), 24);
        QCOMPARE(d.grid()->columnWidth(32), 20);
        // 31 days of January, 28 of February and one more give column 60.
        const int mar2 = QDate(2026, 1, 1).daysTo(QDate(2026, 3, 2));
        QCOMPARE(d.grid()->item(0, mar2)->text(), QString("?"));
        QCOMPARE(d.grid()->item(0, mar2)->background().color(), QColor("#f1948a"));
        QVERIFY(d.grid()->horizontalHeaderItem(mar2)->font().bold()); // today
        QCOMPARE(d.grid()->item(0, 4)->background().color(), QColor("#e74c3c")); // approved 5 Jan
        QCOMPARE(d.grid()->item(0, 4)->toolTip(), QString("Julia Schneider: Urlaub\n05.01.2026 – 07.01.2026 · Genehmigt"));
        const int feb2 = QDate(2026, 1, 1).daysTo(QDate(2026, 2, 2));
        // Column 32 is a Monday, so neither a weekend colour nor the rejected request may fill the
        // cell.
        QCOMPARE(d.grid()->item(0, feb2)->background().style(), Qt::NoBrush);
        QVERIFY(d.grid()->item(0, feb2)->text().isEmpty()); // rejected: not drawn
        QCOMPARE(d.grid()->item(1, 2)->background().color(), QColor("#e6e6e6")); // Saturday 3 Jan

        // Accounts: missing values as "–", a negative rest in red.
        QCOMPARE(d.accounts()->item(0, 4)->text(), QString("-2"));
        QCOMPARE(d.accounts()->item(0, 4)->foreground().color(), QColor("#c0392b"));
        // Column 1 is the entitlement, which the second user's record lacks; column 4 above is
        // what remains.
        QCOMPARE(d.accounts()->item(1, 1)->text(), QString("–"));
        QCOMPARE(d.accounts()->item(1, 0)->text(), QString("<b>X</b>"));
        QCOMPARE(d.accounts()->toolTip(), QString());

        // Requests: two requested rows and the own rejected one; escaped names.
        QCOMPARE(d.tabs()->tabText(2), QString("Anträge (2)"));
        const QStringList rows = requestTexts(d);
        QCOMPARE(rows.size(), 3);
        // The rows stand by start date: 2 February, 2 March, 11 May, although the report lists the
        // March entry first.
        QVERIFY2(rows.at(0).contains("Abgelehnt"), qPrintable(rows.at(0)));
        // The outer bold tag is the dialog's own; the tags in the name arrive escaped, so they
        // show as text.
        QVERIFY2(rows.at(2).startsWith("<b>&lt;b&gt;X&lt;/b&gt;</b> – Urlaub: 11.05.2026 – 13.05.2026 (3 Arbeitstage)"), qPrintable(rows.at(2)));
        QVERIFY(rows.at(1).contains("Urlaubskonto: danach -2 Tage übrig"));
        QCOMPARE(d.tabs()->tabText(3), QString("Hinweise (1)"));
        // toPlainText() gives the name back with its tags, which shows that it was escaped in the
        // HTML. Start and end are the same day, so one date is printed.
        QVERIFY(d.hints()->toPlainText().contains("11.05.2026 · Mo 08:00–12:00 · fehlt: <b>X</b> (nur beantragt)"));
        QVERIFY(d.hints()->toPlainText().contains("Keine Überschneidungen."));
        // The report has no holidays_loaded. A missing value raises no note, unlike the false in
        // holidaysNote().
        QCOMPARE(d.status_line()->text(), QString());
    }

    void leapYearAndFailure()
    {
        // The third argument picks the year in place of the clock's.
        TeamAbsenceDialog d(nullptr, &calendar, 2028);
        QTRY_VERIFY(!d.loading());
        QCOMPARE(d.grid()->columnCount(), 366);
        // 31 + 28 = 59, so this column is the day a common year lacks, and 1 March moves on to
        // column 60.
        QCOMPARE(d.grid()->horizontalHeaderItem(59)->text(), QString("\nD\n29")); // 29 Feb 2028, a Tuesday
        d._set_year(2025);
        QTRY_VERIFY(!d.loading());
        QCOMPARE(d.load_slot()->state(), LoadSlot::State::Failed);
        QCOMPARE(d.load_slot()->text(), QString("Nur für das eigene Team"));
        // 2028 had filled the rows; after a failed load they must not stay there under the heading
        // of 2025.
        QCOMPARE(d.grid()->rowCount(), 0);
        QCOMPARE(d.accounts()->rowCount(), 0);
        QCOMPARE(requestTexts(d), QStringList{"Keine offenen Anträge."});
        QCOMPARE(d.tabs()->tabText(2), QString("Anträge (0)"));
        QCOMPARE(d.tabs()->tabText(3), QString("Hinweise"));
        QVERIFY(d.hints()->toPlainText().contains("Alle Sprechstunden sind besetzt."));
    }

    // Another year and back: headings, today's mark, cells and selection all follow the year shown.
    void yearSwitchRenewsThePlan()
    {
        TeamAbsenceDialog d(nullptr, &calendar);
        QTRY_VERIFY(!d.loading());
        const int mar2 = QDate(2026, 1, 1).daysTo(QDate(2026, 3, 2)); // today
        // Row 1 is free on 2 March, so its cell has the hint for today. In row 0 entry 1 covers
        // the same day.
        QCOMPARE(d.grid()->item(1, mar2)->toolTip(), QString("Heute"));
        d.grid()->setCurrentCell(0, 4);
        QVERIFY(d.grid()->item(0, 4)->isSelected());

        d._set_year(2028);

        QTRY_VERIFY(!d.loading());
        QCOMPARE(d.grid()->columnCount(), 366);
        // After a leap day the same column is a day earlier in the calendar, so it now opens March
        // and carries the month's name.
        QCOMPARE(d.grid()->horizontalHeaderItem(mar2)->text(), QString("Mär\nM\n1")); // 1 March 2028, a Wednesday
        QVERIFY(!d.grid()->horizontalHeaderItem(mar2)->font().bold());
        QVERIFY(d.grid()->selectedItems().isEmpty());
        QCOMPARE(d.grid()->item(0, 4)->background().style(), Qt::NoBrush); // the 2026 absences are not in 2028
        QVERIFY(d.grid()->item(0, 4)->toolTip().isEmpty());
        QVERIFY(d.grid()->item(1, mar2)->toolTip().isEmpty());
        // A cell without an entry has no menu. The entry of 5 January 2026 must be gone from the
        // lookup too, not just from the drawing, or a click would act on an absence that is not
        // shown.
        QVERIFY(!d.entry_menu(0, 4));

        d._set_year(2026);

        QTRY_VERIFY(!d.loading());
        QCOMPARE(d.grid()->columnCount(), 365);
        QCOMPARE(d.grid()->horizontalHeaderItem(mar2)->text(), QString("\nM\n2"));
        QVERIFY(d.grid()->horizontalHeaderItem(mar2)->font().bold());
        QCOMPARE(d.grid()->item(0, 4)->toolTip(), QString("Julia Schneider: Urlaub\n05.01.2026 – 07.01.2026 · Genehmigt"));
        QCOMPARE(d.grid()->item(0, mar2)->text(), QString("?"));
        QVERIFY(d.entry_menu(0, 4));
    }

    void holidaysNote()
    {
        // Replaces the route set by init(). It has to come before the dialog is built, since that
        // starts the load.
        server.on("GET", "calendar/absences", Reply::json(QJsonObject{{"holidays_loaded", false}, {"users", QJsonArray{}}}));
        TeamAbsenceDialog d(nullptr, &calendar);
        QTRY_VERIFY(!d.loading());
        QCOMPARE(d.status_line()->text(), QString("Feiertage nicht geladen – Arbeitstage zählen nur Mo–Fr"));
    }

    void assistantClicks()
    {
        // Two rights are lowered: the role, held in the configuration, and can_approve, sent with
        // the report.
        config::set_user(QJsonObject{{"username", "mfa"}, {"role", "MFA"}});
        approver = false;
        TeamAbsenceDialog d(nullptr, &calendar);
        QTRY_VERIFY(!d.loading());
        QCOMPARE(d.tabs()->tabText(2), QString("Anträge (1)")); // only the own request
        QCOMPARE(d.accounts()->toolTip(), QString("Die Konten anderer sehen Ärzte und Administratoren."));
        d.cell_double_clicked(1, 40); // a colleague's empty cell
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().text, QString("Abwesenheiten für andere tragen Ärzte oder Administratoren ein."));
        QVERIFY(opened.isEmpty());
        d.cell_double_clicked(0, 40); // the own row: a new absence on that day
        // Column 40 is 10 February: 31 days lead to 1 February, 9 more to the 10th.
        QCOMPARE(opened, (QList<QPair<QString, QDate>>{{"mfa", QDate(2026, 2, 10)}}));
        // The menu follows the report's right: no decisions, edit where allowed.
        const int mar2 = QDate(2026, 1, 1).daysTo(QDate(2026, 3, 2));
        std::unique_ptr<QMenu> menu = d.entry_menu(0, mar2);
        QVERIFY(menu);
        QStringList texts;
        for (QAction* a : menu->actions())
            texts << a->text();
        // Entry 1 passes can_edit(), so edit and delete stay; deciding goes by can_approve, which
        // is false here.
        QCOMPARE(texts, (QStringList{"✏️ Bearbeiten", "🗑️ Löschen"}));
        QVERIFY(!d.entry_menu(1, QDate(2026, 1, 1).daysTo(QDate(2026, 5, 11)))); // neither right: no menu
        // The own row, but no entry on 10 February.
        QVERIFY(!d.entry_menu(0, 40));
    }

    void decisionReloads()
    {
        server.on("POST", "calendar/appointments/4/decision", Reply::json(QJsonObject{{"id", 4}}));
        TeamAbsenceDialog d(nullptr, &calendar);
        QTRY_VERIFY(!d.loading());
        const int may11 = QDate(2026, 1, 1).daysTo(QDate(2026, 5, 11));
        std::unique_ptr<QMenu> menu = d.entry_menu(1, may11);
        QVERIFY(menu);
        QCOMPARE(menu->actions().first()->text(), QString("✅ Genehmigen"));
        // Drops the first load from the log, so the two requests counted below are the decision
        // and the reload it causes.
        server.clearLog();
        QVERIFY(!d.changed());
        menu->actions().first()->trigger(); // sent from a worker
        QTRY_COMPARE(server.requests().size(), 2);
        // The order matters: a year read before the decision arrived would still show the request
        // as open.
        const QList<RecordedRequest> reqs = server.requests();
        QCOMPARE(reqs.at(0).path, QString("/calendar/appointments/4/decision"));
        QCOMPARE(reqs.at(0).jsonObject(), (QJsonObject{{"status", "Genehmigt"}}));
        QCOMPARE(reqs.at(1).path, QString("/calendar/absences"));
        QVERIFY(d.changed());
        QCOMPARE(calendar.reloads, 1);

        // A failed decision warns and leaves the year as shown.
        server.on("POST", "calendar/appointments/1/decision", Reply::error(403, "Nicht erlaubt"));
        server.clearLog();
        // Earlier messages stay in asked, so the next one is counted from here.
        const int told = asked.size();
        d.decide(entry(1, "2026-03-02", "2026-03-04", "Beantragt"), "Abgelehnt");
        QTRY_COMPARE(asked.size(), told + 1);
        // A single request means that no reload followed the refusal.
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(asked.last().title, QString("Urlaub"));
        QCOMPARE(asked.last().text, QString("Nicht erlaubt"));
    }

    // A decision whose answer comes after the time-out: the dialog took input
    // meanwhile, a second click on the same request sent nothing, and it says
    // that it is unclear whether the decision arrived, then reads the year anew.
    void lateDecisionHoldsNothing()
    {
        // The cap lies below the delay of the reply, so the wait ends first and the answer comes
        // too late.
        set_interval_override("servcon.TIMEOUT_CAP", 400);
        server.on("POST", "calendar/appointments/4/decision", Reply::json(QJsonObject{{"id", 4}}).withDelay(2000));
        TeamAbsenceDialog d(nullptr, &calendar);
        QTRY_VERIFY(!d.loading());
        const int may11 = QDate(2026, 1, 1).daysTo(QDate(2026, 5, 11));
        std::unique_ptr<QMenu> menu = d.entry_menu(1, may11);
        QVERIFY(menu);
        server.clearLog();
        const int told = asked.size();
        int ticks = 0;
        QTimer probe;
        connect(&probe, &QTimer::timeout, [&ticks] { ++ticks; });
        probe.start(20);
        menu->actions().first()->trigger();
        menu->actions().first()->trigger(); // the same request again: dropped
        QTRY_COMPARE(asked.size(), told + 1);
        // At 20 ms a tick, six ticks take about 120 ms. A call that blocked the loop until the
        // time-out would leave the count near zero.
        QVERIFY(ticks > 5); // the wait let the loop run
        QCOMPARE(asked.last().text, servcon::unknown_outcome_text());
        // The log was cleared after the first load, so this GET is the new reading of the year.
        QTRY_COMPARE(server.requestsTo("GET", "/calendar/absences").size(), 1);
        QCOMPARE(server.requestsTo("POST", "/calendar/appointments/4/decision").size(), 1);
        // init() does not set this override, so the short cap is ended here and does not reach
        // another test.
        set_interval_override("servcon.TIMEOUT_CAP", 0);
    }
};

QTEST_MAIN(TestTeamAbsenceDialog)
#include "test_team_absence_dialog.moc"
