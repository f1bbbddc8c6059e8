#pragma once

#include "core/ui/unsaved_input.h"

#include "archive/share/document_share_api.h"
#include "core/worker_keeper.h"

#include <QDialog>
#include <QJsonArray>

class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace quendal {

class SendHold;

// Asks the server to send the patient a time-limited link by SMS or e-mail:
// to download one document (kind "download") or to upload documents into
// the inbox (kind "upload", for the vaccination pass with purpose
// "impfpass"). Lists the patient's earlier links and revokes active ones.
// After a send without answer the link may have gone out: "Link senden"
// stays off until the text changes (the vaccination pass has none: until
// the dialog is opened again).
// Registered as Host::Window keys::window::kDocumentShare; its openers run
// it modally. Every server call runs on the worker keeper.
class DocumentShareDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    DocumentShareDialog(QWidget* parent, const QString& kind, qint64 patnum, const QString& file = {},
                        const QString& title = {}, const QString& patient_label = {}, const QString& purpose = {});

    // For tests.
    QLabel* target_label() const { return target_; }
    QLineEdit* text_field() const { return text_; }
    QSpinBox* days_field() const { return days_; }
    QTableWidget* table() const { return table_; }
    QPushButton* send_button() const { return send_; }
    bool contact_ok() const { return contact_ok_; }
    bool busy() const { return pending_ > 0; }
    QJsonObject link_request() const;

    void send();
    void revoke(const QJsonValue& id);
    void reload();

Q_SIGNALS:
    // After the contact check at opening, after each listing.
    void contact_checked();
    void listed();
    void sent(bool ok);

private:
    void apply_contact(const servcon::ApiReply& reply);
    void apply_listing(const servcon::ApiReply& reply);
    void finish_call();

    QString kind_;
    qint64 patnum_ = 0;
    QString file_;
    QString purpose_;
    QLabel* target_ = nullptr;
    QLineEdit* text_ = nullptr;
    QSpinBox* days_ = nullptr;
    QTableWidget* table_ = nullptr;
    QPushButton* send_ = nullptr;
    bool contact_ok_ = false;
    bool sending_ = false;
    SendHold* hold_ = nullptr;
    int pending_ = 0;
    JobToken listing_;
};

} // namespace quendal
