#pragma once

#include "communication/chat/chat_protocol.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

class QThread;
class QTcpSocket;
class QSslSocket;

namespace quendal::chat {

// How the relay ended a connection: the WebSocket close code and reason.
struct ChatClosed {
    int code = 1006;
    QString reason;
    // "Chat-Verbindung beendet (<code>[: <reason>])"
    QString message() const;
};

enum class IoStatus {
    Ok,         // bytes were read
    WouldBlock, // non-blocking and nothing complete is there ("keine Daten")
    Timeout,    // blocking read ran past the time-out
    Closed,     // the connection has ended and everything before was read
    Error,      // anything else; error() says what
};

// A connected chat socket: framed bytes in, framed bytes out, whichever road
// it takes. Made on the connection worker, handed to the GUI thread with
// move_to_thread; only one thread uses it at a time.
class ChatSocket {
public:
    virtual ~ChatSocket() = default;

    // Takes bytes in the length-prefixed framing, possibly partial or several
    // messages. Returns data.size(), or -1 with error() set.
    virtual qint64 send(const QByteArray& data) = 0;
    // Up to `max` received bytes in the length-prefixed framing.
    virtual IoStatus recv(QByteArray* out, qint64 max) = 0;
    virtual void close() = 0;
    // Call on the socket's current thread; the target thread uses it after.
    virtual void move_to_thread(QThread* thread) = 0;
    // The end the peer or a broken stream gave the connection, if any.
    virtual std::optional<ChatClosed> closed() const { return std::nullopt; }

    // 0: non-blocking; below 0: blocking without time-out; else blocking
    // for at most that many milliseconds per call.
    void set_timeout(int ms) { timeout_ms_ = ms; }
    int timeout() const { return timeout_ms_; }
    void set_blocking(bool on) { timeout_ms_ = on ? -1 : 0; }
    bool blocking() const { return timeout_ms_ != 0; }

    QString error() const { return error_; }

protected:
    void set_error(const QString& e) { error_ = e; }

private:
    int timeout_ms_ = -1;
    QString error_;
};

// Plain TCP to the practice server's chat port.
class TcpChatSocket : public ChatSocket {
public:
    TcpChatSocket();
    ~TcpChatSocket() override;

    bool connect_to(const QString& host, quint16 port, int timeout_ms);

    qint64 send(const QByteArray& data) override;
    IoStatus recv(QByteArray* out, qint64 max) override;
    void close() override;
    void move_to_thread(QThread* thread) override;

private:
    std::unique_ptr<QTcpSocket> socket_;
};

// The relay's WebSocket frames read off the received bytes, with no I/O of
// its own: fragments are joined into messages in the length-prefixed
// framing; pings and the peer's close give the frames to send back.
class WebSocketReader {
public:
    static constexpr qint64 MAX_FRAME = 4'194'304;

    // A frame to send back: a pong, the echo of the peer's close, or the
    // close of a stream taken out of step.
    struct Answer {
        int opcode = 0;
        QByteArray payload;

        bool operator==(const Answer&) const = default;
    };

    void feed(const QByteArray& bytes) { raw_ += bytes; }
    // Parses the whole frames received: messages are appended to *messages,
    // the frames to send back to *answers. True when a message was added.
    // Once closed nothing more is parsed.
    bool parse(QByteArray* messages, QList<Answer>* answers);
    std::optional<ChatClosed> closed() const { return closed_; }
    bool peer_closed() const { return peer_closed_; }
    qsizetype buffered() const { return raw_.size(); }

private:
    void end_with(int code, const QString& reason, QList<Answer>* answers);

    QByteArray raw_;       // received, not yet parsed
    QByteArray fragments_; // payload of an unfinished message
    std::optional<ChatClosed> closed_;
    bool peer_closed_ = false;
};

// The relay road: one masked WebSocket text frame per message (bare JSON,
// no length header) over TLS with the device's client certificate.
class RelayChatSocket : public ChatSocket {
public:
    static constexpr qint64 MAX_FRAME = WebSocketReader::MAX_FRAME;

    struct Options {
        QString host;
        QString cert_file;
        QString key_file;
        QString path = QStringLiteral("/ws/chat");
        quint16 port = 443;
        int timeout_ms = 10'000;
        QString ca_file; // empty: the system's trust store
    };

    RelayChatSocket();
    ~RelayChatSocket() override;

    // Connects, verifies the relay, upgrades. On failure the raw connection
    // is closed and error() holds the reason.
    bool open(const Options& options);

    qint64 send(const QByteArray& data) override;
    IoStatus recv(QByteArray* out, qint64 max) override;
    // A close frame with 1000 unless the peer closed first, then the TLS socket.
    void close() override;
    void move_to_thread(QThread* thread) override;
    std::optional<ChatClosed> closed() const override { return closed_; }

private:
    bool fail_open(const QString& why);
    bool read_upgrade_head(const QByteArray& key, int timeout_ms);
    bool write_frame(int opcode, const QByteArray& payload);
    // Parses whole frames from what was received and answers them; true
    // when a message reached out_.
    bool parse_frames();
    void end_with(int code, const QString& reason, bool tell_peer);

    std::unique_ptr<QSslSocket> socket_;
    QByteArray raw_;       // the upgrade's head, then what came with it
    WebSocketReader reader_;
    QByteArray out_;       // framed messages ready for recv
    FrameDecoder pending_; // framed bytes from send, not yet a whole message
    std::optional<ChatClosed> closed_;
};

// Where the chat is: the practice server's host, or the relay.
struct ChatEndpoint {
    QString host;
    quint16 port = 1235;
    int timeout_ms = 2000;
    bool via_relay = false;
    RelayChatSocket::Options relay; // host, certificate and key when via_relay
};

// A connected socket for the endpoint, or nullptr with the reason in error.
// The relay gets at least 10 s.
std::unique_ptr<ChatSocket> open_chat_socket(const ChatEndpoint& endpoint, QString* error = nullptr);

} // namespace quendal::chat
