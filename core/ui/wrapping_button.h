#pragma once

#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <algorithm>
#include <utility>

namespace quendal {

// A button whose text wraps onto further lines instead of widening its
// column: a text from outside (a patient's name, a count) of any length.
class WrappingButton : public QPushButton {
public:
    explicit WrappingButton(QWidget* parent = nullptr) : QPushButton(parent)
    {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }

    int heightForWidth(int width) const override
    {
        const auto [text_width, extra_height] = text_room(width);
        const int lines = fontMetrics().boundingRect(QRect(0, 0, std::max(1, text_width), 1 << 20), kFlags, text()).height();
        return std::max(lines + extra_height, fontMetrics().height() + extra_height);
    }

    QSize sizeHint() const override
    {
        const int width = std::min(fontMetrics().horizontalAdvance(text()) + 2 * fontMetrics().averageCharWidth(), 240);
        return {width, heightForWidth(width)};
    }

    QSize minimumSizeHint() const override
    {
        // Narrow enough for any sidebar; the height follows from heightForWidth.
        const int width = 4 * fontMetrics().averageCharWidth();
        return {width, fontMetrics().height() + text_room(width).second};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QStylePainter painter(this);
        QStyleOptionButton option;
        initStyleOption(&option);
        option.text.clear();
        painter.drawControl(QStyle::CE_PushButton, option);
        const QRect area = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
        style()->drawItemText(&painter, area, kFlags, option.palette, isEnabled(), text(), QPalette::ButtonText);
    }

private:
    static constexpr int kFlags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap | Qt::TextShowMnemonic;

    // Width left for the text at `width`, and the height of border and padding.
    std::pair<int, int> text_room(int width) const
    {
        const_cast<WrappingButton*>(this)->ensurePolished();
        QStyleOptionButton option;
        initStyleOption(&option);
        option.rect = QRect(0, 0, width, 1000);
        const QRect area = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
        return {area.width(), option.rect.height() - area.height()};
    }
};

} // namespace quendal
