#pragma once

#include <QString>

class QLabel;
class QWidget;

namespace quendal {

// A label that shows its text as plain text, never as rich text: for text
// from the server, a file or another user.
QLabel* plain_label(const QString& text, QWidget* parent);
// The same, word-wrapped.
QLabel* wrapped_label(const QString& text, QWidget* parent);

} // namespace quendal
