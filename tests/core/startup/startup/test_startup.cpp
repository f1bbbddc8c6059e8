#include "core/clock.h"
#include "core/session/config.h"
#include "core/startup/loading_screen.h"
#include "core/shell/mainwindow.h"
#include "core/registry.h"
#include "core/net/servcon.h"
#include "core/startup/relay_device.h"
#include "core/startup/relay_register.h"
#include "core/startup/startup.h"
#include "core/fileutil.h"
#include "core/paths.h"
#include "core/registry_keys.h"
#include "core/worker_keeper.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/fakeserver.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <stdexcept>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// The whole sequence with each outside step scripted; every step writes
// its name into `trace`.
struct Script {
    QStringList trace;
    QStringList servers;
    std::optional<QJsonObject> release;
    bool choose = true;
    bool login = true;
    QList<bool> settings_answers; // one per dialog shown
    bool prefs_fail = false;
    std::function<void()> on_settings_dialog;
    bool window_was_visible = false;
    bool loading_was_visible = false;
    int loop_code = 0;
    std::function<int()> loop;
    QPointer<MainWindow> window;
    std::atomic<bool> renewed{false}; // set on the renewal's worker thread

    StartupSteps steps(QApplication* app)
    {
        StartupSteps s = default_startup_steps(app);
        // By value: the update thread may outlive the script.
        s.fetch_release = [r = release] { return r; };
        s.offer_update = [this](const QJsonObject& r) { trace << "update:" + r.value("version").toString(); };
        s.discover = [this] {
            trace << "discover";
            if (!servers.isEmpty())
                config::update_config({{"base_url", servers.first()}});
            return servers;
        };
        s.choose_server = [this](const QStringList& list) {
            trace << QStringLiteral("choose:%1").arg(list.size());
            return choose;
        };
        s.login = [this] {
            trace << "login";
            return login;
        };
        s.load_preferences = [this] {
            trace << "prefs";
            if (prefs_fail)
                throw std::runtime_error("Server weg");
        };
        s.apply_language = [this] { trace << "language"; };
        s.settings_dialog = [this] {
            trace << "settings";
            if (on_settings_dialog)
                on_settings_dialog();
            return settings_answers.isEmpty() ? false : settings_answers.takeFirst();
        };
        s.cleanup_after_update = [this] { trace << "cleanup"; };
        s.renew_certificate = [this] { renewed = true; };
        s.make_main_window = [this] {
            trace << "window";
            loading_was_visible = false;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (qobject_cast<LoadingScreen*>(w) && w->isVisible())
                    loading_was_visible = true;
            window = new MainWindow;
            return window.data();
        };
        s.run_event_loop = [this] {
            trace << "loop";
            window_was_visible = window && window->isVisible();
            return loop ? loop() : loop_code;
        };
        return s;
    }
};

} // namespace

class TestStartup : public QObject {
    Q_OBJECT

    FakeServer server;
    QTemporaryDir dir;
    QApplication* app() { return qobject_cast<QApplication*>(QCoreApplication::instance()); }

    void serve_settings(bool station_complete = true)
    {
        server.on("GET", "settings/praxis/1", Reply::json(QJsonObject{{"name", "Praxis Berg"}}));
        QJsonObject station{{"scanpath", dir.path()}, {"bdtpath", dir.path()}};
        if (!station_complete)
            station.remove("bdtpath");
        server.on("GET", "settings/system/ws1", Reply::json(station));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        QFile id(dir.filePath("machine-id"));
        QVERIFY(id.open(QIODevice::WriteOnly));
        id.write("ws1");
        id.close();
        wsuuid::set_machine_id_files({dir.filePath("machine-id")});
        config::set_user(QJsonObject{{"username", "anna"}, {"role", "admin"}});
        for (const char* name : {"mainwindow.settings_delay", "mainwindow.first_tab", "mainwindow.early_chat",
                                 "mainwindow.chat_badge", "mainwindow.appearance"})
            set_interval_override(name, 3600 * 1000);
        set_interval_override("startup.update_wait", 2000);
    }

    void init()
    {
        server.resetRoutes();
        server.clearLog();
        servcon::invalidate_cache();
    }

    // Scripts live on a test's stack; their background steps end with it.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5))); }

    void wholeSequenceEndsWithMainWindowShown()
    {
        serve_settings();
        Script script;
        script.servers = {server.baseUrl()};
        script.release = QJsonObject{{"version", "2.2.0"}};
        script.loop_code = 3;
        Startup startup(app(), script.steps(app()));
        QCOMPARE(startup.run(), 3);
        QCOMPARE(script.trace, (QStringList{"discover", "update:2.2.0", "login", "prefs", "language", "cleanup",
                                            "window", "loop"}));
        QVERIFY(script.window_was_visible);
        QVERIFY(script.loading_was_visible);
        QVERIFY(startup.main_window()->shut_down()); // clean shutdown after the loop
        QVERIFY(!startup.loading_screen());
        QCOMPARE(server.requestsTo("GET", "/settings/praxis/1").size(), 1);
        QCOMPARE(server.requestsTo("GET", "/settings/system/ws1").size(), 1);
        // One server: the renewal ran beside the GUI thread.
        QTRY_VERIFY(script.renewed);
    }

    // The certificate renewal after the login, through the service the
    // assembled client installs: one line on standard output either way,
    // and the start goes on.
    void relayCertificateRenewedAfterLogin_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("line");
        QTest::newRow("renewed") << 200 << "[Fernzugriff] Gerätezertifikat verlängert\n";
        QTest::newRow("refused") << 403 << "[Fernzugriff] Verlängerung nicht möglich: Gerät widerrufen\n";
    }
    void relayCertificateRenewedAfterLogin()
    {
        QFETCH(int, status);
        QFETCH(QString, line);
        serve_settings();
        QDir().mkpath(relay::device_dir());
        for (const QString& f : {relay::key_file(), relay::cert_file()}) {
            QFile file(f);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("alt");
        }
        const QString ends = QDateTime::currentDateTimeUtc().addDays(10).toString(Qt::ISODate);
        QVERIFY(write_json_file(relay::state_file(), QJsonObject{{"app_host", "relay.praxis.test"},
                                                                 {"device_id", "dev-1"},
                                                                 {"not_after", ends}}));
        const QString renewed_until = QDateTime::currentDateTimeUtc().addDays(365).toString(Qt::ISODate);
        if (status == 200)
            server.on("POST", "remote-access/devices/renew",
                      Reply::json(QJsonObject{{"certificate", "NEU"},
                                              {"device", QJsonObject{{"device_id", "dev-1"}, {"not_after", renewed_until}}}}));
        else
            server.on("POST", "remote-access/devices/renew", Reply::error(status, "Gerät widerrufen"));
        Registry::instance().set_service<std::function<void()>>(keys::service::kRenewIfNeeded,
                                                                [] { relay::renew_if_needed(); });
        Script script;
        script.servers = {server.baseUrl()};
        StartupSteps steps = script.steps(app());
        steps.renew_certificate = default_startup_steps(app()).renew_certificate;
        StdoutCapture out;
        Startup startup(app(), std::move(steps));
        QCOMPARE(startup.run(), 0);
        QVERIFY(script.trace.contains("loop"));
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
        QVERIFY(startup.main_window()->shut_down());
        QVERIFY(QString::fromUtf8(out.text()).split(QLatin1Char('\n')).contains(line.chopped(1)));
        QCOMPARE(server.requestsTo("POST", "/remote-access/devices/renew").size(), 1);
        QCOMPARE(relay::state().value("not_after").toString(), status == 200 ? renewed_until : ends);
        QDir(relay::device_dir()).removeRecursively();
        Registry::instance().set_service<std::function<void()>>(keys::service::kRenewIfNeeded, {});
    }

    void noServer()
    {
        Script script;
        Startup startup(app(), script.steps(app()));
        QCOMPARE(startup.run(), 0);
        QCOMPARE(script.trace, QStringList{"discover"});
        QVERIFY(!startup.main_window());
    }

    void severalServers_data()
    {
        QTest::addColumn<bool>("choose");
        QTest::newRow("chosen") << true;
        QTest::newRow("selection cancelled") << false;
    }

    void severalServers()
    {
        QFETCH(bool, choose);
        serve_settings();
        Script script;
        script.servers = {server.baseUrl(), QStringLiteral("http://127.0.0.2:8000/")};
        script.release = QJsonObject{{"version", "3.0"}};
        script.choose = choose;
        Startup startup(app(), script.steps(app()));
        QCOMPARE(startup.run(), 0);
        if (!choose) {
            QCOMPARE(script.trace, (QStringList{"discover", "update:3.0", "choose:2"}));
            return;
        }
        // The choice after the update offer, the login after the choice; no renewal.
        QCOMPARE(script.trace.mid(0, 4), (QStringList{"discover", "update:3.0", "choose:2", "login"}));
        QVERIFY(script.window_was_visible);
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(5));
        QVERIFY(!script.renewed);
    }

    void loginCancelled()
    {
        Script script;
        script.servers = {server.baseUrl()};
        script.login = false;
        Startup startup(app(), script.steps(app()));
        QCOMPARE(startup.run(), 0);
        QCOMPARE(script.trace.last(), QString("login"));
        QVERIFY(!startup.main_window());
    }

    void missingWorkstationRecordThenPresent()
    {
        server.on("GET", "settings/praxis/1", Reply::json(QJsonObject{{"name", "Praxis Berg"}}));
        server.on("GET", "settings/system/ws1")
            .sequence({Reply::error(404, "Not found"),
                       Reply::json(QJsonObject{{"scanpath", dir.path()}, {"bdtpath", dir.path()}})});
        Script script;
        script.servers = {server.baseUrl()};
        script.settings_answers = {true};
        Startup startup(app(), script.steps(app()));
        QCOMPARE(startup.run(), 0);
        QCOMPARE(script.trace.count("settings"), 1);
        QVERIFY(script.window_was_visible);
        // The second pass asked the server again instead of the cached answers.
        QCOMPARE(server.requestsTo("GET", "/settings/praxis/1").size(), 2);
        QVERIFY(server.requestsTo("GET", "/settings/system/ws1").size() >= 2);
    }

    void settingsIncomplete_data()
    {
        QTest::addColumn<QList<bool>>("answers");
        QTest::addColumn<int>("dialogs");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("dialog closed") << QList<bool>{false} << 1 << QByteArray("Settings-Konfiguration abgebrochen");
        QTest::newRow("three accepted rounds")
            << QList<bool>{true, true, true} << 3 << QByteArray("Settings konnten nicht vollständig konfiguriert werden");
    }

    void settingsIncomplete()
    {
        QFETCH(QList<bool>, answers);
        QFETCH(int, dialogs);
        QFETCH(QByteArray, line);
        serve_settings(false); // no bdtpath
        Script script;
        script.servers = {server.baseUrl()};
        script.settings_answers = answers;
        StdoutCapture out;
        Startup startup(app(), script.steps(app()));
        const int code = startup.run();
        const QByteArray text = out.text();
        QCOMPARE(code, 0);
        QCOMPARE(script.trace.count("settings"), dialogs);
        QVERIFY(!script.trace.contains("window"));
        QVERIFY2(text.contains(line), text.constData());
        QVERIFY(text.contains("Settings-Konfiguration abgebrochen"));
    }

    void failingPreferencesAreSkipped()
    {
        serve_settings();
        Script script;
        script.servers = {server.baseUrl()};
        script.prefs_fail = true;
        StdoutCapture out;
        Startup startup(app(), script.steps(app()));
        QCOMPARE(startup.run(), 0);
        QVERIFY(out.text().contains("Benutzer-Einstellungen konnten nicht geladen werden: Server weg"));
        QVERIFY(script.trace.contains("language"));
        QVERIFY(script.window_was_visible);
    }

    void sigtermWhileMainWindowOpen()
    {
        serve_settings();
        Script script;
        script.servers = {server.baseUrl()};
        script.loop = [] {
            ::raise(SIGTERM);
            return QApplication::exec();
        };
        StdoutCapture out;
        Startup startup(app(), script.steps(app()));
        QCOMPARE(startup.run(), 0);
        QVERIFY(startup.terminated());
        QVERIFY(startup.main_window()->shut_down());
        QVERIFY(out.text().contains("Beende Anwendung sauber..."));
    }

    // A client killed mid-write left its temporaries in the cache and the
    // device folder: the next start removes them before anything reads
    // there, and leaves the files they were meant to replace.
    void killedWriteLeftoversGoAtStart()
    {
        const QString cache = config_dir() + "/mail_cache/konto_inbox.cache";
        const QString device = data_dir() + "/local_server.txt";
        QVERIFY(write_file_atomic(cache, "alt"));
        QVERIFY(write_file_atomic(device, "127.0.0.1"));
        for (const QString& left : {cache + ".tmp-Ab12Cd", device + ".tmp-xY34zW"}) {
            QFile f(left);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("halb");
        }
        StdoutCapture out;
        prepare_process();
        QVERIFY(!QFile::exists(cache + ".tmp-Ab12Cd"));
        QVERIFY(!QFile::exists(device + ".tmp-xY34zW"));
        QVERIFY(QFile::exists(cache) && QFile::exists(device));
        QVERIFY(out.text().contains("2 unvollständige Datei(en) eines abgebrochenen Laufs entfernt"));
    }

    void loadingScreenSpinner()
    {
        set_interval_override("loading.spinner", 15);
        LoadingScreen screen;
        QCOMPARE(screen.status(), QString("Daten werden geladen..."));
        QCOMPARE(screen.spinner(), QString("..."));
        QStringList seen;
        // Read right after each of the screen's own steps: a poll of our own
        // misses steps when the machine is busy.
        auto* ticks = screen.findChild<QTimer*>();
        QVERIFY(ticks);
        const auto read = connect(ticks, &QTimer::timeout, &screen, [&] { seen << screen.spinner(); });
        QTRY_VERIFY(seen.size() >= 11);
        disconnect(read);
        const QString signs = LoadingScreen::signs();
        // Starts with the second sign and goes round.
        QCOMPARE(seen.first(), QString(signs.at(1)));
        QCOMPARE(seen.at(8), QString(signs.at(9)));
        QCOMPARE(seen.at(9), QString(signs.at(0)));
        QCOMPARE(seen.at(10), QString(signs.at(1)));
        screen.set_status("Lade Kalvoria...");
        QCOMPARE(screen.status(), QString("Lade Kalvoria..."));
        screen.show();
        screen.close();
        QVERIFY(!screen.spinning());
    }

    // The shadow lies below and beside the card, darkest at its edge and
    // gone beyond its reach; the corners of the window stay clear.
    void loadingScreenShadow()
    {
        LoadingScreen screen;
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        const QImage img = screen.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        const qreal ratio = img.devicePixelRatio();
        const QRect card = screen.card()->geometry();
        const auto alpha = [&](int x, int y) { return qAlpha(img.pixel(int(x * ratio), int(y * ratio))); };
        const int mid = card.center().x();
        const int near = alpha(mid, card.bottom() + 6), far = alpha(mid, card.bottom() + 20);
        QVERIFY2(near > 0, qPrintable(QString::number(near)));
        QVERIFY2(near > far, qPrintable(QString("%1 %2").arg(near).arg(far)));
        QVERIFY(alpha(card.left() - 3, card.center().y()) > 0);
        QVERIFY(alpha(card.right() + 3, card.center().y()) > 0);
        QCOMPARE(alpha(0, 0), 0);
        QCOMPARE(alpha(screen.width() - 1, screen.height() - 1), 0);
        screen.close();
    }

    void cleanupTestCase() { WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)); }
};

QTEST_MAIN(TestStartup)
#include "test_startup.moc"
