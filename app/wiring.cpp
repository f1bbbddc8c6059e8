/*
 * Connects the separately built subsystems to the application and its main window. register_all
 * fills the registry with each subsystem's factories and services. startup_steps then wraps the
 * window-building step so that the seams, a table of callbacks the main window uses for session,
 * BDT, scan and search work, are installed before the window is constructed, and the side panel,
 * quick search and registry services are attached after it. A successor window for the next user
 * passes through the same attach step, which points the services and the shared quick search
 * pointer at the new window.
 */
#include "app/wiring.h"

#include "administration/administration_register.h"

#include "archive/archive_register.h"
#include "archive/autoscan/autoscan.h"
#include "archive/intake/scanwatch.h"
#include "archive/viewer/fileviewer.h"
#include "communication/chat/chat_connection.h"
#include "communication/communication_register.h"
#include "core/contract.h"
#include "core/core_register.h"
#include "core/bdt/bdt_link.h"
#include "core/session/connection_monitor.h"
#include "core/startup/discovery.h"
#include "core/process/logging.h"
#include "core/shell/mainwindow.h"
#include "core/shell/patient_search.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/session.h"
#include "core/session/user_prefs.h"
#include "core/console.h"
#include "core/i18n/i18n.h"
#include "core/startup/relay_device.h"
#include "core/startup/relay_register.h"
#include "core/shell/side_panel.h"
#include "forms/forms_register.h"
#include "organisation/organisation_register.h"
#include "patient/patient_register.h"

#include <QApplication>
#include <QPointer>
#include <QStatusBar>
#include <QTabWidget>
#include <QTime>

#include <functional>

namespace quendal::app {
namespace {

using StatusSink = std::function<void(const QString&)>;

// The quick search of the window attached last. It is a child of that window, so the QPointer
// turns null when the window is destroyed and the shutdown seam can still be called afterwards.
QPointer<QuickSearch> g_quick_search;

// Packs each field as a list of label, content and, only when there is one, the decoded text, so
// that a patient can travel through the window's signals as a plain QVariantMap. The list length
// carries the optional part: two entries mean no decoded text, three mean there is one.
// bdt_from_map relies on this layout, so change both together.
QVariantMap bdt_as_map(const bdt::BdtPatient& patient)
{
    QVariantMap out;
    for (auto it = patient.begin(); it != patient.end(); ++it) {
        QVariantList field{it->label, it->content};
        if (it->decoded)
            field.append(*it->decoded);
        out.insert(it.key(), field);
    }
    return out;
}

// Reverses bdt_as_map. A list that is too short, or a value that is no list, yields empty strings,
// because QList::value returns a default for an index out of range.
bdt::BdtPatient bdt_from_map(const QVariantMap& map)
{
    bdt::BdtPatient out;
    for (auto it = map.begin(); it != map.end(); ++it) {
        const QVariantList field = it.value().toList();
        bdt::Field f;
        f.label = field.value(0).toString();
        f.content = field.value(1).toString();
        // Tests the length and not the text, so a decoded value that is present but empty stays
        // distinct from a missing one.
        if (field.size() > 2)
            f.decoded = field.at(2).toString();
        out.insert(it.key(), f);
    }
    return out;
}

}  // namespace

namespace {

// The chat goes through the relay whenever the client does: the device's
// certificate, the relay host and its trust file.
std::optional<chat::RelayChatSocket::Options> relay_chat_options()
{
    // Both conditions must hold; otherwise the empty optional tells the chat that there are no
    // relay options.
    if (!relay::is_registered() || !relay::using_relay())
        return std::nullopt;
    chat::RelayChatSocket::Options o;
    o.host = relay::relay_host_name();
    // The cast keeps only the low 16 bits, so the configured port has to lie within 0 to 65535.
    o.port = quint16(relay::relay_port());
    o.cert_file = relay::cert_file();
    o.key_file = relay::key_file();
    o.ca_file = relay::trust_file();
    return o;
}

}  // namespace

void register_all()
{
    register_core();
    register_archive();
    register_patient();
    register_forms();
    register_communication();
    register_organisation();
    register_administration();
    // Hands over the function and not its result, so the relay state is read when the chat asks
    // for it and not at registration time.
    chat::set_relay_source(&relay_chat_options);
    // Run by the start-up on a worker after the login.
    Registry::instance().set_service<std::function<void()>>(keys::service::kRenewIfNeeded,
                                                            [] { relay::renew_if_needed(); });
}

// Starts from the default steps and replaces three of them: discovery, the choice of a server and
// the building of the main window. The others stay as the defaults set them.
StartupSteps startup_steps(QApplication* application)
{
    StartupSteps steps = default_startup_steps(application);
    steps.discover = [] {
        // A cancelled search counts as no servers, even if the result already holds some.
        const discovery::DiscoveryResult result = discovery::discover();
        return result.cancelled ? QStringList() : result.servers;
    };
    // Only whether a choice was made is passed on; the chosen value itself is dropped here.
    steps.choose_server = [](const QStringList& servers) { return discovery::choose_server(servers).has_value(); };
    // Copies the previous builder before the member is overwritten. The new lambda captures this
    // copy, so it calls the earlier step and not itself.
    auto build = steps.make_main_window;
    steps.make_main_window = [build] {
        // The seams have to be set before the constructor runs, while attaching needs the finished
        // window with its search field and status bar.
        install_main_window_seams();
        MainWindow* window = build ? build() : new MainWindow;
        attach_main_window(window);
        return window;
    };
    return steps;
}

void install_main_window_seams()
{
    MainWindowSeams seams;
    seams.attach_session = [](MainWindow* window) {
        // The unique connection keeps a second attach of the same window from delivering each
        // change twice.
        QObject::connect(connection::get_signal_emitter(), &connection::ConnectionSignals::connection_changed, window,
                         &MainWindow::on_connection_changed, Qt::UniqueConnection);
        // Queued: the road may end on the GUI thread inside a request of a
        // view that is about to be reloaded or replaced.
        const auto queued = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);
        QObject::connect(session::session_events(), &session::SessionEvents::session_renewed, window,
                         &MainWindow::on_session_renewed, queued);
        QObject::connect(session::session_events(), &session::SessionEvents::user_changed, window,
                         &MainWindow::on_user_changed, queued);
        // A window built for the next user takes over the running monitor.
        if (!connection::monitor_running())
            connection::start_connection_monitor();
    };
    seams.detach_session = [](MainWindow* window) {
        // The null signal and slot cut every connection from this sender to this window, while
        // other receivers keep theirs.
        QObject::disconnect(connection::get_signal_emitter(), nullptr, window, nullptr);
        QObject::disconnect(session::session_events(), nullptr, window, nullptr);
        // The next attach_session starts a monitor again if it finds none running.
        connection::stop_connection_monitor();
    };
    seams.read_bdt = [](const QString& file) {
        // A failed reading gives an empty map together with the reason, so a partly read patient
        // does not reach the window.
        const bdt::Reading r = bdt::read_stable(file);
        return BdtRead{r.ok() ? bdt_as_map(r.patient) : QVariantMap(), r.reason};
    };
    seams.check_scan_folder = [](const QString&, std::function<void(const QString&)> report) {
        // The check reads the scan path anew itself; one still running picks
        // the new files up on the next change.
        scanwatch::check_for_files_async([report](const QString& result) {
            // An empty result is dropped, so the callback is called only when there is text to
            // show.
            if (!result.isEmpty())
                report(result);
        });
    };
    // Starts a scan service for the window and returns the function that stops it. The service is
    // a child of the window and is destroyed with it; the returned function holds a QPointer, so
    // calling it after that does nothing. Status messages and errors both go to the same callback.
    seams.start_autoscan = [](MainWindow* window, const AutoScanSettings& s,
                              std::function<void(const QString&)> status) -> std::function<void()> {
        auto* service = new scan::AutoScanService(window);
        // The settings go in before the connections and the start, so the service begins with the
        // scanner and interval of this window.
        service->configure(s.scanner, s.dpi, s.color, s.poll_interval_s);
        QObject::connect(service, &scan::AutoScanService::statusChanged, window, status);
        QObject::connect(service, &scan::AutoScanService::errorOccurred, window, status);
        service->start();
        QPointer<scan::AutoScanService> guard(service);
        return [guard] {
            if (guard)
                guard->stop();
        };
    };
    seams.shutdown_quick_search = [] {
        if (g_quick_search)
            g_quick_search->shutdown();
    };
    // Builds the window for the next user. The seams are not installed again, since this function
    // is itself one of them. The language has to be applied before the constructor, because texts
    // translated while widgets are built keep the language of that moment.
    seams.make_successor = [] {
        // The next user's own language, as after the login at start (the
        // window read their preferences on a worker before).
        if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance()))
            i18n::apply_user_language(application);
        auto* window = new MainWindow;
        attach_main_window(window);
        return window;
    };
    set_main_window_seams(std::move(seams));
}

// Call this once for each window, after its construction. The services set here capture the given
// window, so attaching a successor directs status texts and outgoing mail to that one.
void attach_main_window(MainWindow* window)
{
    // The registry may keep the services longer than the window lives. Once it is destroyed the
    // guard is null and status texts are dropped.
    QPointer<MainWindow> guard(window);
    Registry::instance().set_service<StatusSink>(keys::service::kStatusMessage, [guard](const QString& text) {
        if (guard)
            guard->statusBar()->showMessage(text);
    });
    // Mail composed outside the main window (the viewer) goes out through
    // its e-mail page, as mail composed from the toolbar does.
    Registry::instance().set_service<fileviewer::EmailSendService>(
        keys::service::kEmailSend, [guard](const QJsonObject& mail, const QString& mode) {
            // Without a window or an e-mail page the answer is false, so the caller can tell that
            // the mail was not taken.
            QWidget* tab = guard ? guard->emailTab() : nullptr;
            return tab && contract::call(tab, keys::contract::kSendEmail, mail, mode);
        });

    auto* panel = new SidePanel(window);
    window->set_side_panel(panel);
    // The window sends the map form made by bdt_as_map, and the panel gets the patient rebuilt
    // from it. The panel is the context object, so the raw pointer in the lambda is not used after
    // its destruction.
    QObject::connect(window, &MainWindow::bdt_patient_changed, panel,
                     [panel](const QVariantMap& patient) { panel->refresh(bdt_from_map(patient)); });
    QObject::connect(window, &MainWindow::tab_switched, panel, [guard, panel](int index, const QString&) {
        // Tab texts can carry an ampersand as keyboard mnemonic. It is removed so that the panel
        // compares plain names: "&Archiv" arrives as "Archiv".
        if (guard)
            panel->tab_changed(guard->tab_widget()->tabText(index).remove(QLatin1Char('&')));
    });
    QObject::connect(window, &MainWindow::patient_time_changed, panel, [panel](const QString& text) {
        // The text must look like "09:05:00"; anything else gives an invalid QTime.
        panel->set_patient_time(QTime::fromString(text, QStringLiteral("hh:mm:ss")));
    });
    QObject::connect(window, &MainWindow::icon_folder_changed, panel, [panel] { panel->update_icons(); });
    QObject::connect(panel, &SidePanel::patient_ready, window, &MainWindow::deliver_patient);
    QObject::connect(panel, &SidePanel::show_status, window, [guard](const QString& text) {
        if (guard)
            guard->statusBar()->showMessage(text);
    });

    auto* search = new QuickSearch(window, window->search_field());
    g_quick_search = search;
    // A rebuilt toolbar brings a new search field, and the search has to be moved to it or it
    // would stay bound to the old one.
    QObject::connect(window, &MainWindow::toolbar_rebuilt, search, [search](QLineEdit* field) { search->attach(field); });
    QObject::connect(search, &QuickSearch::patient_chosen, window, &MainWindow::open_patient);
}

}  // namespace quendal::app
