// Roads of the communication windows over the assembled client against the
// demo, with a proxy's login page answering 200 in place of the server: a
// save keeps its window and input and the demo's record stays as it was; a
// page whose read failed says so and shows no empty list as if the practice
// had none. And a contact opened twice in this client has one editor.

#include "tests/app/road/road_fixture.h"

#include "archive/inbox/archiv_tab.h"
#include "communication/chat/chat_templates.h"
#include "communication/contacts/contact_dialog.h"
#include "communication/contacts/contacts_window.h"
#include "communication/fax/fax_tab.h"
#include "communication/mailsettings/connection_test.h"
#include "communication/mailsettings/exchange_account_dialog.h"
#include "communication/mailsettings/mail_account_dialog.h"
#include "communication/mailtab/email_tab.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/ui/dialogs.h"
#include "tools/demo_server/demo_testseam.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QJsonArray>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <memory>

using namespace quendal;

namespace {
using road::top_level;
using road::warn_on_messages;

// Compared character for character in every road below, so a change of the client's wording has to
// be made here too.
const QString kUnexpected = QStringLiteral("Unerwartete Antwort des Servers.");

// The demo's answer read past the seam (it must be off).
QJsonValue demo_read(const QString& endpoint)
{
    // Without this a read after a save could be answered from what the client had cached before
    // it, and the before and after values would agree whatever the demo holds.
    servcon::invalidate_cache();
    return servcon::get_json(endpoint, QString()).value;
}

} // namespace

// Drives the client's windows through data rows: a row names a window or page and the route to
// spoil, and the test body picks its branch by that name. Each branch goes the same way: note the
// good state, switch the proxy page on, act, wait for the end, switch it off, then compare
// messages, input and data. told and books_ carry state between the helpers and are reset around
// each row.
class TestRoadProxyComm : public road::RoadFixture {
    Q_OBJECT

    QStringList told; // "title: text" of every message box

    // Collects message boxes in place of showing them, so none can block the run. A question is
    // answered Yes, and everything lands in told, which the tests compare as a whole list: one box
    // too many fails as well as a wrong text.
    void listen()
    {
        told.clear();
        msg::set_hook([this](const msg::Request& r) {
            told << r.title + ": " + r.text;
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
    }

    // The address book from the tool bar.
    Contacts* open_book()
    {
        auto* button = window->findChild<QToolButton*>("toolbar.contacts");
        if (!button)
            return nullptr;
        button->click();
        Contacts* book = nullptr;
        (void)QTest::qWaitFor(
            [&] {
                // Books already handed out are skipped, so a second call gives the newly opened
                // window and not the first one again. If none appears within the time, the result
                // is null and callers have to check it.
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* c = qobject_cast<Contacts*>(w); c && c->isVisible() && !books_.contains(c))
                        book = c;
                return book != nullptr;
            },
            5000);
        if (book) {
            books_ << book;
            // Its list and first details are read on a worker.
            (void)QTest::qWaitFor([book] { return !book->loading(); }, 20000);
        }
        return book;
    }

    // Every book from open_book(), for telling new ones apart and for deletion. A QPointer turns
    // null when its window is destroyed earlier, so close_books() can't delete one twice.
    QList<QPointer<Contacts>> books_;

    // An account dialog saving behind the proxy page: it says so, stays
    // open with its address, and the demo's list is as it was.
    template <class Dialog> void account_save_is_kept(Dialog& dialog, const QString& route, const QString& accounts)
    {
        // Read before the seam goes on, and compared with a second read after it is off again. The
        // caller must have typed the address checked below.
        const QJsonValue before = demo_read(accounts);
        dialog.show();
        QVERIFY(demo::setAnswerHtml(demo, route));
        // The spy has to exist before the click. wait() counts only signals that come while it is
        // waiting, so the save must finish through the event loop and not within click().
        QSignalSpy finished(&dialog, &Dialog::save_finished);
        dialog.save_button()->click();
        QVERIFY(finished.wait(10000));
        demo::clearAnswerHtml(demo);
        QCOMPARE(told, QStringList{"Fehler: " + kUnexpected});
        QVERIFY(dialog.isVisible());
        // 0 is QDialog::Rejected. An accepted dialog would have 1 here, so together with the
        // visibility this shows that the save didn't close it as a success.
        QCOMPARE(dialog.result(), 0);
        QCOMPARE(dialog.field("email")->text(), QString("proxy@praxis.example"));
        QCOMPARE(demo_read(accounts), before);
    }

    void close_books()
    {
        // Deleting a window sets its entry in the list to null, while the list keeps its length
        // until the clear().
        for (const QPointer<Contacts>& b : std::as_const(books_))
            delete b.data();
        books_.clear();
    }

private Q_SLOTS:
    // start() and stop() run once for the class, init() and cleanup() around every data row. What
    // a row leaves behind in the client or the demo is therefore seen by the next one.
    void initTestCase() { start(); }
    void cleanupTestCase() { stop(); }
    void init() { listen(); }
    // Runs also when a failed check has left the test early, which is why the seam and the modal
    // hook are reset here again. The hook goes before the books: its lambda refers to locals of a
    // test function that has already returned.
    void cleanup()
    {
        demo::clearAnswerHtml(demo);
        dialogs::set_modal_hook(nullptr);
        close_books();
        warn_on_messages();
    }

    // Each window that saves a record: the save's route answers a proxy's
    // page; the window says so, stays open with what was typed, and the
    // demo's record is unchanged.
    void savesKeepTheirInput_data()
    {
        // The first column picks the branch in the test body, the second is the method and a
        // pattern for the path: "PATCH contact/\\d+" fits a PATCH of contact/17. A new window name
        // needs its own branch, or the row ends in the QFAIL.
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("route");
        QTest::newRow("contact dialog") << "contact" << "PATCH contact/\\d+";
        QTest::newRow("new contact") << "new contact" << "POST contact/";
        QTest::newRow("mail account") << "mail account" << "POST settings/usermail/";
        QTest::newRow("exchange account") << "exchange account" << "POST settings/usermail/";
        QTest::newRow("chat templates") << "chat templates" << "POST chatchoose";
    }
    void savesKeepTheirInput()
    {
        // This local string hides the fixture's member of the same name, so the main window is
        // reached here only through open_book().
        QFETCH(QString, window);
        QFETCH(QString, route);
        // Goes through QVariant because QJsonValue::toString() gives an empty string for a number;
        // this way a numeric id becomes text as well.
        const QString me = config::user().value("id").toVariant().toString();
        const QString accounts = "settings/usermail/user/" + me;

        if (window == "contact") {
            Contacts* book = open_book();
            QVERIFY(book);
            QVERIFY(book->list()->count() >= 1);
            book->list()->setCurrentRow(0);
            const qint64 id = book->id_at(0);
            const QJsonObject before = demo_read(QString("cont/%1").arg(id)).toObject();
            // An empty object before and after would compare equal and prove nothing.
            QVERIFY(!before.isEmpty());
            bool kept = false, seam = false;
            QString title;
            // The road through the editor is run inside the hook, while the dialog is alive. The
            // lambda has to return an int, so the QVERIFY macros, which return nothing, can't be
            // used in it: the outcome is carried out in seam, kept and title and checked below.
            dialogs::set_modal_hook([&](QDialog* d) {
                auto* dialog = qobject_cast<ContactDialog*>(d);
                if (!dialog)
                    return int(QDialog::Rejected);
                dialog->show();
                title = dialog->windowTitle();
                qobject_cast<QLineEdit*>(dialog->field("phone"))->setText("0761 9990000");
                seam = demo::setAnswerHtml(demo, route);
                dialog->save_button()->click();
                // Evaluated from left to right: first the save must have ended in time, then the
                // dialog must still be open, not accepted, and hold the typed number.
                kept = QTest::qWaitFor([dialog] { return !dialog->busy(); }, 10000) && dialog->isVisible() && dialog->result() == 0
                    && qobject_cast<QLineEdit*>(dialog->field("phone"))->text() == "0761 9990000";
                demo::clearAnswerHtml(demo);
                return int(QDialog::Rejected);
            });
            book->edit_button()->click();
            // The record for the editor is read on a worker first.
            QTRY_VERIFY_WITH_TIMEOUT(!title.isEmpty() && !book->loading(), 20000);
            // The lambda holds references to locals of this block, so it must not stay installed
            // beyond it.
            dialogs::set_modal_hook(nullptr);
            QVERIFY(seam);
            QVERIFY(kept);
            QCOMPARE(told, QStringList{title + ": Der Kontakt wurde nicht gespeichert:\n" + kUnexpected});
            // The whole record is compared, so a change to any field counts, not only one to the
            // phone number.
            QCOMPARE(demo_read(QString("cont/%1").arg(id)).toObject(), before);
        } else if (window == "new contact") {
            // A new contact has no id to look up, so the size of the list stands for the record: a
            // save that got through would make it one more.
            const int before = int(demo_read("contacts/").toArray().size());
            ContactDialog dialog;
            dialog.show();
            qobject_cast<QLineEdit*>(dialog.field("name"))->setText("Proxy-Praxis");
            qobject_cast<QLineEdit*>(dialog.field("name_praxis"))->setText("Praxis hinter dem Proxy");
            QVERIFY(demo::setAnswerHtml(demo, route));
            dialog.save_button()->click();
            // Waits for both, as the message may come while the dialog is still busy.
            QTRY_VERIFY_WITH_TIMEOUT(!told.isEmpty() && !dialog.busy(), 10000);
            demo::clearAnswerHtml(demo);
            QCOMPARE(told, QStringList{dialog.windowTitle() + ": Der Kontakt wurde nicht gespeichert:\n" + kUnexpected});
            QVERIFY(dialog.isVisible());
            QCOMPARE(qobject_cast<QLineEdit*>(dialog.field("name"))->text(), QString("Proxy-Praxis"));
            QCOMPARE(int(demo_read("contacts/").toArray().size()), before);
        } else if (window == "mail account") {
            mailsettings::MailAccountDialog dialog(nullptr, false, {},
                                                   std::make_shared<mailsettings::ConnectionTestQueue>());
            dialog.field("name")->setText("Proxy-Postfach");
            dialog.field("email")->setText("proxy@praxis.example");
            account_save_is_kept(dialog, route, accounts);
        } else if (window == "exchange account") {
            mailsettings::ExchangeAccountDialog dialog(nullptr, {}, false);
            dialog.field("email")->setText("proxy@praxis.example");
            dialog.field("ews_password")->setText("geheim");
            dialog.field("exchange_url")->setText("http://127.0.0.1:9/EWS/Exchange.asmx");
            dialog.sync_box()->setChecked(false);
            account_save_is_kept(dialog, route, accounts);
        } else if (window == "chat templates") {
            const QJsonValue before = demo_read("chatchoose/");
            chat::ChatChooser chooser;
            chooser.show();
            // The row count below is only meaningful once the templates have arrived.
            QTRY_VERIFY_WITH_TIMEOUT(chooser.loaded(), 10000);
            // The old count is also the index of the row added next: with 3 templates the new one
            // is row 3, and the table then has 4.
            const int rows = chooser.table()->rowCount();
            chooser.add_row();
            chooser.table()->setItem(rows, 0, new QTableWidgetItem("Bitte Rückruf"));
            QVERIFY(demo::setAnswerHtml(demo, route));
            QSignalSpy finished(&chooser, &chat::ChatChooser::save_finished);
            chooser.save();
            QVERIFY(finished.wait(10000));
            demo::clearAnswerHtml(demo);
            // The signal's first argument is the success of the save.
            QCOMPARE(finished.at(0).at(0).toBool(), false);
            QCOMPARE(told, QStringList{"Fehler: Die Chat-Vorlagen konnten nicht gespeichert werden.\n" + kUnexpected});
            QVERIFY(chooser.isVisible());
            QCOMPARE(chooser.table()->rowCount(), rows + 1);
            QCOMPARE(chooser.table()->item(rows, 0)->text(), QString("Bitte Rückruf"));
            QCOMPARE(demo_read("chatchoose/"), before);
        } else {
            QFAIL(qPrintable("no road for " + window));
        }
    }

    // The reading pages: the route answers a proxy's page; the page says the
    // answer was unexpected and keeps what it showed.
    void readsSayUnexpected_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("route");
        // Both inbox rows run the same branch and differ only in which of its requests is spoiled;
        // either one must lead to the same message and status.
        QTest::newRow("internal inbox, own user") << "inbox" << "GET username/.*";
        QTest::newRow("internal inbox, messages") << "inbox" << "GET localmail/.*";
        QTest::newRow("contacts list") << "contacts" << "GET contacts/";
        QTest::newRow("contacts search") << "search" << "GET contactssearch/.*";
        // The optional group fits faxes as well as faxes/count, so the list and the count are both
        // answered by the page.
        QTest::newRow("fax list") << "fax" << "GET faxes(/count)?";
    }
    void readsSayUnexpected()
    {
        QFETCH(QString, page);
        QFETCH(QString, route);
        if (page == "inbox") {
            login_as("arzt");
            show_tab(keys::tab::kEmail);
            mailtab::EmailClientTabUI* tab = nullptr;
            // The assignment sits inside the condition so that each retry asks for the tab object
            // anew until it exists.
            QTRY_VERIFY_WITH_TIMEOUT(
                (tab = qobject_cast<mailtab::EmailClientTabUI*>(window->tab_object(keys::tab::kEmail))) != nullptr, 5000);
            QTRY_VERIFY_WITH_TIMEOUT(tab->tree()->topLevelItemCount() >= 1, 5000);
            // The tree is rebuilt when the accounts come: the node is taken anew.
            const auto open_inbox = [tab] { tab->on_folder_clicked(tab->tree()->topLevelItem(0)->child(0)); };
            // Opened once with the route intact, to have messages in the list. The second opening,
            // with the page on, must leave them there.
            open_inbox();
            QTRY_VERIFY_WITH_TIMEOUT(tab->list()->count() >= 1, 10000);
            const int rows = tab->list()->count();
            QVERIFY(demo::setAnswerHtml(demo, route));
            open_inbox();
            QTRY_COMPARE_WITH_TIMEOUT(tab->status_text(), QString("Fehler beim Laden"), 10000);
            demo::clearAnswerHtml(demo);
            QCOMPARE(told, QStringList{"Fehler: Interne Nachrichten konnten nicht geladen werden:\n\n" + kUnexpected});
            QCOMPARE(tab->list()->count(), rows);
        } else if (page == "contacts" || page == "search") {
            Contacts* book = open_book();
            QVERIFY(book);
            if (page == "search") {
                // A first search that succeeds gives the rows to keep. The later text is one
                // letter longer, so the field really changes and searches again.
                book->search_field()->setText("Kardio");
                QTRY_VERIFY_WITH_TIMEOUT(!book->loading(), 20000);
                QVERIFY(book->failure_text().isEmpty());
            }
            const int rows = book->list()->count();
            QVERIFY(rows >= 1);
            QVERIFY(demo::setAnswerHtml(demo, route));
            if (page == "search")
                book->search_field()->setText("Kardiol");
            else
                book->findChild<QToolButton*>("reloadButton")->click();
            QTRY_VERIFY_WITH_TIMEOUT(!book->loading(), 20000);
            demo::clearAnswerHtml(demo);
            QCOMPARE(book->failure_text(), kUnexpected);
            QCOMPARE(book->list()->count(), rows);
            // The address book reports a failed read in its own failure text, without a message
            // box, unlike the inbox above.
            QVERIFY(told.isEmpty());
        } else if (page == "fax") {
            QVERIFY(show_inbox());
            auto* archive = window->findChild<ArchivTabUI*>();
            QVERIFY(archive);
            archive->show_fax_tab();
            auto* faxes = qobject_cast<fax::FaxTabUI*>(archive->page(ArchivTabUI::Fax));
            QVERIFY(faxes);
            QTRY_VERIFY_WITH_TIMEOUT(faxes->list()->count() >= 1, 5000);
            // A poll still running from the opening of the tab could otherwise emit the signal
            // awaited below with a good answer.
            QTRY_VERIFY_WITH_TIMEOUT(!faxes->polling(), 5000);
            const int rows = faxes->list()->count();
            const int count = faxes->fax_count();
            QVERIFY(demo::setAnswerHtml(demo, route));
            QSignalSpy polled(faxes, &fax::FaxTabUI::polled);
            faxes->check_faxes();
            QVERIFY(polled.wait(10000));
            demo::clearAnswerHtml(demo);
            QCOMPARE(faxes->failure_text(), kUnexpected);
            QCOMPARE(faxes->list()->count(), rows);
            QCOMPARE(faxes->fax_count(), count);
            QVERIFY(faxes->page_box()->count() >= 1);
        }
    }

    // A contact open in an editor, opened again from a second address book:
    // the first editor comes forward, no second one opens.
    void contactOpenedTwice()
    {
        Contacts* first = open_book();
        QVERIFY(first);
        Contacts* second = open_book();
        QVERIFY(second);
        QVERIFY(first != second);
        QList<QDialog*> editors;
        bool forward = false;
        // Called for the first editor, and from within it the second book is worked, so that
        // editor is still open when the same contact is asked for again.
        dialogs::set_modal_hook([&](QDialog* d) {
            editors << d;
            // A second editor is counted and closed at once. Without this it would run the steps
            // below again and click for yet another one.
            if (editors.size() > 1)
                return int(QDialog::Rejected);
            d->show();
            qobject_cast<QLineEdit*>(qobject_cast<ContactDialog*>(d)->field("phone"))->setText("0761 1234");
            // Takes the focus away from the first editor; only then does its being active at the
            // end show that it was brought forward.
            second->activateWindow();
            second->list()->setCurrentRow(0);
            second->edit_button()->click();
            forward = editors.size() == 1 && d->isVisible() && QTest::qWaitForWindowActive(d, 2000);
            return int(QDialog::Rejected);
        });
        first->list()->setCurrentRow(0);
        first->edit_button()->click();
        // The record for the editor is read on a worker first.
        QTRY_VERIFY_WITH_TIMEOUT(!editors.isEmpty() && !first->loading() && !second->loading(), 20000);
        dialogs::set_modal_hook(nullptr);
        QCOMPARE(editors.size(), 1);
        QVERIFY(forward);
        QVERIFY(told.isEmpty());
    }
};

QTEST_MAIN(TestRoadProxyComm)
#include "test_road_proxy_comm.moc"
