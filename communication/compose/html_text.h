#pragma once

#include <QJsonValue>
#include <QString>

namespace quendal::compose {

// HTML to plain text on libxml2's HTML SAX parser (character references
// decoded, style and script skipped, line breaks for br/p/div/tr); when
// the parser cannot run, the tag-stripping fall-back below.
QString html_to_text(const QString& html);

// Everything from "<" to the next ">" removed, white space collapsed.
QString strip_tags(const QString& html);

// A text that looks like an HTML document.
bool looks_like_html(const QString& text);

// A message body as plain text: a {type, content} pair, a text (converted
// when it looks like HTML), or any other value's text form.
QString body_as_text(const QJsonValue& body);

} // namespace quendal::compose
