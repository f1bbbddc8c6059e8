/*
 * Enters the update dialog, the settings page and the start-up offer in the registry under their
 * keys. Registering builds no widget; the factories create one per call and hand it the caller's
 * parent. The start-up service turns the release JSON into a decision, checks whether this system
 * can install it, and only then opens the dialog.
 */
#include "administration/update_ui/update_ui_register.h"

#include "administration/update_ui/update_dialog.h"
#include "administration/update_ui/update_manager_page.h"
#include "administration/update/update_check.h"
#include "administration/update/update_install.h"
#include "administration/update_ui/update_rules.h"
#include "core/console.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/ui/dialogs.h"

#include <QJsonObject>

#include <functional>

namespace quendal {

void register_update_ui()
{
    Registry& r = Registry::instance();
    r.add(Host::Window, keys::window::kUpdateCheck,
          [](QWidget* parent, const QVariantMap&) -> QWidget* { return new update::UpdateCheck(parent); });
    r.add(Host::SettingsPage, keys::settings::kUpdates,
          [](QWidget* parent, const QVariantMap& args) -> QWidget* { return new UpdateManagerUI(parent, args); });
    // Runs on the GUI thread before the login: the decision blocks for the
    // practice server's time-outs at most; a required update does not stop
    // the start.
    using Offer = std::function<void(const QJsonObject&)>;
    r.set_service<Offer>(keys::service::kStartupUpdateOffer, Offer([](const QJsonObject& release) {
                             const auto d = update::startup_decision(update::Release::from_json(release));
                             // A failed check ends here without a dialog, as does a decision that
                             // neither offers nor requires anything.
                             if (!d || !(d->offer || d->required))
                                 return;
                             // A release this system cannot install is no offer at start-up.
                             const auto in_place = d->offer && d->release ? update::can_install_in_place(d->release)
                                                                          : std::pair<bool, QString>{false, QString()};
                             // Without an offered release the engine is not asked and the pair is
                             // false with an empty reason; the dialog then depends on the required
                             // flag alone.
                             if (!update::offer_at_startup(*d, in_place,
                                                           update::platform().tools == update::ToolSet::MacOS)) {
                                 update::log(QStringLiteral("Update %1 beim Start nicht angeboten: %2")
                                                 .arg(d->release ? d->release->version : QStringLiteral("-"), in_place.second));
                                 return;
                             }
                             console(update::startup_line(*d));
                             // The dialog has no parent and lives on the stack, so it is destroyed
                             // when this call ends. It receives the decision already made above.
                             update::UpdateCheck dialog(nullptr, *d, true);
                             dialogs::run_modal(&dialog);
                         }));
}

} // namespace quendal
