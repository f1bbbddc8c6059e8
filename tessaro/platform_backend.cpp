#include "tessaro/fprintd_backend.h"

#include <memory>

namespace tessaro {

// The well-known system bus socket, on purpose not taken from the
// environment: a bus of the caller's choosing could answer for fprintd.
std::unique_ptr<BiometricBackend> createBackend()
{
    return std::make_unique<FprintdBackend>(
        QStringLiteral("unix:path=/var/run/dbus/system_bus_socket"), 0);
}

} // namespace tessaro
