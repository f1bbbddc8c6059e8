#pragma once

#include <QRect>
#include <QSize>

class QWidget;

namespace quendal {

// The area a window may take on the screen it opens on (the parent's, else
// the primary screen): the available area less room for the window frame
// and title bar.
QRect window_area(const QWidget* parent = nullptr);

// `wanted` bounded by window_area(parent): a window's opening or fixed size
// that would reach past a small screen (1366 × 768) shrinks to it.
QSize fit_to_screen(QSize wanted, const QWidget* parent = nullptr);

// A window's opening geometry: its size bounded as above, its position
// moved as far as needed for the whole window, frame included, to lie
// inside the screen's available area.
QRect fit_to_screen(const QRect& wanted, const QWidget* parent = nullptr);

} // namespace quendal
