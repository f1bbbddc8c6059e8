#include "organisation/calendar/calendar_views.h"

#include "core/i18n/i18n.h"
#include "core/time/datetime.h"

#include <QJsonObject>

#include <algorithm>

namespace quendal::calendar {

QDate step(const QString& view, const QDate& date, int dir)
{
    const int d = dir < 0 ? -1 : 1;
    if (view == QLatin1String("day"))
        return date.addDays(d);
    if (view == QLatin1String("week"))
        return date.addDays(7 * d);
    if (view == QLatin1String("quarter")) {
        const QDate first(date.year(), date.month(), 1);
        return first.addMonths(3 * d);
    }
    if (view == QLatin1String("year"))
        return QDate(date.year() + d, 1, 1);
    const QDate first(date.year(), date.month(), 1);
    return first.addMonths(d);
}

QString period_label(const QString& view, const QDate& date)
{
    if (view == QLatin1String("day"))
        return QStringLiteral("%1, %2. %3 %4")
            .arg(dates::weekday_name(date.dayOfWeek()))
            .arg(date.day())
            .arg(dates::month_name(date.month()))
            .arg(date.year());
    if (view == QLatin1String("week")) {
        const QDate monday = date.addDays(1 - date.dayOfWeek());
        const QDate sunday = monday.addDays(6);
        return quendal::tr("KW {0}, {1} - {2}")
            .replace(QStringLiteral("{0}"), QString::number(monday.weekNumber()))
            .replace(QStringLiteral("{1}"), monday.toString(QStringLiteral("dd.MM.")))
            .replace(QStringLiteral("{2}"), sunday.toString(QStringLiteral("dd.MM.yyyy")));
    }
    if (view == QLatin1String("quarter"))
        return QStringLiteral("Q%1 %2").arg((date.month() - 1) / 3 + 1).arg(date.year());
    if (view == QLatin1String("year"))
        return quendal::tr("Jahr {0}").replace(QStringLiteral("{0}"), QString::number(date.year()));
    return QStringLiteral("%1 %2").arg(dates::month_name(date.month())).arg(date.year());
}

EntryRows rows_for_entry(const QJsonObject& entry, const QDate& day, std::pair<int, int> hour_range)
{
    EntryRows out;
    if (entry.value(QStringLiteral("is_all_day")).toBool()) {
        out.all_day = true;
        return out;
    }
    const auto start = dates::parse_server_datetime(entry.value(QStringLiteral("start_date")));
    const auto end = dates::parse_server_datetime(entry.value(QStringLiteral("end_date")));
    if (!start || !end || !day.isValid())
        return out;
    const QDate first = start->date();
    const QDate last = end->date() < first ? first : end->date();
    if (day < first || day > last)
        return out;
    const auto [range_first, range_end] = hour_range;
    int from = range_first;
    int to = range_end; // exclusive
    if (day == first)
        from = start->time().hour();
    if (day == last) {
        // Rows up to the end's clock hour; an entry within one hour keeps
        // its start hour.
        to = end->time().hour();
        if (day == first && to <= from)
            to = from + 1;
    }
    for (int h = std::max(from, range_first); h < std::min(to, range_end); ++h)
        out.hours << h;
    return out;
}

MonthCell month_cell(const QList<CalendarEntry>& entries)
{
    MonthCell c;
    c.shown = entries.mid(0, kMonthCellEntries);
    if (entries.size() > kMonthCellEntries)
        c.more = quendal::tr("+{0} weitere").replace(QStringLiteral("{0}"), QString::number(entries.size() - kMonthCellEntries));
    return c;
}

} // namespace quendal::calendar
