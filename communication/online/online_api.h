#pragma once

#include "core/net/servcon.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The server calls of the online reception: its settings and the replies
// to patients' online requests. Errors are ErrorReplies of _record_api.
namespace quendal::online {

// GET "settings/online-reception" (15 s).
servcon::ApiReply reception_settings();
// PUT "settings/online-reception" (15 s): the settings as stored.
servcon::ApiReply save_reception_settings(const QJsonObject& settings);
// GET "online-requests/by-task/<task id>" (15 s).
servcon::ApiReply request_by_task(qint64 task_id);
// POST "online-requests/<request id>/reply" (30 s) {text, channel}.
servcon::ApiReply send_reply(const QJsonValue& request_id, const QString& text, const QString& channel);

} // namespace quendal::online
