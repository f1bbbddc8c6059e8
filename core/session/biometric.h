#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Biometric confirmation of a login through the helper program `tessaro`,
// which the project builds and ships below the application folder. It is
// never looked for elsewhere (a working folder, PATH) and never built at run
// time: its word unlocks a remembered password.
namespace quendal::biometric {

// Where the helper lies below a base folder.
inline constexpr const char* TOOL_RELATIVE_PATH = "KalvoriaAuth.app/Contents/MacOS/Kalvoria";
// Longest wait for the helper (milliseconds); "biometric.TIMEOUT" shortens it.
inline constexpr int TOOL_TIMEOUT_MS = 35000;
inline constexpr const char* DEFAULT_REASON = "die Anmeldung bestätigen";

// Base folders searched in order: the folder of the client's program file,
// then its parent (a program file one level below the application folder).
QStringList base_folders();

// The helper's path, empty when none of the base folders holds an
// executable one.
QString get_or_create_tessaro();

// Whether the biometric button is offered: the helper exists and the
// fingerprint service has a reader with enrolled fingers for this user
// (each look-up waits at most 2 s).
bool is_biometric_available();

// Starts the helper with the reason as its only argument and waits at most
// 35 s. True only when it printed exactly "success" (trimmed) and ended
// normally with exit code 0; a time-out (the helper is ended), any other
// word or code, a crash or a missing helper is no confirmation. Blocks the
// calling thread; on a worker, a requested stop ends the wait early.
bool authenticate_with_biometric(const QString& reason = QString());

// Tests: another helper path (empty: the search above again), a fixed
// answer of is_biometric_available (nullopt: ask again).
void set_tool_path_override(const QString& path);
void set_availability_override(std::optional<bool> available);

} // namespace quendal::biometric
