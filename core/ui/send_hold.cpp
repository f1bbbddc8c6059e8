#include "core/ui/send_hold.h"

#include "core/i18n/i18n.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace quendal {

SendHold::SendHold(QAbstractButton* button, const QList<QWidget*>& inputs, std::function<bool()> may_send)
    : QObject(button), button_(button), may_send_(std::move(may_send))
{
    const auto changed = [this] { release(); };
    for (QWidget* input : inputs) {
        if (auto* line = qobject_cast<QLineEdit*>(input))
            connect(line, &QLineEdit::textChanged, this, changed);
        else if (auto* plain = qobject_cast<QPlainTextEdit*>(input))
            connect(plain, &QPlainTextEdit::textChanged, this, changed);
        else if (auto* rich = qobject_cast<QTextEdit*>(input))
            connect(rich, &QTextEdit::textChanged, this, changed);
        else if (auto* box = qobject_cast<QComboBox*>(input)) {
            // An editable choice (a typed recipient) changes its text, not its index.
            connect(box, &QComboBox::currentIndexChanged, this, changed);
            connect(box, &QComboBox::currentTextChanged, this, changed);
        }
        else if (auto* check = qobject_cast<QAbstractButton*>(input))
            connect(check, &QAbstractButton::toggled, this, changed);
        else
            Q_ASSERT_X(false, "SendHold", "an input whose change cannot be watched");
    }
}

QString SendHold::held_tip()
{
    return quendal::tr("Möglicherweise schon gesendet. Ändern Sie die Eingabe, um erneut zu senden.");
}

void SendHold::hold()
{
    if (!held_ && button_) {
        tip_ = button_->toolTip();
        button_->setToolTip(held_tip());
    }
    held_ = true;
    update();
}

void SendHold::release()
{
    if (!held_)
        return;
    held_ = false;
    if (button_)
        button_->setToolTip(tip_);
    update();
}

void SendHold::update()
{
    if (button_)
        button_->setEnabled(!held_ && (!may_send_ || may_send_()));
}

} // namespace quendal
