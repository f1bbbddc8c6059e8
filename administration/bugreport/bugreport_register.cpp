/*
 * Connects the dialogs to the program: one as a window in the registry, the other as the handler
 * for crashes. A crash may be raised on any thread, so the hook moves to the GUI thread before it
 * shows anything. There g_open, set around the modal run, admits one crash dialog at a time.
 */
#include "administration/bugreport/bugreport_register.h"

#include "administration/bugreport/bug_report_dialog.h"
#include "core/process/crash.h"
#include "core/process/logging.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"

#include <QCoreApplication>
#include <QThread>

namespace quendal {

namespace bugreport {

namespace {

const Logger& bugreport_register_log()
{
    static const Logger logger("quendal.bugreport");
    return logger;
}

bool g_open = false; // GUI thread only

void show_crash_dialog(const QString& type, const QString& message, const QString& stack)
{
    // The modal dialog runs its own event loop, so another failure can enter here before the first
    // call has returned.
    if (g_open) {
        // Already in the crash log; one dialog is enough.
        bugreport_register_log().warning(QStringLiteral("Weiterer Fehler, während der Absturzdialog offen ist: %1").arg(type));
        return;
    }
    g_open = true;
    try {
        CrashDialog dialog(type, message, crash::render(type, message, stack));
        dialogs::run_modal(&dialog);
    } catch (...) {
    }
    // Reached after an exception too, because the catch swallows it; otherwise no later crash
    // would get a dialog.
    g_open = false;
}

} // namespace

void install_crash_dialog()
{
    crash::set_crash_dialog([](const QString& type, const QString& message, const QString& stack) {
        QCoreApplication* app = QCoreApplication::instance();
        // Without an application object there is no GUI thread to show a dialog on.
        if (!app)
            return;
        if (QThread::currentThread() == app->thread())
            show_crash_dialog(type, message, stack);
        else
            WorkerKeeper::post_to_gui([type, message, stack] { show_crash_dialog(type, message, stack); });
    });
}

bool crash_dialog_open()
{
    return g_open;
}

} // namespace bugreport

void register_bug_reports()
{
    Registry::instance().add(Host::Window, keys::window::kBugReport, [](QWidget* parent, const QVariantMap& args) {
        // A missing argument gives an empty string and so the bug report.
        const QString kind = args.value(keys::arg::kKind).toString();
        return new BugReportDialog(parent, kind.isEmpty() ? QString::fromLatin1(bugreport::kKindBug) : kind);
    });
    bugreport::install_crash_dialog();
}

} // namespace quendal
