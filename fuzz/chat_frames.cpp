// The chat's length-prefixed framing: a stream split into messages, however
// it arrives, and each body read as a message.

#include "communication/chat/chat_protocol.h"
#include "fuzz/fuzz_target.h"

#include <QJsonArray>

namespace {

using namespace quendal::chat;

struct Decoded {
    QList<QByteArray> bodies;
    bool broken = false;
    QString error;
};

// Feeds the stream in pieces of the given sizes (cycled; 0: all at once),
// taking every message as soon as it is complete.
Decoded decode(const QByteArray& stream, const QByteArray& sizes)
{
    FrameDecoder d;
    Decoded out;
    auto drain = [&] {
        for (;;) {
            const bool announced = d.has_message();
            QByteArray body;
            const FrameDecoder::Status st = d.next(&body);
            QUENDAL_FUZZ_CHECK(announced == (st != FrameDecoder::Status::NeedMore) || d.broken());
            if (st != FrameDecoder::Status::Message)
                break;
            out.bodies.append(body);
        }
    };
    qsizetype from = 0;
    qsizetype i = 0;
    while (from < stream.size()) {
        const qsizetype n = sizes.isEmpty() ? stream.size() : 1 + quint8(sizes[i++ % sizes.size()]) % 64;
        d.feed(stream.mid(from, n));
        from += n;
        drain();
    }
    out.broken = d.broken();
    out.error = d.error();
    QUENDAL_FUZZ_CHECK(out.broken || d.buffered() < HEADER_LENGTH || !d.has_message());
    return out;
}

void run(const uint8_t* bytes, size_t size)
{
    // The first bytes choose how the rest is cut into pieces.
    const QByteArray all(reinterpret_cast<const char*>(bytes), qsizetype(size));
    const int cut_bytes = all.isEmpty() ? 0 : quint8(all[0]) % 8;
    const QByteArray sizes = all.mid(1, cut_bytes);
    const QByteArray stream = all.mid(1 + cut_bytes);

    const Decoded whole = decode(stream, {});
    const Decoded pieces = decode(stream, sizes.isEmpty() ? QByteArray(1, '\0') : sizes);
    QUENDAL_FUZZ_CHECK(whole.bodies == pieces.bodies);
    QUENDAL_FUZZ_CHECK(whole.broken == pieces.broken);
    QUENDAL_FUZZ_CHECK(whole.error == pieces.error);

    for (const QByteArray& body : whole.bodies) {
        const auto message = parse_body(body);
        if (!message)
            continue;
        QUENDAL_FUZZ_CHECK(message->value(QStringLiteral("type")).isString());
        // What we send of a message reads back as the same message.
        const QByteArray framed = encode_message(*message);
        FrameDecoder again;
        again.feed(framed);
        QByteArray echoed;
        QUENDAL_FUZZ_CHECK(again.next(&echoed) == FrameDecoder::Status::Message);
        QUENDAL_FUZZ_CHECK(parse_body(echoed) == message);
        QUENDAL_FUZZ_CHECK(again.buffered() == 0);
    }
}

QList<quendal::fuzz::Seed> seeds()
{
    const QList<QJsonObject> messages{
        {{"type", "message"}, {"message", "Grüße aus der Anmeldung, Frau Müller 😀"}, {"channel", "global"}},
        {{"type", "system"}},
        {{"type", "history"}, {"messages", QJsonArray{QJsonObject{{"user", "mfa1"}, {"message", "Labor fertig"}}}}},
        {{"type", "switch_channel"}, {"channel", "dm:arzt1"}},
        {{"type", "get_channels"}},
    };
    QByteArray stream;
    for (const QJsonObject& m : messages)
        stream += encode_message(m);
    // The first byte says how many bytes of piece sizes follow.
    const QByteArray bytewise("\x01\x00", 2);
    return {
        {QStringLiteral("messages-whole"), QByteArray(1, '\0') + stream},
        {QStringLiteral("messages-bytewise"), bytewise + stream},
        {QStringLiteral("messages-cut"), QByteArray("\x03\x07\x0b\x2f", 4) + stream.left(stream.size() - 5)},
        {QStringLiteral("broken-header"), QByteArray(1, '\0') + encode_message(messages[1]) + "12a       {}"},
        {QStringLiteral("body-not-object"), QByteArray(1, '\0') + frame_body("[1,2]") + frame_body("{\"type\":1}")},
        {QStringLiteral("empty-body"), QByteArray(1, '\0') + frame_body({}) + frame_body("{}")},
    };
}

} // namespace

QUENDAL_FUZZ_TARGET(chat_frames, run, seeds);
