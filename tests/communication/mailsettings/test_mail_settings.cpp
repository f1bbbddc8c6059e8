// The mail account pages and dialogs against the fake server (records kept
// in memory, every body captured), the scripted IMAP server for the folder
// choice and the fake EWS for the Exchange dialog.
#include "communication/mail/mail_events.h"
#include "communication/mailsettings/connection_test.h"
#include "communication/mailsettings/exchange_account_dialog.h"
#include "communication/mailsettings/mail_account_dialog.h"
#include "communication/mailsettings/mail_settings_ui.h"
#include "core/clock.h"
#include "core/edit/delete_once.h"
#include "core/edit/record_edit.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "tests/support/loop_probe.h"
#include "tests/support/fake_ews.h"
#include "tests/support/fake_settings_host.h"
#include "tests/support/fakeserver.h"
#include "tests/support/held_port.h"
#include "tests/support/scripted_imap.h"

#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMutex>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <atomic>

using namespace quendal;
using namespace quendal::mailsettings;
using quendal::test::FakeEws;
using quendal::test::FakeServer;
using quendal::test::HeldPort;
using quendal::test::FakeSettingsHost;
using quendal::test::RecordedRequest;
using quendal::test::Reply;
using quendal::test::ScriptedImapServer;

namespace {

// The server's account lists, changed by the POST, PATCH and DELETE routes.
struct Store {
    // Taken by each route handler that touches the lists, and by test code that may run beside
    // one. QMutex is not recursive, so code that holds it must not call a helper that locks it
    // again.
    QMutex lock;
    QJsonArray personal, practice;
    // Raised before use, so the first account created gets 101, clear of the small ids the tests
    // store themselves. init does not reset it; the ids go on rising from test to test.
    int next_id = 100;
    // kind is the path segment of the route. Anything but "usermail" gives the practice list. The
    // result is a reference into the store, so the lock has to be held for as long as it is used
    // and not just for the call.
    QJsonArray& of(const QString& kind) { return kind == "usermail" ? personal : practice; }
};

// Reads the names in list order. Each row must carry a card widget with a "cardName" label, since
// neither lookup is checked for null.
QStringList card_names(QListWidget* list)
{
    QStringList names;
    for (int i = 0; i < list->count(); ++i)
        names << list->itemWidget(list->item(i))->findChild<QLabel*>("cardName")->text();
    return names;
}

QWidget* card_at(QListWidget* list, int i)
{
    return list->itemWidget(list->item(i));
}

// The keys are object names, looked up first as line edits and then as combo boxes. The map is
// walked in key order and not as written, so "imap_encryption" is set before "imap_port". An
// unknown key gives a warning and the test goes on.
void fill(QDialog* d, const QMap<QString, QString>& values)
{
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (auto* e = d->findChild<QLineEdit*>(it.key()))
            e->setText(it.value());
        else if (auto* c = d->findChild<QComboBox*>(it.key()))
            c->setCurrentText(it.value());
        else
            qWarning("no field %s", qPrintable(it.key()));
    }
}

// Finds a button by its exact caption, for those without an accessor, such as "Abbrechen". Returns
// null if no button has that text.
QPushButton* button_of(QDialog* d, const QString& text)
{
    for (QPushButton* b : d->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// The two dialog classes are tried in turn, because a modal hook hands over a plain QDialog. d
// must be one of the two: the second cast is used without a check.
QPushButton* save_button_of(QDialog* d)
{
    if (auto* mail = qobject_cast<MailAccountDialog*>(d))
        return mail->save_button();
    return qobject_cast<ExchangeAccountDialog*>(d)->save_button();
}

// Presses "Speichern" and waits until the save ended (it runs on a worker).
void press_save(QDialog* d)
{
    // The signal is named by string because d is a plain QDialog here; Qt then looks it up on the
    // object's real class. The spy has to exist before the click.
    QSignalSpy finished(d, SIGNAL(save_finished()));
    save_button_of(d)->click();
    // wait runs the event loop, which lets the worker's result reach the dialog. It counts signals
    // that arrive during the wait, so this relies on the save ending after click returned.
    if (!finished.wait(30000))
        qWarning("the save did not end");
}

using test::LoopProbe;

// A missing field and null are the same.
QJsonValue held(const QJsonObject& record, const QString& key)
{
    // value() of a missing key is Undefined, which does not compare equal to null. The default
    // QJsonValue is null, so both cases come out the same.
    return record.contains(key) ? record.value(key) : QJsonValue();
}

// The default text is a null string and matches any text under that title. An empty but non-null
// string matches just a message whose text is empty.
bool has_message(const FakeSettingsHost& host, const QString& title, const QString& text = {})
{
    for (const auto& m : host.messages)
        if (m.title == title && (text.isNull() || m.text == text))
            return true;
    return false;
}

} // namespace

// Drives the account pages and dialogs as a user would and checks the cards shown, the messages
// given and the requests sent. init puts fresh routes, empty lists and a new host in place for
// each test, and page() builds a page and waits for its first read. Dialogs do not block: the
// modal hook receives each one, fills and saves it, and returns its result. Afterwards settled()
// waits for the page's follow-up read before the cards are compared.
class TestMailSettings : public QObject {
    Q_OBJECT

    FakeServer server;
    FakeEws ews;
    Store store;
    QTemporaryDir home;
    std::unique_ptr<FakeSettingsHost> host;

    // Registers the usual answers. Tests put their own routes over these and call serve() again to
    // get the usual ones back in the middle of a test, as before the second save in
    // new_account_outcomes.
    void serve()
    {
        // The 2 is the id of the user set in initTestCase; the personal page asks for that user's
        // accounts.
        server.onRegex("GET", "settings/usermail/user/2", [this](const RecordedRequest&) {
            QMutexLocker l(&store.lock);
            return Reply::json(store.personal);
        });
        server.on("GET", "settings/praxismail/all", [this](const RecordedRequest&) {
            QMutexLocker l(&store.lock);
            return Reply::json(store.practice);
        });
        // One handler serves both kinds: the first capture picks the list. A POST to
        // settings/praxismail/ captures "praxismail" and appends to the practice accounts.
        server.onRegex("POST", "settings/(usermail|praxismail)/", [this](const RecordedRequest& r) {
            QMutexLocker l(&store.lock);
            QJsonObject record = r.jsonObject();
            record["id"] = ++store.next_id;
            store.of(r.captures.value(0)).append(record);
            return Reply::json(record, 201);
        });
        server.onRegex("PATCH", "settings/(usermail|praxismail)/(\\d+)", [this](const RecordedRequest& r) {
            QMutexLocker l(&store.lock);
            QJsonArray& list = store.of(r.captures.value(0));
            for (int i = 0; i < list.size(); ++i)
                if (list.at(i).toObject().value("id").toInt() == r.captures.value(1).toInt()) {
                    QJsonObject record = list.at(i).toObject(); // PATCH sets the keys sent
                    const QJsonObject sent = r.jsonObject();
                    for (auto it = sent.begin(); it != sent.end(); ++it)
                        record[it.key()] = it.value();
                    // The id in the path wins over one in the body, so a PATCH cannot renumber a
                    // record.
                    record["id"] = r.captures.value(1).toInt();
                    list[i] = record;
                    return Reply::json(record);
                }
            // Reached when no record has the id from the path.
            return Reply::error(404, "Konto nicht gefunden");
        });
        server.onRegex("DELETE", "settings/(usermail|praxismail)/(\\d+)", [this](const RecordedRequest& r) {
            QMutexLocker l(&store.lock);
            QJsonArray& list = store.of(r.captures.value(0));
            for (int i = 0; i < list.size(); ++i)
                if (list.at(i).toObject().value("id").toInt() == r.captures.value(1).toInt()) {
                    // Returning right after the removal keeps the loop from going on over shifted
                    // indexes.
                    list.removeAt(i);
                    return Reply::empty(204);
                }
            return Reply::error(404, "Konto nicht gefunden");
        });
        // The second group has no member_count on purpose: practice_groups expects it to be shown
        // with 0 members.
        server.on("GET", "settings/usergroups/all-with-roles",
                  Reply::json(QJsonArray{QJsonObject{{"id", 1}, {"name", "Ärzte"}, {"member_count", 3}},
                                         QJsonObject{{"id", 2}, {"name", "MFA"}},
                                         QJsonObject{{"id", 3}, {"name", "Labor"}, {"member_count", 1}}}));
    }

    // Gives the body of the latest matching request, or an empty object if there was none. The
    // path starts with a slash here, while routes are registered without one.
    QJsonObject last_body(const QString& method, const QString& path)
    {
        const auto list = server.requestsTo(method, path);
        return list.isEmpty() ? QJsonObject() : list.last().jsonObject();
    }

    // The page of the key inside the fake host, its list read (on a worker).
    MailSettingsUI* page(bool practice, QWidget** widget = nullptr)
    {
        auto* ui = new MailSettingsUI(host.get(), FakeSettingsHost::page_args());
        // Connected before the tab is created, because creating it starts the list read.
        QSignalSpy loaded(ui, &MailSettingsUI::list_loaded);
        QWidget* w = practice ? ui->create_praxis_mail_tab() : ui->create_user_mail_tab();
        if (widget)
            *widget = w;
        // The read may have ended already, and QSignalSpy::wait counts just signals that come
        // after its call, so the spy is looked at first.
        if (loaded.isEmpty() && !loaded.wait(20000))
            qWarning("the account list was not read");
        return ui;
    }

    // Waits until the page's list read and delete ended.
    static bool settled(const MailSettingsUI* ui)
    {
        // Runs the event loop while it polls, which the page needs to take in the workers'
        // results. False means it was still busy after 20 s, hence the QVERIFY around the calls.
        return QTest::qWaitFor([ui] { return !ui->busy(); }, 20000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        logging::set_stderr_enabled(false);
        // Everything the request layer and the dialogs log, to look for a password in it.
        logging::setup_logging(home.filePath("logs"));
        for (const char* logger : {"servcon", "edit", "mailsettings", "quendal"})
            logging::set_level(logger, LogLevel::Debug);
        // HOME leads into the temporary directory, so the settings.json written below is the one
        // the program finds. Its Exchange address and SMTP host are the defaults that the Exchange
        // tests expect to see in the dialog.
        qputenv("HOME", home.path().toLocal8Bit());
        QDir(home.path()).mkpath(".quendal");
        QFile settings(home.filePath(".quendal/settings.json"));
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write(QJsonDocument(QJsonObject{{"exchange_default_url", "http://127.0.0.1:9/EWS/Exchange.asmx"},
                                                  {"exchange_default_smtp", "127.0.0.9"}})
                           .toJson());
        settings.close();
        ews.addUser("anna@praxis.test", "ews-geheim", "Anna Berg");
        // These two inbox items are the "2 Nachrichten" that the successful Exchange connection
        // test reports.
        for (int i = 0; i < 2; ++i) {
            FakeEws::Item m;
            m.folderId = ews.folderId("inbox");
            m.subject = QString("Nachricht %1").arg(i);
            m.from = {"Labor", "labor@praxis.test"};
            m.received = "2026-12-01T08:00:00Z";
            ews.addItem(m);
        }
        FakeEws::Item e;
        e.kind = "CalendarItem";
        e.folderId = ews.folderId("calendar");
        e.subject = "Qualitätszirkel";
        // Taken from the clock so that the appointment is tomorrow on whatever day the test runs.
        // In the two formats below just the date varies; the quoted part with the hour is literal
        // text.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        e.start = now.addDays(1).toString("yyyy-MM-dd'T10:00:00Z'");
        e.end = now.addDays(1).toString("yyyy-MM-dd'T11:00:00Z'");
        // The one calendar item in the fake, and so the "Importiert: 1" of
        // exchange_sync_after_save.
        ews.addItem(e);
        QVERIFY(ews.start());
        QVERIFY(server.start());
        // Set after start(), since the address contains the port the server listens on.
        config::update_config({{"base_url", server.baseUrl()}});
        // The id 2 comes back in several places: in the route of the personal list, as userid in
        // personal account bodies and as user_id in imported appointments.
        config::set_user(QJsonObject{{"id", 2}, {"username", "arzt"}, {"role", "admin"}});
    }

    void init()
    {
        server.resetRoutes();
        server.clearLog();
        // List answers are cached for a while. Without this a page could show the accounts of the
        // test before.
        servcon::invalidate_cache();
        {
            QMutexLocker l(&store.lock);
            store.personal = {};
            store.practice = {};
        }
        serve();
        host = std::make_unique<FakeSettingsHost>();
        // Questions are answered with Yes unless a test sets its own hook, so a delete goes
        // through without further setup.
        msg::set_hook([](const msg::Request&) { return QMessageBox::Yes; });
        // A dialog that no test expects is closed unsaved instead of blocking the run.
        dialogs::set_modal_hook([](QDialog*) { return int(QDialog::Rejected); });
    }

    void cleanup()
    {
        // The host must outlive the workers, whose results may still be on their way to a page
        // built on it. If the wait fails, QVERIFY returns before the reset.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(20)));
        host.reset();
    }

    void cards_show_names_badges_and_groups()
    {
        // One record for each step of the personal name: the name itself, then the email when the
        // name is null, then "Unbenannt" when there is neither a name nor an email.
        store.personal = QJsonArray{
            QJsonObject{{"id", 1}, {"name", "Privat"}, {"email", "a@praxis.test"}, {"is_default", true}},
            QJsonObject{{"id", 2}, {"name", QJsonValue()}, {"email", "b@praxis.test"}, {"server_type", "exchange"}},
            QJsonObject{{"id", 3}, {"name", ""}, {"server_type", "pop3"}},
        };
        store.practice = QJsonArray{
            QJsonObject{{"id", 4}, {"name", ""}, {"email", "p@praxis.test"}, {"visible_to_groups", QJsonArray{"Ärzte", "MFA"}}},
            QJsonObject{{"id", 5}, {"email", "q@praxis.test"}, {"server_type", "other"}, {"visible_to_groups", QJsonArray{}}},
        };
        MailSettingsUI* personal = page(false);
        QCOMPARE(card_names(personal->list()), QStringList({"Privat", "b@praxis.test", "Unbenannt"}));
        // The record has no server_type and counts as IMAP; the other types are shown in capitals
        // as stored.
        QCOMPARE(card_at(personal->list(), 0)->findChild<QLabel*>("cardType")->text(), QString("IMAP"));
        QCOMPARE(card_at(personal->list(), 1)->findChild<QLabel*>("cardType")->text(), QString("EXCHANGE"));
        QCOMPARE(card_at(personal->list(), 2)->findChild<QLabel*>("cardType")->text(), QString("POP3"));
        QVERIFY(card_at(personal->list(), 0)->findChild<QLabel*>("cardDefault"));
        QVERIFY(!card_at(personal->list(), 1)->findChild<QLabel*>("cardDefault"));
        QVERIFY(!card_at(personal->list(), 0)->findChild<QLabel*>("cardGroups"));

        MailSettingsUI* practice = page(true);
        // Practice cards do not fall back on the email. An empty name is shown as it is, and a
        // record without the key becomes "Unbenannt" although it has an address.
        QCOMPARE(card_names(practice->list()), QStringList({"", "Unbenannt"}));
        QCOMPARE(card_at(practice->list(), 0)->findChild<QLabel*>("cardGroups")->text(), QString("👥 Ärzte, MFA"));
        // An empty group list means that there is no restriction, and the card says so instead of
        // showing a blank line.
        QCOMPARE(card_at(practice->list(), 1)->findChild<QLabel*>("cardGroups")->text(), QString("👥 Alle Gruppen"));
        QVERIFY(card_at(practice->list(), 1)->findChild<QLabel*>("cardType")->styleSheet().contains("#95a5a6"));
        // Our own palette in place of the host's colours.
        QCOMPARE(practice->card_bg(), QString("white"));
        QCOMPARE(practice->border_color(), QString("rgb(200, 200, 200)"));
    }

    void new_card_right_after_save()
    {
        MailSettingsUI* ui = page(false);
        QCOMPARE(ui->list()->count(), 0);
        // The mail events are shared by the whole program. The spy starts after the page was
        // built, so it counts just what the save itself causes.
        QSignalSpy changed(mail::mail_events(), &mail::MailEvents::accounts_changed);
        QJsonObject shown;
        // The hook stands in for the modal loop: it gets the dialog, works it and returns the
        // result that the page goes on with. The values shown are copied out because they are
        // checked after the dialog is done.
        dialogs::set_modal_hook([&](QDialog* d) {
            auto* dialog = qobject_cast<MailAccountDialog*>(d);
            // A new account's defaults.
            shown = QJsonObject{{"smtp_port", dialog->field("smtp_port")->text()},
                                {"imap_port", dialog->field("imap_port")->text()},
                                {"smtp_enc", dialog->encryption("smtp")->currentText()},
                                {"imap_enc", dialog->encryption("imap")->currentText()},
                                {"title", d->windowTitle()},
                                {"masked", dialog->field("imap_password")->echoMode() == QLineEdit::Password}};
            // Empties the ports and the IMAP fields to see what the dialog makes of them. The SMTP
            // port falls back to 587, while without an IMAP server the IMAP port, user and
            // encryption are sent as null.
            fill(d, {{"email", "neu@praxis.test"}, {"smtp_server", "127.0.0.1"}, {"smtp_port", ""},
                     {"imap_server", ""}, {"imap_port", ""}, {"imap_user", ""}});
            press_save(d);
            return d->result();
        });
        ui->add_imap_account();
        QVERIFY(settled(ui));
        QCOMPARE(shown.value("smtp_port").toString(), QString("587"));
        QCOMPARE(shown.value("imap_port").toString(), QString("993"));
        QCOMPARE(shown.value("smtp_enc").toString(), QString("tls"));
        QCOMPARE(shown.value("imap_enc").toString(), QString("tls"));
        QVERIFY(shown.value("title").toString().startsWith("Persönliches Mail-Konto - "));
        QVERIFY(shown.value("masked").toBool());
        QVERIFY(has_message(*host, "Erfolg", "Gespeichert!"));
        // The list's answer is kept 120 s, yet the new card is there at once.
        QCOMPARE(card_names(ui->list()), QStringList({"neu@praxis.test"}));
        // One save is announced once, however often the page reads its list again.
        QCOMPARE(changed.count(), 1);
        const QJsonObject body = last_body("POST", "/settings/usermail/");
        QCOMPARE(body.value("userid").toInt(), 2);
        QVERIFY(body.value("name").isNull());
        QCOMPARE(body.value("smtp_port").toInt(), 587);
        QVERIFY(body.value("imap_server").isNull());
        QVERIFY(body.value("imap_port").isNull());
        QVERIFY(body.value("imap_user").isNull());
        QVERIFY(body.value("imap_encryption").isNull());
        QVERIFY(body.value("visible_folders").isNull());
        // An ordinary account is sent without a type, and the card for such a record shows IMAP.
        QVERIFY(!body.contains("server_type"));
        QCOMPARE(body.value("is_default").toBool(), false);
    }

    // A new account, personal or practice, IMAP or Exchange, as the server
    // answers its POST: the window stays usable while it runs and closes
    // nothing, a second click sends nothing, a POST without answer is looked
    // for in the account list before anything is said, and a dialog that did
    // not save keeps its input; saved again, the same key goes along.
    void new_account_outcomes_data()
    {
        QTest::addColumn<QString>("kind"); // "imap", "practice imap" or "exchange"
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("accounts"); // on the server after the first save
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        const QString made = "Gespeichert!";
        const QString exchange_made = "Exchange-Konto gespeichert!";
        // "stored" has no branch in the test below: the usual route from serve() answers it. The
        // other answers replace the POST route or, for "no server", the address.
        QTest::newRow("stored") << "imap" << "stored" << 1 << "Erfolg" << made;
        QTest::newRow("answered after the time-out") << "imap" << "late" << 1 << "Erfolg" << made;
        QTest::newRow("dropped after storing") << "imap" << "drop after" << 1 << "Erfolg" << made;
        QTest::newRow("dropped before storing") << "imap" << "drop before" << 0 << "Fehler" << edit::not_created_text();
        // An account listed before with the same values is not the new one.
        QTest::newRow("dropped before storing, a twin listed") << "imap" << "drop before, twin" << 1 << "Fehler"
                                                                << edit::not_created_text();
        // The POST got no answer and the list cannot be read either, so it stays open whether the
        // account exists. This is a warning with its own text, not an error.
        QTest::newRow("no answer, list unreadable") << "imap" << "drop before, list fails" << 0 << "Warnung"
                                                     << edit::unknown_create_text();
        QTest::newRow("proxy page") << "imap" << "proxy" << 0 << "Fehler" << "Unerwartete Antwort des Servers.";
        QTest::newRow("refused") << "imap" << "refused" << 0 << "Fehler" << "E-Mail-Adresse ungültig";
        QTest::newRow("no server") << "imap" << "no server" << 0 << "Fehler" << "Keine Antwort";
        QTest::newRow("practice, dropped after storing") << "practice imap" << "drop after" << 1 << "Erfolg" << made;
        QTest::newRow("practice, dropped before storing") << "practice imap" << "drop before" << 0 << "Fehler"
                                                          << edit::not_created_text();
        QTest::newRow("exchange, stored") << "exchange" << "stored" << 1 << "Erfolg" << exchange_made;
        QTest::newRow("exchange, answered after the time-out") << "exchange" << "late" << 1 << "Erfolg" << exchange_made;
        QTest::newRow("exchange, dropped after storing") << "exchange" << "drop after" << 1 << "Erfolg" << exchange_made;
        QTest::newRow("exchange, dropped before storing") << "exchange" << "drop before" << 0 << "Fehler"
                                                          << edit::not_created_text();
    }

    // The hook saves once under the chosen answer and notes what it saw. If that save did not
    // succeed, it restores the usual routes and saves the same dialog again. The checks after it
    // then split by title: a success needs exactly one POST, a failure two messages and one more
    // account than after the first save.
    void new_account_outcomes()
    {
        QFETCH(QString, kind);
        QFETCH(QString, answer);
        QFETCH(int, accounts);
        QFETCH(QString, title);
        QFETCH(QString, text);
        const bool practice = kind.startsWith("practice");
        const bool exchange = kind == "exchange";
        const QString list = practice ? "praxismail" : "usermail";
        const QString post_path = "/settings/" + list + "/";
        // An unusual string, so that finding it in a message or in the log can mean nothing but a
        // leak of the typed password.
        const QString password = "Geheim-7319";
        constexpr int kTimeoutMs = 1500;
        // Shortens the request time-out for this test. The late answer takes three times as long,
        // 4500 ms against 1500 ms, and so arrives well after the client gave up.
        set_interval_override("servcon.REQUEST_TIMEOUT", kTimeoutMs);
        // Does what the usual POST route does, but for a fixed list, as the plain routes below
        // have no captures. list is copied in because the handler runs later, on a request.
        const auto store_post = [this, list](const RecordedRequest& r) {
            QMutexLocker l(&store.lock);
            QJsonObject record = r.jsonObject();
            record["id"] = ++store.next_id;
            store.of(list).append(record);
            return Reply::json(record, 201);
        };
        if (answer == "late")
            server.on("POST", post_path.mid(1), [store_post](const RecordedRequest& r) {
                // The record is stored before the delay starts. The client sees a time-out while
                // the account already exists, and has to find it in the list.
                return store_post(r).withDelay(kTimeoutMs * 3);
            });
        else if (answer == "drop after")
            server.on("POST", post_path.mid(1), [store_post](const RecordedRequest& r) {
                // Stored first, then the connection is cut: for the client this looks just like a
                // drop before storing, and the account list alone tells them apart.
                store_post(r);
                return Reply::dropConnection();
            });
        else if (answer.startsWith("drop before"))
            server.on("POST", post_path.mid(1), Reply::dropConnection());
        else if (answer == "proxy")
            server.on("POST", post_path.mid(1), Reply::raw("<html>Anmelden</html>", "text/html; charset=utf-8", 200));
        else if (answer == "refused")
            server.on("POST", post_path.mid(1), Reply::error(422, "E-Mail-Adresse ungültig"));
        // Set before page() is called, so the page's first read fails as well and there is no
        // earlier list to compare with.
        if (answer.endsWith("list fails")) {
            server.on("GET", "settings/praxismail/all", Reply::error(500, "kaputt"));
            server.onRegex("GET", "settings/usermail/user/2").reply(Reply::error(500, "kaputt"));
        }
        const QMap<QString, QString> typed =
            exchange ? QMap<QString, QString>{{"email", "neu@praxis.test"}, {"ews_user", "PRAXIS\\neu"},
                                              {"ews_password", password}, {"exchange_url", ews.endpoint()}}
                     : QMap<QString, QString>{{"name", "Neu"}, {"email", "neu@praxis.test"}, {"smtp_server", "127.0.0.1"},
                                              {"smtp_user", "neu"}, {"smtp_password", password}, {"imap_server", "127.0.0.1"},
                                              {"imap_user", "neu"}, {"imap_password", password}};
        // The twin holds the typed values and also the ports and encryptions that the dialog adds
        // by itself, so it differs from the new account in nothing but its id. It is in the store
        // before the page reads its list, which is how it can be known as an older one.
        if (answer.endsWith("twin")) { // the same values, stored earlier
            QMutexLocker l(&store.lock);
            QJsonObject twin{{"id", 7}, {"userid", 2}, {"smtp_port", 587}, {"imap_port", 993}, {"smtp_encryption", "tls"},
                             {"imap_encryption", "tls"}};
            for (auto it = typed.begin(); it != typed.end(); ++it)
                twin[it.key()] = it.value();
            store.personal.append(twin);
        }
        // Lives to the end of the test because the "no server" row sends its request to this port.
        const HeldPort closed;
        MailSettingsUI* ui = page(practice);
        QSignalSpy changed(mail::mail_events(), &mail::MailEvents::accounts_changed);
        // Locks by itself, so it must not be called while the store's lock is held.
        const auto stored = [&] {
            QMutexLocker l(&store.lock);
            return int(store.of(list).size());
        };
        // Filled inside the hook and checked after it: QVERIFY and QCOMPARE return without a
        // value, which does not compile in a lambda that returns an int.
        struct Seen {
            bool returned_at_once = false, buttons_off = false, stayed_open = false, kept = false, retried = false;
            int ticks = 0, after_first = -1;
        } seen;
        dialogs::set_modal_hook([&](QDialog* d) {
            fill(d, typed);
            // Without this a saved Exchange account would go on to import the calendar, which can
            // add a message and requests of its own.
            if (auto* e = qobject_cast<ExchangeAccountDialog*>(d))
                e->sync_box()->setChecked(false);
            QPushButton* save = save_button_of(d);
            QPushButton* cancel = button_of(d, "Abbrechen");
            // Changed just before the save, so the page could still read its list from the running
            // server.
            if (answer == "no server")
                config::update_config({{"base_url", QString("http://127.0.0.1:%1/").arg(closed.port())}});
            QSignalSpy finished(d, SIGNAL(save_finished()));
            LoopProbe probe;
            save->click();
            // Nothing ended by the time click returned, so the save did not run inside the click.
            seen.returned_at_once = finished.isEmpty();
            seen.buttons_off = !save->isEnabled() && !cancel->isEnabled();
            save->click(); // sends nothing
            d->reject();   // closes nothing while it runs
            const bool ended = finished.wait(30000);
            seen.ticks = probe.ticks;
            // Put back before anything else is asked, as the second save and the page's next read
            // need the running server.
            config::update_config({{"base_url", server.baseUrl()}});
            // Counted before the second save, which would add a record.
            seen.after_first = stored();
            if (!ended || d->result() == QDialog::Accepted)
                return d->result();
            seen.stayed_open = d->result() == 0;
            seen.kept = d->findChild<QLineEdit*>("email")->text() == "neu@praxis.test";
            // Saved again once the server answers as usual.
            serve();
            save->click();
            seen.retried = finished.wait(30000);
            return d->result();
        });
        if (exchange)
            ui->add_exchange_account();
        else
            ui->add_imap_account();
        QVERIFY(settled(ui));
        // Cleared after the page settled, so its last requests still ran under the short time-out
        // and later tests get the normal one.
        clear_interval_overrides();
        QVERIFY(seen.returned_at_once);
        QVERIFY(seen.buttons_off);
        if (answer == "late")
            QVERIFY2(seen.ticks > 5, qPrintable(QString::number(seen.ticks))); // the wait let the loop run
        QVERIFY(!host->messages.isEmpty());
        QCOMPARE(host->messages.first().title, title);
        QCOMPARE(host->messages.first().text, text);
        QCOMPARE(seen.after_first, accounts);
        const auto posts = server.requestsTo("POST", post_path);
        if (title == "Erfolg") { // once, as typed
            // Also in the late and dropped cases: the account is found in the list and the POST is
            // not sent a second time.
            QCOMPARE(posts.size(), 1);
            QCOMPARE(card_names(ui->list()), QStringList({exchange ? "neu@praxis.test" : "Neu"}));
            QCOMPARE(changed.count(), 1);
        } else {
            QCOMPARE(host->messages.size(), 2); // and then the second save's
            QVERIFY(seen.stayed_open);
            QVERIFY(seen.kept);
            QVERIFY(seen.retried);
            // The failed first save left nothing behind, so the second adds exactly one. With the
            // twin listed that makes 1 + 1 = 2.
            QCOMPARE(stored(), accounts + 1);
            // In the "no server" row the first POST went to another port and this server did not
            // see it.
            QCOMPARE(posts.size(), answer == "no server" ? 1 : 2);
            QVERIFY(!posts.last().header("Idempotency-Key").isEmpty());
            if (posts.size() == 2) // the same input goes with the same key
                QCOMPARE(posts.at(1).header("Idempotency-Key"), posts.at(0).header("Idempotency-Key"));
        }
        for (const auto& m : host->messages)
            QVERIFY2(!m.text.contains(password), qPrintable(m.text));
        // The log runs at debug level since initTestCase and covers the tests so far, so a
        // password written by the request layer or a dialog would show up here.
        QFile log(logging::log_file_path());
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(!log.readAll().contains(password.toUtf8()));
    }

    // An unread account list is no "no accounts": the cards stay and the
    // page says why; a read that works again clears the line.
    void failed_list_read_keeps_the_cards()
    {
        {
            QMutexLocker l(&store.lock);
            store.personal = QJsonArray{QJsonObject{{"id", 5}, {"name", "Praxis"}, {"email", "praxis@example.org"}}};
        }
        MailSettingsUI* ui = page(false);
        QCOMPARE(ui->list()->count(), 1);
        QVERIFY(ui->failure_text().isEmpty());
        // A login page sent with status 200: the status looks like success, and just the content
        // shows that this is not the list.
        server.onRegex("GET", "settings/usermail/user/2")
            .reply(Reply::raw("<html>Anmelden</html>", "text/html; charset=utf-8", 200));
        ui->reload();
        QVERIFY(settled(ui));
        QCOMPARE(ui->failure_text(), QString("Unerwartete Antwort des Servers."));
        QCOMPARE(ui->list()->count(), 1);
        // The records behind the cards are kept along with them, so the cards still have accounts
        // to work on.
        QCOMPARE(ui->accounts().size(), 1);
        serve();
        ui->reload();
        QVERIFY(settled(ui));
        QVERIFY(ui->failure_text().isEmpty());
        QCOMPARE(ui->list()->count(), 1);
    }

    void visible_folders_data()
    {
        QTest::addColumn<bool>("load");
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<QStringList>("untick");
        QTest::addColumn<QJsonValue>("sent");
        // Without loading the folders the dialog cannot know the choice, so whatever is stored
        // must come back unchanged.
        QTest::newRow("not loaded keeps stored") << false << QJsonValue("INBOX") << QStringList() << QJsonValue("INBOX");
        QTest::newRow("not loaded, none stored") << false << QJsonValue() << QStringList() << QJsonValue();
        // Ticking nothing is sent as null, the same as having no choice at all.
        QTest::newRow("loaded, none ticked") << true << QJsonValue() << QStringList({"INBOX", "Sent Items"}) << QJsonValue();
        // With nothing stored each loaded box starts ticked, and saving writes the names joined by
        // a comma.
        QTest::newRow("loaded, all ticked") << true << QJsonValue() << QStringList() << QJsonValue("INBOX,Sent Items");
        QTest::newRow("loaded, stored ticks") << true << QJsonValue("Sent Items") << QStringList() << QJsonValue("Sent Items");
    }

    // The server lists INBOX unquoted and "Sent Items" quoted.
    void visible_folders()
    {
        QFETCH(bool, load);
        QFETCH(QJsonValue, stored);
        QFETCH(QStringList, untick);
        QFETCH(QJsonValue, sent);
        ScriptedImapServer imap([](ScriptedImapServer::Session& s) {
            s.serve([](ScriptedImapServer::Session& s, const QByteArray& tag, const QByteArray& command, const QByteArray&) {
                // Default leaves the other commands, such as the login, to the server's own
                // replies; just LIST is scripted here.
                if (command != "LIST")
                    return ScriptedImapServer::Session::Answer::Default;
                // Two untagged lines and then the completion, which must repeat the client's tag
                // for the client to match it to its command.
                s.send("* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\HasNoChildren) \"/\" \"Sent Items\"\r\n" + tag
                       + " OK LIST completed\r\n");
                return ScriptedImapServer::Session::Answer::Done;
            });
        });
        QVERIFY(imap.start());
        QJsonObject account{{"id", 7}, {"email", "anna@praxis.test"}, {"imap_server", "127.0.0.1"},
                            {"imap_port", imap.port()}, {"imap_user", "anna"}, {"imap_password", "geheim"},
                            {"imap_encryption", "none"}, {"smtp_server", "127.0.0.1"}};
        if (!stored.isNull())
            account["visible_folders"] = stored;
        store.personal = QJsonArray{account};
        MailSettingsUI* ui = page(false);
        QStringList boxes, ticked;
        dialogs::set_modal_hook([&](QDialog* d) {
            auto* dialog = qobject_cast<MailAccountDialog*>(d);
            if (load) {
                dialog->folder_button()->click();
                // Loading runs in the background, and the wait keeps the event loop going for it.
                // If it does not end, the dialog is left unsaved and the comparisons below fail.
                if (!QTest::qWaitFor([&] { return dialog->folders_loaded(); }, 10000))
                    return int(QDialog::Rejected);
                for (QCheckBox* b : dialog->folder_boxes()) {
                    boxes << b->text();
                    // Noted before the box is changed, so ticked shows what the dialog itself had
                    // chosen.
                    if (b->isChecked())
                        ticked << b->text();
                    if (untick.contains(b->text()))
                        b->setChecked(false);
                }
            }
            press_save(dialog);
            return d->result();
        });
        ui->edit_account(account);
        if (load) {
            QCOMPARE(boxes, QStringList({"INBOX", "Sent Items"}));
            // With no stored choice all boxes are ticked. The loading rows store at most one
            // folder, so the stored text can be compared as a single name.
            QCOMPARE(ticked, stored.isNull() ? boxes : QStringList({stored.toString()}));
        }
        QCOMPARE(held(store.personal.at(0).toObject(), "visible_folders"), sent);
    }

    void folder_loading_failures_data()
    {
        QTest::addColumn<bool>("with_password");
        QTest::addColumn<QByteArray>("list_answer");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no credentials") << false << QByteArray("OK") << "Bitte IMAP-Zugangsdaten eingeben";
        QTest::newRow("LIST refused") << true << QByteArray("NO") << "Konnte Ordner nicht laden";
        // "login" is not sent as an answer: it makes the test change the server's password, and
        // LIST is not reached.
        QTest::newRow("login refused") << true << QByteArray("login") << "Konnte Ordner nicht laden: ";
    }

    void folder_loading_failures()
    {
        QFETCH(bool, with_password);
        QFETCH(QByteArray, list_answer);
        QFETCH(QString, expected);
        ScriptedImapServer imap([list_answer](ScriptedImapServer::Session& s) {
            s.serve([list_answer](ScriptedImapServer::Session& s, const QByteArray& tag, const QByteArray& command,
                                  const QByteArray&) {
                if (command != "LIST")
                    return ScriptedImapServer::Session::Answer::Default;
                s.send(tag + " " + list_answer + " nicht erlaubt\r\n");
                return ScriptedImapServer::Session::Answer::Done;
            });
        });
        if (list_answer == "login")
            imap.password = "anders";
        QVERIFY(imap.start());
        // Built directly and without a page, since loading folders needs just the host for its
        // messages and a queue for connection tests.
        auto* dialog = new MailAccountDialog(host.get(), false, {}, std::make_shared<ConnectionTestQueue>());
        fill(dialog, {{"imap_server", "127.0.0.1"}, {"imap_port", QString::number(imap.port())}, {"imap_user", "anna"},
                      {"imap_password", with_password ? "geheim" : ""}, {"imap_encryption", "none"}});
        dialog->folder_button()->click();
        // The button is off while the folders load, so its coming back marks the end, whether that
        // was a failure or not.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->folder_button()->isEnabled(), 10000);
        QCOMPARE(dialog->folder_button()->text(), QString("📁 Ordner vom Server laden"));
        // A failed attempt must not count as loaded: on saving, that would replace the stored
        // choice with an empty one.
        QVERIFY(!dialog->folders_loaded());
        QCOMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages.first().title, QString("Fehler"));
        QVERIFY2(host->messages.first().text.startsWith(expected), qPrintable(host->messages.first().text));
        QVERIFY(!host->messages.first().text.contains("geheim"));
        delete dialog;
    }

    void practice_groups_data()
    {
        QTest::addColumn<bool>("groups_readable");
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<QStringList>("tick");
        QTest::addColumn<QJsonValue>("sent");
        // Null means that all groups may see the account, both in the record and in what is sent.
        QTest::newRow("all groups") << true << QJsonValue() << QStringList() << QJsonValue();
        QTest::newRow("two groups") << true << QJsonValue() << QStringList({"Ärzte", "Labor"})
                                    << QJsonValue(QJsonArray{"Ärzte", "Labor"});
        QTest::newRow("stored groups ticked") << true << QJsonValue(QJsonArray{"MFA"}) << QStringList()
                                              << QJsonValue(QJsonArray{"MFA"});
        // With no boxes to tick the dialog must hand back the stored groups and not take the empty
        // box list for a choice.
        QTest::newRow("groups unreadable keep the stored choice")
            << false << QJsonValue(QJsonArray{"MFA"}) << QStringList() << QJsonValue(QJsonArray{"MFA"});
        QTest::newRow("groups unreadable, all groups") << false << QJsonValue() << QStringList() << QJsonValue();
    }

    void practice_groups()
    {
        QFETCH(bool, groups_readable);
        QFETCH(QJsonValue, stored);
        QFETCH(QStringList, tick);
        QFETCH(QJsonValue, sent);
        // Replaced before the page and the dialog are built, so whichever asks for the groups gets
        // the error.
        if (!groups_readable)
            server.on("GET", "settings/usergroups/all-with-roles", Reply::error(500, "kaputt"));
        // The stored folder choice is there to show that a practice dialog, which offers no folder
        // button, leaves it alone.
        QJsonObject account{{"id", 9}, {"name", ""}, {"email", "praxis@praxis.test"}, {"visible_folders", "INBOX"}};
        if (!stored.isNull())
            account["visible_to_groups"] = stored;
        store.practice = QJsonArray{account};
        MailSettingsUI* ui = page(true);
        QStringList labels;
        // Both start as true. If the hook does not run, folder_choice stays true and the check for
        // it fails; locked is joined by "and", so one wrong box turns it false.
        bool folder_choice = true, locked = true;
        dialogs::set_modal_hook([&](QDialog* d) {
            auto* dialog = qobject_cast<MailAccountDialog*>(d);
            folder_choice = dialog->folder_button() != nullptr;
            for (QCheckBox* b : dialog->group_boxes()) {
                labels << b->text();
                // A group box must be off exactly while "all groups" is ticked.
                locked = locked && !b->isEnabled() == dialog->all_groups_box()->isChecked();
            }
            if (!tick.isEmpty()) {
                // Unticked first, because the group boxes can be used just while it is off.
                dialog->all_groups_box()->setChecked(false);
                for (QCheckBox* b : dialog->group_boxes())
                    if (tick.contains(b->property("group_name").toString()))
                        b->setChecked(true);
            }
            press_save(dialog);
            return d->result();
        });
        ui->edit_account(account);
        QVERIFY(!folder_choice);
        QVERIFY(locked);
        if (groups_readable)
            QCOMPARE(labels, QStringList({"Ärzte (3 Mitglieder)", "MFA (0 Mitglieder)", "Labor (1 Mitglieder)"}));
        else
            QVERIFY(labels.isEmpty());
        // The store shows the merged record. Keys that were not sent keep their old value, so the
        // outcome is compared here and not in the PATCH body.
        const QJsonObject now = store.practice.at(0).toObject();
        QCOMPARE(held(now, "visible_to_groups"), sent);
        QCOMPARE(now.value("name"), QJsonValue("")); // as typed, also empty
        QCOMPARE(now.value("visible_folders"), QJsonValue("INBOX"));
        QVERIFY(!now.contains("userid"));
        QVERIFY(!last_body("PATCH", "/settings/praxismail/9").contains("userid"));
    }

    void delete_asks_first()
    {
        store.personal = QJsonArray{QJsonObject{{"id", 1}, {"name", "Alt"}, {"email", "alt@praxis.test"}}};
        MailSettingsUI* ui = page(false);
        QSignalSpy changed(mail::mail_events(), &mail::MailEvents::accounts_changed);
        QList<msg::Request> asked;
        // Records the question and answers No, which must leave both the server and the card
        // untouched.
        msg::set_hook([&](const msg::Request& r) {
            asked << r;
            return QMessageBox::No;
        });
        card_at(ui->list(), 0)->findChild<QPushButton*>("cardDelete")->click();
        QVERIFY(settled(ui));
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().title, QString("Löschen"));
        QCOMPARE(asked.first().text, QString("Konto wirklich löschen?"));
        QVERIFY(server.requestsTo("DELETE", "/settings/usermail/1").isEmpty());
        msg::set_hook([](const msg::Request&) { return QMessageBox::Yes; });
        // The card is looked up again and not kept from the first click, since the list may have
        // built its cards anew.
        card_at(ui->list(), 0)->findChild<QPushButton*>("cardDelete")->click();
        QVERIFY(settled(ui));
        QCOMPARE(server.requestsTo("DELETE", "/settings/usermail/1").size(), 1);
        QVERIFY(has_message(*host, "Erfolg", "Gelöscht!"));
        QCOMPARE(ui->list()->count(), 0);
        QCOMPARE(changed.count(), 1);
    }

    // What a delete ends in. Without an answer (late or dropped) the page's
    // list read again settles it: gone, deleted; still listed, not deleted;
    // unreadable, unclear. A refusal and a proxy's page are not done. The
    // DELETE goes out once, also when clicked again meanwhile, and the page
    // takes input while it runs.
    void delete_outcomes_data()
    {
        QTest::addColumn<bool>("practice");
        // "deleted" has no branch of its own in the test: the usual DELETE route answers it.
        QTest::addColumn<QString>("answer"); // to the DELETE
        QTest::addColumn<bool>("list_fails"); // the list read after it
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("cards");
        QTest::addColumn<int>("told"); // the E-Mail tab
        QTest::newRow("deleted") << false << "deleted" << false << "Erfolg" << "Gelöscht!" << 0 << 1;
        QTest::newRow("answered after the time-out") << false << "late" << false << "Erfolg" << "Gelöscht!" << 0 << 1;
        QTest::newRow("dropped after deleting") << false << "drop after" << false << "Erfolg" << "Gelöscht!" << 0 << 1;
        QTest::newRow("practice, dropped after deleting") << true << "drop after" << false << "Erfolg" << "Gelöscht!" << 0
                                                          << 1;
        QTest::newRow("dropped, still listed") << false << "drop before" << false << "Fehler" << edit::not_deleted_text()
                                               << 1 << 0;
        // The card stays because nothing proves the account gone, yet the E-Mail tab is told, as
        // it may be.
        QTest::newRow("dropped, list unreadable") << false << "drop before" << true << "Fehler"
                                                  << edit::unknown_delete_text() << 1 << 1;
        QTest::newRow("refused") << false << "refused" << false << "Fehler" << "Keine Berechtigung" << 1 << 0;
        QTest::newRow("proxy page") << false << "proxy" << false << "Fehler" << "Unerwartete Antwort des Servers." << 1
                                    << 0;
        QTest::newRow("practice, proxy page") << true << "proxy" << false << "Fehler"
                                              << "Unerwartete Antwort des Servers." << 1 << 0;
    }

    // Sets the answer to the DELETE, builds the page with one card, clicks delete and tries a
    // second delete while the first is out. Once the page has settled, the one message, the cards
    // and the number of change events must match the row.
    void delete_outcomes()
    {
        QFETCH(bool, practice);
        QFETCH(QString, answer);
        QFETCH(bool, list_fails);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(int, cards);
        QFETCH(int, told);
        const QString kind = practice ? "praxismail" : "usermail";
        {
            QMutexLocker l(&store.lock);
            store.of(kind) = QJsonArray{QJsonObject{{"id", 1}, {"name", "Alt"}, {"email", "alt@praxis.test"}}};
        }
        constexpr int kTimeoutMs = 1500;
        set_interval_override("servcon.REQUEST_TIMEOUT", kTimeoutMs);
        // Clears the list by itself because the plain routes below replace the usual DELETE
        // handler, which would have done it. kind is copied in for the later call.
        const auto remove = [this, kind] {
            QMutexLocker l(&store.lock);
            store.of(kind) = QJsonArray();
        };
        const QString route = "settings/" + kind + "/1";
        if (answer == "late")
            server.on("DELETE", route, [remove](const RecordedRequest&) {
                // Removed before the delayed reply, so the account is gone by the time the client
                // gives up and reads the list.
                remove();
                return Reply::empty(204).withDelay(kTimeoutMs * 3);
            });
        else if (answer == "drop after")
            server.on("DELETE", route, [remove](const RecordedRequest&) {
                remove();
                return Reply::dropConnection();
            });
        else if (answer == "drop before")
            server.on("DELETE", route, Reply::dropConnection());
        else if (answer == "refused")
            server.on("DELETE", route, Reply::error(403, "Keine Berechtigung"));
        else if (answer == "proxy")
            server.on("DELETE", route, Reply::raw("<html>Anmelden</html>", "text/html; charset=utf-8", 200));
        MailSettingsUI* ui = page(practice);
        QCOMPARE(ui->list()->count(), 1);
        // Broken after the page was built: the first read has to work, or there would be no card
        // to delete. Just the read after the DELETE fails.
        if (list_fails) {
            server.on("GET", "settings/praxismail/all", Reply::error(500, "kaputt"));
            server.onRegex("GET", "settings/usermail/user/2").reply(Reply::error(500, "kaputt"));
        }
        QSignalSpy changed(mail::mail_events(), &mail::MailEvents::accounts_changed);
        LoopProbe probe;
        auto* remove_button = card_at(ui->list(), 0)->findChild<QPushButton*>("cardDelete");
        remove_button->click();
        // Checked with no event loop in between, so the page is already marked busy and the button
        // off when click returns.
        QVERIFY(ui->busy());
        QVERIFY(!remove_button->isEnabled());
        ui->delete_account(ui->accounts().at(0).toObject()); // meanwhile: nothing goes out, nothing is asked
        QVERIFY(settled(ui));
        clear_interval_overrides();
        if (answer == "late")
            QVERIFY2(probe.ticks > 5, qPrintable(QString::number(probe.ticks)));
        // An answer that got lost leads to a new list read and not to a second DELETE.
        QCOMPARE(server.requestsTo("DELETE", "/" + route).size(), 1);
        QCOMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages.first().title, title);
        QCOMPARE(host->messages.first().text, text);
        QCOMPARE(ui->list()->count(), cards);
        QCOMPARE(changed.count(), told);
        if (cards > 0) // a card still there can be deleted again
            QVERIFY(card_at(ui->list(), 0)->findChild<QPushButton*>("cardDelete")->isEnabled());
    }

    // A slow server holds no settings dialog: the page is built at once,
    // the loop runs while its list is out, and a late answer to an older
    // read does not replace the newer one's cards.
    void slow_list_read_holds_nothing()
    {
        const QJsonObject first{{"id", 1}, {"name", "Erstes"}, {"email", "a@praxis.test"}};
        const QJsonObject second{{"id", 2}, {"name", "Zweites"}, {"email", "b@praxis.test"}};
        store.personal = QJsonArray{first};
        // Raised by the server's handler and polled by the test. The route holds a reference to
        // it, so it must live until the reads are done.
        std::atomic<int> reads{0};
        server.onRegex("GET", "settings/usermail/user/2", [this, &reads](const RecordedRequest&) {
            QMutexLocker l(&store.lock);
            // The reply is built before the delay. The first read carries the list with one
            // account even if the store changes while its answer waits.
            const Reply r = Reply::json(store.personal);
            return ++reads == 1 ? r.withDelay(1500) : r;
        });
        LoopProbe probe;
        // page() is not used here, because it waits for the list and would hide that the page is
        // built without it.
        auto* ui = new MailSettingsUI(host.get(), FakeSettingsHost::page_args());
        QSignalSpy loaded(ui, &MailSettingsUI::list_loaded);
        ui->create_user_mail_tab();
        QVERIFY(ui->busy());
        QCOMPARE(ui->list()->count(), 0);
        // The first read must have reached the server before the store changes, or it would carry
        // both accounts and the old answer could not be told from the new.
        QTRY_COMPARE_WITH_TIMEOUT(reads.load(), 1, 10000);
        {
            QMutexLocker l(&store.lock);
            store.personal = QJsonArray{first, second};
        }
        ui->reload(); // the newer read answers first
        QVERIFY(settled(ui));
        QCOMPARE(reads.load(), 2);
        // Two reads went out but one list was reported: the answer that came too late is dropped
        // without a signal.
        QCOMPARE(loaded.count(), 1);
        QVERIFY2(probe.ticks > 5, qPrintable(QString::number(probe.ticks)));
        QCOMPARE(card_names(ui->list()), QStringList({"Erstes", "Zweites"}));
    }

    void exchange_edit_fills_from_record()
    {
        // An Exchange record keeps its login under the imap keys; the dialog shows them as
        // ews_user and ews_password. There is no smtp_server and no userid, to see what the dialog
        // adds.
        store.personal = QJsonArray{QJsonObject{{"id", 5}, {"name", "Exchange"}, {"email", "anna@praxis.test"},
                                                {"server_type", "exchange"}, {"imap_user", "PRAXIS\\anna"},
                                                {"imap_password", "ews-geheim"}, {"exchange_url", ews.endpoint()},
                                                {"sync_calendars", false}, {"smtp_port", 465}}};
        MailSettingsUI* ui = page(false);
        QJsonObject shown;
        dialogs::set_modal_hook([&](QDialog* d) {
            auto* dialog = qobject_cast<ExchangeAccountDialog*>(d);
            // The hook gets whatever dialog the page opens. A wrong type is turned away, shown
            // stays empty and the comparisons after it fail.
            if (!dialog)
                return int(QDialog::Rejected);
            shown = QJsonObject{{"password", dialog->field("ews_password")->text()},
                                {"user", dialog->field("ews_user")->text()},
                                {"smtp", dialog->field("smtp_server")->text()},
                                {"port", dialog->field("smtp_port")->text()},
                                {"url", dialog->field("exchange_url")->text()},
                                {"sync", dialog->sync_box()->isChecked()},
                                {"masked", dialog->field("ews_password")->echoMode() == QLineEdit::Password}};
            fill(d, {{"name", ""}});
            press_save(dialog);
            return d->result();
        });
        card_at(ui->list(), 0)->findChild<QPushButton*>("cardEdit")->click();
        QVERIFY(settled(ui));
        QCOMPARE(shown.value("password").toString(), QString("ews-geheim"));
        QCOMPARE(shown.value("user").toString(), QString("PRAXIS\\anna"));
        QCOMPARE(shown.value("smtp").toString(), QString("127.0.0.9")); // no smtp_server key: the hosted host
        QCOMPARE(shown.value("port").toString(), QString("465"));
        QCOMPARE(shown.value("url").toString(), ews.endpoint());
        QVERIFY(!shown.value("sync").toBool());
        QVERIFY(shown.value("masked").toBool());
        QVERIFY(has_message(*host, "Erfolg", "Exchange-Konto gespeichert!"));
        // The name typed and the defaults the record lacked are sent; what
        // the record holds and nobody changed stays as stored.
        const QJsonObject body = last_body("PATCH", "/settings/usermail/5");
        // The emptied name is sent as null and not left out; the PATCH would otherwise keep
        // "Exchange". The card then falls back to the email.
        QVERIFY(body.contains("name") && body.value("name").isNull());
        QCOMPARE(body.value("smtp_server").toString(), QString("127.0.0.9"));
        QVERIFY(!body.contains("imap_password") && !body.contains("imap_user") && !body.contains("smtp_port"));
        const QJsonObject stored = store.personal.at(0).toObject();
        QCOMPARE(stored.value("server_type").toString(), QString("exchange"));
        QVERIFY(held(stored, "imap_server").isNull());
        QCOMPARE(stored.value("imap_password").toString(), QString("ews-geheim"));
        QCOMPARE(stored.value("imap_user").toString(), QString("PRAXIS\\anna"));
        // The record had no userid, so this value comes from the save.
        QCOMPARE(stored.value("userid").toInt(), 2);
        QCOMPARE(stored.value("sync_calendars").toBool(), false);
        QCOMPARE(card_names(ui->list()), QStringList({"anna@praxis.test"}));
    }

    void practice_exchange_created_and_listed()
    {
        // The address is not typed below, so the dialog has to offer the default from
        // settings.json. For a new account the default SMTP host is just a placeholder and the
        // field stays empty, unlike when editing a record without the key.
        MailSettingsUI* ui = page(true);
        QJsonObject shown;
        dialogs::set_modal_hook([&](QDialog* d) {
            auto* dialog = qobject_cast<ExchangeAccountDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            shown = QJsonObject{{"url", dialog->field("exchange_url")->text()},
                                {"smtp", dialog->field("smtp_server")->text()},
                                {"placeholder", dialog->field("smtp_server")->placeholderText()},
                                {"sync", dialog->sync_box()->isChecked()},
                                {"title", d->windowTitle()}};
            fill(d, {{"name", "Praxis Exchange"}, {"email", "praxis@praxis.test"}, {"ews_password", "x"}});
            // The default address has no fake Exchange behind it, so the import after the save is
            // switched off.
            dialog->sync_box()->setChecked(false);
            press_save(d);
            return d->result();
        });
        ui->add_exchange_account();
        QVERIFY(settled(ui));
        QCOMPARE(shown.value("url").toString(), QString("http://127.0.0.1:9/EWS/Exchange.asmx"));
        QCOMPARE(shown.value("smtp").toString(), QString());
        QCOMPARE(shown.value("placeholder").toString(), QString("127.0.0.9"));
        QVERIFY(shown.value("sync").toBool());
        QCOMPARE(shown.value("title").toString(), QString("Exchange-Konto"));
        const QJsonObject body = last_body("POST", "/settings/praxismail/");
        QCOMPARE(body.value("server_type").toString(), QString("exchange"));
        // A practice account belongs to no single user, so no userid is sent, and nothing goes to
        // the personal route.
        QVERIFY(!body.contains("userid"));
        QVERIFY(server.requestsTo("POST", "/settings/usermail/").isEmpty());
        QCOMPARE(card_names(ui->list()), QStringList({"Praxis Exchange"}));
        QCOMPARE(card_at(ui->list(), 0)->findChild<QLabel*>("cardType")->text(), QString("EXCHANGE"));
    }

    void exchange_test_texts_data()
    {
        QTest::addColumn<QString>("password");
        // Empty means the running fake server; "-" stands for a dialog with an empty address.
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("success") << "ews-geheim" << "" << "Erfolg"
                                 << "✓ Verbindung erfolgreich!\n\nE-Mail: anna@praxis.test\nName: Anna Berg\nPosteingang: 2 Nachrichten";
        QTest::newRow("wrong password") << "falsch" << "" << "Fehler" << "Verbindung fehlgeschlagen";
        QTest::newRow("missing field") << "" << "" << "Fehler" << "Bitte alle Exchange-Felder ausfüllen";
        QTest::newRow("no url") << "ews-geheim" << "-" << "Fehler" << "Bitte alle Exchange-Felder ausfüllen";
    }

    void exchange_test_texts()
    {
        QFETCH(QString, password);
        QFETCH(QString, url);
        QFETCH(QString, title);
        QFETCH(QString, text);
        // Made by the free function and owned here, with no page around it. The dialog is used
        // without being shown modally, so no hook is involved.
        std::unique_ptr<QDialog> d(create_exchange_mail_dialog(host.get()));
        auto* dialog = qobject_cast<ExchangeAccountDialog*>(d.get());
        fill(d.get(), {{"email", "anna@praxis.test"}, {"ews_password", password},
                       {"exchange_url", url == "-" ? QString() : ews.endpoint()}});
        dialog->test_button()->click();
        // Read while the test may still be running: the caption can change then, but it must not
        // be empty.
        QCOMPARE(dialog->test_button()->text().isEmpty(), false);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->test_button()->isEnabled(), 35000);
        QCOMPARE(dialog->test_button()->text(), QString("🔌 Verbindung testen"));
        // Each outcome gives one message, also the one where a field is missing and nothing is
        // connected.
        QCOMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages.first().title, title);
        QCOMPARE(host->messages.first().text, text);
    }

    void exchange_sync_after_save_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("imported");
        QTest::newRow("import runs") << "ews-geheim" << true;
        // The same password fails the import but not the save: the account is stored on the
        // practice's own server, which does not check it.
        QTest::newRow("failed import only logged") << "falsch" << false;
    }

    void exchange_sync_after_save()
    {
        QFETCH(QString, password);
        QFETCH(bool, imported);
        // The usual routes do not cover appointments, so the import gets its own here.
        server.on("POST", "calendar/events/", Reply::json(QJsonObject{{"id", 1}}, 201));
        std::unique_ptr<QDialog> d(create_exchange_mail_dialog(host.get()));
        auto* dialog = qobject_cast<ExchangeAccountDialog*>(d.get());
        fill(d.get(), {{"email", "anna@praxis.test"}, {"ews_password", password}, {"exchange_url", ews.endpoint()}});
        QVERIFY(dialog->sync_box()->isChecked());
        dialog->save_button()->click();
        // The dialog is accepted after the import has ended, which is why the messages and
        // requests below can be read without another wait.
        QTRY_COMPARE_WITH_TIMEOUT(d->result(), int(QDialog::Accepted), 35000);
        QVERIFY(has_message(*host, "Erfolg", "Exchange-Konto gespeichert!"));
        const auto events = server.requestsTo("POST", "/calendar/events/");
        if (imported) {
            QVERIFY(has_message(*host, "Kalender-Sync", "Kalender synchronisiert:\nImportiert: 1\nÜbersprungen: 0"));
            QCOMPARE(events.size(), 1);
            // The id goes as the text "2" here, while account bodies carry userid as a number.
            QCOMPARE(events.first().jsonObject().value("user_id").toString(), QString("2"));
        } else {
            // The failed import is kept from the user: the save's own success message stands and
            // no sync message follows.
            QVERIFY(!has_message(*host, "Kalender-Sync"));
            QVERIFY(events.isEmpty());
        }
    }
};

QTEST_MAIN(TestMailSettings)
#include "test_mail_settings.moc"
