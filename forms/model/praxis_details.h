#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// The practice details behind the placeholders of a form's texts
// ("{{praxis_name}}", "{{#telefon}}…{{/telefon}}"). The filled copies are
// for display only; the stored record keeps its placeholders for the
// online form, which fills them itself.
namespace quendal::forms {

// GET "forms/praxis-angaben", cached for 300 s on the client's clock; any
// failure (no answer, another status, a body that is not an object) gives
// an empty object, which is cached as well, so an unreachable server is not
// asked again within the period. Quiet on a 401 (no login road).
QJsonObject praxis_values();
// The cached answer while it is fresh; no request.
std::optional<QJsonObject> praxis_values_cached();
// Forgets the cached answer (tests).
void reset_praxis_values();

// The text with practice placeholders filled from `details`: sections
// "{{#name}}…{{/name}}" are kept when the value is true and "{{^name}}…"
// when it is false, repeated until nothing changes; then every "{{name}}"
// of a known name becomes its value as text (false and null: empty). Text
// without "{{", or empty details, comes back unchanged.
QString praxis_fill(const QString& text, const QJsonObject& details);
QString praxis_fill(const QString& text);
// Non-text values come back unchanged.
QJsonValue praxis_fill(const QJsonValue& value, const QJsonObject& details);

// A copy of the field with label, content, text, placeholder, block_title
// and block_description filled where present; anything that is not an
// object comes back unchanged.
QJsonValue praxis_fill_field(const QJsonValue& field, const QJsonObject& details);
QJsonValue praxis_fill_field(const QJsonValue& field);

} // namespace quendal::forms
