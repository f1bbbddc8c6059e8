#include "tools/demo_server/demo_tasks.h"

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

struct TaskState {
    QMutex mutex;
    QMap<qint64, QJsonObject> tasks; // in id order, as the server lists them
    qint64 next = 600;
};

QString in_days(int days, const QString& time)
{
    return QDate::currentDate().addDays(days).toString(Qt::ISODate) + QLatin1Char('T') + time;
}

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

} // namespace

void addTaskRoutes(FakeServer& server, std::function<QJsonObject(const QString& patnum)> patient_of)
{
    auto state = std::make_shared<TaskState>();
    const auto with_patient = [patient_of](QJsonObject t) {
        const QJsonValue patnum = t.value("patnum");
        t.remove("patient");
        if (!patnum.isNull() && !patnum.isUndefined()) {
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
        seeded(505, "Impfstoff nachbestellen", "Grippeimpfstoff für die Herbstsaison bestellen.", {}, QJsonValue(),
               QJsonValue(), {{"priority", "Niedrig"}, {"status", "In Bearbeitung"}, {"deadline", in_days(-1, "12:00:00")},
                              {"subtasks", QJsonArray{QJsonObject{{"title", "Bestand zählen"}, {"completed", true}},
                                                      QJsonObject{{"title", "Bestellung senden"}, {"completed", false}}}}}),
        seeded(506, "Praxisbesprechung vorbereiten", "Tagesordnung an alle senden.", {}, QJsonValue(), QJsonValue(),
               {{"status", "Erledigt"}, {"is_recurring", true}, {"recurrence_interval", "1 Monate"}}),
        seeded(507, "Laborwerte besprechen", "Kalium erhöht, Rückruf bei der Patientin.", {}, QJsonValue(), 1001,
               {{"priority", "Hoch"}, {"assigned_users", QJsonArray{2}}, {"deadline", in_days(0, "18:00:00")}}),
        seeded(508, "Überweisung Kardiologie schreiben", "Belastungs-EKG auffällig.", {}, QJsonValue(), 1003,
               {{"assigned_to", 2}, {"deadline", in_days(2, "12:00:00")}}),
    };
    for (const QJsonObject& t : seeds)
        state->tasks.insert(t.value("id").toInteger(), with_patient(t));

    server.on("GET", "tasks/all", [state](const RecordedRequest&) {
              QMutexLocker lock(&state->mutex);
              QJsonArray out;
              for (const QJsonObject& t : std::as_const(state->tasks))
                  out.append(t);
              return Reply::json(out);
          })
        .requireAuth();
    server.on("POST", "tasks", [state, with_patient](const RecordedRequest& req) {
              if (!req.jsonValid || !req.json.isObject())
                  return Reply::error(422, "Ungültige Aufgabe");
              QMutexLocker lock(&state->mutex);
              QJsonObject t = req.jsonObject();
              t.insert("id", state->next++);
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
              const qint64 id = req.captures.value(0).toLongLong();
              if (!state->tasks.contains(id))
                  return Reply::error(404, "Aufgabe nicht gefunden");
              QJsonObject t = state->tasks.value(id);
              const QJsonObject changes = req.jsonObject();
              for (auto it = changes.begin(); it != changes.end(); ++it)
                  if (it.key() != "id" && it.key() != "created_by")
                      t.insert(it.key(), it.value());
              t = with_patient(t);
              state->tasks.insert(id, t);
              return Reply::json(t);
          })
        .requireAuth();
    server.onRegex("DELETE", "tasks/(\\d+)", [state](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              if (state->tasks.remove(req.captures.value(0).toLongLong()) == 0)
                  return Reply::error(404, "Aufgabe nicht gefunden");
              return Reply::empty(204);
          })
        .requireAuth();
}

} // namespace quendal::demo
