#pragma once

#include "core/net/http_client.h"
#include "core/net/servcon.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <optional>

// The practice's forms on the server, over the generic request functions
// (10 s, the 401 road). Blocking; any thread.
namespace quendal::forms {

// GET "forms/": the FormDefinitions; [] on failure or a body that is not a list.
QJsonArray get_forms();
// GET "forms/<id>": the record, {} on failure.
QJsonObject get_form(const QJsonValue& form_id);
// GET "forms/<id>" past the response cache, for a save that looks again
// before it writes: the record, or the failure with its status (404: gone).
servcon::ApiReply read_form_fresh(const QJsonValue& form_id);
// POST "forms/": the answer (any 2xx), nullopt on failure.
std::optional<HttpResponse> create_form(const QJsonObject& form_data);
// PATCH "forms/<id>": the answer, nullopt on failure.
std::optional<HttpResponse> update_form(const QJsonValue& form_id, const QJsonObject& form_data);
// DELETE "forms/<id>": the answer's JSON, {} on failure.
QJsonValue delete_form(const QJsonValue& form_id);

// GET "forms/categories" and "forms/presets", quiet on a 401 (no login
// road), 10 s. nullopt on any failure; `status` (when given) gets the HTTP
// code of an answer, 0 without one.
std::optional<QJsonArray> get_form_categories(int* status = nullptr);
std::optional<QJsonArray> get_form_presets(int* status = nullptr);

} // namespace quendal::forms
