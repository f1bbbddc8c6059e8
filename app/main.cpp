#include "app/wiring.h"
#include "archive/archive_register.h"
#include "core/net/http_client.h"
#include "core/process/crash.h"
#include "core/startup/startup.h"
#include "core/session/user_prefs.h"
#include "core/worker_keeper.h"

int main(int argc, char** argv)
{
    quendal::prepare_process();
    quendal::prepare_web_engine();
    quendal::QuendalApplication app(argc, argv);
    quendal::prepare_application(&app);
    quendal::app::register_all();

    int code = 0;
    {
        quendal::Startup startup(&app, quendal::app::startup_steps(&app));
        code = startup.run();
    }
    // Let the preference sync end, bounded; then cancel the transfers still
    // running (downloads, uploads) so their workers end at once; a thread
    // still running then is left to end with the process.
    quendal::user_prefs::wait_synced(std::chrono::seconds(2));
    quendal::http::cancel_running();
    quendal::WorkerKeeper::instance().shutdown(std::chrono::seconds(5));
    return code;
}
