/*
 * Shows message boxes, or lets an installed hook answer in their place. The shortcuts fill a
 * Request and end in the show overload with button texts, which either returns the hook's answer
 * or runs a modal box. Text that is not marked as rich gets break chances and is set as plain
 * text. The hook is the only shared state and is guarded by hook_lock; the boxes are widgets and
 * belong on the GUI thread.
 */
#include "core/messages.h"

#include "core/i18n/i18n.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMutex>

namespace quendal::msg {

namespace {
QMutex hook_lock;
// Hands out a reference without locking, so callers hold hook_lock while they use it.
Hook& the_hook()
{
    static Hook hook;
    return hook;
}

QString title_or(const QString& title, const char* fallback)
{
    return title.isEmpty() ? quendal::tr(fallback) : title;
}

QMessageBox::Icon icon_for(Kind kind)
{
    switch (kind) {
    case Kind::Information: return QMessageBox::Information;
    case Kind::Warning: return QMessageBox::Warning;
    case Kind::Critical: return QMessageBox::Critical;
    case Kind::Question: return QMessageBox::Question;
    }
    // Reached only by a value outside the enumerators; with no default label above, a compiler can
    // warn when a new Kind is not handled.
    return QMessageBox::NoIcon;
}
} // namespace

void set_hook(Hook hook)
{
    QMutexLocker lock(&hook_lock);
    the_hook() = std::move(hook);
}

bool has_hook()
{
    QMutexLocker lock(&hook_lock);
    return bool(the_hook());
}

namespace {

// A plain text with a break chance (zero-width space) inside every run of
// more than 40 characters without a blank: a long file name would otherwise
// make the box as wide as itself, past the screen's edge.
QString breakable(const QString& text)
{
    constexpr int kRun = 40;
    QString out;
    out.reserve(text.size() + text.size() / kRun);
    int run = 0;
    for (const QChar c : text) {
        // In a 100-character name the 41st character raises the run to 41, so the break goes
        // before it and counting restarts at 1; the next break comes before the 81st, giving
        // pieces of 40, 40 and 20.
        run = c.isSpace() ? 0 : run + 1;
        if (run > kRun) {
            out += QChar(0x200B);
            run = 1;
        }
        out += c;
    }
    return out;
}

} // namespace

QMessageBox::StandardButton show(QWidget* parent, const Request& request)
{
    return show(parent, request, {});
}

QMessageBox::StandardButton show(QWidget* parent, const Request& request,
                                 const QMap<QMessageBox::StandardButton, QString>& button_texts)
{
    // The hook is copied under the lock and called after its release, so it may itself call show
    // or set_hook without blocking on the non-recursive mutex.
    Hook hook;
    {
        QMutexLocker lock(&hook_lock);
        hook = the_hook();
    }
    if (hook)
        return hook(request);

    QMessageBox box(icon_for(request.kind), request.title, request.rich_text ? request.text : breakable(request.text),
                    request.buttons, parent);
    box.setTextFormat(request.rich_text ? Qt::RichText : Qt::PlainText);
    if (!request.informative.isEmpty()) {
        box.setInformativeText(request.rich_text ? request.informative : breakable(request.informative));
        // Qt guesses the informative line's format; it follows the text's.
        if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            label->setTextFormat(request.rich_text ? Qt::RichText : Qt::PlainText);
    }
    // button() is null for a button that is not in request.buttons; its text is then ignored.
    for (auto it = button_texts.constBegin(); it != button_texts.constEnd(); ++it)
        if (QAbstractButton* b = box.button(it.key()))
            b->setText(it.value());
    if (request.default_button != QMessageBox::NoButton)
        box.setDefaultButton(request.default_button);
    box.exec();
    // Null when the box ended without a button. If there is no escape button either, the caller
    // gets NoButton.
    QAbstractButton* clicked = box.clickedButton();
    if (!clicked)
        clicked = box.escapeButton();
    return clicked ? box.standardButton(clicked) : QMessageBox::NoButton;
}

void error(QWidget* parent, const QString& text, const QString& title)
{
    // The braces fill Request in member order and leave informative empty and rich_text false, so
    // a new member in the middle would shift these values.
    show(parent, {Kind::Critical, title_or(title, tr_noop("Fehler")), text, QMessageBox::Ok, QMessageBox::Ok});
}

void warning(QWidget* parent, const QString& text, const QString& title)
{
    show(parent, {Kind::Warning, title_or(title, tr_noop("Warnung")), text, QMessageBox::Ok, QMessageBox::Ok});
}

void info(QWidget* parent, const QString& text, const QString& title)
{
    show(parent, {Kind::Information, title_or(title, tr_noop("Hinweis")), text, QMessageBox::Ok, QMessageBox::Ok});
}

// Takes the title before the text, the reverse of error, warning and info; both are QString, so a
// swap still compiles.
void critical(QWidget* parent, const QString& title, const QString& text)
{
    show(parent, {Kind::Critical, title, text, QMessageBox::Ok, QMessageBox::Ok});
}

// Whatever is not Yes counts as no, including NoButton.
bool ask(QWidget* parent, const QString& title, const QString& text, QMessageBox::StandardButton default_button)
{
    return question(parent, title, text, QMessageBox::Yes | QMessageBox::No, default_button) == QMessageBox::Yes;
}

QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton default_button)
{
    return show(parent, {Kind::Question, title, text, buttons, default_button});
}

} // namespace quendal::msg
