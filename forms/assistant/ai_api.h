#pragma once

#include "core/net/servcon.h"

#include <QJsonArray>
#include <QString>

// The practice server's form AI. Each call returns the answer object or an
// ErrorReply with a German text for the user; all block, so windows run
// them on the worker keeper.
namespace quendal::forms::servcon {

using quendal::servcon::ApiReply;

// POST "forms/ai/generate" {description}, 10 s.
ApiReply ai_generate_form(const QString& description);
// POST "forms/ai/from-file" as multipart (part "file", field "hint"); the
// file is read anew for each of at most two tries (a 401 between them runs
// the session road). Time-out from "forms.AI_FILE_TIMEOUT" (300 s).
ApiReply ai_form_from_file(const QString& path, const QString& hint = {});
// POST "forms/ai/alert-rules" {description, fields}, 10 s.
ApiReply ai_generate_alert_rules(const QString& description, const QJsonArray& fields);
// POST "forms/ai/prefill" {fields, document_text}, 10 s.
ApiReply ai_prefill_form(const QJsonArray& fields, const QString& document_text);

} // namespace quendal::forms::servcon
