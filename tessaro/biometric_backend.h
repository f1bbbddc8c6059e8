#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace tessaro {

// The platform's biometric check. One object serves one confirmation.
class BiometricBackend {
public:
    using Reply = std::function<void(bool confirmed)>;

    virtual ~BiometricBackend() = default;

    // Whether a confirmation can be asked for at all (a reader exists and
    // something is enrolled for the current user).
    virtual bool available() = 0;

    // Starts the confirmation. The reply comes at most once, from any thread,
    // possibly after the caller has stopped waiting.
    virtual void start(const QString &reason, Reply reply) = 0;

    // Ends a confirmation that may still run. Returns within a few seconds,
    // even when the platform does not answer.
    virtual void stop() = 0;
};

// Exactly one backend source that defines this is linked into each program.
std::unique_ptr<BiometricBackend> createBackend();

} // namespace tessaro
