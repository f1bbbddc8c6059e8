/*
 * Probes the server from a detached background thread and keeps the last result in one atomic flag
 * that any thread may read. A run first waits, then probes at intervals; the first probe is
 * reported when it fails, later ones when the result differs from the flag. Reports go out as
 * connection_changed on a shared emitter. Stopping a run also cuts the receivers off, so they must
 * connect again for the next run. The second half holds two cards for the user, one for a lost
 * connection, which blocks its parent window while it is visible, and one for a restored
 * connection, which closes itself after a countdown.
 */
#include "core/session/connection_monitor.h"

#include "core/clock.h"
#include "core/session/config.h"
#include "core/net/http_client.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"
#include "core/session/session.h"
#include "core/ui/screen_fit.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QShortcut>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace quendal::connection {

namespace {

const Logger& connection_monitor_log()
{
    static const Logger logger("quendal.connection");
    return logger;
}

// Starts as true, so until the first probe has finished the server counts as reachable.
std::atomic<bool> g_available{true};

std::mutex emitter_lock;
ConnectionSignals* g_emitter = nullptr; // never deleted: a late monitor thread may still hold it

// One run of the monitor thread. A run that did not end within the stop's
// bound is forgotten and ends on its own; it emits nothing more.
struct MonitorRun {
    // Guards running and finished; cv is notified when either of them changes.
    std::mutex lock;
    std::condition_variable cv;
    bool running = true;
    bool finished = false;

    // Sleeps up to ms; false when the run was stopped meanwhile.
    bool pause(int ms)
    {
        std::unique_lock l(lock);
        // The condition is tested before sleeping and after each wake-up: a stop that came before
        // the pause ends it at once, and a stray wake-up does not shorten it.
        cv.wait_for(l, std::chrono::milliseconds(ms), [this] { return !running; });
        return running;
    }
    bool is_running()
    {
        std::lock_guard l(lock);
        return running;
    }
};

// Guards g_run. Where both locks are held at once, this one is taken before the run's own lock;
// keep that order, or two threads can block each other.
std::mutex monitor_lock;
// The current run, null after a stop. The thread holds its own reference, so a run dropped here
// lives on until its loop ends.
std::shared_ptr<MonitorRun> g_run;

// Body of the monitor thread. The pauses wait on the run's condition variable instead of sleeping,
// so a stop wakes them; a probe under way is not interrupted.
void monitor_loop(const std::shared_ptr<MonitorRun>& run, ConnectionSignals* emitter)
{
    connection_monitor_log().info(QStringLiteral("Connection monitor thread started"));
    // The main window gets a moment to be ready.
    bool first = true;
    if (run->pause(interval_ms("connection.FIRST_DELAY", FIRST_CHECK_DELAY_MS))) {
        while (run->is_running()) {
            try {
                const bool ok = check_server_connection();
                // The probe may have taken long enough for a stop to arrive; its result is then
                // dropped without touching the flag.
                if (!run->is_running())
                    break;
                // The first result is stored whatever the flag held. Only a failure is signalled,
                // with true as second argument to mark the start; a server that answers is just
                // logged.
                if (first) {
                    first = false;
                    g_available.store(ok);
                    if (!ok) {
                        connection_monitor_log().warning(QStringLiteral("Server connection not available at startup"));
                        Q_EMIT emitter->connection_changed(false, true);
                    } else {
                        connection_monitor_log().info(QStringLiteral("Server connection available at startup"));
                    }
                } else if (ok != g_available.load()) {
                    // Stored before the signal goes out, so a receiver that calls
                    // is_connection_available() already finds the new value.
                    g_available.store(ok);
                    Q_EMIT emitter->connection_changed(ok, false);
                    if (ok)
                        connection_monitor_log().info(QStringLiteral("Server connection restored"));
                    else
                        connection_monitor_log().warning(QStringLiteral("Server connection lost"));
                }
            } catch (const std::exception& e) {
                // An error costs one round and the loop goes on. If it happens during the first
                // probe, first is still set and the next result counts as the one at startup.
                connection_monitor_log().error(QStringLiteral("Error in connection monitor loop: %1").arg(QString::fromUtf8(e.what())));
            }
            if (!run->pause(interval_ms("connection.CHECK_INTERVAL", CONNECTION_CHECK_INTERVAL_MS)))
                break;
        }
    }
    connection_monitor_log().info(QStringLiteral("Connection monitor thread stopped"));
    // Set under the lock, so a stop waiting for finished cannot miss the notification.
    std::lock_guard l(run->lock);
    run->finished = true;
    run->cv.notify_all();
}

QString heading_colour(bool dark, bool success)
{
    if (success)
        return dark ? QStringLiteral("#66bb6a") : QStringLiteral("#43a047");
    return dark ? QStringLiteral("#ef5350") : QStringLiteral("#e53935");
}

// Sign and heading side by side, in the heading colour.
void add_heading(CardDialog* dialog, const QString& sign, const QString& text, bool success)
{
    // The stretches at both ends keep sign and heading centred as a pair.
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    const QString style = QStringLiteral("color: %1; font-size: 22px; font-weight: 600;")
                              .arg(heading_colour(dialog->dark(), success));
    auto* sign_label = new QLabel(sign, dialog->card());
    sign_label->setTextFormat(Qt::PlainText);
    sign_label->setStyleSheet(style);
    auto* heading = new QLabel(text, dialog->card());
    heading->setTextFormat(Qt::PlainText);
    heading->setObjectName(QStringLiteral("heading"));
    heading->setStyleSheet(style);
    row->addWidget(sign_label);
    row->addWidget(heading);
    row->addStretch(1);
    dialog->content()->addLayout(row);
}

// Returns the label so that a caller can change its text later, as the status line and the
// countdown do.
QLabel* add_text(CardDialog* dialog, const QString& text)
{
    auto* label = new QLabel(text, dialog->card());
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    dialog->content()->addWidget(label);
    return label;
}

} // namespace

// ---------------------------------------------------------------- monitor

ConnectionSignals* get_signal_emitter()
{
    // Monitor and GUI thread may both ask first; the lock makes sure that one emitter is created.
    std::lock_guard lock(emitter_lock);
    if (!g_emitter) {
        g_emitter = new ConnectionSignals;
        // The first call may come from a thread other than the application's. The new object still
        // belongs to the calling thread here, the one place from which Qt lets it be moved.
        if (QCoreApplication* app = QCoreApplication::instance())
            if (g_emitter->thread() != app->thread())
                g_emitter->moveToThread(app->thread());
    }
    return g_emitter;
}

// Does nothing but warn while the current run has not finished. After a stop g_run is empty, so a
// new run can start even if the old thread is still busy with its last probe.
void start_connection_monitor()
{
    std::lock_guard lock(monitor_lock);
    if (g_run) {
        // This guard ends with the enclosing block, before g_run is replaced below, so the old run
        // is not released while its mutex is held.
        std::lock_guard l(g_run->lock);
        if (!g_run->finished) {
            connection_monitor_log().warning(QStringLiteral("Connection monitor already running"));
            return;
        }
    }
    ConnectionSignals* emitter = get_signal_emitter();
    auto run = std::make_shared<MonitorRun>();
    g_run = run;
    // Detached, so nothing joins it; the copied shared pointer keeps the run's lock and condition
    // variable valid until the thread ends.
    std::thread([run, emitter] { monitor_loop(run, emitter); }).detach();
    connection_monitor_log().info(QStringLiteral("Connection monitor started"));
}

void stop_connection_monitor()
{
    std::shared_ptr<MonitorRun> run;
    {
        // The run is taken out first and monitor_lock let go, so the wait below does not hold up
        // monitor_running() or a new start.
        std::lock_guard lock(monitor_lock);
        run = std::move(g_run);
        g_run.reset();
    }
    if (!run)
        return;
    {
        std::unique_lock l(run->lock);
        run->running = false;
        // Wakes a thread that is pausing, so it ends now and not after the rest of its check
        // interval.
        run->cv.notify_all();
        // A probe in flight may hold the thread up to its own time-out.
        run->cv.wait_for(l, std::chrono::seconds(5), [&run] { return run->finished; });
    }
    // Removes every receiver of connection_changed, whoever connected it. The emitter itself stays
    // and is used again by the next run.
    QObject::disconnect(get_signal_emitter(), &ConnectionSignals::connection_changed, nullptr, nullptr);
    connection_monitor_log().info(QStringLiteral("Connection monitor stopped"));
}

// False right after a stop, even if the old thread is still finishing a probe, because the stop
// has emptied g_run.
bool monitor_running()
{
    std::lock_guard lock(monitor_lock);
    if (!g_run)
        return false;
    std::lock_guard l(g_run->lock);
    return !g_run->finished;
}

bool is_connection_available()
{
    return g_available.load();
}

// The monitor compares its next result with this value. After false is set here, a later probe
// that succeeds is announced as restored, though no probe had failed; the first probe of a run
// overwrites the value.
void set_connection_available(bool available)
{
    g_available.store(available);
}

// Blocks the calling thread. The time-out applies to each request, so three silent paths can take
// three times as long.
bool check_server_connection()
{
    const auto timeout = std::chrono::milliseconds(interval_ms("connection.PROBE_TIMEOUT", DEFAULT_TIMEOUT_MS));
    for (const char* path : {"", "docs", "health"}) {
        try {
            http::Request req;
            req.url = config::base_url() + QLatin1String(path);
            req.timeout = timeout;
            const http::Result r = http::perform(req);
            // Any answer, whatever its status, shows the server is there.
            if (r.answered())
                return true;
            // Only a time-out or a failed connect leads on to the next path; another kind of
            // failure counts as the server being there.
            if (r.failure != http::Failure::Timeout && r.failure != http::Failure::Connect)
                return true;
        } catch (const std::exception&) {
            // Try the next path.
        }
    }
    connection_monitor_log().debug(QStringLiteral("Server connection check failed for all endpoints"));
    return false;
}

// ---------------------------------------------------------------- dialogs

ConnectionDialog::ConnectionDialog(QWidget* parent) : CardDialog(parent)
{
    setWindowTitle(quendal::tr("{app} - Verbindungsproblem"));
    // No close button: the dialog goes when the server is back (or Escape).
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    // Not modal to Qt, which would block every window of the program: the
    // card blocks its parent window itself (eventFilter).
    setModal(false);
    setMinimumSize(fit_to_screen(QSize(520, 600), parent));
    set_logo_height(100);

    add_heading(this, QStringLiteral("⚠️"), quendal::tr("Verbindungsproblem"), false);
    add_text(this, quendal::tr("Es besteht zurzeit anscheinend keine Verbindung zum Server.\n\n"
                               "Bitte überprüfen Sie Ihre Netzwerkverbindung.\n\n"
                               "Dieser Dialog schließt sich automatisch, wenn die Verbindung "
                               "wiederhergestellt wurde."));
    status_ = add_text(this, quendal::tr("Versuche Verbindung herzustellen..."));
    status_->setObjectName(QStringLiteral("status"));
    content()->addStretch(1);
    quit_ = make_button(quendal::tr("Programm beenden"), true);
    // Neither Enter nor a click meant for the window below ends the program.
    quit_->setAutoDefault(false);
    quit_->setDefault(false);
    content()->addWidget(quit_);

    animation_ = new QTimer(this);
    animation_->setInterval(interval_ms("connection.ANIMATION", 500));
    connect(animation_, &QTimer::timeout, this, &ConnectionDialog::animate);
    animation_->start();
    // Started by showEvent, not here: the delay runs from the moment the card appears. Until it
    // fires, quit() ignores clicks.
    arm_ = new QTimer(this);
    arm_->setSingleShot(true);
    arm_->setInterval(interval_ms("connection.ARM_DELAY", 1000));
    connect(arm_, &QTimer::timeout, this, [this] { armed_ = true; });
    connect(quit_, &QPushButton::clicked, this, &ConnectionDialog::quit);
}

bool ConnectionDialog::armed() const
{
    return armed_;
}

void ConnectionDialog::quit()
{
    if (!armed())
        return;
    // As quitting from the menu: each window with open input asks first,
    // and "Weiter bearbeiten" keeps the program (and this card) running.
    if (!session::close_windows_with_open_input())
        return;
    animation_->stop();
    session::end_program(0);
}

void ConnectionDialog::showEvent(QShowEvent* event)
{
    CardDialog::showEvent(event);
    // A click that was on its way to the window below when the card
    // appeared is dropped.
    armed_ = false;
    // Starting a running timer begins its delay anew, so each showing gets the full delay.
    arm_->start();
    if (!animation_->isActive())
        animation_->start();
    // Installed on the application, the filter sees events before their receivers do. Without a
    // parent there is no window to block. filtering_ pairs the installation with the removal in
    // hideEvent.
    if (parentWidget() && !filtering_) {
        qApp->installEventFilter(this);
        filtering_ = true;
    }
}

// Whether an input event for `receiver` is one for the window below.
bool ConnectionDialog::blocks(QObject* receiver) const
{
    const QWidget* below = parentWidget() ? parentWidget()->window() : nullptr;
    if (!below)
        return false;
    // The card is a window of its own, so its button and labels have a different window() and stay
    // usable.
    if (auto* w = qobject_cast<QWidget*>(receiver))
        return w->window() == below;
    if (auto* shortcut = qobject_cast<QShortcut*>(receiver))
        return shortcut->parentWidget() && shortcut->parentWidget()->window() == below;
    // An action can sit in several menus and toolbars; one place in the window below is enough to
    // block it.
    if (auto* action = qobject_cast<QAction*>(receiver)) {
        for (QObject* o : action->associatedObjects())
            if (auto* w = qobject_cast<QWidget*>(o); w && w->window() == below)
                return true;
    }
    return false;
}

bool ConnectionDialog::eventFilter(QObject* watched, QEvent* event)
{
    // Input is swallowed by returning true. Types not listed, such as painting, resizing or
    // closing, pass, so the window below keeps drawing itself.
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::Drop:
        if (isVisible() && blocks(watched))
            return true;
        break;
    default:
        break;
    }
    return CardDialog::eventFilter(watched, event);
}

bool ConnectionDialog::animating() const
{
    return animation_->isActive();
}

void ConnectionDialog::animate()
{
    // Runs through 0 to 3 dots: after 2 come 3 dots, after 3 the remainder of 4 by 4 is 0 and the
    // dots vanish.
    dots_ = (dots_ + 1) % 4;
    status_->setText(quendal::tr("Versuche Verbindung herzustellen{0}")
                         .replace(QStringLiteral("{0}"), QString(dots_, QLatin1Char('.'))));
}

// Accepting and rejecting, Escape included, both end here.
void ConnectionDialog::done(int result)
{
    animation_->stop();
    CardDialog::done(result);
}

// Also reached by a plain hide(), which does not pass through done(). showEvent starts both timers
// again and reinstalls the filter if the card returns.
void ConnectionDialog::hideEvent(QHideEvent* event)
{
    animation_->stop();
    arm_->stop();
    if (filtering_) {
        qApp->removeEventFilter(this);
        filtering_ = false;
    }
    CardDialog::hideEvent(event);
}

ConnectionRestoredDialog::ConnectionRestoredDialog(QWidget* parent) : CardDialog(parent)
{
    setWindowTitle(quendal::tr("{app} - Verbindung wiederhergestellt"));
    setModal(false);
    setMinimumSize(fit_to_screen(QSize(520, 580), parent));
    set_logo_height(100);

    add_heading(this, QStringLiteral("✅"), quendal::tr("Verbindung wiederhergestellt"), true);
    add_text(this, quendal::tr("Die Verbindung zum Server wurde erfolgreich wiederhergestellt.\n\n"
                               "Sie können nun wieder normal weiterarbeiten."));
    countdown_ = add_text(this, QString());
    countdown_->setObjectName(QStringLiteral("countdown"));
    // Fills the empty label at once, as the first tick comes one interval later. countdown_ must
    // be set by then.
    show_remaining();
    content()->addStretch(1);
    ok_ = make_button(quendal::tr("OK"), true);
    content()->addWidget(ok_);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);

    timer_ = new QTimer(this);
    timer_->setInterval(interval_ms("connection.RESTORED_TICK", 1000));
    connect(timer_, &QTimer::timeout, this, &ConnectionRestoredDialog::tick);
    // The countdown runs from construction, not from the moment the card is shown.
    timer_->start();
}

void ConnectionRestoredDialog::show_remaining()
{
    countdown_->setText(quendal::tr("Schließt automatisch in {0} Sekunden...")
                            .replace(QStringLiteral("{0}"), QString::number(remaining_)));
}

// With 2 left, a tick shows 1; with 1 left it reaches 0 and closes the card through accept(), the
// same way as the OK button, so 0 is not displayed.
void ConnectionRestoredDialog::tick()
{
    --remaining_;
    if (remaining_ <= 0) {
        timer_->stop();
        accept();
        return;
    }
    show_remaining();
}

void ConnectionRestoredDialog::done(int result)
{
    // Closing early with OK or Escape must end the ticks, or a later one would call accept() on a
    // closed card.
    timer_->stop();
    CardDialog::done(result);
}

} // namespace quendal::connection
