// One start for the start-up benchmark. "bare": a plain Qt widgets window.
// "client <base url> <user> <password>": the client's start-up with a real
// login request against that server. Prints "shown" once the window has been
// painted, then ends.

#include "archive/archive_register.h"
#include "core/session/config.h"
#include "core/process/crash.h"
#include "core/net/http_client.h"
#include "core/i18n/i18n.h"
#include "core/startup/loading_screen.h"
#include "core/startup/shutdown.h"
#include "core/clock.h"
#include "core/shell/mainwindow.h"
#include "core/startup/startup.h"
#include "core/net/urlcodec.h"
#include "core/worker_keeper.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <functional>
#include <memory>
#include <utility>

// Since main(); the trace's clock.
QElapsedTimer g_since_start;

namespace {

// Notes a window's first paint. Both windows count as shown once painted:
// the bare window paints in its first loop pass, the client's main window
// in the start-up's own event processing before its loop.
class FirstPaint : public QObject {
public:
    // The window is both the parent and the watched object, so the filter is deleted together with
    // it and g_first_paint then becomes null.
    explicit FirstPaint(QWidget* window) : QObject(window) { window->installEventFilter(this); }

    // Runs `f` once the paint pass has ended (at once when it has).
    void then(std::function<void()> f)
    {
        // Even after the paint, the call goes through a zero timer and so runs from the event
        // loop, not inside then(). Passing this as context drops the call if the window is
        // destroyed first.
        if (painted_)
            QTimer::singleShot(0, this, std::move(f));
        else
            next_ = std::move(f);
    }

protected:
    // The filter sees the paint event before the window handles it, so the callback is queued, not
    // called here. std::exchange empties next_ as it hands the callback over. Returning false lets
    // the window go on to paint.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched == parent() && !painted_) {
            painted_ = true;
            if (next_)
                QTimer::singleShot(0, this, std::exchange(next_, {}));
        }
        return false;
    }

private:
    bool painted_ = false;
    std::function<void()> next_;
};

// Set in bare and client mode once the window exists. announce_and_quit() checks it for null,
// which covers a window that was not created or is already gone.
QPointer<FirstPaint> g_first_paint;

void print_shown_and_quit()
{
    if (!qEnvironmentVariableIsEmpty("QUENDAL_STARTUP_TRACE"))
        std::fprintf(stderr, "%8.1f ms  painted\n", g_since_start.nsecsElapsed() / 1e6);
    std::fputs("shown\n", stdout);
    // A piped stdout is buffered, and the benchmark stops its clock when it reads this line, so it
    // must leave the process at once.
    std::fflush(stdout);
    QCoreApplication::exit(0);
}

// With QUENDAL_PROBE_SCREENSHOT=<file>, the shown window is saved there first.
void announce_and_quit(QWidget* window)
{
    QPointer<QWidget> shown(window);
    const QString file = qEnvironmentVariable("QUENDAL_PROBE_SCREENSHOT");
    if (shown && !file.isEmpty()) {
        // The window may be closed during the 800 ms, hence the guarded pointer. "shown" is
        // printed either way, so a waiting reader still gets its line.
        QTimer::singleShot(800, [shown, file] {
            if (shown)
                shown->grab().save(file);
            print_shown_and_quit();
        });
        return;
    }
    if (g_first_paint)
        g_first_paint->then(&print_shown_and_quit);
    else
        QTimer::singleShot(0, &print_shown_and_quit);
}

// Sends the user name and password as a form, then keeps the token from the JSON answer. No
// answer, a status other than 200 or a body that is not JSON gives false. The address comes from
// the configuration, so the discover step has to set base_url first.
bool scripted_login(const QString& user, const QString& password)
{
    quendal::http::Request r;
    r.method = "POST";
    r.url = quendal::config::base_url() + QStringLiteral("login");
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded")));
    quendal::QueryBuilder form;
    form.add(QStringLiteral("username"), user);
    form.add(QStringLiteral("password"), password);
    r.body = form.toString().toUtf8();
    const quendal::http::Result result = quendal::http::perform(r);
    if (!result.answered() || result.response.status != 200)
        return false;
    const auto json = result.response.json();
    if (!json)
        return false;
    // The token is stored before create_userinfo() runs, and that call's result decides whether
    // the login succeeded.
    quendal::config::set_access_token(json->toObject().value(QStringLiteral("access_token")).toString());
    return quendal::config::create_userinfo();
}

} // namespace

// With QUENDAL_STARTUP_TRACE set, each step's end is written to standard error.
template <class R, class... A>
std::function<R(A...)> traced(const char* name, std::function<R(A...)> f)
{
    // An empty step is handed back empty, so code that tests whether a step is set sees no
    // difference. Without tracing the step is not wrapped at all.
    if (!f || qEnvironmentVariableIsEmpty("QUENDAL_STARTUP_TRACE"))
        return f;
    return [name, f](A... args) -> R {
        // The line is written by a destructor, after f has returned. That way one wrapper serves
        // steps with and without a return value.
        struct Mark {
            const char* n;
            ~Mark() { std::fprintf(stderr, "%8.1f ms  %s\n", g_since_start.nsecsElapsed() / 1e6, n); }
        } mark{name};
        return f(args...);
    };
}

int main(int argc, char** argv)
{
    // Comes before any other work, so the traced times include building the application object.
    g_since_start.start();
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode == QLatin1String("bare")) {
        QApplication app(argc, argv);
        QWidget window;
        window.resize(1333, 800);
        // Attached before show(), so that the first paint cannot slip by unnoticed.
        g_first_paint = new FirstPaint(&window);
        window.show();
        announce_and_quit(&window);
        return app.exec();
    }
    if (mode == QLatin1String("picture") && argc > 3) {
        // A picture of one of the start and end windows, for looking at the card.
        quendal::QuendalApplication app(argc, argv);
        quendal::prepare_application(&app);
        const QString which = QString::fromLocal8Bit(argv[2]);
        std::unique_ptr<QWidget> w;
        if (which == QLatin1String("quit")) {
            quendal::set_interval_override("shutdown.quit_tick", 3600 * 1000);
            w = std::make_unique<quendal::QuitDialog>();
        } else if (which == QLatin1String("about")) {
            w = std::make_unique<quendal::InfoScreen>();
        } else {
            // The plain pointer is there for set_status(), which QWidget does not have; w takes
            // ownership right after.
            auto* screen = new quendal::LoadingScreen;
            screen->set_status(quendal::tr("Lade {app}..."));
            w.reset(screen);
        }
        w->show();
        const QString file = QString::fromLocal8Bit(argv[3]);
        // Capturing w by reference works because it lives in this block until exec() returns. The
        // 700 ms give the window time to paint before it is grabbed.
        QTimer::singleShot(700, [&w, file] {
            w->grab().save(file);
            QCoreApplication::exit(0);
        });
        return app.exec();
    }
    // Client mode needs three values after the mode, which makes argc at least 5. Anything else
    // ends with code 2 and prints nothing.
    if (mode != QLatin1String("client") || argc < 5)
        return 2;
    const QString base = QString::fromLocal8Bit(argv[2]);
    const QString user = QString::fromLocal8Bit(argv[3]);
    const QString password = QString::fromLocal8Bit(argv[4]);

    quendal::prepare_process();
    quendal::prepare_web_engine();
    quendal::QuendalApplication app(argc, argv);
    quendal::prepare_application(&app);
    // Starts from the client's own steps and replaces just server discovery, login and the event
    // loop, so the rest of the start-up is measured as it is.
    quendal::StartupSteps steps = quendal::default_startup_steps(&app);
    steps.discover = [base] {
        quendal::config::update_config({{QStringLiteral("base_url"), base}});
        return QStringList{base};
    };
    steps.login = [user, password] { return scripted_login(user, password); };
    // Finds the main window among the top-level widgets. If there is none, main stays null and
    // announce_and_quit() still queues the exit, so the loop started next ends.
    steps.run_event_loop = [] {
        QWidget* main = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<quendal::MainWindow*>(w))
                main = w;
        announce_and_quit(main);
        return QApplication::exec();
    };
    steps.discover = traced("discover", steps.discover);
    steps.login = traced("login", steps.login);
    steps.load_preferences = traced("preferences", steps.load_preferences);
    steps.apply_language = traced("language", steps.apply_language);
    steps.cleanup_after_update = traced("cleanup", steps.cleanup_after_update);
    if (!qEnvironmentVariableIsEmpty("QUENDAL_STARTUP_TRACE")) {
        // The capture copies the present step before the assignment replaces it; calling
        // steps.make_main_window from inside would recurse without end. The trace line is written
        // on entry, before the main window is built.
        steps.make_main_window = [make = steps.make_main_window] {
            std::fprintf(stderr, "%8.1f ms  loading screen shown\n", g_since_start.nsecsElapsed() / 1e6);
            return make();
        };
    }
    // Attaches the paint watcher as soon as the window exists, because the start-up processes
    // events, and may paint, before run_event_loop is reached.
    steps.make_main_window = [make = steps.make_main_window] {
        quendal::MainWindow* window = make();
        if (window)
            g_first_paint = new FirstPaint(window);
        return window;
    };
    steps.make_main_window = traced("main window", steps.make_main_window);
    steps.run_event_loop = traced("loop", steps.run_event_loop);
    if (!qEnvironmentVariableIsEmpty("QUENDAL_STARTUP_TRACE"))
        std::fprintf(stderr, "%8.1f ms  application\n", g_since_start.nsecsElapsed() / 1e6);
    // The inner block destroys the Startup object before the workers are shut down below.
    int code = 0;
    {
        quendal::Startup startup(&app, steps);
        code = startup.run();
    }
    quendal::WorkerKeeper::instance().shutdown(std::chrono::seconds(2));
    return code;
}
