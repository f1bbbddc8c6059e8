#pragma once

#include "core/ui/unsaved_input.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;

namespace quendal::forms {

// Edits one alert rule {field_id, condition, value, message, severity}.
// Nothing is checked; the server evaluates the rules on every submission.
class AlertRuleDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    // `fields`: the form's whole field list; `rule`: the rule to edit, or
    // empty for a new one.
    AlertRuleDialog(QWidget* parent, const QJsonArray& fields, const QJsonObject& rule = {});

    QJsonObject get_rule() const;

private:
    void update_value_state();

    QComboBox* field_ = nullptr;
    QComboBox* condition_ = nullptr;
    QLineEdit* value_ = nullptr;
    QPlainTextEdit* message_ = nullptr;
    QComboBox* severity_ = nullptr;
};

} // namespace quendal::forms
