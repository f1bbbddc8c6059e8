/*
 * Serves the demo practice's calendar: appointments, absences, subscribed feeds, settings and the
 * search for free times. Entries are JSON objects in one CalendarState, and its mutex guards what
 * changes while the server runs. A write goes through rights, time and conflict checks before it
 * is stored; reads first bring due subscriptions up to date and then hide what is private to
 * others. Stored times are local clock times labelled UTC, so they compare directly with each
 * other. Helpers that take the state expect the lock to be held, except sync_icals() and
 * store_feed(), which take it themselves.
 */
#include "tools/demo_server/demo_calendar.h"
#include "tools/demo_server/demo_versions.h"
#include "tools/demo_server/demo_store.h"
#include "tools/demo_server/demo_ical.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QSet>

#include <algorithm>
#include <memory>
#include <optional>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// The user maps and the hooks are filled before the first route is registered and only read
// afterwards, which is why rights can be checked without the lock. The other members need it.
struct CalendarState {
    QMutex mutex;
    // Holds own appointments, absences and the events of subscriptions side by side; an ical_id
    // marks the last kind.
    QList<QJsonObject> entries;
    QJsonArray icals;
    // Not part of the kept state, so after a restart each subscription is due at once.
    QHash<qint64, qint64> synced_at; // subscription id -> msecs of its last fetch
    bool icals_resolved = false;     // the seeded feed's address names the running demo
    // Only counts up and is kept over restarts, so the id of a deleted entry is not given out
    // again.
    qint64 next_id = 1;
    qint64 next_ical = 1;
    QHash<QString, QJsonObject> users; // by user name
    // A QHash has no fixed order; reports walk this list so that people appear in the same
    // sequence each time.
    QStringList user_order;            // as the user list gives them
    // Settings, invitations and home visits name people by id, entries by user name; this leads
    // from one to the other.
    QHash<qint64, QString> name_by_id;
    QJsonObject settings; // settings/calendar/1
    // The settings are built at their first use by the record function, and this flag keeps later
    // calls from overwriting changes.
    bool settings_seeded = false;
    // An invalid date means the real calendar day is used.
    QDate fixed_today;
    // May be empty; then there are no home visits to consider.
    std::function<QList<QJsonObject>()> home_visits;

    // When set, it decides now() even if a fixed day is given; today() looks at the fixed day
    // only.
    std::function<QDateTime()> clock;

    QDate today() const { return fixed_today.isValid() ? fixed_today : QDate::currentDate(); }
    // Local clock time, held like every stored time (naive, as UTC). A
    // fixed day without a clock begins at midnight, so that what it offers
    // does not depend on the hour a test runs.
    QDateTime now() const
    {
        const QDateTime t = clock                    ? clock()
                            : fixed_today.isValid() ? QDateTime(fixed_today, QTime(0, 0))
                                                    : QDateTime::currentDateTime();
        // Relabels the clock reading instead of converting it: 14:30 local becomes 14:30 UTC. That
        // matches read_time() and keeps sums of minutes free of daylight-saving jumps.
        return QDateTime(t.date(), t.time(), Qt::UTC);
    }
};

// Stands for the running demo's base address in seeded subscription addresses.
const QString kDemoBase = QStringLiteral("{demo}/");

// Reads a field that may be a number or text: 1001 and "1001" both give "1001". Missing, null and
// boolean values give an empty string.
QString text(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isDouble() ? QString::number(v.toVariant().toLongLong()) : v.toString();
}

// The time is appended as it stands, so callers pass it complete with seconds: "09:00:00".
QString iso(const QDate& d, const char* time)
{
    return d.toString(Qt::ISODate) + QLatin1Char('T') + QLatin1String(time);
}

// Accepts a plain date, which becomes midnight, or a date with time down to the second; anything
// else gives no value, and callers have to decide what that means.
std::optional<QDateTime> read_time(const QJsonValue& v)
{
    QString t = v.toString().trimmed();
    if (t.size() == 10)
        t += QStringLiteral("T00:00:00");
    // 19 characters reach up to the seconds. Fractions and a zone offset are cut off, not applied:
    // "2025-03-04T09:00:00+02:00" stays 09:00.
    t = t.left(19);
    const QDateTime d = QDateTime::fromString(t, QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    if (!d.isValid())
        return std::nullopt;
    return QDateTime(d.date(), d.time(), Qt::UTC);
}

// Works for ids stored as numbers or as text. A missing id gives 0, which no stored entry has,
// since numbering starts at 1.
qint64 id_of(const QJsonObject& o)
{
    return o.value(QStringLiteral("id")).toVariant().toLongLong();
}

// Says who may decide on absences and change settings. An unknown user has an empty role and is
// refused.
bool approver(const CalendarState& s, const QString& user)
{
    const QString role = s.users.value(user).value(QStringLiteral("role")).toString().trimmed().toLower();
    return role == QLatin1String("admin") || role == QLatin1String("arzt");
}

// The owner plus the invited people as user names, so that two entries can be compared by
// intersecting their sets. Invitations on an absence are ignored, and ids without a known user are
// skipped.
QSet<QString> participants(const CalendarState& s, const QJsonObject& e)
{
    QSet<QString> out{text(e, "user")};
    if (!e.value(QStringLiteral("is_vacation")).toBool())
        for (const QJsonValue& id : e.value(QStringLiteral("invited_users")).toArray())
            if (const QString n = s.name_by_id.value(id.toVariant().toLongLong()); !n.isEmpty())
                out.insert(n);
    return out;
}

// The absence test comes first, so an absence stays one even if it carries a patient number.
QString kind_of(const QJsonObject& e)
{
    if (e.value(QStringLiteral("is_vacation")).toBool())
        return QStringLiteral("absence");
    if (!text(e, "patient_number").isEmpty())
        return QStringLiteral("patient");
    return QStringLiteral("appointment");
}

// The entries that share a participant and a stretch of time with `e`;
// another user's private one reads "Gebucht" here too.
QJsonArray entry_conflicts(const CalendarState& s, const QJsonObject& e, qint64 self, const QString& me)
{
    QJsonArray out;
    const auto from = read_time(e.value(QStringLiteral("start_date")));
    const auto to = read_time(e.value(QStringLiteral("end_date")));
    // Without readable times nothing can overlap, so the list stays empty.
    if (!from || !to)
        return out;
    const QSet<QString> who = participants(s, e);
    for (const QJsonObject& o : s.entries) {
        // Leaves out the entry's own stored version when it is being changed; a new entry comes
        // with -1, which matches none. Declined absences take up no time.
        if (id_of(o) == self || text(o, "absence_status") == QLatin1String("Abgelehnt"))
            continue;
        const auto of = read_time(o.value(QStringLiteral("start_date")));
        const auto ot = read_time(o.value(QStringLiteral("end_date")));
        // Both comparisons are strict, so entries that only touch do not collide: 09:00 to 09:20
        // and 09:20 to 09:40 can stand side by side.
        if (!of || !ot || !(*of < *to && *from < *ot))
            continue;
        // An absence collides with the absences of the same person only.
        if (e.value(QStringLiteral("is_vacation")).toBool() != o.value(QStringLiteral("is_vacation")).toBool()
            && e.value(QStringLiteral("is_vacation")).toBool())
            continue;
        // An appointment gets this far against absences too, so inviting someone who is away is
        // reported.
        if (!participants(s, o).intersects(who))
            continue;
        const bool hidden = o.value(QStringLiteral("is_private")).toBool() && text(o, "user") != me;
        // Only the title is replaced for a hidden entry; its times and user stay, as they tell the
        // caller what is taken.
        out.append(QJsonObject{{"kind", kind_of(o)},
                               {"title", hidden ? QJsonValue(QStringLiteral("Gebucht")) : o.value(QStringLiteral("title"))},
                               {"start", o.value(QStringLiteral("start_date"))},
                               {"end", o.value(QStringLiteral("end_date"))},
                               {"user", o.value(QStringLiteral("user"))}});
    }
    return out;
}

// What the asking user sees of an entry: another user's private one reads "Gebucht".
QJsonObject as_seen_by(const QJsonObject& e, const QString& user)
{
    // Goes by the owner alone: administrators and the person who created the entry see "Gebucht"
    // as well.
    if (!e.value(QStringLiteral("is_private")).toBool() || text(e, "user") == user)
        return e;
    // Changes a copy, so the stored entry keeps its texts.
    QJsonObject out = e;
    out.insert(QStringLiteral("title"), QStringLiteral("Gebucht"));
    out.insert(QStringLiteral("description"), QString());
    out.insert(QStringLiteral("patient_number"), QString());
    out.insert(QStringLiteral("patient_name"), QString());
    return out;
}

bool may_change(const CalendarState& s, const QJsonObject& e, const QString& user)
{
    // Subscribed events are fixed for everybody, because the next fetch replaces them and a change
    // would be lost.
    if (e.contains(QStringLiteral("ical_id")) && !e.value(QStringLiteral("ical_id")).isNull())
        return false;
    if (text(e, "user") == user || text(e, "created_by") == user || approver(s, user))
        return true;
    // Patient appointments are shared work: any signed-in user may change them unless they are
    // marked private.
    return !text(e, "patient_number").isEmpty() && !e.value(QStringLiteral("is_private")).toBool();
}

// Easter Sunday (Gauss, Gregorian calendar).
QDate easter(int y)
{
    const int a = y % 19, b = y / 100, c = y % 100, d = b / 4, e = b % 4, f = (b + 8) / 25, g = (b - f + 1) / 3;
    // For 2024: a is 10, b 20 and c 24, which leads to h = 214 % 30 = 4, l = 40 % 7 = 5 and m = 0.
    const int h = (19 * a + b - d - g + 15) % 30, i = c / 4, k = c % 4, l = (32 + 2 * e + 2 * i - h - k) % 7;
    const int m = (a + 11 * h + 22 * l) / 451;
    // The sum holds month and day together: 4 + 5 + 114 = 123, and 123 / 31 is month 3, 123 % 31 +
    // 1 is day 31, so Easter 2024 is 31 March.
    const int month = (h + l - 7 * m + 114) / 31, day = (h + l - 7 * m + 114) % 31 + 1;
    return QDate(y, month, day);
}

// The movable days hang on Easter Sunday by fixed distances. For 31 March 2024 they give Good
// Friday on 29 March, Ascension (39 days) on 9 May, Whit Monday (50) on 20 May and Corpus Christi
// (60) on 30 May.
QList<std::pair<QDate, QString>> holidays_bw(int y)
{
    const QDate e = easter(y);
    return {{QDate(y, 1, 1), QStringLiteral("Neujahr")},
            {QDate(y, 1, 6), QStringLiteral("Heilige Drei Könige")},
            {e.addDays(-2), QStringLiteral("Karfreitag")},
            {e.addDays(1), QStringLiteral("Ostermontag")},
            {QDate(y, 5, 1), QStringLiteral("Tag der Arbeit")},
            {e.addDays(39), QStringLiteral("Christi Himmelfahrt")},
            {e.addDays(50), QStringLiteral("Pfingstmontag")},
            {e.addDays(60), QStringLiteral("Fronleichnam")},
            {QDate(y, 10, 3), QStringLiteral("Tag der Deutschen Einheit")},
            {QDate(y, 11, 1), QStringLiteral("Allerheiligen")},
            {QDate(y, 12, 25), QStringLiteral("1. Weihnachtstag")},
            {QDate(y, 12, 26), QStringLiteral("2. Weihnachtstag")}};
}

// Counts Monday to Friday without public holidays, only inside the given year. An absence from 23
// December 2024 to 3 January 2025 has 5 such days in 2024 (23, 24, 27, 30, 31) and 2 in 2025.
// Closed periods of the practice are not taken off.
int workdays(const QDate& from, const QDate& to, int year)
{
    QSet<QDate> free;
    for (const auto& [d, name] : holidays_bw(year))
        free.insert(d);
    int n = 0;
    // Starts at 1 January at the earliest and stops when the year ends. If the end lies before the
    // start the loop does not run and the result is 0.
    for (QDate d = std::max(from, QDate(year, 1, 1)); d <= to && d.year() == year; d = d.addDays(1))
        n += d.dayOfWeek() <= 5 && !free.contains(d);
    return n;
}

// An empty name means the day is no holiday; callers use that as their test.
QString holiday_on(const QDate& d)
{
    for (const auto& [day, name] : holidays_bw(d.year()))
        if (day == d)
            return name;
    return {};
}

// Looks at the first ten characters, so a date with a time works as well. Unreadable text gives an
// invalid date, which callers check.
QDate read_date(const QJsonValue& v)
{
    return QDate::fromString(v.toString().left(10), Qt::ISODate);
}

// The closed period that holds `d`, when closed days are switched on.
std::optional<QJsonObject> closed_period_on(const QJsonObject& settings, const QDate& d)
{
    if (!settings.value(QStringLiteral("enable_closed_days")).toBool())
        return std::nullopt;
    // Both ends belong to the period. Periods without two readable dates are passed over, and the
    // first match in the list wins.
    for (const QJsonValue& v : settings.value(QStringLiteral("closed_periods")).toArray()) {
        const QDate from = read_date(v.toObject().value(QStringLiteral("start")));
        const QDate to = read_date(v.toObject().value(QStringLiteral("end")));
        if (from.isValid() && to.isValid() && from <= d && d <= to)
            return v.toObject();
    }
    return std::nullopt;
}

// Holidays close the practice even when closed days are switched off in the settings; that switch
// rules the closed periods alone.
bool practice_closed(const QJsonObject& settings, const QDate& d)
{
    return !holiday_on(d).isEmpty() || closed_period_on(settings, d).has_value();
}

// dayOfWeek() runs from 1 for Monday to 7 for Sunday, hence the minus 1. The date must be valid,
// as an invalid one has weekday 0.
QString weekday_key(const QDate& d)
{
    static const char* const keys[] = {"Mo", "Di", "Mi", "Do", "Fr", "Sa", "So"};
    return QLatin1String(keys[d.dayOfWeek() - 1]);
}

// The days are a comma list such as "Mo,Di,Do", with blanks allowed around the parts. A window
// without days matches no day.
bool on_weekday(const QJsonObject& window, const QDate& d)
{
    const QString key = weekday_key(d);
    for (const QString& part : window.value(QStringLiteral("days")).toString().split(QLatin1Char(',')))
        if (part.trimmed() == key)
            return true;
    return false;
}

// Cuts to hours and minutes, so "08:00:00" is read as 08:00; anything unreadable gives an invalid
// time.
QTime clock_time(const QJsonValue& v)
{
    return QTime::fromString(v.toString().trimmed().left(5), QStringLiteral("HH:mm"));
}

// Uses the year the ISO week belongs to, not the year of the date: 30 December 2024 gives
// "2025-W01".
QString week_key(const QDate& d)
{
    int year = 0;
    const int week = d.weekNumber(&year);
    return QStringLiteral("%1-W%2").arg(year).arg(week, 2, 10, QLatin1Char('0'));
}

// The user ids on duty in office hour `index` on `d`: the week's assignment
// of a known user, else the office hour's default doctors that are known.
QList<qint64> doctors_on_duty(const CalendarState& s, const QJsonObject& settings, int index, const QDate& d)
{
    // The assignment is stored under the week and then under the position of the office hour,
    // "oh_0" for the first. Moving an office hour in the list therefore moves it to another
    // assignment.
    const QJsonValue assigned = settings.value(QStringLiteral("weekly_assignments"))
                                    .toObject()
                                    .value(week_key(d))
                                    .toObject()
                                    .value(QStringLiteral("oh_%1").arg(index));
    // A missing assignment reads as 0, and like an unknown id it falls through to the default
    // doctors. A valid one replaces them all.
    if (const qint64 id = assigned.toVariant().toLongLong(); id > 0 && s.name_by_id.contains(id))
        return {id};
    // May stay empty; windows_of() then treats the office hour as open to everybody, and
    // uncovered_of() does not report it.
    QList<qint64> out;
    const QJsonObject oh = settings.value(QStringLiteral("office_hours")).toArray().at(index).toObject();
    for (const QJsonValue& v : oh.value(QStringLiteral("default_doctor_ids")).toArray())
        if (const qint64 id = v.toVariant().toLongLong(); s.name_by_id.contains(id))
            out.append(id);
    return out;
}

// Whether any office hour names `id` as its doctor, by default or in a week's plan.
bool named_in_office_hours(const QJsonObject& settings, qint64 id)
{
    // Looks through all planned weeks, not just the one being searched, so a single assignment
    // anywhere makes a user count as named.
    for (const QJsonValue& oh : settings.value(QStringLiteral("office_hours")).toArray())
        for (const QJsonValue& v : oh.toObject().value(QStringLiteral("default_doctor_ids")).toArray())
            if (v.toVariant().toLongLong() == id)
                return true;
    const QJsonObject weeks = settings.value(QStringLiteral("weekly_assignments")).toObject();
    for (const QJsonValue& week : weeks)
        for (const QJsonValue& v : week.toObject())
            if (v.toVariant().toLongLong() == id)
                return true;
    return false;
}

// Both times lie on the same day, with the start before the end.
struct Window {
    QTime from;
    QTime to;
};

// The times of `user`'s calendar on `d` in which patients can be given
// times: the office hours that name them (a calendar that no office hour
// names, the reception's for instance, has all of them; an office hour
// without a doctor is everybody's), or the home-visit windows for them.
QList<Window> windows_of(const CalendarState& s, const QJsonObject& settings, const QString& user, const QDate& d,
                         bool home)
{
    const qint64 id = id_of(s.users.value(user));
    QList<Window> out;
    // Drops windows with unreadable times or an end that is not after the start, so a window
    // cannot run past midnight.
    const auto add = [&out](const QJsonObject& w) {
        const QTime from = clock_time(w.value(QStringLiteral("start")));
        const QTime to = clock_time(w.value(QStringLiteral("end")));
        if (from.isValid() && to.isValid() && from < to)
            out.append({from, to});
    };
    if (home) {
        for (const QJsonValue& v : settings.value(QStringLiteral("home_visit_slots")).toArray()) {
            const QJsonObject w = v.toObject();
            const QJsonValue doctor = w.value(QStringLiteral("doctor_id"));
            // Null, missing and empty text all mean that the window belongs to no particular
            // doctor.
            const bool everybody = doctor.isNull() || doctor.isUndefined() || doctor.toVariant().toString().isEmpty();
            if (on_weekday(w, d) && (everybody || doctor.toVariant().toLongLong() == id))
                add(w);
        }
        return out;
    }
    const bool named = named_in_office_hours(settings, id);
    const QJsonArray hours = settings.value(QStringLiteral("office_hours")).toArray();
    for (int i = 0; i < hours.size(); ++i) {
        if (!on_weekday(hours.at(i).toObject(), d))
            continue;
        const QList<qint64> duty = doctors_on_duty(s, settings, i, d);
        // Three ways in: the calendar is named nowhere, the office hour has no doctor, or the user
        // is on duty. With the seeded settings on a Monday, user 2 gets 08:00 to 12:00, user 3
        // gets 15:00 to 18:00, and a user named nowhere gets both.
        if (!named || duty.isEmpty() || duty.contains(id))
            add(hours.at(i).toObject());
    }
    return out;
}

// The end no longer belongs to the stretch, so another one may begin exactly there.
struct Busy {
    QDateTime from;
    QDateTime to;
};

// Last name and first name as far as they are known; without either the patient number stands in.
QString visit_label(const QJsonObject& v)
{
    QStringList parts;
    for (const char* key : {"patient_name", "patient_prename"})
        if (const QString t = text(v, key).trimmed(); !t.isEmpty())
            parts << t;
    return parts.isEmpty() ? QStringLiteral("Pat. ") + text(v, "patient_number") : parts.join(QStringLiteral(", "));
}

// A planned home visit's stretch of time; none without a clock time.
std::optional<Busy> visit_time(const QJsonObject& v)
{
    // A cancelled visit keeps no time occupied.
    if (text(v, "status") == QLatin1String("Abgesagt"))
        return std::nullopt;
    const QDate day = read_date(v.value(QStringLiteral("visit_date")));
    const QTime at = clock_time(v.value(QStringLiteral("visit_time")));
    if (!day.isValid() || !at.isValid())
        return std::nullopt;
    // A missing, zero or negative duration counts as half an hour, so a visit at 10:15 without one
    // fills 10:15 to 10:45.
    int minutes = v.value(QStringLiteral("estimated_duration")).toInt();
    if (minutes <= 0)
        minutes = 30;
    const QDateTime from(day, at, Qt::UTC);
    return Busy{from, from.addSecs(minutes * 60)};
}

// What fills `user`'s calendar on `day`: entries they take part in (their
// absences included) and their timed home visits.
QList<Busy> busy_of(const CalendarState& s, const QString& user, const QDate& day, const QList<QJsonObject>& visits)
{
    // The day runs from midnight to the next midnight; an entry over several days is found on each
    // of them.
    const QDateTime from(day, QTime(0, 0), Qt::UTC);
    const QDateTime to = from.addDays(1);
    QList<Busy> out;
    for (const QJsonObject& e : s.entries) {
        // Declined absences are passed over, while requested ones already block the day.
        if (text(e, "absence_status") == QLatin1String("Abgelehnt"))
            continue;
        const auto a = read_time(e.value(QStringLiteral("start_date")));
        const auto b = read_time(e.value(QStringLiteral("end_date")));
        if (!a || !b || !(*a < to && from < *b) || !participants(s, e).contains(user))
            continue;
        // An all-day entry ends at 23:59:59 of its last day: the day is full.
        out.append({*a, e.value(QStringLiteral("is_all_day")).toBool() ? b->addSecs(1) : *b});
    }
    // Home visits name their doctor by id, so the user name is translated first.
    const qint64 id = id_of(s.users.value(user));
    for (const QJsonObject& v : visits)
        if (v.value(QStringLiteral("doctor_id")).toVariant().toLongLong() == id)
            if (const auto t = visit_time(v); t && t->from < to && from < t->to)
                out.append(*t);
    return out;
}

// Cuts the open windows of each day into steps of the asked length and keeps those that are free.
// The duration must be positive, or the inner loop would not move on; the route limits it to at
// least 5 minutes. Closed days use up the number of days searched but give no times.
QJsonArray free_slots(const CalendarState& s, const QJsonObject& settings, const QString& user, const QDate& first,
                      int days, int duration, int limit, bool home, const QList<QJsonObject>& visits)
{
    QJsonArray slots;
    const QDateTime now = s.now(); // a time already past is no free time
    const qint64 step = qint64(duration) * 60;
    // Stops early once enough times are found, so later days are not worked out for nothing.
    for (int n = 0; n < days && slots.size() < limit; ++n) {
        const QDate day = first.addDays(n);
        if (practice_closed(settings, day))
            continue;
        // Collected once per day and then used for all windows of that day.
        const QList<Busy> busy = busy_of(s, user, day, visits);
        QList<QDateTime> starts; // two office hours that overlap offer a time once
        for (const Window& w : windows_of(s, settings, user, day, home)) {
            const QDateTime end(day, w.to, Qt::UTC);
            // Steps begin at the window's start and must fit in whole: 08:00 to 12:00 with 50
            // minutes gives 08:00, 08:50, 09:40 and 10:30, as 11:20 would end at 12:10.
            for (QDateTime t(day, w.from, Qt::UTC); t.addSecs(step) <= end; t = t.addSecs(step)) {
                const QDateTime t_end = t.addSecs(step);
                // Strict comparisons again: a free time may begin in the very minute an
                // appointment ends.
                const bool taken = std::any_of(busy.begin(), busy.end(),
                                               [&](const Busy& b) { return b.from < t_end && t < b.to; });
                if (!taken && t >= now && !starts.contains(t))
                    starts.append(t);
            }
        }
        // Windows come in the order of the settings, which need not be the order of the day;
        // sorting also makes the limit keep the earliest times.
        std::sort(starts.begin(), starts.end());
        for (const QDateTime& t : std::as_const(starts)) {
            // The limit can be reached in the middle of a day, which the outer loop would notice
            // too late.
            if (slots.size() >= limit)
                break;
            slots.append(QJsonObject{{"start", t.toString("yyyy-MM-ddTHH:mm:ss")},
                                     {"end", t.addSecs(step).toString("yyyy-MM-ddTHH:mm:ss")}});
        }
    }
    return slots;
}

// All that collides with `e`: other entries, a participant's home visits,
// and, for anything but an absence, the holidays and closed periods it touches.
QJsonArray conflicts_of(const CalendarState& s, const QJsonObject& settings, const QJsonObject& e, qint64 self,
                        const QString& me, const QList<QJsonObject>& visits)
{
    QJsonArray out = entry_conflicts(s, e, self, me);
    const auto from = read_time(e.value(QStringLiteral("start_date")));
    const auto to = read_time(e.value(QStringLiteral("end_date")));
    // An absence may cover holidays, closed periods and home visits, so it is compared with other
    // entries only.
    if (!from || !to || e.value(QStringLiteral("is_vacation")).toBool())
        return out;
    const QSet<QString> who = participants(s, e);
    for (const QJsonObject& v : visits) {
        const auto t = visit_time(v);
        // The hook gives visits of all doctors; an unknown doctor id becomes an empty name that
        // matches no participant.
        const QString doctor = s.name_by_id.value(v.value(QStringLiteral("doctor_id")).toVariant().toLongLong());
        if (!t || !who.contains(doctor) || !(t->from < *to && *from < t->to))
            continue;
        out.append(QJsonObject{{"kind", "home_visit"},
                               {"title", QStringLiteral("Hausbesuch ") + visit_label(v)},
                               {"start", t->from.toString("yyyy-MM-ddTHH:mm:ss")},
                               {"end", t->to.toString("yyyy-MM-ddTHH:mm:ss")},
                               {"user", doctor}});
    }
    // The start dates of closed periods already reported, because the loop meets the same period
    // again on each of its days.
    QSet<QString> periods;
    // An entry ending exactly at midnight does not reach into that day.
    const QDate last = to->time() == QTime(0, 0) && to->date() > from->date() ? to->date().addDays(-1) : to->date();
    // The bound of 366 days keeps an entry with a far-off end from making this loop, and the
    // reply, very long.
    for (QDate d = from->date(); d <= last && from->date().daysTo(d) <= 366; d = d.addDays(1)) {
        // Each holiday is an item of its own, lasting until the next midnight.
        if (const QString name = holiday_on(d); !name.isEmpty())
            out.append(QJsonObject{{"kind", "closed"}, {"title", name}, {"start", iso(d, "00:00:00")},
                                   {"end", iso(d.addDays(1), "00:00:00")}, {"user", ""}});
        if (const auto p = closed_period_on(settings, d)) {
            const QDate a = read_date(p->value(QStringLiteral("start")));
            const QDate b = read_date(p->value(QStringLiteral("end")));
            if (periods.contains(a.toString(Qt::ISODate)))
                continue;
            periods.insert(a.toString(Qt::ISODate));
            const QString title = text(*p, "description").trimmed();
            // Reports the whole period, not just the part the entry touches, with the end as the
            // following midnight: 27 to 31 December becomes 27 December 00:00 to 1 January 00:00.
            out.append(QJsonObject{{"kind", "closed"},
                                   {"title", title.isEmpty() ? QStringLiteral("Praxis geschlossen") : title},
                                   {"start", iso(a, "00:00:00")},
                                   {"end", iso(b.addDays(1), "00:00:00")},
                                   {"user", ""}});
        }
    }
    return out;
}

// Accepts the days as a number or as text. A user without a readable value gets 30.
int entitlement_of(const QJsonObject& settings, const QString& user)
{
    const QJsonValue v = settings.value(QStringLiteral("max_vacation_days")).toObject().value(user);
    if (v.isDouble())
        return int(v.toDouble());
    bool ok = false;
    const int n = v.toString().trimmed().toInt(&ok);
    return ok ? n : 30;
}

// First and last name; the user name steps in when both are empty.
QString display_name(const QJsonObject& u)
{
    const QString shown = (text(u, "prename") + QLatin1Char(' ') + text(u, "name")).trimmed();
    return shown.isEmpty() ? text(u, "username") : shown;
}

// Like display_name() but with the title in front, for the list of doctors missing from an office
// hour.
QString doctor_name(const QJsonObject& u)
{
    QStringList parts;
    for (const char* key : {"title", "prename", "name"})
        if (const QString t = text(u, key).trimmed(); !t.isEmpty())
            parts << t;
    return parts.isEmpty() ? text(u, "username") : parts.join(QLatin1Char(' '));
}

// A day with any set but approved unset is covered by a request that nobody has decided yet.
struct AwayDay {
    bool approved = false; // an approved absence covers the day
    bool any = false;      // a requested or approved one does
};

// Per user name, the days of `year` they are away.
QHash<QString, QHash<QDate, AwayDay>> away_days(const CalendarState& s, int year)
{
    QHash<QString, QHash<QDate, AwayDay>> out;
    for (const QJsonObject& e : s.entries) {
        const QString status = text(e, "absence_status");
        // Declined absences leave no trace, so neither gaps nor overlaps count them.
        if (!e.value(QStringLiteral("is_vacation")).toBool() || status == QLatin1String("Abgelehnt"))
            continue;
        const auto a = read_time(e.value(QStringLiteral("start_date")));
        const auto b = read_time(e.value(QStringLiteral("end_date")));
        if (!a || !b)
            continue;
        // Clipped to the year at both ends, so an absence over New Year appears in each year with
        // its own days.
        for (QDate d = std::max(a->date(), QDate(year, 1, 1)); d <= b->date() && d.year() == year; d = d.addDays(1)) {
            AwayDay& day = out[text(e, "user")][d];
            day.any = true;
            // One approved absence is enough: a request on the same day does not take that back.
            // An absence without any status counts as approved.
            day.approved = day.approved || status != QLatin1String("Beantragt");
        }
    }
    return out;
}

// Office hours whose doctors on duty are all away, one item per office hour
// and unbroken stretch of its days (days it does not take place do not break it).
QJsonArray uncovered_of(const CalendarState& s, const QJsonObject& settings, int year,
                        const QHash<QString, QHash<QDate, AwayDay>>& away)
{
    // An office hour's stretch of days without a doctor, extended day by day while it is open.
    struct Gap {
        QDate from, to;
        QStringList weekdays;
        QStringList doctors;
        // Set when at least one of the absences behind the gap is not approved yet.
        bool only_requested = false;
        int index = 0;
    };
    QList<Gap> gaps;
    const QJsonArray hours = settings.value(QStringLiteral("office_hours")).toArray();
    for (int i = 0; i < hours.size(); ++i) {
        const QJsonObject oh = hours.at(i).toObject();
        std::optional<Gap> open;
        // Stores the running stretch, if there is one, and clears it, so it can be called at any
        // break and once more at the end.
        const auto close = [&] {
            if (open)
                gaps.append(*open);
            open.reset();
        };
        for (QDate d(year, 1, 1); d.year() == year; d = d.addDays(1)) {
            // Skipped without closing the stretch, so a gap from Friday to Monday stays one item
            // despite the weekend between.
            if (!on_weekday(oh, d) || practice_closed(settings, d))
                continue;
            const QList<qint64> duty = doctors_on_duty(s, settings, i, d);
            // Starts as false when nobody is on duty, so an office hour without a doctor is never
            // reported as uncovered.
            bool all_away = !duty.isEmpty(), all_approved = true;
            QStringList names;
            for (const qint64 id : duty) {
                const QString user = s.name_by_id.value(id);
                const AwayDay day = away.value(user).value(d);
                // One doctor who is present covers the office hour; the gap counts as approved
                // only if all of them have approved absences that day.
                all_away = all_away && day.any;
                all_approved = all_approved && day.approved;
                names << doctor_name(s.users.value(user));
            }
            if (!all_away) {
                close();
                continue;
            }
            // A change of doctors or of the approval begins a new item. The second test compares a
            // flag with its opposite: equality there means that the approval differs from the day
            // before.
            if (open && (open->doctors != names || open->only_requested == all_approved))
                close();
            // The day opens a new stretch or, below, lengthens the running one; both cases then
            // pass through the same lines.
            if (!open)
                open = Gap{d, d, {}, names, !all_approved, i};
            open->to = d;
            if (!open->weekdays.contains(weekday_key(d)))
                open->weekdays << weekday_key(d);
        }
        // A stretch that reaches 31 December has no later day to end it.
        close();
    }
    // Gaps were collected per office hour. Sorting by start mixes them, and the stable sort keeps
    // office hours with the same start in their settings order.
    std::stable_sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.from < b.from; });
    QJsonArray out;
    static const QStringList order{"Mo", "Di", "Mi", "Do", "Fr", "Sa", "So"};
    for (Gap& g : gaps) {
        // Weekdays were noted as they came up: a gap from Thursday to Tuesday holds Do, Fr, Mo, Di
        // and is shown as Mo, Di, Do, Fr.
        std::sort(g.weekdays.begin(), g.weekdays.end(),
                  [](const QString& a, const QString& b) { return order.indexOf(a) < order.indexOf(b); });
        const QJsonObject oh = hours.at(g.index).toObject();
        out.append(QJsonObject{{"start", g.from.toString(Qt::ISODate)},
                               {"end", g.to.toString(Qt::ISODate)},
                               {"office_hours", g.weekdays.join(QStringLiteral(", ")) + QLatin1Char(' ')
                                                    + text(oh, "start") + QStringLiteral("–") + text(oh, "end")},
                               {"doctors", QJsonArray::fromStringList(g.doctors)},
                               {"only_requested", g.only_requested}});
    }
    return out;
}

// Unbroken stretches of days on which the same two or more people are away.
QJsonArray overlaps_of(const CalendarState& s, int year, const QHash<QString, QHash<QDate, AwayDay>>& away)
{
    QJsonArray out;
    QStringList current;
    QDate from, to;
    // Keeps a stretch only if at least two people share it; it also runs for stretches with one
    // person or none, which are simply dropped.
    const auto close = [&] {
        if (current.size() >= 2)
            out.append(QJsonObject{{"start", from.toString(Qt::ISODate)},
                                   {"end", to.toString(Qt::ISODate)},
                                   {"users", QJsonArray::fromStringList(current)}});
        current.clear();
    };
    for (QDate d(year, 1, 1); d.year() == year; d = d.addDays(1)) {
        // Always filled in the order of the user list, so the same people give the same list and a
        // plain comparison finds a change. Requested absences count too.
        QStringList names;
        for (const QString& user : s.user_order)
            if (away.value(user).value(d).any)
                names << display_name(s.users.value(user));
        // With one person away from the 1st to the 5th and another from the 4th to the 8th, the
        // list changes on the 4th and the 6th, and only 4 to 5 is reported.
        if (names != current) {
            close();
            current = names;
            from = d;
        }
        to = d;
    }
    // Ends a stretch that is still running on the last day of the year.
    close();
    return out;
}

QJsonObject absence_report(const CalendarState& s, const QJsonObject& settings, const QString& asking, int year)
{
    // Approvers get an item for each user, others only their own; the answer passes this on as
    // can_approve.
    const bool can = approver(s, asking);
    QJsonArray users;
    for (const QString& name : s.user_order) {
        const QJsonObject u = s.users.value(name);
        if (!can && name != asking)
            continue;
        QJsonArray entries;
        double taken = 0, requested = 0;
        QJsonObject by_type;
        for (const QJsonObject& e : s.entries) {
            if (!e.value(QStringLiteral("is_vacation")).toBool() || text(e, "user") != name)
                continue;
            const auto from = read_time(e.value(QStringLiteral("start_date")));
            const auto to = read_time(e.value(QStringLiteral("end_date")));
            // An absence belongs to the report if it touches the year at all; workdays() then
            // counts just the days inside it.
            if (!from || !to || from->date().year() > year || to->date().year() < year)
                continue;
            // The count of days goes into a copy, so it is not stored with the entry.
            QJsonObject entry = e;
            const int days = workdays(from->date(), to->date(), year);
            entry.insert(QStringLiteral("workdays"), days);
            entries.append(entry);
            // An absence without a type is taken as vacation and so counts against the
            // entitlement.
            const QString type = text(e, "vacation_type").isEmpty() ? QStringLiteral("Urlaub") : text(e, "vacation_type");
            const QString status = text(e, "absence_status");
            // Vacation is split into requested and taken days. Other types are summed per type and
            // leave the entitlement alone; declined absences stay listed but add nothing.
            if (type == QLatin1String("Urlaub")) {
                if (status == QLatin1String("Beantragt"))
                    requested += days;
                else if (status != QLatin1String("Abgelehnt"))
                    taken += days;
            } else if (status != QLatin1String("Abgelehnt")) {
                by_type.insert(type, by_type.value(type).toDouble() + days);
            }
        }
        const int entitlement = entitlement_of(settings, name);
        // Requested days already lower the rest: 28 days with 5 taken and 3 requested leave 20.
        // More than the entitlement gives a negative number.
        users.append(QJsonObject{{"user", name},
                                 {"name", display_name(u)},
                                 {"entries", entries},
                                 {"entitlement", entitlement},
                                 {"taken", taken},
                                 {"requested", requested},
                                 {"remaining", entitlement - taken - requested},
                                 {"by_type", by_type}});
    }
    // Worked out once from the absences of all users and used for both lists below.
    const auto away = away_days(s, year);
    return QJsonObject{{"year", year}, {"can_approve", can}, {"holidays_loaded", true}, {"users", users},
                       {"uncovered", uncovered_of(s, settings, year, away)}, {"overlaps", overlaps_of(s, year, away)}};
}

// All dates are relative to today, so a new demo has something to show whenever it starts. Needs
// the fixed day to be set before.
void seed(CalendarState& s)
{
    const QDate today = s.today();
    // Completes an entry with the fields the other functions and clients expect; values already
    // given are left as they are.
    auto add = [&s](QJsonObject e) {
        e.insert(QStringLiteral("id"), s.next_id++);
        for (const char* key : {"description", "patient_number", "patient_name"})
            if (!e.contains(QLatin1String(key)))
                e.insert(QLatin1String(key), QString());
        for (const char* key : {"is_private", "is_all_day", "is_vacation"})
            if (!e.contains(QLatin1String(key)))
                e.insert(QLatin1String(key), false);
        for (const char* key : {"invited_users", "invited_groups"})
            if (!e.contains(QLatin1String(key)))
                e.insert(QLatin1String(key), QJsonArray());
        // The owner counts as the creator unless the entry names somebody else.
        if (!e.contains(QStringLiteral("created_by")))
            e.insert(QStringLiteral("created_by"), e.value(QStringLiteral("user")));
        s.entries.append(e);
    };
    // Dr. Krüger is away from tomorrow for a week.
    add({{"title", "Urlaub"}, {"is_vacation", true}, {"is_all_day", true}, {"vacation_type", "Urlaub"},
         {"absence_status", "Genehmigt"}, {"user", "krueger"},
         {"start_date", iso(today.addDays(1), "00:00:00")}, {"end_date", iso(today.addDays(7), "23:59:59")}});
    // Shows in the calendars of users 3, 4 and 5 too and fills that time for them.
    add({{"title", "Teambesprechung"}, {"description", "Dienstplan und Urlaubsplanung"}, {"user", "arzt"},
         {"invited_users", QJsonArray{3, 4, 5}},
         {"start_date", iso(today, "12:30:00")}, {"end_date", iso(today, "13:15:00")}});
    // Its owner and its creator differ, so both may change it; as a patient appointment that is
    // not private, so may everybody else.
    add({{"title", "Kontrolle"}, {"user", "arzt"}, {"patient_number", "1001"}, {"patient_name", "Müller, Anna"},
         {"created_by", "mfa"}, {"start_date", iso(today, "09:00:00")}, {"end_date", iso(today, "09:20:00")}});
    // Private, so others read "Gebucht" for it while the time still counts as taken.
    add({{"title", "Zahnarzt"}, {"description", "Kontrolltermin"}, {"user", "krueger"}, {"is_private", true},
         {"start_date", iso(today.addDays(9), "15:00:00")}, {"end_date", iso(today.addDays(9), "16:00:00")}});
    add({{"title", "Fortbildung Sonografie"}, {"is_vacation", true}, {"is_all_day", true},
         {"vacation_type", "Fortbildung"}, {"absence_status", "Genehmigt"}, {"user", "arzt"},
         {"start_date", iso(today.addDays(14), "00:00:00")}, {"end_date", iso(today.addDays(14), "23:59:59")}});
    // Monika Braun has left the practice (her account is inactive); her last
    // entries stay hers. The hand-over shows in Dr. Berger's calendar.
    add({{"title", "Übergabe Abrechnung"}, {"description", "Quartalsabrechnung an Frau Schneider übergeben"},
         {"user", "braun"}, {"created_by", "admin"}, {"invited_users", QJsonArray{2}},
         {"start_date", iso(today.addDays(2), "14:00:00")}, {"end_date", iso(today.addDays(2), "14:45:00")}});
    add({{"title", "Resturlaub"}, {"is_vacation", true}, {"is_all_day", true}, {"vacation_type", "Urlaub"},
         {"absence_status", "Genehmigt"}, {"user", "braun"}, {"created_by", "admin"},
         {"start_date", iso(today.addDays(3), "00:00:00")}, {"end_date", iso(today.addDays(4), "23:59:59")}});
    // A public subscription to the district's quality circle, served by the demo itself.
    s.icals = QJsonArray{QJsonObject{{"id", s.next_ical++},
                                     {"name", "Qualitätszirkel Hausärzte"},
                                     {"url", kDemoBase + "exports/kalender/qualitaetszirkel.ics"},
                                     {"is_private", false},
                                     {"user", QJsonValue()},
                                     {"sync_interval_minutes", 1440}}};
}

// The quality circle's feed: the second Wednesday of every month, 19–21 h,
// in the given year and the next.
QByteArray circle_feed(int year)
{
    QByteArray out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Qualitaetszirkel Freiburg//Demo//DE\r\n";
    for (int y = year; y <= year + 1; ++y)
        for (int m = 1; m <= 12; ++m) {
            // The search for the first Wednesday takes at most six steps, and a week later is the
            // second: for January 2025 it stops on the 1st and gives the 8th.
            QDate d(y, m, 1);
            while (d.dayOfWeek() != 3)
                d = d.addDays(1);
            d = d.addDays(7);
            // The date is also part of the UID, so the same meeting has the same UID each time the
            // feed is read.
            const QByteArray day = d.toString(QStringLiteral("yyyyMMdd")).toUtf8();
            // Times carry no zone and are meant as local clock time. The comma in the description
            // is escaped, as iCalendar text requires.
            out += "BEGIN:VEVENT\r\nUID:" + day + "-qz@demo\r\nDTSTART:" + day + "T190000\r\nDTEND:" + day
                   + "T210000\r\nSUMMARY:Qualitätszirkel Hausärzte\r\nDESCRIPTION:Fallbesprechungen\\, "
                     "Ärztehaus am Stadtgarten\r\nEND:VEVENT\r\n";
        }
    return out + "END:VCALENDAR\r\n";
}

// Replaces the placeholder by the server's real address, once per start or after a kept state was
// loaded. The caller holds the lock.
void resolve_icals(CalendarState& s, const FakeServer& srv)
{
    if (s.icals_resolved)
        return;
    s.icals_resolved = true;
    for (qsizetype i = 0; i < s.icals.size(); ++i) {
        QJsonObject c = s.icals.at(i).toObject();
        // The rest of the address after the placeholder is handed to the server as a path; other
        // addresses stay untouched.
        if (QString url = text(c, "url"); url.startsWith(kDemoBase)) {
            c.insert(QStringLiteral("url"), srv.url(url.mid(kDemoBase.size())));
            s.icals.replace(i, c);
        }
    }
}

// A subscription's events in place of those of its last fetch, and its
// `sync_note` (why the last fetch was refused, or that the feed was cut). A
// refused fetch keeps the events until the next interval.
void store_feed(CalendarState& s, const QJsonObject& c, const FeedEvents& feed)
{
    // Takes the lock itself, so callers must have released it: a QMutex cannot be locked twice by
    // the same thread.
    const qint64 sub = id_of(c);
    QMutexLocker lock(&s.mutex);
    for (qsizetype i = 0; i < s.icals.size(); ++i)
        if (id_of(s.icals.at(i).toObject()) == sub) {
            QJsonObject kept = s.icals.at(i).toObject();
            // A refusal takes precedence over the note about a cut feed; if there is neither, an
            // old note is removed.
            const QString note = feed.refusal.isEmpty() ? cutNote(feed) : feed.refusal;
            if (note.isEmpty())
                kept.remove(QStringLiteral("sync_note"));
            else
                kept.insert(QStringLiteral("sync_note"), note);
            s.icals.replace(i, kept);
        }
    if (!feed.refusal.isEmpty())
        return;
    // A subscription that does not say otherwise is private. Its events then belong to its user,
    // while those of a shared one have no owner and are visible to everybody.
    const bool priv = c.value(QStringLiteral("is_private")).toBool(true);
    const QString owner = priv ? text(c, "user") : QString();
    // Old events go only after the refusal test above, so a failed fetch does not empty the
    // calendar.
    s.entries.removeIf([sub](const QJsonObject& e) {
        return e.contains(QStringLiteral("ical_id")) && e.value(QStringLiteral("ical_id")).toVariant().toLongLong() == sub;
    });
    for (QJsonObject e : feed.events) {
        // Events get new ids at each fetch, so an id of a subscribed event is good only until the
        // next one.
        e.insert(QStringLiteral("id"), s.next_id++);
        e.insert(QStringLiteral("ical_id"), sub);
        e.insert(QStringLiteral("is_private"), priv);
        e.insert(QStringLiteral("is_vacation"), false);
        e.insert(QStringLiteral("user"), owner);
        e.insert(QStringLiteral("created_by"), owner);
        e.insert(QStringLiteral("patient_number"), QString());
        e.insert(QStringLiteral("patient_name"), QString());
        e.insert(QStringLiteral("invited_users"), QJsonArray());
        e.insert(QStringLiteral("invited_groups"), QJsonArray());
        s.entries.append(e);
    }
}

// Fetches every subscription whose interval has passed and stores its
// events. Called without the lock held (the feed may be the demo's own).
void sync_icals(CalendarState& s, const FakeServer& srv)
{
    // Collected under the lock and fetched after its release; a demo feed is served by this same
    // server, whose handlers may need the lock.
    QList<QJsonObject> due;
    {
        QMutexLocker lock(&s.mutex);
        resolve_icals(s, srv);
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (const QJsonValue& v : std::as_const(s.icals)) {
            const QJsonObject c = v.toObject();
            // Minutes to milliseconds, with one minute as the least: 1440 becomes 86400000.
            const qint64 interval = std::max(1, c.value(QStringLiteral("sync_interval_minutes")).toInt(1440)) * 60000LL;
            if (s.synced_at.contains(id_of(c)) && now - s.synced_at.value(id_of(c)) < interval)
                continue;
            // Noted before the fetch, so a request arriving meanwhile does not fetch the same feed
            // again, and a refused feed waits a full interval.
            s.synced_at.insert(id_of(c), now);
            due.append(c);
        }
    }
    for (const QJsonObject& c : std::as_const(due))
        store_feed(s, c, loadFeed(text(c, "url")));
}

// The fields a client may set. The id, created_by, absence_status and ical_id are missing on
// purpose from this list: a request that sends them has no effect on the entry.
const QStringList kWritten = {"title", "description", "start_date", "end_date", "is_private", "is_all_day",
                              "is_vacation", "vacation_type", "user", "patient_number", "patient_name",
                              "invited_users", "invited_groups"};


// The record the demo starts with; the holiday feed is the demo's own.
QJsonObject seeded_settings(const FakeServer& srv, int year)
{
    // Gives each seeded office hour one default doctor. With no weekly assignments at the start,
    // these decide who is on duty.
    const auto oh = [](const char* start, const char* end, const char* days, int doctor) {
        return QJsonObject{{"start", start}, {"end", end}, {"days", days},
                           {"default_doctor_ids", QJsonArray{doctor}}, {"default_doctor_name", ""}};
    };
    return QJsonObject{
        {"id", 1},
        {"holiday_ical_url", srv.url(QString("exports/feiertage/%1/de/baden-wuerttemberg").arg(year))},
        {"calendar_start_hour", "07:00"},
        {"calendar_end_hour", "19:00"},
        {"quarter_shift_days", 14},
        {"office_hours", QJsonArray{oh("08:00", "12:00", "Mo,Di,Mi,Do,Fr", 2), oh("15:00", "18:00", "Mo,Di,Do", 3)}},
        {"weekly_assignments", QJsonObject()},
        {"closed_day_color", "#ffcccc"},
        {"office_hours_color", "#90EE90"},
        {"enable_closed_days", true},
        {"closed_periods", QJsonArray{QJsonObject{{"start", QDate(year, 12, 27).toString(Qt::ISODate)},
                                                  {"end", QDate(year, 12, 31).toString(Qt::ISODate)},
                                                  {"description", "Praxis geschlossen"}}}},
        {"max_vacation_days", QJsonObject{{"admin", 30}, {"arzt", 30}, {"krueger", 28}, {"mfa", 30}, {"helfer", 26}}},
        {"appointment_templates", QJsonArray{QJsonObject{{"title", "Blutabnahme"}, {"duration", 15}, {"description", ""}},
                                             QJsonObject{{"title", "Check-up"}, {"duration", 30}, {"description", ""}}}},
        {"home_visit_slots",
         QJsonArray{QJsonObject{{"start", "12:00"}, {"end", "14:00"}, {"days", "Mo,Di,Mi,Do,Fr"},
                                {"doctor_id", QJsonValue()}, {"doctor_name", ""}},
                    QJsonObject{{"start", "16:00"}, {"end", "18:00"}, {"days", "Di,Do"}, {"doctor_id", 3},
                                {"doctor_name", "Krüger"}}}}};
}

} // namespace

// The movable holidays are worked out for the asked year, so the feed works for other years as
// well as the current one.
QByteArray holidayFeedBw(int year)
{
    QByteArray out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Praxis Lindenhof//Demo Feiertage//DE\r\n";
    for (const auto& [day, name] : holidays_bw(year)) {
        out += "BEGIN:VEVENT\r\nUID:" + day.toString(QStringLiteral("yyyyMMdd")).toUtf8() + "-bw@demo\r\n";
        out += "DTSTART;VALUE=DATE:" + day.toString(QStringLiteral("yyyyMMdd")).toUtf8() + "\r\n";
        // The end of an all-day event is the first day after it in iCalendar, so a single day ends
        // on the next date.
        out += "DTEND;VALUE=DATE:" + day.addDays(1).toString(QStringLiteral("yyyyMMdd")).toUtf8() + "\r\n";
        out += "SUMMARY:" + name.toUtf8() + "\r\nDESCRIPTION:Gesetzlicher Feiertag in Baden-Württemberg\r\nEND:VEVENT\r\n";
    }
    return out + "END:VCALENDAR\r\n";
}

void addCalendarRoutes(FakeServer& server, const QJsonArray& users, const CalendarHooks& hooks)
{
    // Shared by the handlers through copies of the pointer. The server itself is held by address
    // and must outlive its routes.
    auto state = std::make_shared<CalendarState>();
    state->fixed_today = hooks.today;
    state->home_visits = hooks.home_visits;
    state->clock = hooks.now;
    // Copied once: users added to the practice later are not known to this calendar.
    for (const QJsonValue& v : users) {
        const QJsonObject u = v.toObject();
        state->users.insert(text(u, "username"), u);
        state->user_order.append(text(u, "username"));
        state->name_by_id.insert(id_of(u), text(u, "username"));
    }
    // Comes after the fixed day is set, since the seeded dates are counted from it, and before
    // keepState() is given the function that replaces the entries.
    seed(*state);
    keepState(
        server, QStringLiteral("calendar"),
        [state, &server]() -> QJsonValue {
            QMutexLocker lock(&state->mutex);
            // The demo's own feeds by the placeholder: the next start may have another port.
            QJsonArray icals;
            for (const QJsonValue& v : std::as_const(state->icals)) {
                QJsonObject c = v.toObject();
                // The reverse of resolve_icals(), done on a copy so the running demo keeps its
                // real addresses.
                if (const QString url = text(c, "url"); url.startsWith(server.baseUrl()))
                    c.insert(QStringLiteral("url"), kDemoBase + url.mid(server.baseUrl().size()));
                icals.append(c);
            }
            // Settings nobody has used yet are kept as null, so the next start seeds them again
            // for its own year.
            return QJsonObject{{"entries", keep::of(state->entries)},
                               {"icals", icals},
                               {"settings", state->settings_seeded ? QJsonValue(state->settings) : QJsonValue()},
                               {"next", state->next_id},
                               {"next_ical", state->next_ical}};
        },
        [state](const QJsonValue& v) {
            QMutexLocker lock(&state->mutex);
            state->entries = keep::list(v["entries"]);
            state->icals = v["icals"].toArray();
            // Loaded addresses hold the placeholder again and have to be resolved for this start.
            state->icals_resolved = false;
            if (v["settings"].isObject()) {
                state->settings = v["settings"].toObject();
                state->settings_seeded = true;
            }
            // Without a kept number the current counter goes on.
            state->next_id = v["next"].toInteger(state->next_id);
            state->next_ical = v["next_ical"].toInteger(state->next_ical);
        });
    // Callers run this before they take the lock, so that the hook's code does not run while the
    // calendar is locked.
    const auto visits = [state] { return state->home_visits ? state->home_visits() : QList<QJsonObject>(); };
    FakeServer* srv = &server;

    // The practice's calendar record, kept in memory: administrators and
    // doctors write it (the page and the week planning), a PATCH merges the
    // keys sent, a POST replaces it.
    const auto record = [srv, state]() -> QJsonObject& {
        // Returns a reference into the state, so the caller must hold the lock for as long as it
        // uses the record.
        if (!state->settings_seeded) {
            state->settings = seeded_settings(*srv, state->today().year());
            state->settings_seeded = true;
        }
        return state->settings;
    };
    server.on("GET", "settings/calendar/1", [state, record](const RecordedRequest&) {
              QMutexLocker lock(&state->mutex);
              return versioned(record());
          })
        .requireAuth();
    const auto store = [srv, state, record](const RecordedRequest& req, bool merge) {
        if (!approver(*state, srv->authorizedUser(req)))
            return Reply::error(403, "Die Kalender-Einstellungen ändern Administratoren und Ärzte.");
        if (!req.jsonValid || !req.json.isObject())
            return Reply::error(422, "Ungültige Einstellungen.");
        QMutexLocker lock(&state->mutex);
        QJsonObject& r = record();
        // Checked under the same lock as the write, so no other change can slip in between the
        // comparison and the storing.
        if (const auto stale = staleWrite(req, r))
            return *stale;
        if (!merge)
            r = QJsonObject();
        const QJsonObject body = req.jsonObject();
        // Merges at the top level only: sending max_vacation_days with one user replaces the days
        // of all users.
        for (auto it = body.begin(); it != body.end(); ++it)
            r.insert(it.key(), it.value());
        // Set last, so neither an emptied record nor an id in the request changes it.
        r.insert(QStringLiteral("id"), 1);
        return versioned(r, merge ? 200 : 201);
    };
    server.on("PATCH", "settings/calendar/1", [store](const RecordedRequest& req) { return store(req, true); }).requireAuth();
    server.on("POST", "settings/calendar", [store](const RecordedRequest& req) { return store(req, false); }).requireAuth();

    // The public holiday feed, as the federal state's export serves it: no login.
    server.onRegex("GET", "exports/feiertage/([0-9]{4})/de/([a-z-]+)", [](const RecordedRequest& req) {
        // The captures count from 0 here: first the year, then the state. Both the short and the
        // long name lead to the same feed.
        if (req.captures.value(1) != QLatin1String("bw") && req.captures.value(1) != QLatin1String("baden-wuerttemberg"))
            return Reply::error(404, "Unbekanntes Bundesland");
        return Reply::raw(holidayFeedBw(req.captures.value(0).toInt()), "text/calendar; charset=utf-8");
    });
    // The quality circle's own feed, which the seeded subscription names: no login.
    server.on("GET", "exports/kalender/qualitaetszirkel.ics", [state](const RecordedRequest&) {
        return Reply::raw(circle_feed(state->today().year()), "text/calendar; charset=utf-8");
    });

    const auto list = [srv, state](const RecordedRequest& req) {
        const QString me = srv->authorizedUser(req);
        // Must come before the lock below, because it takes the lock itself and may call this
        // server for a feed.
        sync_icals(*state, *srv);
        // A missing or unreadable limit leaves that side open, so a request without either gets
        // all entries.
        const QDate from = QDate::fromString(req.queryValue("start").left(10), Qt::ISODate);
        const QDate to = QDate::fromString(req.queryValue("end").left(10), Qt::ISODate);
        QMutexLocker lock(&state->mutex);
        QJsonArray out;
        for (const QJsonObject& e : std::as_const(state->entries)) {
            // Compared by whole days, so an entry that merely touches the first or last day is
            // included. Entries with unreadable times are not filtered out.
            const auto s = read_time(e.value(QStringLiteral("start_date")));
            const auto t = read_time(e.value(QStringLiteral("end_date")));
            if (from.isValid() && t && t->date() < from)
                continue;
            if (to.isValid() && s && s->date() > to)
                continue;
            out.append(as_seen_by(e, me));
        }
        return Reply::json(out);
    };
    server.on("GET", "calendar/appointments", list).requireAuth();
    server.on("GET", "calendar/appointments/", list).requireAuth();
    // The dashboard's day list: the same entries with the clock time of their start.
    server.on("GET", "appointments/all", [list](const RecordedRequest& req) {
              // Calls the list handler and takes its reply apart again, so the filter and the
              // hiding of private entries hold here too.
              Reply r = list(req);
              QJsonArray out;
              for (const QJsonValue& v : QJsonDocument::fromJson(r.body).array()) {
                  QJsonObject e = v.toObject();
                  // Characters 11 to 15 of the start: "2025-03-04T09:00:00" gives "09:00"; a plain
                  // date gives an empty time.
                  e.insert(QStringLiteral("start_time"), e.value(QStringLiteral("start_date")).toString().mid(11, 5));
                  out.append(e);
              }
              return Reply::json(out);
          })
        .requireAuth();

    // One write: the record's checks, the conflicts unless forced, then stored.
    const auto write = [srv, state, record, visits](const RecordedRequest& req, qint64 id) {
        // Serves POST with id -1 and PATCH with the entry's id. The entry is put together on a
        // copy, and the stored one changes only after all checks have passed.
        const QString me = srv->authorizedUser(req);
        if (!req.jsonValid || !req.json.isObject())
            return Reply::error(422, "Ungültiger Eintrag.");
        const QList<QJsonObject> planned = visits();
        QMutexLocker lock(&state->mutex);
        // Points into the list, which stays valid because nothing is added or removed before it is
        // used for the last time.
        QJsonObject* old = nullptr;
        for (QJsonObject& e : state->entries)
            if (id_of(e) == id)
                old = &e;
        if (id >= 0 && !old)
            return Reply::error(404, "Termin nicht gefunden.");
        // Tested on the stored entry before the request's values are merged, so nobody gains the
        // right by sending another owner.
        if (old && !may_change(*state, *old, me))
            return Reply::error(403, "Diesen Termin dürfen Sie nicht ändern.");
        QJsonObject e = old ? *old : QJsonObject{{"description", ""}, {"is_private", false}, {"is_all_day", false},
                                                 {"is_vacation", false}, {"patient_number", ""}, {"patient_name", ""},
                                                 {"invited_users", QJsonArray()}, {"invited_groups", QJsonArray()},
                                                 {"user", me}, {"created_by", me}};
        const QJsonObject body = req.jsonObject();
        // Keys that are absent keep the stored value or the default.
        for (const QString& key : kWritten)
            if (body.contains(key))
                e.insert(key, body.value(key));
        const auto from = read_time(e.value(QStringLiteral("start_date")));
        const auto to = read_time(e.value(QStringLiteral("end_date")));
        // Checked after merging, so a change of the start alone is measured against the stored
        // end. Equal times are accepted.
        if (!from || !to || *to < *from)
            return Reply::error(422, "Beginn und Ende sind ungültig.");
        // An entry needs an owner: participants() and the conflict search go by it.
        if (text(e, "user").isEmpty())
            e.insert(QStringLiteral("user"), me);
        const bool vacation = e.value(QStringLiteral("is_vacation")).toBool();
        if (vacation && text(e, "user") != me && !approver(*state, me))
            return Reply::error(403, "Abwesenheiten anderer tragen Ärzte und Administratoren ein.");
        // Skips the conflict search alone; rights and times have been checked by now. The 409
        // reply lists what collides so the client can ask and send again.
        if (req.queryValue("force") != QLatin1String("true")) {
            const QJsonArray conflicts = conflicts_of(*state, record(), e, id, me, planned);
            if (!conflicts.isEmpty())
                return Reply::json(QJsonObject{{"detail", "Der Eintrag überschneidet sich mit anderen Einträgen."},
                                               {"conflicts", conflicts}},
                                   409);
        }
        // The status follows the person who saves, not the request. If someone who is no approver
        // changes an approved absence, it goes back to "Beantragt".
        if (vacation)
            e.insert(QStringLiteral("absence_status"), approver(*state, me) ? QStringLiteral("Genehmigt") : QStringLiteral("Beantragt"));
        else
            e.remove(QStringLiteral("absence_status"));
        if (old) {
            *old = e;
            return Reply::json(e);
        }
        // Numbered only after all checks, so refused entries use up no id.
        e.insert(QStringLiteral("id"), state->next_id++);
        state->entries.append(e);
        return Reply::json(e, 201);
    };
    server.on("POST", "calendar/appointments", [write](const RecordedRequest& req) { return write(req, -1); })
        .requireAuth();
    server.onRegex("PATCH", "calendar/appointments/([0-9]+)", [write](const RecordedRequest& req) {
              return write(req, req.captures.value(0).toLongLong());
          })
        .requireAuth();
    server.onRegex("DELETE", "calendar/appointments/([0-9]+)", [srv, state](const RecordedRequest& req) {
              const QString me = srv->authorizedUser(req);
              const qint64 id = req.captures.value(0).toLongLong();
              QMutexLocker lock(&state->mutex);
              for (int i = 0; i < state->entries.size(); ++i) {
                  if (id_of(state->entries.at(i)) != id)
                      continue;
                  if (!may_change(*state, state->entries.at(i), me))
                      return Reply::error(403, "Diesen Termin dürfen Sie nicht löschen.");
                  // Returns right after the removal, as the loop's index would no longer fit the
                  // shortened list.
                  state->entries.removeAt(i);
                  return Reply::empty(204);
              }
              return Reply::error(404, "Termin nicht gefunden.");
          })
        .requireAuth();
    server.onRegex("POST", "calendar/appointments/([0-9]+)/decision", [srv, state](const RecordedRequest& req) {
              const QString me = srv->authorizedUser(req);
              const QString status = req.jsonObject().value(QStringLiteral("status")).toString();
              // Only these two decisions exist; an absence cannot be set back to "Beantragt"
              // through this route.
              if (status != QLatin1String("Genehmigt") && status != QLatin1String("Abgelehnt"))
                  return Reply::error(422, "Entscheidung muss „Genehmigt“ oder „Abgelehnt“ sein.");
              QMutexLocker lock(&state->mutex);
              if (!approver(*state, me))
                  return Reply::error(403, "Über Anträge entscheiden Ärzte und Administratoren.");
              for (QJsonObject& e : state->entries) {
                  if (id_of(e) != req.captures.value(0).toLongLong())
                      continue;
                  if (!e.value(QStringLiteral("is_vacation")).toBool())
                      return Reply::error(422, "Der Eintrag ist keine Abwesenheit.");
                  // A declined absence stays in the list but no longer blocks time. A decision can
                  // be replaced by a later one.
                  e.insert(QStringLiteral("absence_status"), status);
                  return Reply::json(e);
              }
              return Reply::error(404, "Termin nicht gefunden.");
          })
        .requireAuth();
    server.on("GET", "calendar/absences", [srv, state, record](const RecordedRequest& req) {
              bool ok = false;
              const int year = req.queryValue("year").toInt(&ok);
              // Also bounds the work, since the report walks through the days of the year for each
              // office hour.
              if (!ok || year < 1900 || year > 2200)
                  return Reply::error(422, "Jahr fehlt oder ist ungültig.");
              const QString me = srv->authorizedUser(req);
              QMutexLocker lock(&state->mutex);
              return Reply::json(absence_report(*state, record(), me, year));
          })
        .requireAuth();

    const auto icals = [srv, state](const RecordedRequest& req) {
        const QString me = srv->authorizedUser(req);
        QMutexLocker lock(&state->mutex);
        // Done here too, because this list may be asked for before any entries are, and clients
        // should not see the placeholder.
        resolve_icals(*state, *srv);
        QJsonArray out;
        for (const QJsonValue& v : std::as_const(state->icals)) {
            const QJsonObject c = v.toObject();
            // Without the field a subscription counts as private and is shown to its own user
            // alone.
            if (c.value(QStringLiteral("is_private")).toBool(true) && text(c, "user") != me)
                continue;
            out.append(c);
        }
        return Reply::json(out);
    };
    server.on("GET", "calendar/icals", icals).requireAuth();
    server.on("GET", "calendar/icals/", icals).requireAuth();
    server.on("POST", "calendar/icals", [srv, state](const RecordedRequest& req) {
              QJsonObject c = req.jsonObject();
              const QString url = text(c, "url").trimmed();
              if (text(c, "name").trimmed().isEmpty() || !(url.startsWith("https://") || url.startsWith("http://")
                                                             || url.startsWith("webcal://")))
                  return Reply::error(422, "Name und Adresse (http, https oder webcal) sind erforderlich.");
              const int interval = c.value(QStringLiteral("sync_interval_minutes")).toInt();
              // An hour, a day or a week in minutes; a missing value reads as 0 and is refused.
              if (interval != 60 && interval != 1440 && interval != 10080)
                  return Reply::error(422, "Ungültiges Abgleich-Intervall.");
              // Read at once, as a practice server does: what is no calendar is
              // refused with the reason, before anything is stored.
              const FeedEvents feed = loadFeed(url);
              if (!feed.refusal.isEmpty())
                  return Reply::error(422, feed.refusal);
              {
                  // The block ends before store_feed(), which locks the same mutex.
                  QMutexLocker lock(&state->mutex);
                  c.insert(QStringLiteral("id"), state->next_ical++);
                  if (c.value(QStringLiteral("is_private")).toBool(true))
                      c.insert(QStringLiteral("user"), srv->authorizedUser(req));
                  state->icals.append(c);
                  // The feed has just been read, so the next listing need not fetch it again
                  // before the interval is over.
                  state->synced_at.insert(id_of(c), QDateTime::currentMSecsSinceEpoch());
              }
              store_feed(*state, c, feed);
              // store_feed() writes the note into the stored subscription; this copy is the one
              // sent back and needs it as well.
              if (const QString note = cutNote(feed); !note.isEmpty())
                  c.insert(QStringLiteral("sync_note"), note);
              return Reply::json(c, 201);
          })
        .requireAuth();


    server.on("GET", "calendar/free-slots", [srv, state, record, visits](const RecordedRequest& req) {
              QDate day = QDate::fromString(req.queryValue("start"), Qt::ISODate);
              if (!day.isValid())
                  return Reply::error(422, "Startdatum fehlt oder ist ungültig.");
              // Missing or unreadable numbers read as 0 and rise to the lower bound: 5 minutes, 1
              // day and 1 result.
              const int duration = std::clamp(req.queryValue("duration").toInt(), 5, 480);
              const int days = std::clamp(req.queryValue("days").toInt(), 1, 60);
              const int limit = std::clamp(req.queryValue("limit").toInt(), 1, 200);
              const bool home = req.queryValue("kind") == QLatin1String("home_visit");
              QString user = req.queryValue("user").trimmed();
              if (user.isEmpty())
                  user = srv->authorizedUser(req);
              const QList<QJsonObject> planned = visits();
              QMutexLocker lock(&state->mutex);
              // Refused here, since an unknown user would be named in no office hour and so be
              // offered all of them.
              if (!state->users.contains(user))
                  return Reply::error(422, "Diesen Kalender gibt es nicht.");
              const QJsonObject& settings = record();
              bool shifted = false;
              // Concerns patient appointments only; ignore_quarter lets the caller search the
              // running quarter all the same.
              if (req.hasQuery("patient_number") && req.queryValue("ignore_quarter") != QLatin1String("true")) {
                  const int shift = settings.value(QStringLiteral("quarter_shift_days")).toInt(14);
                  // The first month of the quarter plus three months minus a day: May gives (4 /
                  // 3) * 3 + 1 = 4, so 1 April leads to 30 June.
                  const QDate quarter_end = QDate(day.year(), ((day.month() - 1) / 3) * 3 + 1, 1).addMonths(3).addDays(-1);
                  // With 14 days, a search from 16 June is exactly 14 days away and stays; from 17
                  // June it is 13 and moves to 1 July.
                  if (day.daysTo(quarter_end) < shift) {
                      day = quarter_end.addDays(1);
                      shifted = true;
                  }
              }
              QJsonObject reply{{"slots", free_slots(*state, settings, user, day, days, duration, limit, home, planned)},
                                {"quarter_shifted", shifted}};
              if (shifted)
                  reply.insert("hint", "Das Quartal endet bald: die Suche beginnt im nächsten Quartal.");
              return Reply::json(reply);
          })
        .requireAuth();
}

} // namespace quendal::demo
