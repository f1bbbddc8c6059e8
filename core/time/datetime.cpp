/*
 * Turns the server's date-time text into QDateTime values and back, and supplies the current clock
 * time, today's date and translated weekday and month names. Reading matches one pattern and then
 * checks the date and time ranges, since the pattern tests only digit counts. Parsed and current
 * values both pass through clock_time, which labels them UTC without shifting them, so they can be
 * compared.
 */
#include "core/time/datetime.h"

#include "core/clock.h"
#include "core/i18n/i18n.h"

#include <QRegularExpression>

namespace quendal::dates {

namespace {

// Groups 1 to 3 are the date, 4 to 7 hour, minute, second and fraction; the parser relies on these
// numbers. The zone is matched but not captured, which is how it gets dropped.
const QRegularExpression& pattern()
{
    // date, then optionally time (seconds and fraction optional), then zone
    static const QRegularExpression re(QStringLiteral(
        R"(^\s*(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?)"
        R"((?:Z|z|[+-]\d{2}(?::?\d{2})?)?\s*$)"));
    return re;
}

} // namespace

std::optional<QDateTime> parse_server_datetime(const QString& text)
{
    const QRegularExpressionMatch m = pattern().match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!date.isValid())
        return std::nullopt;
    QTime time(0, 0);
    if (m.capturedLength(4) > 0) {
        const QString fraction = m.captured(7);
        // Padding keeps the place value: "5" becomes "500", half a second, not 5 ms; "123456" is
        // cut to "123".
        const int ms = fraction.isEmpty() ? 0 : fraction.left(3).leftJustified(3, QLatin1Char('0')).toInt();
        time = QTime(m.captured(4).toInt(), m.captured(5).toInt(),
                     m.capturedLength(6) > 0 ? m.captured(6).toInt() : 0, ms);
        // Hour 24 or second 60 fits the pattern but fails here.
        if (!time.isValid())
            return std::nullopt;
    }
    return clock_time(date, time);
}

std::optional<QDateTime> parse_server_datetime(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    return parse_server_datetime(value.toString());
}

QString to_server_text(const QDateTime& clock_time)
{
    // Milliseconds are left out: 08:15:30.500 is written as 08:15:30.
    return clock_time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

QDateTime clock_time(const QDate& date, const QTime& time)
{
    return QDateTime(date, time, Qt::UTC);
}

QDateTime now_clock_time()
{
    const QDateTime now = clock().now();
    // Takes over the date and time as the clock shows them; converting to UTC instead would shift
    // the hour.
    return clock_time(now.date(), now.time());
}

QDate today()
{
    return clock().today();
}

// German names, whatever the system's locale says; tr gives the active
// language's.
QString weekday_name(int day_of_week)
{
    static const char* const names[] = {tr_noop("Montag"),  tr_noop("Dienstag"), tr_noop("Mittwoch"),
                                        tr_noop("Donnerstag"), tr_noop("Freitag"), tr_noop("Samstag"),
                                        tr_noop("Sonntag")};
    // The table keeps the German source texts and the translation is looked up on each call. Day 7
    // reads names[6]; 0 and 8 give an empty string.
    return day_of_week >= 1 && day_of_week <= 7 ? quendal::tr(names[day_of_week - 1]) : QString();
}

QString weekday_short(int day_of_week)
{
    static const char* const names[] = {tr_noop("Mo"), tr_noop("Di"), tr_noop("Mi"), tr_noop("Do"),
                                        tr_noop("Fr"), tr_noop("Sa"), tr_noop("So")};
    return day_of_week >= 1 && day_of_week <= 7 ? quendal::tr(names[day_of_week - 1]) : QString();
}

QString month_name(int month)
{
    static const char* const names[] = {tr_noop("Januar"),  tr_noop("Februar"),   tr_noop("März"),
                                        tr_noop("April"),   tr_noop("Mai"),       tr_noop("Juni"),
                                        tr_noop("Juli"),    tr_noop("August"),    tr_noop("September"),
                                        tr_noop("Oktober"), tr_noop("November"),  tr_noop("Dezember")};
    return month >= 1 && month <= 12 ? quendal::tr(names[month - 1]) : QString();
}

} // namespace quendal::dates
