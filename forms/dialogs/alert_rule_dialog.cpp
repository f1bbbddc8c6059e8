/*
 * Builds the input form for one alert rule and gives the entries back as a JSON object. The
 * constructor fills each widget from the given rule, connects the signals and then brings the
 * value line into its first state; get_rule reads the widgets again at the end. The combo boxes
 * show translated labels but carry the stored keys as item data, so the display language does not
 * reach the saved keys.
 */
#include "forms/dialogs/alert_rule_dialog.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/wheel_guard.h"
#include "forms/look/editor_palette.h"
#include "forms/model/form_model.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quendal::forms {

AlertRuleDialog::AlertRuleDialog(QWidget* parent, const QJsonArray& fields, const QJsonObject& rule)
    : unsaved::InputDialog(parent)
{
    setWindowTitle(quendal::tr("Alarm-Regel konfigurieren"));
    setMinimumWidth(500);
    setStyleSheet(_editor_stylesheet_for(_editor_colors()));

    auto* root = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    root->addLayout(form);

    field_ = new QComboBox;
    field_->setObjectName(QStringLiteral("rule_field"));
    for (const QJsonValue& v : fields) {
        const QJsonObject f = v.toObject();
        // The label falls back to the id and then to "Unbenannt", so that no entry is blank in the
        // list.
        QString shown = json_text(f.value(QLatin1String("label")));
        if (shown.isEmpty())
            shown = field_id(f);
        if (shown.isEmpty())
            shown = quendal::tr("Unbenannt");
        field_->addItem(shown, field_id(f));
    }
    const QString wanted = json_text(rule.value(QLatin1String("field_id")));
    // An empty id is not searched for, because it would match a field that has no id itself. When
    // nothing is found the first field is selected, or none if the form has no fields.
    const int at = wanted.isEmpty() ? -1 : field_->findData(wanted);
    field_->setCurrentIndex(at < 0 ? (field_->count() ? 0 : -1) : at);
    form->addRow(quendal::tr("Formularfeld:"), field_);

    condition_ = new QComboBox;
    condition_->setObjectName(QStringLiteral("rule_condition"));
    for (const LabelledKey& c : ALERT_CONDITIONS)
        condition_->addItem(quendal::tr(c.label), QString::fromLatin1(c.key));
    // findData gives -1 for a new rule or an unknown key; std::max turns that into 0, the first
    // condition.
    condition_->setCurrentIndex(std::max(0, condition_->findData(json_text(rule.value(QLatin1String("condition"))))));
    form->addRow(quendal::tr("Bedingung:"), condition_);

    value_ = new QLineEdit(json_text(rule.value(QLatin1String("value"))));
    value_->setObjectName(QStringLiteral("rule_value"));
    value_->setPlaceholderText(quendal::tr("z.B. 'nein', 'ja', '100', etc."));
    form->addRow(quendal::tr("Wert:"), value_);

    message_ = new QPlainTextEdit;
    message_->setObjectName(QStringLiteral("rule_message"));
    message_->setPlainText(json_text(rule.value(QLatin1String("message"))));
    message_->setPlaceholderText(quendal::tr("Nachricht für den Arzt, z.B. 'Patient hat nicht zugestimmt!'"));
    // Tab moves on to the next input instead of putting a tab character into the message.
    message_->setTabChangesFocus(true);
    message_->setFixedHeight(90);
    form->addRow(quendal::tr("Alarm-Nachricht:"), message_);

    severity_ = new QComboBox;
    severity_->setObjectName(QStringLiteral("rule_severity"));
    for (const Severity& s : ALERT_SEVERITIES)
        severity_->addItem(quendal::tr(s.label), QString::fromLatin1(s.key));
    severity_->setCurrentIndex(std::max(0, severity_->findData(json_text(rule.value(QLatin1String("severity"))))));
    form->addRow(quendal::tr("Wichtigkeit:"), severity_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(quendal::tr("Abbrechen"));
    auto* save = new QPushButton(quendal::tr("Speichern"));
    save->setProperty("role", QStringLiteral("primary"));
    save->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    root->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save, &QPushButton::clicked, this, &QDialog::accept);
    // Connected only after the starting condition is set, so that selection does not trigger the
    // slot and the direct call below is needed.
    connect(condition_, &QComboBox::currentIndexChanged, this, [this] { update_value_state(); });
    update_value_state();
    guard_wheel(this);
    watch_user_edits();
}

// The conditions "empty" and "not_empty" compare with nothing, so the value line is cleared and
// locked and get_rule returns "" for it. Switching back to another condition unlocks the line but
// does not bring the old text back.
void AlertRuleDialog::update_value_state()
{
    const QString c = condition_->currentData().toString();
    const bool no_value = c == QLatin1String("empty") || c == QLatin1String("not_empty");
    if (no_value)
        value_->clear();
    value_->setEnabled(!no_value);
}

QJsonObject AlertRuleDialog::get_rule() const
{
    // Without a selected field currentData is invalid and field_id comes out as an empty string.
    return QJsonObject{
        {"field_id", field_->currentData().toString()},
        {"condition", condition_->currentData().toString()},
        {"value", value_->text()},
        {"message", message_->toPlainText()},
        {"severity", severity_->currentData().toString()},
    };
}

} // namespace quendal::forms
