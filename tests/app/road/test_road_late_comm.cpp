// Roads of the communication, archive and forms windows over the assembled
// client against the demo, with the demo storing a write and then answering
// only after the client's time-out or dropping the connection: the demo
// holds the record or message once, the window says the truth (saved,
// created, possibly sent and where to look), and it took input while it
// waited.

#include "tests/app/road/road_fixture.h"
#include "tests/support/loop_probe.h"

#include "administration/practice_pages/practice_pages.h"
#include "administration/settings/settings_dialog.h"
#include "archive/inbox/metadata_sidebar.h"
#include "archive/viewer/fileviewer.h"
#include "communication/compose/patient_assign_dialog.h"
#include "communication/contacts/contact_dialog.h"
#include "communication/contacts/contacts_window.h"
#include "communication/fax/fax_api.h"
#include "communication/fax/fax_send_dialog.h"
#include "communication/mailsettings/mail_settings_ui.h"
#include "communication/online/online_api.h"
#include "communication/online/online_reply_dialog.h"
#include "communication/mailtab/email_tab.h"
#include "communication/send/email_send.h"
#include "communication/send/mail_send.h"
#include "communication/send/send_rules.h"
#include "communication/send/sms_send.h"
#include "core/clock.h"
#include "core/edit/record_edit.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/registry.h"
#include "core/ui/dialogs.h"
#include "core/viewer_open.h"
#include "forms/editor/form_editor.h"
#include "tools/demo_server/demo_writeseam.h"

#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QTreeWidget>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <memory>

using namespace quendal;

namespace {

using demo::LateMode;

// The client gives up after this; the demo answers late after it.
constexpr int kClientTimeoutMs = 1500;
constexpr int kLateSeconds = 4;

using test::LoopProbe;

QJsonArray demo_list(const QString& endpoint)
{
    servcon::invalidate_cache();
    return servcon::send_request("GET", endpoint).value.toArray();
}

int count_where(const QJsonArray& list, const QString& key, const QString& value)
{
    int n = 0;
    for (const QJsonValue& v : list)
        n += v.toObject().value(key).toString() == value;
    return n;
}

} // namespace

Q_DECLARE_METATYPE(quendal::demo::LateMode)

class TestRoadLateComm : public road::RoadFixture {
    Q_OBJECT

    QStringList told; // "title: text" of every message box

    void listen()
    {
        told.clear();
        msg::set_hook([this](const msg::Request& r) {
            told << r.title + ": " + r.text;
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
    }

    void modes()
    {
        QTest::addColumn<LateMode>("mode");
        QTest::newRow("answered after the time-out") << LateMode::Late;
        QTest::newRow("connection dropped") << LateMode::Drop;
    }

    // Runs `drive` on the page `key` of the settings dialog the menu opens.
    void in_settings(const QString& key, const std::function<void(QWidget*)>& drive)
    {
        QAction* entry = road::menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        bool reached = false;
        QTimer::singleShot(0, this, [&] {
            auto* dialog = road::wait_top_level<CustomDialog>();
            if (!dialog)
                return;
            QPointer<CustomDialog> guard(dialog);
            if (QPushButton* b = dialog->menu_button(key)) {
                b->click();
                if (QWidget* page = dialog->built(key)) {
                    reached = true;
                    drive(page);
                }
            }
            if (guard && guard->isVisible())
                guard->reject();
        });
        entry->trigger();
        QVERIFY2(reached, qPrintable(key));
    }

    // A contact stored on the demo for a row to change.
    QJsonObject stored_contact(const QString& name)
    {
        servcon::invalidate_cache();
        return servcon::send_request("POST", "contact/", QJsonObject{{"name", name}, {"prename", "Eva"}})
            .expect(servcon::Expect::Object)
            .object();
    }

    QJsonObject stored_document(const QString& file)
    {
        servcon::invalidate_cache();
        return servcon::send_request("GET", "fileinfo/" + file).expect(servcon::Expect::Object).object();
    }

private Q_SLOTS:
    void initTestCase()
    {
        start();
        set_interval_override("servcon.REQUEST_TIMEOUT", kClientTimeoutMs);
        set_interval_override(online::kReplyTimeout, kClientTimeoutMs);
        set_interval_override(fax::kSendTimeout, kClientTimeoutMs);
    }
    void cleanupTestCase() { stop(); }
    void init() { listen(); }
    void cleanup()
    {
        demo::clearLateAnswers(demo);
        road::warn_on_messages();
    }

    // Internal mail: a post without answer is looked for among the sender's
    // sent messages. Stored: sent, the window closes, one message. Never
    // arrived: the window stays with the message and says it was not sent;
    // sending again stores it once.
    void internalMail_data()
    {
        modes();
        QTest::newRow("reset before the server") << LateMode::Reset;
    }
    void internalMail()
    {
        QFETCH(LateMode, mode);
        const QString subject = QStringLiteral("Rückruf %1").arg(int(mode));
        QVERIFY(demo::setLateAnswers(demo, "POST localmail", mode, kLateSeconds));
        const int before = demo.requestsTo("POST", "/localmail").size();
        QPointer<send::MailSend> w = new send::MailSend(); // deletes itself on closing
        // A window still holding typed text asks before it closes: the test ends it.
        const auto end_window = qScopeGuard([&w] { delete w.data(); });
        w->show();
        QTRY_VERIFY_WITH_TIMEOUT(w->ready(), 10000);
        w->to_field()->setText("mfa");
        w->subject_field()->setText(subject);
        w->message_field()->setPlainText("Bitte Frau Müller zurückrufen.");
        LoopProbe probe;
        QSignalSpy done(w, &send::MailSend::sendFinished);
        w->send_button()->click();
        w->send_button()->click(); // a second click sends nothing
        QVERIFY(done.wait(30000));
        QVERIFY(mode != LateMode::Late || probe.ticks > 5); // the wait let the loop run
        QCOMPARE(demo.requestsTo("POST", "/localmail").size(), before + 1);
        const auto stored = [&] {
            login_as("mfa");
            const int n = count_where(demo_list("localmail/4"), "subject", subject);
            login_as("arzt");
            return n;
        };
        if (mode != LateMode::Reset) {
            QTRY_VERIFY_WITH_TIMEOUT(!w || !w->isVisible(), 10000);
            QVERIFY2(told.isEmpty(), qPrintable(told.join(" | ")));
            if (mode == LateMode::Late)
                QTest::qWait(kLateSeconds * 1000); // the late answer changes nothing
            QCOMPARE(stored(), 1);
            return;
        }
        QCOMPARE(told, QStringList{"Formularfehler: Fehler: \n" + send::not_delivered_text()});
        QVERIFY(w->isVisible());
        QCOMPARE(w->subject_field()->text(), subject);
        QCOMPARE(stored(), 0);
        demo::clearLateAnswers(demo);
        QVERIFY(w->send_button()->isEnabled());
        w->send_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!w || !w->isVisible(), 10000);
        QCOMPARE(stored(), 1);
    }

    // The online reply: the patient has it once; the dialog sends to
    // "Bisher geantwortet", shows the reply there and offers the same text
    // no second time.
    void onlineReply_data() { modes(); }
    void onlineReply()
    {
        QFETCH(LateMode, mode);
        const QString text = QStringLiteral("Ihr Befund ist da, bitte rufen Sie an (%1).").arg(int(mode));
        QVERIFY(demo::setLateAnswers(demo, "POST online-requests/71/reply", mode, kLateSeconds));
        std::unique_ptr<QWidget> w(Registry::instance().create(Host::Window, keys::window::kOnlineReply, window,
                                                               {{keys::arg::kTaskId, QVariant::fromValue<qint64>(503)}}));
        auto* dialog = qobject_cast<OnlineReplyDialog*>(w.get());
        QVERIFY(dialog);
        dialog->show();
        QTRY_VERIFY_WITH_TIMEOUT(dialog->loaded(), 10000);
        const int before = demo.requestsTo("POST", "/online-requests/71/reply").size();
        dialog->text_field()->setPlainText(text);
        LoopProbe probe;
        QSignalSpy finished(dialog, &OnlineReplyDialog::send_finished);
        dialog->send_button()->click();
        dialog->send(); // a second send meanwhile sends nothing
        QVERIFY(finished.wait(30000));
        QVERIFY(mode == LateMode::Drop || probe.ticks > 5); // the wait let the loop run
        QCOMPARE(told, QStringList{"Antwort an Patient: " + edit::maybe_sent_text("Bisher geantwortet")});
        QVERIFY(dialog->isVisible());
        QVERIFY(!dialog->send_button()->isEnabled());
        QVERIFY(dialog->replies_label());
        QVERIFY(dialog->replies_label()->text().contains(text));
        demo::clearLateAnswers(demo);
        QCOMPARE(demo.requestsTo("POST", "/online-requests/71/reply").size(), before + 1);
        servcon::invalidate_cache();
        const QJsonArray replies = servcon::send_request("GET", "online-requests/by-task/503")
                                       .value.toObject()
                                       .value("request")
                                       .toObject()
                                       .value("replies")
                                       .toArray();
        QCOMPARE(count_where(replies, "text", text), 1);
        dialog->text_field()->setPlainText(text + " Danke."); // changed input may go out
        QVERIFY(dialog->send_button()->isEnabled());
    }

    // A new contact: found in the address book after the lost answer, it
    // counts as created, once.
    void newContact_data() { modes(); }
    void newContact()
    {
        QFETCH(LateMode, mode);
        const QString name = QStringLiteral("Spätantwort %1").arg(int(mode));
        QVERIFY(demo::setLateAnswers(demo, "POST contact/", mode, kLateSeconds));
        ContactDialog d(window, QJsonObject());
        d.show();
        qobject_cast<QLineEdit*>(d.field("name"))->setText(name);
        LoopProbe probe;
        QSignalSpy saved(&d, &ContactDialog::saved);
        d.save_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 1, 30000);
        QVERIFY(mode == LateMode::Drop || probe.ticks > 5); // the wait let the loop run
        QCOMPARE(told, QStringList());
        demo::clearLateAnswers(demo);
        QCOMPARE(count_where(demo_list("contacts/"), "name", name), 1);
    }

    // A contact's edit: read again, the contact holds the new values, so it
    // counts as saved and the dialog closes; the PATCH went once.
    void contactEdit_data() { modes(); }
    void contactEdit()
    {
        QFETCH(LateMode, mode);
        const QJsonObject stored = stored_contact(QStringLiteral("Bearbeitet %1").arg(int(mode)));
        QVERIFY(!stored.isEmpty());
        const QString id = QString::number(stored.value("id").toInteger());
        const QString phone = QStringLiteral("0761 44%1").arg(int(mode));
        QVERIFY(demo::setLateAnswers(demo, "PATCH contact/[0-9]+", mode, kLateSeconds));
        const int before = demo.requestsTo("PATCH", "/contact/" + id).size();
        ContactDialog d(window, stored);
        d.show();
        qobject_cast<QLineEdit*>(d.field("phone"))->setText(phone);
        LoopProbe probe;
        QSignalSpy saved(&d, &ContactDialog::saved);
        d.save_button()->click();
        d.save(); // a second save meanwhile sends nothing
        QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 1, 30000);
        QVERIFY(mode == LateMode::Drop || probe.ticks > 5); // the wait let the loop run
        QCOMPARE(told, QStringList());
        QVERIFY(!d.isVisible());
        demo::clearLateAnswers(demo);
        QCOMPARE(demo.requestsTo("PATCH", "/contact/" + id).size(), before + 1);
        const QJsonArray book = demo_list("contacts/");
        QCOMPARE(count_where(book, "name", stored.value("name").toString()), 1);
        servcon::invalidate_cache();
        QCOMPARE(servcon::send_request("GET", "cont/" + id).expect(servcon::Expect::Object).object().value("phone").toString(),
                 phone);
    }

    // A contact's delete in the address book: found gone by the list read
    // again, it counts as deleted without a word; the DELETE went once.
    void contactDelete_data() { modes(); }
    void contactDelete()
    {
        QFETCH(LateMode, mode);
        const QString name = QStringLiteral("Zu löschen %1").arg(int(mode));
        const QJsonObject stored = stored_contact(name);
        QVERIFY(!stored.isEmpty());
        const QString id = QString::number(stored.value("id").toInteger());
        std::unique_ptr<QWidget> w(Registry::instance().create(Host::Window, keys::window::kContacts, window, {}));
        auto* book = qobject_cast<Contacts*>(w.get());
        QVERIFY(book);
        book->show();
        QTRY_VERIFY_WITH_TIMEOUT(!book->loading(), 20000); // the list is read on a worker
        int row = -1;
        for (int i = 0; i < book->list()->count(); ++i)
            if (book->id_at(i) == stored.value("id").toInteger())
                row = i;
        QVERIFY(row >= 0);
        book->list()->setCurrentRow(row);
        QVERIFY(demo::setLateAnswers(demo, "DELETE contact/[0-9]+", mode, kLateSeconds));
        const int before = demo.requestsTo("DELETE", "/contact/" + id).size();
        LoopProbe probe;
        book->delete_button()->click();
        book->delete_current(); // a second delete meanwhile sends nothing
        QVERIFY(!book->delete_button()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(book->delete_button()->isEnabled(), 30000);
        QVERIFY(mode == LateMode::Drop || probe.ticks > 5); // the wait let the loop run
        QCOMPARE(told, QStringList{"Löschen: Sind Sie sicher, dass Sie den User löschen möchen?"});
        demo::clearLateAnswers(demo);
        QCOMPARE(demo.requestsTo("DELETE", "/contact/" + id).size(), before + 1);
        QCOMPARE(count_where(demo_list("contacts/"), "name", name), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!book->loading(), 20000);
        for (int i = 0; i < book->list()->count(); ++i)
            QVERIFY(book->id_at(i) != stored.value("id").toInteger());
    }

    // A mail account's delete on its settings page: found gone by the account
    // list read again, it counts as deleted; the DELETE went once, and the
    // page took input while it waited.
    void mailAccountDelete_data() { modes(); }
    void mailAccountDelete()
    {
        QFETCH(LateMode, mode);
        const QString name = QStringLiteral("Altes Postfach %1").arg(int(mode));
        servcon::invalidate_cache();
        const QJsonObject stored =
            servcon::send_request("POST", "settings/usermail/",
                                  QJsonObject{{"name", name}, {"email", "alt@praxis.example"}, {"userid", config::user().value("id")}})
                .expect(servcon::Expect::Object)
                .object();
        QVERIFY(!stored.isEmpty());
        const QString path = "/settings/usermail/" + QString::number(stored.value("id").toInteger());
        QStringList cards;
        dialogs::set_modal_hook([&cards](QDialog* d) -> int {
            if (auto* card = qobject_cast<SettingsMessageCard*>(d)) {
                cards << card->title_text() + ": " + card->message_text();
                return QDialog::Accepted;
            }
            return QDialog::Rejected;
        });
        int before = 0, ticks = 0;
        bool listed = false, ended = false, gone = false;
        in_settings(keys::settings::kUserMail, [&](QWidget* page) {
            auto* ui = page->findChild<mailsettings::MailSettingsUI*>();
            if (!ui || !QTest::qWaitFor([ui] { return !ui->busy(); }, 10000))
                return;
            QPushButton* remove = nullptr;
            for (int i = 0; i < ui->list()->count(); ++i)
                if (QWidget* card = ui->list()->itemWidget(ui->list()->item(i)))
                    if (card->findChild<QLabel*>("cardName")->text() == name)
                        remove = card->findChild<QPushButton*>("cardDelete");
            listed = remove != nullptr;
            if (!remove)
                return;
            demo::setLateAnswers(demo, "DELETE settings/usermail/[0-9]+", mode, kLateSeconds);
            before = demo.requestsTo("DELETE", path).size();
            LoopProbe probe;
            remove->click();
            ui->delete_account(stored); // a second delete meanwhile sends nothing
            ended = QTest::qWaitFor([ui] { return !ui->busy(); }, 30000);
            ticks = probe.ticks;
            gone = true;
            for (const QJsonValue& v : ui->accounts())
                gone = gone && v.toObject().value("name").toString() != name;
        });
        dialogs::set_modal_hook(nullptr);
        demo::clearLateAnswers(demo);
        QVERIFY(listed);
        QVERIFY(ended);
        QVERIFY(mode == LateMode::Drop || ticks > 5); // the wait let the loop run
        QCOMPARE(told, QStringList{"Löschen: Konto wirklich löschen?"});
        QCOMPARE(cards, QStringList{"Erfolg: Gelöscht!"});
        QCOMPARE(demo.requestsTo("DELETE", path).size(), before + 1);
        QVERIFY(gone);
        QCOMPARE(count_where(demo_list("settings/usermail/user/" + config::user().value("id").toVariant().toString()),
                             "name", name),
                 0);
    }

    // A new form: stored once and counted as saved on the server.
    void newForm_data() { modes(); }
    void newForm()
    {
        QFETCH(LateMode, mode);
        const QString title = QStringLiteral("Spätantwort-Bogen %1").arg(int(mode));
        QVERIFY(demo::setLateAnswers(demo, "POST forms/", mode, kLateSeconds));
        forms::FormEditorWindow editor(nullptr, QJsonObject{{"title", title}, {"fields", QJsonArray()}}, {}, QJsonValue(),
                                       true);
        QTRY_VERIFY_WITH_TIMEOUT(!editor.loading(), 10000);
        LoopProbe probe;
        QSignalSpy done(&editor, &forms::FormEditorWindow::save_finished);
        editor.save_form();
        editor.save_form(); // Ctrl+S again meanwhile sends nothing
        QVERIFY(done.wait(30000));
        QVERIFY(mode == LateMode::Drop || probe.ticks > 5); // the wait let the loop run
        QCOMPARE(done.first().first().toBool(), true);
        QCOMPARE(told, QStringList());
        demo::clearLateAnswers(demo);
        QCOMPARE(count_where(demo_list("forms/"), "title", title), 1);
        QCOMPARE(demo.requestsTo("POST", "/forms/").size() >= 1, true);
    }

    // The document sidebar's save: the record read again holds the change,
    // so it is saved and the tab closes; the window took input meanwhile.
    void sidebarSave_data() { modes(); }
    void sidebarSave()
    {
        QFETCH(LateMode, mode);
        const QString file = mode == LateMode::Late ? QStringLiteral("scan_20250120_090204.pdf")
                                                    : QStringLiteral("fax_20250120_081530.pdf");
        viewer::open_document(file, file, false);
        fileviewer::PdfViewer* viewer = nullptr;
        QVERIFY(QTest::qWaitFor(
            [&] {
                viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg());
                return viewer && viewer->index_of_file(file) >= 0;
            },
            10000));
        fileviewer::DocumentTab* tab = viewer->document_tab(viewer->index_of_file(file));
        auto* bar = tab ? qobject_cast<SidebarScrollArea*>(tab->sidebar()) : nullptr;
        QVERIFY(bar);
        const QString remark = QStringLiteral("Befund besprochen (%1)").arg(int(mode));
        bar->remarks_field()->setPlainText(remark);
        QVERIFY(demo::setLateAnswers(demo, "PATCH patfile/.*", mode, kLateSeconds));
        const int before = demo.requestsTo("PATCH", "/patfile/" + file).size();
        LoopProbe probe;
        QSignalSpy done(bar, &SidebarScrollArea::save_finished);
        bar->save_button()->click();
        QVERIFY(!bar->save_button()->isEnabled());
        QVERIFY(done.wait(30000));
        QVERIFY(mode == LateMode::Drop || probe.ticks > 5); // the wait let the loop run
        QCOMPARE(done.first().first().toBool(), true);
        QCOMPARE(told, QStringList());
        demo::clearLateAnswers(demo);
        QCOMPARE(demo.requestsTo("PATCH", "/patfile/" + file).size(), before + 1);
        QCOMPARE(stored_document(file).value("desc").toString(), remark);
    }
    // An SMS: the demo got it once; the window says it may have gone out,
    // keeps the text and took input while it waited.
    void sms_data() { modes(); }
    void sms()
    {
        QFETCH(LateMode, mode);
        QVERIFY(demo::setLateAnswers(demo, "POST proxy/sms", mode, kLateSeconds));
        const int before = demo.requestsTo("POST", "/proxy/sms").size();
        QPointer<send::SMSSend> w = new send::SMSSend();
        // A window still holding typed text asks before it closes: the test ends it.
        const auto end_window = qScopeGuard([&w] { delete w.data(); });
        w->setAttribute(Qt::WA_DeleteOnClose);
        w->show();
        QTRY_VERIFY_WITH_TIMEOUT(w->route_label()->text().startsWith("Versand über"), 10000);
        w->to_field()->setText("0170 7654321");
        w->message_field()->setPlainText("Ihr Rezept liegt bereit.");
        LoopProbe probe;
        QSignalSpy done(w, &send::SMSSend::sendFinished);
        w->send_button()->click();
        QVERIFY(!w->send_button()->isEnabled());
        w->send_button()->click(); // a second click sends nothing
        QVERIFY(done.wait(30000));
        QVERIFY(mode == LateMode::Drop || probe.ticks > 5); // the wait let the loop run
        QCOMPARE(told, QStringList{"Fehler: " + send::maybe_delivered_text()});
        QVERIFY(w->isVisible());
        QCOMPARE(w->message_field()->toPlainText(), QString("Ihr Rezept liegt bereit."));
        QVERIFY(!w->send_button()->isEnabled());
        QCOMPARE(demo.requestsTo("POST", "/proxy/sms").size(), before + 1);
        w->close();
    }

    // A fax: queued once; the dialog says to look in the Ausgang and does
    // not offer the same send again.
    void faxSend_data() { modes(); }
    void faxSend()
    {
        QFETCH(LateMode, mode);
        const QString recipient = QStringLiteral("Kardiologie Dr. Lorenz (%1)").arg(int(mode));
        QVERIFY(demo::setLateAnswers(demo, "POST faxes/send", mode, kLateSeconds));
        const int before = demo.requestsTo("POST", "/faxes/send").size();
        QVariantMap args;
        args.insert(QString(keys::arg::kFile), QStringLiteral("1001_20241212_arztbrief_kardiologie.pdf"));
        args.insert(QString(keys::arg::kPatnum), 1001);
        std::unique_ptr<QWidget> w(Registry::instance().create(Host::Window, keys::window::kFaxSend, window, args));
        auto* dialog = qobject_cast<fax::FaxSendDialog*>(w.get());
        QVERIFY(dialog);
        dialog->show();
        QTRY_VERIFY_WITH_TIMEOUT(dialog->status_line()->text().startsWith("Faxdienst bereit"), 10000);
        dialog->number_field()->setText("0761 5552011");
        dialog->name_field()->setText(recipient);
        LoopProbe probe;
        QSignalSpy done(dialog, &fax::FaxSendDialog::sendAnswered);
        dialog->send_button()->click();
        dialog->send(); // a second send meanwhile sends nothing
        QVERIFY(done.wait(30000));
        QVERIFY(mode == LateMode::Drop || probe.ticks > 5); // the wait let the loop run
        QCOMPARE(told, QStringList{"Fax: Der Server hat nicht geantwortet. Das Fax ist möglicherweise schon verschickt worden. "
                                               "Bitte sehen Sie unter „Ausgang“ nach, bevor Sie es noch einmal senden."});
        QVERIFY(dialog->isVisible());
        QVERIFY(!dialog->send_button()->isEnabled());
        demo::clearLateAnswers(demo);
        QCOMPARE(demo.requestsTo("POST", "/faxes/send").size(), before + 1);
        QCOMPARE(count_where(demo_list("faxes?direction=outbound"), "recipient", recipient), 1);
        dialog->number_field()->setText("0761 5552012"); // changed input may go out
        QVERIFY(dialog->send_button()->isEnabled());
    }

    // An e-mail through the practice server's relay: sent once, told that it
    // may have gone out, not offered again.
    void relayMail_data() { modes(); }
    void relayMail()
    {
        QFETCH(LateMode, mode);
        QVERIFY(demo::setLateAnswers(demo, "POST email/email", mode, kLateSeconds));
        const int before = demo.requestsTo("POST", "/email/email").size();
        QPointer<send::EmailSend> w = new send::EmailSend("anna.mueller@mail.example");
        // A window still holding typed text asks before it closes: the test ends it.
        const auto end_window = qScopeGuard([&w] { delete w.data(); });
        w->setAttribute(Qt::WA_DeleteOnClose);
        w->show();
        QTRY_VERIFY_WITH_TIMEOUT(w->ready(), 10000);
        w->subject_field()->setText("Ihr Termin");
        w->message_field()->setPlainText("Guten Tag, Ihr Termin ist bestätigt.");
        LoopProbe probe;
        QSignalSpy done(w, &send::EmailSend::sendFinished);
        w->send_button()->click();
        w->send_button()->click(); // a second click sends nothing
        QVERIFY(done.wait(30000));
        QVERIFY(mode == LateMode::Drop || probe.ticks > 5); // the wait let the loop run
        QCOMPARE(told, QStringList{"Fehler: " + send::maybe_delivered_text()});
        QVERIFY(w && w->isVisible());
        QVERIFY(!w->send_button()->isEnabled());
        QCOMPARE(demo.requestsTo("POST", "/email/email").size(), before + 1);
        w->close();
    }

    // The form editor's save of a stored form: read again, the form holds
    // the change, so it counts as saved; the PATCH went once.
    void formEdit_data() { modes(); }
    void formEdit()
    {
        QFETCH(LateMode, mode);
        const QJsonArray forms = demo_list("forms/");
        QVERIFY(!forms.isEmpty());
        const QJsonObject stored = forms.first().toObject();
        const QString id = QString::number(stored.value("id").toInteger());
        servcon::invalidate_cache();
        const QJsonObject form = servcon::send_request("GET", "forms/" + id).expect(servcon::Expect::Object).object();
        QVERIFY(!form.isEmpty());
        const QString title = QStringLiteral("Anamnesebogen (%1)").arg(int(mode));
        forms::FormEditorWindow editor(nullptr, form, {}, stored.value("id"), true);
        QTRY_VERIFY_WITH_TIMEOUT(!editor.loading(), 10000);
        editor.current_form().insert("title", title);
        QVERIFY(demo::setLateAnswers(demo, "PATCH forms/[0-9]+", mode, kLateSeconds));
        const int before = demo.requestsTo("PATCH", "/forms/" + id).size();
        LoopProbe probe;
        QSignalSpy done(&editor, &forms::FormEditorWindow::save_finished);
        editor.save_form();
        editor.save_form(); // Ctrl+S again meanwhile sends nothing
        QVERIFY(done.wait(30000));
        QVERIFY(mode == LateMode::Drop || probe.ticks > 5); // the wait let the loop run
        QCOMPARE(done.first().first().toBool(), true);
        QCOMPARE(told, QStringList());
        demo::clearLateAnswers(demo);
        QCOMPARE(demo.requestsTo("PATCH", "/forms/" + id).size(), before + 1);
        servcon::invalidate_cache();
        QCOMPARE(servcon::send_request("GET", "forms/" + id).expect(servcon::Expect::Object).object().value("title").toString(),
                 title);
    }

    // Settings → Praxis: the record read again holds the change, so the
    // page says it was saved and closes the dialog.
    void practicePage_data() { modes(); }
    void practicePage()
    {
        QFETCH(LateMode, mode);
        const QString name = QStringLiteral("Hausarztpraxis am Lindenhof (%1)").arg(int(mode));
        QStringList cards;
        dialogs::set_modal_hook([&cards](QDialog* d) -> int {
            if (auto* card = qobject_cast<SettingsMessageCard*>(d)) {
                cards << card->title_text() + ": " + card->message_text();
                return QDialog::Accepted;
            }
            return QDialog::Rejected;
        });
        login_as("admin");
        int before = 0;
        int ticks = 0;
        bool finished = false, saved = false;
        in_settings(keys::settings::kPraxis, [&](QWidget* w) {
            auto* page = qobject_cast<PracticeSettingsPage*>(w);
            if (!page)
                page = w->findChild<PracticeSettingsPage*>();
            if (!page || !QTest::qWaitFor([page] { return page->loaded(); }, 10000))
                return;
            QSignalSpy done(page, &PracticeSettingsPage::save_finished);
            page->field("name")->setText(name);
            demo::setLateAnswers(demo, "PATCH settings/praxis/1", mode, kLateSeconds);
            before = demo.requestsTo("PATCH", "/settings/praxis/1").size();
            LoopProbe probe;
            page->praxisupdate();
            page->praxisupdate(); // a second click sends nothing
            finished = done.wait(30000);
            ticks = probe.ticks;
            saved = finished && done.first().first().toBool();
        });
        dialogs::set_modal_hook(nullptr);
        demo::clearLateAnswers(demo);
        QVERIFY(finished);
        QVERIFY(saved);
        QVERIFY(mode == LateMode::Drop || ticks > 5); // the wait let the loop run
        QCOMPARE(cards, QStringList{"Erfolg: Praxisdaten erfolgreich gespeichert!"});
        QCOMPARE(told, QStringList());
        QCOMPARE(demo.requestsTo("PATCH", "/settings/praxis/1").size(), before + 1);
        servcon::invalidate_cache();
        QCOMPARE(servcon::send_request("GET", "settings/praxis/1").expect(servcon::Expect::Object).object().value("name").toString(),
                 name);
        login_as("arzt");
    }
    // Filing an internal message to a patient: found among the patient's
    // filed mails after the lost answer, it counts as filed, once.
    void fileToPatient_data() { modes(); }
    void fileToPatient()
    {
        QFETCH(LateMode, mode);
        show_tab(keys::tab::kEmail);
        mailtab::EmailClientTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<mailtab::EmailClientTabUI*>(window->tab_object(keys::tab::kEmail)))
                                     != nullptr,
                                 5000);
        QTRY_VERIFY_WITH_TIMEOUT(tab->tree()->topLevelItemCount() >= 1, 5000);
        tab->on_folder_clicked(tab->tree()->topLevelItem(0)->child(0));
        QTRY_VERIFY_WITH_TIMEOUT(tab->list()->count() >= 2, 10000);
        // Each row files another message: each is filed once.
        tab->show_email_details(tab->list()->item(mode == LateMode::Late ? 0 : 1));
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
        QVERIFY(demo::setLateAnswers(demo, "POST patient/1001/emails", mode, kLateSeconds));
        const int before = demo.requestsTo("POST", "/patient/1001/emails").size();
        LoopProbe probe;
        tab->assign_to_patient();
        tab->assign_to_patient(); // meanwhile: nothing goes out
        QTRY_VERIFY_WITH_TIMEOUT(told.size() >= 2, 30000);
        dialogs::set_modal_hook({});
        QVERIFY(mode == LateMode::Drop || probe.ticks > 5); // the wait let the loop run
        QCOMPARE(told.first(), QString("Hinweis: Die vorige Zuordnung läuft noch. Bitte warten Sie ihre Antwort ab."));
        QCOMPARE(told.last(), QString("Erfolg: E-Mail wurde Patient 1001 zugeordnet und kann jetzt im Patienten-Tab unter "
                                      "E-Mails eingesehen werden."));
        demo::clearLateAnswers(demo);
        QCOMPARE(demo.requestsTo("POST", "/patient/1001/emails").size(), before + 1);
        const QString email_id = demo.requestsTo("POST", "/patient/1001/emails").last().jsonObject().value("email_id").toString();
        QCOMPARE(count_where(demo_list("patient/1001/emails"), "email_id", email_id), 1);
    }
};

QTEST_MAIN(TestRoadLateComm)
#include "test_road_late_comm.moc"
