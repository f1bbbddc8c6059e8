#include "tools/demo_server/demo_calendar.h"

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

struct CalendarState {
    QMutex mutex;
    QList<QJsonObject> entries;
    QJsonArray icals;
    qint64 next_id = 1;
    qint64 next_ical = 1;
    QHash<QString, QJsonObject> users; // by user name
    QHash<qint64, QString> name_by_id;
    QJsonObject settings; // settings/calendar/1
    bool settings_seeded = false;
};

QString text(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isDouble() ? QString::number(v.toVariant().toLongLong()) : v.toString();
}

QString iso(const QDate& d, const char* time)
{
    return d.toString(Qt::ISODate) + QLatin1Char('T') + QLatin1String(time);
}

std::optional<QDateTime> read_time(const QJsonValue& v)
{
    QString t = v.toString().trimmed();
    if (t.size() == 10)
        t += QStringLiteral("T00:00:00");
    t = t.left(19);
    const QDateTime d = QDateTime::fromString(t, QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    if (!d.isValid())
        return std::nullopt;
    return QDateTime(d.date(), d.time(), Qt::UTC);
}

qint64 id_of(const QJsonObject& o)
{
    return o.value(QStringLiteral("id")).toVariant().toLongLong();
}

bool approver(const CalendarState& s, const QString& user)
{
    const QString role = s.users.value(user).value(QStringLiteral("role")).toString().trimmed().toLower();
    return role == QLatin1String("admin") || role == QLatin1String("arzt");
}

QSet<QString> participants(const CalendarState& s, const QJsonObject& e)
{
    QSet<QString> out{text(e, "user")};
    if (!e.value(QStringLiteral("is_vacation")).toBool())
        for (const QJsonValue& id : e.value(QStringLiteral("invited_users")).toArray())
            if (const QString n = s.name_by_id.value(id.toVariant().toLongLong()); !n.isEmpty())
                out.insert(n);
    return out;
}

QString kind_of(const QJsonObject& e)
{
    if (e.value(QStringLiteral("is_vacation")).toBool())
        return QStringLiteral("absence");
    if (!text(e, "patient_number").isEmpty())
        return QStringLiteral("patient");
    return QStringLiteral("appointment");
}

// The entries that share a participant and a stretch of time with `e`.
QJsonArray conflicts_of(const CalendarState& s, const QJsonObject& e, qint64 self)
{
    QJsonArray out;
    const auto from = read_time(e.value(QStringLiteral("start_date")));
    const auto to = read_time(e.value(QStringLiteral("end_date")));
    if (!from || !to)
        return out;
    const QSet<QString> who = participants(s, e);
    for (const QJsonObject& o : s.entries) {
        if (id_of(o) == self || text(o, "absence_status") == QLatin1String("Abgelehnt"))
            continue;
        const auto of = read_time(o.value(QStringLiteral("start_date")));
        const auto ot = read_time(o.value(QStringLiteral("end_date")));
        if (!of || !ot || !(*of < *to && *from < *ot))
            continue;
        // An absence collides with the absences of the same person only.
        if (e.value(QStringLiteral("is_vacation")).toBool() != o.value(QStringLiteral("is_vacation")).toBool()
            && e.value(QStringLiteral("is_vacation")).toBool())
            continue;
        if (!participants(s, o).intersects(who))
            continue;
        out.append(QJsonObject{{"kind", kind_of(o)},
                               {"title", o.value(QStringLiteral("title"))},
                               {"start", o.value(QStringLiteral("start_date"))},
                               {"end", o.value(QStringLiteral("end_date"))},
                               {"user", o.value(QStringLiteral("user"))}});
    }
    return out;
}

// What the asking user sees of an entry: another user's private one reads "Gebucht".
QJsonObject as_seen_by(const QJsonObject& e, const QString& user)
{
    if (!e.value(QStringLiteral("is_private")).toBool() || text(e, "user") == user)
        return e;
    QJsonObject out = e;
    out.insert(QStringLiteral("title"), QStringLiteral("Gebucht"));
    out.insert(QStringLiteral("description"), QString());
    out.insert(QStringLiteral("patient_number"), QString());
    out.insert(QStringLiteral("patient_name"), QString());
    return out;
}

bool may_change(const CalendarState& s, const QJsonObject& e, const QString& user)
{
    if (e.contains(QStringLiteral("ical_id")) && !e.value(QStringLiteral("ical_id")).isNull())
        return false;
    if (text(e, "user") == user || text(e, "created_by") == user || approver(s, user))
        return true;
    return !text(e, "patient_number").isEmpty() && !e.value(QStringLiteral("is_private")).toBool();
}

// Easter Sunday (Gauss, Gregorian calendar).
QDate easter(int y)
{
    const int a = y % 19, b = y / 100, c = y % 100, d = b / 4, e = b % 4, f = (b + 8) / 25, g = (b - f + 1) / 3;
    const int h = (19 * a + b - d - g + 15) % 30, i = c / 4, k = c % 4, l = (32 + 2 * e + 2 * i - h - k) % 7;
    const int m = (a + 11 * h + 22 * l) / 451;
    const int month = (h + l - 7 * m + 114) / 31, day = (h + l - 7 * m + 114) % 31 + 1;
    return QDate(y, month, day);
}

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

int workdays(const QDate& from, const QDate& to, int year)
{
    QSet<QDate> free;
    for (const auto& [d, name] : holidays_bw(year))
        free.insert(d);
    int n = 0;
    for (QDate d = std::max(from, QDate(year, 1, 1)); d <= to && d.year() == year; d = d.addDays(1))
        n += d.dayOfWeek() <= 5 && !free.contains(d);
    return n;
}

QJsonObject absence_report(const CalendarState& s, const QString& asking, int year)
{
    const bool can = approver(s, asking);
    QJsonArray users;
    for (const QJsonObject& u : s.users) {
        const QString name = text(u, "username");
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
            if (!from || !to || from->date().year() > year || to->date().year() < year)
                continue;
            QJsonObject entry = e;
            const int days = workdays(from->date(), to->date(), year);
            entry.insert(QStringLiteral("workdays"), days);
            entries.append(entry);
            const QString type = text(e, "vacation_type").isEmpty() ? QStringLiteral("Urlaub") : text(e, "vacation_type");
            const QString status = text(e, "absence_status");
            if (type == QLatin1String("Urlaub")) {
                if (status == QLatin1String("Beantragt"))
                    requested += days;
                else if (status != QLatin1String("Abgelehnt"))
                    taken += days;
            } else if (status != QLatin1String("Abgelehnt")) {
                by_type.insert(type, by_type.value(type).toDouble() + days);
            }
        }
        const QString display = (text(u, "prename") + QLatin1Char(' ') + text(u, "name")).trimmed();
        users.append(QJsonObject{{"user", name},
                                 {"name", display.isEmpty() ? name : display},
                                 {"entries", entries},
                                 {"entitlement", 30},
                                 {"taken", taken},
                                 {"requested", requested},
                                 {"remaining", 30 - taken - requested},
                                 {"by_type", by_type}});
    }
    return QJsonObject{{"year", year}, {"can_approve", can}, {"holidays_loaded", true}, {"users", users},
                       {"uncovered", QJsonArray()}, {"overlaps", QJsonArray()}};
}

void seed(CalendarState& s)
{
    const QDate today = QDate::currentDate();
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
        if (!e.contains(QStringLiteral("created_by")))
            e.insert(QStringLiteral("created_by"), e.value(QStringLiteral("user")));
        s.entries.append(e);
    };
    // Dr. Krüger is away from tomorrow for a week.
    add({{"title", "Urlaub"}, {"is_vacation", true}, {"is_all_day", true}, {"vacation_type", "Urlaub"},
         {"absence_status", "Genehmigt"}, {"user", "krueger"},
         {"start_date", iso(today.addDays(1), "00:00:00")}, {"end_date", iso(today.addDays(7), "23:59:59")}});
    add({{"title", "Teambesprechung"}, {"description", "Dienstplan und Urlaubsplanung"}, {"user", "arzt"},
         {"invited_users", QJsonArray{3, 4, 5}},
         {"start_date", iso(today, "12:30:00")}, {"end_date", iso(today, "13:15:00")}});
    add({{"title", "Kontrolle"}, {"user", "arzt"}, {"patient_number", "1001"}, {"patient_name", "Müller, Anna"},
         {"created_by", "mfa"}, {"start_date", iso(today, "09:00:00")}, {"end_date", iso(today, "09:20:00")}});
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
    s.icals = QJsonArray{QJsonObject{{"id", s.next_ical++},
                                     {"name", "Schulferien BW"},
                                     {"url", "https://ferien.example/bw.ics"},
                                     {"is_private", false},
                                     {"user", QJsonValue()},
                                     {"sync_interval_minutes", 1440}}};
}

const QStringList kWritten = {"title", "description", "start_date", "end_date", "is_private", "is_all_day",
                              "is_vacation", "vacation_type", "user", "patient_number", "patient_name",
                              "invited_users", "invited_groups"};


// The record the demo starts with; the holiday feed is the demo's own.
QJsonObject seeded_settings(const FakeServer& srv)
{
    const auto oh = [](const char* start, const char* end, const char* days, int doctor) {
        return QJsonObject{{"start", start}, {"end", end}, {"days", days},
                           {"default_doctor_ids", QJsonArray{doctor}}, {"default_doctor_name", ""}};
    };
    const int year = QDate::currentDate().year();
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
        {"max_vacation_days", QJsonObject()},
        {"appointment_templates", QJsonArray{QJsonObject{{"title", "Blutabnahme"}, {"duration", 15}, {"description", ""}},
                                             QJsonObject{{"title", "Check-up"}, {"duration", 30}, {"description", ""}}}},
        {"home_visit_slots",
         QJsonArray{QJsonObject{{"start", "12:00"}, {"end", "14:00"}, {"days", "Mo,Di,Mi,Do,Fr"},
                                {"doctor_id", QJsonValue()}, {"doctor_name", ""}},
                    QJsonObject{{"start", "16:00"}, {"end", "18:00"}, {"days", "Di,Do"}, {"doctor_id", 3},
                                {"doctor_name", "Krüger"}}}}};
}

} // namespace

QByteArray holidayFeedBw(int year)
{
    QByteArray out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Praxis Lindenhof//Demo Feiertage//DE\r\n";
    for (const auto& [day, name] : holidays_bw(year)) {
        out += "BEGIN:VEVENT\r\nUID:" + day.toString(QStringLiteral("yyyyMMdd")).toUtf8() + "-bw@demo\r\n";
        out += "DTSTART;VALUE=DATE:" + day.toString(QStringLiteral("yyyyMMdd")).toUtf8() + "\r\n";
        out += "DTEND;VALUE=DATE:" + day.addDays(1).toString(QStringLiteral("yyyyMMdd")).toUtf8() + "\r\n";
        out += "SUMMARY:" + name.toUtf8() + "\r\nDESCRIPTION:Gesetzlicher Feiertag in Baden-Württemberg\r\nEND:VEVENT\r\n";
    }
    return out + "END:VCALENDAR\r\n";
}

void addCalendarRoutes(FakeServer& server, const QJsonArray& users)
{
    auto state = std::make_shared<CalendarState>();
    for (const QJsonValue& v : users) {
        const QJsonObject u = v.toObject();
        state->users.insert(text(u, "username"), u);
        state->name_by_id.insert(id_of(u), text(u, "username"));
    }
    seed(*state);
    FakeServer* srv = &server;

    // The practice's calendar record, kept in memory: administrators and
    // doctors write it (the page and the week planning), a PATCH merges the
    // keys sent, a POST replaces it.
    const auto record = [srv, state]() -> QJsonObject& {
        if (!state->settings_seeded) {
            state->settings = seeded_settings(*srv);
            state->settings_seeded = true;
        }
        return state->settings;
    };
    server.on("GET", "settings/calendar/1", [state, record](const RecordedRequest&) {
              QMutexLocker lock(&state->mutex);
              return Reply::json(record());
          })
        .requireAuth();
    const auto store = [srv, state, record](const RecordedRequest& req, bool merge) {
        if (!approver(*state, srv->authorizedUser(req)))
            return Reply::error(403, "Die Kalender-Einstellungen ändern Administratoren und Ärzte.");
        if (!req.jsonValid || !req.json.isObject())
            return Reply::error(422, "Ungültige Einstellungen.");
        QMutexLocker lock(&state->mutex);
        QJsonObject& r = record();
        if (!merge)
            r = QJsonObject();
        const QJsonObject body = req.jsonObject();
        for (auto it = body.begin(); it != body.end(); ++it)
            r.insert(it.key(), it.value());
        r.insert(QStringLiteral("id"), 1);
        return Reply::json(r, merge ? 200 : 201);
    };
    server.on("PATCH", "settings/calendar/1", [store](const RecordedRequest& req) { return store(req, true); }).requireAuth();
    server.on("POST", "settings/calendar", [store](const RecordedRequest& req) { return store(req, false); }).requireAuth();

    // The public holiday feed, as the federal state's export serves it: no login.
    server.onRegex("GET", "exports/feiertage/([0-9]{4})/de/([a-z-]+)", [](const RecordedRequest& req) {
        if (req.captures.value(1) != QLatin1String("bw") && req.captures.value(1) != QLatin1String("baden-wuerttemberg"))
            return Reply::error(404, "Unbekanntes Bundesland");
        return Reply::raw(holidayFeedBw(req.captures.value(0).toInt()), "text/calendar; charset=utf-8");
    });

    const auto list = [srv, state](const RecordedRequest& req) {
        const QString me = srv->authorizedUser(req);
        const QDate from = QDate::fromString(req.queryValue("start").left(10), Qt::ISODate);
        const QDate to = QDate::fromString(req.queryValue("end").left(10), Qt::ISODate);
        QMutexLocker lock(&state->mutex);
        QJsonArray out;
        for (const QJsonObject& e : std::as_const(state->entries)) {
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
              Reply r = list(req);
              QJsonArray out;
              for (const QJsonValue& v : QJsonDocument::fromJson(r.body).array()) {
                  QJsonObject e = v.toObject();
                  e.insert(QStringLiteral("start_time"), e.value(QStringLiteral("start_date")).toString().mid(11, 5));
                  out.append(e);
              }
              return Reply::json(out);
          })
        .requireAuth();

    // One write: the record's checks, the conflicts unless forced, then stored.
    const auto write = [srv, state](const RecordedRequest& req, qint64 id) {
        const QString me = srv->authorizedUser(req);
        if (!req.jsonValid || !req.json.isObject())
            return Reply::error(422, "Ungültiger Eintrag.");
        QMutexLocker lock(&state->mutex);
        QJsonObject* old = nullptr;
        for (QJsonObject& e : state->entries)
            if (id_of(e) == id)
                old = &e;
        if (id >= 0 && !old)
            return Reply::error(404, "Termin nicht gefunden.");
        if (old && !may_change(*state, *old, me))
            return Reply::error(403, "Diesen Termin dürfen Sie nicht ändern.");
        QJsonObject e = old ? *old : QJsonObject{{"description", ""}, {"is_private", false}, {"is_all_day", false},
                                                 {"is_vacation", false}, {"patient_number", ""}, {"patient_name", ""},
                                                 {"invited_users", QJsonArray()}, {"invited_groups", QJsonArray()},
                                                 {"user", me}, {"created_by", me}};
        const QJsonObject body = req.jsonObject();
        for (const QString& key : kWritten)
            if (body.contains(key))
                e.insert(key, body.value(key));
        const auto from = read_time(e.value(QStringLiteral("start_date")));
        const auto to = read_time(e.value(QStringLiteral("end_date")));
        if (!from || !to || *to < *from)
            return Reply::error(422, "Beginn und Ende sind ungültig.");
        if (text(e, "user").isEmpty())
            e.insert(QStringLiteral("user"), me);
        const bool vacation = e.value(QStringLiteral("is_vacation")).toBool();
        if (vacation && text(e, "user") != me && !approver(*state, me))
            return Reply::error(403, "Abwesenheiten anderer tragen Ärzte und Administratoren ein.");
        if (req.queryValue("force") != QLatin1String("true")) {
            const QJsonArray conflicts = conflicts_of(*state, e, id);
            if (!conflicts.isEmpty())
                return Reply::json(QJsonObject{{"detail", "Der Eintrag überschneidet sich mit anderen Einträgen."},
                                               {"conflicts", conflicts}},
                                   409);
        }
        if (vacation)
            e.insert(QStringLiteral("absence_status"), approver(*state, me) ? QStringLiteral("Genehmigt") : QStringLiteral("Beantragt"));
        else
            e.remove(QStringLiteral("absence_status"));
        if (old) {
            *old = e;
            return Reply::json(e);
        }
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
                  state->entries.removeAt(i);
                  return Reply::empty(204);
              }
              return Reply::error(404, "Termin nicht gefunden.");
          })
        .requireAuth();
    server.onRegex("POST", "calendar/appointments/([0-9]+)/decision", [srv, state](const RecordedRequest& req) {
              const QString me = srv->authorizedUser(req);
              const QString status = req.jsonObject().value(QStringLiteral("status")).toString();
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
                  e.insert(QStringLiteral("absence_status"), status);
                  return Reply::json(e);
              }
              return Reply::error(404, "Termin nicht gefunden.");
          })
        .requireAuth();
    server.on("GET", "calendar/absences", [srv, state](const RecordedRequest& req) {
              bool ok = false;
              const int year = req.queryValue("year").toInt(&ok);
              if (!ok || year < 1900 || year > 2200)
                  return Reply::error(422, "Jahr fehlt oder ist ungültig.");
              const QString me = srv->authorizedUser(req);
              QMutexLocker lock(&state->mutex);
              return Reply::json(absence_report(*state, me, year));
          })
        .requireAuth();

    const auto icals = [srv, state](const RecordedRequest& req) {
        const QString me = srv->authorizedUser(req);
        QMutexLocker lock(&state->mutex);
        QJsonArray out;
        for (const QJsonValue& v : std::as_const(state->icals)) {
            const QJsonObject c = v.toObject();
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
              if (interval != 60 && interval != 1440 && interval != 10080)
                  return Reply::error(422, "Ungültiges Abgleich-Intervall.");
              QMutexLocker lock(&state->mutex);
              c.insert(QStringLiteral("id"), state->next_ical++);
              if (c.value(QStringLiteral("is_private")).toBool(true))
                  c.insert(QStringLiteral("user"), srv->authorizedUser(req));
              state->icals.append(c);
              return Reply::json(c, 201);
          })
        .requireAuth();


    server.on("GET", "calendar/free-slots", [](const RecordedRequest& req) {
              QDate day = QDate::fromString(req.queryValue("start"), Qt::ISODate);
              if (!day.isValid())
                  return Reply::error(422, "Startdatum fehlt oder ist ungültig.");
              const int duration = std::clamp(req.queryValue("duration").toInt(), 5, 480);
              const int days = std::clamp(req.queryValue("days").toInt(), 1, 60);
              const int limit = std::clamp(req.queryValue("limit").toInt(), 1, 200);
              const bool home = req.queryValue("kind") == QLatin1String("home_visit");
              bool shifted = false;
              if (req.hasQuery("patient_number") && req.queryValue("ignore_quarter") != QLatin1String("true")) {
                  const QDate quarter_end = QDate(day.year(), ((day.month() - 1) / 3) * 3 + 1, 1).addMonths(3).addDays(-1);
                  if (day.daysTo(quarter_end) < 14) {
                      day = quarter_end.addDays(1);
                      shifted = true;
                  }
              }
              QJsonArray slots;
              const QTime from = home ? QTime(12, 0) : QTime(8, 0);
              const QTime to = home ? QTime(14, 0) : QTime(12, 0);
              for (int d = 0; d < days && slots.size() < limit; ++d) {
                  const QDate date = day.addDays(d);
                  if (date.dayOfWeek() > 5)
                      continue;
                  // Every other time is already booked in the demo.
                  int n = 0;
                  for (QTime t = from; t.addSecs(duration * 60) <= to && t >= from && slots.size() < limit;
                       t = t.addSecs(duration * 60), ++n) {
                      if ((n + d) % 2)
                          continue;
                      const QDateTime start(date, t, Qt::UTC);
                      slots.append(QJsonObject{{"start", start.toString("yyyy-MM-ddTHH:mm:ss")},
                                               {"end", start.addSecs(duration * 60).toString("yyyy-MM-ddTHH:mm:ss")}});
                  }
              }
              QJsonObject reply{{"slots", slots}, {"quarter_shifted", shifted}};
              if (shifted)
                  reply.insert("hint", "Das Quartal endet bald: die Suche beginnt im nächsten Quartal.");
              return Reply::json(reply);
          })
        .requireAuth();
}

} // namespace quendal::demo
