#pragma once

#include "core/worker_keeper.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class QTableWidget;

namespace quendal {

namespace remote_access {

// The status text from this device's state (relay::info) and the server's
// remote-access status (relay::server_status), lines joined by "\n".
QString status_text(const QJsonObject& info, const QJsonObject& status);

struct ButtonStates {
    bool register_device = false;
    bool renew = false;
    bool forget = false;
};
ButtonStates button_states(const QJsonObject& info, const QJsonObject& status);

// "gesperrt", "dieses Gerät" or "aktiv", with ", gemeinsam" for shared ones.
QString row_state(const QJsonObject& device, const QJsonValue& own_server_device_id);
// "dd.MM.yyyy HH:mm"; empty stays empty; a value that is no date-time its
// first 16 characters.
QString date_shown(const QJsonValue& value);

} // namespace remote_access

// The remote-access section at the foot of the server page: registers this
// computer for the relay and lists the practice's registered devices. Every
// read and action runs on a worker; the buttons wait while one is out.
class RemoteAccessWidget : public QWidget {
    Q_OBJECT
public:
    explicit RemoteAccessWidget(QWidget* parent = nullptr, const QString& button_style = QString());

    void refresh();
    void do_register();
    void do_renew();
    void do_forget();
    void do_revoke();

    // For tests.
    bool busy() const { return busy_; }
    QLabel* status_label() const { return status_; }
    QPushButton* register_button() const { return register_; }
    QPushButton* renew_button() const { return renew_; }
    QPushButton* forget_button() const { return forget_; }
    QPushButton* refresh_button() const { return refresh_btn_; }
    QPushButton* revoke_button() const { return revoke_; }
    QTableWidget* table() const { return table_; }

Q_SIGNALS:
    void refreshed();

private:
    struct Snapshot {
        QJsonObject info;
        QJsonObject status;
        QJsonArray devices;
    };
    void show(const Snapshot& s);
    void set_busy(bool busy);
    // Runs an action on a worker; `done` gets its error text (empty on
    // success) on the GUI thread, then the section is refreshed.
    void act(std::function<QString()> action, std::function<void(const QString&)> done);

    QLabel* status_ = nullptr;
    QPushButton* register_ = nullptr;
    QPushButton* renew_ = nullptr;
    QPushButton* forget_ = nullptr;
    QPushButton* refresh_btn_ = nullptr;
    QPushButton* revoke_ = nullptr;
    QTableWidget* table_ = nullptr;
    Snapshot last_;
    bool busy_ = false;
    JobToken token_;
};

} // namespace quendal
