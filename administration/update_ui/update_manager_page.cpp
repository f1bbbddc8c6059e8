/*
 * Builds the administration page for server and client updates and watches a running server update
 * from a background worker. The page creates one ServerUpdateThread per run. Its worker posts the
 * update request to the server, then polls the status until the run completes, fails, is stopped
 * or the server stays away too long. Reports go back through the GUI thread as signals, which the
 * page turns into bar, status text and log lines. The stop flag sits in a State shared by object
 * and worker, so either may outlive the other. The client tab only opens the UpdateCheck dialog.
 */
#include "administration/update_ui/update_manager_page.h"

#include "administration/update_ui/update_dialog.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/ui/dialogs.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QPlainTextEdit>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace quendal {
namespace {

// Replaces every "{0}" in an already translated text; a text with a second placeholder needs a
// further replace() by the caller, as the connection error line does.
QString fill(QString text, const QString& a)
{
    return text.replace(QStringLiteral("{0}"), a);
}

// Both tables must carry the same names: set_colored() looks colours up by name, and a name
// missing from the table yields an empty colour instead of an error.
QHash<QString, QString> page_palette(bool dark)
{
    if (dark)
        return {{"background", "#1e1e1e"}, {"card", "#2d2d30"},     {"text", "#e0e0e0"},    {"label", "#b0b0b0"},
                {"border", "#555555"},     {"button", "#555555"},   {"button_hover", "#666666"},
                {"success", "#64d278"},    {"warning", "#ffd60a"},  {"error", "#ff453a"}};
    return {{"background", "#f5f5f5"}, {"card", "#ffffff"},     {"text", "#000000"},    {"label", "#666666"},
            {"border", "#d0d0d0"},     {"button", "#555555"},   {"button_hover", "#666666"},
            {"success", "#34c759"},    {"warning", "#ffcc00"},  {"error", "#ff3b30"}};
}

} // namespace

// ---------------------------------------------------------------- thread

struct ServerUpdateThread::State {
    // Atomic because stopped() reads it without the lock, while stop() writes it from another
    // thread.
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable wake;

    // Waits `ms`, ending at once on a stop; true when stopped.
    bool wait(int ms)
    {
        // Held from the check of the flag until wait_until() releases it. As stop() sets the flag
        // under the same lock, its notification cannot fall between check and sleep and get lost.
        std::unique_lock l(lock);
        // A fixed end time keeps the total right however often the loop wakes. With 2000 ms the
        // wait is cut into roughly 40 steps of 50 ms; a spurious wake-up only starts another step,
        // and 0 ms ends after one pass.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!stop.load()) {
            if (stop_requested())
                return true;
            // Short steps also notice the keeper's shutdown.
            const auto step = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
            wake.wait_until(l, step);
            if (std::chrono::steady_clock::now() >= until)
                break;
        }
        // Asked once more after the loop, since a stop may arrive during the very last step.
        return stop.load() || stop_requested();
    }
    bool stopped() const { return stop.load() || stop_requested(); }
};

// The State exists from construction, so stop() is valid even before start(). Nothing ever clears
// its stop flag, so an object that was stopped is no good for another run; the page makes a new
// one each time.
ServerUpdateThread::ServerUpdateThread(const QString& update_type, QObject* parent)
    : QObject(parent), update_type_(update_type), state_(std::make_shared<State>())
{
}

ServerUpdateThread::~ServerUpdateThread()
{
    // Once the end was reported the worker only sends the clear of a
    // completed run; forgetting the object must not stop that.
    if (running_)
        stop();
}

// Only raises the flag and wakes the worker; it neither waits for the worker nor interrupts a
// request in progress. The worker notices at its next check and then reports the end through
// finished_signal, if the object still exists.
void ServerUpdateThread::stop()
{
    {
        std::lock_guard l(state_->lock);
        state_->stop = true;
    }
    state_->wake.notify_all();
}

// Starts the worker and returns at once. The worker's function captures copies of the state, the
// type and the reporting helpers, never the bare object, so the object may be destroyed while a
// request is still running.
void ServerUpdateThread::start()
{
    if (running_)
        return;
    running_ = true;
    QPointer<ServerUpdateThread> self(this);
    auto state = state_;
    const QString type = update_type_;
    // The pointer is tested inside the posted function, on the GUI thread where the page also
    // deletes the object, so it cannot vanish between test and call. Reports for a deleted object
    // are dropped.
    auto post = [self](std::function<void(ServerUpdateThread*)> fn) {
        WorkerKeeper::post_to_gui([self, fn = std::move(fn)] {
            if (self)
                fn(self.data());
        });
    };
    auto progress = [post](int p, const QString& t) { post([p, t](ServerUpdateThread* s) { Q_EMIT s->progress(p, t); }); };
    auto line = [post](const QString& t) { post([t](ServerUpdateThread* s) { Q_EMIT s->log_message(t); }); };
    auto finish = [post](bool ok, const QString& t) {
        // The run counts as over before the signal goes out, so a slot that gets rid of the object
        // does not make the destructor raise the stop flag.
        post([ok, t](ServerUpdateThread* s) {
            s->running_ = false;
            Q_EMIT s->finished_signal(ok, t);
        });
    };
    WorkerKeeper::instance().start(
        [state, type, progress, line, finish] {
            try {
                progress(5, quendal::tr("Verbinde mit Server..."));
                const servcon::ApiReply started = servcon::send_request(
                    "POST", QStringLiteral("admin/server-update"), QJsonObject{{QStringLiteral("update_type"), type}});
                // Any JSON (or nothing) counts as accepted; a page that is not
                // JSON (a proxy's HTML) starts no watch.
                const bool answered = started.http_status >= 200 && started.http_status < 300;
                // An empty 2xx reply is accepted even though it does not parse: 204 without a body
                // goes on to polling, 200 with an HTML page ends with the reply's own error, and
                // an unparsed 500 ends with the "no answer" text.
                const bool bare = !started.ok && answered && started.raw.trimmed().isEmpty();
                if (!started.ok && !bare) {
                    finish(false, answered ? started.error() : quendal::tr("Keine Antwort vom Server"));
                    return;
                }
                const QJsonObject o = started.object();
                // Only a literal false refuses the update. A missing "success", or one that is not
                // a boolean, counts as agreement because toBool() then returns its default true.
                if (o.contains(QStringLiteral("success"))
                    && !o.value(QStringLiteral("success")).toBool(true)) {
                    const QString why = o.value(QStringLiteral("message")).toString();
                    finish(false, why.isEmpty() ? quendal::tr("Server hat das Update abgelehnt") : why);
                    return;
                }
                line(quendal::tr("Update-Prozess auf dem Server gestartet"));
                const int poll = interval_ms("update.server_poll", 2000);
                // Counts consecutive misses, whether an empty answer or an exception; any status
                // with content sets it back to 0. Ten misses are tolerated and the eleventh ends
                // the run, so at a 2000 ms poll the server may be away for about 20 seconds, plus
                // the time the requests take.
                int failures = 0;
                qsizetype passed = 0;
                // The wait comes before each request, the first one included, and also after a
                // miss through continue or the handler. There is no overall time limit: while the
                // server answers with an unfinished state, the watch goes on.
                while (!state->wait(poll)) {
                    try {
                        const QJsonObject status =
                            servcon::get_jsondata(QStringLiteral("admin/server-update/status"), QString()).toObject();
                        // A stop may have come while the request was under way; its answer is then
                        // discarded and the run ends as cancelled below.
                        if (state->stopped())
                            break;
                        if (status.isEmpty()) {
                            ++failures;
                            if (failures > 10) {
                                finish(false, quendal::tr("Server nach Update nicht mehr erreichbar"));
                                return;
                            }
                            // -1 leaves the bar where it stands and changes only the text, see
                            // on_progress().
                            progress(-1, quendal::tr("Server nicht erreichbar (Neustart?)..."));
                            line(fill(quendal::tr("Server nicht erreichbar (Versuch {0}/10)"), QString::number(failures)));
                            continue;
                        }
                        failures = 0;
                        // The server sends its whole log each time, so only entries from index
                        // "passed" on are new. With 5 passed on and 8 received, entries 5 to 7 go
                        // out and 8 is kept; if the next log has 3 entries none goes out, and a
                        // following one with 4 sends just entry 3.
                        const QJsonArray log = status.value(QStringLiteral("log")).toArray();
                        // A log shorter than what was passed on (the server
                        // started anew) passes nothing until it grows again.
                        for (qsizetype i = passed; i < log.size(); ++i)
                            line(log.at(i).toString());
                        passed = log.size();
                        progress(status.value(QStringLiteral("progress")).toInt(0),
                                 status.value(QStringLiteral("message")).toString());
                        // A missing state reads as "idle". Anything other than "completed" or
                        // "failed" simply leads to the next poll.
                        const QString st = status.value(QStringLiteral("state")).toString(QStringLiteral("idle"));
                        if (st == QLatin1String("completed")) {
                            finish(true, quendal::tr("Server erfolgreich aktualisiert! Version: ")
                                             + status.value(QStringLiteral("current_version")).toString());
                            // The result is reported before this request, so the page need not
                            // wait for it. By now the object may already be gone, hence the check
                            // on the shared state. A failed run sends no clear.
                            if (!state->stopped())
                                servcon::send_request("POST", QStringLiteral("admin/server-update/clear"), QJsonObject{});
                            return;
                        }
                        if (st == QLatin1String("failed")) {
                            finish(false, quendal::tr("Update fehlgeschlagen: ")
                                              + status.value(QStringLiteral("error")).toString(quendal::tr("Unbekannter Fehler")));
                            return;
                        }
                    } catch (...) {
                        // An exception from one poll is treated like an unreachable server, since
                        // connections may break while it restarts; caught here, it costs one
                        // attempt instead of the whole watch.
                        const QString why = what_of_current();
                        ++failures;
                        if (failures > 10) {
                            finish(false, fill(quendal::tr("Verbindung zum Server verloren: {0}"), why));
                            return;
                        }
                        line(fill(quendal::tr("Verbindungsfehler: {0} (Versuch {1}/10)"), why)
                                 .replace(QStringLiteral("{1}"), QString::number(failures)));
                    }
                }
                // Reached when the loop ends through a stop, by the user or by the keeper. It
                // counts as unsuccessful, and the report is what lets the page release its buttons
                // again.
                finish(false, quendal::tr("Update wurde abgebrochen"));
            } catch (...) {
                // Catches what is thrown outside the polling, such as by the first request, so
                // that this also reaches the page as an end; without it the start button would
                // stay disabled.
                finish(false, fill(quendal::tr("Fehler: {0}"), what_of_current()));
            }
        },
        QStringLiteral("server-update"));
}

// ---------------------------------------------------------------- page

QList<QPair<QString, QString>> UpdateManagerUI::update_types()
{
    // The first part is translated for display, the second is sent to the server as "update_type"
    // and must stay untranslated.
    return {{quendal::tr("Vollständig (RPM + Migration)"), QStringLiteral("full")},
            {quendal::tr("Nur Migration"), QStringLiteral("migrate")},
            {quendal::tr("Nur Neustart"), QStringLiteral("restart")}};
}

// colors_ is computed from look_, so look_ has to be declared before colors_ in the class; members
// are initialised in order of declaration, not in the order written here.
UpdateManagerUI::UpdateManagerUI(QWidget* parent, const QVariantMap& args)
    : QWidget(parent), look_(settings_host::look(args)), colors_(page_palette(look_.iconpath == QLatin1String("dark")))
{
    auto* v = new QVBoxLayout(this);
    auto* title = new QLabel(quendal::tr("Update-Verwaltung"));
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold; color: %1;").arg(colors_.value("text")));
    v->addWidget(title);
    tabs_ = new QTabWidget;
    tabs_->addTab(build_server_tab(), quendal::tr("Server Update"));
    tabs_->addTab(build_client_tab(), quendal::tr("Client Update"));
    v->addWidget(tabs_, 1);
    load_server_info();
}

// Ends the polling only; an update already accepted by the server goes on there. It does not wait
// for the worker, which keeps its own hold on the shared state.
UpdateManagerUI::~UpdateManagerUI()
{
    if (thread_)
        thread_->stop();
}

// Replaces the label's whole style sheet, so a font size set earlier is lost and has to be set
// again where it matters, as start_update() does for the status label.
void UpdateManagerUI::set_colored(QLabel* label, const QString& text, const QString& color_name, bool bold)
{
    label->setText(text);
    label->setStyleSheet(QStringLiteral("color: %1;%2").arg(colors_.value(color_name),
                                                           bold ? QStringLiteral(" font-weight: bold;") : QString()));
}

QWidget* UpdateManagerUI::build_server_tab()
{
    auto* tab = new QWidget;
    auto* v = new QVBoxLayout(tab);

    auto* info = new QGroupBox(quendal::tr("Server-Information"));
    auto* iv = new QVBoxLayout(info);
    version_ = new QLabel(quendal::tr("Lade Server-Version..."));
    availability_ = new QLabel;
    // Plain text because the version shown here comes from the server; by default a QLabel would
    // render text that looks like markup.
    availability_->setTextFormat(Qt::PlainText);
    availability_->hide();
    connection_ = new QLabel;
    // Stands until the first answer to load_server_info() confirms or replaces it.
    set_colored(connection_, quendal::tr("Status: Verbunden"), "success");
    check_ = new QPushButton(quendal::tr("Auf Updates prüfen"));
    connect(check_, &QPushButton::clicked, this, &UpdateManagerUI::check_for_updates);
    for (QLabel* l : {version_, connection_})
        l->setTextFormat(Qt::PlainText);
    iv->addWidget(version_);
    iv->addWidget(availability_);
    iv->addWidget(connection_);
    iv->addWidget(check_, 0, Qt::AlignLeft);
    v->addWidget(info);

    auto* run = new QGroupBox(quendal::tr("Update durchführen"));
    auto* rv = new QVBoxLayout(run);
    auto* about = new QLabel(quendal::tr("Ein Server-Update aktualisiert die {app}-Server-Software.") + QLatin1Char('\n')
                             + quendal::tr("Es wird automatisch ein Backup erstellt. Der Server wird") + QLatin1Char('\n')
                             + quendal::tr("während des Updates kurz nicht erreichbar sein."));
    about->setWordWrap(true);
    about->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(colors_.value("label")));
    rv->addWidget(about);
    auto* type_row = new QHBoxLayout;
    type_row->addWidget(new QLabel(quendal::tr("Update-Typ:")));
    types_ = new QComboBox;
    for (const auto& [shown, value] : update_types())
        types_->addItem(shown, value);
    // Each entry carries its server value as item data, which start_update() reads back, so the
    // choice does not depend on the translated text.
    type_row->addWidget(types_, 1);
    rv->addLayout(type_row);
    status_ = new QLabel(quendal::tr("Bereit"));
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    status_->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: bold;"));
    rv->addWidget(status_);
    bar_ = new QProgressBar;
    bar_->setRange(0, 100);
    bar_->setValue(0);
    rv->addWidget(bar_);
    auto* buttons = new QHBoxLayout;
    start_ = new QPushButton(quendal::tr("Server Update starten"));
    stop_ = new QPushButton(quendal::tr("Abbrechen"));
    // Start and stop are enabled in turn: start_update() swaps them and on_finished() swaps them
    // back.
    stop_->setEnabled(false);
    connect(start_, &QPushButton::clicked, this, &UpdateManagerUI::start_update);
    connect(stop_, &QPushButton::clicked, this, &UpdateManagerUI::stop_update);
    buttons->addWidget(start_);
    buttons->addWidget(stop_);
    buttons->addStretch(1);
    rv->addLayout(buttons);
    rv->addWidget(new QLabel(quendal::tr("Update-Log:")));
    log_ = new QPlainTextEdit;
    log_->setReadOnly(true);
    log_->setMaximumHeight(200);
    rv->addWidget(log_);
    v->addWidget(run);
    v->addStretch(1);
    return tab;
}

QWidget* UpdateManagerUI::build_client_tab()
{
    auto* tab = new QWidget;
    auto* v = new QVBoxLayout(tab);
    auto* info = new QGroupBox(quendal::tr("Client-Information"));
    auto* iv = new QVBoxLayout(info);
    auto* current = new QLabel(fill(quendal::tr("Aktuelle Version: {0}"), config::version()));
    current->setTextFormat(Qt::PlainText);
    iv->addWidget(current);
    v->addWidget(info);
    auto* search = new QGroupBox(quendal::tr("Update suchen"));
    auto* sv = new QVBoxLayout(search);
    auto* text = new QLabel(quendal::tr("Überprüfen Sie, ob eine neue Version des {app}-Clients verfügbar ist."));
    text->setWordWrap(true);
    sv->addWidget(text);
    client_ = new QPushButton(quendal::tr("Nach Updates suchen"));
    connect(client_, &QPushButton::clicked, this, &UpdateManagerUI::open_client_update);
    sv->addWidget(client_, 0, Qt::AlignLeft);
    v->addWidget(search);
    v->addStretch(1);
    return tab;
}

// Runs when the page opens and again after a successful update. Each call takes a new token, so if
// an earlier request answers late, its result is ignored and emits no signal. An empty object is
// shown as an unreachable server.
void UpdateManagerUI::load_server_info()
{
    const quint64 token = info_token_.next();
    WorkerKeeper::instance().run<QJsonObject>(
        this, [] { return servcon::get_jsondata(QStringLiteral("admin/server-version"), QString()).toObject(); },
        [this, token](QJsonObject answer) {
            if (!info_token_.is_current(token))
                return;
            if (!answer.isEmpty()) {
                version_->setText(fill(quendal::tr("Server-Version: {0}"),
                                       answer.value(QStringLiteral("version")).toString(quendal::tr("Unbekannt"))));
                set_colored(connection_, quendal::tr("Status: Verbunden"), "success");
            } else {
                version_->setText(quendal::tr("Server-Version: Nicht verfügbar"));
                set_colored(connection_, quendal::tr("Status: Nicht erreichbar"), "error");
            }
            Q_EMIT server_info_loaded();
        });
}

void UpdateManagerUI::check_for_updates()
{
    availability_->show();
    set_colored(availability_, quendal::tr("Prüfe..."), "label");
    // Separate from the token of load_server_info(), so neither request cancels the other. Both
    // write the version label, and the answer that arrives last stays visible.
    const quint64 token = check_token_.next();
    WorkerKeeper::instance().run<QJsonObject>(
        this, [] { return servcon::get_jsondata(QStringLiteral("admin/server-update/check"), QString()).toObject(); },
        [this, token](QJsonObject answer) {
            if (!check_token_.is_current(token))
                return;
            // A failed check leaves the version label as it was and only changes the availability
            // line.
            if (answer.isEmpty()) {
                set_colored(availability_, quendal::tr("Prüfung fehlgeschlagen"), "error");
            } else {
                version_->setText(fill(quendal::tr("Server-Version: {0}"),
                                       answer.value(QStringLiteral("current_version")).toString(quendal::tr("unbekannt"))));
                // Without a boolean "update_available" the server is reported as up to date.
                if (answer.value(QStringLiteral("update_available")).toBool(false))
                    set_colored(availability_,
                                fill(quendal::tr("Update verfügbar: {0}"),
                                     answer.value(QStringLiteral("available_version")).toString()),
                                "warning", true);
                else
                    set_colored(availability_, quendal::tr("Server ist aktuell"), "success");
            }
            Q_EMIT check_done();
        });
}

void UpdateManagerUI::start_update()
{
    // thread_ stays set from the start until on_finished(), so it also marks a run in progress and
    // keeps a second one from starting.
    if (thread_)
        return;
    const QString shown = types_->currentText();
    msg::Request q;
    q.kind = msg::Kind::Question;
    q.title = quendal::tr("Server Update");
    q.text = quendal::tr("Möchten Sie wirklich ein Server-Update durchführen?") + QStringLiteral("\n\n")
        + fill(quendal::tr("Typ: {0}"), shown) + QStringLiteral("\n\n") + quendal::tr("Es wird automatisch ein Backup erstellt.")
        + QLatin1Char('\n') + quendal::tr("Der Server wird während des Updates kurz nicht erreichbar sein.");
    q.buttons = QMessageBox::Yes | QMessageBox::No;
    q.default_button = QMessageBox::No;
    // Nothing on the page has changed up to here, so any answer but Yes leaves it untouched,
    // including the log of the previous run.
    if (msg::show(this, q) != QMessageBox::Yes)
        return;
    start_->setEnabled(false);
    types_->setEnabled(false);
    stop_->setEnabled(true);
    bar_->setValue(0);
    log_->clear();
    on_log(fill(quendal::tr("Update-Prozess gestartet (Typ: {0})..."), shown));
    // Restores size and weight and removes the colour that set_colored() left after the previous
    // run.
    status_->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: bold;"));
    status_->setText(quendal::tr("Verbinde mit Server..."));
    // The signals are connected before start(), so the first report already finds its slots. The
    // page as parent deletes the object if it closes during a run.
    thread_ = new ServerUpdateThread(types_->currentData().toString(), this);
    connect(thread_, &ServerUpdateThread::progress, this, &UpdateManagerUI::on_progress);
    connect(thread_, &ServerUpdateThread::log_message, this, &UpdateManagerUI::on_log);
    connect(thread_, &ServerUpdateThread::finished_signal, this, &UpdateManagerUI::on_finished);
    thread_->start();
}

void UpdateManagerUI::stop_update()
{
    if (!thread_)
        return;
    msg::Request q;
    q.kind = msg::Kind::Question;
    q.title = quendal::tr("Abbrechen");
    q.text = quendal::tr("Das Polling wird gestoppt, aber das Update auf dem Server läuft weiter!") + QStringLiteral("\n\n")
        + quendal::tr("Wirklich abbrechen?");
    q.buttons = QMessageBox::Yes | QMessageBox::No;
    q.default_button = QMessageBox::No;
    // The question runs its own event loop, in which the update can finish and on_finished() can
    // clear thread_; hence the second test before it is used.
    if (msg::show(this, q) != QMessageBox::Yes || !thread_)
        return;
    // The buttons are not touched here. They change back once the worker's final report reaches
    // on_finished(), which can take as long as the request then in progress.
    thread_->stop();
    on_log(quendal::tr("Polling abgebrochen"));
}

// A negative percentage keeps the bar and updates only the text; values over 100 are cut, so 45
// shows as 45 and 130 as 100.
void UpdateManagerUI::on_progress(int percent, const QString& text)
{
    if (percent >= 0)
        bar_->setValue(std::min(percent, 100));
    status_->setText(text);
}

void UpdateManagerUI::on_log(const QString& line)
{
    log_->appendPlainText(line);
    log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
}

// Receives every end of a run, including refusal and cancellation, and makes the page ready for
// the next start.
void UpdateManagerUI::on_finished(bool success, const QString& message)
{
    start_->setEnabled(true);
    types_->setEnabled(true);
    stop_->setEnabled(false);
    if (thread_) {
        // This slot runs inside a signal of the very object being removed, so it must be deleted
        // later and not at once. Clearing thread_ now already permits a new run.
        thread_->deleteLater();
        thread_ = nullptr;
    }
    if (success) {
        set_colored(status_, quendal::tr("Update erfolgreich!"), "success", true);
        bar_->setValue(100);
        on_log(QString());
        on_log(QStringLiteral("✓ ") + message);
        settings_host::show_message(this, quendal::tr("Erfolg"), message, QStringLiteral("information"));
        // Asks again because the update may have changed the version, and the label may still say
        // the server is unreachable.
        load_server_info();
    } else {
        set_colored(status_, quendal::tr("Update fehlgeschlagen"), "error", true);
        on_log(QString());
        on_log(QStringLiteral("✗ ") + message);
        settings_host::show_message(this, quendal::tr("Fehler"), message, QStringLiteral("warning"));
    }
    Q_EMIT update_finished(success);
}

void UpdateManagerUI::open_client_update()
{
    // Passed no decision, the dialog does its own check for a new version. It lives on the stack,
    // so run_modal() must not return before the dialog is closed.
    update::UpdateCheck dialog(this);
    dialogs::run_modal(&dialog);
}

} // namespace quendal
