/*
 * Tests the secret stores: the one in memory, the choice between it and libsecret, a real keyring,
 * and a bus that does not answer. An environment variable splits the tests into two kinds of run,
 * since the real keyring needs a session bus while other tests replace the bus address. The
 * address and the chosen store belong to the whole process, which is why the order of the slots
 * matters.
 */
#include "core/process/logging.h"
#include "core/session/secret_store.h"
#include "core/session/config.h"

#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace quendal;
using Status = SecretResult::Status;

// realRun() decides which slots skip themselves: with the variable set to "1" the real keyring is
// tested, otherwise the two tests that put a false bus address into the environment run.
class TestSecretStore : public QObject {
    Q_OBJECT

    static bool realRun() { return qEnvironmentVariable("QUENDAL_KEYRING_TEST") == QLatin1String("1"); }

private Q_SLOTS:
    // Entries are found by service and account together. Setting an existing pair overwrites it,
    // and removing a pair twice reports NotFound the second time, leaving its neighbour untouched.
    void memoryStore()
    {
        MemorySecretStore s;
        QCOMPARE(s.get("svc", "a").status, Status::NotFound);
        QVERIFY(s.set("svc", "a", "eins").ok());
        QVERIFY(s.set("svc", "b", "zwei").ok());
        QVERIFY(s.set("svc", "a", "drei").ok());
        QCOMPARE(s.get("svc", "a").value, QString("drei"));
        QCOMPARE(s.get("svc", "b").value, QString("zwei"));
        QCOMPARE(s.get("andere", "a").status, Status::NotFound);
        QVERIFY(s.remove("svc", "a").ok());
        QCOMPARE(s.remove("svc", "a").status, Status::NotFound);
        QCOMPARE(s.get("svc", "b").value, QString("zwei"));
    }

    void noBusMeansMemoryWithOneLogLine()
    {
        if (realRun())
            QSKIP("runs without the keyring");
        QTemporaryDir logs;
        logging::set_stderr_enabled(false);
        logging::setup_logging(logs.path());
        // The socket path does not exist, so connecting fails at once. The log must be set up
        // before this point to catch the line about the fallback.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        QVERIFY(!LibsecretStore::service_available());
        // Without an explicit store, the next secret_store() call chooses the backend itself.
        set_secret_store(nullptr);
        QCOMPARE(secret_store()->backend(), QString("memory"));
        QCOMPARE(secret_store()->backend(), QString("memory")); // chosen once
        // Closes the log before the file is read, so that what was logged is in it.
        logging::shutdown_logging();
        QFile f(logs.path() + "/quendal.log");
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString log = QString::fromUtf8(f.readAll());
        QCOMPARE(log.count("secret_store: Kein Schlüsselbund-Dienst erreichbar"), 1);
        QVERIFY(!QDir(QDir::homePath()).exists(".local/share/keyrings"));
    }

    // Covers overwriting, separate accounts, removal and text beyond ASCII in the desktop's
    // keyring, then saves and reloads a token through config. It ends by removing what it stored,
    // so a repeated run finds the same starting point.
    void realKeyring()
    {
        if (!realRun())
            QSKIP("needs a session bus with a keyring daemon (test_secret_store_keyring)");
        QVERIFY(LibsecretStore::service_available());
        set_secret_store(nullptr);
        std::shared_ptr<SecretStore> s = secret_store();
        QCOMPARE(s->backend(), QString("libsecret"));

        QCOMPARE(s->get("Quendal-Test", "a").status, Status::NotFound);
        QVERIFY2(s->set("Quendal-Test", "a", "geheim ä").ok(), qPrintable(s->set("Quendal-Test", "a", "x").error));
        QVERIFY(s->set("Quendal-Test", "a", "neu ö").ok());
        QVERIFY(s->set("Quendal-Test", "b", "anderes").ok());
        QCOMPARE(s->get("Quendal-Test", "a").value, QString("neu ö"));
        QCOMPARE(s->get("Quendal-Test", "b").value, QString("anderes"));
        QVERIFY(s->remove("Quendal-Test", "a").ok());
        QCOMPARE(s->remove("Quendal-Test", "a").status, Status::NotFound);
        QCOMPARE(s->get("Quendal-Test", "a").status, Status::NotFound);

        // A client started again finds the token of its last login.
        config::reset_for_tests();
        config::set_access_token("tok.en.x");
        QCOMPARE(s->get(config::KEYRING_SERVICE, config::KEYRING_USERNAME).value, QString("tok.en.x"));
        config::reset_for_tests();
        QCOMPARE(config::get_access_token(), QString("tok.en.x"));
        config::set_access_token(QString());
        QCOMPARE(s->get(config::KEYRING_SERVICE, config::KEYRING_USERNAME).status, Status::NotFound);
    }

    // Last: the hung bus stays stuck in this process.
    void hungBusIsBounded()
    {
        if (realRun())
            QSKIP("runs without the keyring");
        // A listening socket lets the client connect and then leaves it waiting for the handshake,
        // which is harder than a refused connection because no error ever arrives.
        QTemporaryDir dir;
        const QByteArray path = (dir.path() + "/bus").toUtf8();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        qstrncpy(addr.sun_path, path.constData(), sizeof addr.sun_path);
        QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        QVERIFY(::listen(fd, 8) == 0); // accepts, never answers
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);

        // The limit of 200 ms has to end the check as well as the get and set below. They report
        // Unavailable, which callers can tell from NotFound.
        QVERIFY(!LibsecretStore::service_available(std::chrono::milliseconds(200)));
        LibsecretStore store(std::chrono::milliseconds(200));
        const SecretResult g = store.get("svc", "a");
        QVERIFY2(g.status == Status::Unavailable, qPrintable(g.error));
        const SecretResult r = store.set("svc", "a", "x");
        QVERIFY2(r.status == Status::Unavailable, qPrintable(r.error));
        ::close(fd);
    }
};

QTEST_GUILESS_MAIN(TestSecretStore)
#include "test_secret_store.moc"
