/*
 * Carries SIGINT and SIGTERM out of the signal handler and into the Qt event loop, one byte per
 * signal. install creates the pipe before the router, whose notifier watches the read end, and
 * sets the handlers last, so they find both ready.
 */
#include "core/process/signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quendal {

namespace {
int g_pipe[2] = {-1, -1};
SignalRouter* g_router = nullptr;

void on_signal(int sig)
{
    // The handler can interrupt code that is about to read errno, so its value is restored.
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
    errno = saved;
}
} // namespace

SignalRouter::SignalRouter()
{
    notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SignalRouter::readPipe);
}

SignalRouter::~SignalRouter()
{
    if (g_router == this)
        g_router = nullptr;
}

SignalRouter* SignalRouter::install()
{
    if (g_router)
        return g_router;
    // The pipe is made only once and outlives a destroyed router, because the installed handlers
    // keep writing to it.
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return nullptr;
    g_router = new SignalRouter;
    if (QCoreApplication::instance())
        g_router->setParent(QCoreApplication::instance());
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction sa{};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
    return g_router;
}

SignalRouter* SignalRouter::instance()
{
    return g_router;
}

void SignalRouter::readPipe()
{
    unsigned char b = 0;
    // The read end does not block, so the loop ends once the pipe is empty instead of stalling the
    // event loop.
    while (::read(g_pipe[0], &b, 1) == 1)
        Q_EMIT terminationRequested(int(b));
}

} // namespace quendal
