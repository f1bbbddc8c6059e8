#pragma once

#include "core/net/form_request.h"
#include "core/net/servcon.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// The server calls of the batch keywording, the AI settings page and the
// practice keyword list.
namespace quendal::batchai {

// GET "ai/status", "ai/batch/progress" and "ai/batch/status" (for one
// patient with its number in the query), 30 s each; nullopt without an answer.
std::optional<QJsonValue> ai_status();
std::optional<QJsonValue> batch_progress();
std::optional<QJsonValue> batch_status(std::optional<qint64> patnum);

// What the start's form fields say.
struct StartRequest {
    QString mode = QStringLiteral("missing"); // "missing" or "all"
    bool keep_manual = true;
    std::optional<qint64> patnum;
    bool all_years = false;              // the archive run with older documents
    std::optional<qint64> max_files;     // the repeat after 402
};
servcon::FormFields start_fields(const StartRequest& request);
// POST "ai/batch/start" form-encoded with the bearer token, 10 s.
servcon::ApiReply batch_start(const StartRequest& request);
// POST "ai/batch/stop" without a body, 10 s.
QJsonValue batch_stop();

// The settings page: GET/PUT "ai/settings" (15 s), GET "ai/batch/status" (30 s).
servcon::ApiReply ai_settings();
servcon::ApiReply ai_settings_status();
servcon::ApiReply save_ai_settings(int auto_years);

// The keyword list: GET "doc-keywords" past the cache (10 s), POST with
// {name} (ok only with the stored keyword and its id), DELETE
// "doc-keywords/<id>".
std::optional<QJsonValue> keywords();
servcon::ApiReply create_keyword(const QString& name);
std::optional<QJsonValue> remove_keyword(qint64 id);

} // namespace quendal::batchai
