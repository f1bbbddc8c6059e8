/*
 * Fits text to a label's width and windows to their contents. ElidingLabel keeps the full text
 * apart from what QLabel shows, and refit() derives the shown text, the cut flag and the tooltip
 * from it whenever text, tip, size, font or style changes. The window functions grow a window to
 * its layout's wishes, at once or from the event loop.
 */
#include "core/ui/fit.h"
#include "core/ui/screen_fit.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QPointer>
#include <QTimer>
#include <QScreen>
#include <QStyle>
#include <QWidget>

namespace quendal {

namespace {

// Strips the outer tags so that a tip can be placed inside another <qt> block: "<qt>a</qt>"
// becomes "a", and a tip without them stays as it is.
QString rich_body(QString tip)
{
    if (tip.startsWith(QLatin1String("<qt>")))
        tip.remove(0, 4);
    if (tip.endsWith(QLatin1String("</qt>")))
        tip.chop(5);
    return tip;
}

} // namespace

QString plain_tooltip(const QString& text)
{
    if (text.isEmpty())
        return {};
    return QStringLiteral("<qt><p style=\"white-space:pre-wrap; margin:0\">") + text.toHtmlEscaped()
        + QStringLiteral("</p></qt>");
}

ElidingLabel::ElidingLabel(const QString& text, QWidget* parent) : QLabel(parent), full_(text)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // Ignored lets the layout make the label narrower than its hint, which would otherwise hold
    // the window as wide as the full text.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    refit();
}

void ElidingLabel::set_full_text(const QString& text)
{
    if (text == full_)
        return;
    full_ = text;
    // The size hint follows full_, while the shown text may stay the same, so the layout has to be
    // told here.
    updateGeometry();
    refit();
}

void ElidingLabel::set_tip(const QString& tip)
{
    tip_ = tip;
    refit();
}

// Room for the "…" alone, so a long text never sets a lower bound on the width.
QSize ElidingLabel::minimumSizeHint() const
{
    const QSize hint = QLabel::minimumSizeHint();
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) + 2 * margin(), hint.height()};
}

QSize ElidingLabel::sizeHint() const
{
    const QMargins m = contentsMargins();
    return {fontMetrics().horizontalAdvance(full_) + 2 * margin() + m.left() + m.right() + 1,
            QLabel::minimumSizeHint().height()};
}

void ElidingLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    refit();
}

void ElidingLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        refit();
}

void ElidingLabel::refit()
{
    // One line: a line break of outside text would otherwise be cut away unseen.
    QString line = full_;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const int room = contentsRect().width() - 2 * margin();
    const QString shown = fontMetrics().horizontalAdvance(line) <= room
        ? line
        : fontMetrics().elidedText(line, Qt::ElideRight, std::max(room, 0));
    // Compared with full_, not with line: "a\nb" shown as "a b" counts as cut even when it fits,
    // and the tooltip then shows the line break.
    cut_ = shown != full_;
    // Setting a text makes the layout work again, and refit() itself runs on every resize, so an
    // unchanged text is left alone.
    if (text() != shown)
        setText(shown);
    if (!cut_) {
        setToolTip(tip_);
    } else {
        const QString body = rich_body(tip_);
        // Blanks kept as they stand (a row's "  ·  " included).
        setToolTip(QStringLiteral("<qt><p style=\"white-space:pre-wrap; margin:0\">") + full_.toHtmlEscaped()
                   + QStringLiteral("</p>") + body + QStringLiteral("</qt>"));
    }
}

void grow_to_fit(QWidget* window)
{
    if (!window)
        return;
    QLayout* layout = window->layout();
    // Brings pending layout changes into the hints read below.
    if (layout)
        layout->activate();
    const QSize limit = fit_to_screen(QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX), window);
    QSize want = window->sizeHint().expandedTo(window->minimumSizeHint());
    // The width is settled first because the height of wrapped text depends on it. A window 400
    // wide that wants 500 under a limit of 1000 gets 500, and the height is then asked for 500.
    const int width = std::min(std::max(window->width(), want.width()), limit.width());
    if (layout && layout->hasHeightForWidth())
        want.setHeight(std::max(want.height(), layout->totalHeightForWidth(width)));
    const QSize size(width, std::min(std::max(window->height(), want.height()), limit.height()));
    if (size != window->size())
        window->resize(size);
}

} // namespace quendal

namespace quendal {

void grow_to_fit_soon(QWidget* window)
{
    // The window is the timer's context, so destroying it first drops the call.
    QTimer::singleShot(0, window, [w = QPointer<QWidget>(window)] {
        if (w)
            grow_to_fit(w);
    });
}

} // namespace quendal
