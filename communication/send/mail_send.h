#pragma once

#include "core/worker_keeper.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace quendal::send {

// "Interne Mail senden": one internal message to a user or to every user of
// a role, optionally pointing to an archived document. The user search runs
// on a worker; the sending blocks briefly.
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

    // "Absenden".
    void send();
    // "PDF anzeigen".
    void show_pdf();

Q_SIGNALS:
    // The search pop-up shows the answer to the newest text.
    void searchShown();

private:
    void text_edited(const QString& text);
    void show_users(const QJsonArray& users);
    void take(const QString& username);
    void hide_popup();
    // One POST "localmail"; false (after the box) when it failed.
    bool post(const QJsonObject& message);
    // "Die Nachricht wurde nicht gesendet:" and why.
    void not_sent(const QString& why);

    QJsonObject document_;
    QString file_;
    JobToken search_token_;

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
