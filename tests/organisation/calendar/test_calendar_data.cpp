/*
 * Tests how the calendar gets its data: rewriting the holiday address for a year, reading iCal
 * text, fetching the holiday feeds, and the load that gathers settings, users, appointments,
 * subscribed calendars and home visits. Two fake servers keep the practice apart from the outside
 * holiday host, so requests to each can be checked on their own. The clock stands at 15 December
 * 2026, from which the years and date ranges follow. The last tests run the same load through the
 * worker, whose signals carry a token per start. cleanup() waits for running work before init()
 * changes the routes again.
 */
#include "core/clock.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/worker_keeper.h"
#include "organisation/calendar/calendar_data_worker.h"
#include "organisation/calendar/calendar_model.h"
#include "organisation/calendar/holiday_feed.h"
#include "tests/support/fakeserver.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using namespace quendal::calendar;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// A feed as the holiday service writes it, and the things it may hold:
// CRLF, a folded title with a language parameter and escapes, DATE values,
// a TZID, a UTC "Z" and a broken DTSTART.
QByteArray feed(int year)
{
    const QByteArray y = QByteArray::number(year);
    // Five events, of which three are usable: the fourth has no readable start and the fifth no
    // SUMMARY. The fold in the first title, a line break plus one space, has to vanish completely,
    // so "Weihnachts" and "tag" join to "Weihnachtstag".
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Feiertage//DE\r\n"
           "BEGIN:VEVENT\r\nUID:1@" + y + "\r\nDTSTART;VALUE=DATE:" + y + "1225\r\nDTEND;VALUE=DATE:" + y + "1226\r\n"
           "SUMMARY;LANGUAGE=de:1. Weihnachts\r\n tag\r\nDESCRIPTION:Gesetzlicher Feiertag\\, bundesweit\r\nEND:VEVENT\r\n"
           "BEGIN:VEVENT\r\nUID:2@" + y + "\r\nDTSTART;TZID=Europe/Berlin:" + y + "0501T000000\r\n"
           "SUMMARY:Tag der Arbeit\r\nEND:VEVENT\r\n"
           "BEGIN:VEVENT\r\nUID:3@" + y + "\r\nDTSTART:" + y + "1003T220000Z\r\nDTEND:kaputt\r\n"
           "SUMMARY:Tag der Deutschen Einheit\r\nEND:VEVENT\r\n"
           "BEGIN:VEVENT\r\nUID:4@" + y + "\r\nDTSTART:nicht lesbar\r\nSUMMARY:Kaputt\r\nEND:VEVENT\r\n"
           "BEGIN:VEVENT\r\nUID:5@" + y + "\r\nDTSTART;VALUE=DATE:" + y + "0101\r\nEND:VEVENT\r\n"
           "END:VCALENDAR\r\n";
}

// Titles in the order of the events. An event without a title would give an empty string rather
// than be skipped, so it could not go unnoticed in a comparison.
QStringList titles(const QJsonArray& events)
{
    QStringList out;
    for (const QJsonValue& e : events)
        out << e.toObject().value("title").toString();
    return out;
}

} // namespace

class TestCalendarData : public QObject {
    Q_OBJECT

    FakeServer server;  // the practice
    FakeServer holidays; // the outside holiday host
    // Close to the end of the year, so the home-visit range reaches from 2026 into 2028.
    FixedClock fixed{QDateTime(QDate(2026, 12, 15), QTime(9, 0))};

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY2(holidays.start(), qPrintable(holidays.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        set_clock(&fixed);
    }

    // The clock in use is a member of this object and has to be taken back before the object is
    // destroyed.
    void cleanupTestCase() { set_clock(nullptr); }

    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        // Must come before the override below, which it would remove. It also undoes the 300 ms
        // holiday time-out of failedFeeds() for the tests that follow.
        clear_interval_overrides();
        set_interval_override("servcon.REQUEST_TIMEOUT", 2000);
        server.resetRoutes();
        server.clearLog();
        holidays.resetRoutes();
        holidays.clearLog();
    }

    // Runs after every test, also a failed one. Work still under way would otherwise send its
    // requests into the next test's routes and log.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }

    void yearAddresses_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        // A number after "feiertage" is replaced by the year; in the next row there is none, so
        // the year is inserted. A query stays as it is. With no such segment, or with two of them,
        // the address is returned unchanged.
        QTest::newRow("digit segment") << "http://h/exports/feiertage/2024/de/nw" << "http://h/exports/feiertage/2027/de/nw";
        QTest::newRow("other segment") << "http://h/exports/feiertage/de/nw" << "http://h/exports/feiertage/2027/de/nw";
        QTest::newRow("at the end") << "http://h/feiertage/" << "http://h/feiertage/2027/";
        QTest::newRow("with a query") << "http://h/feiertage/2020?key=1" << "http://h/feiertage/2027?key=1";
        QTest::newRow("no segment") << "http://h/ical/nw.ics" << "http://h/ical/nw.ics";
        QTest::newRow("two segments") << "http://h/feiertage/2024/feiertage/nw" << "http://h/feiertage/2024/feiertage/nw";
    }

    void yearAddresses()
    {
        QFETCH(QString, url);
        QFETCH(QString, expected);
        QCOMPARE(holiday_url_for_year(url, 2027), expected);
    }

    void readerFixture()
    {
        const QJsonArray events = parse_ical_events(feed(2026));
        // Three of the five events remain; an unreadable one is left out without ending the read
        // of those after it.
        QCOMPARE(titles(events), (QStringList{"1. Weihnachtstag", "Tag der Arbeit", "Tag der Deutschen Einheit"}));
        const QJsonObject xmas = events.at(0).toObject();
        QCOMPARE(xmas.value("start").toString(), QString("2026-12-25T00:00:00"));
        QCOMPARE(xmas.value("end").toString(), QString("2026-12-26T00:00:00"));
        QCOMPARE(xmas.value("description").toString(), QString("Gesetzlicher Feiertag, bundesweit"));
        // The zone is dropped, the time kept as written.
        QCOMPARE(events.at(1).toObject().value("start").toString(), QString("2026-05-01T00:00:00"));
        // A missing DTEND gives null, unlike the unreadable one of the third event, which falls
        // back to the start.
        QVERIFY(events.at(1).toObject().value("end").isNull());
        // The "Z" is dropped like a TZID, without conversion: 22:00 UTC stays 22:00 and does not
        // become midnight of the next day in Berlin.
        QCOMPARE(events.at(2).toObject().value("start").toString(), QString("2026-10-03T22:00:00"));
        QCOMPARE(events.at(2).toObject().value("end").toString(), QString("2026-10-03T22:00:00")); // unreadable end: start
        // Text that is no calendar, and no text at all, give an empty list rather than an error.
        QVERIFY(parse_ical_events("kein Kalender").isEmpty());
        QVERIFY(parse_ical_events({}).isEmpty());

        // 25 to 26 December covers 25 December only.
        CalendarLoad d;
        d.icals = QJsonArray{QJsonObject{{"name", "Feiertage"}, {"events", events}}};
        CalendarModel m;
        m.load(d, "mfa");
        QVERIFY(m.holiday_dates().contains(QDate(2026, 12, 25)));
        QVERIFY(!m.holiday_dates().contains(QDate(2026, 12, 26)));
    }

    // Feeds as they arrive from outside: cut short, with escapes, in Latin-1.
    void readerFeeds_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("expected");
        // Has no END:VCALENDAR, so the rows that do not add one are also feeds cut short.
        const QByteArray head = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
        // The day is month and day as four digits: "1225" becomes 20261225.
        const auto event = [](const QByteArray& day, const QByteArray& summary) {
            return "BEGIN:VEVENT\r\nDTSTART;VALUE=DATE:2026" + day + "\r\nSUMMARY:" + summary + "\r\nEND:VEVENT\r\n";
        };
        // The second event never reaches its END:VEVENT and is dropped, even though its date was
        // complete.
        QTest::newRow("cut after one event")
            << head + event("1225", "1. Weihnachtstag") + "BEGIN:VEVENT\r\nDTSTART;VALUE=DATE:20261226\r\nSUMM"
            << QStringList{"1. Weihnachtstag"};
        QTest::newRow("cut after two events, no calendar end")
            << head + event("1225", "1. Weihnachtstag") + event("1226", "2. Weihnachtstag")
            << QStringList{"1. Weihnachtstag", "2. Weihnachtstag"};
        QTest::newRow("cut inside the first event") << head + "BEGIN:VEVENT\r\nDTSTART;VALUE=DATE:20261225\r\n"
                                                    << QStringList{};
        // Both spellings of the escape, \n and \N, become a space. In the second title another
        // space follows the escape, and the two shrink to one: "Reformations tag".
        QTest::newRow("escaped line break in a title")
            << head + event("1003", "Tag der\\nDeutschen Einheit") + event("1031", "Reformations\\N tag") + "END:VCALENDAR\r\n"
            << QStringList{"Tag der Deutschen Einheit", "Reformations tag"};
        // These bytes are not valid UTF-8, so the text has to be read as a single-byte encoding
        // instead. The literal is split after \xdf because the "e" that follows would otherwise be
        // taken as a further hex digit.
        QTest::newRow("Latin-1") << head + event("0815", "Mari\xe4 Himmelfahrt") + event("1231", "Gro\xdf" "e Feier")
                                        + "END:VCALENDAR\r\n"
                                 << QStringList{"Mariä Himmelfahrt", "Große Feier"};
        // In Latin-1 these bytes from \x80 to \x96 are control characters; only Windows-1252 gives
        // the euro sign, the dash and the quotes expected here.
        QTest::newRow("Windows-1252") << head + event("1224", "Preis 5 \x80 \x96 \x84Gru\xdf\x93") + "END:VCALENDAR\r\n"
                                      << QStringList{"Preis 5 € – „Gruß“"};
        // Guards the other direction: valid UTF-8 must not be read byte by byte, which would turn
        // "ä" into two characters.
        QTest::newRow("UTF-8 stays") << head + event("0815", "Mariä Himmelfahrt") + "END:VCALENDAR\r\n"
                                     << QStringList{"Mariä Himmelfahrt"};
        QTest::newRow("line feeds only")
            << QByteArray("BEGIN:VCALENDAR\nBEGIN:VEVENT\nDTSTART;VALUE=DATE:20260101\nSUMMARY:Neujahr\nEND:VEVENT\nEND:VCALENDAR\n")
            << QStringList{"Neujahr"};
    }
    void readerFeeds()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, expected);
        QCOMPARE(titles(parse_ical_events(text)), expected);
    }

    void threeYearsWithoutToken()
    {
        for (int y : {2026, 2027, 2028})
            holidays.on("GET", QString("exports/feiertage/%1/de/nw").arg(y), Reply::raw(feed(y), "text/calendar"));
        // Replaces the 2027 route set in the loop, so it has to come after it.
        holidays.on("GET", "exports/feiertage/2027/de/nw", Reply::error(500, "kaputt"));
        // The year 2025 in the address is only a placeholder for the loader: it asks for the
        // clock's year and the two after it.
        const auto cal = load_holiday_ical(holidays.url("exports/feiertage/2025/de/nw"));
        QVERIFY(cal);
        QCOMPARE(cal->value("name").toString(), QString("Feiertage"));
        QCOMPARE(cal->value("is_public").toBool(), true);
        QCOMPARE(cal->value("is_private").toBool(), false);
        const QJsonArray events = cal->value("events").toArray();
        // Three usable events each from 2026 and 2028. They are joined in the order of the years,
        // so index 3 is the first event of 2028.
        QCOMPARE(events.size(), 6); // 2027's answer 500 adds nothing
        QCOMPARE(events.at(3).toObject().value("start").toString(), QString("2028-12-25T00:00:00"));
        QStringList paths;
        for (const RecordedRequest& r : holidays.requests()) {
            paths << r.path;
            // init() has set an access token for the practice's server; it must not go out to the
            // foreign host.
            QVERIFY(!r.hasHeader("Authorization"));
        }
        QCOMPARE(paths, (QStringList{"/exports/feiertage/2026/de/nw", "/exports/feiertage/2027/de/nw",
                                     "/exports/feiertage/2028/de/nw"}));
    }

    void failedFeeds()
    {
        // One year's time-out: no holidays at all.
        set_interval_override("calendar.HOLIDAY_TIMEOUT", 300);
        holidays.on("GET", "feiertage/2026/nw", Reply::raw(feed(2026), "text/calendar"));
        // Answers after 1500 ms, far beyond the 300 ms allowed. Unlike a 500, which costs only its
        // own year, a time-out gives up the whole result, including the 2026 feed that was read.
        holidays.on("GET", "feiertage/2027/nw", Reply::raw(feed(2027), "text/calendar").withDelay(1500));
        QVERIFY(!load_holiday_ical(holidays.url("feiertage/nw")));
        // A body above 2 MiB is refused.
        holidays.resetRoutes();
        // One byte over the limit, the smallest body that must be refused. The route is for 2026,
        // as the 2020 in the address is replaced.
        holidays.on("GET", "gross/feiertage/2026", Reply::generated(kMaxFeedBytes + 1, "text/calendar"));
        QVERIFY(!load_holiday_ical(holidays.url("gross/feiertage/2020")));
        // Answers without events give no calendar.
        holidays.resetRoutes();
        holidays.on("GET", "leer.ics", Reply::raw("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", "text/calendar"));
        QVERIFY(!load_holiday_ical(holidays.url("leer.ics")));
        // An empty address, which means no feed is set, gives no calendar either.
        QVERIFY(!load_holiday_ical(""));
    }

    void loadOrderAndParts()
    {
        const QString feedUrl = holidays.url("feiertage/2020/nw");
        server.on("GET", "settings/calendar/1", Reply::json(QJsonObject{{"holiday_ical_url", feedUrl}}));
        server.on("GET", "users/", Reply::json(QJsonArray{QJsonObject{{"id", 1}, {"username", "arzt"}}}));
        server.on("GET", "calendar/appointments/", Reply::json(QJsonArray{QJsonObject{{"id", 7}}}));
        server.on("GET", "calendar/icals/",
                  Reply::json(QJsonArray{QJsonObject{{"id", 1}, {"name", "Feiertage"}}, QJsonObject{{"id", 2}, {"name", "Abo"}}}));
        server.on("GET", "home-visits/date-range", Reply::json(QJsonArray{QJsonObject{{"id", 3}}}));
        QStringList asked;
        // Takes the place of the holiday fetch, so the test sees which address the load passes on
        // and decides what comes back.
        const CalendarLoad d = run_calendar_load([&](const QString& url) -> std::optional<QJsonObject> {
            asked << url;
            return QJsonObject{{"name", "Feiertage"}, {"events", QJsonArray{}}};
        });
        // Asked once, with the address as it stands in the settings: the 2020 is still there, so
        // putting in the years is left to the fetch.
        QCOMPARE(asked, QStringList{feedUrl});
        QCOMPARE(d.users.size(), 1);
        QCOMPARE(d.appointments.size(), 1);
        QCOMPARE(d.home_visits.size(), 1);
        // The server's "Feiertage" gives way to the feed's.
        QCOMPARE(d.icals.size(), 2);
        QCOMPARE(d.icals.at(0).toObject().value("name").toString(), QString("Abo"));
        QVERIFY(d.icals.at(1).toObject().contains("events"));
        const QList<RecordedRequest> visits = server.requestsTo("GET", "/home-visits/date-range");
        QCOMPARE(visits.size(), 1);
        // Counted from 15 December 2026, the range runs from 120 days back, 17 August 2026, to 400
        // days ahead, 19 January 2028.
        QCOMPARE(visits.at(0).queryValue("start_date"), QString("2026-08-17"));
        QCOMPARE(visits.at(0).queryValue("end_date"), QString("2028-01-19"));
        QStringList order;
        for (const RecordedRequest& r : server.requests())
            order << r.path;
        // The requests go out one after another, the settings first. The comparison also rules out
        // further requests to the practice.
        QCOMPARE(order, (QStringList{"/settings/calendar/1", "/users/", "/calendar/appointments/", "/calendar/icals/",
                                     "/home-visits/date-range"}));
    }

    void failingPartsLeaveTheRest()
    {
        server.on("GET", "settings/calendar/1", Reply::json(QJsonObject{}));
        server.on("GET", "users/", Reply::json(QJsonArray{QJsonObject{{"id", 1}, {"username", "arzt"}}}));
        server.on("GET", "calendar/appointments/", Reply::json(QJsonArray{QJsonObject{{"id", 7}}}));
        // The two optional parts fail in different ways: an error status here, and an object where
        // an array is expected below. Both must leave just their own list empty.
        server.on("GET", "calendar/icals/", Reply::error(500, "kaputt"));
        server.on("GET", "home-visits/date-range", Reply::json(QJsonObject{{"detail", "kein Array"}}));
        bool called = false;
        const CalendarLoad d = run_calendar_load([&](const QString&) {
            called = true;
            return std::optional<QJsonObject>();
        });
        QVERIFY(!called); // empty settings name no feed
        QVERIFY(d.settings.isEmpty());
        QCOMPARE(d.users.size(), 1);
        QCOMPARE(d.appointments.size(), 1);
        QVERIFY(d.icals.isEmpty());
        QVERIFY(d.home_visits.isEmpty());
        CalendarModel m;
        m.load(d, "arzt");
        // Empty settings must still give a usable day, here from 6 to 22.
        QCOMPARE(m._hour_range(), std::make_pair(6, 22));
        QCOMPARE(m.users_dict().size(), 1);
    }

    // The entries, the users or the settings unread end the load with the
    // request layer's text: the tab keeps what it showed.
    void unreadListFailsTheLoad_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("appointments") << "calendar/appointments/";
        QTest::newRow("users") << "users/";
        QTest::newRow("settings") << "settings/calendar/1";
    }
    void unreadListFailsTheLoad()
    {
        QFETCH(QString, path);
        server.on("GET", "settings/calendar/1", Reply::json(QJsonObject{}));
        server.on("GET", "users/", Reply::json(QJsonArray{}));
        server.on("GET", "calendar/appointments/", Reply::json(QJsonArray{QJsonObject{{"id", 7}}}));
        // Overrides one of the good answers above with a login page, as a proxy might send it.
        // Only the part named by the row is broken, so the failure can be put down to it.
        server.on("GET", path, Reply::raw("<html>Anmeldung</html>", "text/html"));
        CalendarDataWorker worker;
        QSignalSpy failed(&worker, &CalendarDataWorker::error_occurred);
        QSignalSpy loaded(&worker, &CalendarDataWorker::data_loaded);
        worker.start();
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 10000);
        QCOMPARE(failed.at(0).at(1).toString(), QString("Unerwartete Antwort des Servers."));
        // A failed load must not deliver data as well, or a partial result would replace what is
        // on show.
        QVERIFY(loaded.isEmpty());
        server.resetRoutes();
    }

    void workerTokens()
    {
        // The subscribed calendars and home visits get no route here; the load is expected to
        // finish without them.
        server.on("GET", "settings/calendar/1", Reply::json(QJsonObject{}));
        server.on("GET", "users/", Reply::json(QJsonArray{}));
        server.on("GET", "calendar/appointments/", Reply::json(QJsonArray{QJsonObject{{"id", 7}}}));
        CalendarDataWorker worker;
        QSignalSpy loaded(&worker, &CalendarDataWorker::data_loaded);
        // Started twice without waiting. The first load is not cancelled: both deliver, and a
        // receiver has to ask is_current() to tell the outdated result from the newest.
        const quint64 first = worker.start();
        const quint64 second = worker.start();
        QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 2, 10000);
        QVERIFY(!worker.is_current(first));
        QVERIFY(worker.is_current(second));
        QList<quint64> tokens{loaded.at(0).at(0).value<quint64>(), loaded.at(1).at(0).value<quint64>()};
        // The two loads may finish in either order, so the tokens are sorted first. The comparison
        // then also shows that a later start gets a higher token.
        std::sort(tokens.begin(), tokens.end());
        QCOMPARE(tokens, (QList<quint64>{first, second}));
        QCOMPARE(loaded.at(1).at(1).value<CalendarLoad>().appointments.size(), 1);
    }
};

// No widgets are involved, so a core application without a display is enough; it still provides
// the event loop that the signals and servers need.
QTEST_GUILESS_MAIN(TestCalendarData)
#include "test_calendar_data.moc"
