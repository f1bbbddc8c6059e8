#pragma once

// Loopback peers for the chat tests: a scripted chat server (plain TCP or
// TLS with a required client certificate, blocking, on its own thread), a
// Qt WebSocket server over TLS, and their throw-away certificates.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QSslSocket>
#include <QString>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>

class QWebSocketServer;
class QWebSocket;

namespace chattest {

// A test CA with a server certificate for 127.0.0.1/localhost and a device
// certificate, and a device certificate from a CA the server does not know.
struct TestPki {
    QTemporaryDir dir;
    QString ca, server_cert, server_key, client_cert, client_key, stranger_cert, stranger_key;
    bool ok = false;
    QString error;

    TestPki();
    QString path(const QString& name) const { return dir.filePath(name); }
};

struct WsFrame {
    bool fin = true;
    int opcode = 0;
    bool masked = false;
    QByteArray payload;
};

// A frame as a server sends it (unmasked unless `mask`).
QByteArray ws_frame(int opcode, const QByteArray& payload, bool fin = true, bool mask = false);
QByteArray ws_frame_header(int opcode, quint64 length, bool fin = true);
QByteArray close_payload(int code, const QByteArray& reason = {});
// The accept value for a client's key.
QByteArray ws_accept(const QByteArray& key);

class ScriptedServer;

// One accepted connection, used blocking on the server thread. Messages and
// text frames it reads are recorded with its server.
class Peer {
public:
    Peer(QSslSocket* socket, ScriptedServer* owner) : s_(socket), owner_(owner) {}
    QSslSocket* socket() const { return s_; }

    bool send(const QByteArray& bytes);
    bool send_json(const QJsonObject& message); // with the 10-byte header
    // Reads until `count` bytes are there (or the time-out).
    QByteArray read_exact(qsizetype count, int timeout_ms = 5000);
    std::optional<QJsonObject> read_message(int timeout_ms = 5000);
    // The upgrade request's head and its Sec-WebSocket-Key.
    std::optional<QByteArray> read_upgrade(QByteArray* key, int timeout_ms = 5000);
    bool accept_upgrade(int timeout_ms = 5000); // reads the request, answers 101
    std::optional<WsFrame> read_frame(int timeout_ms = 5000);
    // True when the client closed the TCP connection within the time.
    bool wait_closed(int timeout_ms = 5000);
    void sleep(int ms) { QThread::msleep(ulong(ms)); }
    // A line for the test to check afterwards.
    void owner_note(const QString& what);

private:
    QSslSocket* s_;
    ScriptedServer* owner_;
    QByteArray buffer_;
};

// Accepts `connections` clients one after another on 127.0.0.1 and runs
// the script for each on its own thread; with a PKI it speaks TLS and
// requires a client certificate from the test CA.
class ScriptedServer {
public:
    using Script = std::function<void(Peer&)>;

    explicit ScriptedServer(Script script, const TestPki* tls = nullptr, int connections = 1);
    ~ScriptedServer();

    quint16 port() const { return port_; }
    bool wait_done(int timeout_ms = 20000);
    // What the scripts noted for the test (thread-safe).
    void note(const QString& what);
    QStringList notes() const;
    QList<QJsonObject> received() const;
    void record(const QJsonObject& m);
    int accepted() const;

private:
    std::unique_ptr<QThread> thread_;
    quint16 port_ = 0;
    mutable QMutex lock_;
    QStringList notes_;
    QList<QJsonObject> received_;
    int accepted_ = 0;
};

// A Qt WebSocket server over TLS that requires the test CA's client
// certificate. It answers a client's "connect" with the given messages and
// records every message it receives.
class WsTlsServer {
public:
    explicit WsTlsServer(const TestPki& pki, QList<QJsonObject> greeting = {});
    ~WsTlsServer();

    quint16 port() const { return port_; }
    QList<QJsonObject> received() const;
    int peer_errors() const;
    // Sends to every client (on the server thread).
    void broadcast(const QJsonObject& message);
    void close_clients(int code, const QString& reason);

private:
    class Host;
    QThread thread_;
    Host* host_ = nullptr;
    quint16 port_ = 0;
};

// Runs `fn` on the thread of `context` and waits for it.
void run_on(QObject* context, const std::function<void()>& fn);

} // namespace chattest
