/*
 * Keeps a small list of home visits in memory and answers the fake server's routes for it: lists,
 * a date window, creation, partial changes, deletion, a paged check list and a reception task per
 * visit. One HomeVisitState is shared by the returned reader and the handlers that work on visits.
 * It is seeded first, then passed to keepState, whose load callback can replace the seeds, and
 * then the routes are set up. The helpers `find` and `to_check` do not lock, so a handler takes
 * the mutex before calling them. Visits are stored as JSON objects and answered as they are
 * stored.
 */
#include "tools/demo_server/demo_homevisits.h"
#include "tools/demo_server/demo_store.h"

#include <QDate>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>

#include <memory>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// The mutex guards the other three fields. The lambdas hold this through a shared pointer, so it
// outlives the call that sets up the routes.
struct HomeVisitState {
    QMutex mutex;
    QList<QJsonObject> visits;
    QHash<qint64, QJsonObject> tasks; // the reception's open task per visit
    // Deleting a visit leaves the counter alone, so its id is not given out again.
    qint64 next_id = 1;
};

QJsonObject seed(qint64 id, int days, const char* time, const char* patnum, const char* name, const char* prename,
                 const char* reason, const char* status, const char* priority, const QJsonValue& todo, bool check)
{
    return QJsonObject{{"id", id},
                       {"patient_number", QString::fromUtf8(patnum)},
                       {"patient_name", QString::fromUtf8(name)},
                       {"patient_prename", QString::fromUtf8(prename)},
                       {"patient_street", "Lindenallee 4"},
                       {"patient_location", "50667 Köln"},
                       {"doctor_id", 2},
                       {"doctor_name", "Berger"},
                       {"doctor_prename", "Thomas"},
                       {"visit_date", QDate::currentDate().addDays(days).toString(Qt::ISODate)},
                       {"visit_time", time ? QJsonValue(QString::fromUtf8(time)) : QJsonValue()},
                       {"reason", QString::fromUtf8(reason)},
                       {"notes", QJsonValue()},
                       {"status", QString::fromUtf8(status)},
                       {"priority", QString::fromUtf8(priority)},
                       {"estimated_duration", 30},
                       {"todo_status", todo},
                       {"needs_check", check}};
}

// A missing capture or a number too large for qint64 reads as 0. Ids are counted up from 1, so 0
// finds no visit and ends in the 404 answer.
qint64 id_of(const RecordedRequest& req, int capture = 0)
{
    return req.captures.value(capture).toLongLong();
}

} // namespace

std::function<QList<QJsonObject>()> addHomeVisitRoutes(FakeServer& server)
{
    auto state = std::make_shared<HomeVisitState>();
    // Only the second seed has needs_check set, so the check list starts with one entry unless a
    // kept state replaces the seeds.
    state->visits = {seed(1, -7, "10:00", "1002", "Schmidt", "Klaus", "Verbandswechsel Unterschenkel", "Abgeschlossen",
                          "Normal", "Verbandswechsel", false),
                     seed(2, 0, "11:30", "1005", "Becker", "Elisabeth", "Kontrolle nach Sturz", "Geplant", "Hoch",
                          "Rezept", true),
                     seed(3, 2, nullptr, "1002", "Schmidt", "Klaus", "Blutdruckkontrolle", "Geplant", "Normal",
                          QJsonValue(), false)};
    state->next_id = 4; // before a kept state, whose counter replaces it
    // Both callbacks take the mutex themselves. QMutex is not recursive by default, so they must
    // not run in code that already holds it.
    keepState(
        server, QStringLiteral("home_visits"),
        [state]() -> QJsonValue {
            QMutexLocker lock(&state->mutex);
            return QJsonObject{{"visits", keep::of(state->visits)}, {"tasks", keep::of(state->tasks)}, {"next", state->next_id}};
        },
        [state](const QJsonValue& v) {
            QMutexLocker lock(&state->mutex);
            state->visits = keep::list(v["visits"]);
            state->tasks = keep::idHash(v["tasks"]);
            // A "next" that is absent or no integer keeps the present counter, which is 4 after
            // seeding.
            state->next_id = v["next"].toInteger(state->next_id);
        });

    // The pointer leads into `visits` itself, so writes through it change the stored visit. It
    // holds only while the mutex is held and until the list is appended to, shortened or replaced.
    // The id goes through QVariant so that integer and floating JSON numbers compare alike.
    const auto find = [state](qint64 id) -> QJsonObject* {
        for (QJsonObject& v : state->visits)
            if (v.value("id").toVariant().toLongLong() == id)
                return &v;
        return nullptr;
    };
    // Keeps the order of `visits`, so successive pages fit together as long as nothing changes
    // between them.
    const auto to_check = [state] {
        QJsonArray out;
        for (const QJsonObject& v : std::as_const(state->visits))
            if (v.value("needs_check").toBool())
                out.append(v);
        return out;
    };

    server.on("GET", "homevisits/needs_check/count", [state, to_check](const RecordedRequest&) {
              QMutexLocker lock(&state->mutex);
              return Reply::json(QJsonObject{{"count", to_check().size()}});
          })
        .requireAuth();
    server.onRegex("GET", "homevisits/needs_check/([0-9]+)/([0-9]+)", [state, to_check](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              const QJsonArray all = to_check();
              QJsonArray page;
              const qint64 offset = id_of(req, 0), limit = id_of(req, 1);
              // Offset 2 and limit 2 give the entries at index 2 and 3; an offset past the end
              // gives an empty array, not an error.
              for (qint64 i = offset; i < all.size() && i < offset + limit; ++i)
                  page.append(all.at(i));
              return Reply::json(page);
          })
        .requireAuth();
    server.onRegex("PATCH", "homevisit/([0-9]+)", [state, find](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              QJsonObject* v = find(id_of(req));
              if (!v)
                  return Reply::error(404, "Hausbesuch nicht gefunden");
              // A body that is no JSON object reads as an empty one and gets this 422 too.
              if (!req.json.object().contains("needs_check"))
                  return Reply::error(422, "needs_check fehlt");
              // toBool takes only a real JSON boolean: 1 or "true" would store false.
              v->insert("needs_check", req.json.object().value("needs_check").toBool());
              return Reply::json(*v);
          })
        .requireAuth();
    server.onRegex("GET", "patients/([0-9]+)/home-visits", [state](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              QJsonArray out;
              // Numbers are compared as text, so "01002" does not match "1002". An unknown patient
              // gets an empty array instead of a 404.
              for (const QJsonObject& v : std::as_const(state->visits))
                  if (v.value("patient_number").toString() == req.captures.value(0))
                      out.append(v);
              return Reply::json(out);
          })
        .requireAuth();
    server.on("GET", "home-visits", [state](const RecordedRequest&) {
              QMutexLocker lock(&state->mutex);
              QJsonArray out;
              for (const QJsonObject& v : std::as_const(state->visits))
                  out.append(v);
              return Reply::json(out);
          })
        .requireAuth();
    // The calendar's window of visits: visit_date from start_date to end_date.
    server.on("GET", "home-visits/date-range", [state](const RecordedRequest& req) {
              // A missing parameter parses to an invalid date, so it gets the same 422 as a
              // malformed one.
              const QDate from = QDate::fromString(req.queryValue("start_date"), Qt::ISODate);
              const QDate to = QDate::fromString(req.queryValue("end_date"), Qt::ISODate);
              if (!from.isValid() || !to.isValid())
                  return Reply::error(422, "start_date und end_date (JJJJ-MM-TT) sind erforderlich.");
              QMutexLocker lock(&state->mutex);
              QJsonArray out;
              for (const QJsonObject& v : std::as_const(state->visits)) {
                  const QDate d = QDate::fromString(v.value("visit_date").toString(), Qt::ISODate);
                  // Both ends count: from today to the day after tomorrow brings the second and
                  // third seed. Visits without a readable date are left out.
                  if (d.isValid() && d >= from && d <= to)
                      out.append(v);
              }
              return Reply::json(out);
          })
        .requireAuth();
    server.on("POST", "home-visits", [state](const RecordedRequest& req) {
              QJsonObject v = req.json.object();
              // Both fields have to be JSON strings, since toString reads a number as empty.
              if (!req.jsonValid || v.value("reason").toString().trimmed().isEmpty()
                  || v.value("patient_number").toString().trimmed().isEmpty())
                  return Reply::error(422, "Patient und Grund sind erforderlich.");
              QMutexLocker lock(&state->mutex);
              // Replaces an id the client may have sent, which keeps ids unique.
              v.insert("id", state->next_id++);
              if (!v.contains("status"))
                  v.insert("status", "Geplant");
              state->visits.append(v);
              return Reply::json(v, 201);
          })
        .requireAuth();
    server.onRegex("PATCH", "home-visits/([0-9]+)", [state, find](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              QJsonObject* v = find(id_of(req));
              if (!v)
                  return Reply::error(404, "Hausbesuch nicht gefunden");
              const QJsonObject changes = req.json.object();
              // Fields that are not named keep their values, and "id" is skipped because the
              // lookup depends on it. Sending {"id": 9, "status": "Abgeschlossen"} to visit 2
              // changes only its status.
              for (auto it = changes.begin(); it != changes.end(); ++it)
                  if (it.key() != QLatin1String("id"))
                      v->insert(it.key(), it.value());
              return Reply::json(*v);
          })
        .requireAuth();
    // The reception's task for a visit's ToDo: one open task per visit, updated when sent again.
    server.onRegex("POST", "home-visits/([0-9]+)/todo-task", [state, find](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              QJsonObject* v = find(id_of(req));
              if (!v)
                  return Reply::error(404, "Hausbesuch nicht gefunden");
              const QJsonObject body = req.json.object();
              if (body.value("todo_status").toString().isEmpty())
                  return Reply::error(422, "todo_status fehlt");
              // Has to be asked before the insert below, after which the answer would be true each
              // time.
              const bool update = state->tasks.contains(id_of(req));
              // The task id comes from the visit id, so visit 2 gets 502 however often it is sent,
              // and a repeat replaces the stored task. Its title would read "Rezept – Elisabeth
              // Becker".
              const QJsonObject task{{"task_id", 500 + id_of(req)},
                                     {"title", body.value("todo_status").toString() + " – "
                                                   + v->value("patient_prename").toString() + " "
                                                   + v->value("patient_name").toString()},
                                     {"details", body.value("details")},
                                     {"assigned_to", "rezeption"}};
              state->tasks.insert(id_of(req), task);
              return Reply::json(QJsonObject{{"task_id", task.value("task_id")}, {"updated", update}});
          })
        .requireAuth();
    // A fixed answer with the two patients of the seeded visits; changes to the visits do not show
    // here.
    server.on("GET", "patient-groups/1/patients",
              Reply::json(QJsonArray{QJsonObject{{"patnum", 1002}, {"name", "Schmidt"}, {"prename", "Klaus"},
                                                 {"street", "Parkweg 3"}, {"location", "50667 Köln"},
                                                 {"last_visit_date", "2026-11-20"}},
                                     QJsonObject{{"patnum", 1005}, {"name", "Becker"}, {"prename", "Elisabeth"},
                                                 {"street", "Parkweg 3"}, {"location", "50667 Köln"}}}))
        .requireAuth();
    server.onRegex("DELETE", "home-visits/([0-9]+)", [state](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              const qint64 id = id_of(req);
              // Ids are unique, so this removes one visit or none, and deleting the same visit
              // twice answers 404 the second time.
              const auto n = state->visits.removeIf(
                  [id](const QJsonObject& v) { return v.value("id").toVariant().toLongLong() == id; });
              return n ? Reply::raw(QByteArray(), "application/json", 204) : Reply::error(404, "Hausbesuch nicht gefunden");
          })
        .requireAuth();
    // Hands out a copy taken under the lock, so the caller can go through it while handlers change
    // the stored list.
    return [state] {
        QMutexLocker lock(&state->mutex);
        return state->visits;
    };
}

} // namespace quendal::demo
