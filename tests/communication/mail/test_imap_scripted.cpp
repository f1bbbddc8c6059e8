// The mailbox roads against a scripted IMAP peer: the listing table, a
// fetch answered NO, IDLE refused and reconnected, the push rule, and the
// error texts a user reads.
#include "communication/mail/imap_client.h"
#include "communication/mail/mail_push.h"
#include "communication/mail/mailbox.h"
#include "core/clock.h"
#include "tests/communication/mail/mail_fixtures.h"
#include "tests/support/scripted_imap.h"

#include <QTest>
#include <QSignalSpy>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quendal;
using namespace quendal::mail;
using quendal::test::ScriptedImapServer;
using Answer = ScriptedImapServer::Session::Answer;
namespace fx = quendal::test::mail;

namespace {

// The account record the clients under test read. Encryption is "none" so that the scripted peer
// can talk plain text, and the password is the one the other tests log in with. A test that wants
// a fault changes or removes a single key of the result.
QJsonObject account(quint16 port, const QString& host = "127.0.0.1", const QString& password = "geheim")
{
    return QJsonObject{{"email", "anna@praxis.example"}, {"imap_server", host},       {"imap_port", port},
                       {"imap_user", "anna"},            {"imap_password", password}, {"imap_encryption", "none"}};
}

// Builds one untagged FETCH answer that carries the message as an IMAP literal. The number in
// braces counts bytes, not characters, so umlauts, line breaks and parentheses in the message are
// all covered. If it were off by one, the reader would take the closing parenthesis for message
// text or the other way round. Five bytes give "{5}", a line break, the five bytes and then ")".
QByteArray literal_fetch(quint32 seq, quint32 uid, const QByteArray& raw, const QByteArray& flags = "()")
{
    return "* " + QByteArray::number(seq) + " FETCH (UID " + QByteArray::number(uid) + " FLAGS " + flags + " BODY[] {"
           + QByteArray::number(raw.size()) + "}\r\n" + raw + ")\r\n";
}

// A listener whose accept queue is full: further connection attempts hang.
struct FullBacklog {
    int listener = -1;
    // These sockets must stay open for as long as the test waits, because each of them may hold a
    // place in the accept queue.
    QList<int> fillers;
    quint16 port = 0;
    // Listens on a loopback port that the kernel chooses and never calls accept, then connects to
    // it until the queue has no room. A later connect gets neither an answer nor a refusal, which
    // is how a client comes to its connection timeout.
    FullBacklog()
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 0);
        // The address was bound with port 0, so the real port is known only after asking the
        // socket for it. The fillers below connect to this same updated address.
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // With a backlog of 0 Linux still queues one finished connection, so four attempts are
        // more than it takes.
        for (int i = 0; i < 4; ++i) {
            // Non-blocking, since a blocking connect to the full queue would hang the test here
            // instead of the client.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.append(fd);
        }
        // The connects return at once. This pause lets them take their places in the queue before
        // a test relies on it being full.
        QTest::qWait(200);
    }
    // Closing the fillers and the listener gives the port back, so the object has to outlive the
    // client's attempt to connect.
    ~FullBacklog()
    {
        for (int fd : fillers)
            ::close(fd);
        ::close(listener);
    }
};

} // namespace

// Each test gives a ScriptedImapServer a function that plays the peer for one connection, points a
// client at its port and then checks the signals, the reply or the lines the server received.
// Inside serve() a handler sees every command first: Done means it has answered, Default leaves
// the command to the server's own script, which is how login and folder selection get through, and
// Close ends the session.
class TestImapScripted : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Shortens the waits of the mail code, so that a retry takes a tenth of a second and a stalled
    // fetch ends before the five seconds most tests wait for a signal. The overrides outlive the
    // test object's methods, so cleanup() has to take them back.
    void init()
    {
        set_interval_override("mail.fetch_timeout", 3000);
        set_interval_override("mail.idle_retry", 100);
        set_interval_override("mail.idle_reconnect_pause", 100);
    }
    void cleanup() { clear_interval_overrides(); }

    // Runs the folder listing through the forms a server may use for a name: quoted, bare, escaped
    // and as a literal, with a quoted or a NIL delimiter. Ten lines answer the main LIST and eight
    // entries must come out, because the names "." and ".." are dropped.
    void listing_table()
    {
        ScriptedImapServer server([](ScriptedImapServer::Session& s) {
            s.serve([](ScriptedImapServer::Session& s, const QByteArray& tag, const QByteArray& cmd,
                       const QByteArray& args) {
                // An empty reference with an empty pattern is how IMAP asks for the hierarchy
                // delimiter alone. The answer here is ".".
                if (cmd == "LIST" && args == "\"\" \"\"") {
                    s.send("* LIST (\\Noselect) \".\" \"\"\r\n" + tag + " OK done\r\n");
                    return Answer::Done;
                }
                if (cmd == "LIST" && args == "\"\" *") {
                    // "INBOX.Sent Items" stands here twice with different flags, and both entries
                    // are expected in the result. The answers to LSUB and to the INBOX.* pattern
                    // further down repeat lines with equal flags, and those add nothing. The
                    // literal announces 12 bytes, the length of "Befund (alt)", so its parentheses
                    // belong to the name.
                    s.send("* LIST (\\HasChildren) \".\" INBOX\r\n"
                           "* LIST (\\HasNoChildren) \".\" \"INBOX.Sent Items\"\r\n"
                           "* LIST () \".\" \"INBOX.Sent Items\"\r\n" // same folder, other flags
                           "* LIST () \"/\" Archiv\r\n"              // unquoted name, quoted delimiter
                           "* LIST (\\Noselect) NIL Public\r\n"       // NIL delimiter
                           "* LIST () NIL \"Alte Post\"\r\n"
                           "* LIST () \".\" \"Frau \\\"M\\\" Akte\"\r\n"
                           "* LIST () \".\" {12}\r\nBefund (alt)\r\n"
                           "* LIST () \".\" \".\"\r\n"
                           "* LIST () \".\" \"..\"\r\n"
                        + tag + " OK done\r\n");
                    return Answer::Done;
                }
                if (cmd == "LSUB") {
                    s.send("* LSUB (\\HasChildren) \".\" INBOX\r\n" + tag + " OK done\r\n"); // as LIST had it
                    return Answer::Done;
                }
                if (cmd == "LIST" && args == "\"\" \"INBOX.*\"") {
                    s.send("* LIST (\\HasNoChildren) \".\" \"INBOX.Sent Items\"\r\n" + tag + " OK done\r\n");
                    return Answer::Done;
                }
                // This must stay behind the patterns above, since it takes every LIST that is
                // left. A server that refuses one of the extra patterns must not spoil the whole
                // listing.
                if (cmd == "LIST") {
                    s.send(tag + " NO not here\r\n"); // ignored
                    return Answer::Done;
                }
                return Answer::Default;
            });
        });
        QVERIFY(server.start());
        FolderFetchThread t(account(server.port()));
        // The spy is attached before start(), so a quick answer from the thread cannot slip past
        // it.
        QSignalSpy got(&t, &FolderFetchThread::folders_fetched);
        QVERIFY(t.start());
        QVERIFY(got.wait(5000));
        QStringList names;
        for (const QJsonValue& v : got.at(0).at(0).toJsonArray()) {
            names.append(v.toObject().value("name").toString());
            // Holds for each entry, also for Archiv, whose line says "/", and for the two with
            // NIL. The expected value is the delimiter given in answer to the empty pattern.
            QCOMPARE(v.toObject().value("delimiter").toString(), QString("."));
        }
        // Sorted so that the check depends on the set of names and their repeats, not on the order
        // in which the answers were merged.
        names.sort();
        QCOMPARE(names, (QStringList{"Alte Post", "Archiv", "Befund (alt)", "Frau \"M\" Akte", "INBOX",
                                     "INBOX.Sent Items", "INBOX.Sent Items", "Public"}));
    }

    // The search finds UIDs 1, 2, 3 and 5. The joint fetch succeeds but brings no message 2, the
    // single fetch for it is refused, and the call must still succeed with the other three. One
    // unreadable message may not cost the user the folder.
    void fetch_answered_no_leaves_the_message_out()
    {
        ScriptedImapServer server([](ScriptedImapServer::Session& s) {
            s.serve([](ScriptedImapServer::Session& s, const QByteArray& tag, const QByteArray& cmd,
                       const QByteArray& args) {
                if (cmd != "UID")
                    return Answer::Default;
                if (args.startsWith("SEARCH")) {
                    s.send("* SEARCH 1 2 3 5\r\n" + tag + " OK done\r\n");
                } else if (args.startsWith("FETCH 5,1:3 ")) { // runs of UIDs go as ranges
                    // The answer is OK although UID 2 was asked for and is missing, so the client
                    // has to compare what came with what it wanted. Sequence numbers and UIDs
                    // differ on purpose: UID 5 is the fourth message of the folder.
                    s.send(literal_fetch(4, 5, fx::plain_message("fünf", "5"))
                           + literal_fetch(3, 3, fx::plain_message("drei", "3"), "(\\Seen)")
                           + literal_fetch(1, 1, fx::plain_message("eins", "1")) + tag + " OK done\r\n");
                } else if (args.startsWith("FETCH 2 ")) {
                    // Matches every fetch for UID 2 alone, whichever items it asks for, so the
                    // fall-back checked at the end is refused as well.
                    s.send(tag + " NO [SERVERBUG] kaputt\r\n");
                } else {
                    // A set grouped in another way than "5,1:3" ends here and brings no messages,
                    // so the test also pins the newest-first order of the set and the joining of
                    // neighbours.
                    s.send(tag + " BAD ?\r\n");
                }
                return Answer::Done;
            });
        });
        QVERIFY(server.start());
        const MailReply r = fetch_messages(account(server.port()), "INBOX");
        QVERIFY2(r.ok(), qPrintable(r.error));
        QCOMPARE(r.list.size(), 3);
        QCOMPARE(r.list.at(0).toObject().value("subject").toString(), QString("fünf"));
        QCOMPARE(r.list.at(1).toObject().value("subject").toString(), QString("drei"));
        // The \Seen flag was sent with UID 3 only, and it alone makes a message read.
        QVERIFY(r.list.at(1).toObject().value("is_read").toBool());
        QCOMPARE(r.list.at(2).toObject().value("subject").toString(), QString("eins"));
        QVERIFY(!r.list.at(2).toObject().value("is_read").toBool());
        // the fall-back was tried for the missing one
        bool rfc822 = false;
        for (const QByteArray& line : server.received())
            rfc822 |= line.contains("UID FETCH 2 (UID FLAGS ENVELOPE RFC822)");
        QVERIFY(rfc822);
    }

    // A folder with gaps between its UIDs is asked for in several FETCH
    // commands of bounded length; every message comes exactly once.
    void long_uid_sets_are_split()
    {
        ScriptedImapServer server([](ScriptedImapServer::Session& s) {
            s.serve([](ScriptedImapServer::Session& s, const QByteArray& tag, const QByteArray& cmd,
                       const QByteArray& args) {
                if (cmd != "UID")
                    return Answer::Default;
                if (args.startsWith("SEARCH")) {
                    QByteArray line = "* SEARCH";
                    // Odd numbers from 1 to 599 make 300 UIDs with no two neighbours, so none can
                    // be joined to a range and the set gets as long as possible.
                    for (int u = 1; u < 600; u += 2)
                        line += ' ' + QByteArray::number(u);
                    s.send(line + "\r\n" + tag + " OK done\r\n");
                } else if (args.startsWith("FETCH ")) {
                    QByteArray out;
                    // The second word is the UID set. "FETCH 599,597 (...)" yields the parts "599"
                    // and "597", and a part such as "1:3" has two ends.
                    for (const QByteArray& part : args.split(' ').value(1).split(',')) {
                        const QList<QByteArray> ends = part.split(':');
                        // A part without a colon has the same first and last end, so the loop runs
                        // once. Messages go out in the order of the set as it was asked for.
                        for (quint32 u = ends.first().toUInt(); u <= ends.last().toUInt(); ++u)
                            out += literal_fetch(u, u, fx::plain_message(QString::number(u), "x"));
                    }
                    s.send(out + tag + " OK done\r\n");
                } else {
                    s.send(tag + " BAD ?\r\n");
                }
                return Answer::Done;
            });
        });
        QVERIFY(server.start());
        const MailReply r = fetch_messages(account(server.port()), "INBOX");
        QVERIFY2(r.ok(), qPrintable(r.error));
        QCOMPARE(r.list.size(), 300);
        // Newest first across the borders of the split commands: index 0 is UID 599 and index 299
        // is UID 1. A message lost or doubled at a border would shift every subject after it.
        for (int i = 0; i < 300; ++i)
            QCOMPARE(r.list.at(i).toObject().value("subject").toString(), QString::number(599 - 2 * i));
        int fetches = 0;
        for (const QByteArray& line : server.received())
            if (line.contains("UID FETCH")) {
                ++fetches;
                // Written out in full the set has 845 digits and 299 commas, 1144 bytes, so a
                // single command could not stay under this bound.
                QVERIFY2(line.size() < 1100, line.constData());
                QVERIFY2(!line.contains("ENVELOPE"), line.constData()); // none was left for a single fetch
            }
        QVERIFY(fetches >= 2);
    }

    // The first connection refuses IDLE and the client must come back on a second one. There it
    // gets one piece of news, leaves IDLE with DONE, idles again and is then stopped in the middle
    // of that round.
    void idle_refused_then_reconnected()
    {
        ScriptedImapServer server([](ScriptedImapServer::Session& s) {
            // The function runs once per connection, and index 0 is the first. Only that one
            // refuses.
            const bool first = s.index() == 0;
            s.serve([first](ScriptedImapServer::Session& s, const QByteArray& tag, const QByteArray& cmd,
                            const QByteArray&) {
                if (cmd != "IDLE")
                    return Answer::Default;
                if (first) {
                    s.send(tag + " BAD no IDLE here\r\n");
                    return Answer::Done;
                }
                s.send("+ idling\r\n");
                // Keeps the news apart from the go-ahead, so that it reaches a client that is
                // already idling.
                QTest::qSleep(200);
                s.send("* 4 EXISTS\r\n");
                QByteArray line;
                // IDLE may be ended only by the client's DONE. Any other line here means the
                // client broke the protocol, and the connection is closed on it.
                if (!s.read_line(&line, 5000) || line != "DONE")
                    return Answer::Close;
                // RECENT arrives while the client is already leaving IDLE. It belongs to the same
                // news and must not raise a second signal.
                s.send("* 1 RECENT\r\n" + tag + " OK IDLE terminated\r\n");
                // later rounds: wait quietly for DONE
                for (;;) {
                    // The rest of the session is read here instead of returning Done, because
                    // another IDLE passed to this handler would send EXISTS again and the count of
                    // one signal below would no longer hold.
                    QByteArray next;
                    if (!s.read_line(&next, 20000))
                        return Answer::Close;
                    // The first word is the tag, which every final answer must repeat, and the
                    // second is the command.
                    const QList<QByteArray> w = next.split(' ');
                    if (w.size() >= 2 && w.at(1) == "NOOP")
                        s.send(w.at(0) + " OK done\r\n");
                    else if (w.size() >= 2 && w.at(1) == "IDLE") {
                        // A go-ahead slower than the client's read step: the
                        // stop below reaches the client before it, as it can
                        // on a loaded machine.
                        QTest::qSleep(1200);
                        s.send("+ idling\r\n");
                        QByteArray done;
                        if (!s.read_line(&done, 20000))
                            return Answer::Close;
                        s.send(w.at(0) + " OK IDLE terminated\r\n");
                    } else if (w.size() >= 2 && w.at(1) == "LOGOUT") {
                        s.send("* BYE\r\n" + w.at(0) + " OK done\r\n");
                        return Answer::Close;
                    }
                }
            });
        });
        QVERIFY(server.start());
        IMAPIdleThread idle(account(server.port()));
        QSignalSpy news(&idle, &IMAPIdleThread::new_email);
        QVERIFY(idle.start());
        QVERIFY(news.wait(5000));
        // Stop only once the client idles again (refused, news, the next round).
        const auto idles = [&server] {
            // The list is copied once, so that both iterators belong to the same container while
            // the server goes on recording lines.
            const QList<QByteArray> lines = server.received();
            return std::count_if(lines.cbegin(), lines.cend(), [](const QByteArray& l) { return l.endsWith(" IDLE"); });
        };
        QTRY_VERIFY_WITH_TIMEOUT(idles() >= 3, 10000);
        // Three IDLE commands but one signal: neither the refusal nor the start of a new round
        // counts as news.
        QCOMPARE(news.size(), 1);
        QCOMPARE(news.at(0).at(1).toString(), QString("INBOX"));
        QCOMPARE(server.connections(), 2);
        idle.stop();
        // The go-ahead comes up to 1.2 seconds after the stop, so two seconds leave room for the
        // client to wait for it and end the round properly.
        QVERIFY(idle.wait(2000));
        // the news, then the stop; the server thread may read the last line a moment later
        QTRY_COMPARE(server.received().count("DONE"), 2);
    }

    // The counterpart to the reconnect above: when the very first connection fails, the thread
    // reports it once it knows and ends by itself, without a call to stop().
    void a_first_connection_that_fails_ends_the_notifier()
    {
        // Port 1 on the loopback address normally has no listener, so the connection is refused at
        // once rather than timing out.
        IMAPIdleThread idle(account(1, "127.0.0.1", "x"));
        QSignalSpy errors(&idle, &Notifier::error_occurred);
        QVERIFY(idle.start());
        QVERIFY(errors.wait(5000));
        QVERIFY(errors.at(0).at(0).toString().startsWith("IMAP IDLE Fehler: "));
        QVERIFY(idle.wait(1000));
        IMAPIdleThread none(QJsonObject{{"email", "a@b.de"}}); // no server: ends without a word
        QSignalSpy quiet(&none, &Notifier::error_occurred);
        QVERIFY(none.start());
        QVERIFY(none.wait(1000));
        // Delivers signals that may still be queued for this thread. Without it an empty spy could
        // just mean that nobody had looked yet.
        QCoreApplication::processEvents();
        QVERIFY(quiet.isEmpty());
    }

    // An account has one IMAP notifier, found by its e-mail address. Asking for push on a second
    // folder keeps the running one on its first folder, and stop_all() removes it. The kind of
    // push follows from the account: the address "intern", then the server type, otherwise IMAP.
    void push_rule_per_mailbox()
    {
        ScriptedImapServer server([](ScriptedImapServer::Session& s) {
            s.serve([](ScriptedImapServer::Session& s, const QByteArray& tag, const QByteArray& cmd, const QByteArray&) {
                if (cmd != "IDLE")
                    return Answer::Default;
                s.send("+ idling\r\n");
                QByteArray done;
                // Holds the session in IDLE until the client says DONE, so the notifier is still
                // running when the second start is made.
                s.read_line(&done, 20000);
                s.send(tag + " OK done\r\n");
                return Answer::Done;
            });
        });
        QVERIFY(server.start());
        EmailPushService service;
        const QJsonObject a = account(server.port());
        service.start_push_for(a, "Posteingang", "7");
        IMAPIdleThread* inbox = service.imap_notifier("anna@praxis.example");
        QVERIFY(inbox);
        QCOMPARE(inbox->folder(), QString("Posteingang"));
        service.start_push_for(a, "Sent", "7");
        QCOMPARE(service.imap_notifier("anna@praxis.example"), inbox); // left running
        QVERIFY(inbox->is_running());
        QCOMPARE(int(push_kind_for(QJsonObject{{"email", "intern"}}, "inbox")), int(PushKind::Internal));
        QCOMPARE(int(push_kind_for(QJsonObject{{"email", "x"}, {"server_type", "exchange"}}, "Sent")),
                 int(PushKind::Exchange));
        QCOMPARE(int(push_kind_for(a, "INBOX")), int(PushKind::Imap));
        // The service owns the notifier. This pointer turns null when the object is deleted, which
        // may happen after stop_all() has returned, hence the retrying check.
        QPointer<IMAPIdleThread> gone = inbox;
        service.stop_all();
        QVERIFY(!service.imap_notifier("anna@praxis.example"));
        QTRY_VERIFY(!gone);
    }

    void error_texts_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("refused login") << "login"
                                       << "IMAP-Fehler: [AUTHENTICATIONFAILED] Authentication failed.\n"
                                          "Bitte überprüfen Sie Benutzername und Passwort.";
        QTest::newRow(".invalid host")
            << "host" << "Server-Adresse konnte nicht aufgelöst werden. Bitte überprüfen Sie die IMAP-Server-Adresse.";
        QTest::newRow("full backlog") << "backlog"
                                      << "Zeitüberschreitung bei der Verbindung zum E-Mail-Server. Bitte überprüfen "
                                         "Sie:\n- Server-Adresse und Port\n- Internetverbindung\n- Firewall-Einstellungen";
        QTest::newRow("never speaks TLS")
            << "silent"
            << "SSL-Handshake Zeitüberschreitung. Mögliche Ursachen:\n- Falscher Port (versuchen Sie 993 für SSL oder "
               "143 für STARTTLS)\n- Falsche Verschlüsselungseinstellung\n- Firewall blockiert die Verbindung";
        QTest::newRow("no server") << "none" << "IMAP-Server nicht konfiguriert";
    }

    // Each row spoils one thing in an otherwise working account and expects the exact text, line
    // breaks included, that the fetch thread hands to the user.
    void error_texts()
    {
        QFETCH(QString, kind);
        QFETCH(QString, text);
        // Replaces the three seconds set in init(), since two of the rows have to sit out a full
        // timeout.
        set_interval_override("mail.fetch_timeout", 1000);
        ScriptedImapServer server([kind](ScriptedImapServer::Session& s) {
            if (kind == "silent") {
                QByteArray line;
                // Takes the connection but never answers the TLS greeting. The wait is longer than
                // the client's timeout, so it is the client that gives up.
                s.read_line(&line, 5000);
                return;
            }
            s.serve();
        });
        QVERIFY(server.start());
        // Declared out here so that the full queue lasts until the end of the test. Inside the
        // branch it would be gone before the client connects.
        std::unique_ptr<FullBacklog> backlog;
        QJsonObject a = account(server.port());
        if (kind == "login")
            a["imap_password"] = "falsch";
        // The top-level name "invalid" is reserved and never resolves, so this row needs no
        // particular network.
        if (kind == "host")
            a["imap_server"] = "mail.praxis.invalid";
        if (kind == "backlog") {
            backlog = std::make_unique<FullBacklog>();
            a["imap_port"] = backlog->port;
        }
        if (kind == "silent")
            a["imap_encryption"] = "tls";
        if (kind == "none")
            a.remove("imap_server");
        EmailFetchThread t(a);
        QSignalSpy failed(&t, &EmailFetchThread::error_occurred);
        QVERIFY(t.start());
        QVERIFY(failed.wait(10000));
        QCOMPARE(failed.at(0).at(0).toString(), text);
    }

    // A line break inside a password would end the LOGIN command early, and the server would read
    // the rest as a command of its own. The connection must be refused for that reason, not for a
    // network fault, so the server is a working one.
    void credentials_with_line_breaks_are_refused()
    {
        ScriptedImapServer server([](ScriptedImapServer::Session& s) { s.serve(); });
        QVERIFY(server.start());
        ImapError err;
        QVERIFY(!get_imap_connection(account(server.port(), "127.0.0.1", "geheim\r\nQ1 DELETE INBOX"), 3000, nullptr,
                                     &err));
        QCOMPARE(int(err.kind), int(ImapError::Kind::Refused));
        // Refusing is not enough if part of the password went out first, so neither half may
        // appear among the received lines.
        for (const QByteArray& line : server.received())
            QVERIFY(!line.contains("LOGIN") && !line.contains("DELETE"));
    }
};

// The spies need an event loop but no window, so a plain core application will do. The moc file is
// included because the Q_OBJECT class lives in a source file.
QTEST_GUILESS_MAIN(TestImapScripted)
#include "test_imap_scripted.moc"
