#include "core/crash.h"
#include "core/i18n.h"
#include "core/logging.h"
#include "core/registry.h"
#include "core/signals.h"
#include "core/worker_keeper.h"

#include <QStyleFactory>
#include <QWidget>

#include <cstdio>

int main(int argc, char** argv)
{
    quendal::logging::setup_logging();
    quendal::crash::install_crash_hook();

    quendal::QuendalApplication app(argc, argv);
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setApplicationName(QStringLiteral("Quendal"));
    app.setApplicationDisplayName(QStringLiteral("Kalvoria"));
    // Before the first dialog: the language of the last user at this workstation.
    quendal::i18n::install(&app);

    if (quendal::SignalRouter* router = quendal::SignalRouter::install()) {
        QObject::connect(router, &quendal::SignalRouter::terminationRequested, &app, [&app](int) {
            std::fputs("\nBeende Anwendung sauber...\n", stdout);
            std::fflush(stdout);
            app.exit(0);
        });
    }

    QWidget* window = quendal::Registry::instance().create(quendal::Host::Window, QStringLiteral("MainWindow"), nullptr);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->resize(1024, 700);
    window->show();
    const int code = app.exec();
    // Let running workers (preference syncs, server calls) end, bounded.
    quendal::WorkerKeeper::instance().shutdown(std::chrono::seconds(5));
    return code;
}
