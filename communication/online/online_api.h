#pragma once

#include "core/net/servcon.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <chrono>

// The server calls of the online reception: its settings and the replies
// to patients' online requests. Errors are ErrorReplies of _record_api.
namespace quendal::online {

// GET "settings/online-reception" (15 s).
servcon::ApiReply reception_settings();
// PUT "settings/online-reception" (15 s): the settings as stored.
servcon::ApiReply save_reception_settings(const QJsonObject& settings);
// GET "online-requests/by-task/<task id>" (15 s).
servcon::ApiReply request_by_task(qint64 task_id);
// The reply's wait for its answer, longer than a plain write's because the
// server passes the SMS or mail on before it answers. Tests shorten it by
// the name kReplyTimeout.
inline constexpr char kReplyTimeout[] = "online.REPLY_TIMEOUT";
inline constexpr std::chrono::milliseconds REPLY_TIMEOUT = std::chrono::seconds(30);

// POST "online-requests/<request id>/reply" (REPLY_TIMEOUT) {text, channel}.
servcon::ApiReply send_reply(const QJsonValue& request_id, const QString& text, const QString& channel);

} // namespace quendal::online
