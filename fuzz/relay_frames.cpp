// The relay's WebSocket frames: a received stream, however it arrives,
// gives the same messages, answers and end.

#include "communication/chat/chat_protocol.h"
#include "communication/chat/chat_transport.h"
#include "fuzz/fuzz_target.h"
#include "tests/communication/chat/chat_fixtures.h"

namespace {

using namespace quendal::chat;

// All that one pass over a stream yields, kept together so that two passes can be compared.
struct Read {
    QByteArray messages;
    QList<WebSocketReader::Answer> answers;
    std::optional<ChatClosed> closed;
};

// Feeds the stream in pieces of the given sizes (cycled; empty: all at
// once), parsing after every piece as the socket does.
Read read(const QByteArray& stream, const QByteArray& sizes)
{
    WebSocketReader r;
    Read out;
    qsizetype from = 0;
    qsizetype i = 0;
    while (from < stream.size()) {
        // Each size byte gives a piece of 1 to 64 bytes, so the loop always moves on: 0 gives 1,
        // and 65 gives 2. The cast to quint8 keeps the remainder from going negative where char is
        // signed.
        const qsizetype n = sizes.isEmpty() ? stream.size() : 1 + quint8(sizes[i++ % sizes.size()]) % 64;
        r.feed(stream.mid(from, n));
        from += n;
        const qsizetype before = out.messages.size();
        const bool got = r.parse(&out.messages, &out.answers);
        // parse() must return true exactly when it has added to the messages.
        QUENDAL_FUZZ_CHECK(got == (out.messages.size() > before));
    }
    out.closed = r.closed();
    // In the WebSocket protocol 8 is a close and 10 a pong; the reader may ask for no other reply.
    for (const WebSocketReader::Answer& a : out.answers)
        QUENDAL_FUZZ_CHECK(a.opcode == 8 || a.opcode == 10);
    return out;
}

// The first byte modulo 8 says how many size bytes follow, and the rest is the stream. The seed
// starting 02 03 11 has two of them, for pieces of 4 and 18 bytes in turn.
void run(const uint8_t* bytes, size_t size)
{
    const QByteArray all(reinterpret_cast<const char*>(bytes), qsizetype(size));
    const int cut_bytes = all.isEmpty() ? 0 : quint8(all[0]) % 8;
    const QByteArray sizes = all.mid(1, cut_bytes);
    const QByteArray stream = all.mid(1 + cut_bytes);

    const Read whole = read(stream, {});
    // Without size bytes a single zero stands in, which means one byte at a time, so the second
    // pass still differs from the first.
    const Read pieces = read(stream, sizes.isEmpty() ? QByteArray(1, '\0') : sizes);
    QUENDAL_FUZZ_CHECK(whole.messages == pieces.messages);
    QUENDAL_FUZZ_CHECK(whole.answers == pieces.answers);
    QUENDAL_FUZZ_CHECK(whole.closed.has_value() == pieces.closed.has_value());
    if (whole.closed) {
        QUENDAL_FUZZ_CHECK(whole.closed->code == pieces.closed->code && whole.closed->reason == pieces.closed->reason);
        QUENDAL_FUZZ_CHECK(!whole.closed->message().isEmpty());
    }

    // What the reader hands on is the chat's framing, message by message.
    FrameDecoder d;
    // The joined messages must split again without a rest: next() is called until it has no more,
    // and then no byte may be left in the buffer.
    d.feed(whole.messages);
    QByteArray body;
    while (d.next(&body) == FrameDecoder::Status::Message) {
    }
    QUENDAL_FUZZ_CHECK(!d.broken() && d.buffered() == 0);
}

QList<quendal::fuzz::Seed> seeds()
{
    using namespace chattest;
    const QByteArray body = R"({"type":"message","message":"Befund liegt vor","channel":"global"})";
    // A leading zero byte: no size bytes follow, so the stream is read once whole and once byte by
    // byte.
    const QByteArray whole(1, '\0');
    // The fragments seed cuts the body at 12 and 17 and puts a ping between the parts. A payload
    // of 300 bytes needs the 16-bit length form and one of 70000 the 64-bit form; that seed and
    // the one over the limit send the header without the payload it announces.
    return {
        {QStringLiteral("text"), whole + ws_frame(1, body)},
        {QStringLiteral("masked-text"), whole + ws_frame(1, body, true, true)},
        {QStringLiteral("fragments-ping"), QByteArray("\x02\x03\x11", 3) + ws_frame(1, body.left(12), false)
                                               + ws_frame(9, "lebst du?") + ws_frame(0, body.mid(12, 5), false, true)
                                               + ws_frame(0, body.mid(17), true)},
        {QStringLiteral("close-reason"), whole + ws_frame(1, body) + ws_frame(8, close_payload(1001, "Wartung"))
                                             + ws_frame(1, body)},
        {QStringLiteral("close-masked"), whole + ws_frame(8, close_payload(4000, "Ab\xff"), true, true)},
        {QStringLiteral("close-empty"), whole + ws_frame(8, {})},
        {QStringLiteral("length-16"), whole + ws_frame(2, QByteArray(300, 'x'))},
        {QStringLiteral("over-limit"), whole + ws_frame_header(1, quint64(WebSocketReader::MAX_FRAME) + 1)},
        {QStringLiteral("length-64"), whole + ws_frame_header(1, 70000) + "{}"},
        {QStringLiteral("pong"), whole + ws_frame(10, "x") + ws_frame(1, "{}")},
    };
}

} // namespace

QUENDAL_FUZZ_TARGET(relay_frames, run, seeds);
