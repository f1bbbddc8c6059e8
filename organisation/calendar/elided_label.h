#pragma once

#include "core/ui/fit.h"

#include <QColor>
#include <QFrame>
#include <QString>

namespace quendal::calendar {

// An entry in a view: an elided line on its own painted background (a tint,
// or a gradient to a second colour) with a 3-pixel border on the left in the
// entry's colour. Painted, not styled: a view may hold hundreds of them.
class EntryLabel : public ElidingLabel {
    Q_OBJECT
public:
    EntryLabel(const QString& text, const QColor& fill, const QColor& fill_end, const QColor& border, const QColor& text_color,
               QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_, fill_end_, border_;
};

// A cell of the week or day grid: its background (a colour, or a vertical
// gradient to a second one) and a line at the bottom, painted.
class GridCell : public QFrame {
    Q_OBJECT
public:
    explicit GridCell(QWidget* parent = nullptr) : QFrame(parent) {}
    void set_background(const QColor& top, const QColor& bottom, const QColor& line);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor top_, bottom_, line_;
};

} // namespace quendal::calendar
