/*
 * Serves workstation settings by uuid and the devices registered for remote access, whose
 * certificates a CA created at start signs. One WorkstationState is shared by the handlers, and
 * each handler that uses it holds the mutex until its answer is built. Settings reads fall back to
 * a template, and writes put a record of its own in place for that uuid. Registration and renewal
 * go through device_answer() first and change the device list only when it succeeded; a revocation
 * blocks later renewals.
 */
#include "tools/demo_server/demo_workstation.h"

#include "tools/demo_server/demo_store.h"

#include "tests/support/testpki.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QMutex>
#include <QTemporaryDir>

#include <memory>

namespace quendal::demo {

using test::RecordedRequest;
using test::Reply;

namespace {

// The mutex guards the fields that change while serving. `ca_dir` must stay declared before `ca`:
// members are destroyed in reverse order, so the CA goes before the directory it was given is
// deleted.
struct WorkstationState {
    QMutex mutex;
    QJsonObject station;
    QHash<QString, QJsonObject> records;
    QJsonArray devices;
    // Starts at 3 because the seeded devices have ids 1 and 2.
    qint64 next_id = 3;
    QTemporaryDir ca_dir;
    std::unique_ptr<test::TestPki> ca;
};

// The caller must hold the mutex. An unknown uuid gets a copy of the template with that uuid
// filled in; nothing is stored by asking, so a later read is answered from the template again
// until a POST or PATCH saves a record.
QJsonObject stored_or_template(WorkstationState& s, const QString& uuid)
{
    if (const auto it = s.records.constFind(uuid); it != s.records.constEnd())
        return *it;
    QJsonObject ws = s.station;
    ws.insert(QStringLiteral("uuid"), uuid);
    return ws;
}

// UTC, written without a zone suffix like the seeded dates.
QString in_a_year()
{
    return QDateTime::currentDateTimeUtc().addDays(365).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

// The answer of a registration or renewal; an empty reply status when the
// request does not verify.
Reply device_answer(WorkstationState& s, const QByteArray& csr, const QJsonObject& device, int status)
{
    // No CA means that its directory or its setup failed at start. Only registration and renewal
    // depend on it; the other routes go on working.
    if (!s.ca)
        return Reply::error(503, QStringLiteral("Zertifizierungsstelle nicht verfügbar"));
    const QByteArray cert = s.ca->signRequest(csr);
    if (cert.isEmpty())
        return Reply::error(400, QStringLiteral("Ungültige Zertifikatsanfrage"));
    // `status` is answered only when signing succeeded, so callers compare the answer with the
    // status they passed before they touch the device list.
    return Reply::json(QJsonObject{{QStringLiteral("certificate"), QString::fromLatin1(cert)},
                                   {QStringLiteral("app_host"), QStringLiteral("127.0.0.1:9")},
                                   {QStringLiteral("device"), device}},
                       status);
}

} // namespace

void addWorkstationRoutes(test::FakeServer& server, const QJsonObject& station)
{
    auto state = std::make_shared<WorkstationState>();
    state->station = station;
    if (state->ca_dir.isValid()) {
        state->ca = std::make_unique<test::TestPki>(state->ca_dir.path(), QStringLiteral("Demo-Praxis-CA"));
        // An unusable CA is dropped, so the one null check in device_answer covers a failed
        // directory and a failed setup alike.
        if (!state->ca->isValid())
            state->ca.reset();
    }
    state->devices = QJsonArray{
        QJsonObject{{QStringLiteral("id"), 1}, {QStringLiteral("device_id"), QStringLiteral("demo-1")},
                    {QStringLiteral("name"), QStringLiteral("Laptop Dr. Weber")}, {QStringLiteral("user_name"), QStringLiteral("arzt")},
                    {QStringLiteral("last_seen"), QStringLiteral("2026-12-14T18:42:00")},
                    {QStringLiteral("not_after"), QStringLiteral("2027-06-30T00:00:00")},
                    {QStringLiteral("revoked"), false}, {QStringLiteral("shared"), false}},
        QJsonObject{{QStringLiteral("id"), 2}, {QStringLiteral("device_id"), QStringLiteral("demo-2")},
                    {QStringLiteral("name"), QStringLiteral("Tablet Hausbesuche")}, {QStringLiteral("user_name"), QJsonValue()},
                    {QStringLiteral("last_seen"), QStringLiteral("2026-11-02T09:15:00")},
                    {QStringLiteral("not_after"), QStringLiteral("2027-02-01T00:00:00")},
                    {QStringLiteral("revoked"), false}, {QStringLiteral("shared"), true}},
    };
    // Workstation settings and the device list (a revoked device stays so)
    // outlive a restart; the device CA is made anew each run.
    keepState(
        server, QStringLiteral("workstations"),
        [state]() -> QJsonValue {
            QMutexLocker lock(&state->mutex);
            return QJsonObject{{QStringLiteral("records"), keep::of(state->records)},
                               {QStringLiteral("devices"), state->devices},
                               {QStringLiteral("next"), state->next_id}};
        },
        [state](const QJsonValue& v) {
            QMutexLocker lock(&state->mutex);
            state->records = keep::objects(v[QStringLiteral("records")]);
            // The saved list replaces the seeded one as a whole; merging would bring back a seeded
            // device as not revoked.
            state->devices = v[QStringLiteral("devices")].toArray();
            // Restoring the counter keeps ids unique over a restart: after demo-3 the next
            // registration becomes demo-4. A missing value leaves the counter as it is.
            state->next_id = v[QStringLiteral("next")].toInteger(state->next_id);
        });

    // Has no 404: an unknown workstation is answered with the template.
    server.onRegex(QStringLiteral("GET"), QStringLiteral("settings/system/([^/]+)"),
                   [state](const RecordedRequest& req) {
                       QMutexLocker lock(&state->mutex);
                       return Reply::json(stored_or_template(*state, req.captures.value(0)));
                   })
        .requireAuth();
    server.on(QStringLiteral("POST"), QStringLiteral("settings/system"), [state](const RecordedRequest& req) {
              const QJsonObject body = req.jsonObject();
              const QString uuid = body.value(QStringLiteral("uuid")).toString();
              if (!req.jsonValid || uuid.isEmpty())
                  return Reply::error(422, QStringLiteral("uuid fehlt"));
              QMutexLocker lock(&state->mutex);
              // Stores the body as the complete record and replaces an earlier one for this uuid.
              // Unlike PATCH it takes nothing over from the template or the old record.
              state->records.insert(uuid, body);
              return Reply::json(body, 201);
          })
        .requireAuth();
    server.onRegex(QStringLiteral("PATCH"), QStringLiteral("settings/system/([^/]+)"),
                   [state](const RecordedRequest& req) {
                       if (!req.jsonValid || !req.json.isObject())
                           return Reply::error(422, QStringLiteral("Invalid body"));
                       QMutexLocker lock(&state->mutex);
                       const QString uuid = req.captures.value(0);
                       // The first PATCH for a uuid starts from the template, so the stored record
                       // has the template's other settings too and no POST is needed before it.
                       QJsonObject record = stored_or_template(*state, uuid);
                       const QJsonObject body = req.jsonObject();
                       // Merges top-level keys only; a nested object in the body replaces the
                       // stored one entirely.
                       for (auto it = body.begin(); it != body.end(); ++it)
                           record.insert(it.key(), it.value());
                       // Set after the merge so that the uuid in the path wins; otherwise a body
                       // with another uuid would leave a record that contradicts its own key.
                       record.insert(QStringLiteral("uuid"), uuid);
                       state->records.insert(uuid, record);
                       return Reply::json(record);
                   })
        .requireAuth();

    server.on(QStringLiteral("GET"), QStringLiteral("remote-access/status"),
              Reply::json(QJsonObject{{QStringLiteral("enabled"), true}, {QStringLiteral("relay_ready"), true}}))
        .requireAuth();
    server.on(QStringLiteral("GET"), QStringLiteral("remote-access/devices"), [state](const RecordedRequest&) {
              QMutexLocker lock(&state->mutex);
              return Reply::json(state->devices);
          })
        .requireAuth();
    server.on(QStringLiteral("POST"), QStringLiteral("remote-access/devices"), [state, &server](const RecordedRequest& req) {
              const QJsonObject body = req.jsonObject();
              QMutexLocker lock(&state->mutex);
              // The number is used up even if signing fails below. A refused request that took 3
              // is followed by demo-4, so ids can have gaps but are not given twice.
              const qint64 id = state->next_id++;
              // These four fields are what the new device is told about itself; the list row below
              // adds the fields for the overview. The name is cut to 100 characters.
              const QJsonObject device{{QStringLiteral("id"), id},
                                       {QStringLiteral("device_id"), QStringLiteral("demo-%1").arg(id)},
                                       {QStringLiteral("name"), body.value(QStringLiteral("name")).toString().left(100)},
                                       {QStringLiteral("not_after"), in_a_year()}};
              Reply answer = device_answer(*state, body.value(QStringLiteral("csr")).toString().toLatin1(), device, 201);
              // A 503 or 400 goes back as it is, and no row is added for a device without a
              // certificate.
              if (answer.status != 201)
                  return answer;
              QJsonObject row = device;
              // The owner is the user the server recognises for this request, not a name from the
              // body.
              row.insert(QStringLiteral("user_name"), server.authorizedUser(req));
              row.insert(QStringLiteral("last_seen"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
              row.insert(QStringLiteral("revoked"), false);
              row.insert(QStringLiteral("shared"), false);
              state->devices.append(row);
              return answer;
          })
        .requireAuth();
    server.on(QStringLiteral("POST"), QStringLiteral("remote-access/devices/renew"), [state](const RecordedRequest& req) {
              const QJsonObject body = req.jsonObject();
              QMutexLocker lock(&state->mutex);
              for (int i = 0; i < state->devices.size(); ++i) {
                  QJsonObject row = state->devices.at(i).toObject();
                  // Renewal finds the row by the text device_id, such as "demo-3", while
                  // revocation uses the numeric id.
                  if (row.value(QStringLiteral("device_id")) != body.value(QStringLiteral("device_id")))
                      continue;
                  // Checked before signing, so a revoked device gets no new certificate.
                  if (row.value(QStringLiteral("revoked")).toBool())
                      return Reply::error(403, QStringLiteral("Gerät gesperrt"));
                  // `row` is a copy. The new date has to be in it before device_answer because the
                  // answer includes the row, but it reaches the list only through the replace
                  // below, so a failed signing leaves the old date in place.
                  row.insert(QStringLiteral("not_after"), in_a_year());
                  Reply answer = device_answer(*state, body.value(QStringLiteral("csr")).toString().toLatin1(), row, 200);
                  if (answer.status == 200)
                      state->devices.replace(i, row);
                  return answer;
              }
              return Reply::error(404, QStringLiteral("Gerät unbekannt"));
          })
        .requireAuth();
    server.onRegex(QStringLiteral("POST"), QStringLiteral("remote-access/devices/(\\d+)/revoke"),
                   [state](const RecordedRequest& req) {
                       QMutexLocker lock(&state->mutex);
                       // A number too large for 64 bits becomes 0, which no device has since ids
                       // start at 1, and ends in the 404.
                       const qint64 id = req.captures.value(0).toLongLong();
                       for (int i = 0; i < state->devices.size(); ++i) {
                           QJsonObject row = state->devices.at(i).toObject();
                           if (row.value(QStringLiteral("id")).toInteger() != id)
                               continue;
                           // The row stays in the list with its flag set, which is what renewal
                           // looks at. Revoking a device again changes nothing and answers ok too.
                           row.insert(QStringLiteral("revoked"), true);
                           state->devices.replace(i, row);
                           return Reply::json(QJsonObject{{QStringLiteral("ok"), true}});
                       }
                       return Reply::error(404, QStringLiteral("Gerät unbekannt"));
                   })
        .requireAuth();
}

} // namespace quendal::demo
