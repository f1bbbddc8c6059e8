#include "tools/demo_server/demo_aw.h"

#include <QJsonArray>
#include <QMutex>
#include <QMutexLocker>

#include <memory>

namespace quendal::demo {

using test::RecordedRequest;
using test::Reply;

namespace {

constexpr qint64 kZipSize = 3 * 1024 * 1024 + 512;

struct AwState {
    QMutex mutex;
    QJsonArray exports;
    QString job_state = QStringLiteral("idle");
    QJsonObject last_status;
};

} // namespace

void addAwRoutes(test::FakeServer& server)
{
    auto state = std::make_shared<AwState>();
    server.on(QStringLiteral("GET"), QStringLiteral("admin/aw/info"), [state](const RecordedRequest&) {
        QMutexLocker lock(&state->mutex);
        return Reply::json(QJsonObject{
            {"versions", QJsonArray{"1.1.0", "1.0.0"}},
            {"estimate", QJsonObject{{"patients", 12}, {"documents", 148}, {"bytes", 356515840.0},
                                     {"needed_bytes", 713031680.0}, {"free_bytes", 53687091200.0}}},
            {"zip_password", true},
            {"job", QJsonObject{{"state", state->job_state}}},
            {"privacy_note", "Die Ausfuhr enthält Patientendaten im Klartext. Bitte sicher aufbewahren und nach der Übergabe löschen."}});
    }).requireAuth();
    server.on(QStringLiteral("GET"), QStringLiteral("admin/aw/exports"), [state](const RecordedRequest&) {
        QMutexLocker lock(&state->mutex);
        return Reply::json(QJsonObject{{"exports", state->exports}});
    }).requireAuth();
    server.on(QStringLiteral("POST"), QStringLiteral("admin/aw/export"), [state](const RecordedRequest& req) {
        QMutexLocker lock(&state->mutex);
        if (state->job_state == QLatin1String("running"))
            return Reply::error(409, QStringLiteral("Es läuft bereits ein Auftrag."));
        const QJsonObject body = req.jsonObject();
        const bool full = !body.contains("patnums");
        const QString name = QStringLiteral("AW_Export_%1.zip").arg(state->exports.size() + 1);
        state->exports.append(QJsonObject{{"name", name}, {"by", "admin"}, {"scope", full ? "V" : "T"},
                                          {"counts", QJsonObject{{"Patienten", full ? 12 : int(body.value("patnums").toArray().size())}}},
                                          {"size", kZipSize}, {"password", body.contains("password")}});
        state->job_state = QStringLiteral("running");
        state->last_status = QJsonObject{{"kind", "export"}, {"kind_label", "Export"}, {"phase", "Fertig"}, {"total", 1}, {"done", 1},
                                         {"state", "done"}, {"warnings", QJsonArray{}},
                                         {"result", QJsonObject{{"name", name}, {"size", kZipSize}}}};
        return Reply::json(QJsonObject{{"ok", true}});
    }).requireAuth();
    server.on(QStringLiteral("GET"), QStringLiteral("admin/aw/status"), [state](const RecordedRequest&) {
        QMutexLocker lock(&state->mutex);
        state->job_state = QStringLiteral("idle");
        return Reply::json(state->last_status);
    }).requireAuth();
    server.onRegex(QStringLiteral("GET"), QStringLiteral("admin/aw/exports/([^/]+)"), [state](const RecordedRequest& req) {
        QMutexLocker lock(&state->mutex);
        for (const QJsonValue& e : state->exports)
            if (e.toObject().value("name").toString() == req.captures.value(0))
                return Reply::generated(kZipSize, "application/zip");
        return Reply::error(404, QStringLiteral("Export nicht gefunden"));
    }).requireAuth();
    server.onRegex(QStringLiteral("DELETE"), QStringLiteral("admin/aw/exports/([^/]+)"), [state](const RecordedRequest& req) {
        QMutexLocker lock(&state->mutex);
        for (qsizetype i = 0; i < state->exports.size(); ++i)
            if (state->exports[i].toObject().value("name").toString() == req.captures.value(0)) {
                state->exports.removeAt(i);
                return Reply::json(QJsonObject{{"ok", true}});
            }
        return Reply::error(404, QStringLiteral("Export nicht gefunden"));
    }).requireAuth();
}

} // namespace quendal::demo
