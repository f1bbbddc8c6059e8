/*
 * Fills the registry with factories that build the organisation widgets on demand: three tabs, one
 * dialog window and one settings page. Each factory gets a parent and a map of arguments and
 * returns a new widget. A service beside them lets other code ask the dashboard to load its chat
 * without holding the widget itself. The dashboard factory and that service share one guarded
 * pointer, so registering both does not depend on a tab existing yet.
 */
#include "organisation/organisation_register.h"

#include "core/registry.h"
#include "core/registry_keys.h"
#include "organisation/calendar/calendar_tab.h"
#include "organisation/calendar/free_slot_dialog.h"
#include "organisation/calendar_settings/calendar_settings_page.h"
#include "organisation/dashboard/dashboard_tab.h"
#include "organisation/tasks/task_tab.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>

#include <functional>

namespace quendal {

namespace {

// Accepts elements held either as QJsonObject or as a variant map. An element that is neither
// becomes an empty object, so the result has as many entries as the list.
QJsonArray user_list(const QVariant& v)
{
    QJsonArray out;
    for (const QVariant& u : v.toList()) {
        // The exact type test matters because other types, such as a variant map, also count as
        // convertible to QJsonObject.
        if (u.canConvert<QJsonObject>() && u.typeId() == QMetaType::QJsonObject)
            out.append(u.toJsonObject());
        else
            out.append(QJsonObject::fromVariantMap(u.toMap()));
    }
    return out;
}

// The dashboard is built once per run; the chat tab reaches it here.
QPointer<dashboard::DashboardTabUI>& live_dashboard()
{
    // QPointer turns null when the tab is destroyed, so callers must test it before use.
    static QPointer<dashboard::DashboardTabUI> tab;
    return tab;
}

} // namespace

void register_organisation()
{
    Registry::instance().add(Host::Tab, keys::tab::kDashboard, [](QWidget* parent, const QVariantMap&) -> QWidget* {
        auto* tab = new dashboard::DashboardTabUI(parent);
        live_dashboard() = tab;
        return tab;
    });
    Registry::instance().set_service<std::function<void()>>(keys::service::kDashboardLoadChat, [] {
        // Before the dashboard is built, or after it is gone, the call does nothing.
        if (live_dashboard())
            live_dashboard()->load_chat();
    });
    Registry::instance().add(Host::Tab, keys::tab::kKalender,
                             [](QWidget* parent, const QVariantMap&) -> QWidget* { return new calendar::CalendarTabUI(parent); });
    Registry::instance().add(Host::Tab, keys::tab::kAufgaben,
                             [](QWidget* parent, const QVariantMap&) -> QWidget* { return new tasks::TaskTabUI(parent); });
    Registry::instance().add(Host::Window, keys::window::kFreeSlotDialog, [](QWidget* parent, const QVariantMap& args) -> QWidget* {
        const QVariant patient = args.value(keys::arg::kPatientNumber);
        // The fallback of 15 applies only when the duration key is absent.
        auto* d = new calendar::FreeSlotDialog(parent, user_list(args.value(keys::arg::kUsers)),
                                               args.value(keys::arg::kUserName).toString(),
                                               args.value(keys::arg::kDuration, 15).toInt(),
                                               args.value(keys::arg::kFirstDay).toDate(),
                                               args.value(keys::arg::kKind).toString(),
                                               patient.isNull() ? QString() : patient.toString());
        // An empty or absent title leaves the one the dialog set itself.
        if (const QString title = args.value(keys::arg::kTitle).toString(); !title.isEmpty())
            d->setWindowTitle(title);
        return d;
    });
    Registry::instance().add(Host::SettingsPage, keys::settings::kKalender, [](QWidget* parent, const QVariantMap& args) -> QWidget* {
        return new calendar_settings::CalendarSettingsPage(parent, args);
    });
}

} // namespace quendal
