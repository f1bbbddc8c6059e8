/*
 * Plays the far end of chat connections inside the test process, on loopback ports that the system
 * picks. A scripted server adopts accepted descriptors one at a time, wraps each in TLS if given
 * certificates, and hands it to the test's script as a blocking peer; notes, messages and the
 * accept count return to the test thread under one mutex. The second server is Qt's WebSocket
 * server, whose host object is set up, used and deleted on a worker thread through blocking calls.
 * Certificates passed to the scripted server are kept as a pointer and must outlive its thread.
 */
#include "chat_fixtures.h"

#include "tests/support/fakeserver.h"
#include "tests/support/testpki.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QDir>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <future>

namespace chattest {

namespace {

// Replaces the default CA list by the test CA alone, so a client certificate issued by the second
// CA fails verification although it is well formed. The key file is parsed as an EC key, so the
// PKI has to issue EC keys.
QSslConfiguration server_tls(const TestPki& pki)
{
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificate(QSslCertificate::fromPath(pki.server_cert).value(0));
    QFile kf(pki.server_key);
    kf.open(QIODevice::ReadOnly);
    conf.setPrivateKey(QSslKey(kf.readAll(), QSsl::Ec));
    conf.setCaCertificates(QSslCertificate::fromPath(pki.ca));
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer); // the device certificate is required
    return conf;
}

// Joins bytes with the most significant first: 0x01 0x2c gives (1 << 8) | 44 = 300. The quint8
// cast keeps a byte of 0x80 or above from being sign-extended over the higher bits.
quint64 read_be(const QByteArray& b, int from, int bytes)
{
    quint64 v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | quint8(b[from + i]);
    return v;
}

// Hands each accepted descriptor over, so it can become a TLS socket.
class DescriptorServer : public QTcpServer {
public:
    QList<qintptr> pending;

protected:
    // Storing the raw descriptor instead of calling the base class keeps Qt from wrapping it in a
    // QTcpSocket. The accept loop therefore looks at `pending`, not at Qt's own queue of
    // connections.
    void incomingConnection(qintptr d) override { pending.append(d); }
};

} // namespace

TestPki::TestPki()
{
    if (!dir.isValid()) {
        error = QStringLiteral("no temporary folder");
        return;
    }
    QDir(dir.path()).mkdir(QStringLiteral("ca"));
    QDir(dir.path()).mkdir(QStringLiteral("other"));
    quendal::test::TestPki known(path(QStringLiteral("ca")), QStringLiteral("Test-CA"));
    quendal::test::TestPki other(path(QStringLiteral("other")), QStringLiteral("Fremde-CA"));
    quendal::test::CertFiles server, device, stranger;
    // The chain stops at the first step that fails. In that case the path members stay empty and
    // `error` is filled, so a test has to look at `ok` before it uses a path.
    ok = known.isValid() && other.isValid() && known.issueServerCert(QStringLiteral("localhost"), &server)
         && known.issueClientCert(QStringLiteral("geraet-1"), &device)
         && other.issueClientCert(QStringLiteral("fremd"), &stranger);
    if (!ok) {
        error = known.errorString() + other.errorString();
        return;
    }
    ca = known.caCertFile();
    server_cert = server.certFile;
    server_key = server.keyFile;
    client_cert = device.certFile;
    client_key = device.keyFile;
    stranger_cert = stranger.certFile;
    stranger_key = stranger.keyFile;
}

// ---- frames ----

QByteArray ws_frame_header(int opcode, quint64 length, bool fin)
{
    QByteArray f;
    f += char((fin ? 0x80 : 0) | opcode);
    // The length takes its shortest form: 5 is one byte, 300 becomes 126, 0x01, 0x2c, and 65536
    // becomes 127 and eight bytes. It is a parameter of its own, so a test can announce a length
    // without building a payload of that size.
    if (length < 126) {
        f += char(length);
    } else if (length < 65536) {
        f += char(126);
        f += char((length >> 8) & 0xff);
        f += char(length & 0xff);
    } else {
        f += char(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            f += char((length >> shift) & 0xff);
    }
    return f;
}

QByteArray ws_frame(int opcode, const QByteArray& payload, bool fin, bool mask)
{
    QByteArray f = ws_frame_header(opcode, quint64(payload.size()), fin);
    if (!mask)
        return f + payload;
    // The mask bit shares its byte with the 7-bit length, so it is or-ed in after the header is
    // built. The four key bytes follow the length, and `i & 3` runs through them in turn; the same
    // XOR in read_frame() restores the payload.
    f[1] = char(f[1] | 0x80);
    const char m[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(m, 4);
    for (qsizetype i = 0; i < payload.size(); ++i)
        f += char(payload[i] ^ m[i & 3]);
    return f;
}

// The code goes first in two big-endian bytes: 1000 is 0x03e8, so 0x03, 0xe8, then the reason
// text.
QByteArray close_payload(int code, const QByteArray& reason)
{
    QByteArray p;
    p += char((code >> 8) & 0xff);
    p += char(code & 0xff);
    return p + reason;
}

QByteArray ws_accept(const QByteArray& key)
{
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
}

// ---- peer ----

bool Peer::send(const QByteArray& bytes)
{
    if (s_->write(bytes) != bytes.size())
        return false;
    // write() only queues the bytes, and no event loop runs on this thread while a script does, so
    // they are pushed out here. The five seconds apply to each wait, not to the whole send.
    while (s_->bytesToWrite() > 0) {
        if (!s_->waitForBytesWritten(5000))
            return false;
    }
    return true;
}

// The header is the body's length in UTF-8 bytes as decimal digits, padded on the right: 27 bytes
// give "27" and eight blanks. read_message() undoes this with trimmed().
bool Peer::send_json(const QJsonObject& message)
{
    const QByteArray body = QJsonDocument(message).toJson(QJsonDocument::Compact);
    return send(QByteArray::number(body.size()).leftJustified(10, ' ') + body);
}

// All or nothing: on a time-out the result is empty, and the bytes that did arrive stay in
// `buffer_` for the next call. One deadline covers all rounds. bytesAvailable() is asked again
// after a failed wait, so data that came in meanwhile is still taken.
QByteArray Peer::read_exact(qsizetype count, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (buffer_.size() < count) {
        if (s_->bytesAvailable() == 0 && !s_->waitForReadyRead(int(std::max<qint64>(0, deadline.remainingTime())))
            && s_->bytesAvailable() == 0)
            return {};
        buffer_ += s_->readAll();
    }
    const QByteArray out = buffer_.left(count);
    buffer_.remove(0, count);
    return out;
}

std::optional<QJsonObject> Peer::read_message(int timeout_ms)
{
    const QByteArray header = read_exact(10, timeout_ms);
    if (header.size() != 10)
        return std::nullopt;
    bool ok = false;
    const int n = header.trimmed().toInt(&ok);
    if (!ok)
        return std::nullopt;
    const QByteArray body = read_exact(n, timeout_ms);
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject())
        return std::nullopt;
    if (owner_)
        owner_->record(doc.object());
    return doc.object();
}

std::optional<QByteArray> Peer::read_upgrade(QByteArray* key, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    qsizetype end;
    while ((end = buffer_.indexOf("\r\n\r\n")) < 0) {
        if (s_->bytesAvailable() == 0 && !s_->waitForReadyRead(int(std::max<qint64>(0, deadline.remainingTime())))
            && s_->bytesAvailable() == 0)
            return std::nullopt;
        buffer_ += s_->readAll();
    }
    const QByteArray head = buffer_.left(end);
    // Only the head and its blank line are removed. Bytes the client sent right behind the request
    // stay buffered for read_frame().
    buffer_.remove(0, end + 4);
    for (const QByteArray& line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "sec-websocket-key")
            *key = line.mid(colon + 1).trimmed();
    }
    return head;
}

bool Peer::accept_upgrade(int timeout_ms)
{
    QByteArray key;
    if (!read_upgrade(&key, timeout_ms))
        return false;
    return send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: "
                + ws_accept(key) + "\r\n\r\n");
}

std::optional<WsFrame> Peer::read_frame(int timeout_ms)
{
    const QByteArray h = read_exact(2, timeout_ms);
    if (h.size() != 2)
        return std::nullopt;
    WsFrame f;
    f.fin = quint8(h[0]) & 0x80;
    f.opcode = quint8(h[0]) & 0x0f;
    f.masked = quint8(h[1]) & 0x80;
    quint64 len = quint8(h[1]) & 0x7f;
    if (len == 126)
        len = read_be(read_exact(2, timeout_ms), 0, 2);
    else if (len == 127)
        len = read_be(read_exact(8, timeout_ms), 0, 8);
    const QByteArray mask = f.masked ? read_exact(4, timeout_ms) : QByteArray();
    f.payload = read_exact(qsizetype(len), timeout_ms);
    if (quint64(f.payload.size()) != len)
        return std::nullopt;
    for (qsizetype i = 0; f.masked && i < f.payload.size(); ++i)
        f.payload[i] = char(f.payload[i] ^ mask[i & 3]);
    // Only text frames holding a complete JSON object are recorded; fragments are not joined, and
    // control frames go to the script alone.
    if (owner_ && f.opcode == 1) {
        const QJsonDocument doc = QJsonDocument::fromJson(f.payload);
        if (doc.isObject())
            owner_->record(doc.object());
    }
    return f;
}

void Peer::owner_note(const QString& what)
{
    if (owner_)
        owner_->note(what);
}

bool Peer::wait_closed(int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (s_->state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        if (s_->waitForReadyRead(int(std::max<qint64>(0, deadline.remainingTime()))))
            buffer_ += s_->readAll();
    }
    return s_->state() != QAbstractSocket::ConnectedState;
}

// ---- scripted server ----

ScriptedServer::ScriptedServer(Script script, const TestPki* tls, int connections)
{
    // The constructor blocks on this future until the thread is listening or has failed, so port()
    // is final once it returns; 0 means that listening failed.
    std::promise<quint16> bound;
    auto port = bound.get_future();
    thread_.reset(QThread::create([this, script, tls, connections, &bound] {
        DescriptorServer server;
        if (!server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0)) {
            bound.set_value(0);
            return;
        }
        bound.set_value(server.serverPort());
        for (int i = 0; i < connections; ++i) {
            while (server.pending.isEmpty()) {
                // With no new client for 30 seconds the thread ends, even if fewer than
                // `connections` were served.
                if (!server.waitForNewConnection(30000))
                    return;
            }
            QSslSocket socket;
            // The socket is created on this thread, where its blocking waits run. The connection
            // is counted before TLS, so a client whose handshake fails still raises accepted() and
            // uses up one of `connections`.
            socket.setSocketDescriptor(server.pending.takeFirst());
            {
                QMutexLocker lock(&lock_);
                ++accepted_;
            }
            if (tls) {
                socket.setSslConfiguration(server_tls(*tls));
                socket.startServerEncryption();
                if (!socket.waitForEncrypted(5000)) {
                    note(QStringLiteral("tls-failed"));
                    socket.abort();
                    continue;
                }
            }
            Peer peer(&socket, this);
            script(peer);
            socket.flush();
            socket.disconnectFromHost();
            if (socket.state() != QAbstractSocket::UnconnectedState)
                socket.waitForDisconnected(1000);
        }
    }));
    thread_->start();
    port_ = port.get();
}

ScriptedServer::~ScriptedServer()
{
    // The thread writes to this object's members, so it must have ended before they are destroyed.
    // A script still running after 30 seconds is terminated.
    if (!thread_->wait(30000))
        thread_->terminate();
    thread_->wait();
}

bool ScriptedServer::wait_done(int timeout_ms)
{
    return thread_->wait(QDeadlineTimer(timeout_ms));
}

void ScriptedServer::note(const QString& what)
{
    QMutexLocker lock(&lock_);
    notes_.append(what);
}

QStringList ScriptedServer::notes() const
{
    QMutexLocker lock(&lock_);
    return notes_;
}

void ScriptedServer::record(const QJsonObject& m)
{
    QMutexLocker lock(&lock_);
    received_.append(m);
}

QList<QJsonObject> ScriptedServer::received() const
{
    QMutexLocker lock(&lock_);
    return received_;
}

int ScriptedServer::accepted() const
{
    QMutexLocker lock(&lock_);
    return accepted_;
}

// ---- Qt WebSocket server ----

class WsTlsServer::Host : public QObject {
public:
    QWebSocketServer* server = nullptr;
    QList<QWebSocket*> clients;
    QList<QJsonObject> greeting;
    // Guards `received` and `peer_errors`, which the test thread reads directly. `clients` needs
    // no lock because it is used on the host's thread alone.
    mutable QMutex lock;
    QList<QJsonObject> received;
    int peer_errors = 0;

    quint16 setup(const TestPki& pki)
    {
        server = new QWebSocketServer(QStringLiteral("chat"), QWebSocketServer::SecureMode, this);
        server->setSslConfiguration(server_tls(pki));
        QObject::connect(server, &QWebSocketServer::sslErrors, this, [this](const QList<QSslError>&) {
            QMutexLocker l(&lock);
            ++peer_errors;
        });
        QObject::connect(server, &QWebSocketServer::peerVerifyError, this, [this](const QSslError&) {
            QMutexLocker l(&lock);
            ++peer_errors;
        });
        QObject::connect(server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* ws = server->nextPendingConnection()) {
                // The server hands the socket over without a parent: the host
                // owns it, and a closed one goes at once.
                ws->setParent(this);
                clients.append(ws);
                QObject::connect(ws, &QWebSocket::disconnected, this, [this, ws] {
                    clients.removeAll(ws);
                    ws->deleteLater();
                });
                QObject::connect(ws, &QWebSocket::textMessageReceived, this, [this, ws](const QString& text) {
                    const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
                    {
                        QMutexLocker l(&lock);
                        received.append(m);
                    }
                    if (m.value(QStringLiteral("type")).toString() == QLatin1String("connect")) {
                        for (const QJsonObject& g : greeting)
                            ws->sendTextMessage(QString::fromUtf8(QJsonDocument(g).toJson(QJsonDocument::Compact)));
                    }
                });
            }
        });
        if (!server->listen(QHostAddress(QStringLiteral("127.0.0.1")), 0))
            return 0;
        return server->serverPort();
    }
};

void run_on(QObject* context, const std::function<void()>& fn)
{
    // The caller waits, so `fn` may capture locals by reference. `context` must live on another
    // thread with a running event loop: called from its own thread, this would deadlock.
    QMetaObject::invokeMethod(context, fn, Qt::BlockingQueuedConnection);
}

WsTlsServer::WsTlsServer(const TestPki& pki, QList<QJsonObject> greeting)
{
    // The thread has to run before run_on() can get an answer from it. The greeting is set before
    // the move, and setup() runs after it, so the server and its sockets belong to the worker
    // thread.
    thread_.start();
    host_ = new Host;
    host_->greeting = std::move(greeting);
    host_->moveToThread(&thread_);
    run_on(host_, [&] { port_ = host_->setup(pki); });
}

WsTlsServer::~WsTlsServer()
{
    // The host's child sockets and server belong to the worker thread, so they are deleted there,
    // while its event loop still runs; only then is it told to quit.
    run_on(host_, [&] { delete host_; });
    thread_.quit();
    thread_.wait();
}

QList<QJsonObject> WsTlsServer::received() const
{
    QMutexLocker l(&host_->lock);
    return host_->received;
}

int WsTlsServer::peer_errors() const
{
    QMutexLocker l(&host_->lock);
    return host_->peer_errors;
}

void WsTlsServer::broadcast(const QJsonObject& message)
{
    run_on(host_, [&] {
        for (QWebSocket* ws : host_->clients)
            ws->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    });
}

void WsTlsServer::close_clients(int code, const QString& reason)
{
    run_on(host_, [&] {
        // A copy: a socket that closes at once leaves the list meanwhile.
        const QList<QWebSocket*> open = host_->clients;
        for (QWebSocket* ws : open)
            ws->close(QWebSocketProtocol::CloseCode(code), reason);
    });
}

} // namespace chattest
