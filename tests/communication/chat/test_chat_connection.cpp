/*
 * Checks the chat client from the connect message to reading and sending on an open connection,
 * and the user sync that writes the chat's JSON tables. Connection tests build a ChatEnvironment
 * aimed at a local scripted server and pass it to run_chat_start or, for the hand-over, to a
 * ChatConnectionWorker whose signals deliver the open connection. The relay tests use a TLS
 * WebSocket server instead, and the default environment is checked against a fake HTTP server.
 * Interval overrides and the test certificates are set up once in initTestCase; a test that
 * changes process-wide settings puts them back itself.
 */
#include "chat_fixtures.h"
#include "communication/chat/chat_connection.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "tests/support/fakeserver.h"
#include "tests/support/held_port.h"
#include "core/worker_keeper.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using namespace quendal::chat;
using namespace chattest;

namespace {

// The brackets let a bare value such as null or a lone object be parsed, since QJsonDocument takes
// only an array or object at the top. For "null" the text becomes "[null]" and element 0 is
// returned; malformed text leaves an empty array, so the result is an undefined value.
QJsonValue parse(const char* text)
{
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}

// A file that can't be opened yields a marker text instead of an empty string, so a failed
// comparison tells a missing file from an empty one.
QString read_text(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<missing>");
}

const QJsonObject kSystem{{"type", "system"}, {"message", "Willkommen"}};
const QJsonObject kHistory{{"type", "history"},
                           {"messages", QJsonArray{QJsonObject{{"user", "arzt1"}, {"message", "Guten Morgen"},
                                                               {"timestamp", "2025-03-04 08:00:00"}}}}};
// The room lists sit one level down, under a second "channels" key. The start result keeps only
// that inner object, while the history message is kept whole.
const QJsonObject kChannels{{"type", "channels"},
                            {"channels", QJsonObject{{"dms", QJsonArray{"arzt1"}}, {"groups", QJsonArray()}, {"roles", QJsonArray()}}}};

// Reads on the GUI thread, letting the event loop run between reads, until
// `count` messages came, the connection closed or the time is up. Notes how many each read gave.
QList<QJsonObject> collect(ChatConnection& conn, int count, QList<int>* per_read = nullptr, int timeout_ms = 5000)
{
    QList<QJsonObject> got;
    QDeadlineTimer deadline(timeout_ms);
    // Checking is_open() lets the loop end as soon as the connection drops, so tests that expect
    // fewer than `count` messages don't sit out the full timeout.
    while (got.size() < count && conn.is_open() && !deadline.hasExpired()) {
        const QList<QJsonObject> batch = conn.receive_available(50);
        if (per_read && !batch.isEmpty())
            per_read->append(int(batch.size()));
        // Batches are appended whole, before is_open() is looked at again. Messages read just
        // ahead of a close are therefore kept, and the result can hold more than `count`.
        got += batch;
        if (got.size() < count)
            QTest::qWait(10);
    }
    return got;
}

} // namespace

class TestChatConnection : public QObject {
    Q_OBJECT

    QTemporaryDir data;
    // Made once in initTestCase and then only read. The relay tests hand it to the server and take
    // the client certificate, key and CA paths from it.
    std::unique_ptr<TestPki> pki;

    ChatEnvironment env(quint16 port) const
    {
        ChatEnvironment e;
        e.users_all = [] { return parse(R"([{"username": "mfa1", "role": "MFA", "prename": "Maria", "name": "Fuchs"}])"); };
        e.groups_all = [] { return QJsonValue(QJsonArray()); };
        e.workstation_settings = [] { return QJsonObject{{"descr", "Empfang"}, {"bubble_color", "#336699"}}; };
        e.user = [] { return QJsonObject{{"username", "mfa1"}, {"prename", "Maria"}, {"name", "Fuchs"}}; };
        e.token = [] { return QStringLiteral("geheim-123"); };
        // The port is captured by value because the callback runs after env() has returned.
        e.endpoint = [port] {
            ChatEndpoint ep;
            ep.host = QStringLiteral("127.0.0.1");
            ep.port = port;
            return ep;
        };
        e.data_dir = data.path();
        return e;
    }

    // Builds a server script that stays quiet until the client's connect message has come, then
    // sends the messages in the given order. The list is copied into the lambda, so the caller's
    // temporary may go away.
    static ScriptedServer::Script greet(QList<QJsonObject> messages)
    {
        return [messages](Peer& p) {
            if (!p.read_message())
                return;
            for (const QJsonObject& m : messages)
                p.send_json(m);
            // Holds the script until the client closes, for at most five seconds, so it doesn't
            // end while the client is still being checked.
            p.wait_closed(5000);
        };
    }

private Q_SLOTS:
    // QTest runs this before the other slots and skips them if it fails, so a certificate problem
    // shows up here with its own message. The interval overrides stay in force until
    // cleanupTestCase clears them.
    void initTestCase()
    {
        set_interval_override("chat.handshake_settle", 20);
        set_interval_override("chat.handshake_attempt", 10);
        set_interval_override("chat.read_timeout", 150);
        pki = std::make_unique<TestPki>();
        QVERIFY2(pki->ok, qPrintable(pki->error));
    }

    // ---- start handshake ----

    void handshakeInAnyOrder_data()
    {
        QTest::addColumn<QList<QJsonObject>>("sent");
        // The two flags say whether the start result should hold that part; a part that was not
        // sent is expected as an empty object.
        QTest::addColumn<bool>("history");
        QTest::addColumn<bool>("channels");
        QTest::newRow("system history channels") << QList<QJsonObject>{kSystem, kHistory, kChannels} << true << true;
        QTest::newRow("channels history system") << QList<QJsonObject>{kChannels, kHistory, kSystem} << true << true;
        // Differs from kHistory by its empty message list, which shows which of two history
        // messages wins: the first one must survive.
        const QJsonObject later_history{{"type", "history"}, {"messages", QJsonArray()}};
        QTest::newRow("repeats and others dropped")
            << QList<QJsonObject>{kHistory, {{"type", "user_joined"}, {"username", "x"}}, later_history, kChannels, kSystem}
            << true << true;
        // History and channels are not required for a successful start; the connection comes up
        // with both left empty.
        QTest::newRow("only the welcome") << QList<QJsonObject>{kSystem} << false << false;
    }

    void handshakeInAnyOrder()
    {
        QFETCH(QList<QJsonObject>, sent);
        QFETCH(bool, history);
        QFETCH(bool, channels);
        ScriptedServer server(greet(sent));
        const ChatStart start = run_chat_start(env(server.port()));
        QVERIFY2(start.connection, qPrintable(start.error));
        QCOMPARE(start.username, QString("mfa1"));
        QCOMPARE(start.client, QString("Empfang"));
        QCOMPARE(start.initial.value("history").toObject(), history ? kHistory : QJsonObject());
        QCOMPARE(start.initial.value("channels").toObject(),
                 channels ? kChannels.value("channels").toObject() : QJsonObject());
        // The handshake may wait, but the connection it returns must not, because the GUI thread
        // reads from it afterwards.
        QVERIFY(!start.connection->socket()->blocking());
        const QJsonObject hello = server.received().value(0);
        // Compares the complete object, so an additional key in the connect message fails the test
        // as much as a wrong value.
        QCOMPARE(hello, (QJsonObject{{"type", "connect"}, {"username", "mfa1"}, {"display_name", "Maria Fuchs"},
                                     {"client", "Empfang"}, {"bubble_color", "#336699"}, {"token", "geheim-123"}}));
    }

    // Replaces the usual sources with empty ones and checks what the connect message falls back
    // to: the username for a blank name, and the preferred colour when the workstation settings
    // give none.
    void connectMessageFallbacks()
    {
        ScriptedServer server(greet({kSystem, kHistory, kChannels}));
        ChatEnvironment e = env(server.port());
        e.workstation_settings = [] { return QJsonObject(); }; // unreadable: host name, no colour
        e.user = [] { return QJsonObject{{"username", "mfa1"}, {"prename", ""}, {"name", ""}}; };
        e.token = [] { return QString(); };
        e.preferred_bubble_color = [] { return std::optional<QString>("#aa0000"); };
        const ChatStart start = run_chat_start(e);
        QVERIFY(start.connection);
        const QJsonObject hello = server.received().value(0);
        QCOMPARE(hello.value("display_name").toString(), QString("mfa1"));
        QVERIFY(!hello.value("client").toString().isEmpty());
        QCOMPARE(hello.value("bubble_color").toString(), QString("#aa0000"));
        // With an empty token the key is left out altogether, not sent as an empty string.
        QVERIFY(!hello.contains("token"));
    }

    void failedStarts_data()
    {
        QTest::addColumn<QByteArray>("reply"); // raw bytes after the connect message
        QTest::addColumn<QString>("error");
        const QByteArray refused = encode_message({{"type", "auth_failed"}, {"message", "Token abgelaufen"}});
        QTest::newRow("auth_failed") << refused << "Chat-Anmeldung abgelehnt: Token abgelaufen";
        // Welcome and refusal go out in one piece. A welcome already received must not make the
        // start count as successful.
        QTest::newRow("auth_failed after the welcome")
            << encode_message(kSystem) + refused << "Chat-Anmeldung abgelehnt: Token abgelaufen";
        // The first ten bytes are taken as the length header. Here they are "HTTP/1.1 4", which is
        // no number, and the error text quotes exactly these bytes.
        QTest::newRow("broken stream") << QByteArray("HTTP/1.1 400 Bad Request\r\n\r\n") << "Ungültiger Nachrichtenkopf: \"HTTP/1.1 4\"";
    }

    void failedStarts()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, error);
        ScriptedServer server([reply](Peer& p) {
            if (!p.read_message())
                return;
            p.send(reply);
            // Records whether the client hung up within five seconds. The caller gets no
            // connection object on failure, so the start itself has to close the socket.
            p.owner_note(p.wait_closed(5000) ? "closed" : "open");
        });
        const ChatStart start = run_chat_start(env(server.port()));
        QVERIFY(!start.connection);
        QCOMPARE(start.error, error);
        // The note is written by the server script, so the script must have finished before the
        // notes are compared.
        QVERIFY(server.wait_done());
        QCOMPARE(server.notes(), QStringList{"closed"});
    }

    // A server that accepts the connect message but never answers does not make the start fail.
    // Once the waiting is over, the caller gets an open connection with empty initial parts.
    void silentServerStillGivesAnActiveConnection()
    {
        ScriptedServer server([](Peer& p) {
            p.read_message();
            p.wait_closed(10000);
        });
        set_interval_override("chat.read_timeout", 50);
        const ChatStart start = run_chat_start(env(server.port()));
        // Put back before the first check, because a failing QVERIFY leaves the function at once
        // and the lowered value would carry over into later tests.
        set_interval_override("chat.read_timeout", 150);
        QVERIFY(start.connection);
        QVERIFY(start.connection->is_open());
        QJsonObject initial = start.initial;
        // take() also removes the key, so the next comparison can demand exactly the three
        // handshake parts and nothing more.
        QCOMPARE(initial.take("users").toArray().size(), 1); // the user list read for the tables
        QCOMPARE(initial, (QJsonObject{{"system", QJsonObject()}, {"history", QJsonObject()}, {"channels", QJsonObject()}}));
    }

    // With a refused connection the caller gets no connection object but does get an error text,
    // whose wording is not fixed here.
    void unreachableServerFails()
    {
        const quendal::test::HeldPort closed; // nothing listens: a connection to it is refused
        QVERIFY(closed.port() > 0);
        ChatEnvironment e = env(quint16(closed.port()));
        const ChatStart start = run_chat_start(e);
        QVERIFY(!start.connection);
        QVERIFY(!start.error.isEmpty());
    }

    // ---- hand-over to the GUI thread ----

    void workerHandsTheSocketToTheGuiThread()
    {
        // The script plays the server on both sides of the hand-over: the first half answers the
        // handshake, the second half waits for a message from the GUI thread and then sends 60
        // numbered messages plus one that is split.
        ScriptedServer server([](Peer& p) {
            if (!p.read_message())
                return;
            p.send_json(kSystem);
            p.send_json(kChannels);
            p.send_json(kHistory);
            // Blocks until the client speaks again, which keeps the burst from arriving during the
            // handshake and being consumed there.
            const auto reload = p.read_message(); // the tab's first message after the hand-over
            QByteArray burst;
            for (int i = 0; i < 60; ++i)
                burst += encode_message({{"type", "message"}, {"message", QString::number(i)}, {"username", "arzt1"}});
            const QByteArray rest = encode_message({{"type", "message"}, {"message", "Rest"}});
            // Thirteen bytes are the ten header bytes and three of the body. The client has to
            // keep this fragment over several reads until the remainder follows 200 ms later.
            p.send(burst + rest.left(13)); // the last one cut off inside its body
            p.sleep(200);
            p.send(rest.mid(13));
            p.wait_closed(5000);
        });
        ChatConnectionWorker worker(env(server.port()));
        // Both spies are attached before start(), so a quick result can't slip past them.
        QSignalSpy ready(&worker, &ChatConnectionWorker::connection_ready);
        QSignalSpy failed(&worker, &ChatConnectionWorker::connection_failed);
        QVERIFY(worker.start());
        QVERIFY(!worker.start()); // once only
        // The waiting macro keeps the event loop running, so signals from the worker thread can be
        // delivered. Counting both signals ends the wait on a failure too, and the next line then
        // tells which one came.
        QTRY_COMPARE_WITH_TIMEOUT(ready.size() + failed.size(), 1, 10000);
        QCOMPARE(ready.size(), 1);
        auto conn = ready.at(0).at(0).value<std::shared_ptr<ChatConnection>>();
        QVERIFY(conn);
        QCOMPARE(ready.at(0).at(1).toBool(), true);
        QCOMPARE(ready.at(0).at(3).toString(), QString("Empfang"));
        QCOMPARE(ready.at(0).at(4).toJsonObject().value("history").toObject(), kHistory);

        // From here on the GUI thread reads without ever waiting.
        QVERIFY(conn->send_json_message({{"type", "reload_users"}}));
        QList<int> per_read;
        // 61 is the burst of 60 plus the split message, so index 59 is the last of the burst and
        // index 60 is "Rest".
        const QList<QJsonObject> got = collect(*conn, 61, &per_read);
        QCOMPARE(got.size(), 61);
        QCOMPARE(per_read.first(), 50); // at most 50 per read
        QCOMPARE(got.at(59).value("message").toString(), QString("59"));
        QCOMPARE(got.at(60).value("message").toString(), QString("Rest"));
        // With nothing left to read the call returns empty instead of waiting.
        QCOMPARE(conn->receive_json_message(), std::nullopt);
        QCOMPARE(server.received().value(1).value("type").toString(), QString("reload_users"));
        // The script sits in wait_closed at this point, so closing comes before wait_done().
        conn->close();
        QVERIFY(server.wait_done());
    }

    void brokenStreamAfterTheHandoverClosesTheConnection()
    {
        ScriptedServer server([](Peer& p) {
            if (!p.read_message())
                return;
            p.send_json(kSystem);
            p.send_json(kHistory);
            p.send_json(kChannels);
            // The pause sets the bad data apart from the handshake, so that it meets a connection
            // that has already been handed out.
            p.sleep(100);
            // "kaputt!!!!" is exactly ten bytes long and so fills a whole header without being a
            // number. The valid message in front of it must still be delivered.
            p.send(encode_message({{"type", "message"}, {"message", "ok"}}) + "kaputt!!!!{}");
            p.owner_note(p.wait_closed(5000) ? "closed" : "open");
        });
        const ChatStart start = run_chat_start(env(server.port()));
        QVERIFY(start.connection);
        ChatConnection& conn = *start.connection;
        // Asks for two messages though only one can come; the broken header closes the connection,
        // and that ends the loop.
        const QList<QJsonObject> got = collect(conn, 2);
        QCOMPARE(got.size(), 1);
        QVERIFY(!conn.is_open());
        QVERIFY(!conn.send_json_message({{"type", "get_channels"}}));
        QCOMPARE(conn.receive_json_message(), std::nullopt);
        QVERIFY(server.wait_done());
        QCOMPARE(server.notes(), QStringList{"closed"});
    }

    // ---- relay road, against Qt's own WebSocket server ----

    void relayHandshakeAndMessagesThroughWebSocketServer()
    {
        WsTlsServer server(*pki, {kChannels, kSystem, kHistory});
        // Port 0 is never used, since the endpoint callback is replaced right below.
        ChatEnvironment e = env(0);
        // Captures by reference, so the server has to outlive the worker. It is declared first and
        // therefore destroyed last.
        e.endpoint = [&] {
            ChatEndpoint ep;
            ep.via_relay = true;
            ep.relay.host = QStringLiteral("127.0.0.1");
            ep.relay.port = server.port();
            ep.relay.cert_file = pki->client_cert;
            ep.relay.key_file = pki->client_key;
            ep.relay.ca_file = pki->ca;
            return ep;
        };
        ChatConnectionWorker worker(e);
        QSignalSpy ready(&worker, &ChatConnectionWorker::connection_ready);
        QSignalSpy failed(&worker, &ChatConnectionWorker::connection_failed);
        worker.start();
        QTRY_COMPARE_WITH_TIMEOUT(ready.size() + failed.size(), 1, 15000);
        QVERIFY2(ready.size() == 1, qPrintable(failed.value(0).value(0).toString()));
        auto conn = ready.at(0).at(0).value<std::shared_ptr<ChatConnection>>();
        QCOMPARE(ready.at(0).at(4).toJsonObject().value("channels").toObject(), kChannels.value("channels").toObject());
        QCOMPARE(server.received().value(0).value("token").toString(), QString("geheim-123"));

        QVERIFY(conn->send_json_message({{"type", "message"}, {"message", "Grüße über den Relay"}, {"channel", "global"}}));
        QTRY_COMPARE_WITH_TIMEOUT(server.received().size(), 2, 5000);
        QCOMPARE(server.received().at(1).value("message").toString(), QString("Grüße über den Relay"));

        server.broadcast({{"type", "message"}, {"message", "Antwort"}, {"username", "arzt1"}});
        const QList<QJsonObject> got = collect(*conn, 1);
        QCOMPARE(got.value(0).value("message").toString(), QString("Antwort"));

        server.close_clients(1001, QStringLiteral("Wartung"));
        // Nothing is left to receive, but this reading is what lets the client notice the close.
        // Code and reason from the server must then be available on the socket, and sending must
        // be refused.
        QCOMPARE(collect(*conn, 1, nullptr, 1000).size(), 0);
        QCOMPARE(conn->socket()->closed()->code, 1001);
        QCOMPARE(conn->socket()->closed()->reason, QString("Wartung"));
        QVERIFY(!conn->send_json_message({{"type", "get_channels"}}));
        QCOMPARE(server.peer_errors(), 0);
    }

    // Only the CA file is set, with no client certificate or key. Opening must fail with an error
    // text, and the server must not have received a chat message.
    void relayWithoutDeviceCertificateIsRefused()
    {
        WsTlsServer server(*pki, {kSystem});
        ChatEndpoint ep;
        ep.via_relay = true;
        ep.relay.host = QStringLiteral("127.0.0.1");
        ep.relay.port = server.port();
        ep.relay.ca_file = pki->ca;
        QString error;
        QVERIFY(!open_chat_socket(ep, &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(server.received().size(), 0);
    }

    // Runs the callbacks of the default environment against a fake server and the client's own
    // configuration. The configuration, secret store, relay source and machine id files are
    // process-wide, which is why the test sets them up before the first callback is used.
    void defaultEnvironmentUsesTheClientCore()
    {
        using quendal::test::Reply;
        quendal::test::FakeServer server;
        QVERIFY(server.start());
        server.on("GET", "users/all", Reply::json(parse(R"([{"username": "mfa1", "role": "MFA"}])")));
        server.on("GET", "groups/all", Reply::json(QJsonArray()));
        server.on("GET", "settings/system/ws-0815", Reply::json(QJsonObject{{"descr", "Labor"}}));
        QTemporaryDir dir;
        QFile id(dir.filePath("machine-id"));
        QVERIFY(id.open(QIODevice::WriteOnly));
        // The trailing newline must not end up in the id: the fake server answers only for
        // settings/system/ws-0815.
        id.write("ws-0815\n");
        id.close();
        set_secret_store(std::make_shared<MemorySecretStore>()); // never the machine's keyring
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_serverip("127.0.0.1");
        config::set_user({{"username", "mfa1"}, {"prename", "Maria"}, {"name", "Fuchs"}});
        config::set_access_token("tok-1");
        wsuuid::set_machine_id_files({id.fileName()});

        const ChatEnvironment e = default_chat_environment();
        QCOMPARE(e.users_all().toArray().size(), 1);
        QCOMPARE(e.groups_all(), QJsonValue(QJsonArray()));
        QCOMPARE(e.workstation_settings().value("descr").toString(), QString("Labor"));
        QCOMPARE(e.user().value("username").toString(), QString("mfa1"));
        QCOMPARE(e.token(), QString("tok-1"));
        QCOMPARE(server.requestsTo("GET", "users/all").value(0).bearerToken(), QString("tok-1"));
        ChatEndpoint ep = e.endpoint();
        QVERIFY(!ep.via_relay);
        QCOMPARE(ep.host, QString("127.0.0.1"));
        QCOMPARE(ep.port, quint16(1235));

        // The same environment object is used again after the relay source is set, so the endpoint
        // has to be worked out on each call and not when the environment is built.
        set_relay_source([] {
            RelayChatSocket::Options o;
            o.host = QStringLiteral("relay.praxis.test");
            o.cert_file = QStringLiteral("device.pem");
            return std::optional<RelayChatSocket::Options>(o);
        });
        ep = e.endpoint();
        QVERIFY(ep.via_relay);
        QCOMPARE(ep.relay.host, QString("relay.praxis.test"));
        // The source above sets only host and certificate; path and port have to come from
        // defaults.
        QCOMPARE(ep.relay.path, QString("/ws/chat"));
        QCOMPARE(ep.relay.port, quint16(443));
        set_relay_source([] { return std::optional<RelayChatSocket::Options>(); }); // not registered
        QVERIFY(!e.endpoint().via_relay);
        // Undoes the process-wide settings so that the tests after this one start without them.
        set_relay_source(nullptr);
        config::reset_for_tests();
        set_secret_store(nullptr);
    }

    // ---- user sync ----

    // A deactivated colleague is in no table and no room.
    void userSyncWritesTheThreeTablesInOrder()
    {
        QTemporaryDir dir;
        // Each entry stands for one rule: blank names fall back to the username, a null surname is
        // left out, an entry without username is skipped, a missing role becomes "MTA", and blanks
        // around a name are trimmed.
        const auto users = [] {
            return parse(R"([
                {"username": "admin", "role": "Admin", "prename": "Anna", "name": "Adler"},
                {"username": "arzt1", "role": "Arzt", "prename": "", "name": ""},
                {"username": "arzt2", "role": "Arzt", "prename": "Jörg", "name": "Öztürk"},
                {"username": "mfa1", "role": "MFA", "prename": "Maria", "name": null},
                {"role": "MFA", "prename": "ohne Namen"},
                {"username": "braun", "role": "MFA", "prename": "Monika", "name": "Braun", "is_active": false},
                {"username": "azubi", "prename": " Tim ", "name": ""}
            ])");
        };
        // Members may be objects with a username or plain strings; other entries are dropped, so
        // group 7 keeps mfa1 and arzt1. The empty group gets no room, a text id works like a
        // number, and a missing name becomes "Unbekannt".
        const auto groups = [] {
            return parse(R"([
                {"id": 7, "name": "Labor", "members": [{"username": "mfa1"}, "arzt1", 5, {"id": 3}]},
                {"id": 8, "name": "Leer", "members": []},
                {"id": "9", "members": ["admin"]}
            ])");
        };
        QVERIFY(sync_chat_users(dir.path(), users, groups));
        // The files are compared as text, so indentation and key order count as well. Entries
        // follow the order of the user list, not the alphabet.
        QCOMPARE(read_text(dir.filePath("user_roles.json")), QString(R"({
  "admin": [
    "Admin"
  ],
  "arzt1": [
    "Arzt"
  ],
  "arzt2": [
    "Arzt"
  ],
  "mfa1": [
    "MFA"
  ],
  "azubi": [
    "MTA"
  ]
})"));
        QCOMPARE(read_text(dir.filePath("user_display_names.json")), QString(R"({
  "admin": "Anna Adler",
  "arzt1": "arzt1",
  "arzt2": "Jörg Öztürk",
  "mfa1": "Maria",
  "azubi": "Tim"
})"));
        // Rooms come in a fixed order: system rooms, groups, the doctors' team, then everybody.
        // The user without a role is "MTA" in the role table but brings no system_mta room.
        QCOMPARE(read_text(dir.filePath("group_chats.json")), QString(R"({
  "system_admin": {
    "name": "👑 Admin",
    "members": [
      "admin"
    ],
    "is_system": true
  },
  "system_arzt": {
    "name": "👨‍⚕️ Arzt",
    "members": [
      "arzt1",
      "arzt2"
    ],
    "is_system": true
  },
  "system_mfa": {
    "name": "🔬 MFA",
    "members": [
      "mfa1"
    ],
    "is_system": true
  },
  "group_7": {
    "name": "Labor",
    "members": [
      "mfa1",
      "arzt1"
    ]
  },
  "group_9": {
    "name": "Unbekannt",
    "members": [
      "admin"
    ]
  },
  "role_arzt": {
    "name": "Arzt-Team",
    "members": [
      "arzt1",
      "arzt2"
    ]
  },
  "all_users": {
    "name": "Alle Mitarbeiter",
    "members": [
      "admin",
      "arzt1",
      "arzt2",
      "mfa1",
      "azubi"
    ]
  }
})"));
    }

    void userSyncRoomRules_data()
    {
        QTest::addColumn<QString>("users");
        QTest::addColumn<QString>("groups");
        QTest::addColumn<QString>("rooms"); // keys of group_chats.json
        // Role names are matched with their exact case, so "arzt" counts neither as a doctor nor
        // for a system room.
        QTest::newRow("lower-case roles make no system rooms")
            << R"([{"username": "a", "role": "admin"}, {"username": "b", "role": "arzt"}])" << "[]" << "";
        // Two doctors alone don't bring the role_arzt and all_users rooms; in the larger test
        // above, where groups exist, both are written.
        QTest::newRow("two doctors, no groups")
            << R"([{"username": "a", "role": "Arzt"}, {"username": "b", "role": "Arzt"}])" << "[]" << "system_arzt";
        // An object instead of a list counts as no groups, and the sync still succeeds with the
        // system rooms.
        QTest::newRow("groups unreadable") << R"([{"username": "a", "role": "Verwaltung"}])" << "{}" << "system_verwaltung";
        QTest::newRow("one user with groups")
            << R"([{"username": "a", "role": "MFA"}])" << R"([{"id": 1, "name": "X", "members": ["a"]}])"
            << "system_mfa group_1";
    }

    void userSyncRoomRules()
    {
        QFETCH(QString, users);
        QFETCH(QString, groups);
        QFETCH(QString, rooms);
        QTemporaryDir dir;
        QVERIFY(sync_chat_users(
            dir.path(), [&] { return parse(users.toUtf8()); }, [&] { return parse(groups.toUtf8()); }));
        const QJsonObject written = QJsonDocument::fromJson(read_text(dir.filePath("group_chats.json")).toUtf8()).object();
        QStringList keys = written.keys();
        // Skipping empty parts turns "" into an empty list; otherwise it would hold one empty
        // string and never match a file without rooms.
        QStringList expected = rooms.split(' ', Qt::SkipEmptyParts);
        // Both lists are sorted because only the set of rooms matters here; their order is covered
        // by the full-text comparison.
        keys.sort();
        expected.sort();
        QCOMPARE(keys, expected);
    }

    // An empty list, a wrong type and null are treated alike: the sync reports failure and leaves
    // the folder untouched, so no empty tables are written.
    void userSyncWithoutUsersWritesNothing()
    {
        QTemporaryDir dir;
        for (const char* answer : {"[]", "{}", "null"}) {
            QVERIFY(!sync_chat_users(dir.path(), [&] { return parse(answer); }, [] { return QJsonValue(); }));
            QVERIFY(QDir(dir.path()).isEmpty());
        }
    }

    void dataFolderChoice()
    {
        QTemporaryDir preferred;
        QCOMPARE(chat_data_dir(preferred.path()), preferred.path());
        QTemporaryDir cwd;
        const QString old = QDir::currentPath();
        // The fallback folder is created below the current directory, so the test moves into a
        // temporary one first. It moves back before the checks, as a failing check would otherwise
        // leave the process there.
        QDir::setCurrent(cwd.path());
        const QString chosen = chat_data_dir(cwd.filePath("fehlt"));
        QDir::setCurrent(old);
        QCOMPARE(chosen, QDir(cwd.path()).absoluteFilePath("chat_data"));
        QVERIFY(QFileInfo(chosen).isDir());
    }

    void cleanupTestCase()
    {
        // Gives running workers up to five seconds to finish before the interval overrides are
        // taken away.
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(5));
        clear_interval_overrides();
    }
};

// Runs on a QCoreApplication, so no display is needed; the GUI thread of these tests is simply the
// main thread.
QTEST_GUILESS_MAIN(TestChatConnection)
#include "test_chat_connection.moc"
