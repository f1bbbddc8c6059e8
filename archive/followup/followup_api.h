#pragma once

#include "core/net/servcon.h"

#include <QJsonObject>

#include <functional>
#include <optional>

namespace quendal::followup {

// Turns the suggestion at `index` (counted among the entries with an action)
// into a task for the user. The action goes along so that the server can
// refuse a list that changed meanwhile (409).
servcon::ApiReply followup_to_task(const QString& file, int index, const QJsonObject& data, const QString& action);
servcon::ApiReply followup_dismiss(const QString& file, int index, bool dismissed, const QString& action);
// The open suggestions of all documents, or of one patient.
servcon::ApiReply open_followups(const std::optional<QString>& patnum = std::nullopt);

// A one-shot background call: runs `job` on the worker keeper and hands its
// answer to `deliver` on the GUI thread while `receiver` lives. A job that
// throws delivers {"error": "Unerwarteter Fehler: <error>"}.
void run_call(QObject* receiver, std::function<servcon::ApiReply()> job,
              std::function<void(const servcon::ApiReply&)> deliver);

}  // namespace quendal::followup
