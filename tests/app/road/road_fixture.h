#pragma once
// The shared start of every road test program: the demo practice on a
// loopback port, its chat service, a scripted feeder scanner, and the client
// assembled as it runs (app::register_all(), the main window shown). Each
// subsystem's roads live in a program of their own that derives from
// RoadFixture and calls start() in initTestCase and stop() in
// cleanupTestCase.

#include "app/wiring.h"
#include "archive/inbox/archive_lists.h"
#include "archive/scanner/fake_scanner_backend.h"
#include "archive/scanner/scanner_backend.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/shell/mainwindow.h"
#include "core/worker_keeper.h"
#include "organisation/calendar/calendar_tab.h"
#include "tests/app/road/gui_thread_requests.h"
#include "tests/support/asound.h"
#include "tests/support/fakeserver.h"
#include "tools/demo_server/demo_chat.h"
#include "tools/demo_server/demodata.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QApplication>
#include <QJsonArray>
#include <QMainWindow>
#include <QMenuBar>
#include <QPointer>
#include <QStringList>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <memory>

namespace quendal::road {

template <class T>
T* top_level()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible())
            return t;
    return nullptr;
}

// Closes every top-level window for which `pick` is true. The windows are
// gathered first and held by QPointer: closing one may delete another (a
// window that owns a dialog, one deleted on close), so the list of top-level
// widgets must not be walked while closing.
template <class Pick>
void close_top_levels(Pick&& pick)
{
    QList<QPointer<QWidget>> picked;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (pick(w))
            picked << w;
    for (const QPointer<QWidget>& w : picked)
        if (w)
            w->close();
}

// The visible top-level T once it is there; nullptr when none came within
// `ms` (a step that waits for a dialog opening from its own event loop).
template <class T>
T* wait_top_level(int ms = 5000)
{
    T* found = nullptr;
    if (!QTest::qWaitFor([&found] { return (found = top_level<T>()) != nullptr; }, ms))
        return nullptr;
    return found;
}

// The main window's menu entry of that text (the last one, as the menu bar lists them).
inline QAction* menu_action(QMainWindow* window, const QString& text)
{
    QAction* found = nullptr;
    for (QAction* a : window->menuBar()->findChildren<QAction*>())
        if (a->text() == text)
            found = a;
    return found;
}

// Between roads no message box is expected: one that comes is logged and
// answered with OK.
inline void warn_on_messages()
{
    msg::set_hook([](const msg::Request& r) {
        qWarning() << "unexpected message" << r.title << r.text;
        return QMessageBox::Ok;
    });
}

inline const char* scanwatch_interval() { return "scanwatch.FILE_CHECK_INTERVAL"; }

// A program bundle of version 2.1.1 at `app`: its Info.plist and a stub
// executable, as the update road expects an installed client.
inline bool write_bundle(const QString& app)
{
    QDir().mkpath(app + "/Contents/MacOS");
    QFile plist(app + "/Contents/Info.plist");
    if (!plist.open(QIODevice::WriteOnly))
        return false;
    plist.write("<plist><dict><key>CFBundleIdentifier</key><string>de.kalvoria.client</string>"
                "<key>CFBundleShortVersionString</key><string>2.1.1</string></dict></plist>");
    plist.close();
    QFile exe(app + "/Contents/MacOS/Quendal");
    if (!exe.open(QIODevice::WriteOnly))
        return false;
    exe.write("#!/bin/sh\n");
    return true;
}

class RoadFixture : public QObject {
protected:
    QTemporaryDir data;
    test::FakeServer demo;
    MainWindow* window = nullptr;
    std::unique_ptr<demo::DemoChatServer> chat;
    bool chat_listening = false;
    std::shared_ptr<scan::FakeScannerBackend> autoscanner;
    // Where this run's lines begin in the client's log: the test's HOME, and
    // with it the log, outlives the run.
    qint64 log_start = 0;
    // The demo keeps its state in the data folder, as the program does.
    bool keep_demo_state = false;
    // What the client sent on the GUI thread; stop() fails on an unlisted request.
    GuiThreadRequests gui_requests;

    // Logged in as "arzt"; a failed step leaves the test function failed.
    void start()
    {
        gui_requests.install();
        logging::setup_logging(); // the client's own log, read at the end
        log_start = QFileInfo(logging::log_file_path()).size();
        // Playback goes to ALSA's file device in the test's own HOME.
        qputenv("JACK_NO_START_SERVER", "1");
        QVERIFY(test::write_asoundrc(qEnvironmentVariable("HOME"), "/dev/zero", data.filePath("played.raw")));
        QString error;
        demo::DemoOptions options{data.path(), "pw"};
        options.keepState = keep_demo_state;
        QVERIFY2(demo::seedDemoServer(demo, options, &error), qPrintable(error));
        QVERIFY(demo.start());
        warn_on_messages();
        set_interval_override("archive.POLL", 200);
        set_interval_override(scanwatch_interval(), 50);
        set_interval_override("chat.receive_tick", 50);
        set_interval_override("chat.handshake_settle", 50);
        config::update_config({{"base_url", demo.baseUrl()}});
        config::set_serverip("127.0.0.1");
        config::set_access_token(demo.issueToken("arzt"));
        QVERIFY(config::create_userinfo());
        // The demo's practice chat on the chat service's port, as the demo runs it.
        chat = std::make_unique<demo::DemoChatServer>(demo);
        chat->set_answer_delay(50);
        chat_listening = chat->listen("127.0.0.1", 1235);

        // This workstation runs the auto-scan, with a scripted feeder scanner.
        QJsonObject ws = servcon::get_jsondata("settings/system", "road").toObject();
        QVERIFY(!ws.isEmpty());
        ws.insert("autoscan_enabled", true);
        demo.onRegex("GET", "settings/system/([^/]+)").reply(test::Reply::json(ws)).requireAuth();
        autoscanner = std::make_shared<scan::FakeScannerBackend>();
        scan::FakeScannerBackend::Device feeder;
        feeder.device = {"adf", "Demo-Einzugsscanner"};
        autoscanner->add(feeder);
        scan::set_backend(autoscanner);
        set_interval_override("autoscan.poll_step", 10);
        set_interval_override("autoscan.discovery_poll", 10);
        set_interval_override("scanner.countdown_tick", 50);

        app::register_all();
        app::install_main_window_seams();
        window = new MainWindow;
        app::attach_main_window(window);
        window->show();
        // The first tab (the dashboard) is built a moment after the window
        // opens, for whoever is logged in then: that is "arzt", as for a
        // practice's doctor, before any road logs in as someone else.
        const QString first = window->kind_at(0);
        QVERIFY(QTest::qWaitFor([&] { return window->tab_object(first) != nullptr; }, 10000));
    }

    // Logged in as `user` (a read still out goes with the new token).
    void login_as(const char* user)
    {
        config::set_access_token(demo.issueToken(user));
        QVERIFY(config::create_userinfo());
    }

    // The main window's tab of `kind` in front.
    template <class Kind> void show_tab(const Kind& kind)
    {
        QTabWidget* tabs = window->tab_widget();
        for (int i = 0; i < tabs->count(); ++i)
            if (window->kind_at(i) == kind)
                tabs->setCurrentIndex(i);
    }

    // The archive tab in front and its inbox built, which then polls the
    // demo; nullptr when it did not come.
    ScanTabUI* show_inbox()
    {
        show_tab(keys::tab::kArchiv);
        ScanTabUI* inbox = nullptr;
        if (!QTest::qWaitFor([&] { return (inbox = window->findChild<ScanTabUI*>()) != nullptr; }, 5000))
            return nullptr;
        return inbox;
    }

    // The error and critical lines this run wrote to the client's log.
    QStringList logged_errors() const
    {
        QFile log(logging::log_file_path());
        if (!log.open(QIODevice::ReadOnly) || !log.seek(log_start))
            return {"log not readable: " + log.fileName()};
        QStringList errors;
        for (const QByteArray& line : log.readAll().split('\n'))
            if (line.contains("[ERROR]") || line.contains("[CRITICAL]"))
                errors << QString::fromUtf8(line);
        return errors;
    }

    // The calendar tab in front, loaded afresh; null when it does not come.
    calendar::CalendarTabUI* calendar_tab()
    {
        show_tab(keys::tab::kKalender);
        calendar::CalendarTabUI* tab = nullptr;
        if (!QTest::qWaitFor([&] {
                return (tab = qobject_cast<calendar::CalendarTabUI*>(window->tab_object(keys::tab::kKalender))) != nullptr;
            }, 5000))
            return nullptr;
        if (!QTest::qWaitFor([tab] { return !tab->load_running(); }, 10000))
            return nullptr;
        tab->load_data();
        if (!QTest::qWaitFor([tab] { return !tab->load_running(); }, 10000))
            return nullptr;
        return tab;
    }

    void stop()
    {
        delete window;
        window = nullptr;
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(10));
        gui_requests.uninstall();
        for (const QString& line : gui_requests.survey()) // the client's log handler keeps qInfo
            std::fprintf(stdout, "gui-thread: %s\n", qPrintable(line));
        const QStringList unlisted = gui_requests.unlisted();
        QVERIFY2(unlisted.isEmpty(), qPrintable("requests on the GUI thread, not on tests/app/gui_thread_requests.txt:\n"
                                                + unlisted.join(QLatin1Char('\n'))));
    }
};

}  // namespace quendal::road
