/*
 * Turns the JSON of one load into lookup tables and answers the views' questions about single days
 * from them. load() fills the raw members first, because build_holidays() and prepare() read them.
 * The day queries then start from the by-day indexes and apply the public selection at query time,
 * so a changed selection needs no new load. The indexes hold positions in arrays of the same load,
 * so the arrays and their indexes must be replaced together.
 */
#include "organisation/calendar/calendar_model.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/session/config.h"
#include "core/time/datetime.h"
#include "organisation/calendar/calendar_rules.h"

#include <QDateTime>

#include <algorithm>

namespace quendal::calendar {

namespace {

// Longer records are kept out of the by-day index and checked per day.
constexpr qint64 kIndexedDays = 400;

bool flag(const QJsonObject& o, const char* key)
{
    return json_truthy(o.value(QLatin1String(key)));
}

// Reads exactly two characters, so the caller must make sure both exist. "07" gives 7; anything
// but the digits 0 to 9 gives -1, so "7:" is refused.
int two_digits(const QChar* p)
{
    const int a = p[0].unicode() - '0';
    const int b = p[1].unicode() - '0';
    return (a < 0 || a > 9 || b < 0 || b > 9) ? -1 : a * 10 + b;
}

// Takes the text before the first colon and drops the minutes: "08:30" gives 8. Empty or
// non-numeric text gives -1, which callers treat as unreadable.
int hour_part(const QString& text)
{
    bool ok = false;
    const int h = text.section(QLatin1Char(':'), 0, 0).trimmed().toInt(&ok);
    return ok ? h : -1;
}

// Sets one bit per listed weekday: "Mo, Mi" gives 1 | 4 = 5. Unknown names are ignored and repeats
// change nothing. The order of the keys must stay Monday to Sunday, since the queries shift by
// dayOfWeek() - 1.
quint8 day_bits(const QString& days)
{
    static const QStringList keys{QStringLiteral("Mo"), QStringLiteral("Di"), QStringLiteral("Mi"), QStringLiteral("Do"),
                                  QStringLiteral("Fr"), QStringLiteral("Sa"), QStringLiteral("So")};
    quint8 bits = 0;
    for (const QString& part : days.split(QLatin1Char(','))) {
        const int i = keys.indexOf(part.trimmed());
        if (i >= 0)
            bits |= quint8(1u << i);
    }
    return bits;
}

// Blank parts are left out, so a user without a title gets no leading space.
QString full_name(const QJsonObject& user)
{
    QStringList parts;
    for (const char* key : {"title", "prename", "name"})
        if (const QString p = json_text(user, key).trimmed(); !p.isEmpty())
            parts << p;
    return parts.join(QLatin1Char(' '));
}

} // namespace

// Takes the date as written, without any time zone step on the fast path. In "2024-05-03T08:30:00"
// the year is read as 20 and 24, giving 20 * 100 + 24 = 2024.
QDate record_date(const QJsonValue& value)
{
    if (!value.isString())
        return {};
    const QString s = value.toString();
    // The server's usual form, read without the general pattern: a load
    // reads two of these per record.
    if (s.size() == 19 && s.at(4) == QLatin1Char('-') && s.at(7) == QLatin1Char('-') && s.at(10) == QLatin1Char('T')
        && s.at(13) == QLatin1Char(':') && s.at(16) == QLatin1Char(':')) {
        const QChar* p = s.constData();
        const int y1 = two_digits(p), y2 = two_digits(p + 2), m = two_digits(p + 5), d = two_digits(p + 8);
        const int hh = two_digits(p + 11), mm = two_digits(p + 14), ss = two_digits(p + 17);
        if (y1 >= 0 && y2 >= 0 && m >= 0 && d >= 0 && hh >= 0 && hh < 24 && mm >= 0 && mm < 60 && ss >= 0 && ss < 60) {
            const QDate date(y1 * 100 + y2, m, d);
            if (date.isValid())
                return date;
        }
        // Text with the right separators but impossible values, such as month 13, is final here
        // and does not go on to the general reader.
        return {};
    }
    const auto dt = dates::parse_server_datetime(s);
    return dt ? dt->date() : QDate();
}

void CalendarModel::load(const CalendarLoad& data)
{
    load(data, json_text(config::user(), "username"));
}

// The selection is left as it is, so the calendars the user picked survive a reload.
void CalendarModel::load(const CalendarLoad& data, const QString& current_user)
{
    current_user_ = current_user;
    settings_ = data.settings;
    appointments_ = data.appointments;
    icals_ = data.icals;
    home_visits_ = data.home_visits;

    users_list_ = {};
    for (const QJsonValue& u : data.users)
        if (u.isObject())
            users_list_.append(u);
    users_dict_.clear();
    username_by_id_.clear();
    if (!users_list_.isEmpty()) {
        // Gets the list as loaded, not users_list_, because the fallback colour depends on the
        // position in it.
        assign_user_colors(data.users);
        // Keys go through id_key(), as in the lookups. If two users share an id, the later one
        // replaces the earlier.
        for (const QJsonValue& u : std::as_const(users_list_))
            users_dict_.insert(id_key(u.toObject().value(QStringLiteral("id"))), u.toObject());
    }
    for (auto it = users_dict_.cbegin(); it != users_dict_.cend(); ++it)
        username_by_id_.insert(it.key(), json_text(it.value(), "username"));

    // Every element gets an entry, even one with unreadable hours. That keeps positions equal to
    // those in the settings array, which _get_doctor_for_office_hour() indexes with the same
    // number.
    office_hours_.clear();
    for (const QJsonValue& v : settings_.value(QStringLiteral("office_hours")).toArray()) {
        const QJsonObject oh = v.toObject();
        OfficeHour h;
        h.start = json_text(oh, "start");
        h.end = json_text(oh, "end");
        h.start_hour = hour_part(h.start);
        h.end_hour = hour_part(h.end);
        h.days = day_bits(json_text(oh, "days"));
        office_hours_ << h;
    }
    // A period needs two readable dates. One whose end lies before its start is kept but matches
    // no day.
    closed_periods_.clear();
    for (const QJsonValue& v : settings_.value(QStringLiteral("closed_periods")).toArray()) {
        const QDate from = QDate::fromString(json_text(v.toObject(), "start"), Qt::ISODate);
        const QDate to = QDate::fromString(json_text(v.toObject(), "end"), Qt::ISODate);
        if (from.isValid() && to.isValid())
            closed_periods_ << std::pair{from, to};
    }

    // Visits are grouped by the text of visit_date, not by a parsed date. _home_visits_for_day()
    // looks them up with the ISO text of the day, so only the exact form "2024-05-03" is found.
    visits_by_day_.clear();
    for (int i = 0; i < home_visits_.size(); ++i)
        if (home_visits_.at(i).isObject())
            visits_by_day_[json_text(home_visits_.at(i).toObject(), "visit_date")] << i;

    build_holidays();
    prepare();
}

// A user's own colour wins; otherwise the position picks one from the palette, wrapping at its
// end. With 20 colours, the user at position 21 gets 21 % 20 = 1, the second colour. Users without
// a user name are skipped but still use up their position, so the colours of the others do not
// move.
void CalendarModel::assign_user_colors(const QJsonArray& users)
{
    user_colors_.clear();
    const QStringList& palette = fallback_palette();
    for (int i = 0; i < users.size(); ++i) {
        const QJsonObject u = users.at(i).toObject();
        const QString name = json_text(u, "username");
        if (name.isEmpty())
            continue;
        const QString own = json_text(u, "calendar_color").trimmed();
        QString display = (json_text(u, "prename") + QLatin1Char(' ') + json_text(u, "name")).trimmed();
        if (display.isEmpty())
            display = name;
        user_colors_.insert(name, {own.isEmpty() ? palette.at(i % palette.size()) : own, display});
    }
}

QHash<QString, QString> CalendarModel::display_names() const
{
    QHash<QString, QString> out;
    for (auto it = user_colors_.cbegin(); it != user_colors_.cend(); ++it)
        out.insert(it.key(), it.value().display_name);
    return out;
}

// Reads the events of the subscriptions named "Feiertage" and ignores the rest. holiday_dates_
// receives the days an event covers, holiday_titles_ one title per start date. An event without a
// readable start is skipped; one without a readable end counts for its start day.
void CalendarModel::build_holidays()
{
    holiday_dates_.clear();
    holiday_titles_.clear();
    for (const QJsonValue& c : std::as_const(icals_)) {
        const QJsonObject cal = c.toObject();
        if (json_text(cal, "name") != QLatin1String("Feiertage"))
            continue;
        for (const QJsonValue& e : cal.value(QStringLiteral("events")).toArray()) {
            const QJsonObject ev = e.toObject();
            const auto start = dates::parse_server_datetime(ev.value(QStringLiteral("start")));
            if (!start)
                continue;
            // If several events start on the same day, the first title in list order stays.
            if (!holiday_titles_.contains(start->date()))
                holiday_titles_.insert(start->date(), json_text(ev, "title"));
            QDate last = start->date();
            if (const auto end = dates::parse_server_datetime(ev.value(QStringLiteral("end")))) {
                // An event from 24 December to 27 December at 00:00 thus ends on the 26th and
                // covers three days. An end at another time of day keeps its own date.
                last = end->date();
                // iCalendar's end is exclusive: a DATE end is the day after.
                if (end->date() > start->date() && end->time() == QTime(0, 0))
                    last = end->date().addDays(-1);
            }
            // The distance limit bounds the loop when an event carries a far-off end date.
            for (QDate d = start->date(); d <= last && start->date().daysTo(d) <= kIndexedDays; d = d.addDays(1))
                holiday_dates_.insert(d);
        }
    }
}

// Reads both dates of each appointment once and files its position in prepared_ under every day it
// touches: Monday to Wednesday makes three index entries. Records with an unreadable date or an
// end before the start are left out and appear on no day. Needs appointments_ and current_user_ to
// be set already.
void CalendarModel::prepare()
{
    prepared_.clear();
    by_day_.clear();
    long_entries_.clear();
    prepared_.reserve(appointments_.size());
    const QString rejected = QStringLiteral("Abgelehnt");
    for (int i = 0; i < appointments_.size(); ++i) {
        const QJsonObject r = appointments_.at(i).toObject();
        const QDate first = record_date(r.value(QStringLiteral("start_date")));
        const QDate last = record_date(r.value(QStringLiteral("end_date")));
        if (!first.isValid() || !last.isValid() || last < first)
            continue;
        // A rejected absence stays visible to the user it belongs to and is dropped for everybody
        // else.
        if (flag(r, "is_vacation") && json_text(r, "absence_status") == rejected && json_text(r, "user") != current_user_)
            continue;
        const int at = int(prepared_.size());
        prepared_.push_back({first, last, i});
        // Dates up to 400 days apart are still indexed. A longer record would add a list entry for
        // each of its days, so it goes to long_entries_, and each day query compares its dates
        // instead.
        if (first.daysTo(last) > kIndexedDays) {
            long_entries_ << at;
            continue;
        }
        for (QDate d = first; d <= last; d = d.addDays(1))
            by_day_[d] << at;
    }
}

// Full hours only: "07:30" counts as 7. The two values are used together or not at all: with
// "08:00" and "24:00" the end is above 23, so the result is 6 and 22, not 8 and 22.
std::pair<int, int> CalendarModel::_hour_range() const
{
    QString start = json_text(settings_, "calendar_start_hour");
    QString end = json_text(settings_, "calendar_end_hour");
    if (start.isEmpty())
        start = QStringLiteral("06:00");
    if (end.isEmpty())
        end = QStringLiteral("22:00");
    const int s = hour_part(start);
    const int e = hour_part(end);
    if (s >= 0 && s < e && e <= 23)
        return {s, e};
    return {6, 22};
}

// Both ends of a period are closed days. The switch must be a JSON true; toBool() reads a number
// or a text as false, which turns the closed days off.
bool CalendarModel::_is_closed_day(const QDate& day) const
{
    if (settings_.value(QStringLiteral("enable_closed_days")).toBool() != true)
        return false;
    for (const auto& [from, to] : closed_periods_)
        if (from <= day && day <= to)
            return true;
    return false;
}

// Returns every office hour of the weekday in settings order, including those whose hours could
// not be read.
QList<DayOfficeHour> CalendarModel::_get_office_hours_for_day(const QDate& day) const
{
    QList<DayOfficeHour> out;
    if (!day.isValid())
        return out;
    // dayOfWeek() runs from 1 for Monday, so Wednesday gives 1 << 2 = 4. An invalid date would
    // give 0 and a negative shift, which is why it is turned away before this line.
    const quint8 bit = quint8(1u << (day.dayOfWeek() - 1));
    for (int i = 0; i < office_hours_.size(); ++i)
        if (office_hours_.at(i).days & bit)
            out << DayOfficeHour{office_hours_.at(i).start, office_hours_.at(i).end, _get_doctor_for_office_hour(i, day), i};
    return out;
}

std::optional<DayOfficeHour> CalendarModel::office_hour_for_row(const QDate& day, int hour) const
{
    if (!day.isValid())
        return std::nullopt;
    const quint8 bit = quint8(1u << (day.dayOfWeek() - 1));
    for (int i = 0; i < office_hours_.size(); ++i) {
        const OfficeHour& h = office_hours_.at(i);
        // The start hour is included and the end hour is not: 08:00 to 12:00 covers rows 8 to 11.
        // An unreadable start is ruled out by the check against 0, an unreadable end by being -1.
        if ((h.days & bit) && h.start_hour >= 0 && h.start_hour <= hour && hour < h.end_hour)
            return DayOfficeHour{h.start, h.end, _get_doctor_for_office_hour(i, day), i};
    }
    return std::nullopt;
}

// Looks in three places in turn: the assignment for that week, the default doctors of the office
// hour, then the name stored with it. For office hour 2 on a day in week 5 of 2024, the first
// place is "2024-W05" and in it "oh_2". Empty when none of them names a doctor.
QString CalendarModel::_get_doctor_for_office_hour(int index, const QDate& day) const
{
    const QJsonArray hours = settings_.value(QStringLiteral("office_hours")).toArray();
    if (index < 0 || index >= hours.size())
        return {};
    const QJsonObject week = settings_.value(QStringLiteral("weekly_assignments")).toObject().value(week_key(day)).toObject();
    const QString slot = QStringLiteral("oh_%1").arg(index);
    // An assignment to a user who is not in the loaded list falls through to the defaults.
    if (week.contains(slot)) {
        const auto it = users_dict_.constFind(id_key(week.value(slot)));
        if (it != users_dict_.cend())
            return full_name(it.value());
    }
    const QJsonObject oh = hours.at(index).toObject();
    QStringList names;
    // Unknown ids are skipped; the stored name is used only if none of the ids is known.
    for (const QJsonValue& id : oh.value(QStringLiteral("default_doctor_ids")).toArray()) {
        const auto it = users_dict_.constFind(id_key(id));
        if (it != users_dict_.cend())
            names << full_name(it.value());
    }
    if (!names.isEmpty())
        return names.join(QStringLiteral(", "));
    const QString stored = json_text(oh, "default_doctor_name");
    if (!stored.isEmpty() && stored != QStringLiteral("Alle Ärzte"))
        return stored;
    return {};
}

// Empty both for a day without an entry and for a holiday with an empty title; _is_holiday() tells
// the two apart.
QString CalendarModel::_get_holiday_title(const QDate& day) const
{
    return holiday_titles_.value(day);
}

bool CalendarModel::_is_holiday(const QDate& day) const
{
    return holiday_titles_.contains(day);
}

// A name without an entry in user_colors_ is returned unchanged, so a record of an unlisted user
// still shows an owner.
QString CalendarModel::_display_name(const QString& username) const
{
    if (username.isEmpty())
        return {};
    const auto it = user_colors_.constFind(username);
    return it != user_colors_.cend() ? it->display_name : username;
}

// A record from a subscription is judged by that subscription alone, whatever users are selected.
// Any other record shows if its owner or at least one invited user is selected. A null or empty
// ical_id counts as no subscription.
bool CalendarModel::shown(const QJsonObject& r) const
{
    const QJsonValue ical = r.value(QStringLiteral("ical_id"));
    if (!ical.isUndefined() && !ical.isNull() && !json_text(ical).isEmpty())
        return selection.icals.contains(id_key(ical));
    if (selection.users.contains(json_text(r, "user")))
        return true;
    // Invitations hold ids while the selection holds user names, so each id is translated first;
    // an unknown id cannot match.
    for (const QJsonValue& id : r.value(QStringLiteral("invited_users")).toArray()) {
        const auto it = username_by_id_.constFind(id_key(id));
        if (it != username_by_id_.cend() && selection.users.contains(it.value()))
            return true;
    }
    return false;
}

// Builds title and colour in layers. The owner's colour and the plain title come first, then an
// absence or a patient replaces them as needed. Absences return early, so patient fields on them
// have no effect.
CalendarEntry CalendarModel::appointment_entry(const QJsonObject& r) const
{
    const QString owner = json_text(r, "user");
    const auto color = user_colors_.constFind(owner);
    CalendarEntry e;
    e.id = id_key(r.value(QStringLiteral("id")));
    e.kind = QStringLiteral("appointment");
    e.data = r;
    e.color = color != user_colors_.cend() ? color->color : QString::fromLatin1(kAppointmentColor);
    const QString own_title = json_text(r, "title");
    e.title = own_title.isEmpty() ? quendal::tr("Termin") : own_title;
    if (flag(r, "is_vacation")) {
        QString type = json_text(r, "vacation_type");
        if (type.isEmpty())
            type = QStringLiteral("Urlaub");
        // The type gives the colour first, and a requested or rejected status then overrides it.
        // Any other status leaves the colour of the type.
        e.color = absence_color(type);
        const QString status = json_text(r, "absence_status");
        if (status == QLatin1String("Beantragt")) {
            e.color = QString::fromLatin1(kRequestedColor);
            e.title = QStringLiteral("⏳ ") + e.title;
        } else if (status == QLatin1String("Abgelehnt")) {
            e.color = QString::fromLatin1(kRejectedColor);
            e.title = QStringLiteral("✗ ") + e.title + quendal::tr(" (abgelehnt)");
        }
        // The owner is named when entries could be confused: with more than one user calendar
        // selected, or when the absence is not the current user's own.
        if (selection.users.size() > 1 || owner != current_user_)
            e.title += QStringLiteral(": ") + _display_name(owner);
        return e;
    }
    const QString patient_name = json_text(r, "patient_name");
    const QString patient_number = json_text(r, "patient_number");
    // The name is preferred and the number stands in when there is none. A title is appended only
    // if it adds something: "Kontrolle" gives "👤 name – Kontrolle", while the generic
    // "Patiententermin" and "Termin" are dropped.
    if (!patient_name.isEmpty() || !patient_number.isEmpty()) {
        const QString patient = !patient_name.isEmpty() ? patient_name : quendal::tr("Pat. ") + patient_number;
        QString title = QStringLiteral("👤 ") + patient;
        if (!own_title.isEmpty() && own_title != QLatin1String("Patiententermin") && own_title != QLatin1String("Termin"))
            title += QStringLiteral(" – ") + own_title;
        e.title = title;
    }
    return e;
}

// Collects candidates from the by-day index and the long records, filters them through shown(),
// and adds the home visits. prepare() files a record in just one of the two places, so none
// appears twice.
QList<CalendarEntry> CalendarModel::_get_appointments_for_day(const QDate& day) const
{
    QList<CalendarEntry> out;
    const auto add = [&](int at) {
        const Prepared& p = prepared_[size_t(at)];
        // Indexed records pass this check by construction; it is needed for long_entries_, which
        // is walked in full for any day.
        if (day < p.first || day > p.last)
            return;
        const QJsonObject r = appointments_.at(p.index).toObject();
        if (shown(r))
            out << appointment_entry(r);
    };
    for (int at : by_day_.value(day))
        add(at);
    for (int at : long_entries_)
        add(at);
    if (selection.home_visits)
        out << _home_visits_for_day(day);
    // All-day entries come first, then the rest by start. Comparing text is enough because
    // "2024-05-03T08:00:00" sorts in time order. The sort is stable, so entries with equal starts
    // keep the order in which they were collected, appointments before home visits.
    std::stable_sort(out.begin(), out.end(), [](const CalendarEntry& a, const CalendarEntry& b) {
        const bool ad = flag(a.data, "is_all_day");
        const bool bd = flag(b.data, "is_all_day");
        if (ad != bd)
            return ad;
        return json_text(a.data, "start_date") < json_text(b.data, "start_date");
    });
    return out;
}

// Gives each visit a record with the field names of an appointment, so that the sorting above can
// treat both alike. Cancelled visits are left out. The home-visit switch of the selection is
// checked by the caller, not here.
QList<CalendarEntry> CalendarModel::_home_visits_for_day(const QDate& day) const
{
    QList<CalendarEntry> out;
    const QString key = day.toString(Qt::ISODate);
    for (int i : visits_by_day_.value(key)) {
        const QJsonObject v = home_visits_.at(i).toObject();
        const QString status = json_text(v, "status");
        if (status == QLatin1String("Abgesagt"))
            continue;
        const QString doctor_id = id_key(v.value(QStringLiteral("doctor_id")));
        // An unknown doctor yields an empty object and so no colour of their own; the entry then
        // takes the general home-visit colour.
        const QString own = json_text(users_dict_.value(doctor_id), "calendar_color").trimmed();
        QStringList names;
        for (const char* k : {"patient_name", "patient_prename"})
            if (const QString p = json_text(v, k); !p.isEmpty())
                names << p;
        const QString label = names.isEmpty() ? quendal::tr("Pat. ") + json_text(v, "patient_number") : names.join(QStringLiteral(", "));
        const QTime time = QTime::fromString(json_text(v, "visit_time"), QStringLiteral("HH:mm"));
        QJsonObject data;
        if (time.isValid()) {
            // A missing, zero or negative duration, or one that is not a number, becomes 30
            // minutes.
            int minutes = v.value(QStringLiteral("estimated_duration")).toInt();
            if (minutes <= 0)
                minutes = 30;
            // UTC has no clock changes, so the added minutes stay exact on changeover days: 08:30
            // with 45 minutes ends at 09:15.
            const QDateTime start(day, time, Qt::UTC);
            data.insert(QStringLiteral("start_date"), dates::to_server_text(start));
            data.insert(QStringLiteral("end_date"), dates::to_server_text(start.addSecs(qint64(minutes) * 60)));
            data.insert(QStringLiteral("is_all_day"), false);
        } else {
            // No time, or one that does not read: the visit stands for the day.
            data.insert(QStringLiteral("start_date"), key + QStringLiteral("T00:00:00"));
            data.insert(QStringLiteral("end_date"), key + QStringLiteral("T23:59:59"));
            data.insert(QStringLiteral("is_all_day"), true);
        }
        // The prefix keeps visits apart from appointments with the same number: visit 12 becomes
        // "hv-12".
        const QString id = QStringLiteral("hv-") + id_key(v.value(QStringLiteral("id")));
        data.insert(QStringLiteral("id"), id);
        data.insert(QStringLiteral("title"), quendal::tr("Hausbesuch {0}").replace(QStringLiteral("{0}"), label));
        data.insert(QStringLiteral("description"), json_text(v, "reason"));
        data.insert(QStringLiteral("user"), username_by_id_.value(doctor_id));
        // The unchanged server record travels along, since the fields built above hold only part
        // of it.
        data.insert(QStringLiteral("visit"), v);
        CalendarEntry e;
        e.id = id;
        e.kind = QStringLiteral("home_visit");
        e.color = own.isEmpty() ? QString::fromLatin1(kHomeVisitColor) : own;
        e.title = (status == QLatin1String("Abgeschlossen") ? QStringLiteral("✓ ") : QString()) + QStringLiteral("🏠 ") + label;
        e.data = data;
        out << e;
    }
    return out;
}

// Reads the role from the session on every call. For many records, call _can_approve() once and
// use the other overload.
bool CalendarModel::_can_edit(const QJsonObject& record) const
{
    return _can_edit(record, _can_approve());
}

// The order of the checks matters: subscription entries are refused first, so not even an approver
// can edit them. Owner, creator and approvers come next. Everyone else may edit only patient
// appointments that are not marked private.
bool CalendarModel::_can_edit(const QJsonObject& r, bool can_approve) const
{
    const QJsonValue ical = r.value(QStringLiteral("ical_id"));
    if (!ical.isUndefined() && !ical.isNull() && !json_text(ical).isEmpty())
        return false;
    // Without the check for an empty user name, a record lacking an owner or creator would match a
    // session without a user.
    if (!current_user_.isEmpty() && (json_text(r, "user") == current_user_ || json_text(r, "created_by") == current_user_))
        return true;
    if (can_approve)
        return true;
    return !json_text(r, "patient_number").isEmpty() && !flag(r, "is_private");
}

// Goes through the raw appointments, not prepared_ or the selection, so requests of hidden users
// or with unreadable dates are included.
QJsonArray CalendarModel::_open_requests() const
{
    QJsonArray out;
    for (const QJsonValue& v : appointments_)
        if (flag(v.toObject(), "is_vacation") && json_text(v.toObject(), "absence_status") == QLatin1String("Beantragt"))
            out.append(v);
    return out;
}

} // namespace quendal::calendar
