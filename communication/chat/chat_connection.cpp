/*
 * Sets up a chat session and carries its JSON messages over a socket. ChatConnectionWorker::start
 * hands a set of callbacks to a worker thread, where run_chat_start reads the users, writes the
 * role, name and room tables, opens the socket, sends the connect message and collects the
 * server's first answers. The result is posted back and emitted as a signal, with the connection
 * already moved to the worker object's thread. From then on the socket is non-blocking, and
 * read_message feeds its bytes to a frame decoder until a message is complete. A connection marked
 * lost cannot be resumed.
 */
#include "communication/chat/chat_connection.h"

#include "communication/chat/ordered_json.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/fileutil.h"
#include "core/process/logging.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/session/user_prefs.h"
#include "core/worker_keeper.h"

#include <QDir>
#include <QFileInfo>
#include <QHostInfo>
#include <QJsonArray>
#include <QPointer>
#include <QThread>

#include <mutex>

namespace quendal::chat {

namespace {

const Logger& chat_connection_log()
{
    static const Logger l("quendal.chat");
    return l;
}

// Each attempt reads at most one message, and messages of other types use up attempts too. Three
// are needed for the full set of system, history and channels.
constexpr int kHandshakeAttempts = 10;

// Turns a JSON string or number into text, so an id may arrive as either. Whole numbers lose the
// fraction: 12.0 gives "12", 2.5 gives "2.5". Booleans, null, arrays, objects and missing values
// give an empty string, which callers treat as not set.
QString text_of(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble()) {
        const double d = v.toDouble();
        return d == double(qint64(d)) ? QString::number(qint64(d)) : QString::number(d);
    }
    return {};
}

QJsonArray names_array(const QStringList& names)
{
    QJsonArray a;
    for (const QString& n : names)
        a.append(n);
    return a;
}

bool write_table(const QString& dir, const QString& name, const OrderedJson& table)
{
    QString why;
    // Read by the chat service, possibly under another account; nothing secret.
    if (!write_file_atomic(dir + QLatin1Char('/') + name, table.dump(2), false, &why)) {
        chat_connection_log().warning(QStringLiteral("Chat-Daten %1 nicht geschrieben: %2").arg(name, why));
        return false;
    }
    return true;
}

// A built-in room for one role. The role text must match the user's role exactly, including case;
// only the room key is lowered, so "Admin" gives "system_admin".
struct SystemRoom {
    const char* role;
    const char* icon;
};

const SystemRoom kSystemRooms[] = {
    {"Admin", "\U0001F451"},
    {"Arzt", "\U0001F468\u200D\u2695\uFE0F"},
    {"MFA", "\U0001F52C"},
    {"Verwaltung", "\U0001F4CB"},
};

// The one role of a user for the chat's tables.
QString role_of(const QJsonObject& user)
{
    // A user without a role counts as "MTA". That role has no system room, but two such users can
    // still form the room "role_mta".
    const QString role = text_of(user.value(QStringLiteral("role")));
    return role.isEmpty() ? QStringLiteral("MTA") : role;
}

} // namespace

// ---- environment ----

namespace {

// Guards relay_source, which set_relay_source may change while a worker thread is reading it
// through the endpoint callback.
std::mutex relay_lock;
RelaySource& relay_source()
{
    static RelaySource source;
    return source;
}

} // namespace

void set_relay_source(RelaySource source)
{
    std::lock_guard lock(relay_lock);
    relay_source() = std::move(source);
}

// Fills the callbacks with the program's own sources. ChatConnectionWorker runs them on its worker
// thread, so they must not touch widgets.
ChatEnvironment default_chat_environment()
{
    ChatEnvironment env;
    env.users_all = [] { return servcon::get_jsondata(QStringLiteral("users"), QStringLiteral("all")); };
    env.groups_all = [] { return servcon::get_jsondata(QStringLiteral("groups"), QStringLiteral("all")); };
    // Without a workstation id a JSON null is passed as the key. An answer that is not an object
    // becomes an empty one, and run_chat_start then falls back to the host name.
    env.workstation_settings = [] {
        const QString uuid = wsuuid::p();
        return servcon::get_jsondata(QStringLiteral("settings/system"),
                                     uuid.isNull() ? QJsonValue() : QJsonValue(encode_segment(uuid)))
            .toObject();
    };
    env.user = [] { return config::user(); };
    env.token = [] { return config::get_access_token(); };
    // No value means that the preferences are not loaded yet or hold no colour. run_chat_start
    // then tries the workstation's bubble_color.
    env.preferred_bubble_color = []() -> std::optional<QString> {
        if (!user_prefs::is_loaded())
            return std::nullopt;
        const QString colour = user_prefs::get(QStringLiteral("chat_bubble_color")).toString();
        return colour.isEmpty() ? std::nullopt : std::optional<QString>(colour);
    };
    env.endpoint = [] {
        ChatEndpoint ep;
        RelaySource source;
        {
            // Only the copy is made under the lock. The source is called after it is released, so
            // a slow source does not hold up set_relay_source, and one that calls it does not
            // deadlock.
            std::lock_guard lock(relay_lock);
            source = relay_source();
        }
        if (source) {
            // A source may also answer with no relay at the moment; the endpoint then falls
            // through to the direct server address.
            if (auto relay = source()) {
                ep.via_relay = true;
                ep.relay = *relay;
                return ep;
            }
        }
        ep.host = config::serverip();
        return ep;
    };
    return env;
}

// ---- connection ----

ChatConnection::ChatConnection(std::unique_ptr<ChatSocket> socket) : socket_(std::move(socket)) {}

ChatConnection::~ChatConnection()
{
    close();
}

// Can be called repeatedly: closed_ makes sure the socket is closed here only once. The destructor
// relies on this after an explicit close.
void ChatConnection::close()
{
    if (socket_ && !closed_)
        socket_->close();
    closed_ = true;
}

void ChatConnection::set_timeout(int ms)
{
    if (socket_)
        socket_->set_timeout(ms);
}

void ChatConnection::set_blocking(bool on)
{
    if (socket_)
        socket_->set_blocking(on);
}

void ChatConnection::move_to_thread(QThread* thread)
{
    if (socket_)
        socket_->move_to_thread(thread);
}

// Returns true only if the whole frame went out. A call on a connection that is not open sets the
// error text but leaves lost_ as it was.
bool ChatConnection::send_json_message(const QJsonObject& message)
{
    if (!is_open()) {
        error_ = QStringLiteral("Keine Verbindung");
        return false;
    }
    const QByteArray framed = encode_message(message);
    if (socket_->send(framed) != framed.size()) {
        // A part may have gone out: the stream is out of step from here.
        error_ = socket_->error();
        lost_ = true;
        return false;
    }
    return true;
}

// Asks the decoder first and reads the socket only when no complete frame is buffered. One recv
// may bring several frames, and the later ones would otherwise wait for new bytes. The loop ends
// with a message or with the status that stopped it; *out is set only for Read::Message.
ChatConnection::Read ChatConnection::read_message(QJsonObject* out)
{
    if (!is_open())
        return Read::Closed;
    for (;;) {
        QByteArray body;
        switch (decoder_.next(&body)) {
        case FrameDecoder::Status::Message:
            if (auto o = parse_body(body)) {
                *out = std::move(*o);
                return Read::Message;
            }
            error_ = QStringLiteral("Ungültige Chat-Nachricht");
            // Only this body is dropped. The frame around it was complete, so the connection stays
            // open and the next call goes on with the following frame.
            return Read::Invalid;
        // After a framing error the start of the next message cannot be found, so the connection
        // is closed as well as marked lost.
        case FrameDecoder::Status::Broken:
            error_ = decoder_.error();
            chat_connection_log().warning(QStringLiteral("Chat-Verbindung geschlossen: %1").arg(error_));
            close();
            lost_ = true;
            return Read::Broken;
        case FrameDecoder::Status::NeedMore:
            break;
        }
        QByteArray bytes;
        switch (socket_->recv(&bytes, 65'536)) {
        case IoStatus::Ok:
            decoder_.feed(bytes);
            continue;
        // Neither WouldBlock nor Timeout marks the connection as lost: bytes already fed stay in
        // the decoder and a later call continues from there.
        case IoStatus::WouldBlock: return Read::WouldBlock;
        case IoStatus::Timeout: error_ = socket_->error(); return Read::Timeout;
        case IoStatus::Closed:
            // The socket's text may still be that of an earlier empty read.
            error_ = socket_->closed() ? socket_->error() : QStringLiteral("Verbindung vom Chat-Server beendet");
            lost_ = true;
            return Read::Closed;
        case IoStatus::Error: error_ = socket_->error(); lost_ = true; return Read::Error;
        }
    }
}

// Folds every outcome other than a message into an empty result. Callers that must tell a timeout
// from a lost connection need read_message.
std::optional<QJsonObject> ChatConnection::receive_json_message()
{
    QJsonObject o;
    if (read_message(&o) == Read::Message)
        return o;
    return std::nullopt;
}

// Takes up to max messages in one go, so that a flood cannot hold the caller for long. Invalid
// bodies are skipped but count towards max; any other status ends the loop. On a blocking socket
// the last read would wait for the timeout, so this is meant for use after set_blocking(false).
QList<QJsonObject> ChatConnection::receive_available(int max)
{
    QList<QJsonObject> out;
    for (int i = 0; i < max; ++i) {
        QJsonObject o;
        const Read r = read_message(&o);
        if (r == Read::Message)
            out.append(std::move(o));
        else if (r != Read::Invalid)
            break;
    }
    return out;
}

// ---- user sync ----

QString chat_data_dir(const QString& preferred)
{
    // The preferred directory is used only if it already exists. Otherwise chat_data below the
    // current directory is created and returned, so the result depends on where the program was
    // started.
    if (!preferred.isEmpty() && QFileInfo(preferred).isDir())
        return preferred;
    const QString dir = QDir::current().absoluteFilePath(QStringLiteral("chat_data"));
    QDir().mkpath(dir);
    return dir;
}

QString chat_display_name(const QJsonObject& user)
{
    // Trimming covers a missing part: "Anna" with no surname gives "Anna", and two empty parts
    // leave only the space, which trims to nothing and selects the username.
    const QString full = (text_of(user.value(QStringLiteral("prename"))) + QLatin1Char(' ')
                          + text_of(user.value(QStringLiteral("name"))))
                             .trimmed();
    return full.isEmpty() ? text_of(user.value(QStringLiteral("username"))) : full;
}

// Keeps users who have a username and are not switched off. Only an explicit false in is_active
// excludes a user; a record without the field counts as active.
QJsonArray chat_users(const QJsonArray& users)
{
    QJsonArray out;
    for (const QJsonValue& v : users) {
        const QJsonObject u = v.toObject();
        if (!text_of(u.value(QStringLiteral("username"))).isEmpty() && u.value(QStringLiteral("is_active")) != QJsonValue(false))
            out.append(u);
    }
    return out;
}

// Builds the rooms in a fixed order: system rooms with at least one member, custom groups, teams
// per role, then everyone. Without custom groups the list ends after the system rooms.
QList<ChatRoom> chat_rooms(const QJsonArray& all_records, const QJsonValue& groups)
{
    const QJsonArray users = chat_users(all_records);
    QStringList all_users;
    QStringList role_order;
    QHash<QString, QStringList> by_role;
    for (const QJsonValue& v : users) {
        const QJsonObject u = v.toObject();
        const QString username = text_of(u.value(QStringLiteral("username")));
        if (username.isEmpty())
            continue;
        const QString role = role_of(u);
        all_users.append(username);
        // Must run before by_role[role], which creates the key. role_order keeps the roles in
        // order of first appearance, as a QHash has no stable order.
        if (!by_role.contains(role))
            role_order.append(role);
        by_role[role].append(username);
    }

    QList<ChatRoom> rooms;
    for (const SystemRoom& sr : kSystemRooms) {
        const QString role = QString::fromLatin1(sr.role);
        const QStringList members = by_role.value(role);
        if (!members.isEmpty())
            rooms.append({QStringLiteral("system_") + role.toLower(), QString::fromUtf8(sr.icon) + QLatin1Char(' ') + role,
                          members, true});
    }
    if (!groups.isArray() || groups.toArray().isEmpty())
        return rooms;
    for (const QJsonValue& gv : groups.toArray()) {
        const QJsonObject g = gv.toObject();
        QStringList members;
        for (const QJsonValue& m : g.value(QStringLiteral("members")).toArray()) {
            // Members may be given as objects with a username or as plain strings. Anything else
            // yields an empty name and is left out.
            const QString name = m.isObject() ? m.toObject().value(QStringLiteral("username")).toString() : m.toString();
            if (!name.isEmpty())
                members.append(name);
        }
        if (members.isEmpty())
            continue;
        const QJsonValue name = g.value(QStringLiteral("name"));
        // The id becomes part of the key, so id 7 gives "group_7". A missing or null name shows as
        // "Unbekannt", while an empty string is kept.
        rooms.append({QStringLiteral("group_") + text_of(g.value(QStringLiteral("id"))),
                      name.isUndefined() || name.isNull() ? QStringLiteral("Unbekannt") : text_of(name), members, false});
    }
    for (const QString& role : role_order) {
        const QStringList members = by_role.value(role);
        // A team needs at least two members. Three users with role "Arzt" give the key "role_arzt"
        // and the name "Arzt-Team", in addition to their system room.
        if (members.size() >= 2)
            rooms.append({QStringLiteral("role_") + role.toLower(), role + QStringLiteral("-Team"), members, false});
    }
    if (all_users.size() > 1)
        rooms.append({QStringLiteral("all_users"), QStringLiteral("Alle Mitarbeiter"), all_users, false});
    return rooms;
}

bool sync_chat_users(const QString& dir, const std::function<QJsonValue()>& users_all,
                     const std::function<QJsonValue()>& groups_all)
{
    return sync_chat_users(dir, users_all ? users_all() : QJsonValue(), groups_all);
}

// Writes the three tables from a user list that was already read. A failed read or a list with no
// usable user returns false before anything is written, so existing tables survive a server
// outage.
bool sync_chat_users(const QString& dir, const QJsonValue& read, const std::function<QJsonValue()>& groups_all)
{
    const QJsonValue users = read.isArray() ? QJsonValue(chat_users(read.toArray())) : QJsonValue();
    if (!users.isArray() || users.toArray().isEmpty())
        return false;
    if (!QDir().mkpath(dir))
        return false;

    OrderedJson roles = OrderedJson::object();
    OrderedJson names = OrderedJson::object();
    for (const QJsonValue& v : users.toArray()) {
        const QJsonObject u = v.toObject();
        const QString username = text_of(u.value(QStringLiteral("username")));
        if (username.isEmpty())
            continue;
        // The table holds a list of roles per user, though only one is ever put in here.
        roles.set(username, QJsonValue(QJsonArray{role_of(u)}));
        names.set(username, QJsonValue(chat_display_name(u)));
    }
    if (!write_table(dir, QStringLiteral("user_roles.json"), roles)
        || !write_table(dir, QStringLiteral("user_display_names.json"), names))
        return false;

    OrderedJson rooms = OrderedJson::object();
    // Groups are read only after the first two tables were written. If that read fails, the system
    // rooms are still written.
    for (const ChatRoom& room : chat_rooms(users.toArray(), groups_all ? groups_all() : QJsonValue())) {
        OrderedJson record = OrderedJson::object();
        record.set(QStringLiteral("name"), QJsonValue(room.name))
            .set(QStringLiteral("members"), QJsonValue(names_array(room.members)));
        if (room.is_system)
            record.set(QStringLiteral("is_system"), QJsonValue(true));
        rooms.set(room.key, std::move(record));
    }
    return write_table(dir, QStringLiteral("group_chats.json"), rooms);
}

// ---- start handshake ----

ChatStart run_chat_start(const ChatEnvironment& env)
{
    ChatStart start;
    // Read once and used twice: for the tables and, unfiltered, for start.initial. The result of
    // the sync is not checked, so a failed write does not prevent the chat from starting.
    const QJsonValue users = env.users_all ? env.users_all() : QJsonValue();
    sync_chat_users(env.data_dir.isEmpty() ? chat_data_dir() : env.data_dir, users, env.groups_all);

    const QJsonObject settings = env.workstation_settings ? env.workstation_settings() : QJsonObject();
    start.client = text_of(settings.value(QStringLiteral("descr")));
    if (start.client.isEmpty())
        start.client = QHostInfo::localHostName();

    const QJsonObject user = env.user ? env.user() : QJsonObject();
    start.username = text_of(user.value(QStringLiteral("username")));

    // Shared exit for every failure after this point. Callers detect failure by the null
    // connection, so it is closed and dropped here.
    const auto fail = [&](const QString& why) {
        chat_connection_log().warning(QStringLiteral("Chat-Start fehlgeschlagen: %1").arg(why));
        if (start.connection)
            start.connection->close();
        start.connection.reset();
        start.error = why;
        return start;
    };

    ChatEndpoint endpoint = env.endpoint ? env.endpoint() : ChatEndpoint();
    endpoint.timeout_ms = interval_ms("chat.connect_timeout", 2000);
    QString why;
    std::unique_ptr<ChatSocket> socket = open_chat_socket(endpoint, &why);
    if (!socket)
        return fail(why);
    start.connection = std::make_shared<ChatConnection>(std::move(socket));
    start.connection->set_timeout(interval_ms("chat.read_timeout", 5000));

    QString bubble;
    if (env.preferred_bubble_color) {
        if (const auto pref = env.preferred_bubble_color())
            bubble = *pref;
    }
    if (bubble.isEmpty())
        bubble = text_of(settings.value(QStringLiteral("bubble_color")));
    const QString token = env.token ? env.token() : QString();

    // Carries the token: never logged.
    QJsonObject hello{{QStringLiteral("type"), QStringLiteral("connect")},
                      {QStringLiteral("username"), start.username},
                      {QStringLiteral("display_name"), chat_display_name(user)},
                      {QStringLiteral("client"), start.client}};
    if (!bubble.isEmpty())
        hello.insert(QStringLiteral("bubble_color"), bubble);
    if (!token.isEmpty())
        hello.insert(QStringLiteral("token"), token);
    if (!start.connection->send_json_message(hello))
        return fail(start.connection->last_error());

    // With the default intervals the sleeps add up to 500 + 10 × 300 = 3500 ms at most, and to 500
    // + 3 × 300 = 1400 ms if the three expected messages come first. Waiting in read_message comes
    // on top.
    QThread::msleep(ulong(interval_ms("chat.handshake_settle", 500)));
    bool seen_system = false;
    QJsonObject welcome;
    QJsonObject history;
    QJsonObject channels;
    bool seen_history = false;
    bool seen_channels = false;
    for (int attempt = 0; attempt < kHandshakeAttempts; ++attempt) {
        if (stop_requested())
            return fail(QStringLiteral("abgebrochen"));
        QThread::msleep(ulong(interval_ms("chat.handshake_attempt", 300)));
        QJsonObject m;
        const ChatConnection::Read r = start.connection->read_message(&m);
        if (r == ChatConnection::Read::Broken)
            return fail(start.connection->last_error());
        // A timeout, an invalid body or a closed connection only uses up an attempt. Whether the
        // connection was lost is checked after the loop.
        if (r != ChatConnection::Read::Message)
            continue;
        const QString type = m.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("auth_failed"))
            return fail(QStringLiteral("Chat-Anmeldung abgelehnt: ") + text_of(m.value(QStringLiteral("message"))));
        // Only the first system message is kept as the welcome; history and channels likewise keep
        // their first.
        if (type == QLatin1String("system")) {
            if (!seen_system)
                welcome = m;
            seen_system = true;
        } else if (type == QLatin1String("history") && !seen_history) {
            seen_history = true;
            history = m;
        } else if (type == QLatin1String("channels") && !seen_channels) {
            seen_channels = true;
            channels = m.value(QStringLiteral("channels")).toObject();
        }
        if (seen_system && seen_history && seen_channels)
            break;
    }
    if (start.connection->lost())
        return fail(start.connection->last_error());
    // Reached even if some of the three messages never came; their entries in start.initial are
    // then empty objects. Later reads must not block the thread that takes over the connection,
    // hence the switch.
    start.connection->set_blocking(false);
    start.initial = QJsonObject{{QStringLiteral("system"), welcome},
                                {QStringLiteral("history"), history},
                                {QStringLiteral("channels"), channels}};
    if (users.isArray() && !users.toArray().isEmpty())
        start.initial.insert(QStringLiteral("users"), users);
    return start;
}

ChatConnectionWorker::ChatConnectionWorker(ChatEnvironment env, QObject* parent)
    : QObject(parent), env_(std::move(env))
{
    qRegisterMetaType<std::shared_ptr<quendal::chat::ChatConnection>>();
}

// Works once per object: started_ is not reset here, so a second call returns false even after a
// failed start. A retry needs a new worker.
bool ChatConnectionWorker::start()
{
    if (started_)
        return false;
    started_ = true;
    // The worker object may be deleted while the thread is still connecting. The thread therefore
    // uses its own copy of env_ and only carries self along, which is tested back on the GUI
    // thread.
    QPointer<ChatConnectionWorker> self(this);
    QThread* home = thread();
    WorkerKeeper::instance().start(
        [self, env = env_, home] {
            ChatStart result = run_chat_start(env);
            // Done on the thread that created the socket, before the result is posted, so the
            // receiver gets a connection that already belongs to its thread.
            if (result.connection)
                result.connection->move_to_thread(home);
            WorkerKeeper::post_to_gui([self, result = std::move(result)]() mutable {
                if (!self) {
                    // Nobody is left to take the connection, so it is closed at once.
                    if (result.connection)
                        result.connection->close();
                    return;
                }
                if (result.connection)
                    Q_EMIT self->connection_ready(result.connection, true, result.username, result.client,
                                                  result.initial);
                else
                    Q_EMIT self->connection_failed(result.error);
            });
        },
        QStringLiteral("chat-connect"));
    return true;
}

} // namespace quendal::chat
