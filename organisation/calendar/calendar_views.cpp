/*
 * Works out what the calendar shows from a view name, a date and JSON records, and returns plain
 * values: the next date, labels, hour rows, cell contents, menu actions and rich text. The
 * functions are free and keep no state between calls. Timed entries go through the same server
 * date parser in the hour rows, the time text and the details, and a missing or unreadable date
 * leaves that part empty instead of failing. The menu and the details also ask the calendar model
 * about rights, names and holidays. Text from a record is escaped where the HTML is built, not
 * where it is read.
 */
#include "organisation/calendar/calendar_views.h"

#include "core/i18n/i18n.h"
#include "core/time/datetime.h"
#include "organisation/calendar/calendar_rules.h"

#include <QJsonObject>

#include <algorithm>

namespace quendal::calendar {

// Only the sign of dir counts: -5 goes back one period, and 0 goes forward like 1. Day and week
// keep the weekday logic of plain day steps, while the longer views land on the first of a month.
// A view name not listed here is treated as "month".
QDate step(const QString& view, const QDate& date, int dir)
{
    const int d = dir < 0 ? -1 : 1;
    if (view == QLatin1String("day"))
        return date.addDays(d);
    if (view == QLatin1String("week"))
        return date.addDays(7 * d);
    if (view == QLatin1String("quarter")) {
        // Counting from the first keeps addMonths from clamping: 31 January plus one month would
        // become 28 or 29 February, and later steps would stay on that day. The result is not
        // aligned to a quarter's start: 15 May forward gives 1 August, which still lies in the
        // next quarter.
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
        // dayOfWeek runs from 1 for Monday to 7 for Sunday, so a Sunday goes back six days and a
        // Monday stays put.
        const QDate monday = date.addDays(1 - date.dayOfWeek());
        const QDate sunday = monday.addDays(6);
        // The week number comes from the Monday and the printed year from the Sunday. For 1
        // January 2025 the Monday is 30 December 2024, so the text reads "KW 1, 30.12. -
        // 05.01.2025".
        return quendal::tr("KW {0}, {1} - {2}")
            .replace(QStringLiteral("{0}"), QString::number(monday.weekNumber()))
            .replace(QStringLiteral("{1}"), monday.toString(QStringLiteral("dd.MM.")))
            .replace(QStringLiteral("{2}"), sunday.toString(QStringLiteral("dd.MM.yyyy")));
    }
    // Integer division groups the months in threes: November gives (11 - 1) / 3 + 1 = 4.
    if (view == QLatin1String("quarter"))
        return QStringLiteral("Q%1 %2").arg((date.month() - 1) / 3 + 1).arg(date.year());
    if (view == QLatin1String("year"))
        return quendal::tr("Jahr {0}").replace(QStringLiteral("{0}"), QString::number(date.year()));
    return QStringLiteral("%1 %2").arg(dates::month_name(date.month())).arg(date.year());
}

// An all-day entry returns before its dates are read, so it needs none. Otherwise an empty hour
// list means that a date is missing, that the entry does not touch this day, or that its hours lie
// outside hour_range.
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
    // An end before the start counts as ending on the start day, so the entry still shows up on
    // one day.
    const QDate last = end->date() < first ? first : end->date();
    if (day < first || day > last)
        return out;
    const auto [range_first, range_end] = hour_range;
    // These defaults stand for a day in the middle of a longer entry, which fills the whole range.
    // The first day replaces the lower bound and the last day the upper one; a one-day entry
    // replaces both.
    int from = range_first;
    int to = range_end; // exclusive
    if (day == first)
        from = start->time().hour();
    if (day == last) {
        // Rows up to the end's clock hour; an entry within one hour keeps
        // its start hour.
        to = end->time().hour();
        // An entry from 09:10 to 09:45 has from = 9 and to = 9, which would give no row; to
        // becomes 10 and row 9 is kept.
        if (day == first && to <= from)
            to = from + 1;
    }
    // Clips to the visible hours: 06:00 to 10:00 in a range of {8, 20} gives rows 8 and 9.
    for (int h = std::max(from, range_first); h < std::min(to, range_end); ++h)
        out.hours << h;
    return out;
}

MonthCell month_cell(const QList<CalendarEntry>& entries, int shown)
{
    // The practice's own entries first: a busy subscribed feed must not
    // push them out of the cell. Each kind keeps its order.
    QList<CalendarEntry> ordered = entries;
    // std::partition would not promise to keep the order inside the two groups; the stable form
    // does. It works on a copy, so the caller's list stays as it was.
    std::stable_partition(ordered.begin(), ordered.end(), [](const CalendarEntry& e) {
        const QJsonValue feed = e.data.value(QStringLiteral("ical_id"));
        return feed.isUndefined() || feed.isNull() || (feed.isString() && feed.toString().isEmpty());
    });
    MonthCell c;
    c.shown = ordered.mid(0, shown);
    // Five entries with shown = 3 give "+2 weitere"; with three or fewer the text stays empty.
    if (entries.size() > shown)
        c.more = quendal::tr("+{0} weitere").replace(QStringLiteral("{0}"), QString::number(entries.size() - shown));
    return c;
}

namespace {

// Reads a field as text whether the server sent a string or a number, so a numeric 42 can be
// compared with "42". Fractions are not kept, and a missing, null, boolean or nested value gives
// an empty string.
QString calendar_views_str(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isDouble() ? QString::number(v.toVariant().toLongLong()) : v.toString();
}

QString esc(const QString& s)
{
    return s.toHtmlEscaped();
}

// Escapes the label only. The value goes in as HTML, so callers must escape record text before
// passing it.
QString line(const QString& label, const QString& value_html)
{
    return QStringLiteral("<b>") + esc(label) + QStringLiteral("</b> ") + value_html + QStringLiteral("<br>");
}

} // namespace

// A private record without a user counts as someone else's for a user with a name, so its
// description stays hidden.
bool description_hidden(const QJsonObject& record, const QString& current_user)
{
    return record.value(QStringLiteral("is_private")).toBool() && calendar_views_str(record, "user") != current_user;
}

// Gives clock times only, so an entry over several days shows its start and end time without the
// dates.
QString entry_time_text(const QJsonObject& record)
{
    if (record.value(QStringLiteral("is_all_day")).toBool())
        return quendal::tr("ganztägig");
    const auto start = dates::parse_server_datetime(record.value(QStringLiteral("start_date")));
    const auto end = dates::parse_server_datetime(record.value(QStringLiteral("end_date")));
    if (!start || !end)
        return {};
    return start->toString(QStringLiteral("HH:mm")) + QStringLiteral(" – ") + end->toString(QStringLiteral("HH:mm"));
}

QList<MenuAction> entry_menu_actions(const CalendarEntry& entry, const CalendarModel& model, bool can_approve)
{
    if (entry.kind == QLatin1String("home_visit")) {
        // A home visit keeps its own record under "visit", and the status is read from there, not
        // from the entry itself.
        const QString status = calendar_views_str(entry.data.value(QStringLiteral("visit")).toObject(), "status");
        if (status == QLatin1String("Abgeschlossen") || status == QLatin1String("Abgesagt"))
            return {MenuAction::OpenVisit};
        return {MenuAction::OpenVisit, MenuAction::VisitDone};
    }
    QList<MenuAction> out{MenuAction::Details};
    const QJsonObject& r = entry.data;
    // A decision is offered only while the vacation is still "Beantragt" and the caller may
    // approve. Whether the entry can be changed is asked separately below, so the two pairs can
    // appear together or alone.
    if (r.value(QStringLiteral("is_vacation")).toBool() && calendar_views_str(r, "absence_status") == QLatin1String("Beantragt") && can_approve)
        out << MenuAction::Approve << MenuAction::Reject;
    if (model._can_edit(r, can_approve))
        out << MenuAction::Edit << MenuAction::Delete;
    return out;
}

QString menu_action_text(MenuAction action)
{
    switch (action) {
    case MenuAction::OpenVisit: return quendal::tr("🏠 Hausbesuch öffnen");
    case MenuAction::VisitDone: return quendal::tr("✓ Als erledigt markieren");
    case MenuAction::Details: return quendal::tr("📋 Details anzeigen");
    case MenuAction::Approve: return quendal::tr("✅ Genehmigen");
    case MenuAction::Reject: return quendal::tr("❌ Ablehnen");
    case MenuAction::Edit: return quendal::tr("✏️ Bearbeiten");
    case MenuAction::Delete: return quendal::tr("🗑️ Löschen");
    }
    // Reached only by a value outside the enumerators. Leaving out a default case lets compilers
    // warn when a new action has no text.
    return {};
}

QString details_html(const CalendarEntry& entry, const CalendarModel& model)
{
    const QJsonObject& r = entry.data;
    QString html;
    QString title = calendar_views_str(r, "title");
    if (title.isEmpty())
        title = quendal::tr("Unbenannt");
    html += line(quendal::tr("Titel:"), esc(title));

    const auto start = dates::parse_server_datetime(r.value(QStringLiteral("start_date")));
    const auto end = dates::parse_server_datetime(r.value(QStringLiteral("end_date")));
    QString period;
    if (start && end) {
        const QString day = QStringLiteral("dd.MM.yyyy");
        // All-day entries show dates without times, and a single day shows its date once. Timed
        // entries repeat the date at the end only when it differs from the start: "03.03.2025
        // 09:00 – 10:30".
        if (r.value(QStringLiteral("is_all_day")).toBool()) {
            period = start->date().toString(day);
            if (end->date() != start->date())
                period += QStringLiteral(" – ") + end->date().toString(day);
        } else {
            period = start->toString(QStringLiteral("dd.MM.yyyy HH:mm")) + QStringLiteral(" – ")
                     + (end->date() == start->date() ? end->toString(QStringLiteral("HH:mm")) : end->toString(QStringLiteral("dd.MM.yyyy HH:mm")));
        }
    }
    html += line(quendal::tr("Zeitraum:"), esc(period));
    html += line(quendal::tr("Kalender:"), esc(model._display_name(calendar_views_str(r, "user"))));

    if (r.value(QStringLiteral("is_vacation")).toBool()) {
        QString type = calendar_views_str(r, "vacation_type");
        if (type.isEmpty())
            type = QStringLiteral("Urlaub");
        QString status = calendar_views_str(r, "absence_status");
        if (status.isEmpty())
            status = QStringLiteral("Genehmigt");
        html += line(quendal::tr("Art:"), esc(type) + QStringLiteral(" (") + esc(status) + QLatin1Char(')'));
        if (start && end)
            html += line(quendal::tr("Arbeitstage:"),
                         QString::number(_count_workdays(start->date(), end->date(), model.holiday_dates())));
    }
    const QString patnum = calendar_views_str(r, "patient_number");
    const QString patient = calendar_views_str(r, "patient_name");
    if (!patnum.isEmpty() || !patient.isEmpty())
        html += line(quendal::tr("Patient:"), esc(patient) + QStringLiteral(" (Nr. ") + esc(patnum.isEmpty() ? QStringLiteral("?") : patnum)
                                                   + QLatin1Char(')'));
    QStringList invited;
    // The name is tried in steps: first and last name, then the username in the user record, then
    // the model's id table, and at last the id itself, so an unknown user still appears in the
    // list.
    for (const QJsonValue& id : r.value(QStringLiteral("invited_users")).toArray()) {
        const QString key = id_key(id);
        const QJsonObject u = model.users_dict().value(key);
        QString name = (calendar_views_str(u, "prename") + QLatin1Char(' ') + calendar_views_str(u, "name")).trimmed();
        if (name.isEmpty())
            name = calendar_views_str(u, "username");
        if (name.isEmpty())
            name = model.username_by_id().value(key, key);
        // Escaped one by one here, because the joined list goes into line() as finished HTML.
        invited << esc(name);
    }
    if (!invited.isEmpty())
        html += line(quendal::tr("Eingeladen:"), invited.join(QStringLiteral(", ")));
    if (r.value(QStringLiteral("is_private")).toBool())
        html += line(quendal::tr("Privat:"), esc(quendal::tr("Ja")));
    const QString creator = calendar_views_str(r, "created_by");
    if (!creator.isEmpty() && creator != calendar_views_str(r, "user"))
        html += line(quendal::tr("Angelegt von:"), esc(model._display_name(creator)));
    const QJsonValue ical = r.value(QStringLiteral("ical_id"));
    if (!ical.isUndefined() && !ical.isNull())
        html += QStringLiteral("<i>") + esc(quendal::tr("Aus einem abonnierten iCal-Kalender – Änderungen im Quellkalender."))
                + QStringLiteral("</i><br>");
    const QString description = calendar_views_str(r, "description");
    // Escaping has to come before the line breaks are put in; the other way round the inserted
    // <br> would be shown as text.
    if (!description.isEmpty() && !description_hidden(r, model.current_user()))
        html += QStringLiteral("<br>") + line(quendal::tr("Beschreibung:"), QString())
                + esc(description).replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return html;
}

} // namespace quendal::calendar
