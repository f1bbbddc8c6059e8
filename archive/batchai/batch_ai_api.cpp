/*
 * Wraps the server's AI endpoints in plain functions that keep no state between calls. Reads for
 * the keywording window return an optional JSON value, while calls whose failure has to be told
 * apart return an ApiReply. A start goes from StartRequest through start_fields() to
 * batch_start(). The calls carry timeouts of up to 30 s, so callers with a window run them on a
 * worker.
 */
#include "archive/batchai/batch_ai_api.h"

#include "core/net/urlcodec.h"

namespace quendal::batchai {

using namespace std::chrono_literals;

std::optional<QJsonValue> ai_status()
{
    return servcon::get_jsondata_long(QStringLiteral("ai/status"), QString(), 30s);
}

std::optional<QJsonValue> batch_progress()
{
    return servcon::get_jsondata_long(QStringLiteral("ai/batch/progress"), QString(), 30s);
}

// Without a patient number the endpoint stays bare and asks about the whole archive; with 12 it
// becomes "ai/batch/status?patnum=12".
std::optional<QJsonValue> batch_status(std::optional<qint64> patnum)
{
    QString endpoint = QStringLiteral("ai/batch/status");
    if (patnum)
        endpoint += QueryBuilder().add(QStringLiteral("patnum"), *patnum).withQuestionMark();
    return servcon::get_jsondata_long(endpoint, QString(), 30s);
}

// Mode and keep_manual are sent each time, the other fields only when set. A patient number wins
// over all_years, so the two never go out together: patnum 12 with all_years gives mode,
// keep_manual and patnum=12.
servcon::FormFields start_fields(const StartRequest& request)
{
    servcon::FormFields fields{{QStringLiteral("mode"), request.mode},
                               {QStringLiteral("keep_manual"),
                                request.keep_manual ? QStringLiteral("true") : QStringLiteral("false")}};
    if (request.patnum)
        fields.append({QStringLiteral("patnum"), QString::number(*request.patnum)});
    else if (request.all_years)
        fields.append({QStringLiteral("all_years"), QStringLiteral("true")});
    if (request.max_files)
        fields.append({QStringLiteral("max_files"), QString::number(*request.max_files)});
    return fields;
}

servcon::ApiReply batch_start(const StartRequest& request)
{
    return servcon::send_form(QStringLiteral("ai/batch/start"), start_fields(request), 10s);
}

QJsonValue batch_stop()
{
    return servcon::post_jsondata_long(QStringLiteral("ai/batch/stop"), QString(), QJsonValue(), 10s);
}

servcon::ApiReply ai_settings()
{
    return servcon::_record_api(QStringLiteral("GET"), QStringLiteral("ai/settings"), {}, QJsonValue(), 15s).expect(servcon::Expect::Object);
}

// Same endpoint as batch_status() without a patient, but as an ApiReply, which keeps the failure
// for the caller.
servcon::ApiReply ai_settings_status()
{
    return servcon::_record_api(QStringLiteral("GET"), QStringLiteral("ai/batch/status"), {}, QJsonValue(), 30s).expect(servcon::Expect::Object);
}

servcon::ApiReply save_ai_settings(int auto_years)
{
    return servcon::_record_api(QStringLiteral("PUT"), QStringLiteral("ai/settings"), {},
                                QJsonObject{{QStringLiteral("auto_years"), auto_years}}, 15s);
}

std::optional<QJsonValue> keywords()
{
    return servcon::get_jsondata_long(QStringLiteral("doc-keywords"), QString(), 10s);
}

servcon::ApiReply create_keyword(const QString& name)
{
    servcon::ApiReply out = servcon::send_request("POST", QStringLiteral("doc-keywords"),
                                                  QJsonValue(QJsonObject{{QStringLiteral("name"), name}}))
                                .expect(servcon::Expect::Object);
    // A success without a numeric id is turned into a failure with an error text, so that callers
    // can rely on the id whenever ok is set.
    if (out.ok && !out.value.toObject().value(QStringLiteral("id")).isDouble()) {
        out.ok = false;
        out.value = QJsonObject{{QStringLiteral("error"), servcon::unexpected_answer_text()}};
    }
    return out;
}

std::optional<QJsonValue> remove_keyword(qint64 id)
{
    return servcon::delete_jsondata(QStringLiteral("doc-keywords"), QString::number(id));
}

} // namespace quendal::batchai
