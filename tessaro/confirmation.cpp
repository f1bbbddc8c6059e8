/*
 * Turns one biometric confirmation into an Outcome, a word and an exit code. confirm() starts the
 * backend and blocks on a semaphore that the reply releases from whatever thread it comes on;
 * silence until the deadline counts as Failed.
 */
#include "tessaro/confirmation.h"

#include <QSemaphore>

#include <atomic>

namespace tessaro {

QString reasonFromArguments(int argc, const char *const *argv)
{
    if (argc < 2 || !argv[1])
        return QString::fromUtf8(kDefaultReason);
    return QString::fromLocal8Bit(argv[1]);
}

Outcome confirm(BiometricBackend &backend, const QString &reason, std::chrono::milliseconds wait)
{
    if (!backend.available())
        return Outcome::Unavailable;
    // A prompt without a reason tells the user nothing; never confirm on it.
    if (reason.isEmpty())
        return Outcome::Failed;

    // Shared with the reply, which may arrive after this function returned.
    struct State {
        std::atomic<bool> answered{false};
        std::atomic<bool> confirmed{false};
        QSemaphore done;
    };
    auto state = std::make_shared<State>();
    backend.start(reason, [state](bool confirmed) {
        // The first reply wins: exchange() hands true to a later one, which then changes nothing.
        if (state->answered.exchange(true))
            return;
        state->confirmed.store(confirmed);
        state->done.release();
    });
    // The result is stored before release(), so a waiter woken by the semaphore reads it; on a
    // timeout it is normally still false.
    state->done.tryAcquire(1, static_cast<int>(wait.count()));
    const bool confirmed = state->confirmed.load();
    backend.stop();
    return confirmed ? Outcome::Success : Outcome::Failed;
}

const char *outcomeWord(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Success:
        return "success";
    case Outcome::Unavailable:
        return "unavailable";
    case Outcome::Failed:
        break;
    }
    return "failed";
}

int exitCode(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Success:
        return 0;
    case Outcome::Unavailable:
        return 1;
    case Outcome::Failed:
        break;
    }
    return 2;
}

} // namespace tessaro
