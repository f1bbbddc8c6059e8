/*
 * Tests the session configuration: the access token and its copy in the keyring, the stored
 * settings, permissions, the user record, the machine id and resource paths. The config functions
 * work on state shared by the whole process, so init() resets it before each test and points
 * base_url at a local fake server. Failures are scripted through replacement secret stores and
 * server routes, and warnings are checked by capturing stdout. One test runs a writer and a reader
 * thread to show that a waiting keyring does not hold up readers.
 */
#include "core/clock.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/net/servcon.h"
#include "tests/support/blocking_secret_store.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/fakeserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;
using Status = SecretResult::Status;

// Lets the status be a column type for addColumn and QFETCH, which pass values through QVariant.
// The macro has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(SecretResult::Status)

namespace {

// A keyring whose next operation of a kind fails as scripted.
class ScriptedStore : public MemorySecretStore {
public:
    // A filled slot replaces the result of the next call of its kind; an empty one lets the
    // in-memory result through.
    std::optional<SecretResult> next_get, next_set, next_remove;

    SecretResult get(const QString& s, const QString& a) override
    {
        return take(next_get).value_or(MemorySecretStore::get(s, a));
    }
    SecretResult set(const QString& s, const QString& a, const QString& v) override
    {
        // The argument of value_or is evaluated either way, so the base store also runs when a
        // result is scripted. The script changes what the caller is told, not what the map holds.
        return take(next_set).value_or(MemorySecretStore::set(s, a, v));
    }
    SecretResult remove(const QString& s, const QString& a) override
    {
        return take(next_remove).value_or(MemorySecretStore::remove(s, a));
    }

private:
    // Hands out the scripted result and empties the slot, so one filled slot affects exactly one
    // call and the following one behaves normally again.
    static std::optional<SecretResult> take(std::optional<SecretResult>& slot)
    {
        std::optional<SecretResult> r = slot;
        slot.reset();
        return r;
    }
};

// Reads the store directly, past config, so a test sees what was really written and not the copy
// in memory.
QString keyringToken(SecretStore& s)
{
    return s.get(config::KEYRING_SERVICE, config::KEYRING_USERNAME).value;
}

// Encodes compact JSON as base64url without padding, the form in which the parts of a JWT are
// written.
QByteArray b64(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toBase64(QByteArray::Base64UrlEncoding
                                                                     | QByteArray::OmitTrailingEquals);
}

// Joins header, claims and a fixed third part with dots. The signature is not a real one; the
// token serves tests that need nothing but readable claims.
QString unsignedToken(const QJsonObject& claims)
{
    return QString::fromLatin1(b64({{"alg", "none"}}) + '.' + b64(claims) + ".sig");
}

} // namespace

class TestConfig : public QObject {
    Q_OBJECT

    FakeServer server;
    // Kept with its concrete type so that tests can fill the slots, while the same object is
    // installed as the process-wide store.
    std::shared_ptr<ScriptedStore> store;

private Q_SLOTS:
    void initTestCase() { QVERIFY2(server.start(), qPrintable(server.errorString())); }

    // Order matters: the new store is installed before config is reset, and base_url is set after
    // the reset, which empties the settings in memory. Routes and the request log are cleared
    // last, so hit counts and lastRequest() belong to the test alone.
    void init()
    {
        store = std::make_shared<ScriptedStore>();
        set_secret_store(store);
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        server.resetRoutes();
        server.clearLog();
    }

    // The permission cache test installs a clock that lives on its own stack. This drops the
    // pointer after each test, also when a check failed halfway.
    void cleanup() { set_clock(nullptr); }

    // Follows one token through saving, a simulated restart, replacement by update_config and
    // clearing, and compares memory with the keyring at the steps where they could drift apart.
    void tokenMirroredInKeyring()
    {
        config::set_access_token("t1");
        QCOMPARE(keyringToken(*store), QString("t1"));

        config::reset_for_tests(); // a new start: memory empty, keyring kept
        QCOMPARE(config::get_access_token(), QString("t1"));

        config::update_config({{"access_token", "t2"}});
        QCOMPARE(keyringToken(*store), QString("t2"));
        QCOMPARE(config::record().value("access_token").toString(), QString("t2"));

        config::set_access_token(QString());
        QCOMPARE(store->get(config::KEYRING_SERVICE, config::KEYRING_USERNAME).status, Status::NotFound);
        // Cleared on purpose: a token in the keyring is not loaded back.
        store->MemorySecretStore::set(config::KEYRING_SERVICE, config::KEYRING_USERNAME, "alt");
        QCOMPARE(config::get_access_token(), QString());

        // A new token ends the cleared state. Clearing through update_config with an empty string
        // has to work like clearing through set_access_token.
        config::set_access_token("t3");
        QCOMPARE(config::get_access_token(), QString("t3"));
        config::update_config({{"access_token", ""}});
        QCOMPARE(config::get_access_token(), QString());
    }

    // op chooses the keyring action that fails, status the way it fails, and printed is the exact
    // text expected on stdout, with an empty string for silence.
    void keyringFailures_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<Status>("status");
        QTest::addColumn<QString>("printed");

        QTest::newRow("save fails") << "save" << Status::Failed
                                    << "Warnung: Token konnte nicht im Keyring gespeichert werden: kaputt\n";
        QTest::newRow("save times out") << "save" << Status::Unavailable
                                        << "Warnung: Token konnte nicht im Keyring gespeichert werden: kaputt\n";
        // A locked keyring is no reason for a warning, unlike a failure or a time-out while
        // saving.
        QTest::newRow("save locked is quiet") << "save" << Status::Locked << "";
        QTest::newRow("load fails") << "load" << Status::Failed
                                    << "Warnung: Token konnte nicht aus Keyring geladen werden: kaputt\n";
        QTest::newRow("load finds nothing") << "load" << Status::NotFound << "";
        QTest::newRow("delete fails") << "delete" << Status::Failed
                                      << "Warnung: Token konnte nicht aus Keyring gelöscht werden: kaputt\n";
        QTest::newRow("delete finds nothing") << "delete" << Status::NotFound << "";
    }

    // Fills the slot for one operation, triggers it through config and compares the captured
    // output. Capturing starts before the operation, so nothing printed on the way is missed.
    void keyringFailures()
    {
        QFETCH(QString, op);
        QFETCH(Status, status);
        QFETCH(QString, printed);
        const SecretResult failure{status, {}, "kaputt"};
        StdoutCapture out;
        if (op == "save") {
            store->next_set = failure;
            config::set_access_token("geheimes.token");
            QCOMPARE(config::get_access_token(), QString("geheimes.token")); // memory keeps it
        } else if (op == "load") {
            // Puts a token into the base store first, so the load would succeed if the scripted
            // failure were ignored.
            store->MemorySecretStore::set(config::KEYRING_SERVICE, config::KEYRING_USERNAME, "geheimes.token");
            store->next_get = failure;
            // A failed load leaves the token empty, as if none had been saved.
            QCOMPARE(config::get_access_token(), QString());
        } else {
            store->next_remove = failure;
            config::set_access_token(QString());
        }
        const QString text = QString::fromUtf8(out.text());
        QCOMPARE(text, printed);
        // The token contains this word, so its appearance in the output would mean that a warning
        // had printed the secret itself.
        QVERIFY(!text.contains("geheimes"));
    }

    // The keyring is written and read outside the lock every request takes:
    // while it waits for an unlock, other threads read address and token.
    void slowKeyringHoldsUpNoRequest_data()
    {
        // seen is the token a reader must get while the keyring is still waiting. A new token, or
        // the cleared one, is already visible in memory by then.
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("seen");
        QTest::newRow("set_access_token") << "set" << "neu";
        QTest::newRow("update_config") << "update" << "neu";
        QTest::newRow("clearing") << "clear" << "";
        QTest::newRow("loading at start") << "load" << "";
    }

    // A writer thread gets stuck inside the keyring, and a reader thread must still finish. The
    // store is released after the reader was observed, so the order of events does not depend on
    // luck.
    void slowKeyringHoldsUpNoRequest()
    {
        QFETCH(QString, op);
        QFETCH(QString, seen);
        auto blocking = std::make_shared<test::BlockingSecretStore>();
        set_secret_store(blocking);
        // Nothing has to listen at this address, since the test reads the setting back and sends
        // no request.
        config::update_config({{"base_url", "http://127.0.0.1:9/"}});
        // The other cases start from a known old token. For "load" none is set, so that
        // get_access_token has to go to the keyring.
        if (op != "load")
            config::set_access_token("alt");
        // Switched on after the preparations, otherwise saving "alt" above would already wait.
        blocking->block = true;
        std::thread writer([op] {
            if (op == "set")
                config::set_access_token("neu");
            else if (op == "update")
                config::update_config({{"access_token", "neu"}, {"token_type", "bearer"}});
            else if (op == "clear")
                config::set_access_token(QString());
            else
                config::get_access_token();
        });
        // Waits until the writer is inside the store. A reader started earlier could finish before
        // the keyring was touched, and the test would prove nothing.
        QVERIFY(blocking->wait_entered());

        std::atomic<bool> read{false};
        QString url, token;
        std::thread reader([&] {
            url = config::base_url();
            // In the load case get_access_token is the very call that is waiting, so the reader
            // takes the field from memory through value().
            token = op == "load" ? config::value("access_token") : config::get_access_token();
            read = true;
        });
        // Just records the outcome. A failing check at this point would leave the function with
        // both threads still running, and destroying a joinable std::thread ends the process, so
        // release and join come first.
        const bool before_unlock = QTest::qWaitFor([&] { return read.load(); }, 10000);
        blocking->release();
        writer.join();
        reader.join();
        QVERIFY2(before_unlock, "a request waited for the keyring");
        QCOMPARE(url, QString("http://127.0.0.1:9/"));
        QCOMPARE(token, seen);
        // The writer has been joined, so its save is complete and the keyring must have caught up
        // with memory.
        if (op == "set" || op == "update")
            QCOMPARE(keyringToken(*blocking), QString("neu"));
    }

    // Entries are applied in the order given until the unknown key "basis" throws. The two before
    // it stay in force, and token_type after it is not reached.
    void updateConfigStopsAtUnknownKey()
    {
        try {
            config::update_config(
                {{"base_url", "http://127.0.0.1:9/"}, {"vpn_server_ip", "192.0.2.18"}, {"basis", "x"}, {"token_type", "y"}});
            QFAIL("no KeyError");
        } catch (const config::KeyError& e) {
            QCOMPARE(e.key, QString("basis"));
        }
        QCOMPARE(config::base_url(), QString("http://127.0.0.1:9/"));
        QCOMPARE(config::value("vpn_server_ip"), QString("192.0.2.18"));
        QCOMPARE(config::value("token_type"), QString());
    }

    // Each row gives a role, the permission tree the server returns, a dotted key and the expected
    // answer. Access is open by default: within the tree it takes a plain false at the exact path
    // to deny a key.
    void permissions_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QJsonObject>("tree");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("allowed");

        // Denies the patient files but grants the patient tab. The data gate rows expect the first
        // to override the second.
        const QJsonObject noFiles{{"daten", QJsonObject{{"akten", false}}}, {"tabs", QJsonObject{{"patient", true}}}};
        const QJsonObject noMail{{"tabs", QJsonObject{{"email", false}, {"archiv", true}}}};

        QTest::newRow("admin any case passes") << "Admin" << noFiles << "tabs.patient" << true;
        QTest::newRow("ADMIN passes a denied key") << "ADMIN" << noMail << "tabs.email" << true;
        // The exemption compares the whole role name without regard to case. "administrator" is a
        // different role and is bound by the tree.
        QTest::newRow("administrator goes through the tree") << "administrator" << noMail << "tabs.email" << false;
        // Takes the gated keys from config itself, so a key added there is tested without touching
        // this table.
        for (const QString& k : config::data_permission_keys())
            QTest::newRow(qPrintable("data gate " + k)) << "arzt" << noFiles << k << false;
        QTest::newRow("not data gated") << "arzt" << noFiles << "tabs.email" << true;
        QTest::newRow("denied key") << "mfa" << noMail << "tabs.email" << false;
        QTest::newRow("granted key") << "mfa" << noMail << "tabs.archiv" << true;
        QTest::newRow("missing key allows") << "mfa" << QJsonObject() << "menu.programm.einstellungen" << true;
        // The path stops at an object, or in the next row runs on past a boolean. Neither finds a
        // boolean at its end, so both count as missing and allow.
        QTest::newRow("key ending on a record") << "mfa" << noMail << "tabs" << true;
        QTest::newRow("path through a boolean") << "mfa" << noMail << "tabs.email.senden" << true;
        // The number 0 is not taken for false; a leaf that is not a boolean allows.
        QTest::newRow("non-boolean leaf allows") << "mfa" << QJsonObject{{"tabs", QJsonObject{{"email", 0}}}}
                                                 << "tabs.email" << true;
    }

    // Token and user are both needed: without a token no tree is requested, and the role decides
    // whether the tree counts.
    void permissions()
    {
        QFETCH(QString, role);
        QFETCH(QJsonObject, tree);
        QFETCH(QString, key);
        QFETCH(bool, allowed);
        server.on("GET", "settings/permissions/me", Reply::json(QJsonObject{{"permissions", tree}}));
        config::set_access_token("tok");
        config::set_user({{"username", "anna"}, {"role", role}});
        QCOMPARE(config::has_permission(key), allowed);
    }

    // Counts requests on the route to tell a cached answer from a fresh one, and moves a fixed
    // clock by hand, so a minute passes without waiting.
    void permissionTreeCachedSixtySeconds()
    {
        auto& route = server.on("GET", "settings/permissions/me",
                                Reply::json(QJsonObject{{"permissions", QJsonObject{{"tabs", QJsonObject{{"chat", false}}}}}}));
        FixedClock clock(QDateTime(QDate(2026, 5, 4), QTime(8, 0)));
        set_clock(&clock);
        config::set_access_token("tok");
        config::set_user({{"username", "anna"}, {"role", "mfa"}});

        QVERIFY(!config::has_permission("tabs.chat"));
        // A second key is answered from the same tree, so the hit count below is still 1.
        QVERIFY(config::has_permission("tabs.email"));
        QCOMPARE(route.hits(), 1);
        clock.advance_secs(59);
        QVERIFY(!config::has_permission("tabs.chat"));
        QCOMPARE(route.hits(), 1);
        // 59 seconds after the first fetch the tree was still used. This step makes it 60, where
        // the cache counts as expired and the second request goes out.
        clock.advance_secs(1);
        QVERIFY(!config::has_permission("tabs.chat"));
        QCOMPARE(route.hits(), 2);

        config::reset_permission_cache();
        config::has_permission("tabs.chat");
        QCOMPARE(route.hits(), 3);
        // A change of user must drop the cached tree, otherwise the next one would work with the
        // permissions of the previous one.
        config::set_user({{"username", "bert"}, {"role", "mfa"}});
        config::has_permission("tabs.chat");
        QCOMPARE(route.hits(), 4);

        // Without a token nothing is asked, and nothing is denied.
        config::reset_permission_cache();
        config::set_access_token(QString());
        QVERIFY(config::has_permission("tabs.chat"));
        QCOMPARE(route.hits(), 4);
    }

    // The server sends an array where an object is expected. That is treated as an empty tree, in
    // which missing keys allow.
    void permissionAnswerWithoutTree()
    {
        auto& route = server.on("GET", "settings/permissions/me", Reply::json(QJsonObject{{"permissions", QJsonArray{}}}));
        config::set_access_token("tok");
        config::set_user({{"username", "anna"}, {"role", "mfa"}});
        QVERIFY(config::has_permission("tabs.email"));
        QVERIFY(config::has_permission("tabs.patient"));
        QCOMPARE(route.hits(), 1); // the empty tree is cached too
    }

    // The name comes from the token, the record from the server. Values arrive in config as
    // strings: the id 7 becomes "7", while the null number and the absent title become "".
    void createUserinfo()
    {
        server.addUser("anna", "pw",
                       {{"id", 7}, {"username", "anna"}, {"name", "Muster"}, {"prename", "Anna"}, {"role", "arzt"},
                        {"email", "anna@praxis.de"}, {"number", QJsonValue()}, {"color", "#336699"}});
        const QString token = server.issueToken("anna");
        config::set_access_token(token);
        QVERIFY(config::create_userinfo());
        const QJsonObject u = config::user();
        QCOMPARE(u.value("id"), QJsonValue("7"));
        QCOMPARE(u.value("prename"), QJsonValue("Anna"));
        QCOMPARE(u.value("title"), QJsonValue(""));
        QCOMPARE(u.value("number"), QJsonValue(""));
        QCOMPARE(u.value("color"), QJsonValue("#336699"));
        const auto req = server.lastRequest();
        QCOMPARE(req.path, QString("/username/anna"));
        QCOMPARE(req.bearerToken(), token);
    }

    void createUserinfoNameFromClaims()
    {
        // "user" when "sub" is missing; the name is one encoded segment.
        server.on("GET", "username/a/b", Reply::json(QJsonObject{{"username", "a/b"}}));
        config::set_access_token(unsignedToken({{"user", "a/b"}}));
        QVERIFY(config::create_userinfo());
        // The raw path shows the encoding that the decoded path hides: a bare slash in the name
        // would split it into two segments and address another route.
        QCOMPARE(server.lastRequest().rawPath, QByteArray("/username/a%2Fb"));
        QCOMPARE(config::user().value("username"), QJsonValue("a/b"));
    }

    // setup names the fault that the test arranges, printed is the expected start of the output.
    void createUserinfoFailures_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("printed");
        QTest::newRow("no token") << "none" << "";
        QTest::newRow("refused token") << "401" << "create_userinfo: 401 Unauthorized - Token ungültig\n";
        QTest::newRow("server error") << "500" << "create_userinfo: Server-Fehler 500\n";
        QTest::newRow("not JSON") << "html" << "create_userinfo: Fehler - Antwort ist kein JSON\n";
        QTest::newRow("undecodable token") << "garbage" << "create_userinfo: Fehler - Token enthält keinen Benutzernamen\n";
        // The row ends after the dash because the rest is the wording of the network error, which
        // the test does not fix. Hence the comparison with startsWith.
        QTest::newRow("no server") << "down" << "create_userinfo: Netzwerkfehler - ";
    }

    void createUserinfoFailures()
    {
        QFETCH(QString, setup);
        QFETCH(QString, printed);
        const QString token = unsignedToken({{"sub", "anna"}});
        if (setup == "401")
            server.on("GET", "username/anna", Reply::error(401, "Not authenticated"));
        else if (setup == "500")
            server.on("GET", "username/anna", Reply::error(500, "kaputt"));
        else if (setup == "html")
            server.on("GET", "username/anna", Reply::text("<html>"));
        else if (setup == "down")
            config::update_config({{"base_url", "http://127.0.0.1:1/"}});
        // The token is stored after the fault has been arranged. "garbage" replaces it with a text
        // that has no claims to decode, and "none" leaves it out altogether.
        if (setup == "garbage")
            config::set_access_token("kein-jwt");
        else if (setup != "none")
            config::set_access_token(token);

        StdoutCapture out;
        QVERIFY(!config::create_userinfo());
        QVERIFY(out.text().startsWith(printed.toUtf8()));
        // After a failure the user record still has its empty defaults, so no half-filled user
        // stays behind.
        QCOMPARE(config::user().value("username"), QJsonValue(""));
    }

    // The files are tried in order. The first row puts a missing one in front, so the search has
    // to go on to the second.
    void machineId_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("id");
        QTest::newRow("first readable, trimmed") << QStringList{"missing", "id"} << "3d1219c7c4c5";
        QTest::newRow("none readable") << QStringList{"missing"} << QString();
    }

    void machineId()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, id);
        QTemporaryDir dir;
        QFile f(dir.filePath("id"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The padding and the line break must be gone from the returned id.
        f.write("  3d1219c7c4c5\n");
        f.close();
        QStringList paths;
        for (const QString& name : files)
            paths << dir.filePath(name);
        wsuuid::set_machine_id_files(paths);
        QCOMPARE(wsuuid::p(), id);
        // QCOMPARE treats a null string and an empty one as equal, so the null that stands for "no
        // id" needs a check of its own.
        QCOMPARE(wsuuid::p().isNull(), id.isNull());
    }

    // The path must be absolute, so that it holds whatever the working folder is, and must name a
    // file that exists.
    void resourcePath()
    {
        for (const char* rel : {"img/light/logo.svg", "sound/signal.mp3"}) {
            const QString path = config::resource_path(rel);
            QVERIFY2(QFileInfo(path).isAbsolute() && QFileInfo::exists(path), qPrintable(path));
            QVERIFY(path.endsWith(rel));
        }
    }
};

// Runs under a QCoreApplication, without a display; its event loop is enough for the fake server
// and the waiting helpers.
QTEST_GUILESS_MAIN(TestConfig)
#include "test_config.moc"
