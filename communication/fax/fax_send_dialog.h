#pragma once

#include "core/ui/unsaved_input.h"

#include "core/worker_keeper.h"

#include <QByteArray>
#include <QDialog>
#include <QJsonArray>
#include <QString>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace quendal {
class SendHold;
}

namespace quendal::fax {

// "Dokument faxen": one archived document to one or up to 50 numbers. The
// service check, the contact search and the sending run on workers.
class FaxSendDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    FaxSendDialog(const QString& filename = {}, const QByteArray& pdf_bytes = {}, const QString& patnum = {},
                  const QString& title = {}, QWidget* parent = nullptr);

    QLabel* heading() const { return heading_; }
    QLabel* status_line() const { return status_; }
    QLineEdit* search_field() const { return search_; }
    QListWidget* results() const { return results_; }
    QLineEdit* name_field() const { return name_; }
    QLineEdit* number_field() const { return number_; }
    QPushButton* add_button() const { return add_; }
    QListWidget* recipients() const { return recipients_; }
    QPushButton* remove_button() const { return remove_; }
    QCheckBox* cover_box() const { return cover_; }
    QLineEdit* subject_field() const { return subject_; }
    QPlainTextEdit* message_field() const { return message_; }
    QPushButton* send_button() const { return send_; }
    bool sending() const { return sending_; }

    // "+ Weiterer Empfänger" and Enter in the number field.
    void add_recipient();
    // "Faxen".
    void send();
    // Not while a sending is out: its answer says whether the fax was queued.
    void reject() override;
    // Typed fields, or recipients added.
    bool has_unsaved_input() const override;

Q_SIGNALS:
    void serviceChecked();
    void searchShown();
    void sendAnswered();

private:
    struct Recipient {
        QString number;
        QString name;
    };
    enum class Take { Empty, Invalid, Listed, Full, Fine };
    // Checks the typed number against the rules of adding, with the warnings.
    Take check_typed();
    QList<Recipient> listed() const;
    void check_service();
    void run_search();
    void update_send_text();
    void update_send_enabled();
    void update_list_visibility();

    QString filename_;
    QByteArray pdf_;
    QString patnum_;
    bool sendable_ = true;
    bool sending_ = false;
    // A send got no answer: the fax may be queued. "Faxen" stays off until
    // the recipients change, so a click does not fax the same twice.
    SendHold* hold_ = nullptr;
    JobToken search_token_;

    QLabel* heading_ = nullptr;
    QLabel* status_ = nullptr;
    QLineEdit* search_ = nullptr;
    QListWidget* results_ = nullptr;
    QTimer* search_timer_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* number_ = nullptr;
    QPushButton* add_ = nullptr;
    QLabel* list_label_ = nullptr;
    QListWidget* recipients_ = nullptr;
    QPushButton* remove_ = nullptr;
    QCheckBox* cover_ = nullptr;
    QLabel* subject_label_ = nullptr;
    QLineEdit* subject_ = nullptr;
    QLabel* message_label_ = nullptr;
    QPlainTextEdit* message_ = nullptr;
    QPushButton* send_ = nullptr;
};

} // namespace quendal::fax
