// The account dialogs' connection test against a private Dovecot (TLS,
// STARTTLS, plain; one without TLS at all) and a private aiosmtpd, started
// by the helpers of the mail core's and the sending tests.
#include "communication/mailsettings/connection_test.h"
#include "communication/mailsettings/mail_probe.h"
#include "core/process/logging.h"
#include "core/worker_keeper.h"
#include "tests/communication/mail/dovecot_fixture.h"
#include "tests/communication/mailops/smtpd_fixture.h"
#include "tests/support/fakeserver.h"
#include "tests/support/testpki.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using namespace quendal::mailsettings;
using quendal::test::CertFiles;
using quendal::test::Dovecot;
using quendal::test::Smtpd;
using quendal::test::TestPki;

// Runs ConnectionTestThread::perform against mail servers on loopback and checks the pair it
// returns, a success flag and a German text. initTestCase starts both Dovecot instances, issues a
// certificate for the SMTP peers and names the joined CA file in the environment, so it has to
// finish before a test connects with TLS. The IMAP tests share those two servers, while an SMTP
// test starts its own Smtpd. The last tests take the same check through the thread's signal, the
// port choice and the queue. After each test cleanup waits for the workers, so that none runs on
// into the next one.
class TestConnectionTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::unique_ptr<Dovecot> dovecot, no_tls;
    // Declared after dir and therefore destroyed before it, as members go in reverse order; the
    // CA's files lie in that directory.
    std::unique_ptr<TestPki> pki;
    CertFiles cert;

    // Builds the settings for an IMAP check. A null server means the one with TLS, and the port
    // comes from the server's own account for that encryption. No SMTP key is set, so perform
    // tests IMAP alone unless the caller adds the SMTP keys.
    QJsonObject imap(const QString& encryption, Dovecot* server = nullptr) const
    {
        server = server ? server : dovecot.get();
        QJsonObject a = server->account(encryption);
        return QJsonObject{{"imap_server", "127.0.0.1"}, {"imap_port", a.value("imap_port")},
                           {"imap_user", Dovecot::kUser}, {"imap_password", Dovecot::kPassword},
                           {"imap_encryption", encryption}};
    }

private Q_SLOTS:
    void initTestCase()
    {
        logging::set_stderr_enabled(false);
        // Fails instead of skipping, so a machine without Dovecot cannot pass for a good run.
        // QFAIL returns at once, and Qt runs no test function after a failed initTestCase.
        if (!Dovecot::available())
            QFAIL("dovecot-imapd fehlt (scripts/install-deps.sh) oder der Test läuft nicht als root");
        dovecot = std::make_unique<Dovecot>(Dovecot::Options{false, true, {}});
        QVERIFY2(dovecot->start(), qPrintable(dovecot->error()));
        no_tls = std::make_unique<Dovecot>(Dovecot::Options{false, false, {}});
        QVERIFY2(no_tls->start(), qPrintable(no_tls->error()));
        QDir(dir.path()).mkpath("ca");
        QFile::setPermissions(dir.filePath("ca"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        pki = std::make_unique<TestPki>(dir.filePath("ca"), "Praxis CA");
        QVERIFY(pki->isValid());
        // Issued for the address the tests dial, because a TLS client compares the host it
        // connects to with the names in the certificate.
        QVERIFY(pki->issueServerCert("127.0.0.1", &cert));
        // One trust file for both peers' CAs.
        QFile both(dir.filePath("trust.pem"));
        QVERIFY(both.open(QIODevice::WriteOnly));
        for (const QString& f : {dovecot->ca_file(), pki->caCertFile()}) {
            QFile in(f);
            QVERIFY(in.open(QIODevice::ReadOnly));
            // The added newline keeps the END line of one PEM file from running into the BEGIN
            // line of the next.
            both.write(in.readAll() + "\n");
        }
        // Closing flushes the buffered certificates, so the file is complete before its path is
        // handed out.
        both.close();
        qputenv("QUENDAL_MAIL_CA_FILE", QFile::encodeName(both.fileName()));
    }

    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(30))); }

    void imap_modes_data()
    {
        QTest::addColumn<QString>("encryption");
        QTest::addColumn<bool>("without_tls");
        QTest::addColumn<QString>("password");
        // Empty stands for success with the fixed success text; otherwise it is the prefix the
        // failure message must have.
        QTest::addColumn<QString>("expected");
        QTest::newRow("tls") << "tls" << false << Dovecot::kPassword << "";
        QTest::newRow("starttls") << "starttls" << false << Dovecot::kPassword << "";
        QTest::newRow("none") << "none" << false << Dovecot::kPassword << "";
        QTest::newRow("no password: no login") << "none" << false << "" << "";
        QTest::newRow("wrong password") << "tls" << false << "falsch" << "IMAP: ";
        QTest::newRow("starttls refused, no fall-back") << "starttls" << true << Dovecot::kPassword << "IMAP: ";
    }

    void imap_modes()
    {
        QFETCH(QString, encryption);
        QFETCH(bool, without_tls);
        QFETCH(QString, password);
        QFETCH(QString, expected);
        QJsonObject s = imap(encryption, without_tls ? no_tls.get() : nullptr);
        // An empty column goes in as JSON null, which is a test without login and still counts as
        // a success.
        s["imap_password"] = password.isEmpty() ? QJsonValue() : QJsonValue(password);
        const auto [ok, message] = ConnectionTestThread::perform(s);
        QCOMPARE(ok, expected.isEmpty());
        if (ok) {
            QCOMPARE(message, QString("Verbindung erfolgreich getestet!"));
        } else {
            // The size check makes a bare "IMAP: " fail: a reason has to follow the prefix.
            QVERIFY2(message.startsWith(expected) && message.size() > expected.size(), qPrintable(message));
            QVERIFY(!message.contains("SMTP"));
            QVERIFY(!message.contains(Dovecot::kPassword));
        }
    }

    void smtp_modes_data()
    {
        // mode picks how the Smtpd behaves and encryption what the client asks for. The two differ
        // where the names do not match, as with "plain" and "starttls", where the client must fail
        // instead of going on unencrypted.
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("encryption");
        QTest::addColumn<bool>("login");
        QTest::addColumn<QString>("expected");
        QTest::newRow("tls") << "tls" << "tls" << true << "";
        QTest::newRow("starttls") << "starttls" << "starttls" << true << "";
        QTest::newRow("none") << "plain" << "none" << false << "";
        QTest::newRow("none with login") << "auth" << "none" << true << "";
        QTest::newRow("starttls without STARTTLS")
            << "plain" << "starttls" << false << "SMTP: Der SMTP-Server bietet keine verschlüsselte Verbindung (STARTTLS) an.";
    }

    void smtp_modes()
    {
        QFETCH(QString, mode);
        QFETCH(QString, encryption);
        QFETCH(bool, login);
        QFETCH(QString, expected);
        Smtpd smtpd(mode, &cert);
        QVERIFY(smtpd.ready);
        QJsonObject s{{"smtp_server", "127.0.0.1"}, {"smtp_port", smtpd.port}, {"smtp_encryption", encryption},
                      {"imap_server", QJsonValue()}};
        if (login) {
            s["smtp_user"] = "anna@praxis.test";
            s["smtp_password"] = "geheim";
        }
        const auto [ok, message] = ConnectionTestThread::perform(s);
        // Compared before ok, so that a failing row prints the message and not just a wrong flag.
        QCOMPARE(message, expected.isEmpty() ? QString("Verbindung erfolgreich getestet!") : expected);
        QCOMPARE(ok, expected.isEmpty());
        QVERIFY(smtpd.received().isEmpty()); // nothing sent
    }

    void both_failures_on_their_lines()
    {
        Smtpd smtpd("plain", nullptr);
        QVERIFY(smtpd.ready);
        // Both halves fail for their own reason: IMAP by the wrong password, SMTP because the
        // plain server offers no STARTTLS. The message then holds one line for each, SMTP first.
        QJsonObject s = imap("tls");
        s["imap_password"] = "falsch";
        s["smtp_server"] = "127.0.0.1";
        s["smtp_port"] = smtpd.port;
        s["smtp_encryption"] = "starttls";
        const auto [ok, message] = ConnectionTestThread::perform(s);
        QVERIFY(!ok);
        const QStringList lines = message.split('\n');
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.at(0).startsWith("SMTP: "));
        QVERIFY(lines.at(1).startsWith("IMAP: "));
    }

    void neither_server_connects_nowhere()
    {
        // An empty string and null both mean that there is no server, and a port alone asks for no
        // test, so the result is a success.
        ConnectionTestThread test(QJsonObject{{"smtp_server", ""}, {"imap_server", QJsonValue()}, {"smtp_port", 587}});
        QSignalSpy done(&test, &ConnectionTestThread::test_complete);
        test.start();
        QVERIFY(test.wait(5000));
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.first().at(0).toBool(), true);
        QCOMPARE(done.first().at(1).toString(), QString("Verbindung erfolgreich getestet!"));
    }

    // Those ports are privileged, so the choice is checked on its own.
    void empty_port_choice_data()
    {
        QTest::addColumn<QJsonValue>("port");
        QTest::addColumn<QString>("encryption");
        QTest::addColumn<int>("expected");
        // Without a port tls gives 993, none and starttls give 143. A given port wins over the
        // encryption, also as text: "1993" with none stays 1993.
        QTest::newRow("tls") << QJsonValue() << "tls" << 993;
        QTest::newRow("none") << QJsonValue() << "none" << 143;
        QTest::newRow("starttls") << QJsonValue() << "starttls" << 143;
        QTest::newRow("given") << QJsonValue(1143) << "tls" << 1143;
        QTest::newRow("given as text") << QJsonValue("1993") << "none" << 1993;
    }

    void empty_port_choice()
    {
        QFETCH(QJsonValue, port);
        QFETCH(QString, encryption);
        QFETCH(int, expected);
        QCOMPARE(imap_test_port(port, encryption), expected);
    }

    // A second test waits on the worker for the first, never on the GUI thread.
    void tests_run_one_after_the_other()
    {
        ConnectionTestQueue queue;
        QObject receiver;
        QStringList order;
        QJsonObject slow = imap("tls");
        slow["imap_password"] = "falsch"; // Dovecot delays a refused login
        queue.start(slow, &receiver, [&](bool, const QString&) { order << "erster"; });
        QVERIFY(queue.running());
        QElapsedTimer gui;
        gui.start();
        // An empty object names no server and succeeds at once, yet its callback must come after
        // that of the slow first test.
        queue.start(QJsonObject{}, &receiver, [&](bool ok, const QString&) { order << (ok ? "zweiter" : "?"); });
        QVERIFY(gui.elapsed() < 500);
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), 2, 20000);
        QCOMPARE(order, QStringList({"erster", "zweiter"}));
        QVERIFY(!queue.running());
    }
};

QTEST_MAIN(TestConnectionTest)
#include "test_connection_test.moc"
