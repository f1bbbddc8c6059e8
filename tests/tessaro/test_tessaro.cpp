/*
 * Tests the confirmation tools at two levels: as built programs run in child processes and judged
 * by output and exit code, and as FprintdBackend driven in-process through tessaro::confirm. The
 * in-process cases talk to a fake fprintd on a private dbus-daemon, which startFakeFprintd brings
 * up on first need and cleanupTestCase takes down. The fake objects live in a thread of their own
 * and share one mutex-guarded FakeState with the test thread. Each fprintd case resets that state,
 * runs confirm, then compares the outcome and the recorded calls.
 */
#include "tessaro/confirmation.h"
#include "tessaro/fprintd_backend.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QTest>

#include <unistd.h>

using tessaro::Outcome;

// Lets an Outcome travel in a QVariant, which the data tables and QFETCH rely on. The macro has to
// stand outside any namespace.
Q_DECLARE_METATYPE(tessaro::Outcome)

namespace {

// Used twice: GetDefaultDevice hands this path out and startFakeFprintd registers the device at
// it. If the two differed, calls to the device would find no object.
const QString kDevicePath = QStringLiteral("/net/reactivated/Fprint/Device/0");

// The defaults describe a program that did not start: not finished, exit code -1, no output.
struct Run {
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Arguments go to the program as a list, without a shell, so a reason with spaces stays one
// argument and an empty reason still arrives as an argument. limitMs counts from the moment the
// program has started; starting has its own 5 seconds.
Run runTool(const QString &program, const QStringList &args, const QProcessEnvironment &env,
            int limitMs)
{
    QProcess p;
    p.setProgram(program);
    p.setArguments(args);
    p.setProcessEnvironment(env);
    p.start();
    Run r;
    if (!p.waitForStarted(5000))
        return r;
    r.finished = p.waitForFinished(limitMs);
    // A program over its limit is killed and waited for, so that its exit status and remaining
    // output can be read. finished stays false, which is what the callers test first.
    if (!r.finished) {
        p.kill();
        p.waitForFinished(2000);
    }
    // QProcess gives a meaningful exit code only after a normal exit. A crashed or killed program
    // is therefore reported as -1, which no case expects.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// What the fake fprintd does for one case.
struct FakeScript {
    bool hasDevice = true;
    // Empty makes ListEnrolledFingers answer with the NoEnrolledPrints error instead of a list.
    QStringList enrolled;
    bool refuseClaim = false;
    // Sent in list order after VerifyStart. An empty list sends no signal at all, so the caller
    // has to run into its own time limit.
    QStringList statuses; // "result:done"
};

// The test thread sets the script and reads the calls while the fake's thread reads the script and
// adds calls. Every access takes the mutex and hands out copies, so nobody holds a reference into
// the state after the lock is gone.
class FakeState {
public:
    // Script and call list change under one lock, and clearing the list keeps calls of an earlier
    // row out of the next comparison.
    void reset(const FakeScript &script)
    {
        QMutexLocker lock(&m_mutex);
        m_script = script;
        m_calls.clear();
    }
    FakeScript script()
    {
        QMutexLocker lock(&m_mutex);
        return m_script;
    }
    void log(const QString &call)
    {
        QMutexLocker lock(&m_mutex);
        m_calls << call;
    }
    QStringList calls()
    {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }

private:
    QMutex m_mutex;
    FakeScript m_script;
    QStringList m_calls;
};

} // namespace

// The class info sets the D-Bus interface name; without it QtDBus would derive one from the class
// name and the backend's calls would not match. QDBusContext is what lets a slot answer with an
// error.
class FakeManager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.reactivated.Fprint.Manager")
public:
    explicit FakeManager(FakeState *state) : m_state(state) {}

public Q_SLOTS:
    // Does not log itself, which is why the "no reader" row expects an empty call list.
    QDBusObjectPath GetDefaultDevice()
    {
        if (!m_state->script().hasDevice) {
            sendErrorReply(QStringLiteral("net.reactivated.Fprint.Error.NoSuchDevice"),
                           QStringLiteral("No devices available"));
            // The error has already been sent as the reply, so QtDBus ignores this value.
            return {};
        }
        return QDBusObjectPath(kDevicePath);
    }

private:
    FakeState *m_state;
};

class FakeDevice : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.reactivated.Fprint.Device")
public:
    explicit FakeDevice(FakeState *state) : m_state(state) {}

public Q_SLOTS:
    QStringList ListEnrolledFingers(const QString &user)
    {
        // The user name is logged as received. The expected entries end right after the colon, so
        // the backend has to pass an empty name.
        m_state->log(QStringLiteral("ListEnrolledFingers:") + user);
        const auto fingers = m_state->script().enrolled;
        if (fingers.isEmpty())
            sendErrorReply(QStringLiteral("net.reactivated.Fprint.Error.NoEnrolledPrints"),
                           QStringLiteral("No fingerprints enrolled"));
        return fingers;
    }
    void Claim(const QString &user)
    {
        // Logged before the refusal, so a refused claim still shows up in the call list.
        m_state->log(QStringLiteral("Claim:") + user);
        if (m_state->script().refuseClaim)
            sendErrorReply(QStringLiteral("net.reactivated.Fprint.Error.PermissionDenied"),
                           QStringLiteral("Not Authorized"));
    }
    void VerifyStart(const QString &finger)
    {
        m_state->log(QStringLiteral("VerifyStart:") + finger);
        const auto statuses = m_state->script().statuses;
        // The delay lets the reply to VerifyStart go out before the first status signal. The
        // statuses are captured by value, so a later reset cannot change them, and having this as
        // context ties the timer to the device's lifetime.
        QTimer::singleShot(20, this, [this, statuses] {
            // Splits at the first colon: "verify-retry-scan:0" is emitted as ("verify-retry-scan",
            // false), "verify-match:1" as ("verify-match", true).
            for (const auto &s : statuses)
                Q_EMIT VerifyStatus(s.section(QLatin1Char(':'), 0, 0),
                                    s.section(QLatin1Char(':'), 1) == QLatin1String("1"));
        });
    }
    void VerifyStop() { m_state->log(QStringLiteral("VerifyStop")); }
    void Release() { m_state->log(QStringLiteral("Release")); }

Q_SIGNALS:
    void VerifyStatus(const QString &result, bool done);

private:
    FakeState *m_state;
};

class TestTessaro : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        qRegisterMetaType<Outcome>();
        // Logs, bus socket and bus configuration all go into this directory. A failure here keeps
        // the other tests from running.
        QVERIFY(m_tmp.isValid());
    }

    void cleanupTestCase()
    {
        // Takedown runs against the order of the start: first the thread, then the connection,
        // then the daemon. Leaving the event loop triggers the deletion of the fakes, and the wait
        // makes sure they no longer use m_fake.
        if (m_fakeThread) {
            m_fakeThread->quit();
            m_fakeThread->wait(5000);
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-fprintd"));
        if (m_bus.state() != QProcess::NotRunning) {
            m_bus.kill();
            m_bus.waitForFinished(5000);
        }
    }

    void scriptedTool_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("word");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason"); // null: no verification started

        const QString reason = QStringLiteral("die Anmeldung bestätigen");
        // Confirms 1.5 seconds after the tool has given up; with a wait of 2000 ms the script
        // would be "success:3500". The row then expects "failed", so a late yes must not count.
        const QString late = QStringLiteral("success:%1").arg(TESSARO_TEST_WAIT_MS + 1500);
        QTest::newRow("confirmed") << "success" << QStringList{reason} << QByteArray("success")
                                   << 0 << reason;
        QTest::newRow("cancelled") << "failed" << QStringList{reason} << QByteArray("failed") << 2
                                   << reason;
        QTest::newRow("unavailable") << "unavailable" << QStringList{reason}
                                     << QByteArray("unavailable") << 1 << QString();
        QTest::newRow("no answer within the wait")
            << "silent" << QStringList{reason} << QByteArray("failed") << 2 << reason;
        QTest::newRow("confirmation after the wait")
            << late << QStringList{reason} << QByteArray("failed") << 2 << reason;
        // Without an argument the backend has to be started with the tool's default reason; in the
        // next row the second argument has no effect.
        QTest::newRow("no argument") << "success" << QStringList{} << QByteArray("success") << 0
                                     << QStringLiteral("Authentifizierung");
        QTest::newRow("two arguments") << "success" << QStringList{reason, "zweiter Grund"}
                                       << QByteArray("success") << 0 << reason;
        // An empty reason is refused before the backend is started, although the script would
        // confirm.
        QTest::newRow("empty reason") << "success" << QStringList{QString()}
                                      << QByteArray("failed") << 2 << QString();
    }

    void scriptedTool()
    {
        QFETCH(QString, script);
        QFETCH(QStringList, args);
        QFETCH(QByteArray, word);
        QFETCH(int, code);
        QFETCH(QString, reason);

        // A new file name for each row, so a log left by an earlier row cannot pass for this
        // one's.
        const QString log = m_tmp.filePath(QStringLiteral("reason-%1").arg(++m_runs));
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSARO_SCRIPT"), script);
        env.insert(QStringLiteral("TESSARO_SCRIPT_LOG"), log);

        // Well past the tool's own wait: only a tool that fails to end runs into it.
        const Run r = runTool(QStringLiteral(TESSARO_SCRIPTED_PATH), args, env,
                              TESSARO_TEST_WAIT_MS + 10000);
        QVERIFY(r.finished);
        QCOMPARE(r.out, word + '\n');
        QCOMPARE(r.err, QByteArray());
        QCOMPARE(r.exitCode, code);

        QFile f(log);
        // ScriptedBackend creates the file in start(), so its absence shows that no verification
        // began.
        if (reason.isNull()) {
            QVERIFY2(!f.exists(), "the backend was asked to verify");
        } else {
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(QString::fromUtf8(f.readAll()), reason);
        }
    }

    // The shipped program, at the place the client looks for it. This machine
    // has no fprintd, so it must answer "unavailable" at once.
    void shippedToolWithoutReader()
    {
        const QString program = QStringLiteral(TESSARO_SHIPPED_PATH);
        // Checked first, so a program that was not built is reported by its path and not as a run
        // that failed to finish.
        QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));

        auto env = QProcessEnvironment::systemEnvironment();
        // Neither a script for the test build nor a bus named by the caller
        // (here one with a stand-in fprintd that would confirm) may count.
        env.insert(QStringLiteral("TESSARO_SCRIPT"), QStringLiteral("success"));
        startFakeFprintd();
        // Without dbus-daemon the address stays empty and the test goes on without the fake bus.
        // With it, the fake would confirm, so a tool that followed the variable would print
        // "success" and fail the comparison.
        if (!m_busAddress.isEmpty()) {
            m_fake.reset(FakeScript{true, {QStringLiteral("right-index-finger")}, false,
                                    {QStringLiteral("verify-match:1")}});
            env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_busAddress);
        }
        const Run r = runTool(program, {QStringLiteral("die Anmeldung bestätigen")}, env, 15000);
        QVERIFY(r.finished);
        QCOMPARE(r.out, QByteArray("unavailable\n"));
        QCOMPARE(r.err, QByteArray());
        QCOMPARE(r.exitCode, 1);
    }

    void fprintd_data()
    {
        QTest::addColumn<bool>("hasDevice");
        QTest::addColumn<QStringList>("enrolled");
        QTest::addColumn<bool>("refuseClaim");
        QTest::addColumn<QStringList>("statuses");
        QTest::addColumn<bool>("ownedByOther");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QStringList>("calls");

        const QStringList finger{QStringLiteral("right-index-finger")};
        // Expected calls as FakeDevice logs them. A full verification goes on with Claim,
        // VerifyStart for any finger, VerifyStop and Release, in that order, whatever its result.
        const QStringList checked{QStringLiteral("ListEnrolledFingers:")};
        const QStringList verified = checked
            + QStringList{"Claim:", "VerifyStart:any", "VerifyStop", "Release"};

        QTest::newRow("match") << true << finger << false << QStringList{"verify-match:1"}
                               << false << Outcome::Success << verified;
        QTest::newRow("no match") << true << finger << false << QStringList{"verify-no-match:1"}
                                  << false << Outcome::Failed << verified;
        // The first status has done unset, so the backend must keep waiting for the second.
        QTest::newRow("retry, then match")
            << true << finger << false << QStringList{"verify-retry-scan:0", "verify-match:1"}
            << false << Outcome::Success << verified;
        QTest::newRow("reader unplugged")
            << true << finger << false << QStringList{"verify-disconnected:1"} << false
            << Outcome::Failed << verified;
        // No status arrives, so the time limit decides, and the reader must still be stopped and
        // released.
        QTest::newRow("no answer") << true << finger << false << QStringList{} << false
                                   << Outcome::Failed << verified;
        // A refused claim leaves nothing to stop or release, so the list ends with Claim.
        QTest::newRow("claim refused")
            << true << finger << true << QStringList{"verify-match:1"} << false
            << Outcome::Failed << (checked + QStringList{"Claim:"});
        QTest::newRow("nothing enrolled") << true << QStringList{} << false
                                          << QStringList{"verify-match:1"} << false
                                          << Outcome::Unavailable << checked;
        QTest::newRow("no reader") << false << finger << false << QStringList{"verify-match:1"}
                                   << false << Outcome::Unavailable << QStringList{};
        QTest::newRow("name owned by another user")
            << true << finger << false << QStringList{"verify-match:1"} << true
            << Outcome::Unavailable << QStringList{};
    }

    // The fprintd road against a stand-in fprintd on a private bus.
    void fprintd()
    {
        QFETCH(bool, hasDevice);
        QFETCH(QStringList, enrolled);
        QFETCH(bool, refuseClaim);
        QFETCH(QStringList, statuses);
        QFETCH(bool, ownedByOther);
        QFETCH(Outcome, outcome);
        QFETCH(QStringList, calls);

        startFakeFprintd();
        if (m_busAddress.isEmpty())
            QSKIP("dbus-daemon is not installed");
        m_fake.reset(FakeScript{hasDevice, enrolled, refuseClaim, statuses});

        // The fake runs under the user of the test, so with user id 1000 the "other user" row asks
        // for an owner of 1001. The backend must then report unavailable without calling the
        // device.
        const uint uid = ::getuid() + (ownedByOther ? 1 : 0);
        tessaro::FprintdBackend backend(m_busAddress, uid);
        // The 800 ms leave ample room for the fake's 20 ms delay and keep the "no answer" row
        // short.
        QCOMPARE(tessaro::confirm(backend, QStringLiteral("die Anmeldung bestätigen"),
                                  std::chrono::milliseconds(800)),
                 outcome);
        // Read right after confirm returns, without waiting, so VerifyStop and Release must have
        // reached the fake by then.
        QCOMPARE(m_fake.calls(), calls);
    }

    void fprintdWithoutBus()
    {
        // Nothing listens at this path, so the connection fails and must count as unavailable, not
        // as failed.
        tessaro::FprintdBackend backend(
            QStringLiteral("unix:path=") + m_tmp.filePath(QStringLiteral("no-bus")), ::getuid());
        QCOMPARE(tessaro::confirm(backend, QStringLiteral("Authentifizierung"),
                                  std::chrono::milliseconds(800)),
                 Outcome::Unavailable);
    }

private:
    // Starts the bus and the fake once for the whole run; later calls return at once. Callers test
    // m_busAddress, which is set last and so is non-empty only when everything is up.
    void startFakeFprintd()
    {
        if (m_fakeThread)
            return;
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty())
            return;

        const QString socket = m_tmp.filePath(QStringLiteral("bus"));
        QFile config(m_tmp.filePath(QStringLiteral("bus.conf")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        // The bus listens only on a socket in the temporary directory. The open policy lets the
        // test own the fprintd name, which a normal system bus reserves.
        config.write(QStringLiteral(
                         "<busconfig><type>session</type><listen>unix:path=%1</listen>"
                         "<auth>EXTERNAL</auth><policy context=\"default\">"
                         "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                         .arg(socket)
                         .toUtf8());
        // Flushes the text to disk before the daemon reads it.
        config.close();

        // Without forking the daemon stays a child of m_bus, so killing m_bus ends it. The address
        // is printed to standard output, where it is read below.
        m_bus.start(daemon, {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                             QStringLiteral("--config-file=") + config.fileName()});
        QVERIFY(m_bus.waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(m_bus.canReadLine(), 5000);
        const QString address = QString::fromUtf8(m_bus.readLine()).trimmed();

        auto bus = QDBusConnection::connectToBus(address, QStringLiteral("fake-fprintd"));
        QVERIFY(bus.isConnected());
        // Served from a thread of its own: the code under test blocks the main thread.
        m_fakeThread = new QThread(this);
        // Created without a parent, because QObject refuses to move an object with a parent to
        // another thread.
        auto *manager = new FakeManager(&m_fake);
        auto *device = new FakeDevice(&m_fake);
        manager->moveToThread(m_fakeThread);
        device->moveToThread(m_fakeThread);
        connect(m_fakeThread, &QThread::finished, manager, &QObject::deleteLater);
        connect(m_fakeThread, &QThread::finished, device, &QObject::deleteLater);
        m_fakeThread->start();
        // QtDBus wants objects registered from their own thread.
        bool registered = false;
        // The blocking call needs the thread's event loop, so the thread is started first. Since
        // it waits for the lambda, capturing local variables by reference holds.
        QMetaObject::invokeMethod(
            manager,
            [&] {
                // The signals have to be exported too, or VerifyStatus would stay inside the
                // process.
                const auto exports =
                    QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals;
                registered =
                    bus.registerObject(QStringLiteral("/net/reactivated/Fprint/Manager"),
                                       manager, exports)
                    && bus.registerObject(kDevicePath, device, exports);
            },
            Qt::BlockingQueuedConnection);
        QVERIFY(registered);
        // The name is claimed after the objects are registered, so whoever finds the service also
        // finds both objects.
        QVERIFY(bus.registerService(QStringLiteral("net.reactivated.Fprint")));
        m_busAddress = address;
    }

    // Declared first and so destroyed last, after m_bus, whose socket and configuration lie in it.
    QTemporaryDir m_tmp;
    int m_runs = 0;
    QProcess m_bus;
    QString m_busAddress;
    QThread *m_fakeThread = nullptr;
    FakeState m_fake;
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestTessaro)
#include "test_tessaro.moc"
