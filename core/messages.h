#pragma once

#include <QMap>
#include <QMessageBox>
#include <QString>

#include <functional>

class QWidget;

namespace quendal::msg {

enum class Kind { Information, Warning, Critical, Question };

// One message box as the client asks for it.
struct Request {
    Kind kind = Kind::Information;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    QString informative; // a second, smaller line under the text
    // The text is HTML the caller built from escaped parts (never outside
    // text as it came); otherwise it is shown as plain text.
    bool rich_text = false;
};

// Tests answer dialogs through a hook: it receives every request and returns
// the button "clicked". Without a hook the box is shown modally.
using Hook = std::function<QMessageBox::StandardButton(const Request&)>;
void set_hook(Hook hook);
bool has_hook();

// Shows a message box: text as plain text (it may hold data from outside),
// no native dialog. Returns the clicked button, the escape button's when the
// box was closed, or NoButton.
QMessageBox::StandardButton show(QWidget* parent, const Request& request);
// The same with own texts for some standard buttons ("Verwerfen", ...).
QMessageBox::StandardButton show(QWidget* parent, const Request& request,
                                 const QMap<QMessageBox::StandardButton, QString>& button_texts);

// The standard boxes. Titles default to "Fehler", "Warnung", "Hinweis".
void error(QWidget* parent, const QString& text, const QString& title = {});
void warning(QWidget* parent, const QString& text, const QString& title = {});
void info(QWidget* parent, const QString& text, const QString& title = {});
// Critical box with its own title ("Ungültiges PDF", "Druckfehler", ...).
void critical(QWidget* parent, const QString& title, const QString& text);
// Yes/No question; true when the user answered Yes.
bool ask(QWidget* parent, const QString& title, const QString& text,
         QMessageBox::StandardButton default_button = QMessageBox::No);
QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::StandardButton default_button = QMessageBox::NoButton);

} // namespace quendal::msg
