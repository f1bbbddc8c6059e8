#include "core/crash.h"
#include "core/startup.h"
#include "core/user_prefs.h"
#include "core/worker_keeper.h"

int main(int argc, char** argv)
{
    quendal::prepare_process();
    quendal::QuendalApplication app(argc, argv);
    quendal::prepare_application(&app);

    // Discovery, server choice and login are plugged in here as their
    // modules arrive (steps.discover, steps.choose_server, steps.login).
    quendal::StartupSteps steps = quendal::default_startup_steps(&app);
    int code = 0;
    {
        quendal::Startup startup(&app, steps);
        code = startup.run();
    }
    // Let running workers (preference syncs, server calls) end, bounded;
    // a thread still running then is left to end with the process.
    quendal::user_prefs::wait_synced(std::chrono::seconds(2));
    quendal::WorkerKeeper::instance().shutdown(std::chrono::seconds(5));
    return code;
}
