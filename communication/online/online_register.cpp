/*
 * Puts two factories into the shared Registry; they build their widget only when called, with the
 * caller's parent and arguments.
 */
#include "communication/online/online_register.h"

#include "communication/online/online_reply_dialog.h"
#include "communication/online/reception_settings_page.h"
#include "core/registry.h"
#include "core/registry_keys.h"

namespace quendal {

void register_online_reception()
{
    Registry& r = Registry::instance();
    r.add(Host::SettingsPage, keys::settings::kRezeption, [](QWidget* parent, const QVariantMap& args) -> QWidget* {
        return new OnlineReceptionSettingsWidget(parent, args);
    });
    r.add(Host::Window, keys::window::kOnlineReply, [](QWidget* parent, const QVariantMap& args) -> QWidget* {
        // A missing task id arrives as 0, since toLongLong() of an empty QVariant gives 0.
        return new OnlineReplyDialog(parent, args.value(keys::arg::kTaskId).toLongLong());
    });
}

} // namespace quendal
