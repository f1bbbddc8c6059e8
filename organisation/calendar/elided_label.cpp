#include "organisation/calendar/elided_label.h"

#include <QFontMetrics>
#include <QResizeEvent>

namespace quendal::calendar {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    set_full_text(text);
}

void ElidedLabel::set_full_text(const QString& text)
{
    full_ = text;
    setToolTip(text);
    elide();
}

QSize ElidedLabel::minimumSizeHint() const
{
    return {0, QLabel::minimumSizeHint().height()};
}

QSize ElidedLabel::sizeHint() const
{
    return {0, QLabel::sizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide()
{
    const int width = std::max(0, contentsRect().width() - 2);
    QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, width);
    // The full text stays the label's text until it has a width to cut to.
    if (width <= 0)
        shown = full_;
    if (shown != text())
        setText(shown);
}

} // namespace quendal::calendar
