// Roads of mail over the assembled client against the demo and a local
// Dovecot: the address book, the compose dialog, the E-Mail tab, the patient's
// mails, hostile mail, the mail account settings and sending from the side panel.

#include "tests/app/road/road_fixture.h"

#include "administration/accesslog/access_log_page.h"
#include "administration/settings/settings_dialog.h"
#include "archive/viewer/fileviewer.h"
#include "communication/compose/email_compose_dialog.h"
#include "communication/compose/patient_assign_dialog.h"
#include "communication/contacts/contact_dialog.h"
#include "communication/contacts/contacts_window.h"
#include "communication/mailsettings/mail_account_dialog.h"
#include "communication/mailsettings/mail_settings_ui.h"
#include "communication/mailtab/email_tab.h"
#include "communication/patientmail/patient_email_tab.h"
#include "communication/send/email_send.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/process/crash.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/shell/mainwindow.h"
#include "core/shell/side_panel.h"
#include "core/ui/desktop_opener.h"
#include "core/ui/dialogs.h"
#include "patient/window/patient_container.h"
#include "patient/window/patient_files.h"
#include "patient/window/patshow.h"
#include "tests/communication/mail/dovecot_fixture.h"
#include "tests/communication/mail/mail_fixtures.h"
#include "tests/support/fakeserver.h"

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>

#include <memory>

using namespace quendal;

namespace {
using road::menu_action;
using road::top_level;
using road::wait_top_level;
using road::warn_on_messages;
}  // namespace

// Drives the assembled client through its widgets as a user would and checks the outcome in both
// the widgets and the requests the demo server recorded. Qt Test runs the slots in the order they
// are declared, and they share one client window, one demo and one data directory from the
// fixture, so what one road leaves behind is visible to the next. The patient page road needs the
// mail that emailRoad files, and the log check has to stay last. Roads that start a Dovecot point
// the client at it through environment variables and undo this at their end. Modal dialogs are
// operated from hooks or timers, because the call that opens them does not return until they
// close.
class TestRoadMail : public road::RoadFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { start(); }
    void cleanupTestCase() { stop(); }

    // Toolbar "Adressbuch": the demo's contacts, the search "Kardio", a
    // changed phone number saved and shown in the details.
    void addressBookRoad()
    {
        auto* button = window->findChild<QToolButton*>("toolbar.contacts");
        QVERIFY(button);
        button->click();
        Contacts* book = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((book = top_level<Contacts>()) != nullptr, 5000);
        // The list and the first contact's details are read on a worker.
        QTRY_VERIFY_WITH_TIMEOUT(!book->loading(), 20000);
        // At least two contacts are needed here, otherwise the single row expected after the
        // search would not prove that the search filters anything.
        QVERIFY2(book->list()->count() >= 2, qPrintable(QString::number(book->list()->count())));
        QVERIFY(!book->detail("name_line")->text().isEmpty());
        book->search_field()->setText("Kardio");
        QTRY_VERIFY_WITH_TIMEOUT(!book->loading(), 20000);
        QCOMPARE(book->list()->count(), 1);
        book->list()->setCurrentRow(0);
        // Setting the current row does not emit itemClicked, which Qt sends only for mouse clicks.
        // The signal is emitted by hand so that the details load as they do after a real click.
        Q_EMIT book->list()->itemClicked(book->list()->item(0));
        QTRY_VERIFY_WITH_TIMEOUT(!book->loading(), 20000);
        QCOMPARE(book->detail("name_line")->text(), QString("Dr. med. Claudia Albrecht"));
        bool saved = false;
        // The hook plays the user on the modal dialog and returns its result code. A dialog of
        // another type is rejected, so an unexpected one ends in a failed check on saved instead
        // of a hang.
        dialogs::set_modal_hook([&](QDialog* d) {
            auto* dialog = qobject_cast<ContactDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            qobject_cast<QLineEdit*>(dialog->field("phone"))->setText("0761 5559999");
            connect(dialog, &ContactDialog::saved, [&saved] { saved = true; });
            dialog->save_button()->click();
            // The save runs on a worker; the dialog closes itself after it.
            if (!QTest::qWaitFor([dialog] { return !dialog->busy(); }, 10000))
                return int(QDialog::Rejected);
            // Hands back the result the dialog gave itself, so a save that did not close it as
            // accepted is not reported as one.
            return dialog->result();
        });
        book->edit_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(saved, 20000); // the record for the editor is read on a worker first
        // The hook holds a reference to the local variable saved, so it has to be gone before this
        // slot returns.
        dialogs::set_modal_hook(nullptr);
        QVERIFY(saved);
        QTRY_VERIFY_WITH_TIMEOUT(!book->loading(), 20000);
        // The search text is still in the field, so the list read again after the save is expected
        // to hold the same single contact.
        QCOMPARE(book->list()->count(), 1);
        book->list()->setCurrentRow(0);
        Q_EMIT book->list()->itemClicked(book->list()->item(0));
        QTRY_VERIFY_WITH_TIMEOUT(!book->loading(), 20000);
        QCOMPARE(book->detail("phone")->text(), QString("0761 5559999"));
        book->close();
        // A closed widget can live on hidden. Deleting it keeps a later search through the
        // top-level widgets from finding this one.
        delete book;
    }

    // The viewer's mail button opens the compose dialog with the shown
    // document attached; "Abbrechen" sends nothing.
    void composeFromViewerRoad()
    {
        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) != nullptr, 5000);
        QTableWidget* table = patient->container(0)->patwidget->table();
        QTRY_VERIFY_WITH_TIMEOUT(table->rowCount() >= 1, 5000);
        // Calls the click handler directly for the first row, which opens that document in the
        // viewer that config::pdfdlg() returns.
        patient->container(0)->patwidget->cell_clicked(0, 0);
        fileviewer::PdfViewer* viewer = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg())) != nullptr, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(viewer->tab_widget()->count(), 1, 10000);
        auto* tab = qobject_cast<fileviewer::DocumentTab*>(viewer->tab_widget()->widget(0));
        QVERIFY(tab);
        // Marks where this road's requests start. With 40 recorded so far, mid(40) below yields
        // the 41st onwards, so posts made by earlier steps cannot fail the check.
        const int before = demo.requestCount();
        QString attachment;
        QStringList senders;
        // The typed recipient is not dropped without a question.
        QStringList asked;
        msg::set_hook([&asked](const msg::Request& r) {
            asked << r.text;
            return QMessageBox::Discard;
        });
        QTimer closer;
        // The click on the mail button stays inside the compose dialog's own event loop, so the
        // code after it cannot operate the dialog. This timer runs within that loop, returns early
        // until the dialog is visible, then reads it, types a recipient and cancels.
        QObject::connect(&closer, &QTimer::timeout, [&] {
            auto* compose = top_level<EmailComposeDialog>();
            if (!compose || !compose->isVisible())
                return;
            attachment = compose->attachment_label()->text();
            if (compose->sender_list())
                for (int i = 0; i < compose->sender_list()->count(); ++i)
                    senders << compose->sender_list()->itemText(i);
            compose->to_field()->setText("labor@example.org");
            compose->cancel_button()->click();
        });
        closer.start(50);
        tab->button("mail")->click();
        closer.stop();
        warn_on_messages();
        // Comparing the whole list demands exactly one question: none would mean the typed
        // recipient was dropped silently, two that the user was asked twice.
        QCOMPARE(asked, QStringList{"Die Änderungen sind noch nicht gespeichert."});
        QCOMPARE(attachment, "1 Datei(en): " + QFileInfo(tab->file()).fileName());
        // value(0) yields an empty string for an empty list, so a dialog without senders fails the
        // comparison instead of crashing the test.
        QCOMPARE(senders.value(0), QString("Intern"));
        // Leaves time for a request that is sent late. Without the pause a mail going out just
        // after the dialog closed would escape the loop below.
        QTest::qWait(100);
        // Looks only for posts to the mail and file paths, so unrelated traffic of the running
        // client in the meantime does not fail the road.
        for (const quendal::test::RecordedRequest& r : demo.requests().mid(before))
            QVERIFY2(!(r.method == "POST" && (r.path.contains("localmail") || r.path.startsWith("/patfiles")
                                              || r.path.startsWith("/email"))),
                     qPrintable(r.method + " " + r.path));
        viewer->close();
        patient->close();
    }

    // "E-Mail" as arzt: the internal inbox lists the demo's messages and
    // opening an unread one marks it read on the server.
    void emailRoad()
    {
        login_as("arzt");
        show_tab(keys::tab::kEmail);
        mailtab::EmailClientTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<mailtab::EmailClientTabUI*>(window->tab_object(keys::tab::kEmail))) != nullptr,
                                 5000);
        QTRY_VERIFY_WITH_TIMEOUT(tab->tree()->topLevelItemCount() >= 1, 5000);
        QTreeWidgetItem* inbox = tab->tree()->topLevelItem(0)->child(0);
        QCOMPARE(inbox->text(0), QString("Posteingang"));
        tab->on_folder_clicked(inbox);
        QTRY_COMPARE_WITH_TIMEOUT(tab->list()->count(), 2, 10000);
        QCOMPARE(tab->status_text(), QString("2 Nachrichten geladen"));
        QVERIFY(tab->list()->item(0)->text().contains("Rückruf Frau Müller"));
        QVERIFY(tab->list()->item(0)->text().contains("Julia Schneider"));
        // Counted before the mail is opened, so the check asks for one more PATCH than there was,
        // for example 1 after 0, whatever earlier steps have sent.
        const int before = int(demo.requestsTo("PATCH", "/localmail/1").size());
        tab->show_email_details(tab->list()->item(0));
        QTRY_COMPARE_WITH_TIMEOUT(int(demo.requestsTo("PATCH", "/localmail/1").size()), before + 1, 10000);
        // toString() gives an empty string for any JSON value that is not a string, so this
        // requires the read mark to be sent as non-empty text and would fail on a plain true.
        QVERIFY(!demo.requestsTo("PATCH", "/localmail/1").last().json.object().value("read").toString().isEmpty());
        QVERIFY(tab->body()->toPlainText().contains("Laborwerte"));

        // The demo's IMAP account on a local Dovecot with German mails: its
        // inbox lists, the PDF attachment opens in the viewer, "Zuordnen"
        // files the mail to a patient.
        if (!test::Dovecot::available())
            QFAIL("dovecot-imapd fehlt (scripts/install-deps.sh) oder der Test läuft nicht als root");
        test::Dovecot dovecot(test::Dovecot::Options{false, true, {}});
        QVERIFY2(dovecot.start(), qPrintable(dovecot.error()));
        {
            test::Dovecot::Session s(dovecot.imap_port());
            QVERIFY(s.append("INBOX", test::mail::plain_message("Terminverschiebung Herr Weber",
                                                               "Herr Weber bittet um einen neuen Termin nächste Woche.")));
            QVERIFY(s.append("INBOX", test::mail::message_with_pdf(test::mail::pdf_bytes())));
        }
        // The order matters: first the environment names the running server, then the caches are
        // emptied, and only then are the accounts loaded. Loading earlier could show an account
        // list from before the change.
        qputenv("QUENDAL_DEMO_IMAP_PORT", QByteArray::number(dovecot.imaps_port()));
        qputenv("QUENDAL_DEMO_IMAP_USER", test::Dovecot::kUser);
        qputenv("QUENDAL_DEMO_IMAP_PASSWORD", test::Dovecot::kPassword);
        qputenv("QUENDAL_MAIL_CA_FILE", dovecot.ca_file().toUtf8());
        servcon::invalidate_cache(); // as the account settings page does after a save
        // A list left by an earlier run of this test would show first.
        tab->cache().invalidate("praxis@demo-praxis.example", "INBOX");
        tab->load_accounts();
        QTRY_VERIFY_WITH_TIMEOUT(tab->tree()->topLevelItemCount() == 2, 10000);
        QTreeWidgetItem* account = tab->tree()->topLevelItem(1);
        QCOMPARE(account->text(0), QString("Praxis-Postfach"));
        // Waits out a fetch started by loading the accounts, so that the wait after the click is
        // about the clicked folder.
        QTRY_VERIFY_WITH_TIMEOUT(!tab->fetch_running(), 10000);
        tab->on_folder_clicked(account->child(0));
        QTRY_VERIFY_WITH_TIMEOUT(tab->list()->count() == 2 && !tab->fetch_running(), 20000);
        // The row count alone could come from the internal inbox, which also held two messages.
        // The wording tells them apart: that one reported "2 Nachrichten geladen".
        QCOMPARE(tab->status_text(), QString("2 E-Mails"));
        QListWidgetItem* befund = nullptr;
        // Finds the mail by its subject, so the road does not depend on the order in which the
        // inbox is sorted.
        for (int i = 0; i < tab->list()->count(); ++i)
            if (tab->list()->item(i)->text().contains("Laborbefund"))
                befund = tab->list()->item(i);
        QVERIFY(befund);
        tab->show_email_details(befund);
        QCOMPARE(tab->attachment_names(), QStringList{"befund.pdf"});
        tab->open_attachment(0);
        // The viewer may already exist from an earlier road, closed but not destroyed. A hidden
        // one therefore does not count, and the tab has to carry the name of the attachment.
        const auto shown_in_viewer = [] {
            auto* v = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg());
            if (!v || v->isHidden())
                return false;
            for (int i = 0; i < v->tab_widget()->count(); ++i)
                if (v->tab_widget()->tabText(i) == QLatin1String("befund.pdf"))
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(shown_in_viewer(), 10000);
        config::pdfdlg()->close();

        QList<msg::Request> boxes;
        msg::set_hook([&boxes](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
        // Searches for the patient number and waits for a hit before choosing row 0, because the
        // hits arrive while the event loop runs. If none comes within 10 seconds the dialog is
        // rejected, and no success box follows.
        dialogs::set_modal_hook([](QDialog* d) {
            auto* picker = qobject_cast<PatientAssignDialog*>(d);
            if (!picker)
                return int(QDialog::Rejected);
            picker->search_field()->setText("1001");
            if (!QTest::qWaitFor([&] { return picker->hit_list()->count() > 0; }, 10000))
                return int(QDialog::Rejected);
            picker->hit_list()->setCurrentRow(0);
            picker->assign_button()->click();
            return picker->result();
        });
        tab->assign_to_patient();
        dialogs::set_modal_hook({});
        QTRY_VERIFY_WITH_TIMEOUT(!boxes.isEmpty(), 10000);
        warn_on_messages();
        // Checked before the request is looked up, because last() on the line below must not be
        // called on an empty list.
        QCOMPARE(boxes.last().title, QString("Erfolg"));
        const QJsonObject filed = demo.requestsTo("POST", "/patient/1001/emails").last().json.object();
        QCOMPARE(filed.value("subject").toString(), QString("Laborbefund"));
        QCOMPARE(filed.value("account_email").toString(), QString("praxis@demo-praxis.example"));
        QCOMPARE(filed.value("folder").toString(), QString("INBOX"));
        QTRY_VERIFY_WITH_TIMEOUT(tab->assignment_text().contains("(1001)"), 5000);
        tab->sauber_beenden();
        tab->cache().invalidate("praxis@demo-praxis.example", "INBOX");
        // Puts the shared tab back for the later roads. The server ends with this slot, so the
        // client must not keep its port. With the variables gone and the cache emptied, the tree
        // falls back from two entries to the internal mailbox alone, which settingsMailAccountRoad
        // expects as its starting point.
        qunsetenv("QUENDAL_DEMO_IMAP_PORT");
        qunsetenv("QUENDAL_MAIL_CA_FILE");
        servcon::invalidate_cache();
        tab->load_accounts();
        QTRY_VERIFY_WITH_TIMEOUT(tab->tree()->topLevelItemCount() == 1, 10000);
    }

    // The mail filed in the E-Mail tab above, on the patient window's page
    // "E-Mails": listed beside the demo's earlier filing; a typed note
    // reaches the demo and is there when the list is read again.
    void patientEmailPageRoad()
    {
        // Set before the page is opened, so that the page already works with this delay when the
        // note is typed.
        set_interval_override("patient_email.notes_delay", 100);
        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) != nullptr, 5000);
        PatientContainerTabUI* container = patient->container(0);
        QPushButton* button = nullptr;
        // Page buttons are told apart by their visible label. If none matches, the pointer stays
        // null and the check after the loop stops the road before the click.
        for (QPushButton* b : container->page_buttons())
            if (b->text() == QLatin1String("E-Mails"))
                button = b;
        QVERIFY(button);
        button->click();
        auto* page = qobject_cast<PatientEmailTabUI*>(container->page(PatientContainerTabUI::Emails));
        QVERIFY(page);
        // Gives the row whose subject matches exactly, or -1 when the mail is not listed. It is
        // asked anew each time, since a row number need not stay valid after the list is read
        // again.
        const auto row_of = [page](const QString& subject) {
            for (int r = 0; r < page->row_count(); ++r)
                if (page->email_at(r).value("subject").toString() == subject)
                    return r;
            return -1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(row_of("Laborbefund") >= 0, 5000);
        QVERIFY(row_of("Befund Blutbild Anna Müller") >= 0);
        QVERIFY(page->status_text().endsWith("E-Mail(s) für Patient 1001"));
        page->list()->setCurrentRow(row_of("Laborbefund"));
        QCOMPARE(page->subject_label()->text(), QString("Laborbefund"));
        QVERIFY(!page->body()->toPlainText().trimmed().isEmpty());
        // The field must start empty, because the keys typed below add to what is there and the
        // comparison expects the note alone.
        QCOMPARE(page->notes_field()->toPlainText(), QString());
        const int id = page->current_email().value("id").toInt();
        const QString path = QString("/patient/emails/%1").arg(id);
        // The text goes in as 31 single key events. The first PATCH must already carry the whole
        // sentence, which shows that the page gathers the typing and does not save after the first
        // letter.
        QTest::keyClicks(page->notes_field(), "Befund mit Patientin besprochen");
        QTRY_COMPARE_WITH_TIMEOUT(demo.requestsTo("PATCH", path).size(), 1, 5000);
        QCOMPARE(demo.requestsTo("PATCH", path)[0].json.object().value("notes").toString(),
                 QString("Befund mit Patientin besprochen"));
        // wait() only sees a signal that arrives while it runs its event loop. The spy is created
        // before the click so that it is connected when the reload ends.
        QSignalSpy reloaded(page, &PatientEmailTabUI::emails_loaded);
        page->refresh_button()->click();
        QVERIFY(reloaded.wait(5000));
        QCOMPARE(page->email_at(row_of("Laborbefund")).value("notes").toString(), QString("Befund mit Patientin besprochen"));
        patient->close();
    }

    // "E-Mail" with hostile mail: after an HTML mail whose last link is
    // never closed, a plain mail shows no link and a click on it opens
    // nothing. A mail sent through the demo mailbox's SMTP server, which is
    // down, fails and comes back in the compose dialog as it was typed.
    void emailHostileMailAndFailedSendRoad()
    {
        login_as("arzt");
        show_tab(keys::tab::kEmail);
        mailtab::EmailClientTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<mailtab::EmailClientTabUI*>(window->tab_object(keys::tab::kEmail))) != nullptr,
                                 5000);
        if (!test::Dovecot::available())
            QFAIL("dovecot-imapd fehlt (scripts/install-deps.sh) oder der Test läuft nicht als root");
        test::Dovecot dovecot(test::Dovecot::Options{false, true, {}});
        QVERIFY2(dovecot.start(), qPrintable(dovecot.error()));
        {
            test::Dovecot::Session s(dovecot.imap_port());
            QVERIFY(s.append("INBOX", test::mail::html_with_open_link("Gewinnspiel", "https://gewinn.example.net/login")));
            QVERIFY(s.append("INBOX", test::mail::plain_message("Terminbestätigung", "Ihr Termin am Montag um 9 Uhr ist bestätigt.")));
        }
        qputenv("QUENDAL_DEMO_IMAP_PORT", QByteArray::number(dovecot.imaps_port()));
        qputenv("QUENDAL_DEMO_IMAP_USER", test::Dovecot::kUser);
        qputenv("QUENDAL_DEMO_IMAP_PASSWORD", test::Dovecot::kPassword);
        qputenv("QUENDAL_MAIL_CA_FILE", dovecot.ca_file().toUtf8());
        servcon::invalidate_cache();
        tab->cache().invalidate("praxis@demo-praxis.example", "INBOX");
        tab->load_accounts();
        QTRY_VERIFY_WITH_TIMEOUT(tab->tree()->topLevelItemCount() == 2, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->fetch_running(), 10000);
        tab->on_folder_clicked(tab->tree()->topLevelItem(1)->child(0));
        QTRY_VERIFY_WITH_TIMEOUT(tab->list()->count() == 2 && !tab->fetch_running(), 20000);
        const auto show = [tab](const QString& subject) {
            for (int i = 0; i < tab->list()->count(); ++i)
                if (tab->list()->item(i)->text().contains(subject))
                    tab->show_email_details(tab->list()->item(i));
        };
        // Counts text fragments formatted as a link, not links: one link with a bold word in it
        // can give several. Only zero against more than zero is meaningful here.
        const auto links = [tab] {
            int n = 0;
            for (QTextBlock b = tab->body()->document()->begin(); b.isValid(); b = b.next())
                for (auto it = b.begin(); !it.atEnd(); ++it)
                    n += it.fragment().charFormat().isAnchor() ? 1 : 0;
            return n;
        };
        // Clicks the character at the given index. For index 10 the cursor is set to 11, the gap
        // behind that character, and two pixels to the left of the gap lie on the character
        // itself. The click goes to the viewport because cursorRect() is given in its coordinates.
        const auto click = [tab](int position) {
            QTextCursor at(tab->body()->document());
            at.setPosition(position + 1);
            QTest::mouseClick(tab->body()->viewport(), Qt::LeftButton, {}, tab->body()->cursorRect(at).center() - QPoint(2, 0));
        };
        // Records the addresses instead of starting a browser. The local pointer keeps the
        // recorder alive after it is taken out again, so its list can still be read.
        auto opener = std::make_shared<RecordingDesktopOpener>();
        set_desktop_opener(opener);
        show("Gewinnspiel");
        // Proves that the link is recognised in the first mail. Without this, finding no link in
        // the second one would say nothing.
        QVERIFY(links() > 0);
        click(tab->body()->toPlainText().indexOf("hier klicken"));
        QCOMPARE(opener->opened, QList<QUrl>{QUrl("https://gewinn.example.net/login")});
        show("Terminbestätigung");
        QCOMPARE(tab->body()->toPlainText().trimmed(), QString("Ihr Termin am Montag um 9 Uhr ist bestätigt."));
        QCOMPARE(links(), 0);
        // A spot near the start of the plain text. Had the open link's format spread into this
        // mail, the click would open an address and the recorder would hold two entries instead of
        // one.
        click(3);
        set_desktop_opener(nullptr);
        QCOMPARE(opener->opened.size(), 1);

        QList<msg::Request> boxes;
        msg::set_hook([&boxes](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
        bool typed = false;
        QTimer filler;
        QObject::connect(&filler, &QTimer::timeout, [&] {
            auto* compose = top_level<EmailComposeDialog>();
            // The timer keeps firing, and the failed mail comes back in a dialog of the same type.
            // The flag limits the filling to the first dialog; it is set before the send click so
            // that a tick during the sending cannot fill and send again.
            if (typed || !compose)
                return;
            typed = true;
            compose->to_field()->setText("labor@example.org");
            compose->subject_field()->setText("Rückfrage Befund Weber");
            compose->text_field()->setPlainText("Bitte senden Sie den Befund noch einmal.");
            compose->send_button()->click();
        });
        filler.start(50);
        for (QPushButton* b : tab->findChildren<QPushButton*>())
            if (b->text() == QString("✎  Neue E-Mail"))
                b->click();
        filler.stop();
        QVERIFY(typed);
        EmailComposeDialog* again = nullptr;
        // The dialog comes back only after the attempt to send has failed, hence the long wait.
        QTRY_VERIFY_WITH_TIMEOUT((again = top_level<EmailComposeDialog>()) != nullptr, 20000);
        warn_on_messages();
        QCOMPARE(boxes.size(), 1);
        // Only the fixed beginning is compared, since the rest describes the connection error and
        // is not part of what this road checks.
        QVERIFY2(boxes.first().text.startsWith("Fehler beim Senden:\n"), qPrintable(boxes.first().text));
        QCOMPARE(again->to_field()->text(), QString("labor@example.org"));
        QCOMPARE(again->subject_field()->text(), QString("Rückfrage Befund Weber"));
        QCOMPARE(again->text_field()->toPlainText(), QString("Bitte senden Sie den Befund noch einmal."));
        // The chosen sender has to survive as well, otherwise a second attempt could leave from
        // another account than the first.
        QCOMPARE(again->get_email_data().value("selected_account").toObject().value("email").toString(),
                 QString("praxis@demo-praxis.example"));
        // What came back is still typed input: "Abbrechen" asks before it goes.
        QStringList asked;
        msg::set_hook([&asked](const msg::Request& r) {
            asked << r.text;
            return QMessageBox::Discard;
        });
        again->cancel_button()->click();
        QTRY_VERIFY(!top_level<EmailComposeDialog>());
        warn_on_messages();
        QCOMPARE(asked, QStringList{"Die Änderungen sind noch nicht gespeichert."});

        tab->sauber_beenden();
        tab->cache().invalidate("praxis@demo-praxis.example", "INBOX");
        qunsetenv("QUENDAL_DEMO_IMAP_PORT");
        qunsetenv("QUENDAL_MAIL_CA_FILE");
        servcon::invalidate_cache();
        tab->load_accounts();
        QTRY_VERIFY_WITH_TIMEOUT(tab->tree()->topLevelItemCount() == 1, 10000);
    }

    // As admin: a personal IMAP account for the road's Dovecot added on the
    // settings page "usermail", tested and saved; the E-Mail tab lists it
    // without a restart, and drops it again after "Löschen".
    void settingsMailAccountRoad()
    {
        if (!test::Dovecot::available())
            QFAIL("dovecot-imapd fehlt (scripts/install-deps.sh) oder der Test läuft nicht als root");
        test::Dovecot dovecot(test::Dovecot::Options{false, true, {}});
        QVERIFY2(dovecot.start(), qPrintable(dovecot.error()));
        qputenv("QUENDAL_MAIL_CA_FILE", dovecot.ca_file().toUtf8());
        login_as("admin");
        show_tab(keys::tab::kEmail);
        mailtab::EmailClientTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<mailtab::EmailClientTabUI*>(window->tab_object(keys::tab::kEmail))) != nullptr,
                                 5000);
        tab->load_accounts();
        QTRY_COMPARE_WITH_TIMEOUT(tab->tree()->topLevelItemCount(), 1, 10000);

        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        QStringList cards, failures;
        // QVERIFY only returns from the function it stands in, so inside a hook or timer it would
        // not stop the slot. This helper notes the name of the failed step for the check after the
        // dialog, and returns the condition so it can guard an if.
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        // Serves two kinds of dialog, message cards and the account dialog. It can be entered
        // again while the account dialog is being operated, because testing and saving bring up
        // cards of their own. The return type is written out because the branches return both an
        // enum value and an int.
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            if (auto* card = qobject_cast<SettingsMessageCard*>(d)) {
                cards << card->title_text() + ": " + card->message_text();
                return QDialog::Accepted;
            }
            auto* account = qobject_cast<mailsettings::MailAccountDialog*>(d);
            if (!check(account, "account dialog"))
                return QDialog::Rejected;
            account->field("name")->setText("Road-Postfach");
            account->field("email")->setText("anna@praxis.example");
            // Left without an SMTP server, so the account and its test concern receiving only.
            account->field("smtp_server")->setText("");
            account->field("imap_server")->setText("127.0.0.1");
            account->field("imap_port")->setText(QString::number(dovecot.imaps_port()));
            account->field("imap_user")->setText(test::Dovecot::kUser);
            account->field("imap_password")->setText(test::Dovecot::kPassword);
            account->encryption("imap")->setCurrentText("tls");
            account->test_button()->click();
            // The test button being enabled again serves as the sign that the connection test is
            // over. Saving starts only then.
            check(QTest::qWaitFor([account] { return account->test_button()->isEnabled(); }, 15000), "test ended");
            QSignalSpy saved(account, &mailsettings::MailAccountDialog::save_finished);
            account->save_button()->click();
            check(saved.wait(15000), "save ended");
            return account->result();
        });
        bool ran = false;
        // trigger() below does not return while the settings dialog is open, so these steps are
        // queued first and run inside the dialog's event loop.
        QTimer::singleShot(0, this, [&] {
            auto* found = wait_top_level<CustomDialog>();
            if (!check(found, "settings dialog"))
                return;
            // The waits below run the event loop, in which the dialog could be destroyed. The
            // guarded pointer then becomes null, and the final test before reject() notices it.
            QPointer<CustomDialog> dialog(found);
            dialog->menu_button("usermail")->click();
            QWidget* page = dialog->built("usermail");
            auto* ui = page ? page->findChild<mailsettings::MailSettingsUI*>() : nullptr;
            if (check(ui, "usermail page")) {
                // The list is read on a worker.
                check(QTest::qWaitFor([ui] { return !ui->busy(); }, 20000), "list read");
                check(ui->list()->count() == 0, "no account yet");
                // This click opens the account dialog, which the modal hook fills in, tests and
                // saves. The list is read again after that.
                page->findChild<QPushButton*>("add_imap")->click();
                check(QTest::qWaitFor([ui] { return !ui->busy(); }, 20000), "list read again");
                check(ui->list()->count() == 1, "card after save");
                ran = true;
            }
            // Reached after a failed check on the page as well: unless the dialog is closed,
            // trigger() would not return and the test would hang.
            if (dialog && dialog->isVisible())
                dialog->reject();
        });
        entry->trigger();
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        // The list of failures would also be empty if the queued steps had not run at all. This
        // flag is set at their end and rules that out.
        QVERIFY(ran);
        QCOMPARE(cards, (QStringList{"Test erfolgreich: Verbindung erfolgreich getestet!", "Erfolg: Gespeichert!"}));
        // No load_accounts() is called here, so the second entry shows that the tab noticed the
        // saved account by itself.
        QTRY_COMPARE_WITH_TIMEOUT(tab->tree()->topLevelItemCount(), 2, 10000);
        QCOMPARE(tab->tree()->topLevelItem(1)->text(0), QString("Road-Postfach"));
        const QJsonArray stored = servcon::get_jsondata("settings/usermail/user", "1").toArray();
        QCOMPARE(stored.size(), 1);
        // toInt() gives 0 for a JSON string, so this also checks that the port typed as text was
        // stored as a number.
        QCOMPARE(stored.first().toObject().value("imap_port").toInt(), int(dovecot.imaps_port()));

        // Deleting it from the page takes it off the tab as well.
        msg::set_hook([](const msg::Request&) { return QMessageBox::Yes; });
        // Same pattern as above. The modal hook is still set, so the card shown after the delete
        // is added as a third entry to the two compared before.
        QTimer::singleShot(0, this, [&] {
            auto* found = wait_top_level<CustomDialog>();
            if (!check(found, "settings dialog"))
                return;
            QPointer<CustomDialog> dialog(found);
            dialog->menu_button("usermail")->click();
            auto* ui = dialog->built("usermail")->findChild<mailsettings::MailSettingsUI*>();
            check(ui && QTest::qWaitFor([ui] { return !ui->busy(); }, 20000), "list read");
            if (check(ui && ui->list()->count() == 1, "card listed")) {
                ui->list()->itemWidget(ui->list()->item(0))->findChild<QPushButton*>("cardDelete")->click();
                // The delete runs on a worker; its word comes before the dialog goes.
                check(QTest::qWaitFor([ui] { return !ui->busy(); }, 20000), "delete ended");
            }
            if (dialog && dialog->isVisible())
                dialog->reject();
        });
        entry->trigger();
        // The hook refers to locals of this slot such as the server, the cards and the check
        // helper, so it is removed before they go out of scope.
        dialogs::set_modal_hook({});
        warn_on_messages();
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(cards.last(), QString("Erfolg: Gelöscht!"));
        QTRY_COMPARE_WITH_TIMEOUT(tab->tree()->topLevelItemCount(), 1, 10000);
        tab->sauber_beenden();
        qunsetenv("QUENDAL_MAIL_CA_FILE");
    }

    // The side panel's e-mail icon opens "E-Mail senden" for the handed-over
    // patient; the relay request reaches the demo and the window closes.
    void sendEmailFromSidePanelRoad()
    {
        // The practice software hands over Anna Müller with her address.
        const QString file = data.filePath("bdt/patient.bdt");
        const auto line = [](const char* field, const QByteArray& content) {
            return QByteArray::number(3 + 4 + content.size() + 2).rightJustified(3, '0') + field + content + "\r\n";
        };
        QFile::remove(file);
        {
            // Lives in its own block so that the file is closed and fully written before the road
            // waits for the panel to show it.
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The name is converted to Latin-1 before its length is taken, because the length
            // counts bytes: "Müller" has 6 in Latin-1 but 7 in UTF-8.
            f.write(line("8000", "6310") + line("3000", "1001") + line("3101", QString("Müller").toLatin1())
                    + line("3102", "Anna") + line("3619", "anna.mueller@mail.example"));
        }
        auto* panel = window->findChild<SidePanel*>();
        QVERIFY(panel);
        auto* address = panel->findChild<QLabel*>("emailLine");
        QVERIFY(address);
        // Nothing here tells the client about the file; it has to pick it up by itself, which the
        // wait allows for.
        QTRY_COMPARE_WITH_TIMEOUT(address->text(), QString("anna.mueller@mail.example"), 10000);
        auto* icon = panel->findChild<QToolButton*>("mailButton");
        QVERIFY(icon);
        icon->click();
        // The window may be destroyed when it closes after sending. The guarded pointer lets the
        // wait below accept either a destroyed or a merely hidden window.
        QPointer<send::EmailSend> mail;
        QTRY_VERIFY_WITH_TIMEOUT((mail = top_level<send::EmailSend>()) != nullptr, 5000);
        QCOMPARE(mail->windowTitle(), QString("Kalvoria - E-Mail senden"));
        QCOMPARE(mail->to_field()->text(), address->text());
        QTRY_VERIFY_WITH_TIMEOUT(mail->ready(), 10000); // the senders are read on a worker
        mail->subject_field()->setText("Ihr Termin");
        mail->message_field()->setPlainText("Guten Tag, Ihr Termin ist bestätigt.");
        mail->send_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!mail || !mail->isVisible(), 5000);
        const QJsonObject sent = demo.requestsTo("POST", "/email/email").last().jsonObject();
        QCOMPARE(sent.value("to").toString(), address->text());
        QCOMPARE(sent.value("subject").toString(), QString("Ihr Termin"));
    }

    // After the whole road the client's log holds no error.
    void logHoldsNoError()
    {
        // Covers only what ran before it, so a new road belongs above this slot.
        QStringList errors = logged_errors();
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    }
};

// The client's own application object, so an exception in a slot reaches
// the crash dialog as in the client.
int main(int argc, char** argv)
{
    QuendalApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    // Created after the application object, which has to exist before any widget, and therefore
    // destroyed before it.
    TestRoadMail test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_road_mail.moc"
