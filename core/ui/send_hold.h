#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QAbstractButton;
class QWidget;

namespace quendal {

// A send whose answer never came may have gone out. Its button then stays
// off until the user changes the input, so that no click sends the same
// message a second time blindly; a changed input is a new send.
class SendHold : public QObject {
    Q_OBJECT
public:
    // `inputs`: the fields whose change ends the hold (line and text edits,
    // choices, check and radio buttons). `may_send`: what else the button
    // needs (no send running, a recipient); without it only the hold counts.
    SendHold(QAbstractButton* button, const QList<QWidget*>& inputs, std::function<bool()> may_send = {});

    // After a send without answer: off until an input changes.
    void hold();
    // The input changed in a way the watched fields do not show (a
    // recipient list): the hold ends.
    void release();
    bool held() const { return held_; }
    // The button as the hold and `may_send` say; call it whenever what
    // `may_send` reads changed.
    void update();

    // The button's tool tip while held.
    static QString held_tip();

private:
    QPointer<QAbstractButton> button_;
    std::function<bool()> may_send_;
    bool held_ = false;
    QString tip_; // the button's own tool tip, back after the hold
};

} // namespace quendal
