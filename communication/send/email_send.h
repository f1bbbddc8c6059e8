#pragma once

#include <QJsonObject>
#include <QString>
#include <QWidget>

#include "core/ui/unsaved_input.h"
#include "core/worker_keeper.h"

#include <optional>

class QComboBox;
class QFormLayout;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quendal {
class LoadSlot;
class SendHold;
}

namespace quendal::send {

// "E-Mail senden": one e-mail through the practice server's mail relay,
// optionally with one archived document attached. Shows itself when built;
// the document, its patient's address and the senders are read on a worker
// meanwhile ("Wird geladen …" below "Absender", "Absenden" off until they
// are known; a failed read says why and offers "Erneut laden").
class EmailSend : public QWidget {
    Q_OBJECT
public:
    explicit EmailSend(const QString& toemail = {}, const QString& filename = {}, QWidget* parent = nullptr);

    QComboBox* sender_box() const { return sender_; }
    QLineEdit* to_field() const { return to_; }
    QLineEdit* cc_field() const { return cc_; }
    QLineEdit* bcc_field() const { return bcc_; }
    QLineEdit* subject_field() const { return subject_; }
    QPlainTextEdit* message_field() const { return message_; }
    QPushButton* pdf_button() const { return pdf_; }
    QPushButton* send_button() const { return send_; }
    LoadSlot* load_slot() const { return slot_; }
    // The reads before sending are done: the senders are known.
    bool ready() const { return ready_; }
    // Reads the document, its patient and the senders again.
    void load();

    // "Absenden": posts on a worker until the relay confirms or the user
    // stops; after a post without answer the button stays off until the
    // recipients, the subject or the message change.
    void send();
    bool sending() const { return sending_; }
    // Typed text not yet sent (keys::contract::kHasUnsavedInput); closing asks first.
    Q_INVOKABLE bool has_unsaved_input() const { return typed_.changed(); }
    // "PDF anzeigen".
    void show_pdf();

Q_SIGNALS:
    // The road of "Absenden" ended (sent, stopped, or unknown).
    void sendFinished();
    // The reads after opening ended, with the senders or with a reason.
    void loadFinished();

private:
    struct Start;
    static Start read_start(const QString& filename, const QString& user_id);
    void take(const Start& start);
    void post(const QJsonObject& body);

    bool sending_ = false;
    SendHold* hold_ = nullptr;
    unsaved::TypedText typed_;
    QJsonObject document_; // empty when there is none or it cannot be read
    QString attachment_;   // its server file name
    QJsonObject practice_;
    std::optional<QJsonObject> account_; // the user's first personal account
    QString filename_;
    QString toemail_;
    bool ready_ = false;
    JobToken load_token_;
    LoadSlot* slot_ = nullptr;
    QFormLayout* form_ = nullptr;

    QComboBox* sender_ = nullptr;
    QLineEdit* to_ = nullptr;
    QLineEdit* cc_ = nullptr;
    QLineEdit* bcc_ = nullptr;
    QLineEdit* subject_ = nullptr;
    QPlainTextEdit* message_ = nullptr;
    QPushButton* pdf_ = nullptr;
    QPushButton* send_ = nullptr;
};

} // namespace quendal::send
