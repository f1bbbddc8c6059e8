#pragma once

#include "core/startup/loading_screen.h"
#include "core/shell/mainwindow.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <optional>

class QApplication;

namespace quendal {

// The steps of the start-up that other modules provide. Each has a default
// (default_startup_steps) that works before those modules exist; the lead
// and the tests replace them.
struct StartupSteps {
    // Background update check (channel "stable"); runs on a worker thread.
    std::function<std::optional<QJsonObject>()> fetch_release;
    // Asks the practice server about the release found; shows the update
    // dialog when an update is offered or required.
    std::function<void(const QJsonObject& release)> offer_update;
    // Server discovery: one or more base addresses; sets the base address.
    std::function<QStringList()> discover;
    // Several servers: the user's choice (true) sets base address and
    // remembered server; false ends the program.
    std::function<bool(const QStringList& servers)> choose_server;
    // The login dialog, built and run modally; false when cancelled.
    std::function<bool()> login;
    // The user's preferences, then their language; failures throw.
    std::function<void()> load_preferences;
    std::function<void()> apply_language;
    // The settings dialog, run modally; true when it ended accepted.
    std::function<bool()> settings_dialog;
    // Tidy-up after a finished self-update; failures throw.
    std::function<void()> cleanup_after_update;
    // Relay certificate renewal; runs on a worker thread, never joined.
    std::function<void()> renew_certificate;
    // Builds the main window (its constructor shows it).
    std::function<MainWindow*()> make_main_window;
    // Runs the event loop and returns its code.
    std::function<int()> run_event_loop;
};

// Defaults: no update check, the configured address (or the one in
// ~/quendal/local_server), the first of several servers, the registered
// "LoginDialog" and "settings" windows, the real preferences and language,
// the registered services "cleanup_after_update" and "renew_if_needed".
StartupSteps default_startup_steps(QApplication* app);

// Before the application object: logging and the crash hook (the web
// engine's needs come from prepare_web_engine in the archive).
void prepare_process();
// After it: style "Fusion", names, the translation, end with the last window.
void prepare_application(QApplication* app);

// The start-up from the update check to the exit code, as one object.
class Startup : public QObject {
    Q_OBJECT
public:
    explicit Startup(QApplication* app, StartupSteps steps);
    ~Startup() override;

    // Runs the sequence; the program's exit code.
    int run();

    // At most three passes; true when practice and workstation are configured.
    bool check_for_settings();

    MainWindow* main_window() const { return window_; }
    LoadingScreen* loading_screen() const { return loading_; }
    // Set once SIGINT or SIGTERM arrived.
    bool terminated() const { return terminated_; }
    // SIGINT/SIGTERM: clean shutdown of a main window, then end with 0.
    void on_termination();

private:
    QApplication* app_;
    StartupSteps steps_;
    // Follows the window through its replacements for another user.
    void follow(MainWindow* window);
    QPointer<MainWindow> window_;
    QPointer<LoadingScreen> loading_;
    bool terminated_ = false;
};

} // namespace quendal
