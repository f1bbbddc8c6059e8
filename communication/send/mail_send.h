#pragma once

#include "communication/send/send_rules.h"
#include "core/worker_keeper.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "core/ui/unsaved_input.h"

class QComboBox;
class QFormLayout;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace quendal {
class LoadSlot;
class SendHold;
}

namespace quendal::send {

// "Interne Mail senden": one internal message to a user or to every user of
// a role, optionally pointing to an archived document. The groups, the
// document and the addressee of an answered message are read on a worker
// when the window opens ("Wird geladen …", "Erneut laden" after a failure);
// the user search, the reads before sending and the posts run on workers;
// "Absenden" is off meanwhile.
class MailSend : public QWidget {
    Q_OBJECT
public:
    // `value`: the internal message being answered (sender, subject, textbody).
    explicit MailSend(const QJsonObject& value = {}, const QString& filename = {}, QWidget* parent = nullptr);

    QLineEdit* from_field() const { return from_; }
    QLineEdit* to_field() const { return to_; }
    QComboBox* role_box() const { return role_; }
    QComboBox* priority_box() const { return priority_; }
    QLineEdit* subject_field() const { return subject_; }
    QPlainTextEdit* message_field() const { return message_; }
    QPushButton* pdf_button() const { return pdf_; }
    QPushButton* send_button() const { return send_; }
    QWidget* search_popup() const { return popup_; }
    // The user names the search pop-up lists.
    QStringList listed_users() const;
    LoadSlot* load_slot() const { return slot_; }
    // The groups, the document and the addressee are read.
    bool ready() const { return ready_; }
    // Reads them again.
    void load();

    // "Absenden". After a send without answer the button stays off until
    // the recipient, the group, the subject or the message change.
    void send();
    bool sending() const { return sending_; }
    // Typed text not yet sent (keys::contract::kHasUnsavedInput); closing asks first.
    Q_INVOKABLE bool has_unsaved_input() const { return typed_.changed(); }
    // "PDF anzeigen".
    void show_pdf();

Q_SIGNALS:
    // The search pop-up shows the answer to the newest text.
    void searchShown();
    // The answer to "Absenden" was told (the window closes after it when a
    // message was stored).
    void sendFinished();
    // The reads after opening ended, with their content or with a reason.
    void loadFinished();

private:
    struct Start;
    static Start read_start(const QString& filename, const QString& sender);
    void take(const Start& start);
    void text_edited(const QString& text);
    void show_users(const QJsonArray& users);
    void take(const QString& username);
    void hide_popup();
    void set_sending(bool on);
    // The box of a send refused before posting (a Plan::Refusal).
    void refused(int refusal, const QString& why);
    // One POST "localmail" per recipient, on a worker.
    void post_all(const InternalPost& base, const QJsonValue& sender, const QList<QJsonValue>& recipients);
    // "Die Nachricht wurde nicht gesendet:" and why.
    void not_sent(const QString& why);

    QJsonObject document_;
    QString file_;
    bool sending_ = false;
    SendHold* hold_ = nullptr;
    unsaved::TypedText typed_;
    // The Idempotency-Key of the input last sent without a confirmed answer.
    QString key_;
    QJsonObject keyed_input_;
    JobToken search_token_;
    JobToken load_token_;
    QString filename_;
    QString answered_sender_; // the sender's id of the message being answered
    bool ready_ = false;
    LoadSlot* slot_ = nullptr;
    QFormLayout* form_ = nullptr;

    QLineEdit* from_ = nullptr;
    QLineEdit* to_ = nullptr;
    QComboBox* role_ = nullptr;
    QComboBox* priority_ = nullptr;
    QLineEdit* subject_ = nullptr;
    QPlainTextEdit* message_ = nullptr;
    QPushButton* pdf_ = nullptr;
    QPushButton* send_ = nullptr;
    QPointer<QWidget> popup_;
    QVBoxLayout* rows_ = nullptr;
};

} // namespace quendal::send
