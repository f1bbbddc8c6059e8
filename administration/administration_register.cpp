#include "administration/administration_register.h"

#include "administration/settings/settings_dialog.h"
#include "administration/update/update_check.h"
#include "administration/update/update_install.h"
#include "core/registry.h"
#include "core/registry_keys.h"

#include <QJsonObject>

#include <functional>
#include <optional>

namespace quendal {

void register_administration()
{
    Registry::instance().add(Host::Window, keys::window::kSettings, [](QWidget* parent, const QVariantMap& args) {
        return new CustomDialog(parent, args.value(keys::arg::kCalendarTab).value<QObject*>());
    });
    using Fetch = std::function<std::optional<QJsonObject>(const QString&)>;
    Registry::instance().set_service<Fetch>(keys::service::kFetchReleaseQuietly,
                                            Fetch([](const QString& channel) -> std::optional<QJsonObject> {
                                                if (auto r = update::fetch_release_quietly(channel))
                                                    return r->to_json();
                                                return std::nullopt;
                                            }));
    using Cleanup = std::function<void()>;
    Registry::instance().set_service<Cleanup>(keys::service::kCleanupAfterUpdate,
                                              Cleanup([] { update::cleanup_after_update(false); }));
}

} // namespace quendal
