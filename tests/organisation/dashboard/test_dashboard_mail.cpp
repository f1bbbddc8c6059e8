// The dashboard's mailbox summaries against a private Dovecot (test CA)
// and the fake EWS: unread counts, the three newest headers read without
// marking them seen, the encryption words, a refused login skipping only
// its account with no password on any output.
#include "core/clock.h"
#include "organisation/dashboard/dashboard_mail.h"
#include "tests/communication/mail/dovecot_fixture.h"
#include "tests/communication/mail/mail_fixtures.h"
#include "tests/support/fake_ews.h"
#include "tests/support/stdout_capture.h"

#include <QMutex>
#include <QSignalSpy>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using namespace quendal::dashboard;
using quendal::test::Dovecot;
using quendal::test::FakeEws;

namespace {

// Filled by capture() while it is installed as Qt's message handler;
// wrongPasswordSkipsOnlyThatAccount() clears the list first and searches it afterwards. Qt may
// call a handler from whichever thread logs, hence the mutex.
QStringList g_messages;
QMutex g_mutex;

// Keeps only the text and passes nothing on, so log messages don't reach the console while this
// handler is installed.
void capture(QtMsgType, const QMessageLogContext&, const QString& text)
{
    QMutexLocker lock(&g_mutex);
    g_messages << text;
}

// Builds a raw mail with the CRLF line ends that mail needs. The Date is the same in each one, so
// an expected "newest first" order has to come from the order of appending, not from this header.
QByteArray message(const QByteArray& subject, const QByteArray& from = "Praxis <praxis@example.org>")
{
    return "From: " + from + "\r\nTo: anna@example.org\r\nSubject: " + subject
           + "\r\nDate: Tue, 05 Mar 2024 14:07:00 +0100\r\nMIME-Version: 1.0\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n\r\nText\r\n";
}

// Keeps the order of the "mails" array, so a comparison also checks sorting. A summary without
// "mails" gives an empty list.
QStringList subjects(const QJsonObject& summary)
{
    QStringList out;
    for (const QJsonValue& m : summary.value("mails").toArray())
        out << m.toObject().value("subject").toString();
    return out;
}

// Counts unread mails over a session of its own, independent of the code under test. The numbers
// after "* SEARCH" (8 characters) up to the line end are split at spaces: "* SEARCH 2 3 4" gives
// 3. Without such a reply the result is -1, which can't be mistaken for a count.
int unseen(quint16 port)
{
    Dovecot::Session s(port);
    s.run(QByteArray("LOGIN ") + Dovecot::kUser + " " + Dovecot::kPassword);
    s.run("SELECT INBOX");
    const QByteArray answer = s.run("SEARCH UNSEEN");
    const qsizetype at = answer.indexOf("* SEARCH");
    return at < 0 ? -1 : int(answer.mid(at + 8, answer.indexOf('\r', at) - at - 8).trimmed().split(' ').size());
}

} // namespace

// The tests share one Dovecot, started in initTestCase(), and its inbox must keep five unread
// mails, since two tests count them. QUENDAL_MAIL_CA_FILE names this server's CA between tests; a
// test that points it elsewhere has to set it back.
class TestDashboardMail : public QObject {
    Q_OBJECT
    std::unique_ptr<Dovecot> dovecot;

    // Needs the running server, so it can be called only after initTestCase() has created it.
    QJsonObject account(const QString& encryption) const
    {
        QJsonObject a = dovecot->account(encryption);
        a.insert("password", a.value("imap_password"));
        a.remove("imap_password"); // the worker hands the password as `password`
        return a;
    }

private Q_SLOTS:
    // Seven mails go in, two of them flagged \Seen, which leaves five unread. "Gelesen" is
    // appended between the three newest unread ones: a listing that took read mails too would show
    // it and push out the third expected subject.
    void initTestCase()
    {
        if (!Dovecot::available())
            QFAIL("dovecot-imapd fehlt (scripts/install-deps.sh) oder der Test läuft nicht als root");
        dovecot = std::make_unique<Dovecot>(Dovecot::Options{});
        QVERIFY2(dovecot->start(), qPrintable(dovecot->error()));
        qputenv("QUENDAL_MAIL_CA_FILE", dovecot->ca_file().toUtf8());
        Dovecot::Session s(dovecot->imap_port());
        QVERIFY(s.ok());
        s.run(QByteArray("LOGIN ") + Dovecot::kUser + " " + Dovecot::kPassword);
        QVERIFY(s.append("INBOX", message("Alt gelesen"), "\\Seen"));
        QVERIFY(s.append("INBOX", message("Eins")));
        QVERIFY(s.append("INBOX", message("Zwei")));
        QVERIFY(s.append("INBOX", message("=?UTF-8?B?UHLDvGZ1bmcgZGVyIEFrdGU=?=")));
        QVERIFY(s.append("INBOX", message("Gelesen", "x@example.org"), "\\Seen"));
        QVERIFY(s.append("INBOX", message("=?ISO-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?=",
                                          "=?ISO-8859-1?Q?J=FCrgen_M=FCller?= <jm@example.org>")));
        // An unknown charset and an empty From in one mail, to exercise both fallbacks.
        QVERIFY(s.append("INBOX", message("=?x-unbekannt?Q?Hallo_Welt?=", "")));
    }

    // The enum values travel as int, so the columns need no metatype for the enum;
    // encryptionWords() casts the result the same way.
    void encryptionWords_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("word");
        QTest::addColumn<int>("expected");
        const int tls = int(mail::Encryption::Tls), starttls = int(mail::Encryption::StartTls),
                  none = int(mail::Encryption::None);
        // Port 993 means TLS from the first byte, so it overrides the word, even "none".
        QTest::newRow("993 with STARTTLS") << 993 << "STARTTLS" << tls;
        QTest::newRow("993 with none") << 993 << "none" << tls;
        QTest::newRow("starttls") << 143 << "starttls" << starttls;
        QTest::newRow("STARTTLS") << 143 << "STARTTLS" << starttls;
        QTest::newRow("SSL/TLS") << 143 << "SSL/TLS" << tls;
        QTest::newRow("ssl") << 143 << "ssl" << tls;
        QTest::newRow("None") << 143 << "None" << none;
        // An unknown or empty word must end in TLS; only an explicit "none" may give an
        // unencrypted connection.
        QTest::newRow("unknown word") << 143 << "sicher" << tls;
        QTest::newRow("missing") << 143 << "" << tls;
    }

    void encryptionWords()
    {
        QFETCH(int, port);
        QFETCH(QString, word);
        QFETCH(int, expected);
        QCOMPARE(int(dashboard_encryption(port, word)), expected);
    }

    void unreadCountAndNewestThreeStayUnseen()
    {
        const QJsonObject s = imap_summary(account("tls"));
        QCOMPARE(s.value("name").toString(), QString("Praxis"));
        QCOMPARE(s.value("type").toString(), QString("imap"));
        QCOMPARE(s.value("unread_count").toInt(), 5);
        // Newest first; encoded words by their charset, an unknown one as UTF-8.
        QCOMPARE(subjects(s), (QStringList{"Hallo Welt", "Grüße aus Köln", "Prüfung der Akte"}));
        const QJsonArray mails = s.value("mails").toArray();
        QCOMPARE(mails.at(0).toObject().value("sender").toString(), QString("Unbekannt"));
        QCOMPARE(mails.at(1).toObject().value("sender").toString(), QString("Jürgen Müller <jm@example.org>"));
        // Asked after the summary has read the headers: a fetch that set \Seen would lower this
        // count.
        QCOMPARE(unseen(dovecot->imap_port()), 5);
    }

    // Uses a second server with its own CA, so the variable is switched for the one call and set
    // back before the first check on the result. QCOMPARE and QVERIFY return from the function on
    // failure, and a later reset would then be skipped for the following tests.
    void starttlsLogsInWhereThePlainLoginIsRefused()
    {
        Dovecot strict(Dovecot::Options{false, true, {}, false});
        QVERIFY2(strict.start(), qPrintable(strict.error()));
        qputenv("QUENDAL_MAIL_CA_FILE", strict.ca_file().toUtf8());
        QJsonObject a = strict.account("StartTLS");
        a.insert("password", a.take("imap_password"));
        const QJsonObject s = imap_summary(a);
        qputenv("QUENDAL_MAIL_CA_FILE", dovecot->ca_file().toUtf8());
        // The inbox is empty, so 0 is right. The default of -1 keeps a missing count, as after a
        // failed login, from passing as 0.
        QCOMPARE(s.value("unread_count").toInt(-1), 0);
        // The session went through TLS before the login.
        const QByteArray log = strict.log();
        const qsizetype login = log.indexOf("Login: user=<anna>");
        QVERIFY2(login >= 0, log.constData());
        // Only the rest of the login line is searched, so "TLS" elsewhere in the log can't satisfy
        // the check.
        QVERIFY2(log.mid(login, log.indexOf('\n', login) - login).contains("TLS"), log.constData());
    }

    // Two accounts without a server and one with a wrong password stand before the good one, so
    // the single box expected also shows that the loop goes on after each of them.
    void wrongPasswordSkipsOnlyThatAccount()
    {
        const QByteArray secret = "falsch-Q7x9Z";
        QJsonObject bad = account("tls");
        bad.insert("name", "Falsch");
        bad.insert("password", QString::fromLatin1(secret));
        const QJsonArray accounts{QJsonObject{{"email", "intern"}, {"password", "x"}}, bad,
                                  QJsonObject{{"name", "Ohne Server"}, {"password", "y"}}, account("tls")};
        g_messages.clear();
        const QtMessageHandler old = qInstallMessageHandler(capture);
        StdoutCapture out;
        const QJsonArray boxes = fetch_mailboxes(accounts);
        const QByteArray printed = out.text();
        // Put back before the checks, because a failing one returns early and would leave
        // capture() installed.
        qInstallMessageHandler(old);
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.at(0).toObject().value("unread_count").toInt(), 5);
        // The comparison is case-sensitive and the password starts with a small letter, so this
        // matches the account name and not a leaked password.
        QVERIFY(printed.contains("Falsch")); // the failure is reported by its account
        QVERIFY(!printed.contains(secret));
        QVERIFY(!printed.contains(Dovecot::kPassword));
        const QString logged = g_messages.join('\n');
        QVERIFY(!logged.contains(QString::fromLatin1(secret)));
        QVERIFY(!logged.contains(QString::fromLatin1(Dovecot::kPassword)));
    }

    void exchangeCountAndNewest()
    {
        FakeEws ews;
        ews.addUser("anna@praxis.test", "ews-pw");
        QVERIFY2(ews.start(), qPrintable(ews.errorString()));
        const QString inbox = ews.folderId("inbox");
        const auto add = [&](const QString& subject, const QString& received, bool read) {
            FakeEws::Item i;
            i.folderId = inbox;
            i.subject = subject;
            i.from = {"Labor", "labor@klinik.test"};
            i.received = received;
            i.isRead = read;
            ews.addItem(i);
        };
        add("Erster", "2026-12-15T07:00:00Z", false);
        add("Zweiter", "2026-12-15T08:00:00Z", false);
        // The latest of all but read, so it must appear neither in the count of four nor in the
        // list. Of the unread ones, those from 10:00, 09:00 and 08:00 remain and "Erster" from
        // 07:00 drops out.
        add("Gelesen", "2026-12-15T11:00:00Z", true);
        add("", "2026-12-15T09:00:00Z", false);
        add("Vierter", "2026-12-15T10:00:00Z", false);
        const QJsonObject account{{"email", "anna@praxis.test"}, {"server_type", "exchange"},
                                  {"password", "ews-pw"}, {"exchange_url", ews.endpoint()}};
        const QJsonObject s = exchange_summary(account);
        QCOMPARE(s.value("type").toString(), QString("exchange"));
        // The account has no "name", so its address takes that place.
        QCOMPARE(s.value("name").toString(), QString("anna@praxis.test"));
        QCOMPARE(s.value("unread_count").toInt(), 4);
        // The empty subject comes back as "Kein Betreff" and keeps its place by time.
        QCOMPARE(subjects(s), (QStringList{"Vierter", "Kein Betreff", "Zweiter"}));
        QCOMPARE(s.value("mails").toArray().at(0).toObject().value("sender").toString(), QString("labor@klinik.test"));

        // The listing fails after the count: the count is kept.
        ews.failOperation("FindItem", "ErrorInternalServerError");
        const QJsonArray boxes = fetch_mailboxes(QJsonArray{account});
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.at(0).toObject().value("unread_count").toInt(), 4);
        QVERIFY(boxes.at(0).toObject().value("mails").toArray().isEmpty());
    }

    // The account gives only host and port; the first request must still arrive at the EWS path.
    // As with the strict Dovecot, the CA variable is switched for the one call and set back before
    // the checks.
    void exchangeBareHostIsTheServiceAddress()
    {
        FakeEws ews(FakeEws::Options{true, {}, false});
        ews.addUser("anna@praxis.test", "ews-pw");
        QVERIFY2(ews.start(), qPrintable(ews.errorString()));
        FakeEws::Item i;
        i.folderId = ews.folderId("inbox");
        i.subject = "Neu";
        i.received = "2026-12-15T07:00:00Z";
        ews.addItem(i);
        qputenv("QUENDAL_MAIL_CA_FILE", ews.caCertFile().toUtf8());
        const QJsonObject s = exchange_summary({{"email", "anna@praxis.test"}, {"server_type", "exchange"},
                                                {"password", "ews-pw"},
                                                {"exchange_url", QString("127.0.0.1:%1").arg(ews.port())}});
        qputenv("QUENDAL_MAIL_CA_FILE", dovecot->ca_file().toUtf8());
        QCOMPARE(s.value("unread_count").toInt(), 1);
        // Guards the next line, since first() must not be called on an empty list.
        QVERIFY(!ews.requests().isEmpty());
        QCOMPARE(ews.requests().first().path, QString("/EWS/Exchange.asmx"));
        QCOMPARE(subjects(s), QStringList{"Neu"});
        QCOMPARE(s.value("mails").toArray().at(0).toObject().value("sender").toString(), QString("Unbekannt"));
    }

    void threadReportsOnce()
    {
        EmailFetchThread thread(QJsonArray{account("tls")});
        // Connected before start(), so a quick result can't be missed.
        QSignalSpy fetched(&thread, &EmailFetchThread::emails_fetched);
        thread.start();
        QVERIFY(thread.isRunning());
        QVERIFY(fetched.wait(15000));
        QCOMPARE(fetched.at(0).at(0).toJsonArray().size(), 1);
        QVERIFY(!thread.isRunning());
    }
};

// Supplies the application object whose event loop QSignalSpy::wait() needs, and runs the private
// slots in the order of their declaration. The .moc include belongs here because the Q_OBJECT
// class is defined in a .cpp file.
QTEST_MAIN(TestDashboardMail)
#include "test_dashboard_mail.moc"
