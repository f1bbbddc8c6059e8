#pragma once

#include "core/ui/unsaved_input.h"

#include "core/net/servcon.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>

#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace quendal {
class SendHold;
}

namespace quendal::forms {

// "Patient suchen": GET "pat/<text>" from two characters on.
class PatientSearchDialog : public QDialog {
    Q_OBJECT
public:
    explicit PatientSearchDialog(QWidget* parent = nullptr);
    std::optional<QJsonObject> chosen() const { return chosen_; }

private:
    void search(const QString& text);
    QLineEdit* field_;
    QListWidget* list_;
    QPushButton* choose_;
    QJsonArray hits_;
    std::optional<QJsonObject> chosen_;
};

// "Formular online veröffentlichen": a link for one patient or a general
// link, copy, delivery by e-mail or SMS.
class PublishFormDialog : public unsaved::InputDialog {
    Q_OBJECT
public:
    PublishFormDialog(QWidget* parent, const QJsonObject& form);

    std::optional<QJsonObject> patient() const { return patient_; }
    QString link() const;
    QString token_id() const { return token_id_; }

    void set_patient(const std::optional<QJsonObject>& patient, bool general = false);
    // "Link generieren": the token is made on a worker, the button off meanwhile.
    void generate_link();
    void copy_link();
    // "Per E-Mail/SMS senden": posts on a worker, the send buttons off meanwhile;
    // after a delivery without answer both stay off until a new link is made.
    void deliver(const QString& method);
    bool delivering() const { return delivering_; }

Q_SIGNALS:
    // The answer to "Link generieren" was told; shown: the link is shown.
    void link_finished(bool shown);
    // The answer to a delivery was told.
    void delivery_finished();

private:
    void show_link(const QJsonObject& token, const QJsonValue& form_id, bool one_shot);
    void delivered(const servcon::ApiReply& r, const QString& raised, bool mail, const QString& to);
    void clear_link();
    void show_patient();
    bool may_deliver(bool mail) const;

    QJsonObject form_;
    std::optional<QJsonObject> patient_;
    bool general_ = false;
    QString token_id_;
    bool has_token_ = false;
    bool delivering_ = false;
    bool generating_ = false;
    quint64 link_job_ = 0; // a new patient or link drops the token still asked for
    QLabel* patient_label_;
    QCheckBox* one_shot_;
    QLineEdit* link_field_;
    QPushButton* generate_ = nullptr;
    QPushButton* copy_;
    QPushButton* mail_;
    QPushButton* sms_;
    SendHold* mail_hold_ = nullptr;
    SendHold* sms_hold_ = nullptr;
};

} // namespace quendal::forms
