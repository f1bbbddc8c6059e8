#pragma once

#include "core/ui/unsaved_input.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>

#include <functional>
#include <optional>

class QLineEdit;
class QListWidget;
class QPushButton;

namespace quendal::forms {

// "Patient für Formular auswählen": the main window's current patient or a
// search (digits from the first character, other text from two).
class EditorPatientDialog : public QDialog {
    Q_OBJECT
public:
    EditorPatientDialog(QWidget* parent, const std::optional<QJsonObject>& current);
    std::optional<QString> chosen() const { return chosen_; }
    void search(const QString& text);

private:
    void choose_row();
    QLineEdit* field_;
    QListWidget* list_;
    QPushButton* use_row_;
    QJsonArray hits_;
    std::optional<QString> chosen_;
};

// "Online-Formular Link": the link with copy, QR code, browser and the
// gateway's status. The buttons call back into the editor.
struct LinkDialogActions {
    std::function<void()> copy;
    std::function<void()> qr;
    std::function<void()> browser;
};
class OnlineLinkDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    OnlineLinkDialog(QWidget* parent, const QString& link, bool local, bool gateway_online,
                     const LinkDialogActions& actions);
};

} // namespace quendal::forms
