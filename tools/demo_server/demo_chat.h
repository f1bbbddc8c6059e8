#pragma once

// The demo practice's staff chat: the chat service's framing on a loopback
// TCP port with the service's rules. A direct message is filed under the
// conversation of both people and goes to the addressee's connections (and
// the sender's other ones), never back to the connection it came from,
// whose client shows it already. Rooms come from the user and group tables
// (as the client writes them for the service) and from users who create
// them; role groups from the users' roles. One display name per user,
// after the practice's name format. "chatusers/" on the practice server
// answers who is connected. The demo's own colleague, a chat account that
// is no login of the practice, answers direct messages to it and, while
// nobody else is there, the practice-wide channel.

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTimeZone>

#include <memory>
#include <optional>

class QTcpSocket;

namespace quendal::test {
class FakeServer;
}

namespace quendal::demo {

class DemoChatServer : public QObject {
    Q_OBJECT
public:
    // Sessions are checked against `rest`'s tokens; users, user groups and
    // the chat's practice settings are read from its routes with the
    // connecting user's token. `rest` must outlive this server.
    explicit DemoChatServer(test::FakeServer& rest, QObject* parent = nullptr);
    ~DemoChatServer() override;

    // Loopback only; port 0 picks a free one.
    bool listen(const QString& host, quint16 port);
    quint16 port() const;
    // The zone of the service's clock, in which it stamps messages (the
    // machine's own unless set).
    void set_time_zone(const QTimeZone& zone) { zone_ = zone; }
    // How long the demo colleague takes to answer (ms).
    void set_answer_delay(int ms) { answer_delay_ms_ = ms; }
    // Keeps histories and rooms in this JSON file: read now, written after
    // every change, so a restart of the service loses nothing.
    bool set_store(const QString& path);

    // The user names with at least one connection, and the demo colleague.
    QStringList online_users() const;
    // The demo colleague's user name and display name.
    static QString colleague();
    static QString colleague_name();

private:
    struct Client;
    struct Room {
        QString id, name, creator;
        QStringList members;
        bool derived = false; // from the user and group tables: not editable here
    };
    struct Presence;

    void accept();
    void read(QTcpSocket* socket);
    void dropped(QTcpSocket* socket);
    void handle(QTcpSocket* socket, const QJsonObject& message);
    void on_connect(QTcpSocket* socket, const QJsonObject& message);
    void on_message(QTcpSocket* socket, const QJsonObject& message);
    void on_room(QTcpSocket* socket, const QString& type, const QJsonObject& message);
    void post(const QString& sender, const QString& channel, const QString& text, const QString& workstation,
              const QString& colour, QTcpSocket* from);
    void send(QTcpSocket* socket, const QJsonObject& message);
    void send_error(QTcpSocket* socket, const QString& text);
    void broadcast(const QJsonObject& message, QTcpSocket* except = nullptr);
    void refresh_tables(const QString& token);
    void update_presence();
    void save() const;
    QString now_text() const;

    // Where a channel's messages are filed ("dm:" conversations under both
    // names), empty when `user` may not use it.
    QString conversation(const QString& user, const QString& channel) const;
    QStringList audience(const QString& conversation) const;
    QJsonObject channels_for(const QString& username) const;
    QList<Room> rooms() const;
    std::optional<Room> room(const QString& id) const;
    QJsonObject user(const QString& username) const;
    bool is_user(const QString& username) const;
    bool is_admin(const QString& username) const;
    bool online(const QString& username) const;
    QString display_name(const QString& username) const;
    QJsonArray history_of(const QString& conversation) const;

    test::FakeServer& rest_;
    QTcpServer server_;
    QHash<QTcpSocket*, std::shared_ptr<Client>> clients_;
    QHash<QString, QJsonArray> history_; // conversation -> records
    QList<Room> created_;                // rooms made by users
    QJsonArray users_;
    QJsonValue groups_;
    QString name_format_ = QStringLiteral("Vorname Nachname");
    QString rooms_right_ = QStringLiteral("admin");
    QString store_;
    std::shared_ptr<Presence> presence_;
    int answer_delay_ms_ = 1500;
    std::optional<QTimeZone> zone_;
};

} // namespace quendal::demo
