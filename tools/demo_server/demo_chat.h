#pragma once

// The demo practice's staff chat: the chat service's framing on a loopback
// TCP port, one room "global" and direct channels, and two demo colleagues
// who answer what they are sent, so the chat tab shows live traffic.

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QTcpServer>

#include <functional>
#include <memory>

class QTcpSocket;

namespace quendal::demo {

class DemoChatServer : public QObject {
    Q_OBJECT
public:
    // `user_of_token` names the user a bearer token belongs to, empty when
    // it is not valid; `users` is the practice's user list.
    DemoChatServer(std::function<QString(const QString& token)> user_of_token, QJsonArray users,
                   QObject* parent = nullptr);
    ~DemoChatServer() override;

    // Loopback only; port 0 picks a free one.
    bool listen(const QString& host, quint16 port);
    quint16 port() const;
    // How long the colleagues take to answer (ms).
    void set_answer_delay(int ms) { answer_delay_ms_ = ms; }

private:
    struct Client;
    void accept();
    void read(QTcpSocket* socket);
    void handle(QTcpSocket* socket, const QJsonObject& message);
    void post(const QString& channel, const QString& username, const QString& text);
    void send(QTcpSocket* socket, const QJsonObject& message);
    QJsonObject channels_for(const QString& username) const;
    QString display_name(const QString& username) const;

    std::function<QString(const QString&)> user_of_token_;
    QJsonArray users_;
    QTcpServer server_;
    QHash<QTcpSocket*, std::shared_ptr<Client>> clients_;
    QHash<QString, QJsonArray> history_; // channel -> messages
    int answer_delay_ms_ = 1500;
};

} // namespace quendal::demo
