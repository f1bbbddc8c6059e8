#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class QAbstractButton;
class QWidget;

namespace quendal {

// A send whose answer never came may have gone out. Its button then stays
// off until the input differs from what was sent, so that no click sends the
// same message a second time blindly; a changed input is a new send. The
// input is compared, not watched for keystrokes: a digit deleted and typed
// again keeps the hold.
class SendHold : public QObject {
    Q_OBJECT
public:
    // `inputs`: the fields whose change ends the hold (line and text edits,
    // choices, check and radio buttons). `may_send`: what else the button
    // needs (no send running, a recipient); without it only the hold counts.
    SendHold(QAbstractButton* button, const QList<QWidget*>& inputs, std::function<bool()> may_send = {});

    // After a send without answer: off while the inputs hold what they hold
    // now (what was sent); a changed input turns it on, changed back off again.
    void hold();
    // The input changed in a way the watched fields do not show (a
    // recipient list), or the send was settled: the hold ends.
    void release();
    bool held() const;
    // The button as the hold and `may_send` say; call it whenever what
    // `may_send` reads changed.
    void update();

    // The button's tool tip while held.
    static QString held_tip();

private:
    // What the watched inputs hold, one text each.
    QStringList values() const;
    void changed();

    QList<QPointer<QWidget>> inputs_;
    QStringList sent_; // values() when the hold began
    QPointer<QAbstractButton> button_;
    std::function<bool()> may_send_;
    bool holding_ = false; // a send without answer, with sent_
    QString tip_; // the button's own tool tip, back after the hold
};

} // namespace quendal
