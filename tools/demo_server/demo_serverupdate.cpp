/*
 * Plays a server update as a small state machine that moves only when its status is asked for. A
 * start sets the state to running, each status poll then adds a log line, and the poll after the
 * last line completes the run; a clear returns it to idle. All handlers share one state object and
 * lock its mutex before touching it. The version lives there too, so a completed full update
 * changes what the version and check routes answer.
 */
#include "tools/demo_server/demo_serverupdate.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>

#include <memory>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

constexpr const char* kAvailable = "3.1.0";

// Shared by all handlers through a shared pointer; every field is read and written under the
// mutex. `step` counts the lines of the current run already logged, and `state` goes from idle to
// running to completed.
struct ServerUpdateState {
    QMutex mutex;
    QString version = QStringLiteral("3.0.0");
    QString state = QStringLiteral("idle");
    QString type;
    int step = 0;
    QJsonArray log;
};

// Reads the role from the user record at each request, whatever its case. A user without a role
// gives an empty text and so counts as no administrator. The handlers call this before they take
// the state's mutex.
bool is_admin(FakeServer& server, const RecordedRequest& req)
{
    return server.userRecord(server.authorizedUser(req)).value("role").toString().toLower() == QLatin1String("admin");
}

// The lines each poll adds, by update type; the last poll completes.
QStringList steps_of(const QString& type)
{
    // A restart has two lines, "migrate" three and "full" four. Both the progress and the number
    // of polls follow from the size of this list, so a line added here lengthens the run as well.
    if (type == QLatin1String("restart"))
        return {QStringLiteral("Dienste werden angehalten"), QStringLiteral("Dienste werden neu gestartet")};
    QStringList s{QStringLiteral("Backup der Datenbank erstellt")};
    if (type == QLatin1String("full"))
        s << QStringLiteral("Pakete aktualisiert");
    s << QStringLiteral("Datenbank-Migration abgeschlossen") << QStringLiteral("Dienste werden neu gestartet");
    return s;
}

// The caller must hold the mutex, since this reads several fields that belong together.
QJsonObject status_of(const ServerUpdateState& s)
{
    const int total = int(steps_of(s.type).size());
    // Dividing by total + 1 leaves a share for the completing poll, so a running update stays
    // below 100. A full update has four lines and shows 20, 40, 60, 80 and then 100; a restart
    // shows 33, 66 and 100.
    const int progress = s.state == QLatin1String("completed") ? 100 : (total ? s.step * 100 / (total + 1) : 0);
    QJsonObject o{{"state", s.state},
                  {"progress", progress},
                  {"message", s.state == QLatin1String("completed") ? QStringLiteral("Update abgeschlossen")
                                                                     : QStringLiteral("Update läuft (Schritt %1 von %2)")
                                                                           .arg(s.step)
                                                                           .arg(total)},
                  {"log", s.log}};
    if (s.state == QLatin1String("completed"))
        o.insert("current_version", s.version);
    return o;
}

} // namespace

void addServerUpdateRoutes(FakeServer& server)
{
    auto state = std::make_shared<ServerUpdateState>();
    // The handlers capture this plain pointer, so the server must outlive every call to them.
    FakeServer* srv = &server;
    // Also asked before the login (the client's update policy), so without a token.
    server.on("GET", "admin/server-version", [state](const RecordedRequest&) {
        QMutexLocker lock(&state->mutex);
        return Reply::json(QJsonObject{{"version", state->version}});
    });
    server.on("GET", "admin/server-update/check", [state, srv](const RecordedRequest& req) {
              if (!is_admin(*srv, req))
                  return Reply::error(403, "Nur für Administratoren.");
              QMutexLocker lock(&state->mutex);
              return Reply::json(QJsonObject{{"current_version", state->version},
                                             {"available_version", kAvailable},
                                             {"update_available", state->version != QLatin1String(kAvailable)}});
          })
        .requireAuth();
    server.on("POST", "admin/server-update", [state, srv](const RecordedRequest& req) {
              if (!is_admin(*srv, req))
                  return Reply::error(403, "Nur für Administratoren.");
              const QString type = req.json.object().value("update_type").toString();
              if (type != QLatin1String("full") && type != QLatin1String("migrate") && type != QLatin1String("restart"))
                  return Reply::json(QJsonObject{{"success", false}, {"message", QStringLiteral("Unbekannter Update-Typ")}}, 400);
              QMutexLocker lock(&state->mutex);
              // A second start leaves the type, step and log of the current run untouched. From
              // idle or completed a new run may begin, without a clear in between.
              if (state->state == QLatin1String("running"))
                  return Reply::json(QJsonObject{{"success", false}, {"message", QStringLiteral("Ein Update läuft bereits")}});
              state->state = QStringLiteral("running");
              state->type = type;
              state->step = 0;
              // The log starts over with this line, so the lines of an earlier run are gone.
              state->log = QJsonArray{QStringLiteral("Update gestartet (%1)").arg(type)};
              return Reply::json(QJsonObject{{"success", true}, {"message", QStringLiteral("Update gestartet")}});
          })
        .requireAuth();
    // One step per poll; after the last one the run is complete.
    server.on("GET", "admin/server-update/status", [state](const RecordedRequest&) {
              QMutexLocker lock(&state->mutex);
              // Polling drives the run: a restart logs its two lines on the first two polls and
              // completes on the third, a full update on the fifth. In idle or completed a poll
              // changes nothing, so the final answer can be fetched again.
              if (state->state == QLatin1String("running")) {
                  const QStringList steps = steps_of(state->type);
                  if (state->step < steps.size()) {
                      state->log.append(steps.at(state->step));
                      ++state->step;
                  } else {
                      state->state = QStringLiteral("completed");
                      // Only "full" raises the version, after which the check reports no update
                      // available; "migrate" and "restart" leave it as it was.
                      if (state->type == QLatin1String("full"))
                          state->version = QLatin1String(kAvailable);
                      state->log.append(QStringLiteral("Update abgeschlossen"));
                  }
              }
              return Reply::json(status_of(*state));
          })
        .requireAuth();
    server.on("POST", "admin/server-update/clear", [state, srv](const RecordedRequest& req) {
              if (!is_admin(*srv, req))
                  return Reply::error(403, "Nur für Administratoren.");
              QMutexLocker lock(&state->mutex);
              // During a run the clear changes nothing, yet still answers success. The version
              // survives a clear.
              if (state->state != QLatin1String("running")) {
                  state->state = QStringLiteral("idle");
                  state->step = 0;
                  state->log = QJsonArray{};
              }
              return Reply::json(QJsonObject{{"success", true}});
          })
        .requireAuth();
}

} // namespace quendal::demo
