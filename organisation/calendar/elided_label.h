#pragma once

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QString>

namespace quendal::calendar {

// A one-line label that keeps its full text (also as tooltip) and shows it
// cut with "…" to the width it actually gets; it asks for no width of its own.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);

    void set_full_text(const QString& text);
    const QString& full_text() const { return full_; }
    // What is shown at the current width.
    QString shown_text() const;
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString full_;
};

// An entry in a view: an elided line on its own painted background (a tint,
// or a gradient to a second colour) with a 3-pixel border on the left in the
// entry's colour. Painted, not styled: a view may hold hundreds of them.
class EntryLabel : public ElidedLabel {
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
