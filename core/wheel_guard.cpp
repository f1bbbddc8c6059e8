#include "core/wheel_guard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>

namespace quendal {
namespace {

bool is_input(const QWidget* w)
{
    // Scroll bars are sliders too, but they are what the wheel is for (and
    // the scroll areas hand their wheel events to them).
    if (qobject_cast<const QScrollBar*>(w))
        return false;
    return qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w)
        || qobject_cast<const QAbstractSlider*>(w);
}

// Qt gives the focus on a wheel turn before any filter sees the event.
void no_wheel_focus(QWidget* w)
{
    if (w->focusPolicy() == Qt::WheelFocus)
        w->setFocusPolicy(Qt::StrongFocus);
}

// The input never sees the wheel; the nearest scroll area around it gets it
// instead, handed on explicitly: Qt passes only spontaneous wheel events up
// the parents.
void to_page(QWidget* input, const QWheelEvent* we)
{
    for (QWidget* p = input->parentWidget(); p; p = p->parentWidget()) {
        if (auto* area = qobject_cast<QAbstractScrollArea*>(p)) {
            QWidget* viewport = area->viewport();
            QWheelEvent copy(viewport->mapFromGlobal(we->globalPosition()), we->globalPosition(), we->pixelDelta(),
                             we->angleDelta(), we->buttons(), we->modifiers(), we->phase(), we->inverted(),
                             we->source());
            QCoreApplication::sendEvent(viewport, &copy);
            return;
        }
        if (p->isWindow())
            return;
    }
}

class WheelGuard : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if ((type != QEvent::Wheel && type != QEvent::Polish) || !watched->isWidgetType())
            return false;
        auto* w = static_cast<QWidget*>(watched);
        if (!is_input(w))
            return false;
        if (type == QEvent::Polish) {
            no_wheel_focus(w);
            return false;
        }
        to_page(w, static_cast<QWheelEvent*>(event));
        return true;
    }
};

WheelGuard* guard()
{
    static WheelGuard* g = new WheelGuard; // lives as long as the process
    return g;
}

void guard_one(QWidget* w)
{
    if (!is_input(w) || w->property("quendal_wheel_guard").toBool())
        return;
    w->setProperty("quendal_wheel_guard", true);
    no_wheel_focus(w);
    w->installEventFilter(guard());
}

} // namespace

void install_wheel_guard()
{
    static QPointer<QCoreApplication> installed;
    if (!qApp || installed == qApp)
        return;
    installed = qApp;
    qApp->installEventFilter(guard());
    for (QWidget* w : QApplication::allWidgets())
        if (is_input(w))
            no_wheel_focus(w);
}

void guard_wheel(QWidget* root)
{
    if (!root)
        return;
    guard_one(root);
    for (QWidget* w : root->findChildren<QWidget*>())
        guard_one(w);
}

} // namespace quendal
