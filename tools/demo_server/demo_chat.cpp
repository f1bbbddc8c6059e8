#include "tools/demo_server/demo_chat.h"

#include "communication/chat/chat_protocol.h"
#include "core/fileutil.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTimer>

namespace quendal::demo {

namespace {

const QString kGlobal = QStringLiteral("global");

// The colleagues who answer, and what they say.
struct Colleague {
    const char* username;
    const char* answer;
};
constexpr Colleague kColleagues[] = {
    {"mfa", "Alles klar, ich kümmere mich darum."},
    {"krueger", "Danke, ich schaue es mir gleich an."},
};

QString now_text()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

} // namespace

struct DemoChatServer::Client {
    chat::FrameDecoder decoder;
    QString username; // empty until the connect message was accepted
    QString channel = kGlobal;
};

DemoChatServer::DemoChatServer(std::function<QString(const QString&)> user_of_token, QJsonArray users, QObject* parent)
    : QObject(parent), user_of_token_(std::move(user_of_token)), users_(std::move(users))
{
    history_[kGlobal].append(QJsonObject{{QStringLiteral("user"), QStringLiteral("mfa")},
                                         {QStringLiteral("display_name"), display_name(QStringLiteral("mfa"))},
                                         {QStringLiteral("message"), QStringLiteral("Guten Morgen zusammen! Das Wartezimmer ist voll.")},
                                         {QStringLiteral("timestamp"), now_text()}});
    connect(&server_, &QTcpServer::newConnection, this, &DemoChatServer::accept);
}

DemoChatServer::~DemoChatServer()
{
    // The sockets' signals must not reach the half-destroyed server.
    const QList<QTcpSocket*> sockets = clients_.keys();
    clients_.clear();
    for (QTcpSocket* socket : sockets) {
        socket->disconnect(this);
        delete socket;
    }
}

bool DemoChatServer::listen(const QString& host, quint16 port)
{
    const QHostAddress address(host);
    if (!address.isLoopback())
        return false;
    return server_.listen(address, port);
}

quint16 DemoChatServer::port() const
{
    return server_.serverPort();
}

void DemoChatServer::accept()
{
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        clients_.insert(socket, std::make_shared<Client>());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            clients_.remove(socket);
            socket->deleteLater();
        });
    }
}

void DemoChatServer::read(QTcpSocket* socket)
{
    const std::shared_ptr<Client> client = clients_.value(socket);
    if (!client)
        return;
    client->decoder.feed(socket->readAll());
    QByteArray body;
    for (;;) {
        const auto status = client->decoder.next(&body);
        if (status == chat::FrameDecoder::Status::Broken) {
            socket->disconnectFromHost();
            return;
        }
        if (status != chat::FrameDecoder::Status::Message)
            return;
        const QJsonDocument doc = QJsonDocument::fromJson(body);
        if (doc.isObject())
            handle(socket, doc.object());
        if (!clients_.contains(socket))
            return;
    }
}

void DemoChatServer::handle(QTcpSocket* socket, const QJsonObject& m)
{
    const std::shared_ptr<Client> client = clients_.value(socket);
    const QString type = json_text(m.value(QStringLiteral("type")));
    if (type == QLatin1String("connect")) {
        // Only a valid session of the user it names may chat.
        const QString claimed = json_text(m.value(QStringLiteral("username")));
        const QString user = user_of_token_(json_text(m.value(QStringLiteral("token"))));
        if (user.isEmpty() || user != claimed) {
            send(socket, {{QStringLiteral("type"), QStringLiteral("auth_failed")},
                          {QStringLiteral("message"), QStringLiteral("Anmeldung am Chat abgelehnt")}});
            socket->disconnectFromHost();
            return;
        }
        client->username = user;
        send(socket, {{QStringLiteral("type"), QStringLiteral("system")},
                      {QStringLiteral("message"), QStringLiteral("Willkommen im Praxis-Chat")}});
        send(socket, {{QStringLiteral("type"), QStringLiteral("history")}, {QStringLiteral("channel"), kGlobal},
                      {QStringLiteral("messages"), history_.value(kGlobal)}});
        send(socket, {{QStringLiteral("type"), QStringLiteral("channels")},
                      {QStringLiteral("channels"), channels_for(user)}});
        return;
    }
    if (client->username.isEmpty())
        return; // nothing before the connect
    if (type == QLatin1String("message")) {
        const QString text = json_text(m.value(QStringLiteral("message"))).trimmed();
        const QString channel = m.contains(QStringLiteral("channel")) ? json_text(m.value(QStringLiteral("channel")))
                                                                      : client->channel;
        if (text.isEmpty() || text.size() > 4000)
            return;
        post(channel, client->username, text);
        // A colleague answers, but never a colleague's own message.
        for (const Colleague& c : kColleagues) {
            const QString name = QString::fromLatin1(c.username);
            if (name == client->username)
                continue;
            const QString answer = QString::fromUtf8(c.answer);
            QTimer::singleShot(answer_delay_ms_, this, [this, channel, name, answer] { post(channel, name, answer); });
            break;
        }
    } else if (type == QLatin1String("switch_channel")) {
        client->channel = json_text(m.value(QStringLiteral("channel")));
        send(socket, {{QStringLiteral("type"), QStringLiteral("history")}, {QStringLiteral("channel"), client->channel},
                      {QStringLiteral("messages"), history_.value(client->channel)}});
    } else if (type == QLatin1String("get_channels")) {
        send(socket, {{QStringLiteral("type"), QStringLiteral("channels")},
                      {QStringLiteral("channels"), channels_for(client->username)}});
    }
    // reload_users, update_color and the group commands: nothing to do here.
}

void DemoChatServer::post(const QString& channel, const QString& username, const QString& text)
{
    const QString stamp = now_text();
    history_[channel].append(QJsonObject{{QStringLiteral("user"), username},
                                         {QStringLiteral("display_name"), display_name(username)},
                                         {QStringLiteral("message"), text},
                                         {QStringLiteral("timestamp"), stamp}});
    const QJsonObject live{{QStringLiteral("type"), QStringLiteral("message")}, {QStringLiteral("username"), username},
                           {QStringLiteral("message"), text},            {QStringLiteral("channel"), channel},
                           {QStringLiteral("timestamp"), stamp}};
    for (auto it = clients_.constBegin(); it != clients_.constEnd(); ++it)
        if (!it.value()->username.isEmpty())
            send(it.key(), live);
}

void DemoChatServer::send(QTcpSocket* socket, const QJsonObject& message)
{
    socket->write(chat::encode_message(message));
}

QJsonObject DemoChatServer::channels_for(const QString& username) const
{
    QJsonArray dms;
    for (const QJsonValue& u : users_) {
        const QString name = json_text(u.toObject().value(QStringLiteral("username")));
        // A deactivated user gets no new direct messages.
        if (!name.isEmpty() && name != username && u.toObject().value(QStringLiteral("is_active")) != QJsonValue(false))
            dms.append(name);
    }
    return {{QStringLiteral("dms"), dms}, {QStringLiteral("groups"), QJsonArray()}, {QStringLiteral("roles"), QJsonArray()}};
}

QString DemoChatServer::display_name(const QString& username) const
{
    for (const QJsonValue& u : users_) {
        const QJsonObject o = u.toObject();
        if (json_text(o.value(QStringLiteral("username"))) == username)
            return (json_text(o.value(QStringLiteral("prename"))) + QLatin1Char(' ') + json_text(o.value(QStringLiteral("name"))))
                .trimmed();
    }
    return username;
}

} // namespace quendal::demo
