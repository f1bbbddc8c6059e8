#include "core/startup/startup.h"

#include "core/console.h"
#include "core/session/config.h"
#include "core/process/crash.h"
#include "core/clock.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/i18n/i18n_base.h"
#include "core/startup/loading_screen.h"
#include "core/process/logging.h"
#include "core/shell/mainwindow.h"
#include "core/paths.h"
#include "core/registry.h"
#include "core/net/servcon.h"
#include "core/process/signals.h"
#include "core/net/urlcodec.h"
#include "core/registry_keys.h"
#include "core/session/login_dialog.h"
#include "core/session/session.h"
#include "core/session/user_prefs.h"
#include "core/ui/window_fit.h"
#include "core/wheel_guard.h"
#include "core/worker_keeper.h"

#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QImageReader>
#include <QRegularExpression>
#include <QStyleFactory>
#include <QUrl>
#include <QVBoxLayout>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

namespace quendal {

namespace {

const Logger& startup_log()
{
    static const Logger l("main");
    return l;
}



// A registered dialog run modally; a placeholder is framed with a close
// button, so it can only end rejected.
bool run_registered_dialog(const QString& key)
{
    QWidget* w = Registry::instance().create(Host::Window, key, nullptr);
    if (auto* dialog = qobject_cast<QDialog*>(w)) {
        const bool accepted = dialog->exec() == QDialog::Accepted;
        delete dialog;
        return accepted;
    }
    QDialog frame;
    frame.setWindowTitle(QString::fromUtf8(APP_NAME));
    auto* layout = new QVBoxLayout(&frame);
    w->setParent(&frame);
    layout->addWidget(w);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &frame);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &frame, &QDialog::reject);
    layout->addWidget(buttons);
    return frame.exec() == QDialog::Accepted;
}

// The address in ~/quendal/local_server when it is a plain host name or
// address; empty otherwise.
QString configured_local_server()
{
    QFile f(QDir(data_dir()).filePath(QStringLiteral("local_server")));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QString host = QString::fromUtf8(f.readAll()).trimmed();
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9.\\-]{1,253}\\z"));
    return plain.match(host).hasMatch() ? host : QString();
}

// The update check's one-element holder, read after the bounded join.
struct ReleaseHolder {
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<QJsonObject> release;
};

// Two process-wide loads the first window would otherwise do on the GUI
// thread: the font database (the first text) and every image-format plugin
// with its libraries (the first image read through QImageReader, such as the
// toolbar's extension button, asks each plugin). Both are shared by all
// threads, so a worker does them while the GUI thread waits for the server.
void warm_up_shared_loads()
{
    QFontDatabase::families();
    QBuffer empty;
    empty.open(QIODevice::ReadOnly);
    QImageReader(&empty, "png").canRead();
}

} // namespace

// ---------------------------------------------------------------- process

void prepare_process()
{
    logging::setup_logging();
    crash::install_crash_hook();
    // What a killed run left half written goes before anything reads or writes again.
    if (const int removed = remove_stale_temporaries(); removed > 0)
        console(QStringLiteral("%1 unvollständige Datei(en) eines abgebrochenen Laufs entfernt").arg(removed));
}

void prepare_application(QApplication* app)
{
    app->setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app->setApplicationName(QStringLiteral("Quendal"));
    // No display name: the platform would append it to every window title,
    // which already names the product ("Kalvoria (Ver. 2.1.1) — Kalvoria").
    // The language of the last user at this workstation, before the first dialog.
    i18n::install(app);
    // Scrolling through any form changes no value on the way.
    install_wheel_guard();
    // No window reaches past a small or scaled screen.
    install_window_fit();
    app->setQuitOnLastWindowClosed(true);
}

StartupSteps default_startup_steps(QApplication* app)
{
    StartupSteps s;
    s.fetch_release = []() -> std::optional<QJsonObject> {
        using Fetch = std::function<std::optional<QJsonObject>(const QString&)>;
        if (auto fetch = Registry::instance().service<Fetch>(keys::service::kFetchReleaseQuietly))
            return (*fetch)(QStringLiteral("stable"));
        return std::nullopt;
    };
    s.offer_update = [](const QJsonObject& release) {
        using Offer = std::function<void(const QJsonObject&)>;
        if (auto offer = Registry::instance().service<Offer>(keys::service::kStartupUpdateOffer))
            (*offer)(release);
    };
    s.discover = [] {
        const QString host = configured_local_server();
        if (!host.isEmpty()) {
            config::update_config({{QStringLiteral("base_url"), QStringLiteral("http://%1:8000/").arg(host)}});
            config::set_serverip(host);
        } else {
            config::set_serverip(QUrl(config::base_url()).host());
        }
        return QStringList{config::base_url()};
    };
    s.choose_server = [](const QStringList& servers) {
        if (servers.isEmpty())
            return false;
        config::update_config({{QStringLiteral("base_url"), servers.first()}});
        config::set_serverip(QUrl(servers.first()).host());
        return true;
    };
    s.login = [] {
        session::install_session_handling();
        return run_login(nullptr);
    };
    s.load_preferences = [] { user_prefs::load(); };
    s.apply_language = [app] { i18n::apply_user_language(app); };
    s.settings_dialog = [] { return run_registered_dialog(keys::window::kSettings); };
    s.cleanup_after_update = [] {
        using Cleanup = std::function<void()>;
        if (auto cleanup = Registry::instance().service<Cleanup>(keys::service::kCleanupAfterUpdate))
            (*cleanup)();
    };
    s.renew_certificate = [] {
        using Renew = std::function<void()>;
        if (auto renew = Registry::instance().service<Renew>(keys::service::kRenewIfNeeded))
            (*renew)();
    };
    s.make_main_window = [] { return new MainWindow; };
    s.run_event_loop = [] { return QApplication::exec(); };
    return s;
}

// ---------------------------------------------------------------- sequence

Startup::Startup(QApplication* app, StartupSteps steps) : app_(app), steps_(std::move(steps))
{
    if (SignalRouter* router = SignalRouter::install())
        connect(router, &SignalRouter::terminationRequested, this, [this](int) { on_termination(); });
}

Startup::~Startup()
{
    delete loading_.data();
    delete window_.data();
}

void Startup::on_termination()
{
    console(QStringLiteral("\nBeende Anwendung sauber..."));
    terminated_ = true;
    if (window_)
        window_->sauber_beenden();
    // Also ends a dialog's own loop, so a start-up step that waits returns.
    QCoreApplication::exit(0);
}

void Startup::follow(MainWindow* window)
{
    connect(window, &MainWindow::replaced, this, [this](MainWindow* successor) {
        window_ = successor;
        follow(successor);
    });
}

bool Startup::check_for_settings()
{
    for (int pass = 0; pass < 3; ++pass) {
        bool complete = false;
        try {
            const QJsonObject practice =
                servcon::get_jsondata(QStringLiteral("settings/praxis"), QStringLiteral("1")).toObject();
            const QString id = wsuuid::p();
            const QJsonObject station =
                id.isEmpty() ? QJsonObject()
                             : servcon::get_jsondata(QStringLiteral("settings/system"), encode_segment(id)).toObject();
            complete = !practice.isEmpty() && !station.isEmpty()
                && !station.value(QStringLiteral("scanpath")).toString().isEmpty()
                && !station.value(QStringLiteral("bdtpath")).toString().isEmpty();
        } catch (...) {
            console(QStringLiteral("Fehler beim Laden der Settings: ") + what_of_current());
        }
        if (complete)
            return true;
        if (terminated_ || !steps_.settings_dialog || !steps_.settings_dialog())
            return false;
        // What the dialog stored must be read again, not the cached answers.
        servcon::invalidate_cache(QStringLiteral("settings/praxis"));
        servcon::invalidate_cache(QStringLiteral("settings/system"));
    }
    console(QStringLiteral("Settings konnten nicht vollständig konfiguriert werden"));
    return false;
}

int Startup::run()
{
    WorkerKeeper::instance().start(&warm_up_shared_loads, QStringLiteral("warm-up"));

    // Update check beside the discovery, joined for at most 5 s.
    auto holder = std::make_shared<ReleaseHolder>();
    if (steps_.fetch_release) {
        auto fetch = steps_.fetch_release;
        WorkerKeeper::instance().start(
            [holder, fetch] {
                std::optional<QJsonObject> found;
                try {
                    found = fetch();
                } catch (...) {
                    found.reset();
                }
                std::lock_guard lock(holder->lock);
                holder->release = std::move(found);
                holder->done = true;
                holder->done_cv.notify_all();
            },
            QStringLiteral("update-check"));
    } else {
        holder->done = true;
    }

    const QStringList servers = steps_.discover ? steps_.discover() : QStringList{config::base_url()};
    if (terminated_)
        return 0;
    if (servers.isEmpty()) {
        console(QStringLiteral("Kein Server gefunden"));
        return 0;
    }

    std::optional<QJsonObject> release;
    {
        std::unique_lock lock(holder->lock);
        holder->done_cv.wait_for(lock, std::chrono::milliseconds(interval_ms("startup.update_wait", 5000)),
                                 [&] { return holder->done; });
        release = holder->release;
    }
    if (release && steps_.offer_update) {
        try {
            steps_.offer_update(*release);
        } catch (...) {
            console(QStringLiteral("Update-Prüfung: ") + what_of_current());
        }
    }
    if (terminated_)
        return 0;

    const bool single = servers.size() == 1;
    // With several servers the login is built only after the choice, so its
    // set-up check runs against the chosen server.
    if (!single && (!steps_.choose_server || !steps_.choose_server(servers)))
        return 0;
    if (terminated_ || (steps_.login && !steps_.login()))
        return 0;

    try {
        if (steps_.load_preferences)
            steps_.load_preferences();
    } catch (...) {
        console(QStringLiteral("Benutzer-Einstellungen konnten nicht geladen werden: ") + what_of_current());
    }
    try {
        if (steps_.apply_language)
            steps_.apply_language();
    } catch (...) {
        console(QStringLiteral("Sprache des Benutzers konnte nicht übernommen werden: ") + what_of_current());
    }

    if (!check_for_settings()) {
        console(QStringLiteral("Settings-Konfiguration abgebrochen"));
        return 0;
    }

    try {
        if (steps_.cleanup_after_update)
            steps_.cleanup_after_update();
    } catch (...) {
        console(QStringLiteral("Aufräumen nach dem Update: ") + what_of_current());
    }

    if (single && steps_.renew_certificate) {
        auto renew = steps_.renew_certificate;
        WorkerKeeper::instance().start(
            [renew] {
                try {
                    renew();
                } catch (...) {
                    startup_log().warning(QStringLiteral("Zertifikat-Erneuerung fehlgeschlagen: ") + what_of_current());
                }
            },
            QStringLiteral("cert-renewal"));
    }
    if (terminated_)
        return 0;

    loading_ = new LoadingScreen;
    loading_->set_status(quendal::tr("Lade {app}..."));
    loading_->show();
    QCoreApplication::processEvents();

    window_ = steps_.make_main_window ? steps_.make_main_window() : new MainWindow;
    if (!window_) {
        delete loading_.data();
        console(QStringLiteral("Hauptfenster konnte nicht erstellt werden"));
        return 1;
    }
    follow(window_);
    if (single)
        QCoreApplication::processEvents();
    loading_->close();
    delete loading_.data();
    window_->show();

    int code = steps_.run_event_loop ? steps_.run_event_loop() : QApplication::exec();
    console(QStringLiteral("Beende Anwendung..."));
    if (window_)
        window_->sauber_beenden();
    if (terminated_)
        code = 0;
    return code;
}

} // namespace quendal
