#include "core/clock.h"
#include "core/session/config.h"
#include "core/session/connection_monitor.h"
#include "core/process/logging.h"
#include "core/session/session.h"
#include "tests/support/fakeserver.h"
#include "tests/support/held_port.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QSignalSpy>

#include <atomic>

using namespace quendal;
using namespace quendal::connection;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

// Lets a Reply be stored in a QVariant, which the Reply columns of probe_data() and the QFETCH
// calls in probe() rely on.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// What the main window does with the monitor's reports: a lost connection
// shows the connection dialog unless one is visible; a restored one closes
// it and announces the return, except when the dialog came from the first
// probe.
struct Receiver : QObject {
    // Both dialogs delete themselves on close, and a QPointer then turns null. The tests wait for
    // that null to know that a dialog is gone.
    QPointer<ConnectionDialog> lost;
    QPointer<ConnectionRestoredDialog> restored;
    bool lostAtStart = false;
    int restoredShown = 0;

    void changed(bool connected, bool first_check)
    {
        if (!connected) {
            // A closed dialog can still exist until its deferred deletion runs, so a non-null
            // pointer alone does not count as showing.
            if (!lost || !lost->isVisible()) {
                lost = new ConnectionDialog;
                lost->setAttribute(Qt::WA_DeleteOnClose);
                lost->show();
                // Set only when a new dialog opens, so a further report while it is visible cannot
                // change which kind of loss it stands for.
                lostAtStart = first_check;
            }
            return;
        }
        if (lost)
            lost->close();
        if (!lostAtStart) {
            restored = new ConnectionRestoredDialog;
            restored->setAttribute(Qt::WA_DeleteOnClose);
            restored->show();
            // Counted separately because `restored` becomes null again once the notice has closed
            // itself.
            ++restoredShown;
        }
        // Cleared after each return, so a later loss in the same run is announced normally.
        lostAtStart = false;
    }
};

// Records connection_changed on the GUI thread. The monitor emits from its
// own thread; a QSignalSpy would be written there (a direct connection)
// while the test reads it here.
struct ChangeLog : QObject {
    QList<QVariantList> seen;

    ChangeLog()
    {
        // Passing `this` as context makes an emission from the monitor thread a queued call on the
        // log's own thread. Entries therefore appear only while the event loop runs, which is why
        // tests read the count through QTRY macros.
        connect(get_signal_emitter(), &ConnectionSignals::connection_changed, this,
                [this](bool connected, bool first_check) { seen << QVariantList{connected, first_check}; });
    }
    qsizetype count() const { return seen.size(); }
    QVariantList at(qsizetype i) const { return seen.at(i); }
};

} // namespace

class TestConnection : public QObject {
    Q_OBJECT

    FakeServer server;
    test::HeldPort closed; // nothing listens: a connection to it is refused
    std::atomic<bool> up{true};
    QList<int> exits;

    // The probe paths answer while `up`, else drop the connection.
    void scriptProbes()
    {
        // Routes are registered without a leading slash, but the recorded paths have one: "" is
        // logged as "/" and "docs" as "/docs".
        for (const char* path : {"", "docs", "health"})
            server.on("GET", path, [this](const RecordedRequest&) {
                // Decided per request, so flipping `up` affects the next probe without registering
                // the routes again.
                return up.load() ? Reply::json(QJsonObject{{"status", "ok"}}) : Reply::dropConnection();
            });
    }

    // Paths in order of arrival, with repeats kept.
    QStringList probedPaths() const
    {
        QStringList out;
        for (const RecordedRequest& r : server.requests())
            out << r.path;
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A failure in initTestCase() keeps QtTest from running the test functions, so none of
        // them has to cope with a server that did not start.
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        logging::set_stderr_enabled(false);
        QVERIFY(closed.port() > 0);
    }

    // QtTest calls this before each test function and also before each data row of probe().
    void init()
    {
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        // A token must be present for the missing Authorization header checked in probe() to mean
        // anything.
        config::set_access_token("tok");
        server.resetRoutes();
        server.clearLog();
        up = true;
        set_connection_available(true);
        exits.clear();
        // Records the exit code instead of ending the process, so a test can press the quit button
        // and carry on.
        session::set_exit_handler([this](int code) { exits << code; });
        // Short intervals let several monitor rounds fit into the time a QTRY macro waits before
        // it fails.
        set_interval_override("connection.FIRST_DELAY", 50);
        set_interval_override("connection.CHECK_INTERVAL", 50);
        set_interval_override("connection.PROBE_TIMEOUT", 1000);
    }

    // Runs after a failed test too, so a monitor started there does not go on into the next one.
    void cleanup()
    {
        stop_connection_monitor();
        clear_interval_overrides();
        session::reset_for_tests();
    }

    // ------------------------------------------------------------ probe

    void probe_data()
    {
        QTest::addColumn<Reply>("root");
        QTest::addColumn<Reply>("docs");
        QTest::addColumn<Reply>("health");
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<QStringList>("paths");
        const Reply ok = Reply::json(QJsonObject{});
        const Reply nf = Reply::error(404, "Not Found");
        const Reply drop = Reply::dropConnection();
        // The expected paths show that probing stops at the first path that answers.
        QTest::newRow("root answers") << ok << ok << ok << true << QStringList{"/"};
        // Any HTTP answer proves that the server is there, so a 404 from root already counts and
        // /docs is not asked.
        QTest::newRow("404 everywhere is reachable") << nf << nf << nf << true << QStringList{"/"};
        QTest::newRow("root dropped, docs answers") << drop << ok << ok << true << QStringList{"/", "/docs"};
        QTest::newRow("all dropped") << drop << drop << drop << false << QStringList{"/", "/docs", "/health"};
    }

    void probe()
    {
        QFETCH(Reply, root);
        QFETCH(Reply, docs);
        QFETCH(Reply, health);
        QFETCH(bool, reachable);
        QFETCH(QStringList, paths);
        server.on("GET", "", root);
        server.on("GET", "docs", docs);
        server.on("GET", "health", health);
        QCOMPARE(check_server_connection(), reachable);
        QStringList seen = probedPaths();
        // The first occurrence of each path stays in place, so the order is still checked: "/",
        // "/", "/docs" becomes "/", "/docs".
        seen.removeDuplicates(); // a dropped connection may be retried once by the HTTP client
        QCOMPARE(seen, paths);
        for (const RecordedRequest& r : server.requests())
            QVERIFY(!r.hasHeader("Authorization"));
    }

    void probeWithoutServer()
    {
        config::update_config({{"base_url", QStringLiteral("http://127.0.0.1:%1/").arg(closed.port())}});
        QVERIFY(!check_server_connection());
    }

    // ------------------------------------------------------------ monitor

    void downAtStartThenBackShowsNoNotice()
    {
        scriptProbes();
        up = false;
        Receiver receiver;
        ChangeLog changes;
        // Connected before the monitor starts, so the first report cannot be missed.
        connect(get_signal_emitter(), &ConnectionSignals::connection_changed, &receiver, &Receiver::changed);
        start_connection_monitor();

        QTRY_COMPARE(changes.count(), 1);
        QCOMPARE(changes.at(0), (QVariantList{false, true}));
        QVERIFY(!is_connection_available());
        QTRY_VERIFY(receiver.lost && receiver.lost->isVisible());

        up = true;
        QTRY_COMPARE(changes.count(), 2);
        // The second flag is true only for a report from the first probe, so a return after a
        // failed start carries false.
        QCOMPARE(changes.at(1), (QVariantList{true, false}));
        QTRY_VERIFY(!receiver.lost);
        QCOMPARE(receiver.restoredShown, 0);
        QVERIFY(is_connection_available());
    }

    void lostLaterThenRestoredShowsNotice()
    {
        // Shortens the countdown so that the notice closes by itself while the last check is
        // waiting.
        set_interval_override("connection.RESTORED_TICK", 20);
        scriptProbes();
        Receiver receiver;
        ChangeLog changes;
        connect(get_signal_emitter(), &ConnectionSignals::connection_changed, &receiver, &Receiver::changed);
        start_connection_monitor();
        // Reachable at start: nothing is said, however many rounds pass.
        QTRY_VERIFY(server.requestCount() >= 3);
        // With root answering, a round needs a single request, so three requests cover several
        // rounds and not just the first probe.
        QCOMPARE(changes.count(), 0);

        up = false;
        QTRY_COMPARE(changes.count(), 1);
        QCOMPARE(changes.at(0), (QVariantList{false, false}));
        QTRY_VERIFY(receiver.lost && receiver.lost->isVisible());

        up = true;
        QTRY_COMPARE(changes.count(), 2);
        QTRY_VERIFY(!receiver.lost);
        QCOMPARE(receiver.restoredShown, 1);
        // The notice closes itself.
        QTRY_VERIFY(!receiver.restored);
    }

    void startTwiceStopAndRestart()
    {
        scriptProbes();
        up = false;
        start_connection_monitor();
        start_connection_monitor();
        QVERIFY(monitor_running());
        // Connected after the start, so it depends on FIRST_DELAY to be in place before the first
        // report.
        ChangeLog changes;
        QTRY_COMPARE(changes.count(), 1); // one thread, one first probe

        int heard = 0;
        QObject listener;
        connect(get_signal_emitter(), &ConnectionSignals::connection_changed, &listener, [&heard] { ++heard; });
        stop_connection_monitor();
        QVERIFY(!monitor_running());
        // Emitted on the listener's own thread, so a connection still in place would run at once
        // and `heard` needs no waiting.
        Q_EMIT get_signal_emitter()->connection_changed(false, false);
        QCOMPARE(heard, 0);

        const int before = server.requestCount();
        QTest::qWait(200);
        QCOMPARE(server.requestCount(), before);

        // The stop dropped every receiver, the first change log included.
        ChangeLog later;
        start_connection_monitor();
        QTRY_COMPARE(later.count(), 1);
        // A restart begins afresh: the server is still down, yet this is reported again and marked
        // as a first check.
        QCOMPARE(later.at(0), (QVariantList{false, true}));
        QCOMPARE(changes.count(), 1);
    }

    // ------------------------------------------------------------ dialogs

    void connectionDialog()
    {
        set_interval_override("connection.ANIMATION", 20);
        ConnectionDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Kalvoria - Verbindungsproblem"));
        QVERIFY(!(dialog.windowFlags() & Qt::WindowCloseButtonHint));
        QVERIFY(dialog.minimumWidth() >= 520 && dialog.minimumHeight() >= 600);
        QCOMPARE(dialog.status_label()->text(), QStringLiteral("Versuche Verbindung herzustellen..."));
        // Connected before the event loop runs, after the dialog's own
        // handler: sees every tick's new text, however slow the showing.
        QStringList seen;
        // Slots on one thread run in the order they were connected, so this one reads the label
        // after the dialog has updated it.
        connect(dialog.findChild<QTimer*>(), &QTimer::timeout, this,
                [&] { seen << dialog.status_label()->text(); });
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTRY_VERIFY(seen.size() >= 4);
        // The label starts with three dots, so the first tick wraps to none and the next three add
        // one each.
        QCOMPARE(seen.mid(0, 4),
                 (QStringList{"Versuche Verbindung herzustellen", "Versuche Verbindung herzustellen.",
                              "Versuche Verbindung herzustellen..", "Versuche Verbindung herzustellen..."}));

        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
        QVERIFY(!dialog.animating());
    }

    // The card appears under a click aimed at the window below: that click
    // ends nothing. Once armed, "Programm beenden" ends the program.
    void quitButtonTakesNoClickAtOnce()
    {
        // Long enough for the early click and key press to land before the button is armed.
        set_interval_override("connection.ARM_DELAY", 300);
        ConnectionDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY(!dialog.armed());
        QTest::mouseClick(dialog.quit_button(), Qt::LeftButton);
        QTest::keyClick(&dialog, Qt::Key_Return); // a typed Enter neither
        QVERIFY(exits.isEmpty());
        QVERIFY(dialog.animating());
        QTRY_VERIFY(dialog.armed());
        // Enter does not quit even once the button is armed; only the click does.
        QTest::keyClick(&dialog, Qt::Key_Return);
        QVERIFY(exits.isEmpty());
        QTest::mouseClick(dialog.quit_button(), Qt::LeftButton);
        QCOMPARE(exits, QList<int>{0});
        QVERIFY(!dialog.animating());
    }

    // Over the main window the card blocks that window's own input only:
    // a window of its own (a local form) stays usable, and what is typed in
    // the main window before stays where it is.
    void cardBlocksOnlyTheWindowBelow()
    {
        QWidget below;
        auto* typed = new QLineEdit(&below);
        auto* button = new QPushButton("Speichern", &below);
        // Moved down so that the line edit, also placed at the top left, does not overlap it.
        button->move(0, 40);
        int clicks = 0;
        connect(button, &QPushButton::clicked, this, [&clicks] { ++clicks; });
        below.resize(400, 200);
        below.show();
        QVERIFY(QTest::qWaitForWindowExposed(&below));
        QTest::keyClicks(typed, "Termin ");
        // Qt::Window makes it a separate window despite its parent. Being declared after `below`,
        // it is destroyed first and leaves the parent's child list before the parent deletes its
        // children.
        QWidget local(&below, Qt::Window); // a form kept in a local file
        auto* field = new QLineEdit(&local);
        local.show();
        QVERIFY(QTest::qWaitForWindowExposed(&local));

        auto* card = new ConnectionDialog(&below);
        card->show();
        QVERIFY(QTest::qWaitForWindowExposed(card));
        QTest::mouseClick(button, Qt::LeftButton);
        QTest::keyClicks(typed, "verloren");
        QCOMPARE(clicks, 0);
        QCOMPARE(typed->text(), QString("Termin "));
        QTest::keyClicks(field, "Anamnese");
        QCOMPARE(field->text(), QString("Anamnese"));

        card->close();
        delete card;
        QTest::mouseClick(button, Qt::LeftButton);
        // Exactly one click also shows that the blocked one was not delivered late.
        QCOMPARE(clicks, 1);
        QVERIFY(exits.isEmpty());
    }

    void restoredNoticeCountsDown()
    {
        set_interval_override("connection.RESTORED_TICK", 20);
        ConnectionRestoredDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Kalvoria - Verbindung wiederhergestellt"));
        QVERIFY(!dialog.isModal());
        QCOMPARE(dialog.countdown_label()->text(), QStringLiteral("Schließt automatisch in 5 Sekunden..."));
        QStringList seen;
        // Connected after the dialog's own handler: sees each new text.
        connect(dialog.findChild<QTimer*>(), &QTimer::timeout, this,
                [&] { seen << dialog.countdown_label()->text().section(' ', 3, 3); });
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        dialog.show();
        QTRY_COMPARE(accepted.count(), 1);
        // The fourth word of the label is the number. The fifth tick accepts the dialog without
        // rewriting the text, so "1" is read twice.
        QCOMPARE(seen, (QStringList{"4", "3", "2", "1", "1"})); // the fifth tick closes it
        QVERIFY(!dialog.isVisible());

        ConnectionRestoredDialog early;
        early.show();
        early.ok_button()->click();
        QCOMPARE(early.result(), int(QDialog::Accepted));
        // The click comes before the event loop can deliver a tick, so the count is untouched
        // while the result matches that of a full countdown.
        QCOMPARE(early.remaining(), 5);
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc include must follow because
// the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestConnection)
#include "test_connection.moc"
