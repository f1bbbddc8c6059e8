// The E-Mail tab against a private Dovecot and the fake server: a stale
// answer cached but not shown, attachments (none for cache entries, the
// viewer for PDFs, the desktop for others with a short-lived private copy),
// the automatic refresh, push without a click, deleting a selection, read
// marks from the list menu and deleting the message shown; hostile mails
// (a link left open, a boundary that never occurs) and a send against a
// stopped SMTP server.
#include "communication/compose/email_compose_dialog.h"
#include "communication/compose/patient_assign_dialog.h"
#include "communication/mail/mail_mime.h"
#include "communication/mail/mail_push.h"
#include "communication/mail/mailbox.h"
#include "communication/mailtab/email_tab.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/ui/desktop_opener.h"
#include "core/ui/dialogs.h"
#include "core/ui/fit.h"
#include "core/viewer_open.h"
#include "core/worker_keeper.h"
#include "tests/communication/mail/dovecot_fixture.h"
#include "tests/communication/mail/mail_fixtures.h"
#include "tests/communication/mailops/smtpd_fixture.h"
#include "tests/app/layout/layout_check.h"
#include "tests/support/fakeserver.h"

#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTest>

using namespace quendal;
using namespace quendal::mailtab;
using quendal::test::Dovecot;
using quendal::test::FakeServer;
using quendal::test::Reply;
namespace fx = quendal::test::mail;

namespace {

// The attachment is no PDF, so the tab takes the way through the desktop. attachments() decodes
// the same base64 text to get the expected file size, so change both together.
QByteArray message_with_docx()
{
    return "From: kasse@example.org\r\nTo: anna@example.org\r\nSubject: Abrechnung\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n"
           "--mix\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nAnbei.\r\n"
           "--mix\r\nContent-Type: application/vnd.openxmlformats-officedocument.wordprocessingml.document; "
           "name=\"brief.docx\"\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"brief.docx\"\r\n\r\nUEsDBAoAAAAAAA==\r\n--mix--\r\n";
}

// Depth first: a child's own label is compared before the search goes below it, and a leaf without
// a match ends in nullptr. Folders nested under the inbox are found this way too.
QTreeWidgetItem* find_below(QTreeWidgetItem* parent, const QString& text)
{
    for (int j = 0; j < parent->childCount(); ++j) {
        if (parent->child(j)->text(0) == text)
            return parent->child(j);
        if (QTreeWidgetItem* deeper = find_below(parent->child(j), text))
            return deeper;
    }
    return nullptr;
}

// The first node of that text anywhere below the top-level node.
QTreeWidgetItem* find_node(QTreeWidget* tree, const QString& top, const QString& child)
{
    // A top-level node with the right label but no hit below it does not end the search; the next
    // ones are still tried.
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->text(0) == top)
            if (QTreeWidgetItem* hit = find_below(tree->topLevelItem(i), child))
                return hit;
    return nullptr;
}

} // namespace

// One Dovecot, one cache folder and one set of hooks serve all tests, while each test builds and
// closes its own tab. The tests build on each other in the order written: the inbox starts with 3
// messages, has 5 after the refresh and 6 after the push, 4 after the selection is deleted and 3
// after "Abrechnung" is gone. Tests that need fixed contents create folders of their own. Tabs act
// through workers, so results are mostly awaited and not read at once.
class TestEmailTabImap : public QObject {
    Q_OBJECT
    FakeServer server;
    // Null until initTestCase has found Dovecot available; account() dereferences it without a
    // check.
    std::unique_ptr<Dovecot> dovecot;
    // Outlives the single tabs: attachments() expects the three rows that
    // stale_answer_is_cached_not_shown() left in the cache.
    QTemporaryDir cache_dir;
    // Collects each message box since the last clear(). Tests clear it right before an action, so
    // first() is the question and last() the result.
    QList<msg::Request> boxes;
    QList<viewer::OpenRequest> opened;
    // Shared with the installed opener, so the tests can read here what was handed to the desktop.
    std::shared_ptr<RecordingDesktopOpener> desktop = std::make_shared<RecordingDesktopOpener>();

    QJsonObject account() const { return dovecot->account("none"); }

    // Returns nullptr when the tree does not get its nodes in time, so each test checks the
    // pointer before using it.
    std::unique_ptr<EmailClientTabUI> make_tab()
    {
        auto tab = std::make_unique<EmailClientTabUI>(nullptr, cache_dir.path());
        tab->resize(1200, 700);
        tab->show();
        // The two are "Praxis" for the account and "Interne Nachrichten" for the internal mail.
        // The account's own folders may still be on their way, which is why show_folder() waits
        // again.
        if (!QTest::qWaitFor([&] { return tab->tree()->topLevelItemCount() == 2; }, 5000))
            return nullptr;
        return tab;
    }

    // Clicks the inbox and waits for the fresh list.
    bool show_inbox(EmailClientTabUI& tab)
    {
        QSignalSpy shown(&tab, &EmailClientTabUI::emails_shown);
        QTreeWidgetItem* inbox = find_node(tab.tree(), "Praxis", "Posteingang");
        if (!inbox)
            return false;
        tab.on_folder_clicked(inbox);
        // The ending tells the finished list from the loading one: "3 E-Mails" matches, "Lade
        // E-Mails..." does not. Nor does "5 E-Mails (✓ 2 neu)", the text an automatic refresh
        // leaves.
        return QTest::qWaitFor([&] { return !tab.fetch_running() && tab.status_text().endsWith("E-Mails"); }, 15000);
    }

    // Clicks a folder of the account and waits for its fresh list.
    bool show_folder(EmailClientTabUI& tab, const QString& label, int rows)
    {
        // Folders other than the inbox may appear only when the server's folder list has arrived,
        // after make_tab() has returned.
        if (!QTest::qWaitFor([&] { return find_node(tab.tree(), "Praxis", label) != nullptr; }, 10000))
            return false;
        tab.on_folder_clicked(find_node(tab.tree(), "Praxis", label));
        // The row count alone proves little when the folder listed before had as many rows; see
        // to_ziel further down, which waits for a subject instead.
        return QTest::qWaitFor([&] { return !tab.fetch_running() && tab.list()->count() == rows; }, 15000);
    }

    // Compares the subject in the row's JSON, since the displayed text carries marks such as "● ".
    // The -1 for no match also serves the tests as proof that a message has left the list.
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
        // Fails instead of skipping: when initTestCase fails, Qt Test runs none of the tests, and
        // the missing server does not pass for a success.
        if (!Dovecot::available())
            QFAIL("dovecot-imapd fehlt (scripts/install-deps.sh) oder der Test läuft nicht als root");
        logging::set_stderr_enabled(false);
        dovecot = std::make_unique<Dovecot>(Dovecot::Options{false, false, {}});
        QVERIFY2(dovecot->start(), qPrintable(dovecot->error()));
        {
            Dovecot::Session s(dovecot->imap_port());
            QVERIFY(s.ok());
            // The later tests find these three by subject: "Termin", "Laborbefund" and
            // "Abrechnung".
            QVERIFY(s.append("INBOX", fx::plain_message("Termin", "Bis morgen.")));
            QVERIFY(s.append("INBOX", fx::message_with_pdf(fx::pdf_bytes())));
            QVERIFY(s.append("INBOX", message_with_docx()));
        }
        {
            // Hostile mails in a folder of their own: the last link of an
            // HTML mail is never closed, a multipart's boundary never occurs.
            Dovecot::Session s(dovecot->imap_port());
            // Kept apart so that the inbox still holds the three messages the first tests count.
            QVERIFY(s.run("CREATE Werbung").contains("OK"));
            QVERIFY(s.append("Werbung", fx::html_with_open_link("Gewinn", "https://gewinn.example.net/login")));
            QVERIFY(s.append("Werbung", fx::plain_message("Termin bestätigt", "Bis morgen, Ihre Praxis.")));
            QVERIFY(s.append("Werbung", fx::multipart_with_wrong_boundary("Laborwerte", "boundary=\"XYZ\"",
                                                                          "Kalium 4,1 mmol/l")));
        }
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("arzt"));
        config::set_user(QJsonObject{{"id", 2}, {"username", "arzt"}, {"role", "arzt"}});
        // account() needs the running Dovecot, so this comes after its start. The 2 in the path is
        // the id of the user set above.
        server.on("GET", "settings/usermail/user/2", Reply::json(QJsonArray{account()}));
        server.on("GET", "username/arzt", Reply::json(QJsonObject{{"id", 2}, {"username", "arzt"}}));
        // No internal messages: stale_answer_is_cached_not_shown() counts on an empty list there.
        server.on("GET", "localmail/2", Reply::json(QJsonArray{}));
        server.onRegex("GET", "email_patient_assignment/.*").reply(Reply::json(QJsonObject{}));
        // Says yes wherever a box offers it, so questions before a deletion are confirmed by
        // themselves; any other box gets OK.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return r.buttons.testFlag(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
        });
        viewer::set_opener([this](const viewer::OpenRequest& r) { opened << r; });
        set_desktop_opener(desktop);
        // Shortened so that push starts, and copies of attachments disappear, within the few
        // seconds the tests wait for them.
        set_interval_override("mail.push_start", 50);
        set_interval_override("mail.attachment_keep", 300);
    }

    // Clicks the account's inbox and then the internal one before the first answer is in. The
    // answer must end up in the cache and nowhere else.
    void stale_answer_is_cached_not_shown()
    {
        auto tab = make_tab();
        QVERIFY(tab);
        // Nothing may be cached yet, or the entry found later would not prove that the stale
        // answer was stored. No earlier test may therefore load this inbox.
        QVERIFY(!tab->cache().load(account().value("email").toString(), "INBOX"));
        QSignalSpy shown(tab.get(), &EmailClientTabUI::emails_shown);
        tab->on_folder_clicked(find_node(tab->tree(), "Praxis", "Posteingang"));
        // Makes sure the next click really overtakes a fetch; otherwise there would be no stale
        // answer.
        QVERIFY(tab->fetch_running());
        tab->on_folder_clicked(find_node(tab->tree(), "Interne Nachrichten", "Posteingang"));
        QTRY_VERIFY_WITH_TIMEOUT(!tab->fetch_running(), 15000);
        QTRY_VERIFY(tab->cache().load(account().value("email").toString(), "INBOX").has_value());
        QCOMPARE(tab->cache().load(account().value("email").toString(), "INBOX")->size(), 3);
        // The internal inbox is empty, so a single row here would come from the other folder's
        // answer.
        QCOMPARE(tab->list()->count(), 0);
        // The internal folder is "inbox" in small letters, the account's is "INBOX"; the case
        // tells the two apart.
        QCOMPARE(tab->current_folder(), QString("inbox"));
        tab->sauber_beenden();
    }

    // Goes through three states of a message: a row from the cache without attachments, then the
    // fetched PDF for the viewer, then the fetched document for the desktop.
    void attachments()
    {
        auto tab = make_tab();
        QVERIFY(tab);
        // From the cache first: no rows until the fresh list is there.
        tab->on_folder_clicked(find_node(tab->tree(), "Praxis", "Posteingang"));
        // Read straight after the click, before any answer is awaited: the status still says
        // loading while the three rows of the cache are already listed.
        QVERIFY(tab->status_text() == "Lade E-Mails...");
        QCOMPARE(tab->list()->count(), 3);
        tab->show_email_details(tab->list()->item(row_of(*tab, "Laborbefund")));
        QVERIFY(tab->attachment_names().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!tab->fetch_running(), 15000);

        // Shown a second time, and the row looked up anew, because the fresh list has taken the
        // place of the cached rows. Only now are there attachments.
        tab->show_email_details(tab->list()->item(row_of(*tab, "Laborbefund")));
        QCOMPARE(tab->attachment_names(), QStringList{"befund.pdf"});
        const QLabel* line = tab->findChild<QLabel*>("attachmentLine");
        QVERIFY(line);
        QVERIFY2(line->text().endsWith("application/pdf • Doppelklick zum Öffnen im PDF-Viewer"), qPrintable(line->text()));
        tab->open_attachment(0);
        // The viewer gets the bytes themselves, compared below with those that were mailed; the
        // desktop further down gets the path of a file.
        QTRY_COMPARE(opened.size(), 1);
        QCOMPARE(opened.last().label, QString("befund.pdf"));
        QCOMPARE(opened.last().pdf, fx::pdf_bytes());

        tab->show_email_details(tab->list()->item(row_of(*tab, "Abrechnung")));
        QCOMPARE(tab->attachment_names(), QStringList{"brief.docx"});
        tab->open_attachment(0);
        QTRY_COMPARE(desktop->opened.size(), 1);
        const QString copy = desktop->opened.last().toLocalFile();
        // The copy lies in the tab's own folder, which closing the tab removes, and keeps the
        // suffix by which a desktop chooses the program.
        QVERIFY(copy.startsWith(tab->temp_folder()));
        QVERIFY(copy.endsWith(".docx"));
        // Masks the two read bits of group and others; an empty result means neither of them is
        // set.
        QCOMPARE(QFileInfo(copy).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        QCOMPARE(QFileInfo(copy).size(), qint64(QByteArray::fromBase64("UEsDBAoAAAAAAA==").size()));
        // The copy goes by itself after the shortened keep time, with the tab still open. What is
        // checked on the file itself has to come before this wait.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(copy), 5000);
        // Asked for before the tab is closed, to see afterwards that the whole folder has gone.
        const QString folder = tab->temp_folder();
        tab->sauber_beenden();
        QVERIFY(!QFileInfo::exists(folder));
    }

    void automatic_refresh_and_push()
    {
        auto tab = make_tab();
        QVERIFY(tab);
        QVERIFY(show_inbox(*tab));
        QCOMPARE(tab->list()->count(), 3);
        {
            // A connection of its own, so the tab learns of the two messages only by asking the
            // server.
            Dovecot::Session s(dovecot->imap_port());
            QVERIFY(s.append("INBOX", fx::plain_message("Neu 1", "a")));
            QVERIFY(s.append("INBOX", fx::plain_message("Neu 2", "b")));
        }
        boxes.clear();
        // Set up before the refresh is started, so that the signal cannot be missed.
        QSignalSpy refreshed(tab.get(), &EmailClientTabUI::auto_refreshed);
        tab->auto_refresh_emails();
        QVERIFY(refreshed.wait(15000));
        // The signal carries the number of new messages: 5 now against the 3 listed before gives
        // 2.
        QCOMPARE(refreshed.first().first().toInt(), 2);
        QCOMPARE(tab->list()->count(), 5);
        // The newest stands first: "Neu 2" was appended last and is row 0, "Neu 1" follows as row
        // 1.
        QCOMPARE(row_of(*tab, "Neu 2"), 0);
        QCOMPARE(row_of(*tab, "Neu 1"), 1);
        QCOMPARE(boxes.last().title, QString("Neue E-Mails"));
        QCOMPARE(boxes.last().text, QString("Sie haben 2 neue E-Mail(s) erhalten."));
        QCOMPARE(tab->status_text(), QString("5 E-Mails (✓ 2 neu)"));

        // Push: the IDLE notifier of the shown inbox brings a new message
        // without a click.
        QTRY_VERIFY_WITH_TIMEOUT(tab->push_service() && tab->push_service()->imap_notifier(account().value("email").toString()), 5000);
        QTest::qWait(500); // IDLE is entered
        {
            Dovecot::Session s(dovecot->imap_port());
            QVERIFY(s.append("INBOX", fx::plain_message("Gepusht", "c")));
        }
        QTRY_VERIFY_WITH_TIMEOUT(row_of(*tab, "Gepusht") >= 0, 20000);
        // The fetch set off by the push has to end first, or the check further down that nothing
        // is running would see this one.
        QTRY_VERIFY_WITH_TIMEOUT(!tab->fetch_running(), 15000);

        // News for a mailbox that is not shown changes nothing.
        const int rows = tab->list()->count();
        // Two near misses: the right account with another folder, then the right folder name with
        // an unknown account. Neither may start a fetch.
        tab->on_push_notification(account().value("email").toString(), "Sent", "imap");
        tab->on_push_notification("andere@praxis.example", "INBOX", "imap");
        QVERIFY(!tab->fetch_running());
        QCOMPARE(tab->list()->count(), rows);
        tab->sauber_beenden();
    }

    // Needs "Neu 1" from the test before and "Termin" from initTestCase. The counts are relative
    // to the list as found, so further messages in the inbox do no harm.
    void deleting_a_selection()
    {
        auto tab = make_tab();
        QVERIFY(tab);
        QVERIFY(show_inbox(*tab));
        const int before = tab->list()->count();
        tab->list()->item(row_of(*tab, "Neu 1"))->setSelected(true);
        tab->list()->item(row_of(*tab, "Termin"))->setSelected(true);
        boxes.clear();
        QSignalSpy done(tab->operations(), &mail::MailOperations::finished);
        tab->operations()->delete_selected_emails();
        QVERIFY(done.wait(15000));
        // The question names the number of selected rows, and the hook answers it with yes; the
        // last box reports how many were deleted.
        QCOMPARE(boxes.first().text, QString("Möchten Sie 2 E-Mail(s) wirklich löschen?"));
        QCOMPARE(boxes.last().text, QString("2 E-Mail(s) gelöscht."));
        QCOMPARE(tab->list()->count(), before - 2);
        QCOMPARE(row_of(*tab, "Neu 1"), -1);
        // The folder's cache entry is dropped altogether, so a later tab cannot list the deleted
        // messages from it.
        QVERIFY(!tab->cache().load(account().value("email").toString(), "INBOX"));
        // Asks the server past the tab and its cache: the rows could be gone from the list with
        // the messages still in the mailbox.
        const mail::MailReply left = mail::fetch_messages(account(), "INBOX");
        QCOMPARE(left.list.size(), before - 2);
        tab->sauber_beenden();
    }

    // Each mark is followed through the three places that hold it: the row, the cache and the
    // server. The row changes at once, the server later.
    void read_marks_and_deleting_the_shown_message()
    {
        auto tab = make_tab();
        QVERIFY(tab);
        QVERIFY(show_inbox(*tab));
        // Fetches the inbox anew on each call, as the waits below need. It also returns false when
        // no message has the subject, so a false says something only about a message known to be
        // there.
        const auto server_read = [this](const QString& subject) {
            for (const QJsonValue& v : mail::fetch_messages(account(), "INBOX").list)
                if (v.toObject().value("subject").toString() == subject)
                    return v.toObject().value("is_read").toBool();
            return false;
        };
        // Picks the menu entry by its visible text and returns false when the menu does not offer
        // it. The menu belongs to the caller, so the pointer deletes it after the action has been
        // triggered.
        const auto trigger = [&](const QString& subject, const QString& action) {
            std::unique_ptr<QMenu> menu(tab->list_menu(tab->list()->item(row_of(*tab, subject))));
            for (QAction* a : menu->actions())
                if (a->text() == action) {
                    a->trigger();
                    return true;
                }
            return false;
        };

        QVERIFY(trigger("Abrechnung", "Als ungelesen markieren"));
        QListWidgetItem* row = tab->list()->item(row_of(*tab, "Abrechnung"));
        // The dot and the bold type are the two signs of an unread row, checked before the server
        // has been asked.
        QVERIFY(row->text().startsWith("● "));
        QVERIFY(row->font().bold());
        QTRY_VERIFY_WITH_TIMEOUT(!server_read("Abrechnung"), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->fetch_running(), 15000); // the unread mark reloads
        // A folder without a cache entry counts as an empty list and gives false, just as a
        // missing subject does.
        const auto cached_read = [&](const QString& subject) {
            for (const QJsonValue& v : tab->cache().load(account().value("email").toString(), "INBOX").value_or(QJsonArray()))
                if (v.toObject().value("subject").toString() == subject)
                    return v.toObject().value("is_read").toBool();
            return false;
        };
        QVERIFY(!cached_read("Abrechnung"));
        QVERIFY(trigger("Abrechnung", "Als gelesen markieren"));
        // The row is looked up again because the reload after the unread mark may have put new
        // items in the list.
        QVERIFY(!tab->list()->item(row_of(*tab, "Abrechnung"))->text().startsWith("● "));
        // The cache reads as the list: a refresh that fails shows it read.
        QVERIFY(cached_read("Abrechnung"));
        // Awaited last: list and cache had to be right already, without the server's answer.
        QTRY_VERIFY_WITH_TIMEOUT(server_read("Abrechnung"), 15000);

        // Deleting the message shown in the reading pane clears the pane.
        tab->show_email_details(tab->list()->item(row_of(*tab, "Abrechnung")));
        // Replying is possible only with a message in the pane, so this button shows before and
        // after the deletion whether one is there.
        QVERIFY(tab->reply_button()->isEnabled());
        const int before = tab->list()->count();
        boxes.clear();
        QSignalSpy done(tab->operations(), &mail::MailOperations::finished);
        // Deletes the message in the reading pane, unlike delete_selected_emails(), which goes by
        // the marked rows.
        tab->operations()->delete_email();
        QVERIFY(done.wait(15000));
        QCOMPARE(boxes.first().text, QString("Möchten Sie diese E-Mail wirklich löschen?"));
        QCOMPARE(tab->list()->count(), before - 1);
        QCOMPARE(row_of(*tab, "Abrechnung"), -1);
        QVERIFY(!tab->reply_button()->isEnabled());
        QCOMPARE(mail::fetch_messages(account(), "INBOX").list.size(), before - 1);
        tab->sauber_beenden();
    }

    // Create, rename and delete through the folder menu: each answer is
    // said in a box and the account's tree shows the server's folders again.
    void folder_menu_operations()
    {
        auto tab = make_tab();
        QVERIFY(tab);
        QTRY_VERIFY_WITH_TIMEOUT(find_node(tab->tree(), "Praxis", "Posteingang"), 10000);
        // What the hook answers in place of the input dialog. It is read through a reference, so
        // each step sets it before running the action.
        std::optional<QString> typed;
        mail::MailOperations::set_input_hooks(
            [&](QWidget*, const QString&, const QString&, const QString&) { return typed; }, {});
        // Takes a null node and returns false for it, so a folder that is not found fails the
        // check around the call instead of crashing.
        const auto trigger = [&](QTreeWidgetItem* node, const QString& action) {
            std::unique_ptr<QMenu> menu(node ? tab->folder_menu(node) : nullptr);
            if (!menu)
                return false;
            for (QAction* a : menu->actions())
                if (a->text() == action) {
                    a->trigger();
                    return true;
                }
            return false;
        };
        // Both spies exist before the action starts. The waits follow the order of events: the
        // operation finishes, then the tree is rebuilt. wait() counts only signals that come after
        // it is called, so the two must not be swapped.
        const auto run = [&](QTreeWidgetItem* node, const QString& action) {
            QSignalSpy done(tab->operations(), &mail::MailOperations::finished);
            QSignalSpy rebuilt(tab.get(), &EmailClientTabUI::folders_shown);
            boxes.clear();
            return trigger(node, action) && done.wait(15000) && rebuilt.wait(15000);
        };

        typed = "Labor";
        QVERIFY(run(find_node(tab->tree(), "Praxis", "Posteingang"), "📁 Neuen Ordner erstellen"));
        QCOMPARE(boxes.last().text, QString("Ordner 'Labor' wurde erstellt."));
        QTreeWidgetItem* labor = nullptr;
        // The assignment sits inside the condition and is repeated with every try, so labor points
        // to the node as soon as it is there.
        QTRY_VERIFY(labor = find_node(tab->tree(), "Praxis", "Labor"));

        typed = "Labore";
        QVERIFY(run(labor, "✏️ Ordner umbenennen"));
        QCOMPARE(boxes.last().text, QString("Ordner wurde in 'Labore' umbenannt."));
        // Looked up afresh: the rename rebuilt the tree, and labor must not be used after that.
        QTRY_VERIFY(find_node(tab->tree(), "Praxis", "Labore"));
        // Whole labels are compared, so "Labore" does not count as "Labor".
        QVERIFY(!find_node(tab->tree(), "Praxis", "Labor"));

        QVERIFY(run(find_node(tab->tree(), "Praxis", "Labore"), "🗑️ Ordner löschen"));
        // The question names the folder as the server does, 'INBOX.Labore', while the tree shows
        // only 'Labore'.
        QVERIFY2(boxes.first().text.startsWith("Möchten Sie den Ordner 'INBOX.Labore' wirklich löschen?"), qPrintable(boxes.first().text));
        QCOMPARE(boxes.last().text, QString("Ordner 'INBOX.Labore' wurde gelöscht."));
        QTRY_VERIFY(!find_node(tab->tree(), "Praxis", "Labore"));

        // A system folder is refused before any question.
        boxes.clear();
        QTreeWidgetItem* inbox = find_node(tab->tree(), "Praxis", "Posteingang");
        QVERIFY(inbox);
        // Triggered directly and not through run(), because a refusal rebuilds nothing to wait
        // for.
        QVERIFY(trigger(inbox, "🗑️ Ordner löschen"));
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.first().text, QString("System-Ordner können nicht gelöscht werden."));
        // The hook refers to the local variable typed, so it is taken out before the method ends.
        mail::MailOperations::set_input_hooks({}, {});
        tab->sauber_beenden();
    }

    // An HTML mail whose link is never closed, then plain text: the plain
    // body carries no link and a click on it opens nothing, also when it is
    // shown after HTML shown after plain text.
    void no_link_carried_to_the_next_message()
    {
        auto tab = make_tab();
        QVERIFY(tab);
        QVERIFY(show_folder(*tab, "Werbung", 3));
        QTextBrowser* body = tab->body();
        // Goes through the document's fragments, not its HTML, since a link is carried over as a
        // character format. Returns the position of the first linked text, or -1 when there is
        // none.
        const auto anchor_at = [body]() -> int {
            for (QTextBlock b = body->document()->begin(); b.isValid(); b = b.next())
                for (auto it = b.begin(); !it.atEnd(); ++it)
                    if (it.fragment().charFormat().isAnchor())
                        return it.fragment().position();
            return -1;
        };
        // Clicks on the character at the position: the cursor is set behind it and the point moved
        // 2 pixels back to the left. click(0) puts the cursor at 1 and hits the first letter.
        const auto click = [body](int position) {
            QTextCursor c(body->document());
            c.setPosition(position + 1);
            const QPoint at = body->cursorRect(c).center() - QPoint(2, 0);
            QTest::mouseClick(body->viewport(), Qt::LeftButton, {}, at);
        };
        // The shared opener still holds the document that attachments() opened.
        desktop->opened.clear();

        tab->show_email_details(tab->list()->item(row_of(*tab, "Gewinn")));
        const int link = anchor_at();
        QVERIFY(link >= 0);
        click(link);
        QCOMPARE(desktop->opened, QList<QUrl>{QUrl("https://gewinn.example.net/login")});

        // The first round shows plain text after HTML; the second shows it after HTML that itself
        // followed plain text. The HTML message at the end of each round prepares the next.
        for (int round = 0; round < 2; ++round) {
            tab->show_email_details(tab->list()->item(row_of(*tab, "Termin bestätigt")));
            QCOMPARE(body->toPlainText().trimmed(), QString("Bis morgen, Ihre Praxis."));
            // Three different looks at the same thing: no linked format in the document, no link
            // under the first character, and no click that opens anything.
            QCOMPARE(anchor_at(), -1);
            QVERIFY(body->anchorAt(body->cursorRect(QTextCursor(body->document())).center()).isEmpty());
            click(0);
            click(5);
            // Still the one link opened on purpose before the loop.
            QCOMPARE(desktop->opened.size(), 1);
            tab->show_email_details(tab->list()->item(row_of(*tab, "Gewinn")));
            QVERIFY(anchor_at() >= 0);
        }
        tab->sauber_beenden();
    }

    // A multipart whose boundary never occurs shows the text it holds.
    void malformed_multipart_shows_its_text()
    {
        auto tab = make_tab();
        QVERIFY(tab);
        QVERIFY(show_folder(*tab, "Werbung", 3));
        tab->show_email_details(tab->list()->item(row_of(*tab, "Laborwerte")));
        const QString shown = tab->body()->toPlainText();
        // The note comes first and the text after it, so the reader learns that the message was
        // damaged before reading what could be saved of it.
        QVERIFY2(shown.startsWith(mail::malformed_note()), qPrintable(shown));
        QVERIFY2(shown.contains("Kalium 4,1 mmol/l"), qPrintable(shown));
        tab->sauber_beenden();
    }

    // A send against a stopped SMTP server brings the compose dialog back
    // with everything as it was typed; once the server is up again, the
    // same dialog sends it.
    void failed_send_keeps_what_was_typed()
    {
        quint16 port = 0;
        {
            // Started only to obtain a port that works for this server. It stops at the end of the
            // block, so the first send finds nobody listening there.
            test::Smtpd stopped("plain", nullptr);
            QVERIFY(stopped.ready);
            port = stopped.port;
        }
        // Must live to the end of the method: the dialog keeps only the path and the file is
        // needed again for the second send.
        QTemporaryDir files;
        QFile attachment(files.filePath("Befund Köhler.pdf"));
        QVERIFY(attachment.open(QIODevice::WriteOnly));
        attachment.write(fx::pdf_bytes());
        attachment.close();
        // A copy of the account in which only the sending side is changed, to point to the stopped
        // server.
        QJsonObject sender = account();
        sender["smtp_server"] = "127.0.0.1";
        sender["smtp_port"] = port;
        sender["smtp_encryption"] = "none";
        // Compared as a whole with what the dialog returns later, so a lost or altered field in
        // any place fails the test.
        const QJsonObject typed{{"to", "Dr. Berg <berg@labor.test>"},
                                {"cc", "mfa@praxis.test"},
                                {"subject", "Befund Frau Köhler"},
                                {"body", "Guten Tag,\nanbei der Befund.\n\nMit freundlichen Grüßen"},
                                {"attachments", QJsonArray{attachment.fileName()}},
                                {"selected_account", sender}};
        auto tab = make_tab();
        QVERIFY(tab);
        boxes.clear();
        // The mode has to survive the failure as well: "reply" gives the reopened dialog its title
        // "E-Mail beantworten".
        tab->_send_email(typed, "reply");
        EmailComposeDialog* again = nullptr;
        // The dialog is awaited until it is visible, not merely created, since the button in it is
        // clicked later.
        QTRY_VERIFY_WITH_TIMEOUT((again = tab->findChild<EmailComposeDialog*>()) && again->isVisible(), 20000);
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes.last().text.startsWith("Fehler beim Senden:\n"), qPrintable(boxes.last().text));
        QCOMPARE(again->windowTitle(), QString("E-Mail beantworten"));
        QCOMPARE(again->get_email_data(), typed);
        QCOMPARE(again->attachment_label()->text(), QString("1 Datei(en): Befund Köhler.pdf"));

        // On the same port as before, so the account kept in the dialog now reaches a server
        // without any change to it.
        test::Smtpd back("plain", nullptr, port);
        QVERIFY(back.ready);
        again->send_button()->click();
        // The second box since clear(): the first reported the failure, this one the success.
        QTRY_VERIFY_WITH_TIMEOUT(boxes.size() == 2, 20000);
        QCOMPARE(boxes.last().title, QString("Erfolg"));
        const QList<QJsonObject> got = back.received();
        // Exactly one message: the failed attempt was not sent along with the repeated one.
        QCOMPARE(got.size(), 1);
        QCOMPARE(got.first().value("subject").toString(), QString("Befund Frau Köhler"));
        QVERIFY(got.first().value("body").toString().contains("anbei der Befund."));
        QCOMPARE(got.first().value("attachments").toArray().size(), 1);
        // After the success the dialog is removed, not just hidden.
        QTRY_VERIFY(!tab->findChild<EmailComposeDialog*>());
        tab->sauber_beenden();
    }

    // What is done to the shown message goes to its own folder: the read
    // mark, a deletion and the filing, whatever folder the list shows by
    // then; a folder change empties the reading pane.
    void operations_follow_the_shown_mail()
    {
        {
            // The same UIDs 1 to 3 in both folders.
            Dovecot::Session s(dovecot->imap_port());
            QVERIFY(s.run("CREATE Quelle").contains("OK"));
            QVERIFY(s.run("CREATE Ziel").contains("OK"));
            // Only number 2 is unread in each folder, so a read mark set in the wrong folder would
            // show on "Ziel 2".
            for (const QString box : {"Quelle", "Ziel"})
                for (int i = 1; i <= 3; ++i)
                    QVERIFY(s.append(box, fx::plain_message(QString("%1 %2").arg(box).arg(i), "Text"),
                                     i == 2 ? QByteArray() : QByteArray("\\Seen")));
        }
        // The one patient the search for 4711 finds when the picker is filled in below.
        server.on("GET", "patpaged/4711",
                  Reply::json(QJsonArray{QJsonObject{{"patnum", 4711}, {"name", "Müller"}, {"prename", "Anna"}}}));
        server.onRegex("POST", "patient/([^/]+)/emails").reply(Reply::json(QJsonObject{{"success", true}}));
        // Asks the server itself. The map is sorted by subject, so its keys can be compared with a
        // plain list.
        const auto on_server = [this](const QString& folder) {
            QMap<QString, bool> read; // subject: \Seen
            for (const QJsonValue& v : mail::fetch_messages(account(), folder).list)
                read.insert(v.toObject().value("subject").toString(), v.toObject().value("is_read").toBool());
            return read;
        };
        auto tab = make_tab();
        QVERIFY(tab);
        QVERIFY(show_folder(*tab, "Quelle", 3));
        // Looks the node up on each use, so no pointer into the tree is kept across a rebuild.
        const auto node = [&](const QString& label) { return find_node(tab->tree(), "Praxis", label); };
        // The folder name stored with the node is the one for the server, and it need not equal
        // the label shown.
        const QString quelle = node("Quelle")->data(0, EmailClientTabUI::kNodeRole).toJsonObject().value("folder").toString();
        const QString ziel = node("Ziel")->data(0, EmailClientTabUI::kNodeRole).toJsonObject().value("folder").toString();
        // Waits for a subject and not for a number of rows: both folders have three at first, so a
        // count could still be that of the old list.
        const auto to_ziel = [&] {
            tab->on_folder_clicked(node("Ziel"));
            return QTest::qWaitFor([&] { return !tab->fetch_running() && row_of(*tab, "Ziel 2") >= 0; }, 15000);
        };

        // Read at once (the row too), then another folder: the mark is the
        // shown one's.
        QListWidgetItem* unread = tab->list()->item(row_of(*tab, "Quelle 2"));
        QVERIFY(unread->text().startsWith("● "));
        tab->show_email_details(unread);
        QVERIFY(!unread->text().startsWith("● "));
        QVERIFY(!unread->font().bold());
        // An empty brush: the row has also lost any background of its own.
        QCOMPARE(unread->background(), QBrush());
        QVERIFY(to_ziel());
        // The folder change empties the pane in every respect: the current message, the buttons
        // that act on it and the text.
        QVERIFY(tab->current_email().isEmpty());
        QVERIFY(!tab->delete_button()->isEnabled());
        QVERIFY(!tab->reply_button()->isEnabled());
        QVERIFY(tab->body()->toPlainText().contains("Keine Nachricht ausgewählt"));
        QTRY_VERIFY_WITH_TIMEOUT(on_server(quelle).value("Quelle 2"), 15000);
        // The default of true makes a missing "Ziel 2" fail too, not only one marked by mistake.
        QCOMPARE(on_server(ziel).value("Ziel 2", true), false);

        // Nothing shown after the change: nothing to delete.
        boxes.clear();
        tab->operations()->delete_email();
        // One box only, so there was no question about a deletion before the hint.
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.first().text, QString("Bitte wählen Sie zuerst eine E-Mail aus."));

        // A deletion running while the folder changes removes the shown
        // message, and no row of the folder now listed.
        QVERIFY(show_folder(*tab, "Quelle", 3));
        tab->show_email_details(tab->list()->item(row_of(*tab, "Quelle 1")));
        QSignalSpy done(tab->operations(), &mail::MailOperations::finished);
        boxes.clear();
        tab->operations()->delete_email();
        // No wait between the two calls: the folder has to change while the deletion is under way.
        QVERIFY(to_ziel());
        // to_ziel() lets events run, so the signal may have come already. wait() looks only for a
        // new one and would then run into its time limit.
        QVERIFY(done.count() > 0 || done.wait(15000));
        QCOMPARE(boxes.last().text, QString("E-Mail wurde gelöscht."));
        QCOMPARE(on_server(quelle).keys(), (QStringList{"Quelle 2", "Quelle 3"}));
        QCOMPARE(on_server(ziel).size(), 3);
        // A row removed by its UID alone would leave two here.
        QCOMPARE(tab->list()->count(), 3);

        // Filing: the picker is open while the list changes; the record
        // names the message shown when it opened, and that folder.
        QVERIFY(show_folder(*tab, "Quelle", 2));
        tab->show_email_details(tab->list()->item(row_of(*tab, "Quelle 3")));
        // Noted before the picker opens, because the folder change inside the hook empties the
        // current message.
        const QString uid = tab->current_email().value("id").toString();
        bool changed = false;
        // Runs in place of the open dialog: it changes the folder behind the picker, then
        // searches, chooses and assigns as a user would. Any other dialog is rejected.
        dialogs::set_modal_hook([&](QDialog* d) {
            auto* picker = qobject_cast<PatientAssignDialog*>(d);
            if (!picker)
                return int(QDialog::Rejected);
            // Kept in a flag and checked after the dialog, because QVERIFY cannot return from a
            // function that gives back an int.
            changed = to_ziel();
            picker->search_field()->setText("4711");
            // The hits come from the server after the text is set, so the row can be chosen only
            // once there is one.
            if (!QTest::qWaitFor([&] { return picker->hit_list()->count() == 1; }, 5000))
                return int(QDialog::Rejected);
            picker->hit_list()->setCurrentRow(0);
            picker->assign_button()->click();
            return picker->result();
        });
        tab->assign_to_patient();
        // The hook refers to locals of this method and must not outlive it.
        dialogs::set_modal_hook({});
        QVERIFY(changed);
        QTRY_VERIFY_WITH_TIMEOUT(!server.requestsTo("POST", "/patient/4711/emails").isEmpty(), 10000);
        const QJsonObject filed = server.requestsTo("POST", "/patient/4711/emails").last().json.object();
        QCOMPARE(filed.value("email_id").toString(), uid);
        QCOMPARE(filed.value("subject").toString(), QString("Quelle 3"));
        // The folder is that of the message, although the list has been showing "Ziel" since the
        // picker opened.
        QCOMPARE(filed.value("folder").toString(), quelle);
        QCOMPARE(filed.value("account_email").toString(), account().value("email").toString());
        tab->sauber_beenden();
    }

    // A long attachment name and subject are cut in the reading pane,
    // whole in their tooltips: the message list keeps its room at 1366 × 768.
    void long_names_leave_the_list_usable()
    {
        // "Befund_" has 7 characters, 42 times makes 294, so left(296) cuts nothing here, and with
        // ".pdf" the name has 298. The subject below has 15 times 20, that is 300.
        const QString name = QString("Befund_").repeated(42).left(296) + ".pdf";
        const QString subject = QString("Sehr langer Betreff ").repeated(15);
        {
            QByteArray raw = "From: labor@example.org\r\nTo: anna@example.org\r\nSubject: " + subject.toUtf8()
                + "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                  "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nAnbei.\r\n"
                  "--b\r\nContent-Type: application/pdf; name=\"" + name.toUtf8() + "\"\r\n"
                  "Content-Disposition: attachment; filename=\"" + name.toUtf8() + "\"\r\n"
                  "Content-Transfer-Encoding: base64\r\n\r\n" + fx::pdf_bytes().toBase64() + "\r\n--b--\r\n";
            Dovecot::Session s(dovecot->imap_port());
            QVERIFY(s.run("CREATE Lang").contains("OK"));
            QVERIFY(s.append("Lang", raw, "\\Seen"));
        }
        auto tab = make_tab();
        QVERIFY(tab);
        // The window with its frame as on a 1366 × 768 screen.
        tab->resize(QSize(1366, 768) - (tab->frameGeometry().size() - tab->size()));
        QVERIFY(show_folder(*tab, "Lang", 1));
        tab->show_email_details(tab->list()->item(0));
        QCOMPARE(tab->attachment_names(), QStringList{name});
        QTest::qWait(0);
        // The width left for the list is what long texts in the pane would eat up; 250 pixels is
        // the least accepted.
        QTRY_VERIFY(tab->list()->width() >= 250);
        auto* label = tab->findChild<ElidingLabel*>("attachmentName");
        QVERIFY(label);
        // The label keeps the whole name and shortens only what it draws, so full_text() matches
        // while cut() is true.
        QCOMPARE(label->full_text(), name);
        QVERIFY(label->cut());
        QVERIFY(label->toolTip().contains(name));
        QVERIFY(label->width() < 1366);
        // What the rows just shown changed is laid out, up to the window.
        for (int pass = 0; pass < 4; ++pass)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // Each finding is one line of text, and an empty list means the window passed; on failure
        // all of them are printed.
        const QStringList findings = layout::check_window(tab.get(), QRect(0, 0, 1366, 768));
        QVERIFY2(findings.isEmpty(), qPrintable(findings.join('\n')));
        tab->sauber_beenden();
    }

    void cleanupTestCase()
    {
        // Lets workers still running end, for up to 20 seconds, before Dovecot and the fake server
        // are destroyed with this object.
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(20));
    }
};

QTEST_MAIN(TestEmailTabImap)
#include "test_email_tab_imap.moc"
