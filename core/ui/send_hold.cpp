/*
 * Keeps a button off while its inputs still read as they did when hold() took its snapshot. Change
 * signals only trigger a fresh look: update() compares values() with that snapshot and then asks
 * may_send_.
 */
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
    const auto changed = [this] { this->changed(); };
    for (QWidget* input : inputs) {
        inputs_ << input;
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

QStringList SendHold::values() const
{
    QStringList out;
    // One entry per input, also for a destroyed one, so positions stay comparable with sent_. A
    // destroyed input reads as empty, which ends the match unless it was empty in the snapshot
    // too.
    for (const QPointer<QWidget>& input : inputs_) {
        if (!input)
            out << QString();
        else if (auto* line = qobject_cast<QLineEdit*>(input))
            out << line->text();
        else if (auto* plain = qobject_cast<QPlainTextEdit*>(input))
            out << plain->toPlainText();
        else if (auto* rich = qobject_cast<QTextEdit*>(input))
            out << rich->toHtml();
        else if (auto* box = qobject_cast<QComboBox*>(input))
            out << QString::number(box->currentIndex()) + QLatin1Char('\n') + box->currentText();
        else if (auto* check = qobject_cast<QAbstractButton*>(input))
            out << QString::number(int(check->isChecked()));
        else
            out << QString();
    }
    return out;
}

void SendHold::changed()
{
    // Without a hold, an input change leaves the button alone; whoever changes what may_send_
    // reads calls update().
    if (holding_)
        update();
}

QString SendHold::held_tip()
{
    return quendal::tr("Möglicherweise schon gesendet. Ändern Sie die Eingabe, um erneut zu senden.");
}

bool SendHold::held() const
{
    return holding_ && values() == sent_;
}

void SendHold::hold()
{
    // The tip is saved at the first hold only: a repeated hold() would otherwise store held_tip()
    // as the button's own tip.
    if (!holding_ && button_)
        tip_ = button_->toolTip();
    holding_ = true;
    // A repeated hold() compares against the inputs as they read now, no longer against the
    // earlier snapshot.
    sent_ = values();
    update();
}

void SendHold::release()
{
    if (!holding_)
        return;
    // Cleared before update(), which then sees no hold and lets may_send_ alone decide.
    holding_ = false;
    if (button_)
        button_->setToolTip(tip_);
    update();
}

void SendHold::update()
{
    if (!button_)
        return;
    // holding_ outlasts a difference: with "Hallo" sent, "Hall" turns the button on and "Hallo"
    // turns it off again, until release().
    const bool h = held();
    if (holding_)
        button_->setToolTip(h ? held_tip() : tip_);
    button_->setEnabled(!h && (!may_send_ || may_send_()));
}

} // namespace quendal
