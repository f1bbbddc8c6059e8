#pragma once

#include "core/net/servcon.h"
#include "core/worker_keeper.h"

#include <QHash>
#include <QJsonObject>
#include <QVariantMap>
#include <QWidget>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quendal {

class SendHold;

// The settings page "SMS" (Host::SettingsPage keys::settings::kSms): the
// route SMS take with its figures, ordering and cancelling the SMS service
// of the maker, and a test SMS. The status is read on a worker when the
// page is built and after every change; each request keeps its button
// disabled until the answer. Only administrators can change anything. A
// test SMS without answer may have gone out: its button stays off until the
// number changes.
class SmsSettingsWidget : public QWidget {
    Q_OBJECT
public:
    explicit SmsSettingsWidget(QWidget* parent = nullptr, const QVariantMap& args = {});

    void refresh(bool force = true);
    void order();
    void cancel_service();
    void send_test();

    // The row names, in their order.
    static QStringList row_names();

    // For tests.
    bool is_admin() const { return admin_; }
    QJsonObject shown_status() const { return status_; }
    QLabel* row_value(const QString& name) const { return rows_.value(name); }
    QLabel* note() const { return note_; }
    QGroupBox* order_group() const { return order_group_; }
    QLabel* offer_label() const { return offer_; }
    QLineEdit* sender_field() const { return sender_; }
    QCheckBox* terms_box() const { return terms_; }
    QPushButton* order_button() const { return order_button_; }
    QLabel* order_result() const { return order_result_; }
    QPushButton* cancel_button() const { return cancel_; }
    QPushButton* refresh_button() const { return refresh_; }
    QLineEdit* number_field() const { return number_; }
    QPushButton* test_button() const { return test_; }
    QLabel* test_result() const { return test_result_; }

Q_SIGNALS:
    void status_shown();
    void order_finished(bool ok);
    void cancel_finished(bool ok);
    void test_finished(bool ok);

private:
    void show_status(const QJsonObject& status);
    void update_order_button();
    void update_test_button();
    void set_row(const QString& name, const QString& text, const QString& color = {});

    bool admin_ = false;
    bool ordering_ = false;
    bool testing_ = false;
    QJsonObject status_;
    JobToken status_token_;
    QHash<QString, QLabel*> rows_;
    QHash<QString, QLabel*> row_names_;
    QLabel* note_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QGroupBox* order_group_ = nullptr;
    QLabel* offer_ = nullptr;
    QLineEdit* sender_ = nullptr;
    QCheckBox* terms_ = nullptr;
    QPushButton* order_button_ = nullptr;
    QLabel* order_result_ = nullptr;
    QLineEdit* number_ = nullptr;
    QPushButton* test_ = nullptr;
    SendHold* test_hold_ = nullptr;
    QLabel* test_result_ = nullptr;
};

} // namespace quendal
