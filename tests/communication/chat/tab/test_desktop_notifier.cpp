// The freedesktop notifier against a notification server of our own on a
// private session bus.
#include "communication/desktop_notifier.h"
#include "core/clock.h"
#include "core/process/logging.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QTest>

using namespace quendal;
using namespace quendal::chat;

namespace {

// One accepted Notify call as the server saw it. Refused calls leave no entry, so the length of
// the list counts only notifications that got through.
struct Received {
    QString app, summary, body;
    QStringList actions;
    QVariantMap hints;
};

// Speaks org.freedesktop.Notifications on its own connection and thread.
class FakeNotifications : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    mutable QMutex lock;
    QList<Received> got;
    bool refuse_actions = false;
    int delay_ms = 0;
    // Holds the id handed out last, since Notify increments before returning: the first
    // notification gets 41, and next_id then reads 41 too. The tests rely on this to learn the id
    // of what they just posted.
    uint next_id = 40;

public Q_SLOTS:
    uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap& hints, int)
    {
        QMutexLocker l(&lock);
        // Sleeping here holds up the whole server thread, so whatever is queued to it, on_server
        // included, waits until this call is done.
        if (delay_ms)
            QThread::msleep(ulong(delay_ms));
        if (refuse_actions && !actions.isEmpty()) {
            // sendErrorReply marks the call as answered, so the 0 returned below is never sent to
            // the caller.
            sendErrorReply(QDBusError::NotSupported, QStringLiteral("no actions"));
            return 0;
        }
        got.append({app, summary, body, actions, hints});
        return ++next_id;
    }
    void invoke(uint id, const QString& action) { Q_EMIT ActionInvoked(id, action); }
    void close(uint id) { Q_EMIT NotificationClosed(id, 2); }

Q_SIGNALS:
    void ActionInvoked(uint id, const QString& action_key);
    void NotificationClosed(uint id, uint reason);
};

// A peer that merely claims to be the notification server.
class Impostor : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    void invoke(uint id, const QString& action) { Q_EMIT ActionInvoked(id, action); }
Q_SIGNALS:
    void ActionInvoked(uint id, const QString& action_key);
};

} // namespace

// The notifier runs on the main thread and both peers live on server_thread, because a post that
// waits for its reply needs another thread to answer it. The test functions share one fake, so
// each restores the settings it changed on it before the next one runs.
class TestDesktopNotifier : public QObject {
    Q_OBJECT

    QProcess daemon;
    QString address;
    QThread server_thread;
    FakeNotifications* fake = nullptr;
    Impostor* impostor = nullptr;

    // Runs fn on the thread that owns the fake and returns once it has finished, so lambdas may
    // capture locals by reference and read the fake's fields between two Notify calls. Calling it
    // from server_thread itself would deadlock.
    template <class Fn>
    void on_server(Fn fn)
    {
        QMetaObject::invokeMethod(fake, fn, Qt::BlockingQueuedConnection);
    }

private Q_SLOTS:
    void initTestCase()
    {
        logging::set_stderr_enabled(false);
        const QString exe = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (exe.isEmpty())
            QSKIP("dbus-daemon is not installed");
        // Without forking, the daemon stays the direct child of this QProcess, so terminate()
        // reaches it. It prints its address on stdout, which is read back below.
        daemon.start(exe, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        QVERIFY(daemon.waitForStarted());
        QTRY_VERIFY(daemon.canReadLine());
        address = QString::fromUtf8(daemon.readLine()).trimmed();
        QVERIFY(address.startsWith(QLatin1String("unix:")));
        // Must be set before anything in this process opens the session bus: Qt keeps that
        // connection once made, and later changes to the variable would have no effect.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());

        server_thread.start();
        // Registered first: the bus adds helper children, which move along.
        fake = new FakeNotifications;
        QDBusConnection server = QDBusConnection::connectToBus(address, QStringLiteral("fake-server"));
        QVERIFY(server.isConnected());
        QVERIFY(server.registerService(QStringLiteral("org.freedesktop.Notifications")));
        QVERIFY(server.registerObject(QStringLiteral("/org/freedesktop/Notifications"), fake,
                                      QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        fake->moveToThread(&server_thread);
        impostor = new Impostor;
        // A separate connection gives this peer its own unique bus name. It exports the same path
        // and interface as the fake but never registers the service name, which is the one
        // difference the notifier can go by.
        QDBusConnection other = QDBusConnection::connectToBus(address, QStringLiteral("impostor"));
        QVERIFY(other.registerObject(QStringLiteral("/org/freedesktop/Notifications"), impostor,
                                     QDBusConnection::ExportAllSignals));
        impostor->moveToThread(&server_thread);
    }

    void cleanupTestCase()
    {
        // Both pointers are still null if initTestCase stopped early, for instance when
        // dbus-daemon is missing. Deletion is left to the thread the objects live on, and is
        // requested before that thread is told to quit.
        if (fake)
            fake->deleteLater();
        if (impostor)
            impostor->deleteLater();
        server_thread.quit();
        server_thread.wait(5000);
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-server"));
        QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
        daemon.terminate();
        daemon.waitForFinished(3000);
    }

    void postsWithActionsAndAnswers()
    {
        FreedesktopNotifier n;
        QStringList clicked;
        QVERIFY(n.post("Nachricht von arzt1", "<b>Tom & Jerry</b> kommen?", {"Ja", "Nein"},
                       [&](const QString& b) { clicked << b; }));
        Received r;
        uint id = 0;
        on_server([&] {
            r = fake->got.last();
            id = fake->next_id;
        });
        QCOMPARE(r.app, QString("Kalvoria"));
        QCOMPARE(r.summary, QString("Nachricht von arzt1"));
        QCOMPARE(r.body, QString("&lt;b&gt;Tom &amp; Jerry&lt;/b&gt; kommen?"));
        // The list alternates key and label, and the notifier uses the label for both, so two
        // buttons make four entries and ActionInvoked brings back the button text itself.
        QCOMPARE(r.actions, (QStringList{"Ja", "Ja", "Nein", "Nein"}));
        QCOMPARE(r.hints.value("urgency").toInt(), 2);
        QCOMPARE(n.pending(), 1);

        // Only the notification server's own signal counts.
        QMetaObject::invokeMethod(impostor, [&] { impostor->invoke(id, "Ja"); }, Qt::BlockingQueuedConnection);
        // Nothing signals that a click was ignored, so the test runs the event loop for a fixed
        // time to let the signal arrive before checking.
        QTest::qWait(200);
        QVERIFY(clicked.isEmpty());

        on_server([&] { fake->invoke(id, "Vielleicht"); }); // not one of its buttons
        QTest::qWait(100);
        QVERIFY(clicked.isEmpty());
        on_server([&] { fake->invoke(id, "Nein"); });
        QTRY_COMPARE(clicked, QStringList{"Nein"});
        // An answer uses up the entry, which is why the later "Ja" for the same id finds nothing
        // to call.
        QCOMPARE(n.pending(), 0);
        on_server([&] { fake->invoke(id, "Ja"); }); // answered already
        QTest::qWait(100);
        QCOMPARE(clicked, QStringList{"Nein"});
    }

    void closedIsForgotten()
    {
        FreedesktopNotifier n;
        QVERIFY(n.post("t", "b", {"Okay"}, [](const QString&) {}));
        QCOMPARE(n.pending(), 1);
        uint id = 0;
        on_server([&] {
            id = fake->next_id;
            fake->close(id);
        });
        QTRY_COMPARE(n.pending(), 0);
    }

    // A server without actions refuses; the notification goes out without buttons.
    void refusedActionsFallBack()
    {
        FreedesktopNotifier n;
        int before = 0;
        on_server([&] {
            fake->refuse_actions = true;
            before = int(fake->got.size());
        });
        // The attempt with a button is refused and not recorded; the second one without buttons
        // is, so the count grows by exactly one.
        QVERIFY(Notify_User(n, "t", "b", {"Okay"}, [](const QString&) {}));
        Received r;
        int after = 0;
        on_server([&] {
            fake->refuse_actions = false;
            after = int(fake->got.size());
            r = fake->got.last();
        });
        QCOMPARE(after, before + 1);
        QVERIFY(r.actions.isEmpty());
        // With no buttons there is no answer to wait for, so no entry is kept.
        QCOMPARE(n.pending(), 0);
    }

    // A server that does not answer in time is left alone for a while: a
    // burst of messages must not hold the window for a time-out each.
    void silentServerLeftAlone()
    {
        // The time-out of 100 runs out well before the server's 400 ms delay, and the quiet period
        // is long enough to cover the second post.
        set_interval_override("notify.timeout", 100);
        set_interval_override("notify.quiet", 60'000);
        FreedesktopNotifier n;
        int before = 0;
        on_server([&] {
            fake->delay_ms = 400;
            before = int(fake->got.size());
        });
        QVERIFY(!Notify_User(n, "t", "b", {"Okay"}, [](const QString&) {}));
        QVERIFY(!n.post("t", "b", {}, {}));
        int after = 0;
        // This waits behind the delayed Notify on the server thread. That call still records its
        // notification although the notifier has given up on it, hence one more entry than before.
        on_server([&] {
            fake->delay_ms = 0;
            after = int(fake->got.size());
        });
        QCOMPARE(after, before + 1); // only the first post reached the server
        clear_interval_overrides();
    }
};

// A server that does not answer in time is not asked again for a while.
QTEST_GUILESS_MAIN(TestDesktopNotifier)
#include "test_desktop_notifier.moc"
