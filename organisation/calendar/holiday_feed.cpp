/*
 * Fetches public holidays for three years from an iCalendar address and turns them into one
 * calendar object. load_holiday_ical() asks holiday_url_for_year() for each year's address,
 * downloads it and joins what parse_ical_events() finds. The parser converts the bytes to UTF-8,
 * cuts out one event after another and gives each to libical and then to collect(), which decides
 * whether the event counts. The libical work is done under one process-wide lock, so callers on
 * different threads wait for each other.
 */
#include "organisation/calendar/holiday_feed.h"
#include "core/text_codec.h"

#include "core/clock.h"
#include "core/net/http_client.h"
#include "core/process/logging.h"

#include <QDateTime>
#include <QMutex>
#include <QRegularExpression>
#include <QStringDecoder>

extern "C" {
#include <libical/ical.h>
}

namespace quendal::calendar {

namespace {

const Logger& holiday_feed_log()
{
    static const Logger l("calendar");
    return l;
}

const QString kSegment = QStringLiteral("/feiertage/");

// libical keeps its error state and some tables process-wide.
QMutex& ical_mutex()
{
    static QMutex m;
    return m;
}

QJsonValue ical_time_text(const icaltimetype& t)
{
    if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t))
        return QJsonValue();
    const QDate date(t.year, t.month, t.day);
    const QTime time = t.is_date ? QTime(0, 0) : QTime(t.hour, t.minute, t.second);
    if (!date.isValid() || !time.isValid())
        return QJsonValue();
    // Built in UTC so that the clock time comes out as it went in; in local time, an hour skipped
    // at the change to summer time would not exist. 08:00 in whatever zone gives 08:00 here.
    return QDateTime(date, time, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

QString text_of(icalcomponent* event, icalproperty_kind kind)
{
    icalproperty* p = icalcomponent_get_first_property(event, kind);
    if (!p)
        return {};
    // Two kinds are known: anything but the summary is read as a description, so a further kind
    // needs a branch of its own.
    const char* value = kind == ICAL_SUMMARY_PROPERTY ? icalproperty_get_summary(p) : icalproperty_get_description(p);
    return value ? QString::fromUtf8(value).trimmed() : QString();
}

// A title is one line: an escaped line break ("\n") in it becomes a blank.
QString one_line(const QString& text)
{
    static const QRegularExpression breaks(QStringLiteral("\\s*[\\r\\n]+\\s*"));
    return QString(text).replace(breaks, QStringLiteral(" "));
}

// Feeds ought to be UTF-8; older exports come in Windows-1252 (labelled
// Latin-1 or not at all).
QByteArray as_utf8(const QByteArray& bytes)
{
    return text::utf8_or_1252(bytes).toUtf8();
}

// A DTSTART/DTEND as written: libical marks an unreadable value with an
// X-LIC-ERROR parameter and a null time.
std::optional<icaltimetype> time_of(icalcomponent* event, icalproperty_kind kind)
{
    icalproperty* p = icalcomponent_get_first_property(event, kind);
    // nullopt means the property is absent, which collect() treats differently from one that is
    // there but unreadable.
    if (!p)
        return std::nullopt;
    const icaltimetype t = kind == ICAL_DTSTART_PROPERTY ? icalproperty_get_dtstart(p) : icalproperty_get_dtend(p);
    return t;
}

// libical drops a property whose value does not read and leaves an
// X-LIC-ERROR naming it in its place.
bool dropped_as_unreadable(icalcomponent* event, const char* name)
{
    const QByteArray needle = QByteArray("in ") + name + " property";
    for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_XLICERROR_PROPERTY); p;
         p = icalcomponent_get_next_property(event, ICAL_XLICERROR_PROPERTY))
        if (const char* text = icalproperty_get_xlicerror(p); text && QByteArray(text).contains(needle))
            return true;
    return false;
}

void collect(icalcomponent* event, QJsonArray& out)
{
    const QString title = one_line(text_of(event, ICAL_SUMMARY_PROPERTY));
    const auto start_time = time_of(event, ICAL_DTSTART_PROPERTY);
    if (title.isEmpty() || !start_time)
        return;
    const QJsonValue start = ical_time_text(*start_time);
    if (start.isNull())
        return;
    // The end has three outcomes: a readable DTEND is taken, an unreadable or dropped one becomes
    // the start, and with no DTEND at all it stays null. A broken end thus makes an event that
    // ends when it begins, not an open one.
    QJsonValue end;
    if (const auto end_time = time_of(event, ICAL_DTEND_PROPERTY)) {
        end = ical_time_text(*end_time);
        if (end.isNull())
            end = start;
    } else if (dropped_as_unreadable(event, "DTEND")) {
        end = start;
    }
    out.append(QJsonObject{{QStringLiteral("title"), title},
                           {QStringLiteral("start"), start},
                           {QStringLiteral("end"), end},
                           {QStringLiteral("description"), text_of(event, ICAL_DESCRIPTION_PROPERTY)}});
}

} // namespace

QString holiday_url_for_year(const QString& url, int year)
{
    const int first = url.indexOf(kSegment);
    // Searching again from one character further on also finds a second segment that shares a
    // slash with the first, as in "/feiertage/feiertage/". Which of the two holds the year is
    // unclear then, so the address is left alone.
    if (first < 0 || url.indexOf(kSegment, first + 1) >= 0)
        return url;
    const int from = first + kSegment.size();
    int to = from;
    while (to < url.size() && url.at(to) != QLatin1Char('/') && url.at(to) != QLatin1Char('?')
           && url.at(to) != QLatin1Char('#'))
        ++to;
    const QStringView segment = QStringView(url).mid(from, to - from);
    // For 2026, "/feiertage/2024/x" becomes "/feiertage/2026/x", and so does "/feiertage/x". A
    // segment such as "2024.ics" is not all digits, so the year goes in before it.
    static const QRegularExpression digits(QStringLiteral("^[0-9]+\\z"));
    const QString y = QString::number(year);
    if (!segment.isEmpty() && digits.match(segment).hasMatch())
        return url.left(from) + y + url.mid(to);
    return url.left(from) + y + QLatin1Char('/') + url.mid(from);
}

QJsonArray parse_ical_events(const QByteArray& text)
{
    QJsonArray out;
    if (text.isEmpty())
        return out;
    const QByteArray feed = as_utf8(text);
    // Each stretch from BEGIN:VEVENT to the next END:VEVENT is read on its
    // own, so a feed cut short keeps every event it holds whole.
    static const QByteArray kBegin("BEGIN:VEVENT");
    static const QByteArray kEnd("END:VEVENT");
    // Held to the end of the function, as parsing, reading the properties and freeing all go
    // through libical.
    QMutexLocker lock(&ical_mutex());
    for (qsizetype from = feed.indexOf(kBegin); from >= 0; from = feed.indexOf(kBegin, from)) {
        const qsizetype end = feed.indexOf(kEnd, from + kBegin.size());
        if (end < 0)
            break;
        const QByteArray stretch = feed.mid(from, end + kEnd.size() - from) + "\r\n";
        // Moved on before the event is looked at, so a stretch that does not parse is skipped and
        // not found again.
        from = end + kEnd.size();
        icalcomponent* event = icalparser_parse_string(stretch.constData());
        if (!event)
            continue;
        if (icalcomponent_isa(event) == ICAL_VEVENT_COMPONENT)
            collect(event, out);
        // The parsed component belongs to this loop; collect() has copied its texts by now.
        icalcomponent_free(event);
    }
    return out;
}

std::optional<QJsonObject> load_holiday_ical(const QString& url)
{
    if (url.trimmed().isEmpty())
        return std::nullopt;
    const int year = clock().today().year();
    QJsonArray events;
    // Started in 2025, this loads 2025, 2026 and 2027. A fetch without an answer ends the whole
    // attempt, while an answer other than 200 just leaves that year out.
    for (int y = year; y < year + 3; ++y) {
        http::Request r;
        r.url = holiday_url_for_year(url.trimmed(), y);
        r.anonymous = true; // an outside host: no token, no device certificate
        r.timeout = std::chrono::milliseconds(interval_ms("calendar.HOLIDAY_TIMEOUT", 10000));
        r.max_body = kMaxFeedBytes;
        const http::Result res = http::perform(r);
        if (!res.answered()) {
            // The address may carry a private token: it is not logged.
            holiday_feed_log().warning(QStringLiteral("[Kalender] Feiertage %1 nicht geladen: %2").arg(y).arg(res.error));
            return std::nullopt;
        }
        if (res.response.status != 200)
            continue;
        for (const QJsonValue& e : parse_ical_events(res.response.content))
            events.append(e);
    }
    if (events.isEmpty())
        return std::nullopt;
    return QJsonObject{{QStringLiteral("name"), QStringLiteral("Feiertage")},
                       {QStringLiteral("url"), url},
                       {QStringLiteral("is_public"), true},
                       {QStringLiteral("is_private"), false},
                       {QStringLiteral("events"), events}};
}

} // namespace quendal::calendar
