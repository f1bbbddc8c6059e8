/*
 * Asks fprintd over D-Bus for a fingerprint match and hands back one yes or no. available() finds
 * the reader and stores its path, which start() needs, so it has to run first. start() then puts a
 * VerifySession on a thread of its own, where begin() claims the reader and starts the
 * verification and onVerifyStatus() turns the signals into the reply. stop() queues end() on that
 * same thread, which undoes the steps and quits it. Since begin(), end() and the signal handler
 * share one thread, the session's flags need no lock.
 */
#include "tessaro/fprintd_backend.h"

#include <QAtomicInteger>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QThread>
#include <QUuid>

namespace tessaro {

namespace {

const QString kService = QStringLiteral("net.reactivated.Fprint");
const QString kManagerPath = QStringLiteral("/net/reactivated/Fprint/Manager");
const QString kManagerInterface = QStringLiteral("net.reactivated.Fprint.Manager");
const QString kDeviceInterface = QStringLiteral("net.reactivated.Fprint.Device");

// fprintd may be started on demand by the bus; give it a moment, no more.
constexpr int kCallTimeoutMs = 3000;
constexpr int kCleanupTimeoutMs = 1000;
// Covers both cleanup calls of end(): two times 1000 ms is 2000 ms, which leaves 500 ms to spare.
// A begin() still blocked in a call can outlast it.
constexpr unsigned long kStopWaitMs = 2500;

QDBusMessage callMethod(const QDBusConnection &bus, const QString &service, const QString &path,
                        const QString &interface, const QString &method,
                        const QVariantList &args, int timeoutMs)
{
    auto msg = QDBusMessage::createMethodCall(service, path, interface, method);
    msg.setArguments(args);
    return bus.call(msg, QDBus::Block, timeoutMs);
}

// An error reply and a timed-out call both fail this test, since QtDBus reports a timeout as an
// error message.
bool succeeded(const QDBusMessage &reply)
{
    return reply.type() == QDBusMessage::ReplyMessage;
}

} // namespace

// Runs the claim, the verification and the release in a thread of its own,
// where fprintd's status signals arrive while the main thread waits.
class VerifySession : public QObject {
    Q_OBJECT
public:
    VerifySession(QString connectionName, QString devicePath, BiometricBackend::Reply reply)
        : m_bus(QDBusConnection(connectionName)), m_devicePath(std::move(devicePath)),
          m_reply(std::move(reply))
    {
    }

public Q_SLOTS:
    void begin()
    {
        // The empty user name stands for the caller's own account.
        if (!succeeded(device(QStringLiteral("Claim"), {QString()}, kCallTimeoutMs))) {
            answer(false);
            return;
        }
        m_claimed = true;
        // Subscribed before VerifyStart, so that a status sent right after the start is not
        // missed.
        m_listening = m_bus.connect(kService, m_devicePath, kDeviceInterface,
                                    QStringLiteral("VerifyStatus"), this,
                                    SLOT(onVerifyStatus(QString, bool)));
        if (!m_listening) {
            answer(false);
            return;
        }
        if (!succeeded(device(QStringLiteral("VerifyStart"), {QStringLiteral("any")},
                              kCallTimeoutMs))) {
            answer(false);
            return;
        }
        m_verifying = true;
    }

    // Goes through the steps of begin() backwards. Each flag is set after its step succeeded and
    // cleared here, so a begin() that broke off after a successful Claim leads to Release without
    // VerifyStop, and a second run makes no D-Bus call.
    void end()
    {
        if (m_listening)
            m_bus.disconnect(kService, m_devicePath, kDeviceInterface,
                             QStringLiteral("VerifyStatus"), this,
                             SLOT(onVerifyStatus(QString, bool)));
        m_listening = false;
        if (m_verifying)
            device(QStringLiteral("VerifyStop"), {}, kCleanupTimeoutMs);
        m_verifying = false;
        if (m_claimed)
            device(QStringLiteral("Release"), {}, kCleanupTimeoutMs);
        m_claimed = false;
        // Ends the thread's event loop; its finished signal then deletes this session.
        QThread::currentThread()->quit();
    }

    void onVerifyStatus(const QString &result, bool done)
    {
        if (result == QLatin1String("verify-match")) {
            answer(true);
        } else if (done || result == QLatin1String("verify-no-match")) {
            answer(false);
        }
        // Anything else with done unset asks the user to scan again; fprintd
        // keeps the verification running. A finished one is still stopped
        // before the device is released.
    }

private:
    QDBusMessage device(const QString &method, const QVariantList &args, int timeoutMs)
    {
        return callMethod(m_bus, kService, m_devicePath, kDeviceInterface, method, args,
                          timeoutMs);
    }

    // Passes on the first answer. The reply is moved out and cleared before the call, so a later
    // status finds it empty and does nothing.
    void answer(bool confirmed)
    {
        if (m_reply) {
            auto reply = std::move(m_reply);
            m_reply = nullptr;
            reply(confirmed);
        }
    }

    QDBusConnection m_bus;
    QString m_devicePath;
    BiometricBackend::Reply m_reply;
    bool m_claimed = false;
    bool m_listening = false;
    bool m_verifying = false;
};

// The random part keeps the connection names of two backends in one process apart. A failed
// connect shows up later, in available().
FprintdBackend::FprintdBackend(QString busAddress, uint serviceUid)
    : m_connectionName(QStringLiteral("tessaro-fprintd-")
                       + QUuid::createUuid().toString(QUuid::WithoutBraces)),
      m_serviceUid(serviceUid)
{
    QDBusConnection::connectToBus(busAddress, m_connectionName);
}

FprintdBackend::~FprintdBackend()
{
    if (m_thread) {
        stop();
        // Deleting a running QThread aborts the program, so thread and connection are left alone
        // in that case.
        if (!m_thread->isFinished())
            return; // still blocked in a call; the process is about to end anyway
        delete m_thread;
    }
    QDBusConnection::disconnectFromBus(m_connectionName);
}

bool FprintdBackend::available()
{
    const QDBusConnection bus(m_connectionName);
    if (!bus.isConnected())
        return false;

    // Comes before the owner check because this call may start fprintd, and without an owner the
    // bus has no user to report.
    const auto device = callMethod(bus, kService, kManagerPath, kManagerInterface,
                                   QStringLiteral("GetDefaultDevice"), {}, kCallTimeoutMs);
    if (!succeeded(device) || device.arguments().isEmpty())
        return false;
    m_devicePath = qvariant_cast<QDBusObjectPath>(device.arguments().constFirst()).path();
    if (m_devicePath.isEmpty())
        return false;

    // Whoever owns fprintd's name decides the outcome: it must be the system's.
    const auto owner = callMethod(bus, QStringLiteral("org.freedesktop.DBus"),
                                  QStringLiteral("/org/freedesktop/DBus"),
                                  QStringLiteral("org.freedesktop.DBus"),
                                  QStringLiteral("GetConnectionUnixUser"), {kService},
                                  kCallTimeoutMs);
    if (!succeeded(owner) || owner.arguments().isEmpty()
        || owner.arguments().constFirst().toUInt() != m_serviceUid)
        return false;

    const auto fingers = callMethod(bus, kService, m_devicePath, kDeviceInterface,
                                    QStringLiteral("ListEnrolledFingers"), {QString()},
                                    kCallTimeoutMs);
    return succeeded(fingers) && !fingers.arguments().isEmpty()
        && !fingers.arguments().constFirst().toStringList().isEmpty();
}

void FprintdBackend::start(const QString &, Reply reply)
{
    // fprintd shows no prompt of its own, so the reason has nowhere to go.
    if (m_thread || m_devicePath.isEmpty()) {
        reply(false);
        return;
    }
    m_thread = new QThread;
    m_session = new VerifySession(m_connectionName, m_devicePath, std::move(reply));
    m_session->moveToThread(m_thread);
    QObject::connect(m_thread, &QThread::finished, m_session, &QObject::deleteLater);
    m_thread->start();
    // Queued, so that the blocking calls run in the new thread and not here.
    QMetaObject::invokeMethod(m_session, &VerifySession::begin, Qt::QueuedConnection);
}

void FprintdBackend::stop()
{
    if (!m_thread || m_thread->isFinished())
        return;
    // Waits in the queue behind a begin() that is still running. The pointer is dropped because
    // the thread deletes the session; a second stop() only waits.
    if (m_session)
        QMetaObject::invokeMethod(m_session, &VerifySession::end, Qt::QueuedConnection);
    m_session = nullptr;
    m_thread->wait(kStopWaitMs);
}

} // namespace tessaro

#include "fprintd_backend.moc"
