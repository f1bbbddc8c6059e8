/*
 * Registers two factories that build the fax settings page and the voicemail dialog whenever the
 * registry calls them.
 */
#include "communication/fax/fax_settings_register.h"

#include "communication/fax/fax_settings_page.h"
#include "communication/fax/voicemail_dialog.h"
#include "core/registry.h"
#include "core/registry_keys.h"

namespace quendal {

void register_fax_settings()
{
    Registry& r = Registry::instance();
    r.add(Host::SettingsPage, keys::settings::kFax,
          [](QWidget* parent, const QVariantMap& args) -> QWidget* { return new FaxSettingsPage(parent, args); });
    r.add(Host::Window, keys::window::kVoicemail, [](QWidget* parent, const QVariantMap& args) -> QWidget* {
        // A missing or non-numeric task id reaches the dialog as 0.
        return new VoicemailDialog(parent, args.value(keys::arg::kTaskId).toLongLong());
    });
}

} // namespace quendal
