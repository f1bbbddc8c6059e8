#pragma once

#include <QJsonObject>
#include <QString>

// The standalone HTML page of a form: opened in any browser without the
// practice server, it collects the answers and downloads them as JSON.
namespace quendal::forms {

// The page for `form` in the look `look` (as from effective_branding), the
// fields shown through their copies filled from the practice `details`.
// Every text is escaped; the embedded definition is read by JSON.parse.
QString generate_form_html(const QJsonObject& form, const QJsonObject& look, const QJsonObject& details);

// Text escaped for HTML text and attribute context.
QString html_escape(const QString& text);

// JSON for a <script type="application/json"> block: "<", ">", "&", U+2028
// and U+2029 written as \uXXXX so the text can never end the block.
QString script_safe_json(const QJsonObject& value);

// A logo source that may go into the page: data:image/… or http(s); empty
// for anything else (a local path would not load elsewhere and would show
// this workstation's path to patients).
QString exportable_logo(const QString& source);

// "<title>.html" with "/" and control characters replaced.
QString proposed_html_name(const QString& title);

} // namespace quendal::forms
