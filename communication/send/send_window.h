#pragma once

#include <QString>

class QLabel;
class QWidget;

namespace quendal::send {

// A send window's frame: top-level, deleted on close, closed by Ctrl+W,
// the light or dark palette of the current appearance, and its title.
void prepare_window(QWidget* window, const QString& title);
// The large heading at the top of a send window.
QLabel* heading(const QString& text, QWidget* parent);
// A search pop-up that stays above its send window without taking the
// focus from the field being typed in.
void prepare_popup(QWidget* popup, bool frameless);
// Shows the pop-up 10 pixels below the field and keeps the focus there.
void show_popup(QWidget* popup, QWidget* field);

} // namespace quendal::send
