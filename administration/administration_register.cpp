/*
 * Makes the administration's windows, settings pages and services known to the central registry,
 * so that other code can reach them by key without including their classes. Windows and pages are
 * stored as factory functions: registering builds no widget, and one comes into being when a
 * factory is called with a parent and arguments. The two services are stored as function objects.
 * Further groups of entries are added by the register functions of the neighbouring areas, called
 * from here.
 */
#include "administration/administration_register.h"

#include "administration/practice_pages/practice_pages.h"
#include "administration/settings/settings_dialog.h"
#include "administration/update/update_check.h"
#include "administration/update/update_install.h"
#include "administration/patientgroups/patient_groups_page.h"
#include "administration/colortags/color_tags_page.h"
#include "administration/accesslog/access_log_page.h"
#include "administration/healthcheck/health_check_page.h"
#include "administration/workstation/workstation_pages.h"
#include "administration/users/users_register.h"
#include "administration/backup/backup_page.h"
#include "administration/setup_wizard/setup_wizard.h"
#include "administration/bugreport/bugreport_register.h"
#include "administration/update_ui/update_ui_register.h"
#include "core/registry.h"
#include "core/registry_keys.h"

#include <QJsonObject>

#include <functional>
#include <optional>

namespace quendal {

// Meant to run before anything looks up these keys. The entries hold lambdas without captures, so
// they depend on no object that could disappear later.
void register_administration()
{
    Registry::instance().add(Host::Window, keys::window::kSettings, [](QWidget* parent, const QVariantMap& args) {
        // If the argument is missing or holds no QObject pointer, value gives null, so the dialog
        // has to cope with being opened without a calendar tab.
        return new CustomDialog(parent, args.value(keys::arg::kCalendarTab).value<QObject*>());
    });
    Registry& r = Registry::instance();
    r.add(Host::SettingsPage, keys::settings::kUser,
          [](QWidget* parent, const QVariantMap& args) -> QWidget* { return new UserSettingsPage(parent, args); });
    r.add(Host::SettingsPage, keys::settings::kPraxis,
          [](QWidget* parent, const QVariantMap& args) -> QWidget* { return new PracticeSettingsPage(parent, args); });
    r.add(Host::SettingsPage, keys::settings::kChat,
          [](QWidget* parent, const QVariantMap& args) -> QWidget* { return new ChatSettingsPage(parent, args); });
    using Fetch = std::function<std::optional<QJsonObject>(const QString&)>;
    // Stored as exactly this std::function type, with a JSON object in place of the update
    // module's own release type. Users of the service therefore need only Qt and the standard
    // library.
    Registry::instance().set_service<Fetch>(keys::service::kFetchReleaseQuietly,
                                            Fetch([](const QString& channel) -> std::optional<QJsonObject> {
                                                // An empty result is passed on as nullopt, so a
                                                // caller must test the value before reading it.
                                                if (auto r = update::fetch_release_quietly(channel))
                                                    return r->to_json();
                                                return std::nullopt;
                                            }));
    using Cleanup = std::function<void()>;
    // The wrapper fixes the argument, so the service itself takes none and returns nothing.
    Registry::instance().set_service<Cleanup>(keys::service::kCleanupAfterUpdate,
                                              Cleanup([] { update::cleanup_after_update(false); }));
    r.add(Host::SettingsPage, keys::settings::kPatientGroups,
          [](QWidget* parent, const QVariantMap& args) -> QWidget* { return new PatientGroupsSettingsUI(parent, args); });
    r.add(Host::SettingsPage, keys::settings::kColortags,
          [](QWidget* parent, const QVariantMap& args) -> QWidget* { return new ColorTagsSettingsUI(parent, args); });
    r.add(Host::SettingsPage, keys::settings::kZugriffe,
          [](QWidget* parent, const QVariantMap& args) -> QWidget* { return new ZugriffsprotokollUI(parent, args); });
    r.add(Host::SettingsPage, keys::settings::kHealthcheck,
          [](QWidget* parent, const QVariantMap& args) -> QWidget* { return new HealthCheckTabUI(parent, args); });
    register_workstation_pages();
    register_user_administration();
    r.add(Host::SettingsPage, keys::settings::kBackup,
          [](QWidget* parent, const QVariantMap& args) -> QWidget* { return new BackupTabUI(parent, args); });
    // The arguments are left unnamed because the wizard needs the parent alone.
    r.add(Host::Window, keys::window::kSetupWizard,
          [](QWidget* parent, const QVariantMap&) -> QWidget* { return new SetupWizard(parent); });
    register_bug_reports();
    register_update_ui();
}

} // namespace quendal
