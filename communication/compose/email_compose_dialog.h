#pragma once

#include "core/ui/unsaved_input.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quendal {

// Collects a new message, a reply or a forward and checks it; the caller
// sends what get_email_data() returns.
class EmailComposeDialog : public QDialog {
    Q_OBJECT
public:
    // mode "compose", "reply" or "forward"; email_data the answered or
    // forwarded message (from, to, subject, date, body); account the preset
    // sender; all_accounts the senders offered (empty: no choice).
    explicit EmailComposeDialog(QWidget* parent = nullptr, const QString& mode = QStringLiteral("compose"),
                                const QJsonObject& email_data = {}, const QJsonObject& account = {},
                                const QJsonArray& all_accounts = {});

    // The dialog once more with what get_email_data() returned, as it was
    // typed: sender, recipients, subject, text and attachments (a failed
    // send brings the user back to it). It has a CC field when data has one.
    static EmailComposeDialog* again(QWidget* parent, const QString& mode, const QJsonObject& data,
                                     const QJsonArray& all_accounts);

    // Callers may append paths before showing the dialog, then call
    // update_attachments_display().
    QStringList& attachments() { return attachments_; }
    void add_attachment();
    void update_attachments_display();

    Q_INVOKABLE QJsonObject get_email_data() const;
    // Typed text not yet sent (keys::contract::kHasUnsavedInput).
    Q_INVOKABLE bool has_unsaved_input() const;
    // "Abbrechen", Escape and closing ask before typed input is dropped.
    void reject() override;

    bool is_internal() const { return is_internal_; }
    // "Intern" for the internal pseudo-account, else "<name> (<email>)".
    static QString account_label(const QJsonObject& account);

    QComboBox* sender_list() const { return from_; }
    QLineEdit* to_field() const { return to_; }
    QLineEdit* cc_field() const { return cc_; }
    QLineEdit* subject_field() const { return subject_; }
    QPlainTextEdit* text_field() const { return body_; }
    QLabel* attachment_label() const { return attachment_label_; }
    QPushButton* send_button() const { return send_; }
    QPushButton* cancel_button() const { return cancel_; }

private:
    EmailComposeDialog(QWidget* parent, const QString& mode, const QJsonObject& email_data, const QJsonObject& account,
                       const QJsonArray& all_accounts, bool with_cc);
    void prefill(const QString& mode, const QJsonObject& email_data);
    void send_clicked();

    QJsonObject account_;
    QJsonArray all_accounts_;
    bool is_internal_ = false;
    QStringList attachments_;
    unsaved::TypedText typed_;
    QComboBox* from_ = nullptr;
    QLineEdit* to_ = nullptr;
    QLineEdit* cc_ = nullptr;
    QLineEdit* subject_ = nullptr;
    QPlainTextEdit* body_ = nullptr;
    QLabel* attachment_label_ = nullptr;
    QPushButton* send_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

} // namespace quendal
