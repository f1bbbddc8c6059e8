#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace quendal::chat {

// Every chat message on the wire: a 10-byte ASCII decimal length header,
// left-aligned and padded with blanks, then the UTF-8 JSON body.
inline constexpr int HEADER_LENGTH = 10;
// A longer body is taken as a broken stream rather than buffered.
inline constexpr qint64 MAX_MESSAGE_BYTES = 16 * 1024 * 1024;
// The longest text the chat service takes in one message, in characters
// (code points); a longer one it refuses with an "error" naming it.
inline constexpr int MAX_TEXT_CHARS = 4000;

// The compact UTF-8 body of a message (non-ASCII characters as they are).
QByteArray encode_body(const QJsonObject& message);
// Header plus body.
QByteArray frame_body(const QByteArray& body);
QByteArray encode_message(const QJsonObject& message);

// The length a header announces, or nullopt when it is not a decimal number
// (blanks around it allowed) or exceeds MAX_MESSAGE_BYTES.
std::optional<qint64> parse_header(const QByteArray& header);

// The body as a JSON object with a text `type`, else nullopt.
std::optional<QJsonObject> parse_body(const QByteArray& body);

// Splits a byte stream into message bodies. Bytes of an incomplete message
// stay until the rest arrives; after a broken header nothing more is taken.
class FrameDecoder {
public:
    enum class Status { Message, NeedMore, Broken };

    void feed(const QByteArray& bytes);
    // Takes the next complete body off the buffer.
    Status next(QByteArray* body);

    bool broken() const { return broken_; }
    QString error() const { return error_; }
    qsizetype buffered() const { return buffer_.size() - pos_; }
    // Complete messages waiting, without taking them.
    bool has_message() const;

private:
    QByteArray buffer_;
    qsizetype pos_ = 0;
    bool broken_ = false;
    QString error_;
};

} // namespace quendal::chat
