// The E-Mail tab with an Exchange account against the fake EWS: the body
// is fetched when a message is shown and kept with its row, a late body of
// a message no longer shown stays out of the reading pane, and the
// attachments come from the server.
#include "communication/mailtab/email_tab.h"
#include "core/messages.h"
#include "core/fileutil.h"
#include "core/ui/dialogs.h"
#include "tests/support/full_disk.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"
#include "tests/support/fake_ews.h"
#include "tests/support/fakeserver.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using namespace quendal::mailtab;
using quendal::test::FakeEws;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// Given both to the fake EWS in initTestCase and to the tab through account(), so the login the
// tab uses is one the server knows.
const char* kUser = "mfa@praxis.test";
const char* kPassword = "Gehe1m!";

// Looks exactly one level below the top node and compares the whole label, so the count belongs to
// the name: "Inbox" does not find "Inbox (2)". Returns nullptr when nothing matches.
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

// One fake EWS holds the mailbox, and the fake server hands out its account as the user's mail
// settings. Each test builds a tab of its own on these shared members, and the order counts: the
// first test reads both messages, and the second looks for the inbox without its count.
class TestEmailTabExchange : public QObject {
    Q_OBJECT
    FakeServer server;
    FakeEws ews;
    QTemporaryDir cache_dir;

    // Takes the endpoint from the fake EWS, so initTestCase calls it only after ews.start().
    QJsonObject account() const
    {
        return {{"email", kUser},          {"name", "Exchange"},           {"imap_password", kPassword},
                {"server_type", "exchange"}, {"exchange_url", ews.endpoint()}};
    }

    // Compares the subject in the JSON kept with the row, not the text the row displays. Returns
    // -1 when no row has it, so callers first wait until the list holds both messages.
    int row_of(EmailClientTabUI& tab, const QString& subject)
    {
        for (int i = 0; i < tab.list()->count(); ++i)
            if (tab.list()->item(i)->data(EmailClientTabUI::kEntryRole).toJsonObject().value("subject").toString() == subject)
                return i;
        return -1;
    }

private Q_SLOTS:
    void initTestCase()
    {
        logging::set_stderr_enabled(false);
        ews.addUser(kUser, kPassword, "Anna Berg");
        QVERIFY2(ews.start(), qPrintable(ews.errorString()));
        // HTML with an attachment here, plain text without one below: if the two get mixed up in
        // the reading pane, both the body and the attachment names show it.
        FakeEws::Item html;
        html.folderId = ews.folderId("inbox");
        html.subject = "Laborbefund";
        html.from = {"Labor", "labor@klinik.test"};
        html.received = "2026-12-15T08:00:00Z";
        html.body = "<html><body><p>Werte <b>unauffällig</b>.</p></body></html>";
        html.bodyType = "HTML";
        html.attachments = {{"befund.pdf", "application/pdf", "%PDF-1.4 befund"}};
        ews.addItem(html);
        FakeEws::Item text;
        text.folderId = ews.folderId("inbox");
        text.subject = "Rückruf";
        text.from = {"Praxis Weber", "weber@praxis.test"};
        text.received = "2026-12-15T09:00:00Z";
        text.body = "Bitte um Rückruf.";
        ews.addItem(text);

        QVERIFY(server.start());
        // The base URL exists only once the server has started, and the tabs built later take
        // their settings from here.
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("mfa"));
        config::set_user(QJsonObject{{"id", 3}, {"username", "mfa"}, {"role", "mfa"}});
        // The 3 in the paths is the id set for the user above. The three must stay the same or the
        // tab finds no account.
        server.on("GET", "settings/usermail/user/3", Reply::json(QJsonArray{account()}));
        server.on("GET", "username/mfa", Reply::json(QJsonObject{{"id", 3}, {"username", "mfa"}}));
        server.on("GET", "localmail/3", Reply::json(QJsonArray{}));
        server.onRegex("GET", "email_patient_assignment/.*").reply(Reply::json(QJsonObject{}));
        // Answers each box at once, so none waits for a click.
        msg::set_hook([](const msg::Request&) { return QMessageBox::Ok; });
    }

    // Two body requests overlap on purpose. First the late answer must leave the pane alone, then
    // it must turn up in its row, and at last that row must be enough to show the message.
    void body_and_attachments()
    {
        EmailClientTabUI tab(nullptr, cache_dir.path());
        tab.resize(1200, 700);
        tab.show();
        // The server's folders replace the defaults; Exchange names keep their English label.
        QTRY_VERIFY_WITH_TIMEOUT(find_node(tab.tree(), "Exchange", "Inbox (2)"), 30000);
        tab.on_folder_clicked(find_node(tab.tree(), "Exchange", "Inbox (2)"));
        QTRY_VERIFY_WITH_TIMEOUT(!tab.fetch_running() && tab.list()->count() == 2, 15000);

        // The first body is slow; the second message is shown meanwhile.
        ews.setDelay("GetItem", 600);
        tab.show_email_details(tab.list()->item(row_of(tab, "Laborbefund")));
        ews.setDelay("GetItem", 0);
        tab.show_email_details(tab.list()->item(row_of(tab, "Rückruf")));
        QTRY_VERIFY_WITH_TIMEOUT(tab.body()->toPlainText().contains("Bitte um Rückruf."), 10000);
        // Twice the 600 ms delay. Without the pause the next checks could pass merely because the
        // first answer was still on its way.
        QTest::qWait(1200); // the late first body arrives
        QVERIFY(tab.body()->toPlainText().contains("Bitte um Rückruf."));
        QVERIFY(tab.attachment_names().isEmpty());

        // The late body was kept with its row: shown again without a fetch.
        QTRY_VERIFY_WITH_TIMEOUT(!tab.list()->item(row_of(tab, "Laborbefund"))
                                      ->data(EmailClientTabUI::kEntryRole).toJsonObject()
                                      .value("body").toObject().value("content").toString().isEmpty(),
                                 5000);
        tab.show_email_details(tab.list()->item(row_of(tab, "Laborbefund")));
        // Checked without a wait, since a fetch could not have answered yet. The attachment names
        // below may take their time.
        QVERIFY(tab.body()->toPlainText().contains("Werte unauffällig.")); // at once
        QTRY_COMPARE_WITH_TIMEOUT(tab.attachment_names(), QStringList{"befund.pdf"}, 10000);
        tab.sauber_beenden();
    }

    // Saved into a folder on a full disk: the reason in German, no "saved"
    // notice, the file that was there unchanged.
    void attachment_save_on_full_disk()
    {
        QUENDAL_FULL_DISK(disk);
        const QString target = disk.file("befund.pdf");
        // Written while there is still room. Its content is what the end of the test looks for
        // again.
        QVERIFY(write_file_atomic(target, "alter Befund"));
        EmailClientTabUI tab(nullptr, cache_dir.path());
        tab.resize(1200, 700);
        tab.show();
        // Read in the test before: no unread count any more.
        QTRY_VERIFY_WITH_TIMEOUT(find_node(tab.tree(), "Exchange", "Inbox"), 30000);
        tab.on_folder_clicked(find_node(tab.tree(), "Exchange", "Inbox"));
        QTRY_VERIFY_WITH_TIMEOUT(!tab.fetch_running() && tab.list()->count() == 2, 15000);
        tab.show_email_details(tab.list()->item(row_of(tab, "Laborbefund")));
        QTRY_COMPARE_WITH_TIMEOUT(tab.attachment_names(), QStringList{"befund.pdf"}, 10000);

        // Only now, with the old file in place and the message with its attachment shown: the save
        // is the step that has to meet the full disk.
        disk.fill();
        QList<msg::Request> shown;
        // Holds a reference to the local list, so the plain hook has to be back before the method
        // returns.
        msg::set_hook([&shown](const msg::Request& r) {
            shown << r;
            return QMessageBox::Ok;
        });
        // Stands in for the file dialog and picks the file that already exists, so the save would
        // replace it.
        dialogs::set_file_hook([target](QWidget*, const dialogs::FileRequest&) { return QStringList{target}; });
        tab.download_attachment(0);
        QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty(), 10000);
        QCOMPARE(shown.last().text, QString("Fehler beim Speichern des Anhangs:\nAuf dem Datenträger ist kein Platz mehr."));
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("alter Befund"));
        // The old file is the only entry: the failed save left no partial file beside it.
        QCOMPARE(disk.entries(), QStringList{"befund.pdf"});
        dialogs::set_file_hook({});
        msg::set_hook([](const msg::Request&) { return QMessageBox::Ok; });
        tab.sauber_beenden();
    }

    void cleanupTestCase()
    {
        // Gives workers still running up to 20 seconds to end before the fake servers they may
        // talk to are destroyed with this object.
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(20));
    }
};

QTEST_MAIN(TestEmailTabExchange)
#include "test_email_tab_exchange.moc"
