#pragma once

#include "core/net/servcon.h"

#include <QJsonObject>
#include <QString>

// The server's reading of an incoming message (TriageResult) and the task
// made from its proposal, both through servcon::_record_api: the decoded
// answer, or an ErrorReply whose `error` is shown as it stands.
namespace quendal::triage {

// POST "triage/message" (150 s) with subject, body, sender and date.
servcon::ApiReply triage_message(const QString& subject, const QString& body, const QString& sender = {},
                                 const QString& date = {});

// POST "triage/task" (20 s) with the proposal as body; the server creates
// the task for the logged-in user and answers with its `task_id`.
servcon::ApiReply triage_task(const QJsonObject& proposal);

} // namespace quendal::triage
