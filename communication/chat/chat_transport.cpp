/*
 * Carries the chat's length-prefixed messages over one of two roads behind the same ChatSocket
 * calls: a plain TCP stream, or WebSocket frames over TLS. open_chat_socket picks the road and
 * returns a connected socket. On the relay road, send cuts the byte stream into messages and
 * writes each as a masked text frame, while recv feeds received bytes to reader_ and collects the
 * parsed messages in out_, framed as on the TCP road. closed_ records how the relay connection
 * ended and stops further sends, but recv still drains out_ first. Pings are answered from within
 * recv, so they wait until somebody reads.
 */
#include "communication/chat/chat_transport.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <cstring>

namespace quendal::chat {

namespace {

constexpr qint64 kReadBlock = 65'536;
constexpr int kHeadChunk = 4096;
// Checked before each read, so the collected head can reach 16384 + 4096 = 20480 bytes before it
// is refused.
constexpr int kHeadLimit = 16'384;
constexpr int kSendTimeoutMs = 10'000;
constexpr const char* kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

QString timeout_text()
{
    return QStringLiteral("Zeitüberschreitung");
}

// Remaining time of a deadline as a waitFor* argument (-1 forever).
int remaining_ms(const QDeadlineTimer& deadline)
{
    // Forever has to be handled first: a finite deadline is clamped to 0 once expired, since a
    // negative value would make the waitFor* call wait without end.
    if (deadline.isForever())
        return -1;
    return int(std::max<qint64>(0, deadline.remainingTime()));
}

QDeadlineTimer deadline_for(int timeout_ms)
{
    return timeout_ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(timeout_ms);
}

// Writes everything, waiting at most until the deadline.
bool write_all(QAbstractSocket* socket, const QByteArray& data, const QDeadlineTimer& deadline, QString* error)
{
    if (socket->write(data) != data.size()) {
        *error = socket->errorString();
        return false;
    }
    // One wait may write only part of the buffer, so it repeats until nothing is left, with each
    // wait getting only the time still remaining. On false some bytes may already have gone out,
    // so sending the same data again would break the framing.
    while (socket->bytesToWrite() > 0) {
        if (!socket->waitForBytesWritten(remaining_ms(deadline))) {
            *error = socket->state() == QAbstractSocket::ConnectedState ? timeout_text() : socket->errorString();
            return false;
        }
    }
    return true;
}

QSslKey read_private_key(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray pem = f.readAll();
    // QSslKey must be told the algorithm and gives a null key when the PEM does not match it, so
    // EC is tried first, then RSA. An unreadable file and an unusable key both end as a null key,
    // which open() reports.
    for (const QSsl::KeyAlgorithm alg : {QSsl::Ec, QSsl::Rsa}) {
        QSslKey key(pem, alg, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            return key;
    }
    return {};
}

QByteArray close_payload(int code, const QString& reason)
{
    // The code goes first in network byte order, then the reason as UTF-8: 1009 becomes the bytes
    // 03 F1.
    QByteArray payload;
    payload += char((code >> 8) & 0xff);
    payload += char(code & 0xff);
    return payload + reason.toUtf8();
}

quint64 read_be(const char* p, int bytes)
{
    // The quint8 cast keeps bytes from 0x80 up from being sign-extended where char is signed. 03
    // E8 gives 3 * 256 + 232 = 1000.
    quint64 v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | quint8(p[i]);
    return v;
}

} // namespace

QString ChatClosed::message() const
{
    QString text = QStringLiteral("Chat-Verbindung beendet (") + QString::number(code);
    if (!reason.isEmpty())
        text += QStringLiteral(": ") + reason;
    return text + QLatin1Char(')');
}

// ---- plain TCP ----

TcpChatSocket::TcpChatSocket() : socket_(std::make_unique<QTcpSocket>()) {}

// Defined here, where QTcpSocket is a complete type; the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
TcpChatSocket::~TcpChatSocket() = default;

bool TcpChatSocket::connect_to(const QString& host, quint16 port, int timeout_ms)
{
    socket_->connectToHost(host, port);
    if (!socket_->waitForConnected(timeout_ms)) {
        set_error(socket_->error() == QAbstractSocket::SocketTimeoutError ? timeout_text() : socket_->errorString());
        socket_->abort();
        return false;
    }
    return true;
}

qint64 TcpChatSocket::send(const QByteArray& data)
{
    if (socket_->state() != QAbstractSocket::ConnectedState) {
        set_error(QStringLiteral("Verbindung getrennt"));
        return -1;
    }
    // Without blocking, the returned size means the socket has buffered the data, not that it has
    // been sent. flush() pushes out what it can at once; the remainder needs a running event loop
    // on the socket's thread.
    if (!blocking()) {
        // The GUI thread's event loop writes the rest.
        if (socket_->write(data) != data.size()) {
            set_error(socket_->errorString());
            return -1;
        }
        socket_->flush();
        return data.size();
    }
    QString why;
    if (!write_all(socket_.get(), data, deadline_for(timeout()), &why)) {
        set_error(why);
        return -1;
    }
    return data.size();
}

IoStatus TcpChatSocket::recv(QByteArray* out, qint64 max)
{
    // Buffered bytes are looked at before the connection state, so data that arrived ahead of a
    // disconnect is still delivered before Closed is reported.
    if (socket_->bytesAvailable() == 0) {
        if (socket_->state() != QAbstractSocket::ConnectedState)
            return IoStatus::Closed;
        // Also with a zero time-out: takes what the kernel holds without an event loop.
        socket_->waitForReadyRead(timeout());
        // The buffer decides rather than the result of the wait: a peer that sends and then
        // disconnects during the wait still gets its last bytes read.
        if (socket_->bytesAvailable() == 0) {
            if (socket_->state() != QAbstractSocket::ConnectedState)
                return IoStatus::Closed;
            if (!blocking()) {
                set_error(QStringLiteral("keine Daten"));
                return IoStatus::WouldBlock;
            }
            set_error(timeout_text());
            return IoStatus::Timeout;
        }
    }
    *out = socket_->read(max);
    return IoStatus::Ok;
}

void TcpChatSocket::close()
{
    socket_->abort();
}

void TcpChatSocket::move_to_thread(QThread* thread)
{
    // moveToThread refuses an object with a parent; the socket is created without one and is owned
    // by the unique_ptr alone.
    socket_->moveToThread(thread);
}

// ---- relay ----

RelayChatSocket::RelayChatSocket() = default;

RelayChatSocket::~RelayChatSocket() = default;

bool RelayChatSocket::fail_open(const QString& why)
{
    set_error(why);
    if (socket_)
        socket_->abort();
    return false;
}

bool RelayChatSocket::open(const Options& o)
{
    socket_ = std::make_unique<QSslSocket>();
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    if (!o.ca_file.isEmpty()) {
        const auto cas = QSslCertificate::fromPath(o.ca_file, QSsl::Pem);
        if (cas.isEmpty())
            return fail_open(QStringLiteral("CA-Datei nicht lesbar: %1").arg(o.ca_file));
        // Replaces the default authorities instead of adding to them, so with a CA file set only
        // certificates issued under that file's authorities are accepted.
        conf.setCaCertificates(cas);
    }
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Without a certificate file no client certificate is offered and key_file is not read. With
    // one, both files must be readable before any connection is attempted.
    if (!o.cert_file.isEmpty()) {
        const auto chain = QSslCertificate::fromPath(o.cert_file, QSsl::Pem);
        if (chain.isEmpty())
            return fail_open(QStringLiteral("Gerätezertifikat nicht lesbar: %1").arg(o.cert_file));
        const QSslKey key = read_private_key(o.key_file);
        if (key.isNull())
            return fail_open(QStringLiteral("Geräteschlüssel nicht lesbar: %1").arg(o.key_file));
        conf.setLocalCertificateChain(chain);
        conf.setPrivateKey(key);
    }
    socket_->setSslConfiguration(conf);
    socket_->setPeerVerifyName(o.host);

    // A single deadline covers the TLS handshake, the upgrade request and the reply, so a slow
    // handshake leaves less time for the rest.
    const QDeadlineTimer deadline = deadline_for(o.timeout_ms);
    socket_->connectToHostEncrypted(o.host, o.port, o.host);
    if (!socket_->waitForEncrypted(remaining_ms(deadline))) {
        const bool timed_out = socket_->error() == QAbstractSocket::SocketTimeoutError;
        return fail_open(timed_out ? timeout_text() : socket_->errorString());
    }

    // A fresh random key for each connection lets read_upgrade_head tell that the reply answers
    // this very request.
    QByteArray nonce(16, Qt::Uninitialized);
    QRandomGenerator::system()->generate(nonce.begin(), nonce.end());
    const QByteArray key = nonce.toBase64();
    const QByteArray request = "GET " + o.path.toUtf8() + " HTTP/1.1\r\n"
                               "Host: " + o.host.toUtf8() + "\r\n"
                               "Upgrade: websocket\r\n"
                               "Connection: Upgrade\r\n"
                               "Sec-WebSocket-Key: " + key + "\r\n"
                               "Sec-WebSocket-Version: 13\r\n"
                               "\r\n";
    QString why;
    if (!write_all(socket_.get(), request, deadline, &why))
        return fail_open(why);
    if (!read_upgrade_head(key, remaining_ms(deadline)))
        return false;
    set_timeout(o.timeout_ms);
    return true;
}

bool RelayChatSocket::read_upgrade_head(const QByteArray& key, int timeout_ms)
{
    const QDeadlineTimer deadline = deadline_for(timeout_ms);
    qsizetype end = -1;
    while ((end = raw_.indexOf("\r\n\r\n")) < 0) {
        if (raw_.size() > kHeadLimit)
            return fail_open(QStringLiteral("Antwort des Relays zu groß"));
        // The second bytesAvailable() check catches bytes that are there although the wait
        // reported failure; only with none left is it a disconnect or a time-out.
        if (socket_->bytesAvailable() == 0 && !socket_->waitForReadyRead(remaining_ms(deadline))
            && socket_->bytesAvailable() == 0) {
            if (socket_->state() != QAbstractSocket::ConnectedState)
                return fail_open(QStringLiteral("Relay hat die Verbindung beendet"));
            return fail_open(timeout_text());
        }
        raw_ += socket_->read(kHeadChunk);
    }
    const QString head = QString::fromLatin1(raw_.left(end));
    reader_.feed(raw_.mid(end + 4)); // what came with the head is parsed before reading again
    raw_.clear();

    const QStringList lines = head.split(QStringLiteral("\r\n"));
    const QString status = lines.value(0);
    const QStringList words = status.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // "HTTP/1.1 101 Switching Protocols" has "101" as its second word. value(1) yields an empty
    // string for a shorter line, so an empty or malformed status line counts as a refusal too.
    if (words.value(1) != QLatin1String("101"))
        return fail_open(QStringLiteral("Chat über den Relay abgelehnt: ") + status);
    QString accept;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(QLatin1Char(':'));
        if (colon > 0 && lines[i].left(colon).trimmed().compare(QLatin1String("Sec-WebSocket-Accept"), Qt::CaseInsensitive) == 0)
            accept = lines[i].mid(colon + 1).trimmed();
    }
    // The peer proves it speaks WebSocket by returning the Base64 SHA-1 of the key and the fixed
    // GUID. If the header is absent, accept stays empty and cannot match the 28-character hash.
    const QByteArray expected = QCryptographicHash::hash(key + kWebSocketGuid, QCryptographicHash::Sha1).toBase64();
    if (accept.toLatin1() != expected)
        return fail_open(QStringLiteral("Ungültige WebSocket-Antwort des Relays"));
    return true;
}

bool RelayChatSocket::write_frame(int opcode, const QByteArray& payload)
{
    QByteArray frame;
    // 14 bytes is the largest header: 2 fixed, 8 of extended length and 4 of mask.
    frame.reserve(payload.size() + 14);
    frame += char(0x80 | opcode);
    const qint64 n = payload.size();
    // The length takes the shortest of three forms, each with the mask bit 0x80 set. A payload of
    // 300 bytes gives the marker 126 followed by 01 2C; from 65536 on, the marker is 127 with
    // eight length bytes.
    if (n < 126) {
        frame += char(0x80 | n);
    } else if (n < 65'536) {
        frame += char(0x80 | 126);
        frame += char((n >> 8) & 0xff);
        frame += char(n & 0xff);
    } else {
        frame += char(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += char((quint64(n) >> shift) & 0xff);
    }
    // Frames from a client must be masked, each with a new random mask. The byte order of
    // mask_word does not matter, because the same four bytes are sent and used for the XOR.
    quint32 mask_word = QRandomGenerator::system()->generate();
    char mask[4];
    std::memcpy(mask, &mask_word, 4);
    frame.append(mask, 4);
    const qsizetype start = frame.size();
    frame += payload;
    char* p = frame.data() + start;
    for (qint64 i = 0; i < n; ++i)
        p[i] = char(p[i] ^ mask[i & 3]);
    QString why;
    // Uses its own limit instead of timeout(), so even a non-blocking socket may wait here up to
    // kSendTimeoutMs per frame. A frame left half written would put the stream out of step.
    if (!write_all(socket_.get(), frame, QDeadlineTimer(kSendTimeoutMs), &why)) {
        set_error(why);
        return false;
    }
    return true;
}

void RelayChatSocket::end_with(int code, const QString& reason, bool tell_peer)
{
    closed_ = ChatClosed{code, reason};
    if (tell_peer && !reader_.peer_closed() && socket_ && socket_->state() == QAbstractSocket::ConnectedState)
        write_frame(8, close_payload(code, reason));
}

bool RelayChatSocket::parse_frames()
{
    QList<WebSocketReader::Answer> answers;
    // Messages parsed ahead of a close frame land in out_ in the same call, and closed_ is taken
    // over afterwards, so recv can hand them out before it reports the end.
    const bool got = reader_.parse(&out_, &answers);
    for (const WebSocketReader::Answer& a : answers) {
        if (socket_ && socket_->state() == QAbstractSocket::ConnectedState)
            write_frame(a.opcode, a.payload);
    }
    if (!closed_ && reader_.closed())
        closed_ = reader_.closed();
    return got;
}

// ---- WebSocket frames ----

void WebSocketReader::end_with(int code, const QString& reason, QList<Answer>* answers)
{
    closed_ = ChatClosed{code, reason};
    answers->append({8, close_payload(code, reason)});
}

bool WebSocketReader::parse(QByteArray* messages, QList<Answer>* answers)
{
    // Walks raw_ with pos and removes the consumed bytes once at the end. An incomplete frame
    // breaks out with pos still at its first byte, so it is parsed again from its header when more
    // has been fed.
    bool got = false;
    qsizetype pos = 0;
    while (!closed_) {
        const qsizetype avail = raw_.size() - pos;
        if (avail < 2)
            break;
        const char* p = raw_.constData() + pos;
        const bool fin = quint8(p[0]) & 0x80;
        const int opcode = quint8(p[0]) & 0x0f;
        const bool masked = quint8(p[1]) & 0x80;
        quint64 length = quint8(p[1]) & 0x7f;
        qsizetype head = 2;
        if (length == 126) {
            if (avail < 4)
                break;
            length = read_be(p + 2, 2);
            head = 4;
        } else if (length == 127) {
            if (avail < 10)
                break;
            length = read_be(p + 2, 8);
            head = 10;
        }
        // Tested on the header alone, before waiting for the payload and before the unsigned
        // 64-bit length is converted to qsizetype.
        if (length > quint64(MAX_FRAME)) {
            // Reading on would take the stream out of step; end it.
            end_with(1009, QStringLiteral("Nachricht zu groß"), answers);
            break;
        }
        const qsizetype mask_at = head;
        if (masked)
            head += 4;
        if (avail < head + qsizetype(length))
            break;
        QByteArray payload = raw_.mid(pos + head, qsizetype(length));
        if (masked) {
            const char* m = p + mask_at;
            for (qsizetype i = 0; i < payload.size(); ++i)
                payload[i] = char(payload[i] ^ m[i & 3]);
        }
        pos += head + qsizetype(length);

        switch (opcode) {
        case 9: // ping
            answers->append({10, payload});
            break;
        case 10: // pong
            break;
        case 8: { // close
            // A close without a code is recorded as 1005, the standard's value for "no status
            // received". The echo carries back just the two code bytes, without the reason.
            const int code = payload.size() >= 2 ? int(read_be(payload.constData(), 2)) : 1005;
            const QString reason = payload.size() > 2 ? QString::fromUtf8(payload.mid(2)) : QString();
            peer_closed_ = true;
            answers->append({8, payload.size() >= 2 ? payload.left(2) : QByteArray()});
            closed_ = ChatClosed{code, reason};
            break;
        }
        case 0:
        case 1:
        case 2:
            // Continuation, text and binary frames are joined alike, and the FIN bit ends the
            // message. A text part "ab" without FIN, a ping, then a continuation "cd" with FIN
            // give one message "abcd", as control frames leave fragments_ alone.
            fragments_ += payload;
            if (fragments_.size() > MAX_MESSAGE_BYTES) {
                fragments_.clear();
                end_with(1009, QStringLiteral("Nachricht zu groß"), answers);
                break;
            }
            if (fin) {
                *messages += frame_body(fragments_);
                fragments_.clear();
                got = true;
            }
            break;
        default:
            break;
        }
    }
    raw_.remove(0, pos);
    return got;
}

qint64 RelayChatSocket::send(const QByteArray& data)
{
    if (closed_) {
        set_error(closed_->message());
        return -1;
    }
    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) {
        set_error(QStringLiteral("Verbindung getrennt"));
        return -1;
    }
    // data may end in the middle of a message; that part waits in pending_ for the next call, and
    // the size is returned although nothing of it was written yet. After -1, earlier messages of
    // the same call may already have been sent.
    pending_.feed(data);
    QByteArray body;
    FrameDecoder::Status st;
    while ((st = pending_.next(&body)) == FrameDecoder::Status::Message) {
        if (!write_frame(1, body))
            return -1;
    }
    if (st == FrameDecoder::Status::Broken) {
        set_error(pending_.error());
        return -1;
    }
    return data.size();
}

IoStatus RelayChatSocket::recv(QByteArray* out, qint64 max)
{
    // Set once per call, so frames that arrive in pieces or pings in between do not extend a
    // blocking read.
    const QDeadlineTimer deadline = deadline_for(timeout());
    for (;;) {
        if (!out_.isEmpty()) {
            const qsizetype n = std::min<qsizetype>(qsizetype(max), out_.size());
            *out = out_.left(n);
            out_.remove(0, n);
            return IoStatus::Ok;
        }
        if (closed_) {
            set_error(closed_->message());
            return IoStatus::Closed;
        }
        if (!socket_)
            return IoStatus::Closed;
        // Parsing comes before reading because bytes may already be waiting in reader_, such as
        // those that arrived together with the upgrade's head.
        if (parse_frames() || closed_)
            continue;
        if (socket_->bytesAvailable() > 0) {
            reader_.feed(socket_->read(kReadBlock));
            continue;
        }
        // Reached only when the socket's buffer is empty and no whole frame is left. 1006 marks an
        // end without a close frame; the next pass reports it through closed_.
        if (socket_->state() != QAbstractSocket::ConnectedState) {
            closed_ = ChatClosed{1006, QStringLiteral("Verbindung getrennt")};
            continue;
        }
        const bool ready = socket_->waitForReadyRead(blocking() ? remaining_ms(deadline) : 0);
        if (ready || socket_->bytesAvailable() > 0 || socket_->state() != QAbstractSocket::ConnectedState)
            continue;
        if (!blocking()) {
            set_error(QStringLiteral("keine Daten"));
            return IoStatus::WouldBlock;
        }
        set_error(timeout_text());
        return IoStatus::Timeout;
    }
}

void RelayChatSocket::close()
{
    if (!socket_)
        return;
    // The close frame goes out only if no end has been recorded yet. The socket then gets up to
    // 100 ms to shut down in order before abort() drops whatever remains.
    if (!closed_ && socket_->state() == QAbstractSocket::ConnectedState)
        end_with(1000, QString(), true);
    else if (!closed_)
        closed_ = ChatClosed{1000, QString()};
    socket_->disconnectFromHost();
    if (socket_->state() != QAbstractSocket::UnconnectedState)
        socket_->waitForDisconnected(100);
    socket_->abort();
}

void RelayChatSocket::move_to_thread(QThread* thread)
{
    if (socket_)
        socket_->moveToThread(thread);
}

// ---- opening ----

std::unique_ptr<ChatSocket> open_chat_socket(const ChatEndpoint& endpoint, QString* error)
{
    if (endpoint.via_relay) {
        auto relay = std::make_unique<RelayChatSocket>();
        RelayChatSocket::Options options = endpoint.relay;
        // Overrides the time-out in endpoint.relay: the default 2000 becomes 10000, 30000 stays,
        // and a negative value also becomes 10000, so opening by this road never waits without
        // limit. open() keeps the value for later reads.
        options.timeout_ms = std::max(endpoint.timeout_ms, 10'000);
        if (!relay->open(options)) {
            if (error)
                *error = relay->error();
            return nullptr;
        }
        return relay;
    }
    auto tcp = std::make_unique<TcpChatSocket>();
    if (!tcp->connect_to(endpoint.host, endpoint.port, endpoint.timeout_ms)) {
        if (error)
            *error = tcp->error();
        return nullptr;
    }
    // The socket is handed over with the connect time-out as its read and write time-out; a caller
    // that wants non-blocking use has to switch it with set_blocking(false).
    tcp->set_timeout(endpoint.timeout_ms);
    return tcp;
}

} // namespace quendal::chat
