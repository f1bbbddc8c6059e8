/*
 * Checks reading and writing of the server's date texts, day arithmetic on the results, the
 * current day and the German names. A server time is taken as the practice's clock reading: any
 * offset is dropped, and the value is held as UTC only so that no daylight-saving rule can shift
 * it. The process runs in the Berlin zone from initTestCase() on, so a value that slipped into
 * local time would show up in the rows around the clock changes.
 */
#include "core/clock.h"
#include "core/time/datetime.h"

#include <QTest>

#include <cstdlib>
#include <ctime>

using namespace quendal;

class TestDatetime : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The practice's zone, so the daylight-saving nights are real here.
        qputenv("TZ", "Europe/Berlin");
        // The C library keeps the zone it has read, so the changed variable has to be read in
        // again.
        tzset();
    }

    // A failed check leaves its test at once and skips the reset at its end. This one runs even
    // then, so no pointer to a finished test's FixedClock stays in use.
    void cleanup() { set_clock(nullptr); }

    void serverText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("clock"); // empty: does not read
        QTest::newRow("plain") << "2025-03-14T09:30:00" << "2025-03-14 09:30:00.000";
        QTest::newRow("Z dropped") << "2025-03-14T09:30:00Z" << "2025-03-14 09:30:00.000";
        // The reading stays 09:30; converted to UTC it would be 04:00.
        QTest::newRow("offset dropped, not converted") << "2025-03-14T09:30:00+05:30" << "2025-03-14 09:30:00.000";
        // Here a conversion would change the day too: 23:30 at -08:00 is 07:30 UTC on March 15.
        QTest::newRow("negative offset without colon") << "2025-03-14T23:30:00-0800" << "2025-03-14 23:30:00.000";
        QTest::newRow("hour offset") << "2025-03-14T09:30:00+01" << "2025-03-14 09:30:00.000";
        QTest::newRow("milliseconds") << "2025-03-14T09:30:00.250" << "2025-03-14 09:30:00.250";
        QTest::newRow("microseconds cut") << "2025-03-14T09:30:00.123456+00:00" << "2025-03-14 09:30:00.123";
        // The digit is a decimal fraction, so .5 means 500 milliseconds, not 5.
        QTest::newRow("one digit fraction") << "2025-03-14T09:30:00.5Z" << "2025-03-14 09:30:00.500";
        QTest::newRow("without seconds") << "2025-03-14T09:30" << "2025-03-14 09:30:00.000";
        QTest::newRow("blank for T") << "2025-03-14 09:30:15" << "2025-03-14 09:30:15.000";
        QTest::newRow("date only is midnight") << "2025-03-14" << "2025-03-14 00:00:00.000";
        // The spring-forward gap in Berlin: 02:30 exists on the practice's clock
        // as written, and must not move to 03:30.
        QTest::newRow("inside the spring gap") << "2025-03-30T02:30:00" << "2025-03-30 02:30:00.000";
        // This hour comes twice in Berlin on that night. The offset would tell the two apart, but
        // as it is dropped both give the same value.
        QTest::newRow("the autumn hour twice") << "2025-10-26T02:30:00+02:00" << "2025-10-26 02:30:00.000";
        QTest::newRow("leap day") << "2024-02-29T12:00:00" << "2024-02-29 12:00:00.000";
        QTest::newRow("no leap day") << "2025-02-29T12:00:00" << "";
        // Refused rather than read as midnight of the next day, which would move the date.
        QTest::newRow("hour 24") << "2025-03-14T24:00:00" << "";
        QTest::newRow("German date") << "14.03.2025" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("trailing text") << "2025-03-14T09:30:00 Uhr" << "";
    }

    void serverText()
    {
        QFETCH(QString, text);
        QFETCH(QString, clock);
        const std::optional<QDateTime> t = dates::parse_server_datetime(text);
        if (clock.isEmpty()) {
            QVERIFY(!t);
            return;
        }
        QVERIFY(t);
        QCOMPARE(t->toString("yyyy-MM-dd HH:mm:ss.zzz"), clock);
        // The UTC mark is part of the contract: in local time the 02:30 of the spring gap could
        // not be held.
        QCOMPARE(t->timeSpec(), Qt::UTC);
    }

    void jsonValues()
    {
        QCOMPARE(dates::parse_server_datetime(QJsonValue("2025-01-02"))->date(), QDate(2025, 1, 2));
        // Only a JSON string is read. The number has the digits of a date but still gives nothing,
        // as does a null value.
        QVERIFY(!dates::parse_server_datetime(QJsonValue(20250102)));
        QVERIFY(!dates::parse_server_datetime(QJsonValue()));
    }

    void dayArithmeticAcrossTheChanges_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<int>("days");
        QTest::addColumn<QString>("end");
        QTest::addColumn<qint64>("hours");
        // In Berlin local time the end would fall into the gap, where 02:30 does not exist.
        QTest::newRow("spring night") << "2025-03-29T02:30:00" << 1 << "2025-03-30T02:30:00" << qint64(24);
        // By local time 25 hours pass between these two readings, because the clock is set back in
        // between; the expected 24 shows that the change is ignored.
        QTest::newRow("autumn night") << "2025-10-25T09:00:00" << 1 << "2025-10-26T09:00:00" << qint64(24);
        // Seven days of 24 hours make 168; local time would give 167, as the week loses an hour.
        QTest::newRow("week over spring") << "2025-03-27T08:00:00" << 7 << "2025-04-03T08:00:00" << qint64(168);
    }

    void dayArithmeticAcrossTheChanges()
    {
        QFETCH(QString, start);
        QFETCH(int, days);
        QFETCH(QString, end);
        QFETCH(qint64, hours);
        const QDateTime a = *dates::parse_server_datetime(start);
        const QDateTime b = a.addDays(days);
        QCOMPARE(dates::to_server_text(b), end);
        QCOMPARE(a.secsTo(b) / 3600, hours); // a day of the practice's clock is 24 hours
        // Writing and reading again must give the same moment, so stored values do not drift.
        QCOMPARE(dates::parse_server_datetime(dates::to_server_text(b)), b);
    }

    void todayAndNowFromTheClock()
    {
        // The evening before the spring change.
        const FixedClock fixed(QDateTime(QDate(2025, 3, 29), QTime(23, 59, 30)));
        set_clock(&fixed);
        QCOMPARE(dates::today(), QDate(2025, 3, 29));
        // Half a minute before midnight, a slip of even one hour forward would also show the wrong
        // day.
        QCOMPARE(dates::to_server_text(dates::now_clock_time()), QString("2025-03-29T23:59:30"));
        set_clock(nullptr);
    }

    void germanNames()
    {
        QCOMPARE(dates::weekday_name(1), QString("Montag"));
        QCOMPARE(dates::weekday_name(7), QString("Sonntag"));
        QCOMPARE(dates::weekday_short(3), QString("Mi"));
        QCOMPARE(dates::month_name(3), QString::fromUtf8("März"));
        QCOMPARE(dates::month_name(12), QString("Dezember"));
        // Weekdays count from 1 for Monday to 7 for Sunday, as QDate::dayOfWeek() does, and months
        // from 1 to 12. A number outside gives an empty text.
        QVERIFY(dates::weekday_name(0).isEmpty());
        QVERIFY(dates::month_name(13).isEmpty());
        QCOMPARE(dates::weekday_name(QDate(2025, 3, 30).dayOfWeek()), QString("Sonntag"));
    }
};

QTEST_GUILESS_MAIN(TestDatetime)
#include "test_datetime.moc"
