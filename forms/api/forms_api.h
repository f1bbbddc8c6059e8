#pragma once

#include "core/net/servcon.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <optional>

// The practice's forms on the server, over the generic request functions
// (10 s, the 401 road). Blocking; any thread.
namespace quendal::forms {

// GET "forms/": the FormDefinitions, or the failure (a body that is not a
// list is one too).
servcon::ApiReply get_forms();
// GET "forms/<id>": the record, {} on failure.
QJsonObject get_form(const QJsonValue& form_id);
// GET "forms/<id>" past the response cache, for a save that looks again
// before it writes: the record, or the failure with its status (404: gone).
servcon::ApiReply read_form_fresh(const QJsonValue& form_id);
// POST "forms/": the stored record.
servcon::ApiReply create_form(const QJsonObject& form_data);
// PATCH "forms/<id>": the stored record.
servcon::ApiReply update_form(const QJsonValue& form_id, const QJsonObject& form_data);
// DELETE "forms/<id>".
servcon::ApiReply delete_form(const QJsonValue& form_id);

// GET "forms/categories" and "forms/presets", quiet on a 401 (no login
// road), 10 s: the list, or the failure (http_status 401, 422, ... kept).
servcon::ApiReply get_form_presets();
// The categories, nullopt on any failure.
std::optional<QJsonArray> get_form_categories();

// A refused reply (an answer of 300 and above) in the words of the AI
// routes' rule: the server's `detail`, "Unbekannter KI-Fehler" when its JSON
// has none, "Server-Fehler (HTTP <code>)" when the answer is no JSON. Any
// other reply is returned as it is.
servcon::ApiReply ai_refusal(const servcon::ApiReply& reply);
// A deletion the server confirmed: a success with a non-empty answer (the
// forms routes answer what they removed).
bool confirmed(const servcon::ApiReply& reply);
// A failure message of the forms windows: their own text, and on the next
// line why the server did not confirm it (the request layer's German text).
QString with_reason(const QString& text, const servcon::ApiReply& reply);

} // namespace quendal::forms
