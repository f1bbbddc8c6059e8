/*
 * Serves the administration part of a demo server from memory: patient groups, colour tags, the
 * access log with its CSV export and retention setting, and a fixed health report. addAdminRoutes
 * creates one AdminState, seeds it and shares it between the request handlers and the pair of
 * functions that save and restore it; its mutex guards each access. The colour tags themselves are
 * held elsewhere and reached through hooks.with_tags, with just their id counter kept here.
 * Handlers under "admin/" check the caller's role themselves and answer 403 before they touch any
 * data.
 */
#include "tools/demo_server/demo_admin.h"
#include "tools/demo_server/demo_store.h"

#include <QDateTime>
#include <QJsonObject>
#include <QMutex>
#include <QRegularExpression>

#include <memory>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// The mutex covers all the other fields. Handlers hold the object through a shared_ptr, so it
// lives as long as a handler that uses it.
struct AdminState {
    QMutex mutex;
    QJsonArray groups;
    // The seeded group has id 1, so the first one created gets 2. The counter only moves forward
    // on creation, so a deleted group's id is not handed out again.
    int next_group = 2;
    int next_tag = 100;
    // Reported with each page of the log and changed by the PUT route, which accepts 180 to 3650.
    int retention_days = 730;
    QList<QJsonObject> log; // newest first
};

// Goes from the request to the user and from there to the role in the user's record. Case does not
// matter, so "Admin" counts as well; a record without a role gives an empty text and so false.
bool demo_admin_is_admin(FakeServer& server, const RecordedRequest& req)
{
    return server.userRecord(server.authorizedUser(req)).value("role").toString().toLower() == QLatin1String("admin");
}

// A text as the server keeps it: trimmed, an empty one as null.
QJsonValue optional_text(const QJsonValue& v)
{
    // A missing value or one that is not a string reads as an empty text and ends up as null too:
    // " a " becomes "a", while "  " and 5 become null.
    const QString t = v.toString().trimmed();
    return t.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(t);
}

// Builds the group from a fixed set of keys, so unknown keys in the body are dropped. The id comes
// from the caller, and one sent in the body has no effect. An empty name stays an empty string,
// unlike the optional texts.
QJsonObject group_from(const QJsonObject& body, int id)
{
    return QJsonObject{{"id", id},
                       {"name", body.value("name").toString().trimmed()},
                       {"address", optional_text(body.value("address"))},
                       {"contact_person", optional_text(body.value("contact_person"))},
                       {"contact_phone", optional_text(body.value("contact_phone"))},
                       {"description", optional_text(body.value("description"))}};
}

// Reads the digits captured from the path. A missing capture or a number too large for int gives
// 0, an id the counters here do not hand out.
int id_of(const RecordedRequest& req)
{
    return req.captures.value(0).toInt();
}

// About three weeks of a practice's accesses, newest first, every 40 minutes
// during opening hours.
QList<QJsonObject> seed_log()
{
    struct Who {
        const char *user_name, *username;
    };
    static const Who who[] = {{"Dr. med. Thomas Berger", "arzt"}, {"Julia Schneider", "mfa"},
                              {"Dr. med. Sabine Krüger", "krueger"}, {"Petra Hoffmann", "admin"}};
    struct What {
        const char *category, *label, *action, *route;
    };
    static const What what[] = {{"akte", "Akte", "Akte angesehen", "/patientnum/%1"},
                                {"akte", "Akte", "Dokument geöffnet", "/patfile/%1_laborbefund.pdf"},
                                {"suche", "Suche", "Patientensuche", "/patpaged/Mül"},
                                {"eingang", "Eingang", "Dokument zugeordnet", "/patfiles/%1"},
                                {"akte", "Akte", "Karteikarte geändert", "/record/%1"},
                                {"datenaustausch", "Datenaustausch", "Export gestartet", "/aw/export"},
                                {"anmeldung", "Anmeldung", "Anmeldung", "/login"},
                                {"protokoll", "Protokoll", "Zugriffsprotokoll angesehen", "/admin/access-log"}};
    static const char* objects[] = {"Laborbefund 05.11.2024", "Arztbrief Kardiologie", "Müller", "Überweisung",
                                    "Eintrag Befund", "Patient %1", "", ""};
    QList<QJsonObject> out;
    // The loop steps back before it uses the time, so the newest possible entry is today at 17:00.
    QDateTime t(QDate::currentDate(), QTime(17, 40));
    // Runs until 320 entries are accepted, not for a fixed number of steps. A full working day
    // normally gives 18 entries, from 18:20 down to 07:00, so the log reaches back about 18
    // working days.
    for (int i = 0; out.size() < 320; ++i) {
        t = t.addSecs(-40 * 60);
        // Hours 7 to 18 count in full, and days 6 and 7 are Saturday and Sunday.
        if (t.time().hour() < 7 || t.time().hour() > 18 || t.date().dayOfWeek() > 5)
            continue;
        // Keeps entries out of the future: with the demo started at 10:00, today's newest entry is
        // from 09:40.
        if (t > QDateTime::currentDateTime())
            continue;
        // Counts accepted entries, so skipped times do not disturb the cycles below. For n = 5
        // that gives the user "mfa", the action "Export gestartet", patient 1001, the detail
        // "Patient 1001" and, as 5 % 37 is 5, a denied access with status 403.
        const int n = int(out.size());
        const Who& u = who[n % 4];
        const What& w = what[n % 8];
        // Sign-ins, log views and searches concern no single patient, so their number stays empty,
        // and so does a placeholder filled from it.
        const QString patnum = w.category == QLatin1String("anmeldung") || w.category == QLatin1String("protokoll")
                                       || w.category == QLatin1String("suche")
                                   ? QString()
                                   : QString::number(1001 + n % 5);
        const bool denied = n % 37 == 5;
        QJsonObject e{{"ts", t.toString(Qt::ISODate)},
                      {"user_name", QString::fromUtf8(u.user_name)},
                      {"username", QString::fromUtf8(u.username)},
                      {"patnum", patnum},
                      {"category", QString::fromUtf8(w.category)},
                      {"category_label", QString::fromUtf8(w.label)},
                      {"action", QString::fromUtf8(w.action)},
                      {"detail", QString::fromUtf8(objects[n % 8]).replace(QLatin1String("%1"), patnum)},
                      {"route", QString::fromUtf8(w.route).replace(QLatin1String("%1"), patnum)},
                      {"denied", denied},
                      {"ip", n % 11 == 3 ? "203.0.113.24" : "192.168.178.2" + QString::number(n % 4)}};
        // A denied entry has status 403. Of the others, those whose n is a multiple of 3 get no
        // status key at all, so a client also meets entries without one.
        if (denied)
            e.insert("status", 403);
        else if (n % 3)
            e.insert("status", 200);
        // The same condition picks the outside address above, so both have to change together:
        // entries 3, 14, 25 and so on came through the relay.
        if (n % 11 == 3)
            e.insert("via", "relay");
        out.append(e);
    }
    return out;
}

// An entry has to pass every filter that is given. The order of the log is kept, so the result is
// newest first as well. The caller holds the mutex while the list is read.
QList<QJsonObject> filtered(const QList<QJsonObject>& log, const RecordedRequest& req)
{
    const QString from = req.queryValue("date_from"), to = req.queryValue("date_to");
    QList<QJsonObject> out;
    for (const QJsonObject& e : log) {
        // The first ten characters of an ISO time are year, month and day with leading zeros, so
        // comparing them as text gives date order. Both ends of the range are included.
        const QString day = e.value("ts").toString().left(10);
        if ((!from.isEmpty() && day < from) || (!to.isEmpty() && day > to))
            continue;
        if (req.hasQuery("patnum") && e.value("patnum").toString() != req.queryValue("patnum"))
            continue;
        // Matches the login name exactly or any part of the display name without regard to case:
        // "mfa" finds one user by login, "dr." both users with that title.
        if (req.hasQuery("username") && e.value("username").toString() != req.queryValue("username")
            && !e.value("user_name").toString().contains(req.queryValue("username"), Qt::CaseInsensitive))
            continue;
        if (req.hasQuery("category") && e.value("category").toString() != req.queryValue("category"))
            continue;
        // Only the value "true" narrows the list; any other value keeps denied and allowed entries
        // alike.
        if (req.queryValue("denied") == QLatin1String("true") && !e.value("denied").toBool())
            continue;
        out.append(e);
    }
    return out;
}

// Quotes a field only when a semicolon, a quote or a line break would otherwise split it, and
// doubles the quotes inside: a;"b" becomes "a;""b""". It works on its own copy of the text.
QString csv_field(QString text)
{
    if (text.contains(QLatin1Char(';')) || text.contains(QLatin1Char('"')) || text.contains(QLatin1Char('\n')))
        text = QLatin1Char('"') + text.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
    return text;
}

// Apart from the timestamp the report is constant. The overall status and the summary are written
// by hand, not counted, so a changed check needs them adjusted: now 6 ok, 1 warning and 1 error
// make 8.
QJsonObject health_report()
{
    const auto c = [](const char* category, const char* name, const char* status, const char* detail) {
        return QJsonObject{{"category", QString::fromUtf8(category)}, {"name", QString::fromUtf8(name)},
                           {"status", QString::fromUtf8(status)}, {"detail", QString::fromUtf8(detail)}};
    };
    const QJsonArray checks{
        c("Datenbank", "Verbindung", "ok", "PostgreSQL antwortet in 3 ms."),
        c("Datenbank", "Größe", "ok", "4,2 GB von 200 GB belegt."),
        c("Speicher", "Dokumentenablage", "warning", "Noch 38 GB frei (12 %). Bitte bald erweitern."),
        c("Dienste", "Chat-Dienst", "ok", "Port 1235 erreichbar."),
        c("Dienste", "Fax-Dienst", "ok", "Letzter Abruf vor 2 Minuten."),
        c("Sicherung", "Letzte Sicherung", "error", "Die letzte vollständige Sicherung ist 9 Tage alt."),
        c("Sicherung", "Sicherungsziel", "ok", "NAS erreichbar."),
        c("Fernzugriff", "Relay", "ok", "Verbunden seit 07:02 Uhr.")};
    return QJsonObject{{"overall", "error"},
                       {"summary", QJsonObject{{"ok", 6}, {"warnings", 1}, {"errors", 1}, {"total", 8}}},
                       {"timestamp", QDateTime::currentDateTime().toString(Qt::ISODateWithMs)},
                       {"checks", checks}};
}

} // namespace

void addAdminRoutes(FakeServer& server, AdminDemoHooks hooks)
{
    auto state = std::make_shared<AdminState>();
    state->groups.append(QJsonObject{{"id", 1},
                                     {"name", "Seniorenheim Am Park"},
                                     {"address", "Parkweg 3, 50667 Köln"},
                                     {"contact_person", "Frau Neumann (Pflegedienstleitung)"},
                                     {"contact_phone", "0221 555310"},
                                     {"description", "Hausbesuche dienstags vormittags."}});
    // Groups and log are filled before the state is handed to keepState, so the demo has data even
    // when nothing is restored.
    state->log = seed_log();
    // Hands over two functions, one that turns the state into JSON and one that reads it back. The
    // keys must be the same in both. Saving the counters keeps restored ids from being given out a
    // second time.
    keepState(
        server, QStringLiteral("administration"),
        [state]() -> QJsonValue {
            QMutexLocker lock(&state->mutex);
            return QJsonObject{{"patient_groups", state->groups},
                               {"next_group", state->next_group},
                               {"next_tag", state->next_tag},
                               {"retention_days", state->retention_days},
                               {"access_log", keep::of(state->log)}};
        },
        [state](const QJsonValue& v) {
            QMutexLocker lock(&state->mutex);
            // Groups are replaced as a whole, so saved data without them gives an empty list. The
            // counters and the retention below keep their current value if the key is missing or
            // not a number.
            state->groups = v["patient_groups"].toArray();
            state->next_group = v["next_group"].toInt(state->next_group);
            state->next_tag = v["next_tag"].toInt(state->next_tag);
            state->retention_days = v["retention_days"].toInt(state->retention_days);
            state->log = keep::list(v["access_log"]);
        });
    // A plain pointer for the handlers that look up the caller's role. It stays valid because
    // those handlers answer requests to this same server.
    FakeServer* srv = &server;

    // ---- patient groups
    server.on("GET", "patient-groups", [state](const RecordedRequest&) {
              QMutexLocker lock(&state->mutex);
              return Reply::json(state->groups);
          })
        .requireAuth();
    // The name is checked before the lock is taken and before an id is drawn, so a refused request
    // uses up no number.
    server.on("POST", "patient-groups", [state](const RecordedRequest& req) {
              if (req.jsonObject().value("name").toString().trimmed().isEmpty())
                  return Reply::error(422, "Name fehlt");
              QMutexLocker lock(&state->mutex);
              const QJsonObject group = group_from(req.jsonObject(), state->next_group++);
              state->groups.append(group);
              // Answers with the group as stored, trimmed and with its new id, so the client need
              // not read the list again.
              return Reply::json(group, 201);
          })
        .requireAuth();
    server.onRegex("PATCH", "patient-groups/([0-9]+)", [state](const RecordedRequest& req) {
              // One lock covers search, merge and replacement, so no other request can move the
              // group to another index in between.
              QMutexLocker lock(&state->mutex);
              for (int i = 0; i < state->groups.size(); ++i)
                  if (state->groups.at(i).toObject().value("id").toInt() == id_of(req)) {
                      // PATCH sets the fields sent; the others stay.
                      QJsonObject merged = state->groups.at(i).toObject();
                      const QJsonObject sent = req.jsonObject();
                      for (auto it = sent.begin(); it != sent.end(); ++it)
                          merged.insert(it.key(), it.value());
                      // The merged object goes through group_from again, so the rules for new
                      // groups apply here too. Sending {"id": 9, "address": " "} to group 1 leaves
                      // the id at 1, sets the address to null and keeps the contact person.
                      const QJsonObject group = group_from(merged, id_of(req));
                      state->groups.replace(i, group);
                      return Reply::json(group);
                  }
              return Reply::error(404, "Gruppe nicht gefunden");
          })
        .requireAuth();
    server.onRegex("DELETE", "patient-groups/([0-9]+)", [state](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              for (int i = 0; i < state->groups.size(); ++i)
                  if (state->groups.at(i).toObject().value("id").toInt() == id_of(req)) {
                      // Returns right after the removal, as the later indexes have shifted.
                      // Deleting the same id again gives 404.
                      state->groups.removeAt(i);
                      return Reply::empty(204);
                  }
              return Reply::error(404, "Gruppe nicht gefunden");
          })
        .requireAuth();

    // ---- colour tags (the list itself is read in demodata)
    const auto tag_from = [](const QJsonObject& body, int id) {
        // Uses \z because $ would also match before a final line break and let such a text through
        // as a colour.
        static const QRegularExpression hex("^#[0-9a-fA-F]{6}\\z");
        // "#12ab9F" is kept as sent, while "red", "#fff" or a missing colour become "#888888".
        const QString color = body.value("color").toString();
        return QJsonObject{{"id", id},
                           {"name", body.value("name").toString().trimmed()},
                           {"color", hex.match(color).hasMatch() ? color : QStringLiteral("#888888")},
                           {"icon", optional_text(body.value("icon"))},
                           {"sort_order", body.value("sort_order").toInt()}};
    };
    server.on("POST", "color-tags", [state, hooks, tag_from](const RecordedRequest& req) {
              if (req.jsonObject().value("name").toString().trimmed().isEmpty())
                  return Reply::error(422, "Name fehlt");
              QJsonObject tag;
              {
                  // The lock is held just for drawing the id and is released before with_tags
                  // runs, so the state's mutex is not held while the hook does its own work.
                  QMutexLocker lock(&state->mutex);
                  tag = tag_from(req.jsonObject(), state->next_tag++);
              }
              hooks.with_tags([&tag](QJsonArray& tags, QHash<QString, QList<int>>&) { tags.append(tag); });
              return Reply::json(tag, 201);
          })
        .requireAuth();
    server.onRegex("PATCH", "color-tags/([0-9]+)", [hooks, tag_from](const RecordedRequest& req) {
              bool found = false;
              // The lambda sets found by reference and the reply reads it afterwards, so with_tags
              // has to run the function before it returns.
              hooks.with_tags([&](QJsonArray& tags, QHash<QString, QList<int>>&) {
                  for (int i = 0; i < tags.size(); ++i)
                      if (tags.at(i).toObject().value("id").toInt() == id_of(req)) {
                          // PATCH sets the fields sent; the others stay.
                          QJsonObject merged = tags.at(i).toObject();
                          const QJsonObject sent = req.jsonObject();
                          for (auto it = sent.begin(); it != sent.end(); ++it)
                              merged.insert(it.key(), it.value());
                          // Rebuilt by tag_from with the id from the path, so an id in the body
                          // has no effect and a malformed colour turns grey. The reply has no
                          // body, unlike that of a changed group.
                          tags.replace(i, tag_from(merged, id_of(req)));
                          found = true;
                      }
              });
              return found ? Reply::empty(204) : Reply::error(404, "Farbtag nicht gefunden");
          })
        .requireAuth();
    server.onRegex("DELETE", "color-tags/([0-9]+)", [hooks](const RecordedRequest& req) {
              bool found = false;
              hooks.with_tags([&](QJsonArray& tags, QHash<QString, QList<int>>& assigned) {
                  for (int i = 0; i < tags.size(); ++i)
                      if (tags.at(i).toObject().value("id").toInt() == id_of(req)) {
                          tags.removeAt(i);
                          found = true;
                          break;
                      }
                  // Takes the id out of every assignment list, so none keeps pointing at the
                  // deleted tag. removeAll also catches an id that is listed twice.
                  for (QList<int>& ids : assigned)
                      ids.removeAll(id_of(req));
              });
              return found ? Reply::empty(204) : Reply::error(404, "Farbtag nicht gefunden");
          })
        .requireAuth();

    // ---- access log
    server.on("GET", "admin/access-log", [state, srv](const RecordedRequest& req) {
              if (!demo_admin_is_admin(*srv, req))
                  return Reply::error(403, "Nur Administratoren sehen das Zugriffsprotokoll.");
              QMutexLocker lock(&state->mutex);
              // Filtered before paging, so total counts all hits and a client can tell how many
              // pages there are.
              const QList<QJsonObject> hits = filtered(state->log, req);
              // Negative offsets count as 0, and so does text that is not a number.
              const int offset = std::max(0, req.queryValue("offset").toInt());
              // 200 entries without a limit, otherwise 0 to 1000. A limit that is not a number
              // reads as 0 and gives an empty page with the right total.
              const int limit = req.hasQuery("limit") ? std::clamp(req.queryValue("limit").toInt(), 0, 1000) : 200;
              QJsonArray items;
              // The sum is taken in qsizetype, so an offset near the top of int cannot overflow.
              // With 320 hits, offset 300 and the default limit the loop ends at min(320, 500) and
              // gives 20 entries; offset 400 gives none.
              for (int i = offset; i < std::min<qsizetype>(hits.size(), qsizetype(offset) + limit); ++i)
                  items.append(hits.at(i));
              return Reply::json(QJsonObject{
                  {"items", items}, {"total", hits.size()}, {"retention_days", state->retention_days}});
          })
        .requireAuth();
    server.on("GET", "admin/access-log/export", [state, srv](const RecordedRequest& req) {
              if (!demo_admin_is_admin(*srv, req))
                  return Reply::error(403, "Nur Administratoren sehen das Zugriffsprotokoll.");
              // The export takes the same filters as the list but no offset or limit, so it holds
              // all hits.
              QMutexLocker lock(&state->mutex);
              QString csv = QStringLiteral("Zeitpunkt;Benutzer;Patient;Art;Tätigkeit;Objekt;Ergebnis;Von\r\n");
              for (const QJsonObject& e : filtered(state->log, req)) {
                  // The cells have to stay in the order of the header above, eight in each row.
                  QStringList cells{e.value("ts").toString(), e.value("user_name").toString(),
                                    e.value("patnum").toString(), e.value("category_label").toString(),
                                    e.value("action").toString(), e.value("detail").toString(),
                                    e.value("denied").toBool() ? "abgewiesen" : "ok", e.value("ip").toString()};
                  // Each cell is quoted before joining; afterwards the separators could no longer
                  // be told from semicolons in the text.
                  for (QString& c : cells)
                      c = csv_field(c);
                  csv += cells.join(QLatin1Char(';')) + QStringLiteral("\r\n");
              }
              // The leading bytes are the UTF-8 byte order mark, by which spreadsheet programs
              // recognise the encoding and show the umlauts properly.
              return Reply::raw("\xEF\xBB\xBF" + csv.toUtf8(), "text/csv; charset=utf-8");
          })
        .requireAuth();
    server.on("PUT", "admin/access-log/settings", [state, srv](const RecordedRequest& req) {
              if (!demo_admin_is_admin(*srv, req))
                  return Reply::error(403, "Nur Administratoren ändern die Aufbewahrung.");
              // A missing value, or one that is not a whole number, reads as 0 and so fails the
              // range check. 180 and 3650 themselves are accepted.
              const int days = req.jsonObject().value("retention_days").toInt();
              if (days < 180 || days > 3650)
                  return Reply::error(422, "Die Aufbewahrung liegt zwischen 180 und 3650 Tagen.");
              // Locked only once the value has passed, so a refused request leaves the setting as
              // it was.
              QMutexLocker lock(&state->mutex);
              state->retention_days = days;
              return Reply::json(QJsonObject{{"retention_days", days}});
          })
        .requireAuth();

    // ---- system status
    server.on("GET", "admin/health-check", [srv](const RecordedRequest& req) {
              if (!demo_admin_is_admin(*srv, req))
                  return Reply::error(403, "Nur für Administratoren.");
              // Built anew for each request and without the lock, as the report uses nothing from
              // the state.
              return Reply::json(health_report());
          })
        .requireAuth();
}

} // namespace quendal::demo
