#pragma once

#include <QDate>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

// The calendar's fixed tables and the small helpers that need no loaded
// state: workdays, conflict lines, week keys, roles and user ids.
namespace quendal::calendar {

// "Urlaub", "Krankheit", "Fortbildung", "Sonderurlaub", "Überstundenabbau".
const QStringList& absence_types();
// Colour of an absence type; #e74c3c for a type not in the table.
QString absence_color(const QString& type);

inline constexpr const char* kPatientColor = "#16a085";
inline constexpr const char* kHomeVisitColor = "#2c7be5";
inline constexpr const char* kAppointmentColor = "#3498db";
inline constexpr const char* kRequestedColor = "#f1948a";
inline constexpr const char* kRejectedColor = "#95a5a6";
// The 20 user colours used where a user has none of their own.
const QStringList& fallback_palette();

// Days from start to end inclusive on Monday to Friday and not in
// `holidays`; with a year > 0 the range is first cut to that year.
int _count_workdays(const QDate& start, const QDate& end, const QSet<QDate>& holidays = {}, int year = 0);

// The lines of a ConflictReply's `conflicts` (at most 12, then
// "… und {n} weitere"); users_by_name maps user names to display names.
QString _conflict_text(const QJsonArray& conflicts, const QHash<QString, QString>& users_by_name = {});

// "2026-W53": the ISO week year and week of the day.
QString week_key(const QDate& day);

// The `role` of a user record, trimmed, lower case.
QString _role(const QJsonObject& user);
// True when the logged-in user is "admin" or "arzt".
bool _can_approve();

// A user id as text, whether the server sent a number or digit text, so
// that 3, 3.0 and "3" compare equal.
QString id_key(const QJsonValue& id);

} // namespace quendal::calendar
