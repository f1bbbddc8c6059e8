#pragma once

#include <QDate>
#include <QDateTime>
#include <QJsonValue>
#include <QString>

#include <optional>

// Dates and times as the server and the practice use them. The server
// writes clock times of the practice; they are read as such, with any zone
// dropped, and kept in a QDateTime of spec UTC that stands for "this clock
// time, no zone". Qt local time is never used for them: it would move a
// time inside the spring-forward gap and make a day across the autumn
// change 25 hours long.
namespace quendal::dates {

// The server's date-time text: "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS[.fff…]]"
// (also with a blank for "T"), with or without "Z" or a zone "+HH:MM",
// "+HHMM", "+HH". The zone is dropped, not converted; fractions are cut to
// milliseconds; a date alone is midnight. nullopt when the text does not read.
std::optional<QDateTime> parse_server_datetime(const QString& text);
// The same for a JSON value (nullopt for anything but a string).
std::optional<QDateTime> parse_server_datetime(const QJsonValue& value);
// The clock time as the server takes it back: "YYYY-MM-DDTHH:MM:SS".
QString to_server_text(const QDateTime& clock_time);

// A clock time of the practice for a date and a time, zone-free.
QDateTime clock_time(const QDate& date, const QTime& time);
// Now as a zone-free clock time, from core/clock.h (tests fix it there).
QDateTime now_clock_time();
// Today from core/clock.h.
QDate today();

// German names: 1 = Montag … 7 = Sonntag; 1 = Januar … 12 = Dezember.
// Empty outside the range.
QString weekday_name(int day_of_week);
QString weekday_short(int day_of_week); // "Mo" … "So"
QString month_name(int month);

} // namespace quendal::dates
