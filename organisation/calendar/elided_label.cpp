/*
 * Paints the coloured surfaces of the calendar's views: entries as labels on a tinted ground with
 * a border strip, grid cells with a ground and a line at the bottom. Both keep their colours as
 * members and draw them anew on each paint event. An invalid second colour means a plain fill
 * instead of a gradient.
 */
#include "organisation/calendar/elided_label.h"

#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QStyle>

namespace quendal::calendar {

EntryLabel::EntryLabel(const QString& text, const QColor& fill, const QColor& fill_end, const QColor& border, const QColor& text_color,
                       QWidget* parent)
    : ElidingLabel(text, parent), fill_(fill), fill_end_(fill_end), border_(border)
{
    // The left margin of 5 pixels keeps the text 2 pixels clear of the 3-pixel border.
    setContentsMargins(5, 0, 2, 0);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, text_color);
    setPalette(p);
}

void EntryLabel::paintEvent(QPaintEvent* event)
{
    {
        // The block ends this painter before the base class paints, as Qt allows one active
        // painter per widget.
        QPainter painter(this);
        const QRect r = rect();
        if (fill_end_.isValid()) {
            QLinearGradient g(r.topLeft(), r.topRight());
            g.setColorAt(0, fill_);
            g.setColorAt(1, fill_end_);
            painter.fillRect(r, g);
        } else {
            painter.fillRect(r, fill_);
        }
        painter.fillRect(QRect(r.left(), r.top(), 3, r.height()), border_);
    }
    ElidingLabel::paintEvent(event);
}

void GridCell::set_background(const QColor& top, const QColor& bottom, const QColor& line)
{
    top_ = top;
    bottom_ = bottom;
    line_ = line;
    update();
}

void GridCell::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    const QRect r = rect();
    if (bottom_.isValid()) {
        QLinearGradient g(r.topLeft(), r.bottomLeft());
        g.setColorAt(0, top_);
        g.setColorAt(1, bottom_);
        painter.fillRect(r, g);
    } else if (top_.isValid()) {
        painter.fillRect(r, top_);
    }
    if (line_.isValid())
        painter.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), line_);
    QFrame::paintEvent(event);
}

} // namespace quendal::calendar
