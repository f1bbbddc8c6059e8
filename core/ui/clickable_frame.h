#pragma once

#include <QFrame>
#include <QMouseEvent>

#include <functional>
#include <utility>

namespace quendal {

// A frame that answers a left click anywhere outside its own buttons.
class ClickableFrame : public QFrame {
public:
    ClickableFrame(std::function<void()> click, QWidget* parent) : QFrame(parent), click_(std::move(click)) {}

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && click_)
            click_();
        QFrame::mouseReleaseEvent(event);
    }

private:
    std::function<void()> click_;
};

} // namespace quendal
