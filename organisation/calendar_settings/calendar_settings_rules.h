#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// The practice-wide calendar record ("settings/calendar/1") as the settings
// page edits it: defaults, the holiday choices, the row texts and the week
// planning's keys. No widgets, no requests.
namespace quendal::calendar_settings {

inline constexpr const char* kDefaultStartHour = "06:00";
inline constexpr const char* kDefaultEndHour = "23:00";
inline constexpr int kDefaultQuarterShiftDays = 14;
inline constexpr const char* kDefaultClosedDayColor = "#ffcccc";
inline constexpr const char* kDefaultOfficeHoursColor = "#90EE90";
inline constexpr const char* kDefaultUserColor = "#3498db";
inline constexpr int kDefaultVacationDays = 30;
inline constexpr int kMaxVacationDays = 50;

// The record with every missing (or empty / null where the table says so)
// key at its default.
QJsonObject with_defaults(const QJsonObject& record);

// ---- holiday calendar
struct HolidayChoice {
    const char* label; // shown, not translated
    const char* slug;  // empty for "no holiday calendar"
};
// The 17 choices in menu order, "-- Kein Feiertagskalender --" first.
const QList<HolidayChoice>& holiday_choices();
// The holiday service's address: QUENDAL_HOLIDAY_URL, else
// "holiday_service_url" of ~/.quendal/settings.json, else the built-in one;
// without a trailing "/".
QString holiday_service_url();
// The stored value of a choice: empty for no slug, else the service address
// and "/exports/feiertage/2025/de/<slug>".
QString holiday_value(const QString& slug);
// The slug of a stored value: the path after "/feiertage/<year>/de/", empty
// when the value has no such path.
QString holiday_slug(const QString& value);
// The position in holiday_choices() that a stored value stands for: the
// exact value, else its slug; -1 for a value that matches none (0 for
// empty).
int holiday_choice_index(const QString& value);

// ---- users
// title, first name and surname joined by blanks, trimmed.
QString display_name(const QJsonObject& user);
// The same without trimming (the colour rows).
QString color_row_name(const QJsonObject& user);
// The user's `calendar_color`, else the default.
QString user_color(const QJsonObject& user);

// ---- weekdays
// "Mo" … "So".
const QStringList& weekdays();
// The chosen days in week order joined by ",".
QString join_days(const QList<bool>& checked);
// Which of the seven days a `days` text names.
QList<bool> split_days(const QString& days);

// ---- rows and cards
// "Ärzte: <names>", "Ärzte: Alle Ärzte" when ids name no listed user,
// "Ärzte: Alle" without ids.
QString office_hour_doctors(const QJsonObject& office_hour, const QJsonArray& users);
// The weekly planning's "(Standard: …)" name: listed names of the default
// ids, else `default_doctor_name`, else "Alle Ärzte".
QString office_hour_standard(const QJsonObject& office_hour, const QJsonArray& users);
QString closed_period_row(const QJsonObject& period);
QString home_visit_row(const QJsonObject& slot);
QString template_row(const QJsonObject& appointment_template);

// ---- week planning
// "<year>-W<week>" with the week in two digits.
QString week_key(int year, int week);
// The assignments after office hour `removed` went: "oh_<removed>" dropped
// in every week, higher positions one down; other keys stay. Weeks left
// empty go.
QJsonObject renumber_assignments(const QJsonObject& weekly, int removed);

} // namespace quendal::calendar_settings
