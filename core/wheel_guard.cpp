#include "core/wheel_guard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>

namespace quendal {
namespace {

class WheelGuard : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Wheel)
            return false;
        auto* w = static_cast<QWidget*>(watched);
        if (w->hasFocus())
            return false;
        // The input never sees it; the nearest scroll area around it gets
        // it instead. Handed on explicitly: Qt passes only spontaneous
        // wheel events up the parents.
        const auto* we = static_cast<QWheelEvent*>(event);
        for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
            if (auto* area = qobject_cast<QAbstractScrollArea*>(p)) {
                QWidget* viewport = area->viewport();
                QWheelEvent copy(viewport->mapFromGlobal(we->globalPosition()), we->globalPosition(), we->pixelDelta(),
                                 we->angleDelta(), we->buttons(), we->modifiers(), we->phase(), we->inverted(),
                                 we->source());
                QCoreApplication::sendEvent(viewport, &copy);
                break;
            }
        }
        return true;
    }
};

WheelGuard* guard()
{
    static WheelGuard* g = new WheelGuard; // lives as long as the process
    return g;
}

bool is_input(const QWidget* w)
{
    // Scroll bars are sliders too, but they are what the wheel is for (and
    // the scroll areas hand their wheel events to them).
    if (qobject_cast<const QScrollBar*>(w))
        return false;
    return qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w)
        || qobject_cast<const QAbstractSlider*>(w);
}

void guard_one(QWidget* w)
{
    if (!is_input(w) || w->property("quendal_wheel_guard").toBool())
        return;
    w->setProperty("quendal_wheel_guard", true);
    // The wheel must not give the focus either, or the next notch changes the value.
    if (w->focusPolicy() == Qt::WheelFocus)
        w->setFocusPolicy(Qt::StrongFocus);
    w->installEventFilter(guard());
}

} // namespace

void guard_wheel(QWidget* root)
{
    if (!root)
        return;
    guard_one(root);
    for (QWidget* w : root->findChildren<QWidget*>())
        guard_one(w);
}

} // namespace quendal
