// The public-holiday feed: an iCalendar text from an outside host, read
// into the calendar's holiday records.

#include "fuzz/fuzz_target.h"
#include "organisation/calendar/holiday_feed.h"

#include <QDate>
#include <QTime>
#include <QJsonArray>
#include <QJsonObject>

namespace {

using namespace quendal::calendar;

// "yyyy-MM-ddTHH:mm:ss", read as date and time apart: as a whole it would
// be a local time, which may fall into a gap of the machine's zone.
bool clock_time(const QJsonValue& v)
{
    // toString() gives an empty text for a value that is no string, and the size test comes before
    // t[10] is read, so short texts never reach the index. "2026-12-25T00:00:00" has 19 characters
    // and splits into "2026-12-25" and "00:00:00".
    const QString t = v.toString();
    return v.isString() && t.size() == 19 && t[10] == QLatin1Char('T')
        && QDate::fromString(t.left(10), QStringLiteral("yyyy-MM-dd")).isValid()
        && QTime::fromString(t.mid(11), QStringLiteral("HH:mm:ss")).isValid();
}

// Any bytes are allowed and may well give no events. What does come out must be an object with a
// title and a readable start.
void run(const uint8_t* bytes, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(bytes), qsizetype(size));
    const QJsonArray events = parse_ical_events(text);
    for (const QJsonValue& v : events) {
        QUENDAL_FUZZ_CHECK(v.isObject());
        const QJsonObject e = v.toObject();
        QUENDAL_FUZZ_CHECK(!e.value(QStringLiteral("title")).toString().isEmpty());
        QUENDAL_FUZZ_CHECK(clock_time(e.value(QStringLiteral("start"))));
        // A missing key gives an undefined value, which isNull() does not accept: an event without
        // an end must carry "end" as null.
        const QJsonValue end = e.value(QStringLiteral("end"));
        QUENDAL_FUZZ_CHECK(end.isNull() || clock_time(end));
    }
}

// The year y is put in front of month and day, so "2026" gives the start 20261225. The five events
// cover a folded summary, an escaped comma, a time with a zone, a UTC time with an unreadable end,
// an unreadable start and a missing summary.
QByteArray feed(const QByteArray& y)
{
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

// Two seeds reuse feed(): one with bare line feeds, one with two whole calendars behind each
// other.
QList<quendal::fuzz::Seed> seeds()
{
    return {
        {QStringLiteral("feed"), feed("2026")},
        {QStringLiteral("lf-only"), feed("2027").replace("\r\n", "\n")},
        {QStringLiteral("empty-calendar"), "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"},
        {QStringLiteral("unclosed"), "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:Ostern\r\nDTSTART:20260405\r\n"},
        {QStringLiteral("nested-and-recurring"),
         "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
         "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
         "END:VTIMEZONE\r\nBEGIN:VEVENT\r\nDTSTART;TZID=Europe/Berlin:20261231T235959\r\n"
         "DURATION:P1D\r\nSUMMARY:Silvester \\n\\;\\\\ Ende\r\nRRULE:FREQ=YEARLY\r\nBEGIN:VALARM\r\n"
         "TRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"},
        {QStringLiteral("two-calendars"), feed("2025") + feed("2028")},
    };
}

} // namespace

// The first argument becomes part of a variable's name as well as the target's name, so it must be
// a plain identifier.
QUENDAL_FUZZ_TARGET(holiday_feed, run, seeds);
