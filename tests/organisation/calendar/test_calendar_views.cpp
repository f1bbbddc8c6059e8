// The views' pure rules: steps, the toolbar label, the hour rows of an
// entry and what a month cell lists.

#include "organisation/calendar/calendar_views.h"

#include <QJsonObject>
#include <QTest>

using namespace quendal::calendar;

namespace {

// Builds the smallest entry that still counts as timed. The texts go in unparsed, so a case can
// also hand over a start that is no date.
QJsonObject timed(const QString& start, const QString& end)
{
    return QJsonObject{{"start_date", start}, {"end_date", end}, {"is_all_day", false}};
}

} // namespace

class TestCalendarViews : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void steps_data()
    {
        QTest::addColumn<QString>("view");
        QTest::addColumn<QDate>("from");
        QTest::addColumn<int>("dir");
        QTest::addColumn<QDate>("to");
        // A month step lands on the first of the month, so 31 March does not run into a missing 31
        // February: one month back gives 1 February.
        QTest::newRow("month back from 31 March") << "month" << QDate(2026, 3, 31) << -1 << QDate(2026, 2, 1);
        QTest::newRow("month forward over the year") << "month" << QDate(2025, 12, 15) << 1 << QDate(2026, 1, 1);
        // A quarter step moves three months and goes to the first of that month, not to the start
        // of a calendar quarter: November plus three is February, not January.
        QTest::newRow("quarter forward from November") << "quarter" << QDate(2025, 11, 15) << 1 << QDate(2026, 2, 1);
        QTest::newRow("quarter back from January") << "quarter" << QDate(2026, 1, 20) << -1 << QDate(2025, 10, 1);
        QTest::newRow("year back") << "year" << QDate(2026, 7, 4) << -1 << QDate(2025, 1, 1);
        QTest::newRow("year forward") << "year" << QDate(2026, 7, 4) << 1 << QDate(2027, 1, 1);
        // Week and day steps are plain day arithmetic and keep the weekday: 28 December plus seven
        // days is 4 January.
        QTest::newRow("week forward") << "week" << QDate(2026, 12, 28) << 1 << QDate(2027, 1, 4);
        QTest::newRow("week back") << "week" << QDate(2026, 3, 4) << -1 << QDate(2026, 2, 25);
        QTest::newRow("day back over March 1") << "day" << QDate(2024, 3, 1) << -1 << QDate(2024, 2, 29);
    }
    void steps()
    {
        QFETCH(QString, view);
        QFETCH(QDate, from);
        QFETCH(int, dir);
        QFETCH(QDate, to);
        QCOMPARE(step(view, from, dir), to);
    }

    void labels_data()
    {
        QTest::addColumn<QString>("view");
        QTest::addColumn<QDate>("date");
        QTest::addColumn<QString>("label");
        // 31 December 2025 is a Wednesday. Its Monday-to-Sunday week holds the first Thursday of
        // 2026, so by ISO rules it is week 1; the year is written only after the closing date.
        QTest::newRow("week over the year end") << "week" << QDate(2025, 12, 31) << QString("KW 1, 29.12. - 04.01.2026");
        QTest::newRow("week 53") << "week" << QDate(2026, 12, 31) << QString("KW 53, 28.12. - 03.01.2027");
        QTest::newRow("day") << "day" << QDate(2026, 3, 2) << QString("Montag, 2. März 2026");
        QTest::newRow("month") << "month" << QDate(2026, 12, 9) << QString("Dezember 2026");
        QTest::newRow("quarter") << "quarter" << QDate(2026, 10, 1) << QString("Q4 2026");
        QTest::newRow("year") << "year" << QDate(2026, 5, 1) << QString("Jahr 2026");
    }
    void labels()
    {
        QFETCH(QString, view);
        QFETCH(QDate, date);
        QFETCH(QString, label);
        QCOMPARE(period_label(view, date), label);
    }

    void rows_data()
    {
        QTest::addColumn<QJsonObject>("entry");
        QTest::addColumn<QDate>("day");
        QTest::addColumn<QList<int>>("hours");
        const QDate mon(2026, 3, 2);
        QTest::newRow("within one hour") << timed("2026-03-02T10:15:00", "2026-03-02T10:45:00") << mon << QList<int>{10};
        // The end hour is exclusive: an entry that stops at 11:00 takes rows 9 and 10 and leaves
        // row 11 free.
        QTest::newRow("two hours") << timed("2026-03-02T09:00:00", "2026-03-02T11:00:00") << mon << QList<int>{9, 10};
        QTest::newRow("ends at range end") << timed("2026-03-02T17:00:00", "2026-03-02T22:00:00") << mon << QList<int>{17, 18, 19};
        QTest::newRow("another day") << timed("2026-03-02T09:00:00", "2026-03-02T11:00:00") << mon.addDays(1) << QList<int>{};
        // One entry over three days, asked about day by day: the first day is cut at the entry's
        // start, the middle day fills every row, the last day stops before 10.
        const QJsonObject across = timed("2026-03-02T15:00:00", "2026-03-04T10:00:00");
        QTest::newRow("across: Monday") << across << mon << QList<int>{15, 16, 17, 18, 19};
        QTest::newRow("across: Tuesday whole") << across << mon.addDays(1) << QList<int>{7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
        QTest::newRow("across: Wednesday morning") << across << mon.addDays(2) << QList<int>{7, 8, 9};
        // A start that cannot be parsed gives no rows at all, and rows() also requires that it is
        // not pushed into the all-day band.
        QTest::newRow("unreadable") << timed("gestern", "2026-03-02T10:00:00") << mon << QList<int>{};
    }
    void rows()
    {
        QFETCH(QJsonObject, entry);
        QFETCH(QDate, day);
        QFETCH(QList<int>, hours);
        // The hour range is half open: {7, 20} means rows 7 to 19, which is why the entry running
        // until 22:00 ends at row 19.
        const EntryRows r = rows_for_entry(entry, day, {7, 20});
        QVERIFY(!r.all_day);
        QCOMPARE(r.hours, hours);
    }

    void all_day_goes_to_the_band()
    {
        // By its times this entry would cover every row from 7 to 19. The is_all_day flag wins
        // over them, so the hour list must stay empty.
        const QJsonObject e{{"start_date", "2026-03-02T00:00:00"}, {"end_date", "2026-03-02T23:59:59"}, {"is_all_day", true}};
        const EntryRows r = rows_for_entry(e, QDate(2026, 3, 2), {7, 20});
        QVERIFY(r.all_day);
        QVERIFY(r.hours.isEmpty());
    }

    void month_cell_shows_three()
    {
        QList<CalendarEntry> entries;
        for (int i = 0; i < 4; ++i)
            entries << CalendarEntry{QString::number(i), QStringLiteral("T%1").arg(i), "#3498db", {}, "appointment"};
        MonthCell c = month_cell(entries);
        QCOMPARE(c.shown.size(), 3);
        QCOMPARE(c.shown.last().id, QString("2"));
        QCOMPARE(c.more, QString("+1 weitere"));
        // Exactly three entries is the boundary: all fit, so the remainder text has to be empty
        // and not "+0 weitere".
        c = month_cell(entries.mid(0, 3));
        QCOMPARE(c.shown.size(), 3);
        QVERIFY(c.more.isEmpty());
    }

    // A subscribed feed with many entries on a day: the practice's own
    // entries are shown first, in their order, the feed's after them.
    void month_cell_shows_own_entries_before_a_feed()
    {
        QList<CalendarEntry> entries;
        for (int i = 0; i < 5; ++i)
            entries << CalendarEntry{QStringLiteral("f%1").arg(i), "Feed", "#999", QJsonObject{{"ical_id", 7}}, "appointment"};
        // An ical_id that is present but null marks an own entry just as a missing one does; only
        // a real id such as 7 makes it a feed entry.
        entries << CalendarEntry{"own1", "Sprechstunde", "#3498db", QJsonObject{{"ical_id", QJsonValue::Null}}, "appointment"};
        // The list is now f0, f1, own0, f2, f3, f4, own1, with the home visit to follow. Of these
        // eight, the three own ones fill the cell in their relative order, and the five feed
        // entries become "+5 weitere".
        entries.insert(2, CalendarEntry{"own0", "Impftermin", "#3498db", {}, "appointment"});
        entries << CalendarEntry{"hv", "Hausbesuch", "#e67e22", {}, "home_visit"};
        const MonthCell c = month_cell(entries);
        QStringList ids;
        for (const CalendarEntry& e : c.shown)
            ids << e.id;
        QCOMPARE(ids, (QStringList{"own0", "own1", "hv"}));
        QCOMPARE(c.more, QString("+5 weitere"));
    }
};

QTEST_GUILESS_MAIN(TestCalendarViews)
#include "test_calendar_views.moc"
