#pragma once

#include "organisation/calendar/calendar_model.h"

#include <QDate>
#include <QList>
#include <QString>

#include <utility>

// What the calendar's views show, without widgets: the period a step
// reaches, the toolbar's label, the hour rows an entry covers and what a
// month cell lists.
namespace quendal::calendar {

// "day", "week", "month", "quarter", "year".
QDate step(const QString& view, const QDate& date, int dir);
QString period_label(const QString& view, const QDate& date);

// The hour rows of `day` an entry is drawn in, inside hour_range
// [first, last) — all_day true when it belongs to the all-day band instead.
struct EntryRows {
    bool all_day = false;
    QList<int> hours;
};
EntryRows rows_for_entry(const QJsonObject& entry, const QDate& day, std::pair<int, int> hour_range);

// A cell of entries: the first `shown` and, with more, "+{0} weitere". A
// month cell shows three, a week view's hour cell two, a day view's hour
// row four side by side; each stays its size however many entries there are.
inline constexpr int kMonthCellEntries = 3;
inline constexpr int kWeekCellEntries = 2;
inline constexpr int kDayRowEntries = 4;
struct MonthCell {
    QList<CalendarEntry> shown;
    QString more; // empty when everything is shown
};
MonthCell month_cell(const QList<CalendarEntry>& entries, int shown = kMonthCellEntries);

// Another user's private entry shows no description anywhere.
bool description_hidden(const QJsonObject& record, const QString& current_user);
// "ganztägig" or "HH:MM – HH:MM", as the day list shows an entry.
QString entry_time_text(const QJsonObject& record);

// What the entry menu offers, in this order; separators stand before the
// first decision and the first change.
enum class MenuAction { OpenVisit, VisitDone, Details, Approve, Reject, Edit, Delete };
QList<MenuAction> entry_menu_actions(const CalendarEntry& entry, const CalendarModel& model, bool can_approve);
QString menu_action_text(MenuAction action);

// The details box "Termin-Details": rich text, every value escaped.
QString details_html(const CalendarEntry& entry, const CalendarModel& model);

} // namespace quendal::calendar
