#include "core/ui/screen_fit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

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

} // namespace quendal
