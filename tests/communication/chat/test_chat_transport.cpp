/*
 * Checks the two ways to the chat service, plain TCP and a WebSocket inside TLS through the relay,
 * against a scripted peer on the loopback address. A test hands ScriptedServer a function that
 * plays the far end, then works the client socket from its own side. What the peer saw comes back
 * through owner_note(), and notes() is read only after wait_done(), when the script has finished.
 * The relay tests share one TestPki, which supplies the server's side and, through options(), the
 * client's trust file and certificate.
 */
#include "chat_fixtures.h"
#include "communication/chat/chat_connection.h"
#include "communication/chat/chat_transport.h"
#include "tests/support/held_port.h"

#include <QJsonDocument>
#include <QTest>

using namespace quendal::chat;
using namespace chattest;

namespace {

// Compact form, because the tests cut this text at byte positions and compare it byte by byte.
QByteArray json(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Deliberately ends after a header line, without the accept value and without the blank line that
// closes the head; each user appends both as its case needs.
const QByteArray kOk101 = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";

} // namespace

// The key material is made once in initTestCase() and lent to the servers as a plain pointer, so
// it has to live as long as the whole test object.
class TestChatTransport : public QObject {
    Q_OBJECT

    std::unique_ptr<TestPki> pki;

    // Reads pki, so it works only after initTestCase(). Without with_cert the certificate and key
    // stay unset, which is the "nocert" case further down.
    RelayChatSocket::Options options(quint16 port, bool with_cert = true) const
    {
        RelayChatSocket::Options o;
        o.host = QStringLiteral("127.0.0.1");
        o.port = port;
        o.ca_file = pki->ca;
        o.timeout_ms = 5000;
        if (with_cert) {
            o.cert_file = pki->client_cert;
            o.key_file = pki->client_key;
        }
        return o;
    }

    // Gives an open socket or null; on failure the reason goes to the log, as the caller's QVERIFY
    // would show only that the pointer was empty.
    std::unique_ptr<RelayChatSocket> open_relay(quint16 port)
    {
        auto s = std::make_unique<RelayChatSocket>();
        if (!s->open(options(port))) {
            qWarning() << "relay open failed:" << s->error();
            return nullptr;
        }
        return s;
    }

private Q_SLOTS:
    void initTestCase()
    {
        pki = std::make_unique<TestPki>();
        // Qt Test runs no test function after a failed initTestCase(), so a failure to make
        // certificates is reported once, with its reason.
        QVERIFY2(pki->ok, qPrintable(pki->error));
    }

    // ---- plain TCP ----

    void tcpCarriesFramedBytesBothWays()
    {
        // Sends the received user name back and returns, which ends the connection; the Closed
        // result further down depends on that.
        ScriptedServer server([](Peer& p) {
            const auto hello = p.read_message();
            if (hello)
                p.send_json({{"type", "system"}, {"message", hello->value("username").toString()}});
        });
        ChatEndpoint ep;
        ep.host = QStringLiteral("127.0.0.1");
        ep.port = server.port();
        QString error;
        auto socket = open_chat_socket(ep, &error);
        QVERIFY2(socket, qPrintable(error));
        ChatConnection conn(std::move(socket));
        conn.set_timeout(5000);
        QVERIFY(conn.send_json_message({{"type", "connect"}, {"username", "mfa1"}}));
        QJsonObject m;
        QCOMPARE(conn.read_message(&m), ChatConnection::Read::Message);
        QCOMPARE(m.value("message").toString(), QString("mfa1"));
        QVERIFY(server.wait_done());
        QCOMPARE(conn.read_message(&m), ChatConnection::Read::Closed);
        // Tried only after a read has reported Closed. A TCP send straight after the peer left
        // could still succeed, as the system merely queues the bytes.
        QVERIFY(!conn.send_json_message({{"type", "message"}}));
    }

    void tcpConnectFailurePassesTheError()
    {
        // Kept in scope for the whole test, so the port stays taken and no other program can start
        // to listen on it.
        const quendal::test::HeldPort closed; // nothing listens: a connection to it is refused
        QVERIFY(closed.port() > 0);
        ChatEndpoint ep;
        ep.host = QStringLiteral("127.0.0.1");
        ep.port = quint16(closed.port());
        QString error;
        QVERIFY(!open_chat_socket(ep, &error));
        QVERIFY(!error.isEmpty());
    }

    void tcpReadWaitsAtMostTheTimeout()
    {
        // The peer stays connected but silent, so the reads below meet missing data and not an
        // ended connection.
        ScriptedServer server([](Peer& p) { p.wait_closed(5000); });
        TcpChatSocket s;
        QVERIFY(s.connect_to(QStringLiteral("127.0.0.1"), server.port(), 2000));
        QByteArray out;
        s.set_timeout(100);
        QCOMPARE(s.recv(&out, 100), IoStatus::Timeout);
        // The same silence gives a different status in non-blocking mode: WouldBlock at once,
        // where the blocking read reported Timeout after 100 ms.
        s.set_blocking(false);
        QCOMPARE(s.recv(&out, 100), IoStatus::WouldBlock);
        QCOMPARE(s.error(), QString("keine Daten"));
        s.close();
    }

    // ---- relay: upgrade ----

    void upgradeRequestIsRfc6455()
    {
        ScriptedServer server(
            [](Peer& p) {
                QByteArray key;
                const auto head = p.read_upgrade(&key);
                if (!head)
                    return;
                // Splitting at the line feed leaves a carriage return on each line, which
                // trimmed() removes.
                const QList<QByteArray> lines = head->split('\n');
                QStringList seen;
                for (const QByteArray& l : lines)
                    seen.append(QString::fromLatin1(l.trimmed()));
                // The whole request becomes one string with "|" between the lines, so that order
                // and spelling are compared together; the key is also noted by its decoded length.
                p.owner_note(seen.join('|') + "|keylen=" + QString::number(QByteArray::fromBase64(key).size()));
                p.send(kOk101 + "Sec-WebSocket-Accept: " + ws_accept(key) + "\r\n\r\n");
            },
            pki.get());
        auto s = open_relay(server.port());
        QVERIFY(s);
        QVERIFY(server.wait_done());
        const QString note = server.notes().value(0);
        // RFC 6455 asks for a fresh random key per connection, so the text is compared up to the
        // key and after it, and the key itself only by its 16 bytes.
        QVERIFY2(note.startsWith("GET /ws/chat HTTP/1.1|Host: 127.0.0.1|Upgrade: websocket|Connection: Upgrade|"
                                 "Sec-WebSocket-Key: "),
                 qPrintable(note));
        QVERIFY2(note.endsWith("|Sec-WebSocket-Version: 13|keylen=16"), qPrintable(note));
    }

    void upgradeFailures_data()
    {
        QTest::addColumn<QByteArray>("answer"); // "@ACCEPT@" stands for the right accept value
        // An empty error stands for a successful upgrade, as in the row with the header name in
        // other case.
        QTest::addColumn<QString>("error");
        QTest::newRow("forbidden") << QByteArray("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                                   << "Chat über den Relay abgelehnt: HTTP/1.1 403 Forbidden";
        QTest::newRow("bad gateway") << QByteArray("HTTP/1.1 502 Bad Gateway\r\n\r\n")
                                     << "Chat über den Relay abgelehnt: HTTP/1.1 502 Bad Gateway";
        // Well formed but not derived from the key the client sent, so accepting any value that is
        // merely present would fail here.
        QTest::newRow("wrong accept") << kOk101 + "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
                                      << "Ungültige WebSocket-Antwort des Relays";
        // The single line break closes the head, which is then complete but lacks the accept line.
        QTest::newRow("no accept") << kOk101 + "\r\n" << "Ungültige WebSocket-Antwort des Relays";
        QTest::newRow("header name in other case") << kOk101 + "sec-websocket-ACCEPT: @ACCEPT@\r\n\r\n" << QString();
        QTest::newRow("closed before the head ends") << QByteArray("HTTP/1.1 101 Switching") << "Relay hat die Verbindung beendet";
        // The head never ends, so the client has to give up by size; waiting for more would end in
        // a different error.
        QTest::newRow("head too large") << QByteArray("HTTP/1.1 101 Switching Protocols\r\nX: ") + QByteArray(17000, 'a')
                                        << "Antwort des Relays zu groß";
    }

    void upgradeFailures()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, error);
        ScriptedServer server(
            [answer](Peer& p) {
                QByteArray key;
                if (!p.read_upgrade(&key))
                    return;
                QByteArray a = answer;
                // replace() changes the array in place, and a captured value is const inside this
                // lambda, hence the copy.
                p.send(a.replace("@ACCEPT@", ws_accept(key)));
                // Gives the client up to 2 s to hang up, then drops the connection. In the row
                // with the unfinished head this comes well before the client's 5 s timeout, so the
                // error names the ended connection and not a timeout.
                p.wait_closed(2000);
            },
            pki.get());
        RelayChatSocket s;
        const bool opened = s.open(options(server.port()));
        // Compared in the good case too: a successful open() must leave the error text empty.
        QCOMPARE(s.error(), error);
        QCOMPARE(opened, error.isEmpty());
        s.close();
    }

    void tlsRequiresTrustedServerAndDeviceCertificate_data()
    {
        QTest::addColumn<QString>("case_");
        QTest::newRow("server not in the trust store") << "untrusted";
        QTest::newRow("no device certificate") << "nocert";
        QTest::newRow("device certificate of another CA") << "stranger";
    }

    void tlsRequiresTrustedServerAndDeviceCertificate()
    {
        QFETCH(QString, case_);
        // The result of accept_upgrade() is ignored, as the handshake is expected to fail; the
        // script only has to come to its end.
        ScriptedServer server([](Peer& p) { p.accept_upgrade(); }, pki.get());
        RelayChatSocket::Options o = options(server.port(), case_ != "nocert");
        if (case_ == "untrusted")
            o.ca_file.clear(); // the system store does not know the test CA
        if (case_ == "stranger") {
            // Certificate and key are swapped together because a key that does not fit its
            // certificate would fail for another reason than the unknown CA.
            o.cert_file = pki->stranger_cert;
            o.key_file = pki->stranger_key;
        }
        RelayChatSocket s;
        // Under TLS 1.3 a server may refuse the client's certificate after the client already
        // considers the handshake done. The test therefore asks that open() as a whole fails and
        // leaves an error, whatever its wording.
        QVERIFY(!s.open(o));
        QVERIFY(!s.error().isEmpty());
        QVERIFY(server.wait_done());
    }

    void firstMessageInTheUpgradeSegmentIsRead()
    {
        const QByteArray body = json({{"type", "system"}, {"message", "Willkommen"}});
        ScriptedServer server(
            [body](Peer& p) {
                QByteArray key;
                if (!p.read_upgrade(&key))
                    return;
                // Head and first frame leave in one send, so the client may read frame bytes while
                // still looking for the end of the head and must keep them.
                p.send(kOk101 + "Sec-WebSocket-Accept: " + ws_accept(key) + "\r\n\r\n" + ws_frame(1, body));
                p.wait_closed(3000);
            },
            pki.get());
        auto s = open_relay(server.port());
        QVERIFY(s);
        s->set_blocking(false); // nothing more will come: the held bytes must serve the read
        QByteArray out;
        QCOMPARE(s->recv(&out, 65536), IoStatus::Ok);
        // recv() does not return the bare payload: frame_body() is the expected form, with the
        // chat's own length header in front of the JSON.
        QCOMPARE(out, frame_body(body));
        QCOMPARE(s->recv(&out, 65536), IoStatus::WouldBlock);
        s->close();
    }

    // ---- relay: frames ----

    void sendMakesOneMaskedTextFramePerMessage()
    {
        ScriptedServer server(
            [](Peer& p) {
                if (!p.accept_upgrade())
                    return;
                for (int i = 0; i < 3; ++i) {
                    const auto f = p.read_frame();
                    if (!f)
                        return;
                    // Opcode, final flag, mask flag and payload; "1 1 1 ..." is a complete, masked
                    // text frame. The payload is filled in last, so a percent sign in it cannot be
                    // taken for a placeholder.
                    p.owner_note(QStringLiteral("%1 %2 %3 %4").arg(f->opcode).arg(f->fin).arg(f->masked).arg(QString::fromUtf8(f->payload)));
                }
            },
            pki.get());
        auto s = open_relay(server.port());
        QVERIFY(s);
        const QByteArray one = encode_message({{"type", "message"}, {"message", "Grüße"}});
        const QByteArray two = encode_message({{"type", "switch_channel"}, {"channel", "dm:arzt1"}});
        const QByteArray three = encode_message({{"type", "get_channels"}});
        // The return value counts the bytes taken over, not those sent: 7 of a 10-byte header are
        // accepted and held until the rest of the message follows.
        QCOMPARE(s->send(one.left(7)), qint64(7));          // incomplete: nothing goes out yet
        QCOMPARE(s->send(one.mid(7)), qint64(one.size() - 7));
        // Two messages in one call must leave as two frames, so the split follows the length
        // headers and not the calls.
        QCOMPARE(s->send(two + three), qint64(two.size() + three.size()));
        QVERIFY(server.wait_done());
        // mid(10) cuts off the length header, which does not travel in the WebSocket payload
        // because the frame carries its own length.
        QCOMPARE(server.notes(), (QStringList{"1 1 1 " + QString::fromUtf8(one.mid(10)), "1 1 1 " + QString::fromUtf8(two.mid(10)),
                                              "1 1 1 " + QString::fromUtf8(three.mid(10))}));
    }

    void fragmentsWithPingBetweenMakeOneMessage()
    {
        const QByteArray body = json({{"type", "message"}, {"message", "Befund liegt vor"}, {"channel", "global"}});
        ScriptedServer server(
            [body](Peer& p) {
                if (!p.accept_upgrade())
                    return;
                // The body is cut into bytes 0 to 11, 12 to 16 and the rest; only the last piece
                // has the final flag. A ping sits after the first piece, as control frames may,
                // and the middle piece is masked although it comes from the server.
                p.send(ws_frame(1, body.left(12), false) + ws_frame(9, "lebst du?") + ws_frame(0, body.mid(12, 5), false, true)
                       + ws_frame(0, body.mid(17), true));
                const auto pong = p.read_frame();
                if (pong)
                    p.owner_note(QStringLiteral("%1 %2").arg(pong->opcode).arg(QString::fromUtf8(pong->payload)));
            },
            pki.get());
        auto s = open_relay(server.port());
        QVERIFY(s);
        QByteArray out;
        QCOMPARE(s->recv(&out, 65536), IoStatus::Ok);
        QCOMPARE(out, frame_body(body));
        QVERIFY(server.wait_done());
        // The pong has opcode 10 and must repeat the ping's payload.
        QCOMPARE(server.notes(), QStringList{"10 lebst du?"});
    }

    void frameLimit_data()
    {
        QTest::addColumn<qint64>("length");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("exactly the limit") << RelayChatSocket::MAX_FRAME << true;
        QTest::newRow("one byte over") << RelayChatSocket::MAX_FRAME + 1 << false;
    }

    void frameLimit()
    {
        QFETCH(qint64, length);
        QFETCH(bool, accepted);
        ScriptedServer server(
            [length, accepted](Peer& p) {
                if (!p.accept_upgrade())
                    return;
                if (accepted) {
                    QByteArray body = "{\"type\":\"message\",\"message\":\"";
                    // The opening text has 29 bytes and the closing one 2, so the filler of length
                    // - 31 bytes makes the body exactly as long as the row asks.
                    body += QByteArray(length - body.size() - 2, 'x') + "\"}";
                    p.send(ws_frame(1, body));
                } else {
                    p.send(ws_frame_header(1, quint64(length))); // the payload never needs to come
                }
                // In both cases the peer now waits for the client's close frame. Its first two
                // payload bytes are the code, high byte first: 3 and 241 give 3 * 256 + 241 =
                // 1009.
                const auto f = p.read_frame();
                if (f && f->opcode == 8)
                    p.owner_note(QStringLiteral("close %1 %2").arg(quint8(f->payload[0]) << 8 | quint8(f->payload[1])).arg(QString::fromUtf8(f->payload.mid(2))));
            },
            pki.get());
        auto s = open_relay(server.port());
        QVERIFY(s);
        QByteArray out;
        if (accepted) {
            QByteArray all;
            // A message this long comes in several pieces of at most 65536 bytes. The loop stops
            // at the expected total, since one more read would only wait for data that never
            // comes.
            while (s->recv(&out, 65536) == IoStatus::Ok) {
                all += out;
                if (all.size() == length + HEADER_LENGTH)
                    break;
            }
            QCOMPARE(all.size(), length + HEADER_LENGTH);
            QCOMPARE(all.left(10), QByteArray::number(length).leftJustified(10, ' '));
            s->close();
            QVERIFY(server.wait_done());
            // The blank at the end belongs to the note's format: a normal close has code 1000 and
            // no reason after it.
            QCOMPARE(server.notes(), QStringList{"close 1000 "});
        } else {
            QCOMPARE(s->recv(&out, 65536), IoStatus::Closed);
            QVERIFY(s->closed());
            QCOMPARE(s->closed()->code, 1009);
            QCOMPARE(s->error(), QString("Chat-Verbindung beendet (1009: Nachricht zu groß)"));
            QCOMPARE(s->recv(&out, 65536), IoStatus::Closed); // and stays so
            QCOMPARE(s->send(encode_message({{"type", "get_channels"}})), qint64(-1));
            QVERIFY(server.wait_done());
            QCOMPARE(server.notes(), QStringList{"close 1009 Nachricht zu groß"});
        }
    }

    void closeCodes_data()
    {
        QTest::addColumn<QByteArray>("ending"); // what the server sends after one message; empty: drops TCP
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("echo");
        QTest::newRow("going away with reason") << ws_frame(8, close_payload(1001, "Wartung")) << 1001 << "Wartung" << "1001";
        // The byte 0xff is not valid UTF-8 and has to come out as the replacement character; the
        // close frame is also masked, which the client must undo before reading the code.
        QTest::newRow("masked close from server") << ws_frame(8, close_payload(4000, "Ab\xff"), true, true) << 4000
                                                  << QString::fromUtf8("Ab\xef\xbf\xbd") << "4000";
        // Code 1005 means that the close frame had no code. It is not allowed on the wire, so the
        // answer is an empty close frame.
        QTest::newRow("close without payload") << ws_frame(8, {}) << 1005 << "" << "empty";
        // Code 1006 is likewise local only: the connection ended without a close frame, and the
        // peer gets no answer.
        QTest::newRow("connection dropped") << QByteArray() << 1006 << "Verbindung getrennt" << "";
    }

    void closeCodes()
    {
        QFETCH(QByteArray, ending);
        QFETCH(int, code);
        QFETCH(QString, reason);
        QFETCH(QString, echo);
        const QByteArray body = json({{"type", "message"}, {"message", "vorher"}});
        ScriptedServer server(
            [body, ending](Peer& p) {
                if (!p.accept_upgrade())
                    return;
                if (ending.isEmpty()) {
                    p.send(ws_frame(1, body));
                    return;
                }
                p.send(ws_frame(1, body) + ending + ws_frame(1, body)); // nothing after a close counts
                const auto f = p.read_frame();
                // A "+" would mark a reason in the answer. The expected notes have none, so the
                // client returns the code alone.
                if (f && f->opcode == 8)
                    p.owner_note(f->payload.isEmpty() ? QStringLiteral("empty")
                                                       : QString::number(quint8(f->payload[0]) << 8 | quint8(f->payload[1]))
                                                             + (f->payload.size() > 2 ? "+" : ""));
                p.wait_closed(3000);
            },
            pki.get());
        auto s = open_relay(server.port());
        QVERIFY(s);
        // Waits until the peer has gone, so the read below proves that a message which arrived
        // before the drop is still delivered.
        if (ending.isEmpty())
            QVERIFY(server.wait_done());
        QByteArray out;
        QCOMPARE(s->recv(&out, 65536), IoStatus::Ok); // what came before is still read
        QCOMPARE(out, frame_body(body));
        QCOMPARE(s->recv(&out, 65536), IoStatus::Closed);
        QVERIFY(s->closed());
        QCOMPARE(s->closed()->code, code);
        QCOMPARE(s->closed()->reason, reason);
        // Once the end is known, send() reports -1 and must not replace the stored code and
        // reason, which the error text below still shows.
        QCOMPARE(s->send(encode_message({{"type", "get_channels"}})), qint64(-1));
        QCOMPARE(s->error(), (ChatClosed{code, reason}.message()));
        s->close();
        QVERIFY(server.wait_done());
        QCOMPARE(server.notes(), echo.isEmpty() ? QStringList() : QStringList{echo});
    }

    void closedMessageText()
    {
        // A default ChatClosed carries 1006 and no reason, and then the colon is left out as well.
        QCOMPARE(ChatClosed{}.message(), QString("Chat-Verbindung beendet (1006)"));
        QCOMPARE((ChatClosed{1001, "Wartung"}.message()), QString("Chat-Verbindung beendet (1001: Wartung)"));
    }
};

// No widgets are involved, so a QCoreApplication is enough and the test runs without a display.
QTEST_GUILESS_MAIN(TestChatTransport)
#include "test_chat_transport.moc"
