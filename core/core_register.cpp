/*
 * Registers two window factories under Host::Window, one for each connection dialog; a factory
 * returns a new dialog with the given parent and ignores the QVariantMap it receives.
 */
#include "core/core_register.h"

#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/connection_monitor.h"

namespace quendal {

void register_core()
{
    Registry& r = Registry::instance();
    r.add(Host::Window, keys::window::kConnectionDialog, [](QWidget* parent, const QVariantMap&) -> QWidget* {
        return new connection::ConnectionDialog(parent);
    });
    r.add(Host::Window, keys::window::kConnectionRestored, [](QWidget* parent, const QVariantMap&) -> QWidget* {
        return new connection::ConnectionRestoredDialog(parent);
    });
}

} // namespace quendal
