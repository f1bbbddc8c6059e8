/*
 * Pins down the chat's wire format: a ten-byte header holding the body length as decimal text,
 * followed by a JSON object in UTF-8. Encoding, header parsing and body parsing are checked on
 * their own, and FrameDecoder is fed streams cut in various places. Callers feed it bytes and then
 * call next() until it stops returning a message. Each test makes its own decoder, so no state
 * passes between them.
 */
#include "communication/chat/chat_protocol.h"

#include <QJsonArray>
#include <QRandomGenerator>
#include <QTest>

using namespace quendal::chat;

namespace {

// `cuts` are ascending offsets into the stream. Cuts of 3 and 7 feed bytes 0 to 2, then 3 to 6,
// then the remainder; an empty list feeds everything at once.
QList<QByteArray> decode_in_pieces(const QByteArray& stream, const QList<qsizetype>& cuts)
{
    FrameDecoder d;
    QList<QByteArray> bodies;
    qsizetype from = 0;
    // Loops because a single piece can complete several messages. It runs after each feed, so the
    // decoder is also asked while it holds only part of a message.
    auto drain = [&] {
        QByteArray body;
        while (d.next(&body) == FrameDecoder::Status::Message)
            bodies.append(body);
    };
    for (const qsizetype cut : cuts) {
        d.feed(stream.mid(from, cut - from));
        from = cut;
        drain();
    }
    d.feed(stream.mid(from));
    drain();
    return bodies;
}

} // namespace

class TestChatProtocol : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void headerIsLeftAlignedByteLength()
    {
        QCOMPARE(frame_body("123456789"), QByteArray("9         123456789"));
        // Umlauts count as their UTF-8 bytes and travel unescaped.
        const QByteArray framed = encode_message(QJsonObject{{"type", "ä"}});
        // The body has 12 characters, but "ä" takes two bytes, hence 13.
        QCOMPARE(framed, QByteArray("13        {\"type\":\"\xc3\xa4\"}"));
        QCOMPARE(frame_body(QByteArray(1234567, 'x')).left(10), QByteArray("1234567   "));
    }

    void splitsGiveTheSameMessages_data()
    {
        QTest::addColumn<QString>("split");
        QTest::newRow("whole") << "whole";
        QTest::newRow("byte by byte") << "bytes";
        // The seed is part of the row name, so a failing split can be repeated exactly.
        for (int seed = 1; seed <= 5; ++seed)
            QTest::newRow(qPrintable(QStringLiteral("random %1").arg(seed))) << QStringLiteral("random%1").arg(seed);
    }

    void splitsGiveTheSameMessages()
    {
        QFETCH(QString, split);
        // The last message holds 5000 times "ß", over 10000 bytes, so its header needs five digits
        // and its body spans many pieces.
        const QList<QJsonObject> messages{
            {{"type", "message"}, {"message", "Grüße aus der Anmeldung, Frau Müller 😀"}, {"channel", "global"}},
            {{"type", "system"}},
            {{"type", "history"}, {"messages", QJsonArray{QJsonObject{{"user", "mfa1"}, {"message", "Labor fertig"}}}}},
            {{"type", "message"}, {"message", QString(5000, QChar(0x00DF))}},
        };
        QByteArray stream;
        QList<QByteArray> expected;
        for (const QJsonObject& m : messages) {
            expected.append(encode_body(m));
            stream += encode_message(m);
        }
        QList<qsizetype> cuts;
        if (split == "bytes") {
            for (qsizetype i = 1; i < stream.size(); ++i)
                cuts.append(i);
        } else if (split.startsWith("random")) {
            QRandomGenerator rng(split.mid(6).toUInt());
            // Each step adds 1 to 40 bytes. The minimum of one guarantees progress, and the loop
            // stops before a cut reaches the end of the stream.
            for (qsizetype at = 0; (at += 1 + rng.bounded(40)) < stream.size();)
                cuts.append(at);
        }
        const QList<QByteArray> bodies = decode_in_pieces(stream, cuts);
        QCOMPARE(bodies, expected);
        QCOMPARE(parse_body(bodies.first())->value("message").toString(), messages.first().value("message").toString());
    }

    void brokenHeadersFail_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<bool>("valid");
        QTest::newRow("digits padded") << QByteArray("42        ") << true;
        QTest::newRow("blanks both sides") << QByteArray("  42      ") << true;
        // The cap of 16777216 bytes is itself allowed; one byte more is refused.
        QTest::newRow("exactly the cap") << QByteArray("16777216  ") << true;
        QTest::newRow("over the cap") << QByteArray("16777217  ") << false;
        QTest::newRow("letters") << QByteArray("abc       ") << false;
        QTest::newRow("digits then letter") << QByteArray("12a       ") << false;
        QTest::newRow("negative") << QByteArray("-5        ") << false;
        QTest::newRow("inner blank") << QByteArray("1 2       ") << false;
        QTest::newRow("all blank") << QByteArray("          ") << false;
        QTest::newRow("json without header") << QByteArray("{\"type\":\"") << false;
    }

    void brokenHeadersFail()
    {
        QFETCH(QByteArray, header);
        QFETCH(bool, valid);
        QCOMPARE(parse_header(header).has_value(), valid);

        FrameDecoder d;
        // The body after the header is 17 bytes long, less than any of the valid headers
        // announces. A valid row therefore only has to avoid Broken; no finished message is
        // expected.
        d.feed(header + "{\"type\":\"system\"}");
        QByteArray body;
        const auto st = d.next(&body);
        if (valid) {
            QVERIFY(st != FrameDecoder::Status::Broken);
            QVERIFY(!d.broken());
        } else {
            QCOMPARE(st, FrameDecoder::Status::Broken);
            QVERIFY(!d.error().isEmpty());
            // Nothing after a broken header is taken for a message.
            d.feed(encode_message(QJsonObject{{"type", "system"}}));
            // Broken is final: without a usable length the next message boundary can't be found,
            // so even a well-formed message must not revive the decoder.
            QCOMPARE(d.next(&body), FrameDecoder::Status::Broken);
        }
    }

    void incompleteMessageWaits()
    {
        FrameDecoder d;
        const QByteArray framed = encode_message(QJsonObject{{"type", "system"}});
        // Holds back only the last byte, the closing brace, so the header is complete and the body
        // is one byte short.
        d.feed(framed.left(framed.size() - 1));
        QByteArray body;
        QCOMPARE(d.next(&body), FrameDecoder::Status::NeedMore);
        QVERIFY(!d.has_message());
        d.feed(framed.right(1));
        // has_message() only looks; the message stays in the buffer until next() takes it, after
        // which nothing remains.
        QVERIFY(d.has_message());
        QCOMPARE(d.next(&body), FrameDecoder::Status::Message);
        QCOMPARE(d.buffered(), 0);
    }

    // A body counts only if it is a JSON object whose "type" is a string. Valid JSON of another
    // shape is refused just like text that can't be parsed.
    void bodiesMustBeObjectsWithType_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("valid");
        QTest::newRow("message") << QByteArray("{\"type\":\"message\",\"message\":\"x\"}") << true;
        QTest::newRow("no type") << QByteArray("{\"message\":\"x\"}") << false;
        QTest::newRow("type not text") << QByteArray("{\"type\":3}") << false;
        QTest::newRow("array") << QByteArray("[1,2]") << false;
        QTest::newRow("cut off") << QByteArray("{\"type\":\"mes") << false;
        QTest::newRow("not utf-8 json") << QByteArray("\xff\xfe") << false;
    }

    void bodiesMustBeObjectsWithType()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, valid);
        QCOMPARE(parse_body(body).has_value(), valid);
    }
};

QTEST_GUILESS_MAIN(TestChatProtocol)
#include "test_chat_protocol.moc"
