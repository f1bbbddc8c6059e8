#pragma once

#include <QString>

class QLineEdit;

// Limits that the user reads as characters: an emoji or an accent typed as
// one character counts once, whatever its length in UTF-16 units.
namespace quendal::text_limit {

// Number of code points.
int char_count(const QString& text);
// The first `n` code points (never half a surrogate pair).
QString first_chars(const QString& text, int n);
// Keeps a line edit at `max` code points while typing and pasting
// (QLineEdit::setMaxLength counts UTF-16 units).
void limit_chars(QLineEdit* edit, int max);

} // namespace quendal::text_limit
