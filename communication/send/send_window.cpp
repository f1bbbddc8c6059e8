/*
 * Sets up the frame, colours and focus behaviour that the send windows and their search pop-ups
 * share. Both prepare functions take their palette from one helper at the moment of the call, so a
 * later switch between light and dark does not by itself recolour a window already prepared. A
 * pop-up has to be prepared before it is placed and shown at its field, because setting window
 * flags hides a widget.
 */
#include "communication/send/send_window.h"

#include "core/shell/appearance.h"

#include <QColor>
#include <QFont>
#include <QKeySequence>
#include <QLabel>
#include <QPalette>
#include <QShortcut>
#include <QWidget>

namespace quendal::send {

namespace {

QPalette palette_for(bool dark)
{
    QPalette p;
    const QColor window = dark ? QColor(45, 45, 45) : QColor(248, 248, 248);
    const QColor base = dark ? QColor(30, 30, 30) : QColor(255, 255, 255);
    const QColor text = dark ? QColor(235, 235, 235) : QColor(30, 30, 30);
    const QColor button = dark ? QColor(60, 60, 60) : QColor(236, 236, 236);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, dark ? QColor(40, 40, 40) : QColor(245, 245, 245));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, dark ? QColor(150, 150, 150) : QColor(130, 130, 130));
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
    // The calls without a group fill every colour group, so the disabled greys must come after
    // them or they would be overwritten.
    p.setColor(QPalette::Disabled, QPalette::Text, dark ? QColor(120, 120, 120) : QColor(150, 150, 150));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, dark ? QColor(120, 120, 120) : QColor(150, 150, 150));
    return p;
}

} // namespace

void prepare_window(QWidget* window, const QString& title)
{
    window->setWindowFlag(Qt::Window, true);
    // An accepted close deletes the window, so it must live on the heap, and code that waits for
    // an answer needs a QPointer to it.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(title);
    window->setPalette(palette_for(appearance::is_dark()));
    window->setAutoFillBackground(true);
    auto* close = new QShortcut(QKeySequence(QStringLiteral("Ctrl+W")), window);
    QObject::connect(close, &QShortcut::activated, window, &QWidget::close);
}

QLabel* heading(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont f = label->font();
    f.setPointSize(f.pointSize() + 6);
    f.setBold(true);
    label->setFont(f);
    return label;
}

void show_popup(QWidget* popup, QWidget* field)
{
    // The pop-up is a top-level window, so it moves in screen coordinates: for a field 24 pixels
    // high it starts 34 below the field's top edge.
    popup->move(field->mapToGlobal(QPoint(0, field->height() + 10)));
    popup->show();
    // Typing goes on in the field, also where the platform activated the pop-up.
    if (!field->window()->isActiveWindow())
        field->window()->activateWindow();
    field->setFocus();
}

void prepare_popup(QWidget* popup, bool frameless)
{
    Qt::WindowFlags flags = Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus;
    if (frameless)
        flags |= Qt::FramelessWindowHint;
    // Qt::Tool turns the child into a window of its own while its parent still owns it.
    popup->setWindowFlags(flags);
    popup->setAttribute(Qt::WA_ShowWithoutActivating);
    popup->setFocusPolicy(Qt::NoFocus);
    popup->setPalette(palette_for(appearance::is_dark()));
    popup->setAutoFillBackground(true);
}

} // namespace quendal::send
