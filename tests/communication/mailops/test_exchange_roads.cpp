// The Exchange roads of sending and moving, as the E-Mail tab takes them
// with an account record, against the fake EWS.
#include "communication/mail/exchange_mailbox.h"
#include "communication/mailops/mail_send.h"
#include "core/process/logging.h"
#include "tests/support/fake_ews.h"

#include <QTemporaryDir>
#include <QTest>

using namespace quendal;
using quendal::test::FakeEws;

namespace {

const char* kUser = "mfa@praxis.test";
const char* kPassword = "Gehe1m!";

} // namespace

class TestExchangeRoads : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeEws> ews;

    QJsonObject account() const
    {
        return {{"email", kUser}, {"imap_password", kPassword}, {"server_type", "exchange"},
                {"exchange_url", ews->endpoint()}};
    }

    QString add_message(const QString& folder, const QString& subject, const QString& message_id = {})
    {
        FakeEws::Item i;
        i.folderId = folder;
        i.subject = subject;
        i.received = "2026-02-01T08:00:00Z";
        i.from = {"Labor", "labor@klinik.test"};
        i.internetMessageId = message_id;
        return ews->addItem(i);
    }

private Q_SLOTS:
    void initTestCase() { logging::set_stderr_enabled(false); }

    void init()
    {
        ews = std::make_unique<FakeEws>();
        ews->addUser(kUser, kPassword, "Anna Berg");
        QVERIFY2(ews->start(), qPrintable(ews->errorString()));
    }
    void cleanup() { ews.reset(); }

    void sendWithTwoAttachments()
    {
        QTemporaryDir dir;
        const QString a = dir.filePath("befund.pdf"), b = dir.filePath("überweisung.pdf");
        for (const QString& p : {a, b}) {
            QFile f(p);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write("%PDF-1.4 " + p.toUtf8()) > 0);
        }
        const QJsonObject data{{"to", "arzt@klinik.test"}, {"cc", "kopie@klinik.test"}, {"subject", "Befund Müller"},
                               {"body", "Anbei."}, {"attachments", QJsonArray{a, b}}, {"selected_account", account()}};
        const mail::SendResult r = mail::send_email_by_account(data);
        QVERIFY2(r.ok, qPrintable(r.error));
        const QList<FakeEws::Item> sent = ews->sent();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].subject, QString("Befund Müller"));
        QCOMPARE(sent[0].to.value(0).second, QString("arzt@klinik.test"));
        QCOMPARE(sent[0].cc.value(0).second, QString("kopie@klinik.test"));
        QCOMPARE(sent[0].attachments.size(), 2);
        QCOMPARE(sent[0].attachments[1].name, QString("überweisung.pdf"));
    }

    void sendFailures()
    {
        QJsonObject wrong = account();
        wrong["imap_password"] = "falsch";
        mail::SendResult r = mail::send_exchange_email(QJsonObject{{"to", "a@x.test"}, {"subject", "s"}}, wrong);
        QVERIFY(!r.ok);
        QCOMPARE(r.error, QString("Verbindung zu Exchange fehlgeschlagen"));

        ews->failOperation("CreateItem", "ErrorAccessDenied");
        r = mail::send_exchange_email(QJsonObject{{"to", "a@x.test"}, {"subject", "s"}, {"body", "b"}}, account());
        QVERIFY(!r.ok);
        QCOMPARE(r.error, QString("Exchange konnte E-Mail nicht senden"));
        QVERIFY(ews->sent().isEmpty());
    }

    void move()
    {
        const QString done = ews->addFolder("Erledigt", ews->folderId("msgfolderroot"));
        const QString labor = ews->addFolder("Labor", ews->folderId("inbox"));
        const QString first = add_message(ews->folderId("inbox"), "Eins");
        add_message(ews->folderId("inbox"), "Zwei", "<zwei@klinik.test>");
        const QString third = add_message(labor, "Drei", "<drei@klinik.test>");
        QString error;

        // By item id from the inbox ("INBOX" stands for it).
        QVERIFY2(mail::move_exchange_email(account(), first, "Erledigt", "INBOX", &error), qPrintable(error));
        QCOMPARE(ews->item(first).folderId, done);
        // By internet message id from a named folder.
        QVERIFY2(mail::move_exchange_email(account(), "<drei@klinik.test>", "Erledigt", "Labor", &error),
                 qPrintable(error));
        QCOMPARE(ews->item(third).folderId, done);
        // A missing target moves nothing.
        QVERIFY(!mail::move_exchange_email(account(), "<zwei@klinik.test>", "Fehlt", "INBOX", &error));
        QCOMPARE(error, QString("Zielordner 'Fehlt' nicht gefunden"));
        QCOMPARE(ews->items(ews->folderId("inbox")).size(), 1);
        // An id not in the source folder is not found there.
        QVERIFY(!mail::move_exchange_email(account(), "<zwei@klinik.test>", "Erledigt", "Labor", &error));
        QCOMPARE(ews->items(ews->folderId("inbox")).size(), 1);
    }

    void moveWithHostOnlyAddress()
    {
        // A bare host becomes https://<host>/EWS/Exchange.asmx; the fake speaks
        // plain http, so the connect fails rather than going anywhere else.
        QJsonObject host = account();
        host["exchange_url"] = "127.0.0.1:" + QString::number(ews->port());
        QString error;
        QVERIFY(!mail::move_exchange_email(host, "x", "Erledigt", "INBOX", &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(ews->count("FindFolder"), 0);
    }
};

QTEST_MAIN(TestExchangeRoads)
#include "test_exchange_roads.moc"
