// The remote-access section against the fake practice server: status text
// and buttons for each server answer and device state, the device table,
// registration (on site, refused through the relay, unknown to the server),
// sign-off and revoking a row. The server signs registrations with a test CA.
#include "administration/remote_access/remote_access_widget.h"
#include "core/fileutil.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/startup/relay_device.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"
#include "tests/support/testpki.h"

#include <QDir>
#include <QInputDialog>
#include <QLabel>
#include <QMutex>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

struct Script {
    // The route handlers hold this while they read or change the fields, so a test must not keep
    // it locked while it waits for the widget.
    QMutex lock;
    // A ready-made reply rather than flags, so a test can put an HTTP error here as easily as a
    // JSON body.
    Reply status = Reply::json(QJsonObject{{"enabled", true}, {"relay_ready", true}});
    QJsonArray devices;
    // When false, the registration route answers 404, like a server that has no such route.
    bool registration_known = true;
    // Empty lets a revoke succeed; other text goes back with a 403 and is expected word for word
    // in the warning.
    QString revoke_refusal;
};

const char kNotRegistered[] = "Dieses Gerät ist nicht registriert.";

} // namespace

class TestRemoteAccess : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    QTemporaryDir ca_dir;
    // Declared after ca_dir and before server: members are destroyed in reverse order, so the
    // server goes first, then the CA, then its directory.
    std::unique_ptr<test::TestPki> pki;
    FakeServer server;
    // Each handler captures its own copy of this pointer, so the script lives as long as the
    // routes that read it.
    std::shared_ptr<Script> script = std::make_shared<Script>();
    // Filled by the message hook from initTestCase() and emptied by init(), so a test sees only
    // its own messages, in the order they came.
    QList<msg::Request> shown;

    // Runs once for the whole fixture. The handlers look into the script on each request, so tests
    // change the answers without installing routes again.
    void serve()
    {
        auto s = script;
        server.on("GET", "remote-access/status", [s](const RecordedRequest&) {
            QMutexLocker lock(&s->lock);
            return s->status;
        });
        server.on("GET", "remote-access/devices", [s](const RecordedRequest&) {
            QMutexLocker lock(&s->lock);
            return Reply::json(s->devices);
        });
        // The lambda keeps a raw pointer, so pki has to exist before serve() is called.
        test::TestPki* ca = pki.get();
        server.on("POST", "remote-access/devices", [s, ca](const RecordedRequest& r) {
            QMutexLocker lock(&s->lock);
            if (!s->registration_known)
                return Reply::error(404, "Not Found");
            // The client's own signing request is signed, so the certificate belongs to the key
            // the client has just made. An empty result means the request could not be signed and
            // becomes a 400.
            const QByteArray cert = ca->signRequest(r.jsonObject().value("csr").toString().toLatin1());
            if (cert.isEmpty())
                return Reply::error(400, "Ungültige Anfrage");
            const QJsonObject device{{"device_id", "dev-42"},
                                     {"id", 42},
                                     {"name", r.jsonObject().value("name")},
                                     {"not_after", "2027-12-01T09:30:00"}};
            // The device joins the list only after signing succeeded, under the same id 42 as in
            // the answer. The next load of the table can then match this row to the computer just
            // registered.
            s->devices.append(QJsonObject{{"id", 42}, {"name", device.value("name")}, {"user_name", "anna"},
                                          {"last_seen", QJsonValue()}, {"not_after", "2027-12-01T09:30:00"},
                                          {"revoked", false}, {"shared", false}});
            return Reply::json(QJsonObject{{"certificate", QString::fromLatin1(cert)},
                                           {"app_host", "relay.praxis.test"},
                                           {"device", device}},
                               201);
        });
        // The pattern takes whatever id is sent, so the tests check the id in the recorded path.
        // The list itself stays unchanged, even after a successful revoke.
        server.onRegex("POST", "remote-access/devices/([^/]+)/revoke", [s](const RecordedRequest&) {
            QMutexLocker lock(&s->lock);
            if (!s->revoke_refusal.isEmpty())
                return Reply::error(403, s->revoke_refusal);
            return Reply::json(QJsonObject{{"ok", true}});
        });
    }

    // This computer registered with the relay (key and certificate present).
    void write_registration()
    {
        // init() removes this directory before each test, so it has to be made again before the
        // three files are written.
        QDir().mkpath(relay::device_dir());
        QVERIFY(write_file_atomic(relay::key_file(), "KEY"));
        QVERIFY(write_file_atomic(relay::cert_file(), "CERT"));
        // The server's number 5 is stored beside the textual "dev-5". The number is what the table
        // rows are matched against and what the revoke path carries.
        QVERIFY(write_json_file(relay::state_file(),
                                QJsonObject{{"app_host", "relay.praxis.test"},
                                            {"name", "Empfang-PC"},
                                            {"device_id", "dev-5"},
                                            {"server_device_id", 5},
                                            {"not_after", "2027-01-31T12:00:00"}}));
    }

    // Returns the widget once its first load is over; before that, label, buttons and table don't
    // yet show the server's answers.
    std::unique_ptr<RemoteAccessWidget> built()
    {
        auto w = std::make_unique<RemoteAccessWidget>();
        // The QTRY macro leaves its function with a plain return, which would not compile in a
        // function that returns a pointer, hence the lambda. After a timeout the test is marked as
        // failed, but the caller still gets the widget.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(!w->busy(), 15000); }();
        return w;
    }

    // Status and device list are fetched with GET, so what remains here is what the widget tried
    // to change on the server since init() cleared the log.
    QList<RecordedRequest> posts() const
    {
        QList<RecordedRequest> out;
        for (const RecordedRequest& r : server.requests())
            if (r.method == "POST")
                out.append(r);
        return out;
    }

    // With false the variable names port 9 instead of the fake server's port. It then differs from
    // the base address, and the client counts as on site.
    void via_relay(bool on)
    {
        // The relay host named by the environment; the same as the base
        // address means the client goes through the relay.
        qputenv("QUENDAL_RELAY_HOST", on ? QString("127.0.0.1:%1").arg(server.port()).toUtf8() : "127.0.0.1:9");
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Set before the other calls, so that paths resolved from HOME lie in the temporary
        // directory. init() deletes the device directory with all its contents.
        qputenv("HOME", home.path().toUtf8());
        logging::set_stderr_enabled(false);
        set_secret_store(std::make_shared<MemorySecretStore>());
        // Must come before serve(), which takes the plain pointer out of pki.
        pki = std::make_unique<test::TestPki>(ca_dir.path(), "Praxis-CA");
        QVERIFY2(pki->isValid(), qPrintable(pki->errorString()));
        QVERIFY(server.start());
        serve();
        // The address is known only once the server has started.
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("anna"));
        // Every message is recorded and answered with Yes, so questions count as confirmed and no
        // box waits for a click.
        msg::set_hook([this](const msg::Request& r) {
            shown.append(r);
            return QMessageBox::Yes;
        });
    }

    void init()
    {
        QMutexLocker lock(&script->lock);
        script->status = Reply::json(QJsonObject{{"enabled", true}, {"relay_ready", true}});
        script->devices = QJsonArray();
        script->registration_known = true;
        script->revoke_refusal.clear();
        // Released by hand because the remaining steps don't touch the script.
        lock.unlock();
        // Drops a registration left by the previous test; otherwise the next widget would start as
        // a registered device.
        QDir(relay::device_dir()).removeRecursively();
        via_relay(false);
        server.clearLog();
        shown.clear();
    }

    void cleanupTestCase()
    {
        dialogs::set_modal_hook({});
        // Gives background work up to ten seconds to finish before the fixture, and the server
        // with it, is destroyed.
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(10));
    }

    void statusAndButtons_data()
    {
        QTest::addColumn<int>("answer"); // 0 error, 1 not enabled, 2 not relay-ready, 3 ok
        QTest::addColumn<int>("device"); // 0 via relay, 1 on site, 2 not registered
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("can_register");
        // The line each server answer puts above the device text. The empty entry for "ok" means
        // that the device text stands alone.
        const QStringList first{"Server: Wartungsarbeiten", "Fernzugriff ist in dieser Praxis abgeschaltet (Admin).",
                                "Der Praxis-Server ist noch nicht mit dem Relay verbunden.", ""};
        // The date is not_after from write_registration(), 2027-01-31T12:00:00, in German
        // notation. The line break puts the kind of connection on a line of its own.
        const QString registered = "Dieses Gerät ist registriert als „Empfang-PC“, Zertifikat gültig bis 31.01.2027 12:00.\n";
        const QStringList second{registered + "Verbunden über den Relay (unterwegs).",
                                 registered + "Verbunden im Praxis-Netz.", kNotRegistered};
        const char* answers[] = {"error", "not enabled", "not relay-ready", "ok"};
        const char* devices[] = {"via relay", "on site", "not registered"};
        // Four answers times three device states give twelve rows. For a = 1 and d = 1 the text is
        // the "abgeschaltet" line, then the registration, then "Verbunden im Praxis-Netz.", and
        // registering is off. Registering is possible only for an unregistered device whose status
        // request succeeded, even if remote access is switched off or the relay isn't ready.
        for (int a = 0; a < 4; ++a)
            for (int d = 0; d < 3; ++d)
                QTest::addRow("%s, %s", answers[a], devices[d])
                    << a << d << (first[a].isEmpty() ? second[d] : first[a] + "\n" + second[d])
                    << (d == 2 && a != 0);
    }
    void statusAndButtons()
    {
        QFETCH(int, answer);
        QFETCH(int, device);
        QFETCH(QString, text);
        QFETCH(bool, can_register);
        {
            QMutexLocker lock(&script->lock);
            // The order has to match the answer column of the data function, because the column is
            // used as the index.
            const Reply replies[] = {Reply::error(500, "Wartungsarbeiten"),
                                     Reply::json(QJsonObject{{"enabled", false}, {"relay_ready", true}}),
                                     Reply::json(QJsonObject{{"enabled", true}, {"relay_ready", false}}),
                                     Reply::json(QJsonObject{{"enabled", true}, {"relay_ready", true}})};
            script->status = replies[answer];
        }
        // States 0 and 1 are both registered and differ only in the route, which via_relay() sets
        // before the widget is built.
        if (device < 2)
            write_registration();
        via_relay(device == 0);
        auto w = built();
        QCOMPARE(w->status_label()->text(), text);
        QCOMPARE(w->register_button()->isEnabled(), can_register);
        // Renewing and signing off depend on the local registration alone, so both stay enabled
        // even when the status request ends in a 500.
        QCOMPARE(w->renew_button()->isEnabled(), device < 2);
        QCOMPARE(w->forget_button()->isEnabled(), device < 2);
        // Stays usable in all twelve rows, so the user can try again after an error.
        QVERIFY(w->refresh_button()->isEnabled());
    }

    // A 404 on the status route is turned into a hint to update the server, while the 500 in
    // statusAndButtons() shows the server's own text.
    void unknownToServer()
    {
        QMutexLocker lock(&script->lock);
        script->status = Reply::error(404, "Not Found");
        // The status handler takes the same mutex, so holding it during built() would block the
        // answer until the wait times out.
        lock.unlock();
        auto w = built();
        QCOMPARE(w->status_label()->text(),
                 QString("Server: Der Kalvoria-Server kennt den Fernzugriff noch nicht. Bitte den Server aktualisieren.\n")
                     + kNotRegistered);
        QVERIFY(!w->register_button()->isEnabled());
    }

    void deviceRows()
    {
        write_registration();
        {
            QMutexLocker lock(&script->lock);
            // The rows cover a revoked device, a shared one with a null user and a date that can't
            // be parsed, and one that has never been seen.
            script->devices = QJsonArray{
                QJsonObject{{"id", 5}, {"name", "Empfang-PC"}, {"user_name", "anna"}, {"last_seen", "2026-03-01T14:05:00"},
                            {"not_after", "2027-01-31T12:00:00"}, {"revoked", true}, {"shared", false}},
                QJsonObject{{"id", 6}, {"name", "<b>Labor</b>"}, {"user_name", QJsonValue()}, {"last_seen", "gestern gegen Mittag"},
                            {"not_after", ""}, {"revoked", false}, {"shared", true}},
                QJsonObject{{"id", 7}, {"name", "Laptop Dr. Weber"}, {"user_name", "weber"}, {"last_seen", QJsonValue()},
                            {"not_after", "2027-06-30T08:00:00Z"}, {"revoked", false}, {"shared", false}},
            };
        }
        // The same record as this computer's, active this time.
        QJsonObject own = read_json_object(relay::state_file());
        // Moves this computer from row 5, which is revoked, to row 7, which is active.
        own.insert("server_device_id", 7);
        QVERIFY(write_json_file(relay::state_file(), own));
        auto w = built();
        QTableWidget* t = w->table();
        QCOMPARE(t->rowCount(), 3);
        const auto row = [t](int r) {
            QStringList cells;
            for (int c = 0; c < t->columnCount(); ++c)
                cells << t->item(r, c)->text();
            return cells;
        };
        QCOMPARE(row(0), (QStringList{"Empfang-PC", "anna", "01.03.2026 14:05", "31.01.2027 12:00", "gesperrt"}));
        // Markup in the name stays literal and the null user becomes an empty cell. A date that
        // can't be parsed is cut to 16 characters, so "gestern gegen Mittag" ends at "Mi".
        QCOMPARE(row(1), (QStringList{"<b>Labor</b>", "", "gestern gegen Mi", "", "aktiv, gemeinsam"}));
        // The time marked with Z still reads 08:00, so it isn't shifted to local time. For an
        // active row the note about this computer takes the place of "aktiv".
        QCOMPARE(row(2), (QStringList{"Laptop Dr. Weber", "weber", "", "30.06.2027 08:00", "dieses Gerät"}));

        // A revoked row that is this computer still reads "gesperrt".
        own.insert("server_device_id", 5);
        QVERIFY(write_json_file(relay::state_file(), own));
        // The same widget has to pick up the changed state file on a refresh, without being built
        // again.
        w->refresh();
        QTRY_VERIFY(!w->busy());
        QCOMPARE(t->item(0, 4)->text(), QString("gesperrt"));
        // Row 7 no longer belongs to this computer and falls back to the plain state.
        QCOMPARE(t->item(2, 4)->text(), QString("aktiv"));
    }

    void registerOnSite()
    {
        QString proposed;
        // Answers the name prompt in place of the user: it keeps the proposed name, enters another
        // and accepts. Other dialogs are rejected.
        dialogs::set_modal_hook([&proposed](QDialog* d) {
            auto* ask = qobject_cast<QInputDialog*>(d);
            if (!ask)
                return int(QDialog::Rejected);
            proposed = ask->textValue();
            // The spaces around the name are deliberate; the request body below must carry it
            // trimmed.
            ask->setTextValue("  Laptop Dr. Weber ");
            return int(QDialog::Accepted);
        });
        auto w = built();
        QVERIFY(w->register_button()->isEnabled());
        w->register_button()->click();
        // The click returns before the server has answered, so the test waits first for the
        // message and then for the widget to become idle.
        QTRY_COMPARE(shown.size(), 1);
        QTRY_VERIFY(!w->busy());
        dialogs::set_modal_hook({});
        QVERIFY(!proposed.isEmpty());
        QCOMPARE(shown[0].kind, msg::Kind::Information);
        QCOMPARE(shown[0].title, QString("Fernzugriff"));
        QCOMPARE(shown[0].text, QString("Gerät registriert. Außerhalb der Praxis verbindet sich Kalvoria ab dem "
                                        "nächsten Start automatisch über den Relay."));
        // value(0) yields an empty request if none was sent, so the comparisons fail instead of
        // reading past the end of the list.
        const QJsonObject body = server.requestsTo("POST", "/remote-access/devices").value(0).jsonObject();
        QCOMPARE(body.value("name").toString(), QString("Laptop Dr. Weber"));
        QVERIFY(body.value("csr").toString().startsWith("-----BEGIN CERTIFICATE REQUEST-----"));
        QVERIFY(w->status_label()->text().startsWith("Dieses Gerät ist registriert als „Laptop Dr. Weber“"));
        QVERIFY(w->status_label()->text().endsWith("Verbunden im Praxis-Netz."));
        QVERIFY(!w->register_button()->isEnabled());
        QVERIFY(w->forget_button()->isEnabled());
        // The row comes from the registration handler and is recognised by id 42, which the client
        // took from the answer.
        QCOMPARE(w->table()->item(0, 4)->text(), QString("dieses Gerät"));
    }

    void registerRefused_data()
    {
        QTest::addColumn<bool>("relay");
        QTest::addColumn<QString>("text");
        // The number of POSTs expected: the refusal through the relay has to happen on the client,
        // before anything is sent.
        QTest::addColumn<int>("sent");
        QTest::newRow("server without remote access")
            << false << "Der Kalvoria-Server kennt den Fernzugriff noch nicht. Bitte den Server aktualisieren." << 1;
        QTest::newRow("through the relay") << true << "Geräte können nur im Praxis-Netz registriert werden." << 0;
    }
    void registerRefused()
    {
        QFETCH(bool, relay);
        QFETCH(QString, text);
        QFETCH(int, sent);
        // Set for both rows, but it matters only on site, since the relay case never reaches the
        // route.
        script->registration_known = false;
        if (relay)
            write_registration(); // only a registered device goes through the relay
        via_relay(relay);
        dialogs::set_modal_hook([](QDialog*) { return int(QDialog::Accepted); });
        auto w = built();
        // Called directly because the button is disabled for a registered device, so a click would
        // do nothing in the relay case.
        w->do_register();
        QTRY_COMPARE(shown.size(), 1);
        QTRY_VERIFY(!w->busy());
        dialogs::set_modal_hook({});
        QCOMPARE(shown[0].kind, msg::Kind::Warning);
        QCOMPARE(shown[0].title, QString("Fernzugriff"));
        QCOMPARE(shown[0].text, text);
        QCOMPARE(posts().size(), sent);
        // A refusal leaves the local state as it was: still registered as "Empfang-PC" in the
        // relay case, and still without a registration or name on site.
        QCOMPARE(relay::is_registered(), relay);
        QCOMPARE(relay::state().value("name").toString(), QString(relay ? "Empfang-PC" : ""));
    }

    void registerCancelled()
    {
        dialogs::set_modal_hook([](QDialog*) { return int(QDialog::Rejected); });
        auto w = built();
        w->do_register();
        dialogs::set_modal_hook({});
        // Checked without waiting: a cancelled prompt must not start any work.
        QVERIFY(!w->busy());
        QVERIFY(shown.isEmpty());
        QCOMPARE(posts().size(), 0);
    }

    // Sign-off revokes this computer by its server id and drops the files.
    void forgetThisDevice()
    {
        write_registration();
        auto w = built();
        // The message hook confirms the question, so the sign-off runs through.
        w->forget_button()->click();
        QTRY_VERIFY(!w->busy());
        // Only the question appears; success is shown by the status text and not by another
        // message.
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].kind, msg::Kind::Question);
        // The 5 is server_device_id from the state file, not the textual device_id.
        QCOMPARE(server.requestsTo("POST", "/remote-access/devices/5/revoke").size(), 1);
        QVERIFY(!QFile::exists(relay::state_file()));
        QVERIFY(w->status_label()->text().endsWith(kNotRegistered));
        QVERIFY(w->register_button()->isEnabled());
    }

    void revokeRow_data()
    {
        // An empty refusal stands for a successful revoke, in the script as well as in the checks.
        QTest::addColumn<QString>("refusal");
        QTest::newRow("revoked") << "";
        QTest::newRow("refused") << "Nur Administratoren";
    }
    void revokeRow()
    {
        QFETCH(QString, refusal);
        {
            QMutexLocker lock(&script->lock);
            script->revoke_refusal = refusal;
            // The ids 6 and 12 differ from the row numbers, so a row index sent by mistake would
            // show up in the path.
            script->devices = QJsonArray{
                QJsonObject{{"id", 6}, {"name", "Labor"}, {"revoked", false}, {"shared", false}},
                QJsonObject{{"id", 12}, {"name", "Laptop Dr. Weber"}, {"revoked", false}, {"shared", false}},
            };
        }
        auto w = built();
        w->do_revoke(); // nothing selected: nothing asked, nothing sent
        QVERIFY(shown.isEmpty());
        // The second row is chosen so that a revoke which always took the first would fail the
        // test.
        w->table()->selectRow(1);
        w->revoke_button()->click();
        QTRY_VERIFY(!w->busy());
        QCOMPARE(shown.value(0).text, QString("Gerät „Laptop Dr. Weber“ sperren?"));
        const QList<RecordedRequest> sent = posts();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].path, QString("/remote-access/devices/12/revoke"));
        if (refusal.isEmpty()) {
            QCOMPARE(shown.size(), 1);
        } else {
            // The question comes first, then a warning with the server's text unchanged.
            QCOMPARE(shown.size(), 2);
            QCOMPARE(shown[1].kind, msg::Kind::Warning);
            QCOMPARE(shown[1].text, refusal);
        }
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestRemoteAccess)
#include "test_remote_access.moc"
