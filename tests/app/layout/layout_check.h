#pragma once

#include <QRect>
#include <QStringList>

class QWidget;

namespace quendal::layout {

// What a user would see cut, covered or missing in one shown window, one
// line per finding ("<widget>: <what>"): the window larger than the
// available area or its frame reaching past it, a text wider or taller
// than its widget, visible siblings that overlap, a character no installed
// font draws, no way to close.
QStringList check_window(QWidget* window, const QRect& available);

// Whether the font or any installed family draws the code point.
bool drawable(char32_t ucs4);

} // namespace quendal::layout
