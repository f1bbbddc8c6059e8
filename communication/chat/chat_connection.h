#pragma once

#include "communication/chat/chat_transport.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QThread;

namespace quendal::chat {

// The chat link as the tab uses it: whole JSON messages over a ChatSocket.
// After the hand-over only the GUI thread touches it.
class ChatConnection {
public:
    enum class Read { Message, Invalid, WouldBlock, Timeout, Closed, Broken, Error };

    explicit ChatConnection(std::unique_ptr<ChatSocket> socket);
    ~ChatConnection();
    ChatConnection(const ChatConnection&) = delete;
    ChatConnection& operator=(const ChatConnection&) = delete;

    // Frames and sends one message; false on any failure.
    bool send_json_message(const QJsonObject& message);
    // One message, or nothing when none is waiting, the connection has ended
    // or anything failed.
    std::optional<QJsonObject> receive_json_message();
    // Every complete message waiting, at most `max`; unreadable ones are
    // skipped. Stops at the first read that yields nothing.
    QList<QJsonObject> receive_available(int max = 50);
    // The next message or why there is none. A broken length header ends
    // the connection: reading on would be out of step.
    Read read_message(QJsonObject* out);

    // False once closed here, after a broken stream or once the link ended.
    bool is_open() const { return socket_ && !closed_ && !lost_; }
    // The peer ended the link, it broke, or a send failed: nothing more
    // comes over it and a new connection is needed.
    bool lost() const { return lost_; }
    void close();
    void set_timeout(int ms);
    void set_blocking(bool on);
    void move_to_thread(QThread* thread);
    ChatSocket* socket() const { return socket_.get(); }
    QString last_error() const { return error_; }

private:
    std::unique_ptr<ChatSocket> socket_;
    FrameDecoder decoder_;
    bool closed_ = false;
    bool lost_ = false;
    QString error_;
};

// What the connection worker needs of the client core; each hook may block
// (it runs on the worker thread).
struct ChatEnvironment {
    std::function<QJsonValue()> users_all;              // GET "users/all"
    std::function<QJsonValue()> groups_all;             // GET "groups/all"
    std::function<QJsonObject()> workstation_settings;  // GET "settings/system/<uuid>"
    std::function<QJsonObject()> user;                  // the logged-in UserRecord
    std::function<QString()> token;                     // bearer token, empty when none
    // The user's chat_bubble_color once the preferences are loaded.
    std::function<std::optional<QString>()> preferred_bubble_color;
    std::function<ChatEndpoint()> endpoint;             // server host or relay
    QString data_dir;                                   // empty: chat_data_dir()
};

// The environment of the running client: the request layer, the session
// state, the user's preferences and serverip() with port 1235, or the relay
// when the relay source names one.
ChatEnvironment default_chat_environment();

// Where the device's relay connection comes from (host, certificate and key
// files); the remote-access module installs it. Without one, or when it
// gives nothing, the chat goes to the practice server directly.
using RelaySource = std::function<std::optional<RelayChatSocket::Options>()>;
void set_relay_source(RelaySource source);

// "/opt/quendal/data" (or `preferred`) when that folder exists, else
// "chat_data" under the working folder, created when missing.
QString chat_data_dir(const QString& preferred = QStringLiteral("/opt/quendal/data"));

// Writes "user_roles.json", "user_display_names.json" and "group_chats.json"
// for a chat service on this machine. Nothing when the user list is empty;
// a failure stops silently, files already written stay. True when all
// three were written.
bool sync_chat_users(const QString& dir, const std::function<QJsonValue()>& users_all,
                     const std::function<QJsonValue()>& groups_all);
// The same from a user list already read.
bool sync_chat_users(const QString& dir, const QJsonValue& users, const std::function<QJsonValue()>& groups_all);

// "<first name> <last name>", trimmed, or the user name when both are empty.
QString chat_display_name(const QJsonObject& user);

// The user records that can chat: with a user name and not deactivated
// (`is_active` false). A deactivated colleague is in no table, room or list.
QJsonArray chat_users(const QJsonArray& users);

// One room of the chat service's table ("group_chats.json").
struct ChatRoom {
    QString key; // "system_arzt", "group_3", "role_mfa", "all_users"
    QString name;
    QStringList members;
    bool is_system = false;
};
// The rooms the chat service derives from the user list and the user groups,
// in the order of the table: system rooms per role, then (only with groups)
// the groups, the role teams and everybody.
QList<ChatRoom> chat_rooms(const QJsonArray& users, const QJsonValue& groups);

struct ChatStart {
    std::shared_ptr<ChatConnection> connection; // null when the start failed
    QString username;
    QString client;
    // {"system": the welcome, "history": first history message, "channels":
    // first channels object, "users": the practice's user list as read now
    // (absent when that read failed)}
    QJsonObject initial;
    QString error;
};

// Runs the user sync and the start handshake, blocking, on whichever thread
// calls it. The connection comes back non-blocking.
ChatStart run_chat_start(const ChatEnvironment& env);

// Starts the chat once on a worker thread and hands the connection to the
// thread this object lives on (the GUI thread).
class ChatConnectionWorker : public QObject {
    Q_OBJECT
public:
    explicit ChatConnectionWorker(ChatEnvironment env = default_chat_environment(), QObject* parent = nullptr);

    // Only the first call starts; later calls return false.
    bool start();
    bool started() const { return started_; }

Q_SIGNALS:
    void connection_ready(std::shared_ptr<quendal::chat::ChatConnection> socket, bool active,
                          const QString& username, const QString& client, const QJsonObject& initial);
    void connection_failed(const QString& error);

private:
    ChatEnvironment env_;
    bool started_ = false;
};

} // namespace quendal::chat

Q_DECLARE_METATYPE(std::shared_ptr<quendal::chat::ChatConnection>)
