// The E-Mail tab against the fake server: the mailbox tree, the internal
// inbox with its read mark, the cache-first list with paging, a click
// during a fetch, the patient assignment line.
#include "communication/mailtab/email_tab.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QApplication>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace quendal;
using namespace quendal::mailtab;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

QJsonObject internal_message(int id, const QString& subject, bool read)
{
    return QJsonObject{{"id", id},          {"sender", 4},           {"recipient", 2},
                       {"subject", subject}, {"textbody", "Bitte zurückrufen."}, {"senddate", "2026-12-15T08:12:00"},
                       {"read", read ? QJsonValue("2026-12-15 09:00") : QJsonValue()}, {"priority", 1},
                       {"fileid", "0"},      {"delreceiver", false}};
}

QJsonArray cached_list(int n)
{
    QJsonArray l;
    for (int i = 0; i < n; ++i)
        l.append(QJsonObject{{"id", QString::number(n - i)}, {"subject", QString("Befund %1").arg(i)},
                             {"from", "Labor <labor@example.org>"}, {"to", "arzt@praxis.example"},
                             {"date", "2026-12-15 08:00:00"}, {"is_read", true}, {"has_attachments", false},
                             {"body", QJsonObject{{"type", "text"}, {"content", "Werte anbei."}}}});
    return l;
}

QTreeWidgetItem* find_node(QTreeWidget* tree, const QString& top, const QString& child)
{
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* t = tree->topLevelItem(i);
        if (t->text(0) != top)
            continue;
        for (int j = 0; j < t->childCount(); ++j)
            if (t->child(j)->text(0) == child)
                return t->child(j);
    }
    return nullptr;
}

} // namespace

class TestEmailTab : public QObject {
    Q_OBJECT
    FakeServer server;
    QTcpServer silent; // an IMAP server that accepts and never greets
    QList<QTcpSocket*> held;
    QTemporaryDir cache_dir;
    QList<msg::Request> boxes;

    QJsonObject account() const
    {
        return QJsonObject{{"email", "arzt@praxis.example"}, {"name", "Praxis-Postfach"},
                           {"imap_server", "127.0.0.1"},     {"imap_port", silent.serverPort()},
                           {"imap_encryption", "none"},      {"imap_password", "geheim"}};
    }

    std::unique_ptr<EmailClientTabUI> make_tab()
    {
        auto tab = std::make_unique<EmailClientTabUI>(nullptr, cache_dir.path());
        tab->resize(1200, 700);
        tab->show();
        if (!QTest::qWaitFor([&] { return tab->tree()->topLevelItemCount() == 2; }, 5000))
            return nullptr;
        return tab;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        connect(&silent, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = silent.nextPendingConnection())
                held << s;
        });
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("arzt"));
        config::set_user(QJsonObject{{"id", 2}, {"username", "arzt"}, {"name", "Berger"}, {"prename", "Thomas"},
                                     {"role", "arzt"}});
        server.on("GET", "settings/usermail/user/2", Reply::json(QJsonArray{account()}));
        server.on("GET", "username/arzt", Reply::json(QJsonObject{{"id", 2}, {"username", "arzt"}}));
        server.on("GET", "userid/4", Reply::json(QJsonObject{{"id", 4}, {"name", "Schneider"}, {"prename", "Julia"}}));
        server.on("GET", "localmail/2", Reply::json(QJsonArray{internal_message(11, "Rückruf Frau Müller", false),
                                                               internal_message(12, "", true)}));
        server.on("PATCH", "localmail/11", Reply::json(QJsonObject{}));
        server.on("GET", "email_patient_assignment/11", Reply::json(QJsonObject{{"patnum", "4711"}}));
        server.on("GET", "patientnum/4711", Reply::json(QJsonObject{{"name", "Müller"}, {"prename", "Anna"}}));
        server.on("GET", "email_patient_assignment/12", Reply::json(QJsonObject{}));
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
    }

    void tree_and_internal_inbox()
    {
        auto tab = make_tab();
        QVERIFY(tab);
        QTreeWidgetItem* inbox = find_node(tab->tree(), "Interne Nachrichten", "Posteingang");
        QVERIFY(inbox);
        QStringList defaults;
        QTreeWidgetItem* acc = tab->tree()->topLevelItem(1);
        QCOMPARE(acc->text(0), QString("Praxis-Postfach"));
        for (int i = 0; i < acc->childCount(); ++i)
            defaults << acc->child(i)->text(0);
        QCOMPARE(defaults, QStringList({"Posteingang", "Entwürfe", "Gesendet", "Gelöscht"}));

        QSignalSpy shown(tab.get(), &EmailClientTabUI::emails_shown);
        tab->on_folder_clicked(inbox);
        QVERIFY(shown.wait(5000));
        QCOMPARE(tab->list()->count(), 2);
        QCOMPARE(tab->status_text(), QString("2 Nachrichten geladen"));
        QVERIFY(tab->list()->item(1)->text().contains("(Kein Betreff)"));

        tab->show_email_details(tab->list()->item(0));
        QVERIFY(tab->reply_button()->isEnabled());
        QVERIFY(QTest::qWaitFor([&] { return !server.requestsTo("PATCH", "/localmail/11").isEmpty(); }, 5000));
        const QJsonObject sent = server.requestsTo("PATCH", "/localmail/11").first().json.object();
        QVERIFY(!sent.value("read").toString().isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return tab->assignment_text().contains("Müller, Anna (4711)"); }, 5000));

        // The read message makes no second mark; its assignment line is reset.
        tab->show_email_details(tab->list()->item(1));
        QVERIFY(QTest::qWaitFor([&] { return tab->assignment_text().contains("Nicht zugeordnet"); }, 5000));
        QCOMPARE(server.requestsTo("PATCH", "/localmail/11").size(), 1);
        tab->sauber_beenden();
    }

    void cache_first_and_paging()
    {
        auto tab = make_tab();
        QVERIFY(tab);
        tab->cache().save("arzt@praxis.example", "INBOX", cached_list(250));
        QVERIFY(tab->cache().flush());
        QTreeWidgetItem* inbox = find_node(tab->tree(), "Praxis-Postfach", "Posteingang");
        QVERIFY(inbox);
        tab->on_folder_clicked(inbox);
        QCOMPARE(tab->list()->count(), 100);
        QCOMPARE(tab->status_text(), QString("Lade E-Mails..."));
        QVERIFY(tab->fetch_running());

        // A click during the fetch changes nothing.
        QTreeWidgetItem* sent = find_node(tab->tree(), "Praxis-Postfach", "Gesendet");
        tab->on_folder_clicked(sent);
        QCOMPARE(tab->current_folder(), QString("INBOX"));

        QStringList statuses;
        int last_max = 0;
        for (int i = 0; i < 3; ++i) {
            QScrollBar* bar = tab->list()->verticalScrollBar();
            QTRY_VERIFY(bar->maximum() > last_max); // rows are laid out lazily
            last_max = bar->maximum();
            bar->setValue(bar->maximum());
            statuses << tab->status_text();
        }
        QCOMPARE(statuses, QStringList({"150 von 250 E-Mails", "200 von 250 E-Mails", "250 von 250 E-Mails"}));
        QCOMPARE(tab->list()->count(), 250);

        // The server goes away: the box says so and the cached rows stay.
        boxes.clear();
        qDeleteAll(held);
        held.clear();
        silent.close();
        QTRY_VERIFY_WITH_TIMEOUT(!tab->fetch_running(), 20000);
        QTRY_COMPARE(tab->status_text(), QString("Fehler beim Laden"));
        QVERIFY(!boxes.isEmpty());
        QVERIFY(boxes.last().text.startsWith("E-Mails konnten nicht geladen werden:"));
        QCOMPARE(tab->list()->count(), 250);
        tab->sauber_beenden();
    }

    void cleanupTestCase()
    {
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(20));
    }
};

QTEST_MAIN(TestEmailTab)
#include "test_email_tab.moc"
