#pragma once

#include "core/ui/unsaved_input.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>

#include <functional>
#include <optional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace quendal::servcon {
struct ApiReply;
}

namespace quendal::forms {

// One use each: idle, waiting for the server's AI (action disabled), then
// accepted with a result or idle again after an error. The request runs on
// the worker keeper; an answer that arrives after the dialog was closed is
// dropped.
class AIDialogBase : public unsaved::InputDialog {
    Q_OBJECT
public:
    const std::optional<QJsonObject>& result() const { return result_; }
    QPushButton* action_button() const { return action_; }
    QPlainTextEdit* input() const { return input_; }

protected:
    AIDialogBase(QWidget* parent, const QString& title, const QString& action_text);
    void finish_layout(QLayout* content);
    void start(const QString& status, std::function<servcon::ApiReply()> job);
    virtual void set_busy(bool busy);

    QPlainTextEdit* input_ = nullptr;
    QPushButton* action_ = nullptr;
    QLabel* status_ = nullptr;

private:
    std::optional<QJsonObject> result_;
};

class AIFormGenerateDialog : public AIDialogBase {
    Q_OBJECT
public:
    explicit AIFormGenerateDialog(QWidget* parent);
    // Checks and sets a template; false (with a note) leaves the state as it was.
    bool set_template(const QString& path);
    void clear_template();
    QString template_path() const { return template_; }
    void generate();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void set_busy(bool busy) override;

private:
    void choose_template();
    void update_mode();
    QString template_;
    QPushButton* template_button_ = nullptr;
    QPushButton* remove_ = nullptr;
    QLabel* file_name_ = nullptr;
    QLabel* note_ = nullptr;
};

class AIAlertRulesDialog : public AIDialogBase {
    Q_OBJECT
public:
    AIAlertRulesDialog(QWidget* parent, const QJsonArray& fields);
    void generate();

private:
    QJsonArray fields_;
};

class AIFormPrefillDialog : public AIDialogBase {
    Q_OBJECT
public:
    AIFormPrefillDialog(QWidget* parent, const QJsonArray& fields);
    void prefill();
    void load_file();

private:
    QJsonArray fields_;
};

// Whether a template file may be sent: an accepted extension and at most
// 25 MiB. Empty when it may, else the note for the user.
QString template_refusal(const QString& path);

} // namespace quendal::forms
