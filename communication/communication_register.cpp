#include "communication/communication_register.h"

#include "communication/chat/chat_tab.h"
#include "communication/contacts/contact_dialog.h"
#include "communication/contacts/contacts_window.h"
#include "communication/fax/fax_settings_register.h"
#include "core/registry.h"
#include "core/registry_keys.h"

#include <QPointer>
#include <QVariantList>

#include <functional>

namespace quendal {

namespace {

// The tab is built once per run; the services find it here.
QPointer<chat::ChatTabUI>& live_tab()
{
    static QPointer<chat::ChatTabUI> tab;
    return tab;
}

} // namespace

void register_communication()
{
    Registry& r = Registry::instance();
    register_fax_settings();
    r.add(Host::Tab, keys::tab::kChat, [](QWidget* parent, const QVariantMap&) -> QWidget* {
        auto* tab = new chat::ChatTabUI(parent);
        live_tab() = tab;
        return tab;
    });
    r.add(Host::Window, keys::window::kContacts,
          [](QWidget* parent, const QVariantMap&) -> QWidget* { return new Contacts(parent); });
    r.add(Host::Window, keys::window::kAddContact,
          [](QWidget* parent, const QVariantMap&) -> QWidget* { return new AddContact(parent); });
    r.set_service<std::function<QWidget*()>>(keys::service::kChatTab,
                                             []() -> QWidget* { return live_tab().data(); });
    r.set_service<std::function<QVariantList()>>(keys::service::kChatFeed, []() -> QVariantList {
        return live_tab() ? live_tab()->dashboard_feed() : QVariantList();
    });
    r.set_service<std::function<void(const QString&)>>(keys::service::kChatSwitchChannel,
                                                       [](const QString& channel) {
                                                           if (live_tab())
                                                               live_tab()->switch_channel(channel);
                                                       });
    r.set_service<std::function<QString()>>(keys::service::kChatCurrentChannel, []() -> QString {
        return live_tab() ? live_tab()->current_channel() : QStringLiteral("global");
    });
    r.set_service<std::function<QString(const QString&)>>(
        keys::service::kChatDisplayName,
        [](const QString& user) { return live_tab() ? live_tab()->get_display_name(user) : user; });
}

} // namespace quendal
