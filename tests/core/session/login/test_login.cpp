/*
 * Tests the login dialog from the outside: widgets are filled and clicked, and the results are
 * read from a fake server, the session config and the secret store. Messages go through a modal
 * hook that records them and answers at once, so no test waits for a person. The biometric helper
 * is a scripted program steered by environment variables. Keyring lookups and requests run while
 * the event loop turns, so the tests poll with QTRY macros. init() and cleanup() set and undo the
 * state shared by the whole process.
 */
#include "core/session/biometric.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/process/logging.h"
#include "core/session/login_dialog.h"
#include "core/ui/dialogs.h"
#include "core/registry.h"
#include "core/session/secret_store.h"
#include "core/net/servcon.h"
#include "core/registry_keys.h"
#include "tests/support/fakeserver.h"
#include "tests/support/held_port.h"

#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

// Lets a scripted server reply be a table column, as in brokenAnswers_data.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// Must equal the service name under which the dialog stores credentials, or the tests would look
// into an empty place.
const QString kService = QStringLiteral("Quendal-Client");

// Title and text of a message, copied by the hook so that they remain readable after the card has
// gone.
struct Shown {
    QString title;
    QString text;
};

// A store whose writes fail as a locked keyring does.
class LockedStore : public MemorySecretStore {
public:
    // Refuses the write and reports Locked. Lookups are inherited and answer from the empty map.
    SecretResult set(const QString&, const QString&, const QString&) override
    {
        return {SecretResult::Status::Locked, {}, QStringLiteral("locked")};
    }
};

// A keyring that keeps every lookup waiting until it is opened, as a locked
// one does while its unlock prompt is up (bounded, so a fault fails the test
// instead of hanging it).
class SlowStore : public MemorySecretStore {
public:
    // Counts the caller as waiting before it sleeps and as answered after it wakes, so a test can
    // prove that a lookup is under way but not finished. The lock is released before the base
    // lookup. Writes are not overridden and do not wait.
    SecretResult get(const QString& service, const QString& account) override
    {
        {
            std::unique_lock lock(mutex_);
            ++waiting;
            opened_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
        }
        ++answered;
        return MemorySecretStore::get(service, account);
    }
    void open()
    {
        {
            // The flag changes under the same mutex the waiters check it with, otherwise a wake-up
            // could fall between their check and their sleep. It stays set, so later lookups pass
            // straight through.
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    // Atomic because the test reads the counters on the GUI thread while a lookup changes them on
    // another one.
    std::atomic<int> waiting{0};
    std::atomic<int> answered{0};

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

QString storeValue(const QString& account)
{
    const SecretResult r = secret_store()->get(kService, account);
    return r.ok() ? r.value : QStringLiteral("<none>");
}

} // namespace

class TestLogin : public QObject {
    Q_OBJECT

    FakeServer server;
    test::HeldPort closed; // nothing listens: a connection to it is refused
    QTemporaryDir scripts;
    QList<Shown> shown;

    // A stand-in helper: prints `out` and exits with `code`.
    QString script(const QString& name, const QString& body)
    {
        // Writes a small shell script into the temporary folder. The file must be closed before it
        // is run, and needs the owner's execute right.
        const QString path = scripts.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write("#!/bin/sh\n" + body.toUtf8() + "\n");
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    // Prepares the store as an earlier login with ticked box would leave it: the last name, and
    // the password under a key that contains that name.
    void remember(const QString& user, const QString& password)
    {
        secret_store()->set(kService, QStringLiteral("last_username"), user);
        secret_store()->set(kService, QStringLiteral("password_") + user, password);
    }

    // Joins title and text with " / ", so a test can compare a whole message with one string.
    QStringList texts() const
    {
        QStringList out;
        for (const Shown& s : shown)
            out << s.title + QStringLiteral(" / ") + s.text;
        return out;
    }

    // Counts the logins that reached the server, which shows whether a refusal came from the
    // dialog or from the other side.
    int loginPosts() const { return server.requestsTo("POST", "/login").size(); }

    // A shown dialog; deleted with the test function's end.
    std::unique_ptr<Login> open()
    {
        // Showing the dialog is enough to start the credential lookup and the set-up check, so a
        // test must prepare store, routes and overrides before calling this.
        auto dialog = std::make_unique<Login>();
        dialog->show();
        return dialog;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        // Keeps the expected failures out of the test output.
        logging::set_stderr_enabled(false);
        QVERIFY(closed.port() > 0);
        QVERIFY(scripts.isValid());
    }

    // Gives each test a new in-memory store, a server with one user, no biometrics and an empty
    // registry. base_url is set after the reset, which would clear it. Tests that need something
    // else override it before opening the dialog.
    void init()
    {
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        set_secret_store(std::make_shared<MemorySecretStore>());
        server.resetRoutes();
        server.clearLog();
        server.addUser("anna", "geheim", QJsonObject{{"id", 7}, {"name", "Berg"}, {"role", "arzt"}});
        shown.clear();
        // The dialog's messages are its own cards, run through the modal seam.
        dialogs::set_modal_hook([this](QDialog* d) {
            // Other dialogs are accepted without being recorded, so shown lists the login's own
            // messages and nothing else.
            if (auto* card = qobject_cast<LoginMessage*>(d))
                shown << Shown{card->windowTitle(), card->text_label()->text()};
            return int(QDialog::Accepted);
        });
        // Off by default, because an available helper together with remembered credentials would
        // start a login as soon as the dialog is shown.
        biometric::set_availability_override(false);
        biometric::set_tool_path_override(QString::fromUtf8(TESSARO_SCRIPTED_PATH));
        qputenv("TESSARO_SCRIPT", "success");
        qunsetenv("TESSARO_SCRIPT_LOG");
        // Two seconds keep a request without an answer well below the five seconds a QTRY macro
        // waits by default.
        set_interval_override("servcon.REQUEST_TIMEOUT", 2000);
        Registry::instance().clear();
    }

    // The hook captures this object, and the overrides hold for the whole process, so they are
    // taken back even after a failed test.
    void cleanup()
    {
        dialogs::set_modal_hook({});
        biometric::set_availability_override(std::nullopt);
        biometric::set_tool_path_override(QString());
        clear_interval_overrides();
        config::reset_for_tests();
    }

    // ------------------------------------------------------------ the dialog's widgets

    void dialogLayout()
    {
        auto dialog = open();
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Login"));
        QVERIFY(dialog->minimumWidth() >= 520 && dialog->minimumHeight() >= 750);
        QVERIFY(dialog->remember_box()->isChecked());
        QCOMPARE(dialog->remember_box()->text(), QStringLiteral("Anmeldedaten merken"));
        QCOMPARE(dialog->login_button()->height(), 48);
        // With biometrics unavailable the button is not created at all, so the accessor returns
        // null.
        QVERIFY(!dialog->biometric_button());
        // From the top: the product name, "Version …", the logo.
        dialog->show();
        QLabel* version = nullptr;
        for (QLabel* l : dialog->findChildren<QLabel*>())
            if (l->text().startsWith("Version "))
                version = l;
        QVERIFY(version);
        QVERIFY(dialog->logo_label());
        // Positions are mapped into the dialog before they are compared, since y() alone is
        // relative to the widget's own parent.
        const auto top = [&](QWidget* w) { return w->mapTo(dialog.get(), QPoint(0, 0)).y(); };
        QLabel* name = nullptr;
        // The product name is found by its font size of 36 pixels, so the test does not depend on
        // its wording.
        for (QLabel* l : dialog->findChildren<QLabel*>())
            if (l->font().pixelSize() == 36)
                name = l;
        QVERIFY(name);
        QVERIFY(top(name) < top(version));
        QVERIFY(top(version) < top(dialog->logo_label()));

        biometric::set_availability_override(true);
        // The availability is read when a dialog is built, so the button shows up in a new one and
        // not in the dialog already open.
        auto with = open();
        QVERIFY(with->biometric_button());
        QCOMPARE(with->biometric_button()->text(), QStringLiteral("Mit Touch ID/Face ID anmelden"));
    }

    // Switching between hidden and shown must change the echo mode and leave the typed text alone.
    void passwordEditToggles()
    {
        PasswordEdit edit;
        edit.setText("geheim");
        QCOMPARE(edit.echoMode(), QLineEdit::Password);
        edit.toggle_action()->trigger();
        QCOMPARE(edit.echoMode(), QLineEdit::Normal);
        QVERIFY(edit.text_shown());
        edit.toggle_action()->trigger();
        QCOMPARE(edit.echoMode(), QLineEdit::Password);
        QCOMPARE(edit.text(), QStringLiteral("geheim"));
    }

    void ctrlWRejects()
    {
        auto dialog = open();
        // The key press is sent once the window is really on screen, so that the shortcut has a
        // window to act in.
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        QTest::keyClick(dialog.get(), Qt::Key_W, Qt::ControlModifier);
        QTRY_VERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
    }

    // ------------------------------------------------------------ password login

    void loginSucceeds()
    {
        auto dialog = open();
        dialog->username_edit()->setText("anna");
        dialog->password_edit()->setText("geheim");
        dialog->login_button()->click();

        // The click returns before the server has answered. Polling keeps the event loop running
        // until the dialog accepts itself.
        QTRY_COMPARE(dialog->result(), int(QDialog::Accepted));
        QVERIFY(texts().isEmpty());
        const auto posts = server.requestsTo("POST", "/login");
        QCOMPARE(posts.size(), 1);
        QCOMPARE(posts[0].formValue("username"), QStringLiteral("anna"));
        QCOMPARE(posts[0].formValue("password"), QStringLiteral("geheim"));
        // The login request itself must not carry a bearer token, even though later requests do.
        QVERIFY(!posts[0].hasHeader("Authorization"));
        QVERIFY(!config::get_access_token().isEmpty());
        QCOMPARE(config::value("token_type"), QStringLiteral("bearer"));
        QCOMPARE(config::user().value("name").toString(), QStringLiteral("Berg"));
        // The pair stays in memory for the running session, apart from the copies in the keyring
        // checked below.
        QCOMPARE(config::get_session_credentials(), std::make_optional(std::make_pair(QString("anna"), QString("geheim"))));
        QCOMPARE(storeValue("last_username"), QStringLiteral("anna"));
        QCOMPARE(storeValue("password_anna"), QStringLiteral("geheim"));
    }

    // posts is the number of logins the fake server sees. Empty fields are stopped in the dialog,
    // and a request to the closed port goes elsewhere, so both expect 0.
    void loginRefusedOrFailing_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("serverGone");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("posts");
        QTest::newRow("empty user") << "  " << "x" << false << "Fehler / Username darf nicht leer sein!" << 0;
        QTest::newRow("empty password") << "anna" << "" << false << "Fehler / Passwort darf nicht leer sein!" << 0;
        QTest::newRow("wrong password: detail as it stands")
            << "anna" << "falsch" << false << "Fehler / Incorrect username or password" << 1;
        // In German, as every failure the user reads; libcurl's words stay in the log.
        QTest::newRow("server gone") << "anna" << "geheim" << true
                                     << "Fehler / Login fehlgeschlagen: Die Verbindung wurde abgelehnt oder kam nicht "
                                        "zustande."
                                     << 0;
    }

    void loginRefusedOrFailing()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(bool, serverGone);
        QFETCH(QString, message);
        QFETCH(int, posts);
        // The port is held by the test but has no listener, so the connection is refused quickly
        // and no other program can take the port meanwhile.
        if (serverGone)
            config::update_config({{"base_url", QStringLiteral("http://127.0.0.1:%1/").arg(closed.port())}});

        auto dialog = open();
        dialog->username_edit()->setText(user);
        dialog->password_edit()->setText(password);
        dialog->login_button()->click();

        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(texts().first(), message);
        QCOMPARE(loginPosts(), posts);
        // After a refusal the dialog stays open for another try, and neither token, session
        // credentials nor keyring entries may remain.
        QVERIFY(dialog->isVisible());
        QVERIFY(config::get_access_token().isEmpty());
        QVERIFY(!config::get_session_credentials());
        QCOMPARE(storeValue("last_username"), QStringLiteral("<none>"));
    }

    // A refusal is the login's own card over the dialog: "Fehler" as window
    // title and heading, the server's text as it stands, wrapped, and "OK".
    void refusalShowsCardOverDialog()
    {
        auto dialog = open();
        // Moves the dialog away from the default position, so a card centred on the screen would
        // not pass for one centred on the dialog.
        dialog->move(300, 200);
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        // The values are copied while the card is open, because it may be gone when the checks
        // run. They stand outside the hook since a failing QCOMPARE returns void, which a lambda
        // returning int cannot do.
        struct Seen {
            QString title, heading, text, ok;
            bool wrapped = false, plain = false, over_dialog = false;
            int width = 0;
            QRect frame;
        };
        std::optional<Seen> seen;
        dialogs::set_modal_hook([&](QDialog* d) {
            auto* card = qobject_cast<LoginMessage*>(d);
            if (!card)
                return int(QDialog::Rejected);
            // Shows the card without a modal loop of its own and processes events once, so layout
            // and position are settled before they are read.
            card->show();
            QApplication::processEvents();
            seen = Seen{card->windowTitle(), card->heading()->text(), card->text_label()->text(),
                        card->ok_button()->text(), card->text_label()->wordWrap(),
                        card->text_label()->textFormat() == Qt::PlainText, card->parentWidget() == dialog.get(),
                        card->width(), card->frameGeometry()};
            // Clicking OK must close the card; its result is handed back as exec() would do.
            card->ok_button()->click();
            return card->result();
        });
        dialog->username_edit()->setText("anna");
        dialog->password_edit()->setText("falsch");
        dialog->login_button()->click();
        QTRY_VERIFY(seen);
        QCOMPARE(seen->title, QStringLiteral("Fehler"));
        QCOMPARE(seen->heading, QStringLiteral("Fehler"));
        QCOMPARE(seen->text, QStringLiteral("Incorrect username or password"));
        QCOMPARE(seen->ok, QStringLiteral("OK"));
        QVERIFY(seen->wrapped && seen->plain && seen->over_dialog);
        QVERIFY(seen->width >= 400);
        // Two pixels are allowed because the centre of a rectangle is rounded to whole pixels,
        // which can differ between card and dialog.
        const QPoint off = seen->frame.center() - dialog->frameGeometry().center();
        QVERIFY2(off.manhattanLength() <= 2, qPrintable(QStringLiteral("card off centre by %1,%2").arg(off.x()).arg(off.y())));
        QVERIFY(dialog->isVisible());
    }

    // A refusal with a readable detail shows that detail. These replies have none, so the message
    // gives a reason of its own: an unexpected answer, the HTTP status or the broken connection.
    void brokenAnswers_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a proxy's page") << Reply::text("<html>") << "Unerwartete Antwort des Servers.";
        QTest::newRow("no token") << Reply::json(QJsonObject{{"token_type", "bearer"}})
                                  << "Unerwartete Antwort des Servers.";
        QTest::newRow("refused without detail") << Reply::text("nope", 500) << "HTTP 500";
        QTest::newRow("empty reply") << Reply::dropConnection()
                                     << "Die Gegenstelle hat die Verbindung ohne Antwort beendet.";
    }

    void brokenAnswers()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, reason);
        // Takes precedence over the fake server's built-in login, so correct credentials still get
        // the broken reply.
        server.on("POST", "login", reply);
        auto dialog = open();
        dialog->username_edit()->setText("anna");
        dialog->password_edit()->setText("geheim");
        dialog->login_button()->click();
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(texts().first(), "Fehler / Login fehlgeschlagen: " + reason);
        QVERIFY(dialog->isVisible());
        // The button was disabled during the login and has to come back, or the user could not try
        // again.
        QVERIFY(dialog->login_button()->isEnabled());
    }

    // A server whose root answers but whose other routes hang: the click
    // sends the login at once, beside the set-up check still out, and the
    // dialog stays responsive while it waits.
    void hangingRoutesDoNotStackWaits_data()
    {
        QTest::addColumn<bool>("loginHangs");
        QTest::addColumn<QString>("message");
        QTest::newRow("login answers") << false << "Fehler / Incorrect username or password";
        QTest::newRow("login hangs too")
            << true << "Fehler / Login fehlgeschlagen: Die Gegenstelle hat nicht rechtzeitig geantwortet.";
    }

    void hangingRoutesDoNotStackWaits()
    {
        QFETCH(bool, loginHangs);
        QFETCH(QString, message);
        // The set-up check is answered after 7 seconds and given up after 6, so it is still out
        // when the login answer arrives.
        set_interval_override("servcon.REQUEST_TIMEOUT", 6000);
        server.on("GET", "system/setup-required", Reply::json(QJsonObject{{"setup_required", false}}).withDelay(7000));
        if (loginHangs) {
            // If the login hangs as well, the limit is 1.5 seconds against a delay of 4, so the
            // time-out decides and the test stays short.
            set_interval_override("servcon.REQUEST_TIMEOUT", 1500);
            server.on("POST", "login", Reply::json(QJsonObject{}).withDelay(4000));
        }
        auto dialog = open();
        QTRY_VERIFY(dialog->setup_check_running());
        // The check is out (a late one of the test before may be counted too).
        QTRY_VERIFY(!server.requestsTo("GET", "/system/setup-required").isEmpty());
        dialog->username_edit()->setText("anna");
        // The wrong password gives a quick refusal that leaves the dialog open, so its state can
        // still be examined.
        dialog->password_edit()->setText(loginHangs ? "geheim" : "falsch");
        dialog->login_button()->click();
        // Checked without polling: the dialog has to switch to signing in within the click, before
        // a second click could follow.
        QVERIFY(dialog->signing_in());
        QVERIFY(!dialog->login_button()->isEnabled());
        QTRY_COMPARE(loginPosts(), 1);
        // Waits up to 10 seconds rather than the usual 5, as a slow machine may add to the
        // deliberate delays.
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, 10000);
        QCOMPARE(texts().first(), message);
        // The answer came while the set-up check was still waiting for its own.
        if (!loginHangs)
            QVERIFY(dialog->setup_check_running());
        QVERIFY(dialog->login_button()->isEnabled());
    }

    // The login itself succeeds, but the user record cannot be loaded. The token already received
    // must then be dropped, so the session is not left half signed in.
    void userRecordFailureClearsToken()
    {
        server.onRegex("GET", "username/.*").reply(Reply::error(500, "kaputt"));
        auto dialog = open();
        dialog->username_edit()->setText("anna");
        dialog->password_edit()->setText("geheim");
        dialog->login_button()->click();
        QTRY_COMPARE(texts(), QStringList{"Fehler / Fehler beim Laden der Benutzerinformationen.\nBitte versuchen Sie es "
                                          "erneut."});
        QVERIFY(dialog->isVisible());
        QVERIFY(config::get_access_token().isEmpty());
        QVERIFY(!config::get_session_credentials());
    }

    // ------------------------------------------------------------ remembered credentials

    void rememberedPasswordIsSent()
    {
        remember("anna", "geheim");
        auto dialog = open();
        QTRY_VERIFY(!dialog->credentials_loading());
        QCOMPARE(dialog->username_edit()->text(), QStringLiteral("anna"));
        // The stored password is not put into the field; the placeholder alone tells the user that
        // one exists. An empty field together with the matching name means "use the stored one".
        QVERIFY(dialog->password_edit()->text().isEmpty());
        QCOMPARE(dialog->password_edit()->placeholderText(), QStringLiteral("Gespeichert - oder Passwort eingeben"));
        QVERIFY(dialog->has_remembered_password());
        dialog->login_button()->click();
        QTRY_COMPARE(dialog->result(), int(QDialog::Accepted));
        QCOMPARE(server.requestsTo("POST", "/login").value(0).formValue("password"), QStringLiteral("geheim"));
    }

    // Anna's password is remembered, then another name is typed. The stored password must not be
    // offered or sent for him.
    void rememberedPasswordOnlyForItsName()
    {
        remember("anna", "geheim");
        server.addUser("bob", "bobpw");
        auto dialog = open();
        QTRY_VERIFY(!dialog->credentials_loading());
        dialog->username_edit()->setText("bob");
        QVERIFY(dialog->password_edit()->placeholderText().isEmpty());
        dialog->login_button()->click();
        // An empty password is refused during the click, before a request is sent, so the message
        // is there without polling.
        QCOMPARE(texts(), QStringList{"Fehler / Passwort darf nicht leer sein!"});
        QCOMPARE(loginPosts(), 0);

        // Bob logs in with his own password: Anna's is not kept behind his name.
        dialog->password_edit()->setText("bobpw");
        dialog->login_button()->click();
        QTRY_COMPARE(dialog->result(), int(QDialog::Accepted));
        QCOMPARE(storeValue("last_username"), QStringLiteral("bob"));
        QCOMPARE(storeValue("password_bob"), QStringLiteral("bobpw"));
        QCOMPARE(storeValue("password_anna"), QStringLiteral("<none>"));
    }

    // Logging in with the box unticked removes the stored name and password as well, instead of
    // merely not saving new ones.
    void untickedForgetsRemembered()
    {
        remember("anna", "geheim");
        auto dialog = open();
        QTRY_VERIFY(!dialog->credentials_loading());
        dialog->remember_box()->setChecked(false);
        dialog->password_edit()->setText("geheim");
        dialog->login_button()->click();
        QTRY_COMPARE(dialog->result(), int(QDialog::Accepted));
        QCOMPARE(storeValue("last_username"), QStringLiteral("<none>"));
        QCOMPARE(storeValue("password_anna"), QStringLiteral("<none>"));
        QVERIFY(config::get_session_credentials()); // the running session keeps them in memory
    }

    // A keyring that takes its time holds neither the dialog nor what the
    // user typed meanwhile.
    void slowKeyringKeepsDialogResponsive_data()
    {
        QTest::addColumn<QString>("typed"); // typed while the keyring is still busy
        QTest::newRow("nothing typed") << QString();
        QTest::newRow("another name typed") << QStringLiteral("bob");
    }
    void slowKeyringKeepsDialogResponsive()
    {
        QFETCH(QString, typed);
        // The store is installed closed. remember() can still fill it, because writes do not wait,
        // while the dialog's lookup blocks until open() is called.
        auto store = std::make_shared<SlowStore>();
        set_secret_store(store);
        remember("anna", "geheim");
        auto dialog = open();
        // Built and shown while the store still holds the lookup.
        QTRY_COMPARE(store->waiting.load(), 1);
        QCOMPARE(store->answered.load(), 0);
        QVERIFY(dialog->credentials_loading());
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        if (!typed.isEmpty()) {
            // Real key presses are used so that the dialog sees an edit by the user, which the
            // lookup that finishes later must not overwrite.
            QTest::keyClicks(dialog->username_edit(), typed);
            dialog->remember_box()->setChecked(false);
        }
        // Still 0 answers, which proves that showing, typing and unticking happened while the
        // keyring was busy.
        QCOMPARE(store->answered.load(), 0);
        QCOMPARE(dialog->username_edit()->text(), typed);

        store->open();
        QTRY_VERIFY(!dialog->credentials_loading());
        // The password is known in both rows. Whether it is offered depends on the name in the
        // field.
        QVERIFY(dialog->has_remembered_password());
        QVERIFY(dialog->password_edit()->text().isEmpty());
        if (typed.isEmpty()) {
            QCOMPARE(dialog->username_edit()->text(), QStringLiteral("anna"));
            QCOMPARE(dialog->password_edit()->placeholderText(),
                     QStringLiteral("Gespeichert - oder Passwort eingeben"));
            QVERIFY(dialog->remember_box()->isChecked());
        } else {
            QCOMPARE(dialog->username_edit()->text(), typed);
            QVERIFY(dialog->password_edit()->placeholderText().isEmpty()); // Anna's is not Bob's
            QVERIFY(!dialog->remember_box()->isChecked());
        }
    }

    // The biometric button reads the keyring anew, also off the GUI thread.
    void slowKeyringBehindBiometricButton()
    {
        // Two stores are used: the first is opened so that the lookup at start can finish, the
        // second catches the lookup started by the button.
        biometric::set_availability_override(true);
        auto store = std::make_shared<SlowStore>();
        set_secret_store(store);
        auto dialog = open();
        store->open();
        QTRY_VERIFY(!dialog->credentials_loading());
        auto blocked = std::make_shared<SlowStore>();
        set_secret_store(blocked);
        // Stored after the dialog was filled, so a successful login as anna proves that the button
        // looked into the keyring again.
        remember("anna", "geheim");
        dialog->biometric_button()->click();
        QTRY_COMPARE(blocked->waiting.load(), 1);
        QCOMPARE(blocked->answered.load(), 0);
        QVERIFY(!dialog->login_button()->isEnabled()); // no second login meanwhile
        blocked->open();
        QTRY_COMPARE(dialog->result(), int(QDialog::Accepted));
        QCOMPARE(server.requestsTo("POST", "/login").value(0).formValue("username"), QStringLiteral("anna"));
    }

    // A keyring that refuses to save costs the user a warning, not the login: the dialog is
    // accepted with the one message shown.
    void lockedStoreWarnsButLogsIn()
    {
        set_secret_store(std::make_shared<LockedStore>());
        auto dialog = open();
        dialog->username_edit()->setText("anna");
        dialog->password_edit()->setText("geheim");
        dialog->login_button()->click();
        QTRY_COMPARE(dialog->result(), int(QDialog::Accepted));
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].title, QStringLiteral("Warnung"));
        QVERIFY(shown[0].text.startsWith("Anmeldedaten konnten nicht im Keychain gespeichert werden."));
    }

    // ------------------------------------------------------------ biometric helper

    void helperOutcome_data()
    {
        // A program beginning with "scripted:" selects a mode of the scripted helper; other text
        // becomes the body of a shell script.
        QTest::addColumn<QString>("program"); // "scripted:<mode>" or a script body
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("confirmed") << "scripted:success" << 5000 << true;
        QTest::newRow("refused") << "scripted:failed" << 5000 << false;
        QTest::newRow("unavailable") << "scripted:unavailable" << 5000 << false;
        // The helper says nothing and is ended after 300 ms, which counts as not confirmed.
        QTest::newRow("time-out ends the helper") << "scripted:silent" << 300 << false;
        // The word "success" and exit code 0 are both required. This row and the next have one
        // side right and the other wrong.
        QTest::newRow("success with code 2") << "echo success; exit 2" << 5000 << false;
        QTest::newRow("failed with code 0") << "echo failed; exit 0" << 5000 << false;
        // Blanks and line breaks around the word are ignored, but a further word on the line, as
        // in the next row, is not accepted.
        QTest::newRow("padded word") << "printf '  success\\n\\n'; exit 0" << 5000 << true;
        QTest::newRow("more than the word") << "echo success now; exit 0" << 5000 << false;
        // The right word was printed, but the process ended by a signal, so there is no normal
        // exit to rely on.
        QTest::newRow("killed") << "echo success; kill -9 $$" << 5000 << false;
        // The reason contains a blank and must still arrive as one argument. The script confirms
        // just if the count is 1 and the text matches.
        QTest::newRow("exactly one argument, the reason")
            << "[ \"$#\" = 1 ] && [ \"$1\" = 'die Anmeldung bestätigen' ] && echo success" << 5000 << true;
    }

    void helperOutcome()
    {
        QFETCH(QString, program);
        QFETCH(int, timeoutMs);
        QFETCH(bool, confirmed);
        set_interval_override("biometric.TIMEOUT", timeoutMs);
        if (program.startsWith("scripted:")) {
            // mid(9) removes "scripted:", nine characters, so "scripted:failed" sets the mode
            // "failed".
            qputenv("TESSARO_SCRIPT", program.mid(9).toUtf8());
        } else {
            // The row's name serves as file name, which gives each script a file of its own.
            biometric::set_tool_path_override(script(QTest::currentDataTag(), program));
        }
        QCOMPARE(biometric::authenticate_with_biometric(), confirmed);
    }

    // The scripted helper writes the reason it received to the log file. The umlaut in it shows
    // that the text arrives as UTF-8.
    void helperReceivesReason()
    {
        const QString log = scripts.filePath("reason.txt");
        qputenv("TESSARO_SCRIPT_LOG", log.toUtf8());
        QVERIFY(biometric::authenticate_with_biometric("die Anmeldung bestätigen"));
        QFile f(log);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(f.readAll()), QStringLiteral("die Anmeldung bestätigen"));
    }

    void helperOnlyFromApplicationFolders()
    {
        // Clears the override from init(), since with a fixed path the search through the folders
        // would not run.
        biometric::set_tool_path_override(QString());
        const QString relative = QString::fromLatin1(biometric::TOOL_RELATIVE_PATH);
        const QStringList bases = biometric::base_folders();
        QCOMPARE(bases.value(0), QCoreApplication::applicationDirPath());

        // One in the working folder is never taken.
        QTemporaryDir cwd;
        // QFile::copy does not create folders, so the path down to the helper has to be made
        // first.
        QVERIFY(QDir(cwd.path()).mkpath(QFileInfo(relative).path()));
        QVERIFY(QFile::copy(QString::fromUtf8(TESSARO_SCRIPTED_PATH), cwd.filePath(relative)));
        const QString before = QDir::currentPath();
        QDir::setCurrent(cwd.path());
        const QString found = biometric::get_or_create_tessaro();
        // The working folder is restored before the check, because a failing QVERIFY2 leaves the
        // function at once and later tests would run in a folder that has been deleted.
        QDir::setCurrent(before);
        QVERIFY2(!found.startsWith(cwd.path()), qPrintable(found));

        // One beside the program file is.
        const QString beside = QDir(bases.value(0)).filePath(relative);
        QVERIFY(QDir().mkpath(QFileInfo(beside).path()));
        // QFile::copy refuses to overwrite, so a helper left over from an earlier run is removed
        // first.
        QFile::remove(beside);
        QVERIFY(QFile::copy(QString::fromUtf8(TESSARO_SCRIPTED_PATH), beside));
        QCOMPARE(biometric::get_or_create_tessaro(), beside);
        // Takes the copy away again, so later tests and runs do not find a helper beside the
        // program.
        QDir(bases.value(0) + "/KalvoriaAuth.app").removeRecursively();

        // An override that names no existing file gives an empty path, and authentication then
        // answers no.
        biometric::set_tool_path_override(scripts.filePath("missing"));
        QVERIFY(biometric::get_or_create_tessaro().isEmpty());
        QVERIFY(!biometric::authenticate_with_biometric());
    }

    // ------------------------------------------------------------ biometric login in the dialog

    void autoBiometricLogsIn()
    {
        // Nothing is typed or clicked here: with a remembered login and an available helper,
        // opening the dialog is enough to sign in.
        remember("anna", "geheim");
        biometric::set_availability_override(true);
        auto dialog = open();
        QTRY_COMPARE(dialog->result(), int(QDialog::Accepted));
        QVERIFY(texts().isEmpty());
        QCOMPARE(server.requestsTo("POST", "/login").value(0).formValue("password"), QStringLiteral("geheim"));
        QVERIFY(!config::get_access_token().isEmpty());
    }

    void autoBiometricNotConfirmedStaysQuiet()
    {
        remember("anna", "geheim");
        biometric::set_availability_override(true);
        qputenv("TESSARO_SCRIPT", "failed");
        const QString log = scripts.filePath("auto.txt");
        QFile::remove(log);
        qputenv("TESSARO_SCRIPT_LOG", log.toUtf8());
        auto dialog = open();
        // The log file proves that the helper was started. Without this step the next check could
        // pass before the helper had run at all.
        QTRY_VERIFY(QFile::exists(log));
        QTRY_VERIFY(!dialog->biometric_running());
        // The user did not ask for this attempt, so its failure is silent, whereas the button
        // reports the same outcome with a message.
        QVERIFY(texts().isEmpty());
        // No confirmation means no login request, although the password is stored.
        QCOMPARE(loginPosts(), 0);
        QVERIFY(dialog->isVisible());
        QVERIFY(dialog->biometric_button()->isEnabled());
    }

    // The columns say whether a login is remembered, how the helper answers, which message is
    // expected and whether the dialog is accepted.
    void biometricButton_data()
    {
        QTest::addColumn<bool>("remembered");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("nothing remembered")
            << false << "success"
            << "Info / Keine gespeicherten Anmeldedaten gefunden.\n\nBitte melden Sie sich zunächst mit Username und "
               "Passwort an und aktivieren Sie \"Anmeldedaten merken\"."
            << false;
        QTest::newRow("not confirmed") << true << "failed"
                                       << "Info / Biometrische Authentifizierung fehlgeschlagen oder abgebrochen."
                                       << false;
        QTest::newRow("confirmed") << true << "success" << QString() << true;
    }

    void biometricButton()
    {
        QFETCH(bool, remembered);
        QFETCH(QString, script);
        QFETCH(QString, message);
        QFETCH(bool, accepted);
        biometric::set_availability_override(true);
        qputenv("TESSARO_SCRIPT", script.toUtf8());
        auto dialog = open();
        // The automatic start needs a remembered login; give it nothing to act on.
        if (remembered)
            remember("anna", "geheim");
        // The button signs in with the stored name. The text in the field is there to show that it
        // is ignored; the request below must carry "anna".
        dialog->username_edit()->setText("typed-name-is-not-used");
        dialog->biometric_button()->click();
        if (accepted) {
            QTRY_COMPARE(dialog->result(), int(QDialog::Accepted));
            QCOMPARE(server.requestsTo("POST", "/login").value(0).formValue("username"), QStringLiteral("anna"));
        } else {
            QTRY_COMPARE(shown.size(), 1);
            QCOMPARE(texts().first(), message);
            QVERIFY(dialog->isVisible());
        }
    }

    // The reply has neither body nor detail, so the biometric login shows its plain message
    // without a reason, unlike the password login, which adds the HTTP status.
    void biometricRefusedLoginWithoutDetail()
    {
        remember("anna", "geheim");
        biometric::set_availability_override(true);
        server.on("POST", "login", Reply::text("", 403));
        auto dialog = open();
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(texts().first(), QStringLiteral("Fehler / Login fehlgeschlagen"));
        QVERIFY(dialog->isVisible());
    }

    // ------------------------------------------------------------ first-run setup

    void setupWizardOpensInsteadOfBiometrics()
    {
        // Everything for an automatic biometric login is in place, so the missing helper log at
        // the end shows that the set-up took its place.
        remember("anna", "geheim");
        biometric::set_availability_override(true);
        const QString log = scripts.filePath("setup.txt");
        QFile::remove(log);
        qputenv("TESSARO_SCRIPT_LOG", log.toUtf8());
        server.on("GET", "system/setup-required", Reply::json(QJsonObject{{"setup_required", true}}));
        int opened = 0;
        Registry::instance().add(Host::Window, keys::window::kSetupWizard, [&opened](QWidget* parent, const QVariantMap&) {
            ++opened;
            auto* wizard = new QDialog(parent);
            // The wizard accepts itself as soon as the event loop turns, so it cannot hold up the
            // test.
            QTimer::singleShot(0, wizard, &QDialog::accept);
            return wizard;
        });
        auto dialog = open();
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(opened, 1);
        QCOMPARE(texts().first(), QStringLiteral("Erfolg / Administrator-Account erstellt!\nBitte melden Sie sich jetzt an."));
        // Leaves time for a helper that starts late; checking at once could miss it.
        QTest::qWait(300);
        QVERIFY(!QFile::exists(log));
        QVERIFY(dialog->isVisible());
        // The check runs before a login, so its request must come without a token.
        QVERIFY(server.requestsTo("GET", "/system/setup-required").value(0).bearerToken().isEmpty());
    }

    // Set-up is offered on a clear yes only: an error status counts as no even when its body says
    // true, and so do text that is not the expected JSON and a dropped connection.
    void setupProbeFailuresMeanNoSetup_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::newRow("false") << Reply::json(QJsonObject{{"setup_required", false}});
        QTest::newRow("error status") << Reply::json(QJsonObject{{"setup_required", true}}, 500);
        QTest::newRow("not JSON") << Reply::text("true");
        QTest::newRow("dropped") << Reply::dropConnection();
    }

    void setupProbeFailuresMeanNoSetup()
    {
        QFETCH(Reply, reply);
        server.on("GET", "system/setup-required", reply);
        QVERIFY(!login::setup_required());
    }
};

// The dialog tests need widgets, so this program runs under a QApplication, unlike tests that get
// by without a GUI.
QTEST_MAIN(TestLogin)
#include "test_login.moc"
