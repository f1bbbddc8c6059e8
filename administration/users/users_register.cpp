/*
 * Adds three settings pages to the shared registry. Each is stored as a factory that builds its
 * widget from the parent and arguments it is handed, so registering creates no page; it has to
 * happen before a page is looked up by its key.
 */
#include "administration/users/users_register.h"

#include "administration/permissions/permissions_page.h"
#include "administration/usergroups/usergroups_page.h"
#include "administration/users/admin_tab.h"
#include "core/registry.h"
#include "core/registry_keys.h"

namespace quendal {

void register_user_administration()
{
    Registry& r = Registry::instance();
    r.add(Host::SettingsPage, keys::settings::kAdmin,
          [](QWidget* parent, const QVariantMap& args) -> QWidget* { return new AdminTabUI(parent, args); });
    r.add(Host::SettingsPage, keys::settings::kPermissions,
          [](QWidget* parent, const QVariantMap& args) -> QWidget* { return new PermissionsSettingsUI(parent, args); });
    r.add(Host::SettingsPage, keys::settings::kUserGroups,
          [](QWidget* parent, const QVariantMap& args) -> QWidget* { return new UserGroupsSettingsUI(parent, args); });
}

} // namespace quendal
