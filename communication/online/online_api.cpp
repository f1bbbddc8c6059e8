/*
 * Turns each call of the online reception into one servcon::_record_api request and returns its
 * reply unchanged. A caller reads a request by its task first, because send_reply needs the id
 * found inside that request, not the task id.
 */
#include "communication/online/online_api.h"

#include "core/clock.h"
#include "core/net/urlcodec.h"

using namespace std::chrono_literals;

namespace quendal::online {

servcon::ApiReply reception_settings()
{
    return servcon::_record_api(QStringLiteral("GET"), QStringLiteral("settings/online-reception"), {}, QJsonValue(), 15s);
}

servcon::ApiReply save_reception_settings(const QJsonObject& settings)
{
    return servcon::_record_api(QStringLiteral("PUT"), QStringLiteral("settings/online-reception"), {}, settings, 15s);
}

servcon::ApiReply request_by_task(qint64 task_id)
{
    return servcon::_record_api(QStringLiteral("GET"), QStringLiteral("online-requests/by-task/%1").arg(task_id), {},
                                QJsonValue(), 15s);
}

servcon::ApiReply send_reply(const QJsonValue& request_id, const QString& text, const QString& channel)
{
    // The id may come as a JSON number or a string. toString() on a number would give an empty
    // text, so numbers are written out as whole digits.
    const QString id = request_id.isDouble() ? QString::number(request_id.toInteger()) : request_id.toString();
    return servcon::_record_api(QStringLiteral("POST"),
                                QStringLiteral("online-requests/%1/reply").arg(encode_segment(id)), {},
                                QJsonObject{{QStringLiteral("text"), text}, {QStringLiteral("channel"), channel}},
                                std::chrono::milliseconds(interval_ms(kReplyTimeout, int(REPLY_TIMEOUT.count()))));
}

} // namespace quendal::online
