/*
 * Turns chat messages into length-prefixed frames and cuts a received byte stream back into JSON
 * bodies. Sending goes through encode_body and frame_body; receiving feeds raw chunks to a
 * FrameDecoder, takes bodies off it with next() and parses each with parse_body. The decoder reads
 * through an offset into its buffer. A header it cannot read stops it for good, since the start of
 * the next frame is then unknown.
 */
#include "communication/chat/chat_protocol.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace quendal::chat {

QByteArray encode_body(const QJsonObject& message)
{
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

QByteArray frame_body(const QByteArray& body)
{
    QByteArray out = QByteArray::number(body.size()).leftJustified(HEADER_LENGTH, ' ');
    out += body;
    return out;
}

QByteArray encode_message(const QJsonObject& message)
{
    return frame_body(encode_body(message));
}

std::optional<qint64> parse_header(const QByteArray& header)
{
    const QByteArray digits = header.trimmed();
    if (digits.isEmpty() || digits.size() > HEADER_LENGTH)
        return std::nullopt;
    qint64 n = 0;
    // At most ten digits reach this loop, so the sum stays far below the qint64 limit; a sign or
    // an inner blank is refused.
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n > MAX_MESSAGE_BYTES)
        return std::nullopt;
    return n;
}

std::optional<QJsonObject> parse_body(const QByteArray& body)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    QJsonObject o = doc.object();
    if (!o.value(QStringLiteral("type")).isString())
        return std::nullopt;
    return o;
}

void FrameDecoder::feed(const QByteArray& bytes)
{
    if (broken_ || bytes.isEmpty())
        return;
    // Drop what was consumed before it grows the buffer again.
    if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
        // Waiting until half the buffer is consumed keeps the moves rare: of 100 bytes held, 50
        // must have been read first.
        buffer_.remove(0, pos_);
        pos_ = 0;
    }
    buffer_ += bytes;
}

bool FrameDecoder::has_message() const
{
    if (broken_ || buffered() < HEADER_LENGTH)
        return false;
    const auto n = parse_header(buffer_.mid(pos_, HEADER_LENGTH));
    return !n || buffered() >= HEADER_LENGTH + *n; // a broken header is news too
}

FrameDecoder::Status FrameDecoder::next(QByteArray* body)
{
    if (broken_)
        return Status::Broken;
    if (buffered() < HEADER_LENGTH)
        return Status::NeedMore;
    const QByteArray header = buffer_.mid(pos_, HEADER_LENGTH);
    const auto n = parse_header(header);
    if (!n) {
        broken_ = true;
        error_ = QStringLiteral("Ungültiger Nachrichtenkopf: \"%1\"").arg(QString::fromLatin1(header));
        buffer_.clear();
        pos_ = 0;
        return Status::Broken;
    }
    // A body of 25 bytes needs 35 buffered; until then the offset stays put and the header is read
    // again next time.
    if (buffered() < HEADER_LENGTH + *n)
        return Status::NeedMore;
    if (body)
        *body = buffer_.mid(pos_ + HEADER_LENGTH, *n);
    pos_ += HEADER_LENGTH + *n;
    if (pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
    }
    return Status::Message;
}

} // namespace quendal::chat
