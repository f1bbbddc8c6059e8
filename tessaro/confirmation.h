#pragma once

#include "tessaro/biometric_backend.h"

#include <QString>

#include <chrono>

namespace tessaro {

enum class Outcome { Success, Failed, Unavailable };

inline constexpr auto kDefaultReason = "Authentifizierung";

// The reason is the first argument; further arguments are ignored.
QString reasonFromArguments(int argc, const char *const *argv);

// Availability check, then one confirmation that is waited for at most `wait`.
Outcome confirm(BiometricBackend &backend, const QString &reason, std::chrono::milliseconds wait);

const char *outcomeWord(Outcome outcome);
int exitCode(Outcome outcome);

} // namespace tessaro
