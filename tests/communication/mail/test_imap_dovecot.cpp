// The mailbox roads against a real Dovecot on loopback: both folder
// layouts, every encryption word, read-only listing, charsets, an
// attachment by UID, IDLE, and the refused TLS peers.
#include "communication/mail/imap_client.h"
#include "communication/mail/mail_push.h"
#include "communication/mail/mail_mime.h"
#include "communication/mail/mailbox.h"
#include "core/clock.h"
#include "tests/communication/mail/dovecot_fixture.h"
#include "tests/communication/mail/mail_fixtures.h"

#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using namespace quendal::mail;
using quendal::test::Dovecot;
namespace fx = quendal::test::mail;

namespace {

// Sorting and dropping duplicates make the comparison independent of the order in which the server
// lists its folders.
QStringList names(const QJsonArray& folders)
{
    QStringList out;
    for (const QJsonValue& v : folders)
        out.append(v.toObject().value("name").toString());
    out.removeDuplicates();
    out.sort();
    return out;
}

// Without a match the object is empty and its values compare as empty strings, so looking a mail
// up by its subject also checks that the subject was decoded.
QJsonObject by_subject(const QJsonArray& list, const QString& subject)
{
    for (const QJsonValue& v : list)
        if (v.toObject().value("subject").toString() == subject)
            return v.toObject();
    return {};
}

// A bound for a connection, not a time-out under test: generous, since a busy
// machine starts Dovecot's login and mail processes slowly.
constexpr int kConnect = 60000;

} // namespace

// The tests share two servers and the mail that initTestCase() puts there, and they run in the
// order of declaration, which matters. folder_tree_in_both_layouts() expects an exact folder list,
// so it must come before every_message_is_listed(), which creates more. move_and_flags_by_uid()
// moves the one message that the IDLE test left in "Push". A test that appends to INBOX or
// "Befunde" would upset the counts and UIDs the others expect.
class TestImapDovecot : public QObject {
    Q_OBJECT

    std::unique_ptr<Dovecot> maildir_; // Maildir++ ".", plain, STARTTLS and TLS
    std::unique_ptr<Dovecot> fs_;      // LAYOUT=fs "/", no TLS at all
    QByteArray pdf_ = fx::pdf_bytes();

private Q_SLOTS:
    // A failure in here makes Qt Test skip the test functions, so they may rely on both servers
    // and the mail being in place.
    void initTestCase()
    {
        if (!Dovecot::available())
            QFAIL("dovecot-imapd fehlt (scripts/install-deps.sh) oder der Test läuft nicht als root");
        // The options are given by position; the last true is debug_log, without which the IDLE
        // test would wait in vain for the line about the opened mailbox.
        maildir_ = std::make_unique<Dovecot>(Dovecot::Options{false, true, {}, true, true});
        QVERIFY2(maildir_->start(), qPrintable(maildir_->error()));
        fs_ = std::make_unique<Dovecot>(Dovecot::Options{true, false});
        QVERIFY2(fs_->start(), qPrintable(fs_->error()));
        // The test CA is in no system store, so the client has to be pointed to it. The variable
        // holds for the whole process: refused_tls_peers() takes it away for one row and puts it
        // back.
        qputenv("QUENDAL_MAIL_CA_FILE", maildir_->ca_file().toUtf8());
        set_interval_override("mail.fetch_timeout", kConnect);

        Dovecot::Session s(maildir_->imap_port());
        QVERIFY(s.ok());
        // Folder names travel in modified UTF-7, where &APw- is "ü". The dot in "Archiv.2023"
        // makes it a child of "Archiv" in this layout.
        for (const char* f : {"Befunde", "Sent Items", "Entw&APw-rfe", "Archiv", "Archiv.2023", "Push"})
            QVERIFY2(s.run(QByteArray("CREATE \"") + f + "\"").contains(" OK "), f);
        QList<QByteArray> many;
        // A new folder hands out UIDs from 1 upwards, so "Nachricht n" has UID n. The paging tests
        // count on that.
        for (int i = 1; i <= 300; ++i)
            many.append(fx::plain_message(QString("Nachricht %1").arg(i), "Text"));
        QVERIFY(s.append_many("INBOX", many));
        QVERIFY(s.append("Befunde", fx::latin1_message()));
        QVERIFY(s.append("Befunde", fx::plain_message("Grüße", "Schöne Grüße aus Köln")));
        QVERIFY(s.append("Befunde", fx::message_with_pdf(pdf_)));
        // Flagged but never expunged, so it still counts as the fourth message of the folder.
        // listing_changes_nothing() looks for it.
        QVERIFY(s.append("Befunde", fx::plain_message("Gelöscht", "weg"), "\\Deleted"));

        // The second server uses "/" between the levels, so the same nesting is created as
        // "Archiv/2023".
        Dovecot::Session f(fs_->imap_port());
        QVERIFY(f.ok());
        for (const char* name : {"Archiv", "Archiv/2023", "Sent Items"})
            QVERIFY2(f.run(QByteArray("CREATE \"") + name + "\"").contains(" OK "), name);
    }

    // Both settings reach beyond this object, so they are undone by hand; the servers end with
    // their unique_ptr.
    void cleanupTestCase()
    {
        qunsetenv("QUENDAL_MAIL_CA_FILE");
        clear_interval_overrides();
    }

    void login_per_encryption_word_data()
    {
        // account() sends the first three words to the TLS port and the other three to the plain
        // one. The empty word needs a row name that can be read in the output.
        QTest::addColumn<QString>("word");
        for (const char* w : {"tls", "SSL/TLS", "", "starttls", "STARTTLS", "none"})
            QTest::newRow(*w ? w : "(empty)") << QString(w);
    }

    void login_per_encryption_word()
    {
        QFETCH(QString, word);
        ImapError err;
        auto imap = get_imap_connection(maildir_->account(word), kConnect, nullptr, &err);
        QVERIFY2(imap, qPrintable(err.text));
        QVERIFY(imap->open_folder("INBOX", true).ok());
        imap->logout();
    }

    void login_falls_back_to_email()
    {
        // With imap_user gone, the address is the only name left to log in with. It is set to the
        // bare user name because the password file knows just that one.
        QJsonObject a = maildir_->account("tls");
        a.remove("imap_user");
        a["email"] = Dovecot::kUser;
        ImapError err;
        QVERIFY2(get_imap_connection(a, kConnect, nullptr, &err), qPrintable(err.text));
        a["imap_password"] = "falsch";
        QVERIFY(!get_imap_connection(a, kConnect, nullptr, &err));
        // A refused password is the server's answer over a working connection, so it must be
        // reported as Protocol and not as Tls, the kind expected of the peers in
        // refused_tls_peers().
        QCOMPARE(int(err.kind), int(ImapError::Kind::Protocol));
        QVERIFY(fetch_error_text(err).startsWith("IMAP-Fehler: "));
    }

    void folder_tree_in_both_layouts()
    {
        const MailReply dots = list_folders(maildir_->account("tls"));
        QVERIFY2(dots.ok(), qPrintable(dots.error));
        // The listed names are compared as the server encodes them; decoding is checked separately
        // below.
        QCOMPARE(names(dots.list), (QStringList{"Archiv", "Archiv.2023", "Befunde", "Entw&APw-rfe", "INBOX", "Push",
                                                "Sent Items"}));
        for (const QJsonValue& v : dots.list)
            QCOMPARE(v.toObject().value("delimiter").toString(), QString("."));
        QCOMPARE(decode_mutf7("Entw&APw-rfe"), QString("Entwürfe"));

        const MailReply slashes = list_folders(fs_->account("none"));
        QVERIFY2(slashes.ok(), qPrintable(slashes.error));
        QCOMPARE(names(slashes.list), (QStringList{"Archiv", "Archiv/2023", "INBOX", "Sent Items"}));
        QCOMPARE(slashes.list.at(0).toObject().value("delimiter").toString(), QString("/"));
    }

    void limit_gives_the_highest_uids()
    {
        // The two numbers are the messages to skip and the most to return, counted from the
        // newest. Skipping 0 of 300 and taking 10 gives the UIDs 300 down to 291.
        const MailReply r = fetch_messages(maildir_->account("tls"), "INBOX", 0, 10);
        QVERIFY2(r.ok(), qPrintable(r.error));
        QCOMPARE(r.list.size(), 10);
        for (int i = 0; i < 10; ++i) {
            QCOMPARE(r.list.at(i).toObject().value("id").toString(), QString::number(300 - i));
            QCOMPARE(r.list.at(i).toObject().value("subject").toString(), QString("Nachricht %1").arg(300 - i));
        }
        // Skipping 10 starts the next page at 300 - 10 = 290, right behind the last UID above,
        // here over STARTTLS.
        const MailReply next = fetch_messages(maildir_->account("starttls"), "INBOX", 10, 5);
        QCOMPARE(next.list.first().toObject().value("id").toString(), QString("290"));
        QCOMPARE(next.list.size(), 5);
    }

    void whole_folder_through_the_worker()
    {
        EmailFetchThread t(maildir_->account("tls"), "INBOX");
        // Connected before start(), so the signal cannot slip through before the spy listens.
        // wait() also runs the event loop.
        QSignalSpy done(&t, &EmailFetchThread::emails_fetched);
        QVERIFY(t.start());
        QVERIFY(done.wait(20000));
        const QJsonArray list = done.at(0).at(0).toJsonArray();
        QCOMPARE(list.size(), 300);
        QCOMPARE(list.first().toObject().value("id").toString(), QString("300"));
        QCOMPARE(list.last().toObject().value("id").toString(), QString("1"));
        QCOMPARE(list.first().toObject().value("account_email").toString(), QString("anna@praxis.example"));
    }

    // Listing changes nothing: no \Seen appears, a message another session
    // flagged \Deleted is still there afterwards.
    void listing_changes_nothing()
    {
        // Four messages, the one flagged \Deleted included: opening and leaving the folder must
        // not expunge it.
        const MailReply r = fetch_messages(maildir_->account("tls"), "Befunde");
        QVERIFY2(r.ok(), qPrintable(r.error));
        QCOMPARE(r.list.size(), 4);
        for (const QJsonValue& v : r.list)
            QVERIFY(!v.toObject().value("is_read").toBool());
        // A second session asks the server itself, so the check does not rest on what the listing
        // reported. EXAMINE opens the folder read-only and thus changes no flag either.
        Dovecot::Session s(maildir_->imap_port());
        QVERIFY(s.run("EXAMINE \"Befunde\"").contains("* 4 EXISTS"));
        const QByteArray flags = s.run("UID FETCH 1:* (FLAGS)");
        // The count is case-sensitive: it takes the untagged FETCH lines, one for each message,
        // and not the word "Fetch" in a closing status line.
        QCOMPARE(flags.count("FETCH"), 4);
        QVERIFY(!flags.contains("\\Seen"));
        QVERIFY(flags.contains("\\Deleted"));
    }

    void bodies_in_their_charsets()
    {
        const MailReply r = fetch_messages(maildir_->account("tls"), "Befunde");
        // This mail carries its umlauts as encoded words and quoted-printable ISO-8859-1, while
        // the next one has raw UTF-8 in subject and body. Both must come out as the same kind of
        // text.
        const QJsonObject latin = by_subject(r.list, "Befund für Frau Köhler");
        QCOMPARE(latin.value("from").toString(), QString("Jürgen Müller <jm@example.org>"));
        QCOMPARE(latin.value("body").toObject().value("content").toString().trimmed(), QString("Grüße aus der Praxis"));
        const QJsonObject utf8 = by_subject(r.list, "Grüße");
        QCOMPARE(utf8.value("body").toObject().value("content").toString().trimmed(), QString("Schöne Grüße aus Köln"));
        QCOMPARE(utf8.value("body").toObject().value("type").toString(), QString("text"));
    }

    // Real-world mails in a folder of their own: 8-bit without a charset,
    // an mbox separator in front, one that does not parse at all. None is
    // left out; the last is listed from the server's envelope with its raw
    // text under a note.
    void every_message_is_listed_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("body"); // the start of the shown body
        QTest::newRow("latin-1 without charset")
            << QByteArray("From: Labor Nord <labor@example.org>\r\nTo: anna@example.org\r\nSubject: Blutzucker\r\n"
                          "Content-Type: text/plain\r\n\r\nF\xFCr Frau M\xFCller: Blutzucker erh\xF6ht\r\n")
            << "Blutzucker" << "Labor Nord <labor@example.org>" << "Für Frau Müller: Blutzucker erhöht";
        // The literal is split after \xFC because "c" is a hex digit too and would otherwise be
        // read as part of the escape.
        QTest::newRow("raw latin-1 header words")
            << QByteArray("From: J\xFCrgen M\xFCller <jm@example.org>\r\nSubject: R\xFC" "ckruf K\xF6hler\r\n\r\nBitte.\r\n")
            << "Rückruf Köhler" << "Jürgen Müller <jm@example.org>" << "Bitte.";
        QTest::newRow("mbox separator in front")
            << QByteArray("From labor@example.org Thu Dec 17 09:00:00 2026\r\nFrom: labor@example.org\r\n"
                          "Subject: Kalium\r\n\r\nKalium 4,1 mmol/l\r\n")
            << "Kalium" << "labor@example.org" << "Kalium 4,1 mmol/l";
        // The ">" in front makes the first line neither a header nor a plain mbox separator. The
        // expected body is only the note; the test function checks for the raw text behind it.
        QTest::newRow("does not parse")
            << QByteArray(">From fax@praxis.example Thu Dec 17 09:00:00 2026\r\nFrom: Fax <fax@praxis.example>\r\n"
                          "Subject: Faxeingang\r\n\r\nSeite 1 von 2\r\n")
            << "Faxeingang" << "Fax <fax@praxis.example>" << mail::unreadable_note();
    }

    void every_message_is_listed()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QString, subject);
        QFETCH(QString, body);
        // Each row gets its own folder, so exactly one message is expected in it. "latin-1 without
        // charset" becomes "Rohlatin-1witho"; a new row must differ from the others within its
        // first 12 characters without blanks, or CREATE fails on the existing folder.
        const QString folder = "Roh" + QString::fromLatin1(QTest::currentDataTag()).remove(' ').left(12);
        {
            // The block ends the session, so it has logged out before the client under test lists
            // the folder.
            Dovecot::Session s(maildir_->imap_port());
            QVERIFY(s.run("CREATE \"" + folder.toUtf8() + "\"").contains(" OK "));
            QVERIFY(s.append(folder, raw));
        }
        const MailReply r = fetch_messages(maildir_->account("tls"), folder);
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        QCOMPARE(r.list.size(), 1);
        const QJsonObject m = r.list.first().toObject();
        QCOMPARE(m.value("subject").toString(), subject);
        QTEST(m.value("from").toString(), "from");
        const QString shown = m.value("body").toObject().value("content").toString().trimmed();
        QVERIFY2(shown.startsWith(body), qPrintable(shown));
        if (body == mail::unreadable_note())
            QVERIFY2(shown.contains("Seite 1 von 2"), qPrintable(shown));
    }

    void pdf_attachment_by_uid()
    {
        const MailReply r = fetch_messages(maildir_->account("tls"), "Befunde");
        const QJsonObject m = by_subject(r.list, "Laborbefund");
        QVERIFY(m.value("has_attachments").toBool());
        const QJsonObject a = m.value("attachments").toArray().at(0).toObject();
        QCOMPARE(a.value("name").toString(), QString("befund.pdf"));
        // The size is that of the decoded file, not of its longer base64 form in the message.
        QCOMPARE(a.value("size").toInteger(), pdf_.size());
        QVERIFY(!a.contains("content")); // the bytes stay on the server until opened
        // The message's UID and the part name, both taken from the listing, are all that is needed
        // to fetch the bytes later.
        const AttachmentData data =
            fetch_attachment(maildir_->account("tls"), "Befunde", m.value("id").toString(), a.value("part").toString());
        QVERIFY2(data.ok(), qPrintable(data.error));
        QCOMPARE(data.data, pdf_);
    }

    void folder_names_with_blanks_and_unknown_folders()
    {
        // An empty folder is a success with an empty list, which sets it apart from the folder
        // below that does not exist.
        const MailReply empty = fetch_messages(maildir_->account("tls"), "Sent Items");
        QVERIFY2(empty.ok(), qPrintable(empty.error));
        QVERIFY(empty.list.isEmpty());
        const MailReply r = fetch_messages(maildir_->account("tls"), "Gibt es nicht");
        QVERIFY(!r.ok());
        // The message lists the spellings tried in their order: as given, in quotes, in capitals
        // and in small letters. The end comes from the server, so only a piece of it is checked
        // further down.
        QVERIFY2(r.error.startsWith("Ordner konnte nicht geöffnet werden. Versucht: ['Gibt es nicht', "
                                    "'\"Gibt es nicht\"', 'GIBT ES NICHT', 'gibt es nicht']. Letzter Fehler: "),
                 qPrintable(r.error));
        QVERIFY(r.error.contains("Mailbox doesn't exist"));
    }

    void idle_reports_an_append_once_and_stops()
    {
        IMAPIdleThread idle(maildir_->account("tls"), "Push");
        QSignalSpy news(&idle, &IMAPIdleThread::new_email);
        QSignalSpy errors(&idle, &Notifier::error_occurred);
        // Only log lines written after this point count, so an earlier opening of the folder could
        // not be taken for this one.
        const qsizetype seen = maildir_->log().size();
        QVERIFY(idle.start());
        // Mail appended before the idle session opens the folder is no news to
        // it; once open, Dovecot reports it when IDLE begins, however late.
        QTRY_VERIFY_WITH_TIMEOUT(maildir_->log().mid(seen).contains("Mailbox Push: Mailbox opened"), kConnect);
        Dovecot::Session s(maildir_->imap_port());
        QVERIFY(s.append("Push", fx::plain_message("Neu", "Hallo")));
        QVERIFY(news.wait(kConnect));
        // A second signal for the same message would come late, so the event loop runs a little
        // longer before the count is checked.
        QTest::qWait(1500);
        QCOMPARE(news.size(), 1);
        QCOMPARE(news.at(0).at(0).toString(), QString("anna@praxis.example"));
        QCOMPARE(news.at(0).at(1).toString(), QString("Push"));
        QVERIFY(errors.isEmpty());
        // stop() has to interrupt a running IDLE: the thread must end within two seconds, not when
        // the server next sends something.
        QElapsedTimer t;
        t.start();
        idle.stop();
        QVERIFY(idle.wait(2000));
        QVERIFY(t.elapsed() < 2000);
    }

    // The mailbox operations of later roads: MOVE where the server offers it.
    void move_and_flags_by_uid()
    {
        ImapError err;
        auto imap = get_imap_connection(maildir_->account("tls"), kConnect, nullptr, &err);
        QVERIFY2(imap, qPrintable(err.text));
        QVERIFY(imap->has_capability("MOVE"));
        QVERIFY(imap->open_folder("Push", false).ok());
        // This is the message the IDLE test appended. After the move the same connection must see
        // the folder empty, without opening it again.
        QCOMPARE(imap->exists(), qint64(1));
        const QList<quint32> uids = imap->uid_search_all();
        QCOMPARE(uids.size(), 1);
        const QByteArray uid = QByteArray::number(uids.first());
        QVERIFY(imap->uid_store(uid, "+FLAGS (\\Seen)").ok());
        QVERIFY(imap->uid_move(uid, "Archiv").ok());
        QCOMPARE(imap->exists(), qint64(0));
        imap->logout();
        const MailReply archived = fetch_messages(maildir_->account("tls"), "Archiv");
        QCOMPARE(archived.list.size(), 1);
        // The flag was set before the move, so finding it in "Archiv" shows that MOVE carries
        // flags along. "Archiv.2023" is a folder of its own and does not count here.
        QVERIFY(archived.list.at(0).toObject().value("is_read").toBool());
    }

    void refused_tls_peers_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("untrusted CA") << "ca";
        QTest::newRow("wrong host name") << "host";
        QTest::newRow("no STARTTLS offered") << "starttls";
    }

    void refused_tls_peers()
    {
        QFETCH(QString, what);
        QJsonObject account = maildir_->account("tls");
        if (what == "ca")
            qunsetenv("QUENDAL_MAIL_CA_FILE");
        if (what == "host")
            account = maildir_->account("tls", "127.0.0.2");
        // This server runs without TLS and so offers no STARTTLS. The client must give up instead
        // of logging in unencrypted.
        if (what == "starttls")
            account = fs_->account("starttls");
        ImapError err;
        auto imap = get_imap_connection(account, kConnect, nullptr, &err);
        // Listing takes the same account through the higher-level call, which must not get round
        // the refusal. It has to run before the CA variable is restored, or the "ca" row would
        // succeed.
        const bool listed = fetch_messages(account, "INBOX").ok();
        // Restored before the first check, because a failing QVERIFY leaves the function at once
        // and the following rows would then run without the CA.
        qputenv("QUENDAL_MAIL_CA_FILE", maildir_->ca_file().toUtf8());
        QVERIFY(!imap);
        QCOMPARE(int(err.kind), int(ImapError::Kind::Tls));
        QVERIFY(!listed);
    }
};

// The guiless main provides a QCoreApplication, enough for the signals and timers here and usable
// without a display.
QTEST_GUILESS_MAIN(TestImapDovecot)
#include "test_imap_dovecot.moc"
