#include "core/session/session.h"

#include "core/clock.h"
#include "core/contract.h"
#include "core/i18n/i18n.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/process/logging.h"
#include "core/session/login_dialog.h"
#include "core/session/user_prefs.h"
#include "core/worker_keeper.h"

#include <algorithm>
#include <QApplication>
#include <QCoreApplication>
#include <QPointer>
#include <QWidget>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace quendal::session {

namespace {

const Logger& session_log()
{
    static const Logger logger("quendal.session");
    return logger;
}

// State of the road, all under road_lock: a login of the road is running
// (dialog_shown), and the event that releases the threads waiting for it.
std::mutex road_lock;
std::condition_variable road_cv;
bool g_dialog_shown = false;
bool g_login_done = true;
// Counts the roads that ended with a new login, so a thread that began
// before one ended takes its token instead of asking once more.
std::uint64_t g_road_logins = 0;
// Whether the last road's login was someone else: the threads that waited
// for it get no token for their own person.
bool g_road_other_user = false;
std::atomic<bool> g_muted{false};
// Set once the user cancelled the login: the program is ending, so a late
// 401 of another thread opens no second dialog.
std::atomic<bool> g_ending{false};

// One silent renewal at a time; the time of the last one that succeeded.
std::mutex renew_lock;
qint64 g_last_renewal_ms = 0;

std::mutex seam_lock;
LoginRunner g_runner;
ExitHandler g_exit;

std::mutex objects_lock;
SessionEvents* g_events = nullptr;
QObject* g_invoker = nullptr;

bool on_gui_thread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// An object living on the GUI thread, created on first use.
template <class T>
T* gui_object(T*& slot)
{
    std::lock_guard lock(objects_lock);
    if (!slot) {
        slot = new T;
        if (QCoreApplication* app = QCoreApplication::instance())
            if (slot->thread() != app->thread())
                slot->moveToThread(app->thread());
    }
    return slot;
}

QObject* invoker()
{
    return gui_object(g_invoker);
}

bool run_dialog()
{
    LoginRunner runner;
    {
        std::lock_guard lock(seam_lock);
        runner = g_runner;
    }
    if (runner)
        return runner();
    return run_login(nullptr);
}

// Runs the login on the GUI thread and blocks until it is done. nullopt
// when the GUI thread is gone or ends before it could run the dialog.
std::optional<bool> run_dialog_on_gui()
{
    if (!QCoreApplication::instance())
        return std::nullopt;
    struct Call {
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
        std::optional<bool> result;
    };
    auto call = std::make_shared<Call>();
    const bool posted = QMetaObject::invokeMethod(
        invoker(),
        [call] {
            std::optional<bool> r;
            try {
                r = run_dialog();
            } catch (const std::exception& e) {
                session_log().error(QStringLiteral("Login nach 401 fehlgeschlagen: %1").arg(QString::fromUtf8(e.what())));
                r = false;
            }
            std::lock_guard lock(call->lock);
            call->result = r;
            call->done = true;
            call->cv.notify_all();
        },
        Qt::QueuedConnection);
    if (!posted)
        return std::nullopt;
    std::unique_lock lock(call->lock);
    // No time-out: the user may take long. Only an ending program frees us.
    while (!call->done) {
        call->cv.wait_for(lock, std::chrono::milliseconds(250));
        if (!call->done && (QCoreApplication::closingDown() || !QCoreApplication::instance()))
            return std::nullopt;
    }
    return call->result;
}

// Waits (road_lock held through `lock`) for the running login of the road;
// true when it ended in time.
bool wait_for_login(std::unique_lock<std::mutex>& lock)
{
    if (on_gui_thread() || g_login_done)
        return false;
    const auto bound = std::chrono::milliseconds(interval_ms("session.LOGIN_WAIT", LOGIN_WAIT_SECONDS * 1000));
    const std::uint64_t logins = g_road_logins;
    if (!road_cv.wait_for(lock, bound, [] { return g_login_done; }))
        return false;
    return g_road_logins != logins && !g_road_other_user;
}

void finish_road(bool logged_in = false, bool other_user = false)
{
    std::lock_guard lock(road_lock);
    if (logged_in) {
        ++g_road_logins;
        g_road_other_user = other_user;
    }
    g_dialog_shown = false;
    g_login_done = true;
    road_cv.notify_all();
}

void default_exit(int code)
{
    session_log().info(QStringLiteral("Programm wird beendet (%1)").arg(code));
    // The clean shutdown of every window (the main window's steps run in its
    // close), then queued preference changes and running workers, bounded.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())
        && QThread::currentThread() == QCoreApplication::instance()->thread())
        QApplication::closeAllWindows();
    user_prefs::wait_synced(std::chrono::seconds(2));
    WorkerKeeper::instance().shutdown(std::chrono::seconds(5));
    logging::shutdown_logging();
    std::fflush(stdout);
    std::fflush(stderr);
    // Other threads may be blocked in requests or waits: end here at once.
    std::_Exit(code);
}

void announce_renewal()
{
    try {
        Q_EMIT session_events()->session_renewed();
    } catch (const std::exception& e) {
        session_log().warning(QStringLiteral("Neu laden nach Login nicht angestoßen: %1").arg(QString::fromUtf8(e.what())));
    }
}

} // namespace

SessionEvents* session_events()
{
    return gui_object(g_events);
}

void install_session_handling()
{
    session_events();
    invoker();
    servcon::set_unauthorized_handler([] { return handle_unauthorized(); });
}

bool try_silent_renewal()
{
    if (!config::get_session_credentials())
        return false;
    std::unique_lock lock(renew_lock);
    const qint64 now = clock().now_msecs();
    if (g_last_renewal_ms != 0 && now - g_last_renewal_ms < qint64(SILENT_RENEWAL_SECONDS) * 1000)
        return true; // another thread has just renewed the token
    {
        // The login dialog stores its credentials before its road ends: they
        // are the road's, and a second login with them would be one too many.
        std::lock_guard road(road_lock);
        if (g_dialog_shown)
            return false;
    }
    // Read again: a renewal refused while we waited forgot them.
    const auto credentials = config::get_session_credentials();
    if (!credentials)
        return false;
    const login::LoginAnswer answer = login::post_login(credentials->first, credentials->second);
    switch (answer.kind) {
    case login::LoginAnswer::Kind::Failed:
        if (answer.status == 0)
            session_log().warning(QStringLiteral("Stilles Erneuern der Anmeldung nicht möglich: %1").arg(answer.error));
        return false;
    case login::LoginAnswer::Kind::Refused:
        session_log().warning(QStringLiteral("Stilles Erneuern abgelehnt (%1)").arg(answer.status));
        // From now on only the login dialog renews the session.
        config::set_session_credentials(QString(), QString());
        return false;
    case login::LoginAnswer::Kind::Token:
        break;
    }
    config::keep_access_token(answer.access_token);
    g_last_renewal_ms = clock().now_msecs();
    // Threads waiting for this renewal go on with the new token; a locked
    // keyring holds up only this one.
    lock.unlock();
    config::mirror_access_token();
    session_log().info(QStringLiteral("Anmeldung still erneuert"));
    // What failed with the old token (a dashboard's counts, the inbox) is
    // read again, as after a login of the road.
    announce_renewal();
    return true;
}

servcon::AuthResult handle_unauthorized()
{
    using servcon::AuthResult;
    if (g_muted.load() || g_ending.load())
        return AuthResult::LoginRequired;
    std::uint64_t road_logins = 0;
    {
        std::unique_lock lock(road_lock);
        if (g_dialog_shown)
            return wait_for_login(lock) ? AuthResult::Renewed : AuthResult::LoginRequired;
        road_logins = g_road_logins;
    }

    if (try_silent_renewal())
        return AuthResult::Renewed;

    {
        std::unique_lock lock(road_lock);
        if (g_muted.load() || g_ending.load())
            return AuthResult::LoginRequired;
        // Another thread began the login while we tried to renew.
        if (g_dialog_shown)
            return wait_for_login(lock) ? AuthResult::Renewed : AuthResult::LoginRequired;
        // ... or even ended it with a new login.
        if (g_road_logins != road_logins)
            return g_road_other_user ? AuthResult::LoginRequired : AuthResult::Renewed;
        g_dialog_shown = true;
        g_login_done = false;
    }
    session_log().info(QStringLiteral("Token ist abgelaufen oder ungültig - Login erforderlich"));

    // Who was logged in: a login as someone else is no renewal of this session.
    const QString person = config::user().value(QStringLiteral("username")).toString();
    std::optional<bool> accepted;
    if (on_gui_thread()) {
        try {
            accepted = run_dialog();
        } catch (const std::exception& e) {
            session_log().error(QStringLiteral("Login nach 401 fehlgeschlagen: %1").arg(QString::fromUtf8(e.what())));
            accepted = false;
        }
    } else {
        accepted = run_dialog_on_gui();
    }

    if (!accepted) {
        finish_road();
        return AuthResult::LoginRequired;
    }
    if (!*accepted) {
        session_log().info(QStringLiteral("User hat Login nach 401 abgebrochen"));
        g_ending.store(true);
        finish_road();
        end_program(0);
        return AuthResult::LoginRequired;
    }
    session_log().info(QStringLiteral("Neuer Token nach 401 erfolgreich gesetzt"));
    {
        // A request that met the old token's 401 just after this login
        // repeats with the new token instead of logging in once more.
        std::lock_guard lock(renew_lock);
        g_last_renewal_ms = clock().now_msecs();
    }
    servcon::invalidate_cache();
    const QString now_person = config::user().value(QStringLiteral("username")).toString();
    const bool other_user = !person.isEmpty() && now_person != person;
    if (other_user) {
        // Nothing of the one before may stay: the main window is built anew
        // for this user, and no request of the one before is sent again.
        session_log().info(QStringLiteral("Anderer Benutzer nach 401 angemeldet"));
        config::reset_permission_cache();
        try {
            Q_EMIT session_events()->user_changed();
        } catch (const std::exception& e) {
            session_log().warning(QStringLiteral("Neuaufbau nach Benutzerwechsel nicht angestoßen: %1")
                                      .arg(QString::fromUtf8(e.what())));
        }
    } else {
        announce_renewal();
    }
    finish_road(true, other_user);
    return other_user ? AuthResult::LoginRequired : AuthResult::Renewed;
}

void set_muted(bool muted)
{
    g_muted.store(muted);
}

bool is_muted()
{
    return g_muted.load();
}

bool login_in_progress()
{
    std::lock_guard lock(road_lock);
    return g_dialog_shown;
}

namespace {

// The visible windows that say they hold open input.
QList<QPointer<QWidget>> windows_with_open_input()
{
    QList<QPointer<QWidget>> holding;
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return holding;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        bool open = false;
        if (w->isVisible() && contract::call_r(w, keys::contract::kHasUnsavedInput, &open) && open)
            holding << w;
    }
    return holding;
}

} // namespace

bool open_input()
{
    return !windows_with_open_input().isEmpty();
}

bool close_windows_with_open_input()
{
    // A window without parent (the main window) last: closing it ends the
    // program, so every other window has asked before.
    QList<QPointer<QWidget>> holding = windows_with_open_input();
    std::stable_partition(holding.begin(), holding.end(),
                          [](const QPointer<QWidget>& w) { return w && w->parentWidget(); });
    for (const QPointer<QWidget>& w : holding) {
        // Closing one may have closed another (its own dialog).
        if (!w || !w->isVisible())
            continue;
        w->raise();
        w->activateWindow();
        if (!w->close() && w && w->isVisible())
            return false;
    }
    return true;
}

QString relogin_held(const QString& username)
{
    if (!login_in_progress())
        return {};
    const QString person = config::user().value(QStringLiteral("username")).toString();
    if (person.isEmpty() || username.trimmed().compare(person, Qt::CaseInsensitive) == 0 || !open_input())
        return {};
    return quendal::tr("Es sind noch ungespeicherte Eingaben von {0} offen. Bitte melden Sie sich als {0} an, um sie "
                       "zu speichern oder zu verwerfen. Danach kann sich eine andere Person anmelden.")
        .replace(QStringLiteral("{0}"), person);
}

void set_login_runner(LoginRunner runner)
{
    std::lock_guard lock(seam_lock);
    g_runner = std::move(runner);
}

void set_exit_handler(ExitHandler handler)
{
    std::lock_guard lock(seam_lock);
    g_exit = std::move(handler);
}

void end_program(int code)
{
    ExitHandler handler;
    {
        std::lock_guard lock(seam_lock);
        handler = g_exit;
    }
    if (handler)
        handler(code);
    else
        default_exit(code);
}

void reset_for_tests()
{
    {
        std::lock_guard lock(renew_lock);
        g_last_renewal_ms = 0;
    }
    {
        std::lock_guard lock(road_lock);
        g_road_other_user = false;
    }
    g_muted.store(false);
    g_ending.store(false);
    set_login_runner({});
    set_exit_handler({});
}

} // namespace quendal::session
