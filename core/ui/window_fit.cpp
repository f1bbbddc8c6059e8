/*
 * Keeps windows within the screen they are on. An application-wide event filter runs
 * keep_on_screen() when a window is shown and again after its layout asks for a new size. That
 * function first moves the content into a scroll area if the window needs more than the screen
 * has, then bounds the minimum and actual size, and moves the frame last. The scroll area's size
 * hints let a window open at full content size and still shrink.
 */
#include "core/ui/window_fit.h"
#include "core/ui/screen_fit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QColorDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFileDialog>
#include <QFontDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QWizard>

#include <algorithm>

namespace quendal {

namespace {

// Dynamic properties set on the window itself: the first marks a check already queued, the second
// holds the scroll area that took over its content.
const char* const kPending = "quendal_window_fit_pending";
const char* const kScrolled = "quendal_window_fit_area";

// A row of buttons (and the labels that go with them), as dialogs end.
bool button_row(QLayoutItem* item)
{
    if (QWidget* w = item->widget())
        return qobject_cast<QDialogButtonBox*>(w) != nullptr;
    auto* row = qobject_cast<QBoxLayout*>(item->layout());
    // Only a horizontal row qualifies; buttons stacked vertically count as content and scroll with
    // it.
    if (!row || (row->direction() != QBoxLayout::LeftToRight && row->direction() != QBoxLayout::RightToLeft))
        return false;
    bool button = false;
    for (int i = 0; i < row->count(); ++i) {
        QLayoutItem* part = row->itemAt(i);
        if (part->spacerItem())
            continue;
        QWidget* w = part->widget();
        // A nested layout inside the row makes it content.
        if (!w)
            return false;
        if (qobject_cast<QPushButton*>(w) || qobject_cast<QToolButton*>(w) || qobject_cast<QDialogButtonBox*>(w))
            button = true;
        else if (!qobject_cast<QLabel*>(w))
            return false;
    }
    // Labels alone are not enough. Spacer, label and push button give true; label and line edit
    // give false.
    return button;
}

// Qt's own dialogs lay themselves out and are small.
bool stock_dialog(const QWidget* w)
{
    // The print dialogs are recognised by class name, which needs none of their headers.
    return qobject_cast<const QMessageBox*>(w) || qobject_cast<const QFileDialog*>(w)
           || qobject_cast<const QColorDialog*>(w) || qobject_cast<const QFontDialog*>(w)
           || qobject_cast<const QInputDialog*>(w) || qobject_cast<const QProgressDialog*>(w)
           || qobject_cast<const QWizard*>(w) || QByteArray(w->metaObject()->className()).startsWith("QPrint");
}

bool fitted_window(const QWidget* w)
{
    if (!w->isWindow())
        return false;
    const Qt::WindowType type = w->windowType();
    // Popups, tool windows and tool tips are windows of other types and stay as they are.
    // Maximized and full-screen windows have their size from the window system.
    return (type == Qt::Window || type == Qt::Dialog) && !w->isMaximized() && !w->isFullScreen();
}

class WindowFit : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if ((type != QEvent::Show && type != QEvent::LayoutRequest) || !watched->isWidgetType())
            return false;
        auto* w = static_cast<QWidget*>(watched);
        if (!fitted_window(w))
            return false;
        if (type == QEvent::Show) {
            keep_on_screen(w);
        } else if (w->isVisible() && !w->property(kPending).toBool()) {
            // After the layout has taken the request in.
            w->setProperty(kPending, true);
            QTimer::singleShot(0, w, [p = QPointer<QWidget>(w)] {
                if (!p)
                    return;
                // Cleared before the check, so that a layout request caused by the check itself
                // can queue another one.
                p->setProperty(kPending, false);
                if (p->isVisible())
                    keep_on_screen(p);
            });
        }
        return false;
    }
};

} // namespace

ContentScrollArea::ContentScrollArea(QWidget* parent) : QScrollArea(parent)
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // The window's own background shows through (a card, a themed dialog).
    viewport()->setAutoFillBackground(false);
}

void ContentScrollArea::set_scrolls(Qt::Orientations directions)
{
    scrolls_ = directions;
    // The minimum size hint depends on scrolls_, so the surrounding layout has to ask for it
    // again.
    updateGeometry();
}

QSize ContentScrollArea::sizeHint() const
{
    QWidget* content = widget();
    if (!content)
        return QScrollArea::sizeHint();
    const int f = 2 * frameWidth();
    // Asks for the whole content plus the frame on both sides, so scroll bars appear only when the
    // window gets less than that.
    return content->sizeHint().expandedTo(content->minimumSizeHint()) + QSize(f, f);
}

QSize ContentScrollArea::minimumSizeHint() const
{
    QWidget* content = widget();
    if (!content)
        return QScrollArea::minimumSizeHint();
    // A few lines in a direction it scrolls; else as much as the content
    // needs beside the other scroll bar, so that, in a window, only a screen
    // too narrow for it scrolls sideways.
    const int f = 2 * frameWidth();
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    const int lines = 4 * fontMetrics().height();
    const QSize least = content->minimumSizeHint().expandedTo(content->minimumSize());
    // With content 900 wide, characters of 7 on average and a bar of 15, this gives 84 when
    // sideways scrolling is allowed, else 915. Content narrower than 84 keeps its own width.
    const int width = scrolls_ & Qt::Horizontal ? std::min(least.width(), 12 * fontMetrics().averageCharWidth())
                                                : least.width() + bar;
    const int height = scrolls_ & Qt::Vertical ? std::min(least.height(), lines) : least.height() + bar;
    return {width + f, height + f};
}

QScrollArea* scrolling(QWidget* content, QWidget* parent, Qt::Orientations directions)
{
    auto* area = new ContentScrollArea(parent);
    area->set_scrolls(directions);
    area->setWidget(content);
    // setWidget() turns the background fill on, so it has to be switched off after that call.
    content->setAutoFillBackground(false);
    return area;
}

QScrollArea* scroll_window_content(QWidget* window)
{
    if (!window)
        return nullptr;
    // A second call returns the area made by the first instead of wrapping the content again.
    if (auto* done = window->property(kScrolled).value<QScrollArea*>())
        return done;
    auto* layout = qobject_cast<QBoxLayout*>(window->layout());
    // Only a box layout can be taken apart here; with any other the window stays unchanged and the
    // caller gets null.
    if (!layout || layout->count() == 0)
        return nullptr;
    int end = layout->count();
    // A closing button row stays outside the scroll area, so it remains reachable. If it is the
    // only item, it goes inside.
    if (end > 1 && button_row(layout->itemAt(end - 1)))
        --end;
    if (end == 0)
        return nullptr;

    auto* area = new ContentScrollArea(window);
    auto* content = new QWidget;
    auto* inner = new QBoxLayout(layout->direction(), content);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(layout->spacing());
    for (int i = 0; i < end; ++i) {
        // Taking an item shifts the rest forward, so index 0 is always the next one, and its
        // stretch must be read before the take. Of four items with a button row last, three are
        // moved and the row ends up at index 0.
        const int stretch = layout->stretch(0);
        QLayoutItem* item = layout->takeAt(0);
        if (QWidget* w = item->widget()) {
            inner->addWidget(w, stretch, item->alignment());
            // addWidget() wraps the widget in an item of its own, and takeAt() handed over the old
            // one, so it is deleted here.
            delete item;
        } else if (QLayout* sub = item->layout()) {
            // A layout that still has a parent is refused by addLayout(), so it is detached first.
            // The layout is its own item, so nothing is deleted.
            sub->setParent(nullptr);
            inner->addLayout(sub, stretch);
        } else {
            inner->addItem(item); // a spacer
            inner->setStretch(inner->count() - 1, stretch);
        }
    }
    area->setWidget(content);
    content->setAutoFillBackground(false);
    // Goes in front of whatever stayed behind, and its stretch gives it the spare room.
    layout->insertWidget(0, area, 1);
    window->setProperty(kScrolled, QVariant::fromValue<QScrollArea*>(area));
    // A child added to a visible window starts hidden, and layouts skip hidden widgets; shown now,
    // it counts when the caller activates the layout.
    if (window->isVisible())
        area->show();
    return area;
}

void keep_on_screen(QWidget* window)
{
    if (!window || !fitted_window(window))
        return;
    const QRect area = window_area(window);
    if (!area.isValid())
        return;
    // Evaluated anew at each use, because wrapping the content changes the minimum sizes.
    const auto need = [window] {
        QSize least = window->minimumSize().expandedTo(window->minimumSizeHint());
        // Word-wrapped text needs its lines at the width the window has.
        if (QLayout* l = window->layout(); l && l->hasHeightForWidth())
            least.setHeight(std::max(least.height(), l->totalHeightForWidth(std::max(window->width(), least.width()))));
        return least;
    };
    const auto fits = [&area](QSize s) { return s.width() <= area.width() && s.height() <= area.height(); };
    // Main windows and Qt's own dialogs are never rebuilt; for them only the squeezing below
    // applies.
    if (!fits(need()) && !qobject_cast<QMainWindow*>(window) && !stock_dialog(window) && scroll_window_content(window)) {
        // Recomputes the minimum at once, so the next need() sees the scroll area's small hint.
        if (QLayout* l = window->layout())
            l->activate();
    }
    if (!fits(need())) {
        // What the screen cannot hold is squeezed rather than cut off.
        window->setMinimumSize(need().boundedTo(area.size()));
    }
    // Comes after the minimum is lowered, since resize() cannot go below it.
    if (!fits(window->size()))
        window->resize(window->size().boundedTo(area.size()));
    // The whole frame on the screen's available area.
    QScreen* screen = window->screen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    const QRect frame = window->frameGeometry();
    // A window already inside stays where the user put it.
    if (available.contains(frame))
        return;
    const QPoint offset = window->pos() - frame.topLeft();
    // right() is left + width - 1, hence the + 1. On a screen from 0 to 1366, a frame 800 wide at
    // 900 moves to 566. The inner max keeps the limits in order when the frame is wider than the
    // screen, and the left edge then wins.
    const int x = std::clamp(frame.left(), available.left(), std::max(available.left(), available.right() + 1 - frame.width()));
    const int y = std::clamp(frame.top(), available.top(), std::max(available.top(), available.bottom() + 1 - frame.height()));
    window->move(QPoint(x, y) + offset);
}

void install_window_fit()
{
    // Becomes null when the application object is destroyed, so one created later gets the filter
    // too, while repeated calls for the same one do nothing.
    static QPointer<QCoreApplication> installed;
    if (!qApp || installed == qApp)
        return;
    installed = qApp;
    static WindowFit* fit = new WindowFit; // lives as long as the process
    qApp->installEventFilter(fit);
}

} // namespace quendal
