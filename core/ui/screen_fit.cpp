/*
 * Bounds window sizes and positions to the usable screen area. Both fit functions ask window_area
 * first and return the request unchanged when that area is invalid.
 */
#include "core/ui/screen_fit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace quendal {

QRect window_area(const QWidget* parent)
{
    QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return {};
    // A frame of a few pixels each side, a title bar of up to 40.
    return screen->availableGeometry().adjusted(8, 40, -8, -8);
}

QSize fit_to_screen(QSize wanted, const QWidget* parent)
{
    const QRect area = window_area(parent);
    return area.isValid() ? wanted.boundedTo(area.size()) : wanted;
}

QRect fit_to_screen(const QRect& wanted, const QWidget* parent)
{
    const QRect area = window_area(parent);
    if (!area.isValid())
        return wanted;
    QRect out(wanted.topLeft(), wanted.size().boundedTo(area.size()));
    // The size is bounded before this, so clamp's upper limit never drops below its lower one.
    // With area left 8 and width 1350, a window 1000 wide at left 600 moves to 358.
    out.moveLeft(std::clamp(out.left(), area.left(), area.left() + area.width() - out.width()));
    out.moveTop(std::clamp(out.top(), area.top(), area.top() + area.height() - out.height()));
    return out;
}

} // namespace quendal
