/*
 * Runs the demo practice's chat over TCP, inside the same program as the demo's REST server. Bytes
 * from a socket pass through a frame decoder, become JSON objects and are dispatched by their type
 * once a connect message with a valid session token has been accepted. Users, groups and chat
 * settings are read from the REST server over HTTP and kept as copies that several message types
 * refresh. A channel as a client names it is first turned into a conversation key, which decides
 * access, selects the history and yields the recipients. Histories and created rooms live in
 * memory and are written to a JSON file when a store path is set.
 */
#include "tools/demo_server/demo_chat.h"

#include "communication/chat/chat_connection.h"
#include "communication/chat/chat_protocol.h"
#include "core/text_limit.h"
#include "core/fileutil.h"
#include "core/net/http_client.h"
#include "core/net/urlcodec.h"
#include "tests/support/fakeserver.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonDocument>
#include <QMutex>
#include <QSet>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace quendal::demo {

namespace {

// Serves as channel name, as history key and as the channel a new client starts in, so the
// practice-wide conversation needs no translation between the two forms.
const QString kGlobal = QStringLiteral("global");
// Limits what is sent to a client, not what is kept: the history in memory and in the store goes
// on growing beyond it.
constexpr int kHistoryServed = 200;

QString text_of(const QJsonObject& o, const char* key)
{
    return json_text(o.value(QLatin1String(key)));
}

QStringList names_of(const QJsonArray& a)
{
    // Keeps the first occurrence and the order, dropping empty names: "anna", "", "ben", "anna"
    // becomes "anna", "ben". Member lists built from this hold each name once.
    QStringList out;
    for (const QJsonValue& v : a)
        if (const QString n = json_text(v); !n.isEmpty() && !out.contains(n))
            out.append(n);
    return out;
}

QJsonArray array_of(const QStringList& names)
{
    QJsonArray a;
    for (const QString& n : names)
        a.append(n);
    return a;
}

// The conversation of two people has one key, whoever writes.
QString dm_key(const QString& a, const QString& b)
{
    // Sorting the two names makes the key independent of the writer: ("ben", "anna") and ("anna",
    // "ben") both give "dm:anna|ben". audience() splits at the bar to get the two people back.
    return QStringLiteral("dm:") + std::min(a, b) + QLatin1Char('|') + std::max(a, b);
}

} // namespace

// State of one connection. One user may hold several of these at once, one per workstation, so
// presence and join or leave notices go by user name and not by socket.
struct DemoChatServer::Client {
    chat::FrameDecoder decoder;
    QString username; // empty until the connect message was accepted
    QString token;    // to read the user tables again on "reload_users"
    // Kept as the client named it ("dm:ben"), not as the conversation key. A message that carries
    // no channel of its own goes here.
    QString channel = kGlobal;
    QString workstation;
    QString colour;
};

// Read by the practice server's threads ("chatusers/").
struct DemoChatServer::Presence {
    // Guards names alone. The client table has no lock, so code on other threads must go through
    // this copy instead of reading the connections.
    mutable QMutex lock;
    QStringList names;
};

QString DemoChatServer::now_text() const
{
    // Uses the configured zone when there is one, otherwise the system's local time. The text
    // carries no zone or offset.
    const QDateTime now = QDateTime::currentDateTime();
    return (zone_ ? now.toTimeZone(*zone_) : now).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString DemoChatServer::colleague()
{
    return QStringLiteral("praxisteam");
}

QString DemoChatServer::colleague_name()
{
    return QStringLiteral("Praxisteam (Demo)");
}

DemoChatServer::DemoChatServer(test::FakeServer& rest, QObject* parent)
    : QObject(parent), rest_(rest), presence_(std::make_shared<Presence>())
{
    // The greeting gives the practice channel a first entry. set_store() replaces it when it finds
    // a stored history.
    history_[kGlobal].append(QJsonObject{{QStringLiteral("user"), colleague()},
                                         {QStringLiteral("display_name"), colleague_name()},
                                         {QStringLiteral("client"), QStringLiteral("Empfang")},
                                         {QStringLiteral("message"), QStringLiteral("Guten Morgen zusammen! Das Wartezimmer ist voll.")},
                                         {QStringLiteral("timestamp"), now_text()}});
    update_presence();
    // The route handler captures the shared presence and not this object, because it runs on the
    // REST server's threads and can still be called after the chat server is gone.
    const std::shared_ptr<Presence> presence = presence_;
    rest_.on(QStringLiteral("GET"), QStringLiteral("chatusers/"), [presence](const test::RecordedRequest&) {
             QMutexLocker lock(&presence->lock);
             return test::Reply::json(array_of(presence->names));
         })
        .requireAuth();
    connect(&server_, &QTcpServer::newConnection, this, &DemoChatServer::accept);
}

DemoChatServer::~DemoChatServer()
{
    {
        // The route stays registered and holds its own reference to the presence, so emptying the
        // list makes it report nobody online from now on.
        QMutexLocker lock(&presence_->lock);
        presence_->names.clear();
    }
    // The sockets' signals must not reach the half-destroyed server.
    const QList<QTcpSocket*> sockets = clients_.keys();
    // Emptied before the sockets are deleted, so that nothing can look up a client whose socket is
    // already gone. The list of sockets was copied beforehand for the loop.
    clients_.clear();
    for (QTcpSocket* socket : sockets) {
        socket->disconnect(this);
        delete socket;
    }
}

bool DemoChatServer::listen(const QString& host, quint16 port)
{
    // The host must be a literal address such as 127.0.0.1. A text that does not parse gives a
    // null address, which is not loopback, so it is refused just like an outside address.
    const QHostAddress address(host);
    if (!address.isLoopback())
        return false;
    return server_.listen(address, port);
}

quint16 DemoChatServer::port() const
{
    // Needed after listening on port 0, where the system picks a free port. It is 0 while the
    // server is not listening.
    return server_.serverPort();
}

bool DemoChatServer::set_store(const QString& path)
{
    // Remembered before the file is read, so a path without a readable file still becomes the
    // target of the next save(). In that case the result is false and the seeded history stays.
    store_ = path;
    const std::optional<QJsonValue> stored = read_json_file(path);
    if (!stored)
        return false;
    const QJsonObject o = stored->toObject();
    const QJsonObject histories = o.value(QStringLiteral("history")).toObject();
    // From here the file replaces the state in memory instead of being merged into it. The format
    // is the one save() writes: an object "history" by conversation key and an array "rooms".
    history_.clear();
    for (auto it = histories.begin(); it != histories.end(); ++it)
        history_.insert(it.key(), it.value().toArray());
    created_.clear();
    for (const QJsonValue& v : o.value(QStringLiteral("rooms")).toArray()) {
        const QJsonObject r = v.toObject();
        // The last value is false for rooms created in the chat. rooms() sets it to true for those
        // derived from the practice's tables, which are not stored.
        created_.append({text_of(r, "id"), text_of(r, "name"), text_of(r, "creator"),
                         names_of(r.value(QStringLiteral("members")).toArray()), false});
    }
    return true;
}

void DemoChatServer::save() const
{
    // Without a store path the chat lives in memory only. With one, the whole state is rewritten
    // on each call, which happens for every filed message and every change to a room.
    if (store_.isEmpty())
        return;
    QJsonObject histories;
    for (auto it = history_.constBegin(); it != history_.constEnd(); ++it)
        histories.insert(it.key(), it.value());
    QJsonArray rooms;
    for (const Room& r : created_)
        rooms.append(QJsonObject{{QStringLiteral("id"), r.id},
                                 {QStringLiteral("name"), r.name},
                                 {QStringLiteral("creator"), r.creator},
                                 {QStringLiteral("members"), array_of(r.members)}});
    write_file_atomic(store_, json_dump(QJsonObject{{QStringLiteral("history"), histories}, {QStringLiteral("rooms"), rooms}}));
}

QStringList DemoChatServer::online_users() const
{
    QMutexLocker lock(&presence_->lock);
    return presence_->names;
}

void DemoChatServer::update_presence()
{
    // The demo colleague is listed although it has no connection. Clients whose connect was not
    // accepted have an empty name and are left out, and a user with several connections appears
    // once.
    QStringList names{colleague()};
    for (const auto& c : std::as_const(clients_))
        if (!c->username.isEmpty() && !names.contains(c->username))
            names.append(c->username);
    std::sort(names.begin(), names.end());
    // The list is built and sorted before the lock is taken, so the REST threads wait only for the
    // assignment. Call this after each change to the accepted clients.
    QMutexLocker lock(&presence_->lock);
    presence_->names = names;
}

// ---- the practice's tables ----

void DemoChatServer::refresh_tables(const QString& token)
{
    // Asks the REST server over HTTP with the chat user's own token, so the answers follow that
    // user's session. The requests run one after the other, each with a timeout of 5000 ms, and
    // the caller waits for them.
    const auto get = [this, &token](const QString& path) -> std::optional<QJsonValue> {
        http::Request request;
        request.url = rest_.url(path);
        request.headers.append({QByteArrayLiteral("accept"), QByteArrayLiteral("application/json")});
        request.headers.append({QByteArrayLiteral("Authorization"), "Bearer " + token.toUtf8()});
        request.timeout = std::chrono::milliseconds(5000);
        const http::Result r = http::perform(request);
        if (!r.answered() || !r.response.ok)
            return std::nullopt;
        return r.response.json();
    };
    // When a table cannot be read, or the answer is no array, the previous copy stays in use. The
    // settings below behave differently: a failed request gives their default, not the last known
    // value.
    if (const auto users = get(QStringLiteral("users/all")); users && users->isArray())
        users_ = users->toArray();
    if (const auto groups = get(QStringLiteral("groups/all")); groups && groups->isArray())
        groups_ = *groups;
    // A setting never stored has its default.
    const auto setting = [&](const QString& key, const QString& fallback) {
        const auto v = get(QStringLiteral("system-settings/") + encode_segment(key));
        const QString value = v ? json_text(v->toObject().value(QStringLiteral("value"))) : QString();
        return value.isEmpty() ? fallback : value;
    };
    name_format_ = setting(QStringLiteral("chat_name_format"), QStringLiteral("Vorname Nachname"));
    rooms_right_ = setting(QStringLiteral("chat_create_rooms_permission"), QStringLiteral("admin"));
}

QJsonObject DemoChatServer::user(const QString& username) const
{
    for (const QJsonValue& u : users_)
        if (text_of(u.toObject(), "username") == username)
            return u.toObject();
    return {};
}

bool DemoChatServer::is_user(const QString& username) const
{
    const QJsonObject u = user(username);
    // A deactivated user takes part in nothing new.
    return !u.isEmpty() && u.value(QStringLiteral("is_active")) != QJsonValue(false);
}

bool DemoChatServer::is_admin(const QString& username) const
{
    // The role is compared in lower case, so "Admin" and "admin" both count. An unknown user has
    // an empty role and is no admin.
    return text_of(user(username), "role").toLower() == QLatin1String("admin");
}

bool DemoChatServer::online(const QString& username) const
{
    // True as long as at least one connection of the user is left. on_connect() and dropped() rely
    // on this to announce only the first arrival and the last departure.
    for (const auto& c : clients_)
        if (c->username == username)
            return true;
    return username == colleague();
}

QString DemoChatServer::display_name(const QString& username) const
{
    if (username == colleague())
        return colleague_name();
    const QJsonObject u = user(username);
    const QString first = text_of(u, "prename").trimmed();
    const QString last = text_of(u, "name").trimmed();
    QString name;
    if (name_format_ == QLatin1String("Nachname, Vorname"))
        name = first.isEmpty() || last.isEmpty() ? last + first : last + QStringLiteral(", ") + first;
    else
        name = (first + QLatin1Char(' ') + last).trimmed();
    // Falls back to the user name, which also covers people who are no longer in the user table
    // but still appear in refusals or leave notices.
    return name.isEmpty() ? username : name;
}

QList<DemoChatServer::Room> DemoChatServer::rooms() const
{
    // Rebuilt on each call from the current tables, so derived rooms follow user management at
    // once. They come first, so room() finds them before a created room with the same id.
    QList<Room> out;
    for (const chat::ChatRoom& r : chat::chat_rooms(users_, groups_))
        out.append({r.key, r.name, QString(), r.members, true});
    for (const Room& r : created_)
        out.append(r);
    return out;
}

std::optional<DemoChatServer::Room> DemoChatServer::room(const QString& id) const
{
    for (const Room& r : rooms())
        if (r.id == id)
            return r;
    return std::nullopt;
}

QString DemoChatServer::conversation(const QString& me, const QString& channel) const
{
    // Turns a channel as `me` names it into the key it is filed under; an empty result means no
    // access. For anna, "dm:ben" gives "dm:anna|ben", and for ben "dm:anna" gives the same key.
    // Group and role channels are named alike for everybody, so their key is the channel itself.
    if (channel == kGlobal)
        return kGlobal;
    if (channel.startsWith(QLatin1String("dm:"))) {
        const QString other = channel.mid(3);
        // Nobody can write to themselves, and the other side must be an active user or the demo
        // colleague, which is not looked up in the user table.
        if (other == me || (!is_user(other) && other != colleague()))
            return {};
        return dm_key(me, other);
    }
    if (channel.startsWith(QLatin1String("group:"))) {
        const auto r = room(channel.mid(6));
        // Membership is checked on each use, so someone taken out of a room loses it without
        // having to switch channels.
        return r && r->members.contains(me) ? channel : QString();
    }
    if (channel.startsWith(QLatin1String("role:"))) {
        const QString role = channel.mid(5);
        // A role channel exists while at least one active user has that role. The caller need not
        // have it, so anyone connected can write to a role.
        for (const QJsonValue& u : users_)
            if (text_of(u.toObject(), "role") == role && u.toObject().value(QStringLiteral("is_active")) != QJsonValue(false))
                return channel;
    }
    return {};
}

// Who receives what is filed under a conversation.
QStringList DemoChatServer::audience(const QString& key) const
{
    // Takes a conversation key, not a channel name: "dm:anna|ben" gives anna and ben, whichever of
    // them wrote. The names need not be online; post() matches them against the connections.
    QStringList out;
    if (key == kGlobal) {
        for (const auto& c : clients_)
            if (!c->username.isEmpty() && !out.contains(c->username))
                out.append(c->username);
    } else if (key.startsWith(QLatin1String("dm:"))) {
        out = key.mid(3).split(QLatin1Char('|'));
    } else if (key.startsWith(QLatin1String("group:"))) {
        if (const auto r = room(key.mid(6)))
            out = r->members;
    } else if (key.startsWith(QLatin1String("role:"))) {
        for (const QJsonValue& u : users_)
            if (text_of(u.toObject(), "role") == key.mid(5))
                out.append(text_of(u.toObject(), "username"));
    }
    return out;
}

QJsonArray DemoChatServer::history_of(const QString& key) const
{
    const QJsonArray all = history_.value(key);
    QJsonArray out;
    // Starts at the newest 200 entries: with 250 stored the first index is 50, with 30 it is 0.
    // The result keeps the oldest first.
    for (qsizetype i = std::max<qsizetype>(0, all.size() - kHistoryServed); i < all.size(); ++i)
        out.append(all.at(i));
    return out;
}

QJsonObject DemoChatServer::channels_for(const QString& username) const
{
    QJsonArray dms;
    QStringList roles;
    QHash<QString, int> count;
    for (const QJsonValue& u : users_) {
        const QString name = text_of(u.toObject(), "username");
        // Deactivated users are in neither the list of direct messages nor the role counts.
        if (name.isEmpty() || !is_user(name))
            continue;
        const QString role = text_of(u.toObject(), "role");
        if (!role.isEmpty()) {
            if (!roles.contains(role))
                roles.append(role);
            // Counted before the user's own entry is skipped below, so a role's number includes
            // the person asking while the direct messages do not.
            ++count[role];
        }
        if (name != username)
            dms.append(QJsonObject{{QStringLiteral("username"), name},
                                   {QStringLiteral("display_name"), display_name(name)},
                                   {QStringLiteral("online"), online(name)}});
    }
    // Added by hand because the demo colleague is no record in the practice's user table.
    dms.append(QJsonObject{{QStringLiteral("username"), colleague()},
                           {QStringLiteral("display_name"), colleague_name()},
                           {QStringLiteral("online"), true}});
    QJsonArray groups;
    for (const Room& r : rooms())
        if (r.members.contains(username))
            groups.append(QJsonObject{{QStringLiteral("id"), r.id},
                                      {QStringLiteral("name"), r.name},
                                      {QStringLiteral("members"), array_of(r.members)}});
    QJsonArray role_list;
    for (const QString& role : roles)
        role_list.append(QJsonObject{{QStringLiteral("role"), role}, {QStringLiteral("count"), count.value(role)}});
    return {{QStringLiteral("dms"), dms}, {QStringLiteral("groups"), groups}, {QStringLiteral("roles"), role_list}};
}

// ---- the wire ----

void DemoChatServer::accept()
{
    // One signal can stand for several waiting connections, so the loop runs until none is left.
    // Each client starts without a name and receives no broadcasts until its connect is accepted.
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        clients_.insert(socket, std::make_shared<Client>());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { dropped(socket); });
    }
}

void DemoChatServer::dropped(QTcpSocket* socket)
{
    // Taken out first, so that online() and broadcast() below no longer see this connection. The
    // shared pointer keeps the client's data alive for the notice.
    const std::shared_ptr<Client> client = clients_.take(socket);
    // Deletion is deferred because this slot runs inside a signal of the same socket, possibly
    // below read(), which still holds the pointer.
    socket->deleteLater();
    if (!client || client->username.isEmpty())
        return;
    update_presence();
    // Announced only when the user's last connection has gone; closing one of two workstations
    // stays silent.
    if (!online(client->username))
        broadcast({{QStringLiteral("type"), QStringLiteral("user_left")},
                   {QStringLiteral("username"), client->username},
                   {QStringLiteral("message"), display_name(client->username) + QStringLiteral(" hat den Chat verlassen")}});
}

void DemoChatServer::read(QTcpSocket* socket)
{
    const std::shared_ptr<Client> client = clients_.value(socket);
    if (!client)
        return;
    // TCP does not keep message limits: one read may bring half a frame or several. The decoder
    // keeps the rest, and the loop takes out the frames that are complete.
    client->decoder.feed(socket->readAll());
    QByteArray body;
    for (;;) {
        const auto status = client->decoder.next(&body);
        // After a broken frame the start of the next one cannot be relied on, so the connection is
        // closed instead of reading on.
        if (status == chat::FrameDecoder::Status::Broken) {
            socket->disconnectFromHost();
            return;
        }
        if (status != chat::FrameDecoder::Status::Message)
            return;
        const QJsonDocument doc = QJsonDocument::fromJson(body);
        if (doc.isObject())
            handle(socket, doc.object());
        // Handling a message can close the connection and remove its client through dropped(). The
        // frames still in the decoder must then not be handled, since handle() expects the client
        // to be present.
        if (!clients_.contains(socket))
            return;
    }
}

void DemoChatServer::send(QTcpSocket* socket, const QJsonObject& message)
{
    socket->write(chat::encode_message(message));
}

void DemoChatServer::send_error(QTcpSocket* socket, const QString& text)
{
    send(socket, {{QStringLiteral("type"), QStringLiteral("error")}, {QStringLiteral("message"), text}});
}

void DemoChatServer::broadcast(const QJsonObject& message, QTcpSocket* except)
{
    // Goes by connection, so a user with two workstations gets the message twice, once on each.
    // Connections not yet accepted are left out.
    for (auto it = clients_.constBegin(); it != clients_.constEnd(); ++it)
        if (it.key() != except && !it.value()->username.isEmpty())
            send(it.key(), message);
}

void DemoChatServer::handle(QTcpSocket* socket, const QJsonObject& m)
{
    const std::shared_ptr<Client> client = clients_.value(socket);
    const QString type = text_of(m, "type");
    // The connect message is dispatched before the check for a name, as it is the one that sets
    // it. Later branches can therefore rely on a user name; unknown types are ignored without an
    // answer.
    if (type == QLatin1String("connect")) {
        on_connect(socket, m);
        return;
    }
    if (client->username.isEmpty())
        return; // nothing before the connect
    if (type == QLatin1String("message")) {
        on_message(socket, m);
    } else if (type == QLatin1String("update_color")) {
        client->colour = text_of(m, "bubble_color");
    } else if (type == QLatin1String("switch_channel")) {
        const QString channel = text_of(m, "channel");
        // The key is used to check access and find the history, while the client's state and the
        // answers keep the name the client used. A refused switch leaves the previous channel in
        // place.
        const QString key = conversation(client->username, channel);
        if (key.isEmpty()) {
            send_error(socket, QStringLiteral("Kein Zugang zu diesem Kanal"));
            return;
        }
        client->channel = channel;
        send(socket, {{QStringLiteral("type"), QStringLiteral("channel_switched")}, {QStringLiteral("channel"), channel}});
        send(socket, {{QStringLiteral("type"), QStringLiteral("history")},
                      {QStringLiteral("channel"), channel},
                      {QStringLiteral("messages"), history_of(key)}});
    } else if (type == QLatin1String("get_channels")) {
        refresh_tables(client->token); // a colleague removed meanwhile is in no list
        send(socket, {{QStringLiteral("type"), QStringLiteral("channels")},
                      {QStringLiteral("channels"), channels_for(client->username)}});
    } else if (type == QLatin1String("reload_users")) {
        refresh_tables(client->token);
    } else if (type == QLatin1String("create_group") || type == QLatin1String("edit_group")
               || type == QLatin1String("delete_group")) {
        on_room(socket, type, m);
    }
}

void DemoChatServer::on_connect(QTcpSocket* socket, const QJsonObject& m)
{
    const std::shared_ptr<Client> client = clients_.value(socket);
    // Only a valid session of the user it names may chat.
    const QString claimed = text_of(m, "username");
    const QString token = text_of(m, "token");
    // A request is made up with just the token in its header, so the REST server's own session
    // check decides and the chat needs no login of its own.
    test::RecordedRequest request;
    request.headers.append({QByteArrayLiteral("Authorization"), "Bearer " + token.toUtf8()});
    const QString user = token.isEmpty() ? QString() : rest_.authorizedUser(request);
    // Refuses a missing or invalid token, a token of someone other than the named user, and a
    // second connect on a connection already accepted.
    if (user.isEmpty() || user != claimed || !client->username.isEmpty()) {
        send(socket, {{QStringLiteral("type"), QStringLiteral("auth_failed")},
                      {QStringLiteral("message"), QStringLiteral("Anmeldung am Chat abgelehnt")}});
        socket->disconnectFromHost();
        return;
    }
    refresh_tables(token);
    // Must be read before the name is set on this client, because online() would then find this
    // very connection and the join would not be announced.
    const bool was_online = online(user);
    client->username = user;
    client->token = token;
    client->workstation = text_of(m, "client");
    client->colour = text_of(m, "bubble_color");
    update_presence();
    send(socket, {{QStringLiteral("type"), QStringLiteral("system")},
                  {QStringLiteral("message"), QStringLiteral("Willkommen im Praxis-Chat")},
                  {QStringLiteral("timestamp"), now_text()}});
    send(socket, {{QStringLiteral("type"), QStringLiteral("history")},
                  {QStringLiteral("channel"), kGlobal},
                  {QStringLiteral("messages"), history_of(kGlobal)}});
    send(socket, {{QStringLiteral("type"), QStringLiteral("channels")},
                  {QStringLiteral("channels"), channels_for(user)}});
    if (!was_online)
        broadcast({{QStringLiteral("type"), QStringLiteral("user_joined")},
                   {QStringLiteral("username"), user},
                   {QStringLiteral("message"), display_name(user) + QStringLiteral(" ist jetzt im Chat")}},
                  socket);
}

void DemoChatServer::on_message(QTcpSocket* socket, const QJsonObject& m)
{
    const std::shared_ptr<Client> client = clients_.value(socket);
    const QString text = text_of(m, "message");
    // Trimming serves the test only; the text is filed and sent with its spaces as typed.
    if (text.trimmed().isEmpty())
        return;
    const QString channel = m.contains(QStringLiteral("channel")) ? text_of(m, "channel") : client->channel;
    // A refused message is answered, naming it, so the sender sees it was
    // not delivered.
    const auto refuse = [&](const QString& why) {
        send(socket, {{QStringLiteral("type"), QStringLiteral("error")},
                      {QStringLiteral("message"), why},
                      {QStringLiteral("refused"),
                       QJsonObject{{QStringLiteral("channel"), channel}, {QStringLiteral("message"), text}}}});
    };
    // A text of exactly the maximum length still passes. The check comes before the user tables
    // are fetched, so an overlong text costs no requests.
    if (text_limit::char_count(text) > chat::MAX_TEXT_CHARS) {
        refuse(QStringLiteral("Nachricht zu lang (höchstens %1 Zeichen)").arg(chat::MAX_TEXT_CHARS));
        return;
    }
    if (channel.startsWith(QLatin1String("dm:"))) {
        // Whether the addressee can still read it is the practice's word now,
        // not what was read at the connect.
        refresh_tables(client->token);
        const QString other = channel.mid(3);
        // One's own name is let through here on purpose: conversation() rejects it below with the
        // general refusal, as the text about a removed user would not fit.
        if (other != client->username && other != colleague() && !is_user(other)) {
            refuse(QStringLiteral("%1 kann keine Nachrichten empfangen: nicht mehr als Benutzer der Praxis eingetragen "
                                  "oder deaktiviert.")
                       .arg(display_name(other)));
            // The sender's list still shows the addressee, so the refusal is followed by a fresh
            // one built from the tables just read.
            send(socket, {{QStringLiteral("type"), QStringLiteral("channels")},
                          {QStringLiteral("channels"), channels_for(client->username)}});
            return;
        }
    }
    if (conversation(client->username, channel).isEmpty()) {
        refuse(QStringLiteral("Kein Zugang zu diesem Kanal"));
        return;
    }
    if (m.contains(QStringLiteral("bubble_color")))
        client->colour = text_of(m, "bubble_color");
    post(client->username, channel, text, client->workstation, client->colour, socket);

    // The demo colleague answers what is written to it, and the practice
    // channel while nobody else could.
    const QString sender = client->username;
    const bool to_colleague = channel == QStringLiteral("dm:") + colleague();
    bool alone = channel == kGlobal;
    // Stays true only while each accepted connection belongs to the sender. A second workstation
    // of the same user does not count as company, but one other user keeps the colleague silent in
    // the practice channel.
    for (const auto& c : std::as_const(clients_))
        alone = alone && (c->username.isEmpty() || c->username == sender);
    if (!to_colleague && !alone)
        return;
    // Named from the colleague's side: anna writes to "dm:praxisteam" and the answer goes to
    // "dm:anna", which yields the same conversation key.
    const QString answer_channel = to_colleague ? QStringLiteral("dm:") + sender : kGlobal;
    // The timer is bound to this object and does not fire after its destruction. It captures only
    // the channel name, so the sender may have disconnected by then; the answer is filed if the
    // conversation still resolves.
    QTimer::singleShot(answer_delay_ms_, this, [this, answer_channel] {
        post(colleague(), answer_channel, QStringLiteral("Alles klar, ich kümmere mich darum."), QStringLiteral("Empfang"),
             {}, nullptr);
    });
}

// Files a message and hands it to everyone of its conversation who is
// connected, each with the channel as they name it; `from` has it shown.
void DemoChatServer::post(const QString& sender, const QString& channel, const QString& text,
                          const QString& workstation, const QString& colour, QTcpSocket* from)
{
    const QString key = conversation(sender, channel);
    if (key.isEmpty())
        return;
    const QString stamp = now_text();
    // The stored entry names its author "user", whereas the live message below uses "username".
    // Both share one time stamp, so history and live view agree.
    QJsonObject record{{QStringLiteral("user"), sender},
                       {QStringLiteral("display_name"), display_name(sender)},
                       {QStringLiteral("client"), workstation},
                       {QStringLiteral("message"), text},
                       {QStringLiteral("timestamp"), stamp}};
    if (!colour.isEmpty())
        record.insert(QStringLiteral("bubble_color"), colour);
    history_[key].append(record);
    // Filed and saved before delivery, so people who are offline find the message in the history
    // later.
    save();

    QStringList audience = this->audience(key);
    // Matters for role channels, where the writer need not have the role and would otherwise be
    // missing from the audience.
    if (!audience.contains(sender))
        audience.append(sender); // the sender's other workstations
    const QString other = channel.startsWith(QLatin1String("dm:")) ? channel.mid(3) : QString();
    for (auto it = clients_.constBegin(); it != clients_.constEnd(); ++it) {
        const QString to = it.value()->username;
        if (it.key() == from || to.isEmpty() || !audience.contains(to))
            continue;
        QString named = channel;
        // A direct message is named after the other person as each recipient sees it. When anna
        // writes to "dm:ben", ben receives it as "dm:anna" and anna's other workstations as
        // "dm:ben".
        if (!other.isEmpty())
            named = QStringLiteral("dm:") + (to == sender ? other : sender);
        QJsonObject live{{QStringLiteral("type"), QStringLiteral("message")},
                         {QStringLiteral("username"), sender},
                         {QStringLiteral("display_name"), display_name(sender)},
                         {QStringLiteral("client"), workstation},
                         {QStringLiteral("message"), text},
                         {QStringLiteral("channel"), named},
                         {QStringLiteral("timestamp"), stamp}};
        if (!colour.isEmpty())
            live.insert(QStringLiteral("bubble_color"), colour);
        send(it.key(), live);
    }
}

void DemoChatServer::on_room(QTcpSocket* socket, const QString& type, const QJsonObject& m)
{
    const QString me = clients_.value(socket)->username;
    const QString id = text_of(m, "group_id").trimmed();
    const QString name = text_of(m, "name").trimmed();
    QStringList members;
    for (const QString& n : names_of(m.value(QStringLiteral("members")).toArray()))
        if (is_user(n))
            members.append(n);

    if (type == QLatin1String("create_group")) {
        // Only the setting "all" opens this to everybody; any other value leaves it to admins.
        if (rooms_right_ != QLatin1String("all") && !is_admin(me)) {
            send_error(socket, QStringLiteral("Nur Administratoren dürfen Räume erstellen"));
            return;
        }
        if (id.isEmpty() || name.isEmpty() || id.contains(QLatin1Char('|'))) {
            send_error(socket, QStringLiteral("Raumname fehlt"));
            return;
        }
        // Looks through derived and created rooms alike, so a new room cannot take the id, and
        // with it the history key, of an existing one.
        if (room(id)) {
            send_error(socket, QStringLiteral("Einen Raum mit diesem Namen gibt es schon"));
            return;
        }
        if (!members.contains(me))
            members.prepend(me);
        created_.append({id, name, me, members, false});
        save();
        broadcast({{QStringLiteral("type"), QStringLiteral("group_created")}, {QStringLiteral("name"), name}});
        return;
    }

    // Searches the created rooms only. An id that room() knows but this search does not belongs to
    // a derived room, which gets its own refusal. The iterator stays valid as long as created_ is
    // not changed.
    const auto it = std::find_if(created_.begin(), created_.end(), [&](const Room& r) { return r.id == id; });
    if (it == created_.end()) {
        send_error(socket, room(id) ? QStringLiteral("Dieser Raum folgt der Benutzerverwaltung und ist hier nicht änderbar")
                                    : QStringLiteral("Raum nicht gefunden"));
        return;
    }
    if (it->creator != me && !is_admin(me)) {
        send_error(socket, QStringLiteral("Nur wer den Raum erstellt hat, darf ihn ändern"));
        return;
    }
    if (type == QLatin1String("edit_group")) {
        if (name.isEmpty()) {
            send_error(socket, QStringLiteral("Raumname fehlt"));
            return;
        }
        it->name = name;
        // The creator stays a member even if the new list leaves them out, unless they are no
        // longer an active user. The id does not change with the name, so the history stays
        // attached.
        if (!members.contains(it->creator) && is_user(it->creator))
            members.prepend(it->creator);
        it->members = members;
        save();
        broadcast({{QStringLiteral("type"), QStringLiteral("group_updated")}, {QStringLiteral("name"), name}});
    } else {
        // Copied because the notice goes out after the erase, when the iterator can no longer be
        // used.
        const QString gone = it->name;
        // The history goes with the room; otherwise a later room with the same id would show the
        // old messages.
        history_.remove(QStringLiteral("group:") + id);
        created_.erase(it);
        save();
        broadcast({{QStringLiteral("type"), QStringLiteral("group_deleted")}, {QStringLiteral("name"), gone}});
    }
}

} // namespace quendal::demo
