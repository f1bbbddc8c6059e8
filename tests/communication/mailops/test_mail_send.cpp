// Sending: SMTP against a private aiosmtpd on loopback (plain, AUTH,
// STARTTLS required, TLS from the first byte), each message read back by
// Python's email package; the internal road against the fake server.
#include "communication/mailops/mail_send.h"
#include "communication/send/send_rules.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "tests/communication/mailops/smtpd_fixture.h"
#include "tests/support/fakeserver.h"
#include "tests/support/source_scan.h"
#include "tests/support/testpki.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace quendal;
using namespace quendal::mail;
using namespace quendal::test;

namespace {

QJsonObject account(quint16 port, const QString& encryption)
{
    QJsonObject a{{"email", "anna@praxis.test"}, {"imap_password", "geheim"}, {"smtp_server", "127.0.0.1"},
                  {"smtp_port", port}};
    if (!encryption.isNull())
        a["smtp_encryption"] = encryption;
    return a;
}

} // namespace

class TestMailSend : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::unique_ptr<TestPki> pki, stranger;
    CertFiles cert, foreign_cert;
    QStringList files;
    FakeServer server;

    // Latin-1 would hold every letter: the text part must still be UTF-8
    // through and through, label and bytes alike.
    static QString body()
    {
        return "Guten Tag,\nanbei die Befunde für Jürgen Müller (Größe, Ärger, Öl, Übel).\n"
               "Grüße aus der Praxis\n"
               + QString(1200, 'x');
    }

    QJsonObject data(const QString& to = "Dr. Berg <berg@labor.test>", const QString& subject = "Befund für Frau Müller")
    {
        return QJsonObject{{"to", to},
                           {"cc", "mfa@praxis.test; Büro <buero@praxis.test>"},
                           {"subject", subject},
                           {"body", body()},
                           {"attachments", QJsonArray{files.at(0), files.at(1)}}};
    }

private Q_SLOTS:
    void initTestCase()
    {
        logging::set_stderr_enabled(false);
        set_secret_store(std::make_shared<MemorySecretStore>());
        QDir(dir.path()).mkpath("ca");
        QDir(dir.path()).mkpath("other");
        QFile::setPermissions(dir.filePath("ca"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::setPermissions(dir.filePath("other"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        pki = std::make_unique<TestPki>(dir.filePath("ca"), "Praxis CA");
        stranger = std::make_unique<TestPki>(dir.filePath("other"), "Fremde CA");
        QVERIFY(pki->isValid() && stranger->isValid());
        QVERIFY(pki->issueServerCert("127.0.0.1", &cert));
        QVERIFY(stranger->issueServerCert("127.0.0.1", &foreign_cert));
        qputenv("QUENDAL_MAIL_CA_FILE", QFile::encodeName(pki->caCertFile()));
        for (const QString& name : {QString("Befund Müller.pdf"), QString("Labor.txt")}) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(3000, char(name.size())));
            files << f.fileName();
        }
        QVERIFY2(server.start(), qPrintable(server.errorString()));
    }

    void smtp_modes_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("encryption");
        QTest::addColumn<bool>("auth");
        QTest::newRow("plain") << "plain" << "none" << false;
        QTest::newRow("auth plain") << "auth" << "none" << true;
        QTest::newRow("starttls") << "starttls" << "starttls" << true;
        QTest::newRow("missing word means starttls") << "starttls" << QString() << true;
        QTest::newRow("implicit tls") << "tls" << "tls" << true;
    }

    void smtp_modes()
    {
        QFETCH(QString, mode);
        QFETCH(QString, encryption);
        QFETCH(bool, auth);
        Smtpd smtpd(mode, &cert);
        QVERIFY(smtpd.ready);
        const SendResult result = send_smtp_email(data(), account(smtpd.port, encryption));
        QVERIFY2(result.ok, qPrintable(result.error));
        const QList<QJsonObject> got = smtpd.received();
        QCOMPARE(got.size(), 1);
        const QJsonObject m = got.first();
        QCOMPARE(m.value("auth").toBool(), auth);
        QCOMPARE(m.value("mail_from").toString(), QString("anna@praxis.test"));
        QCOMPARE(m.value("rcpt").toArray(),
                 (QJsonArray{"berg@labor.test", "mfa@praxis.test", "buero@praxis.test"}));
        QCOMPARE(m.value("from").toString(), QString("anna@praxis.test"));
        QVERIFY(m.value("to").toString().contains("berg@labor.test"));
        QVERIFY(m.value("cc").toString().contains("buero@praxis.test"));
        QCOMPARE(m.value("subject").toString(), QString("Befund für Frau Müller"));
        QVERIFY(m.value("raw_subject").toString().contains("=?"));
        QVERIFY(!m.value("date").toString().isEmpty());
        QVERIFY(m.value("message_id").toString().contains("@praxis.test"));
        QCOMPARE(m.value("content_type").toString(), QString("multipart/mixed"));
        QCOMPARE(m.value("charset").toString(), QString("utf-8"));
        QCOMPARE(m.value("body_strict").toString().left(body().size()), body());
        QVERIFY(m.value("max_line").toInt() <= 998);
        const QJsonArray att = m.value("attachments").toArray();
        QCOMPARE(att.size(), 2);
        QCOMPARE(att.at(0)["name"].toString(), QString("Befund Müller.pdf"));
        QCOMPARE(att.at(1)["name"].toString(), QString("Labor.txt"));
        QCOMPARE(att.at(1)["size"].toInt(), 3000);
    }

    // g_mime_text_part_set_text re-encodes to the smallest charset that fits,
    // so a charset label set beside it no longer names the bytes.
    void no_converting_text_setter_in_the_sources()
    {
        QVERIFY2(source::present(QStringLiteral("communication/mailops/mail_send.cpp")), "QUENDAL_SOURCE_DIR names no source folder");
        QStringList found;
        const auto files = source::sources([](const QString& rel) { return !rel.startsWith(QLatin1String("tests/")); });
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            if (source::code_of(it.value()).contains(QLatin1String("g_mime_text_part_set_text")))
                found << it.key();
        QVERIFY2(found.isEmpty(), qPrintable("g_mime_text_part_set_text: " + found.join(u", ")));
    }

    void smtp_failures_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("encryption");
        QTest::addColumn<bool>("foreign");
        QTest::addColumn<QString>("error");
        QTest::newRow("no starttls offered") << "auth" << "starttls" << false << "STARTTLS";
        QTest::newRow("untrusted certificate") << "tls" << "tls" << true << "nicht vertrauenswürdig";
        QTest::newRow("starttls untrusted") << "starttls" << "starttls" << true << "nicht vertrauenswürdig";
    }

    void smtp_failures()
    {
        QFETCH(QString, mode);
        QFETCH(QString, encryption);
        QFETCH(bool, foreign);
        QFETCH(QString, error);
        Smtpd smtpd(mode, foreign ? &foreign_cert : &cert);
        QVERIFY(smtpd.ready);
        const SendResult result = send_smtp_email(data(), account(smtpd.port, encryption));
        QVERIFY(!result.ok);
        QVERIFY2(result.error.contains(error), qPrintable(result.error));
        QVERIFY(smtpd.received().isEmpty());
    }

    void refused_before_sending_data()
    {
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("error");
        QTest::newRow("LF in To") << "berg@labor.test\nBcc: x@evil.test" << "Befund" << "Zeilenumbruch";
        QTest::newRow("CR in Subject") << "berg@labor.test" << "Befund\rBcc: x@evil.test" << "Zeilenumbruch";
        QTest::newRow("no address") << "Herr Berg" << "Befund" << "Empfänger";
    }

    void refused_before_sending()
    {
        QFETCH(QString, to);
        QFETCH(QString, subject);
        QFETCH(QString, error);
        Smtpd smtpd("plain", nullptr);
        QVERIFY(smtpd.ready);
        const SendResult result = send_smtp_email(data(to, subject), account(smtpd.port, "none"));
        QVERIFY(!result.ok);
        QVERIFY2(result.error.contains(error), qPrintable(result.error));
        QVERIFY(smtpd.received().isEmpty());
    }

    void no_smtp_server()
    {
        QJsonObject a = account(1, "none");
        a.remove("smtp_server");
        QCOMPARE(send_smtp_email(data(), a).error, QString("SMTP-Server nicht konfiguriert"));
    }

    void internal_send()
    {
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        // The session may hold its id as text: the record carries numbers.
        config::set_user(QJsonObject{{"id", "7"}, {"username", "mfa"}});
        server.resetRoutes();
        server.clearLog();
        server.on("GET", "username/dr berg", Reply::json(QJsonObject{{"id", 4}, {"username", "dr berg"}}));
        server.on("GET", "username/niemand", Reply::json(QJsonObject{}));
        int next = 0;
        server.on("POST", "patfiles", [&next](const RecordedRequest&) {
            return ++next == 1 ? Reply::json(QJsonObject{{"id", 31}}) : Reply::json(QJsonArray{QJsonObject{{"id", 32}}});
        });
        server.on("POST", "localmail", Reply::json(QJsonObject{{"id", 1}}));
        QJsonObject d = data("dr berg", "Befund");
        QVERIFY(send_email_by_account(d).ok);
        const QList<RecordedRequest> posted = server.requestsTo("POST", "/localmail");
        QCOMPARE(posted.size(), 1);
        const QJsonObject mail = QJsonDocument::fromJson(posted.first().body).object();
        QCOMPARE(mail.value("fileid").toString(), QString("31,32"));
        QCOMPARE(mail.value("sender"), QJsonValue(7));
        QCOMPARE(mail.value("recipient"), QJsonValue(4));
        QCOMPARE(mail.value("recipientrole").toString(), QString("None"));

        QCOMPARE(send_internal_email(data("niemand", "x")).error, QString("Benutzer 'niemand' hat keine ID"));
        server.on("POST", "patfiles", Reply::json(QJsonObject{{"detail", "kaputt"}}, 500));
        const SendResult failed = send_internal_email(d);
        QVERIFY(failed.error.startsWith("Anhang konnte nicht hochgeladen werden: Fehler beim Hochladen von "));
        QCOMPARE(server.requestsTo("POST", "/localmail").size(), 1);
        // A proxy's page stored no attachment the mail could name: not sent.
        server.on("POST", "patfiles", Reply::raw("<html><body>Anmeldung</body></html>", "text/html", 200));
        QVERIFY(send_internal_email(d).error.startsWith("Anhang konnte nicht hochgeladen werden: Fehler beim Hochladen von "));
        QCOMPARE(server.requestsTo("POST", "/localmail").size(), 1);
        // A proxy's page in place of the server: no "unknown user", no "sent".
        const QByteArray page = "<html><body>Anmeldung</body></html>";
        server.on("GET", "username/proxy", Reply::raw(page, "text/html", 200));
        QCOMPARE(send_internal_email(data("proxy", "x")).error, QString("Unerwartete Antwort des Servers."));
        QJsonObject plain = data("dr berg", "Ohne Anhang");
        plain.remove("attachments");
        server.on("POST", "localmail", Reply::raw(page, "text/html", 200));
        QCOMPARE(send_internal_email(plain).error, QString("Server-Fehler: Unerwartete Antwort des Servers."));
    }

    // A post without answer is looked for among the sender's sent messages:
    // stored, sent; not there, not sent; the list unreadable, unclear.
    void internal_send_without_answer_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::addColumn<bool>("readable");
        QTest::newRow("stored, dropped") << true << true;
        QTest::newRow("reset before the server") << false << true;
        QTest::newRow("sent list unreadable") << true << false;
    }
    void internal_send_without_answer()
    {
        QFETCH(bool, stored);
        QFETCH(bool, readable);
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        config::set_user(QJsonObject{{"id", 7}, {"username", "mfa"}});
        server.resetRoutes();
        server.clearLog();
        server.on("GET", "username/dr berg", Reply::json(QJsonObject{{"id", 4}, {"username", "dr berg"}}));
        auto sent = std::make_shared<QJsonArray>();
        // An older message that reads the same but went earlier.
        sent->append(QJsonObject{{"id", 1}, {"sender", 7}, {"recipient", 4}, {"subject", "Befund"}, {"textbody", "x"},
                                 {"senddate", "2026-12-17 08:00:00"}});
        server.on("POST", "localmail", [sent, stored](const RecordedRequest& req) {
            if (stored) {
                QJsonObject m = req.jsonObject();
                m.insert("id", 2);
                sent->append(m);
            }
            return Reply::dropConnection();
        });
        server.on("GET", "localmail/sent/7", [sent, readable](const RecordedRequest&) {
            return readable ? Reply::json(*sent) : Reply::error(404, "Not Found");
        });
        QJsonObject d = data("dr berg", "Befund");
        d.remove("attachments");
        d.insert("body", "x");
        const SendResult r = send_internal_email(d, "k1");
        QCOMPARE(server.requestsTo("POST", "/localmail").size(), 1);
        QCOMPARE(server.requestsTo("POST", "/localmail").first().header("Idempotency-Key"), QByteArray("k1"));
        if (!readable) {
            QVERIFY(r.unknown);
            QCOMPARE(r.error, send::maybe_delivered_text());
        } else if (stored) {
            QVERIFY(r.ok);
        } else {
            QVERIFY(!r.ok && !r.unknown);
            QCOMPARE(r.error, send::not_delivered_text());
        }
    }
};

QTEST_GUILESS_MAIN(TestMailSend)
#include "test_mail_send.moc"
