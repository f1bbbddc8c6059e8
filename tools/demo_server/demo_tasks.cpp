/*
 * Keeps the demo's tasks in one TaskState, shared by the route handlers, the save and restore
 * functions and the status lookup handed back to the caller. Startup fills it with seeds, then
 * registers it with keepState and adds the routes. Writes pass through with_patient, which
 * rebuilds the embedded patient record before the task is stored, so the list is served straight
 * from the map. The mutex is not recursive and stays locked while POST and PATCH call
 * `patient_of`, so that function must not ask for a task's status.
 */
#include "tools/demo_server/demo_tasks.h"
#include "tools/demo_server/demo_store.h"

#include <QDateTime>
#include <QJsonArray>
#include <QMap>
#include <QMutex>

#include <memory>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// Reached through a shared_ptr that each lambda copies, so it lives as long as the last handler or
// lookup. The mutex guards both other fields.
struct TaskState {
    QMutex mutex;
    QMap<qint64, QJsonObject> tasks; // in id order, as the server lists them
    // The id the next POST gets. It starts above the seeds (501 to 510) and only grows at run
    // time, so a deleted task's id is not handed out again.
    qint64 next = 600;
};

// A local time without a zone, counted from the day the routes are added. On 10 March, in_days(-1,
// "12:00:00") gives "<year>-03-09T12:00:00", a deadline already past.
QString in_days(int days, const QString& time)
{
    return QDate::currentDate().addDays(days).toString(Qt::ISODate) + QLatin1Char('T') + time;
}

// Builds a task from defaults, then lays `more` over them, so a seed names just what differs: 505
// turns "Offen" into "In Bearbeitung" this way. Without a source, both `source` and `source_type`
// are left out rather than set to null.
QJsonObject seeded(qint64 id, const QString& title, const QString& description, const QString& source, const QJsonValue& source_id,
                   const QJsonValue& patnum, QJsonObject more = {})
{
    QJsonObject t{{"id", id},
                  {"title", title},
                  {"description", description},
                  {"status", "Offen"},
                  {"priority", "Mittel"},
                  {"created_by", 1},
                  {"deadline", QJsonValue()},
                  {"is_recurring", false},
                  {"recurrence_interval", QJsonValue()},
                  {"reminder_enabled", false},
                  {"assigned_users", QJsonArray{}},
                  {"assigned_groups", QJsonArray{}},
                  {"subtasks", QJsonArray{}},
                  {"patnum", patnum}};
    if (!source.isEmpty()) {
        t.insert("source", QJsonObject{{"type", source}, {"id", source_id}});
        t.insert("source_type", source);
    }
    for (auto it = more.begin(); it != more.end(); ++it)
        t.insert(it.key(), it.value());
    return t;
}

// A member as the server lists it: an id (number or digits) or a user name.
bool same_user(const QJsonValue& member, const QJsonObject& me)
{
    // An object stands for its `id`, so {"id": 2} is compared just like a plain 2.
    if (member.isObject())
        return same_user(member.toObject().value("id"), me);
    // Ids are compared as text, so the number 2 and the string "2" both fit a caller with id 2.
    // Null or a missing value becomes an empty text.
    const QString text = member.isDouble() ? QString::number(member.toInteger()) : member.toString().trimmed();
    // Without this, a missing `assigned_to` would equal the missing `username` of an empty caller
    // record.
    if (text.isEmpty())
        return false;
    return text == QString::number(me.value("id").toInteger()) || text == me.value("username").toString();
}

bool is_mine(const QJsonObject& t, const QJsonObject& me)
{
    const QJsonArray users = t.value("assigned_users").toArray();
    for (const QJsonValue& u : users)
        if (same_user(u, me))
            return true;
    if (same_user(t.value("assigned_to"), me))
        return true;
    // A maker's claim ends once users or groups are listed. Task 505, made by 4 with both lists
    // empty, is theirs; task 509, made by 2 for user 4, is listed for 4 and not for 2.
    return users.isEmpty() && t.value("assigned_groups").toArray().isEmpty() && same_user(t.value("created_by"), me);
}

// Compares without regard to case. Any other status, a missing one included, counts as closed.
bool is_open(const QJsonObject& t)
{
    const QString s = t.value("status").toString().toLower();
    return s == QLatin1String("offen") || s == QLatin1String("in bearbeitung");
}

} // namespace

TaskStatusOf addTaskRoutes(FakeServer& server, std::function<QJsonObject(const QString& patnum)> patient_of)
{
    auto state = std::make_shared<TaskState>();
    // Takes the task by value and returns the completed copy. The old `patient` goes first, so
    // neither one sent by a client nor one left from an earlier `patnum` survives. When
    // `patient_of` finds nobody, the task simply has no `patient`.
    const auto with_patient = [patient_of](QJsonObject t) {
        const QJsonValue patnum = t.value("patnum");
        t.remove("patient");
        if (!patnum.isNull() && !patnum.isUndefined()) {
            // By way of a variant, a patient number may be a JSON number or a string: 1001 and
            // "1001" look up the same patient.
            const QJsonObject p = patient_of(patnum.toVariant().toString());
            if (!p.isEmpty())
                t.insert("patient", QJsonObject{{"patnum", p.value("patnum")}, {"name", p.value("name")},
                                                {"prename", p.value("prename")}, {"birthday", p.value("birthday")}});
        }
        return t;
    };
    const QList<QJsonObject> seeds{
        seeded(501, "Anrufbeantworter · Rezept · Müller, Anna", "Bitte Rezept für das Blutdruckmittel, Rückruf erbeten.",
               "voicemail", 1, 1001, {{"priority", "Hoch"}, {"deadline", in_days(0, "17:00:00")}}),
        seeded(502, "Anrufbeantworter · Terminanfrage · Yılmaz, Fatma",
               "Möchte einen Termin zur Blutabnahme in der nächsten Woche.", "voicemail", 2, 1003),
        seeded(503, "Online · Rezept · Müller, Anna", "Online-Anfrage R-7K2Q", "online_request", 71, 1001),
        seeded(504, "Online · Frage · Becker, Thomas", "Online-Anfrage F-3M8D", "online_request", 72, QJsonValue()),
        // Made by the assistant for herself.
        seeded(505, "Impfstoff nachbestellen", "Grippeimpfstoff für die Herbstsaison bestellen.", {}, QJsonValue(),
               QJsonValue(), {{"priority", "Niedrig"}, {"status", "In Bearbeitung"}, {"created_by", 4},
                              {"deadline", in_days(-1, "12:00:00")},
                              {"subtasks", QJsonArray{QJsonObject{{"title", "Bestand zählen"}, {"completed", true}},
                                                      QJsonObject{{"title", "Bestellung senden"}, {"completed", false}}}}}),
        seeded(506, "Praxisbesprechung vorbereiten", "Tagesordnung an alle senden.", {}, QJsonValue(), QJsonValue(),
               {{"status", "Erledigt"}, {"is_recurring", true}, {"recurrence_interval", "1 Monate"}}),
        // Dr. Krüger hands a patient to Dr. Berger; the reception asks him for a referral.
        seeded(507, "Laborwerte besprechen", "Kalium erhöht, Rückruf bei der Patientin.", {}, QJsonValue(), 1001,
               {{"priority", "Hoch"}, {"assigned_users", QJsonArray{2}}, {"created_by", 3},
                {"deadline", in_days(0, "18:00:00")}}),
        seeded(508, "Überweisung Kardiologie schreiben", "Belastungs-EKG auffällig.", {}, QJsonValue(), 1003,
               {{"assigned_to", 2}, {"created_by", 4}, {"deadline", in_days(2, "12:00:00")}}),
        // Dr. Berger's tasks for the assistant.
        seeded(509, "Blutzucker-Teststreifen nachbestellen", "Vorrat im Labor reicht nur noch bis Freitag.", {},
               QJsonValue(), QJsonValue(), {{"assigned_users", QJsonArray{4}}, {"created_by", 2},
                                            {"deadline", in_days(1, "12:00:00")}}),
        seeded(510, "Rückruf wegen Blutabnahme-Termin", "Frau Yılmaz einen Termin in der nächsten Woche anbieten.", {},
               QJsonValue(), 1003, {{"priority", "Hoch"}, {"assigned_users", QJsonArray{4}}, {"created_by", 2}}),
    };
    // `patient_of` is called here already, so the patients must be in place before addTaskRoutes
    // runs.
    for (const QJsonObject& t : seeds)
        state->tasks.insert(t.value("id").toInteger(), with_patient(t));
    keepState(
        server, QStringLiteral("tasks"),
        [state]() -> QJsonValue {
            QMutexLocker lock(&state->mutex);
            return QJsonObject{{"tasks", keep::of(state->tasks)}, {"next", state->next}};
        },
        [state](const QJsonValue& v) {
            QMutexLocker lock(&state->mutex);
            // Replaces the whole map instead of merging, so a seed deleted earlier does not come
            // back beside the restored tasks.
            state->tasks = keep::idMap(v["tasks"]);
            // A saved state without `next` leaves the counter as it is.
            state->next = v["next"].toInteger(state->next);
        });

    FakeServer* srv = &server;
    // Finds the user record behind a request's login. Handlers call it before they lock the task
    // mutex, so the server's user lookup does not run under it.
    const auto caller = [srv](const RecordedRequest& req) { return srv->userRecord(srv->authorizedUser(req)); };
    server.on("GET", "tasks/all", [state, caller](const RecordedRequest& req) {
              const bool open = req.queryValue("open") == QLatin1String("true");
              const bool mine = req.queryValue("mine") == QLatin1String("true");
              const QJsonObject me = caller(req);
              QMutexLocker lock(&state->mutex);
              QJsonArray out;
              // Walks the map in id order. as_const keeps the loop from detaching the map. Both
              // filters apply together: with `open` and `mine` set, a task must pass each.
              for (const QJsonObject& t : std::as_const(state->tasks))
                  if ((!open || is_open(t)) && (!mine || is_mine(t, me)))
                      out.append(t);
              return Reply::json(out);
          })
        .requireAuth();
    server.on("POST", "tasks", [state, with_patient, caller](const RecordedRequest& req) {
              if (!req.jsonValid || !req.json.isObject())
                  return Reply::error(422, "Ungültige Aufgabe");
              const QJsonValue me = caller(req).value("id");
              QMutexLocker lock(&state->mutex);
              QJsonObject t = req.jsonObject();
              // Set after the body is copied, so an `id` sent by the client is overwritten. The
              // first new task gets 600.
              t.insert("id", state->next++);
              if (!me.isUndefined())
                  t.insert("created_by", me);
              // The default makes a task without a status show up in the `open=true` list.
              if (!t.contains("status"))
                  t.insert("status", "Offen");
              t = with_patient(t);
              state->tasks.insert(t.value("id").toInteger(), t);
              return Reply::json(t, 201);
          })
        .requireAuth();
    server.onRegex("PATCH", "tasks/(\\d+)", [state, with_patient](const RecordedRequest& req) {
              if (!req.jsonValid || !req.json.isObject())
                  return Reply::error(422, "Ungültige Änderung");
              QMutexLocker lock(&state->mutex);
              // Digits too large for qint64 turn into 0, an id no seeded or newly made task has,
              // and end in the 404.
              const qint64 id = req.captures.value(0).toLongLong();
              if (!state->tasks.contains(id))
                  return Reply::error(404, "Aufgabe nicht gefunden");
              QJsonObject t = state->tasks.value(id);
              const QJsonObject changes = req.jsonObject();
              // Merges at the top level only: a sent `subtasks` array replaces the old one whole,
              // and keys not sent stay. `id` must keep matching the map key, so it is skipped
              // without an error, as is `created_by`.
              for (auto it = changes.begin(); it != changes.end(); ++it)
                  if (it.key() != "id" && it.key() != "created_by")
                      t.insert(it.key(), it.value());
              // Needed after each change, since `patnum` may be among them: {"patnum": null} drops
              // the patient record, another number swaps it.
              t = with_patient(t);
              state->tasks.insert(id, t);
              return Reply::json(t);
          })
        .requireAuth();
    server.onRegex("DELETE", "tasks/(\\d+)", [state](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              // remove() returns how many entries went, so deleting the same task twice gives 204,
              // then 404.
              if (state->tasks.remove(req.captures.value(0).toLongLong()) == 0)
                  return Reply::error(404, "Aufgabe nicht gefunden");
              return Reply::empty(204);
          })
        .requireAuth();
    // For an unknown id, value() yields an empty object, and its missing status reads as an empty
    // string.
    return [state](qint64 id) {
        QMutexLocker lock(&state->mutex);
        return state->tasks.value(id).value("status").toString();
    };
}

} // namespace quendal::demo
