#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// The public-holiday feed of the practice's federal state: one iCalendar
// file per year, fetched from an outside host without the practice's token.
namespace quendal::calendar {

// The feed address for a year: the segment after the one "/feiertage/" is
// replaced by the year when it is all digits, else the year is put in
// before it; an address without (or with several) "/feiertage/" stays.
QString holiday_url_for_year(const QString& url, int year);

// The VEVENTs of an iCalendar text in text order, each {title, start, end,
// description}; start and end as "yyyy-MM-ddTHH:mm:ss" clock times (a DATE
// is midnight, a zone is dropped), end null without DTEND. Events without a
// title or a readable start are left out; every whole event of a text cut
// short is kept. A title is one line; a text that is not UTF-8 is read as
// Latin-1. Safe from any thread.
QJsonArray parse_ical_events(const QByteArray& text);

// The holiday calendar for this year and the next two (the current year
// from core/clock.h), or nullopt when no year gave events or any fetch
// failed. Bodies above kMaxFeedBytes are refused; the time-out per fetch is
// "calendar.HOLIDAY_TIMEOUT" (10 s).
inline constexpr qint64 kMaxFeedBytes = 2 * 1024 * 1024;
std::optional<QJsonObject> load_holiday_ical(const QString& url);

} // namespace quendal::calendar
