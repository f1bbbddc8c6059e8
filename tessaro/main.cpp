#include "tessaro/confirmation.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#ifndef TESSARO_WAIT_MS
#define TESSARO_WAIT_MS 30000
#endif

namespace {

// The caller reads one word from stdout; stderr stays empty whatever a
// library below us has to say.
void silenceDiagnostics()
{
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDERR_FILENO);
        if (null != STDERR_FILENO)
            ::close(null);
    } else {
        ::close(STDERR_FILENO);
    }
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
}

} // namespace

int main(int argc, char **argv)
{
    silenceDiagnostics();
    const QString reason = tessaro::reasonFromArguments(argc, argv);

    // Qt gets no user arguments: the reason is not an option for it.
    static char name[] = "tessaro";
    int qtArgc = 1;
    char *qtArgv[] = {argc > 0 && argv[0] ? argv[0] : name, nullptr};
    QCoreApplication app(qtArgc, qtArgv);

    auto backend = tessaro::createBackend();
    const auto outcome =
        tessaro::confirm(*backend, reason, std::chrono::milliseconds(TESSARO_WAIT_MS));

    std::fputs(tessaro::outcomeWord(outcome), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    // The platform may still be busy in a thread of its own; the answer is
    // out, so end now instead of tearing down around it.
    std::_Exit(tessaro::exitCode(outcome));
}
