/*
 * Registers the factories for the communication tabs, pages and windows, and the chat services
 * that other code calls without holding the tab. The lambdas run only when they are called, so
 * registering them creates none of their widgets. The chat tab factory stores its new tab in
 * live_tab(), and the chat services look there on each call, giving a neutral answer or doing
 * nothing while no tab exists.
 */
#include "communication/communication_register.h"

#include "communication/chat/chat_tab.h"
#include "communication/compose/email_compose_dialog.h"
#include "communication/compose/patient_assign_dialog.h"
#include "communication/contacts/contact_dialog.h"
#include "communication/contacts/contacts_window.h"
#include "communication/fax/fax_send_dialog.h"
#include "communication/fax/fax_tab.h"
#include "communication/fax/fax_settings_register.h"
#include "communication/mailsettings/mail_settings_ui.h"
#include "communication/mailtab/email_tab.h"
#include "communication/online/online_register.h"
#include "communication/patientmail/patient_email_tab.h"
#include "communication/send/send_register.h"
#include "communication/sms/sms_settings_page.h"
#include "core/registry.h"
#include "core/registry_keys.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QVariantList>

#include <functional>

namespace quendal {

namespace {

// The tab is built once per run; the services find it here.
QPointer<chat::ChatTabUI>& live_tab()
{
    // The QPointer does not own the tab. It turns null by itself when the tab is deleted, so a
    // service called after that sees no tab instead of a dangling pointer.
    static QPointer<chat::ChatTabUI> tab;
    return tab;
}

QPointer<mailtab::EmailClientTabUI>& live_email_tab()
{
    static QPointer<mailtab::EmailClientTabUI> tab;
    return tab;
}

} // namespace

void register_communication()
{
    Registry& r = Registry::instance();
    register_fax_settings();
    register_online_reception();
    mailsettings::register_mail_settings();
    register_send_windows();
    r.add(Host::SettingsPage, keys::settings::kSms, [](QWidget* parent, const QVariantMap& args) -> QWidget* {
        return new SmsSettingsWidget(parent, args);
    });
    r.add(Host::Tab, keys::tab::kChat, [](QWidget* parent, const QVariantMap&) -> QWidget* {
        auto* tab = new chat::ChatTabUI(parent);
        // Must be set here: without it the services below would go on answering as if no tab
        // existed. A second call would replace the pointer, and the services would then follow the
        // newer tab.
        live_tab() = tab;
        return tab;
    });
    r.add(Host::Tab, keys::tab::kEmail, [](QWidget* parent, const QVariantMap&) -> QWidget* {
        auto* tab = new mailtab::EmailClientTabUI(parent);
        live_email_tab() = tab;
        return tab;
    });
    r.add(Host::PatientPage, keys::page::kEmail,
          [](QWidget* parent, const QVariantMap&) -> QWidget* { return new PatientEmailTabUI(parent); });
    r.add(Host::Window, keys::window::kContacts,
          [](QWidget* parent, const QVariantMap&) -> QWidget* { return new Contacts(parent); });
    r.add(Host::Window, keys::window::kAddContact,
          [](QWidget* parent, const QVariantMap&) -> QWidget* { return new AddContact(parent); });
    r.add(Host::Window, keys::window::kPatientAssign, [](QWidget* parent, const QVariantMap& args) -> QWidget* {
        return new PatientAssignDialog(parent, args.value(keys::arg::kFilename).toString());
    });
    r.add(Host::Window, keys::window::kEmailCompose, [](QWidget* parent, const QVariantMap& args) -> QWidget* {
        // Without a mode the dialog opens for a new mail. Missing account or mail data become
        // empty objects, for which the dialog prefills nothing, and an empty account list leaves
        // out the sender box.
        const QString mode = args.value(keys::arg::kMode, QStringLiteral("compose")).toString();
        auto* d = new EmailComposeDialog(parent, mode, QJsonObject::fromVariantMap(args.value(keys::arg::kEmailData).toMap()),
                                         QJsonObject::fromVariantMap(args.value(keys::arg::kAccount).toMap()),
                                         QJsonArray::fromVariantList(args.value(keys::arg::kAccounts).toList()));
        // The constructor has already drawn the label for an empty list, so the label has to be
        // refreshed after the paths are put in.
        d->attachments() = args.value(keys::arg::kAttachments).toStringList();
        d->update_attachments_display();
        return d;
    });
    r.add(Host::ArchiveSubTab, keys::subtab::kFax,
          [](QWidget* parent, const QVariantMap&) -> QWidget* { return new fax::FaxTabUI(parent); });
    // The viewer hands an archived document by name; the server reads its PDF.
    r.add(Host::Window, keys::window::kFaxSend, [](QWidget* parent, const QVariantMap& args) -> QWidget* {
        return new fax::FaxSendDialog(args.value(QString(keys::arg::kFile)).toString(),
                                      QByteArray(),
                                      args.value(QString(keys::arg::kPatnum)).toString(),
                                      args.value(QString(keys::arg::kTitle)).toString(), parent);
    });
    // Null before the tab is first built and after it is deleted, so the caller has to check the
    // result.
    r.set_service<std::function<QWidget*()>>(keys::service::kChatTab,
                                             []() -> QWidget* { return live_tab().data(); });
    r.set_service<std::function<QVariantList()>>(keys::service::kChatFeed, []() -> QVariantList {
        return live_tab() ? live_tab()->dashboard_feed() : QVariantList();
    });
    r.set_service<std::function<void(const QString&)>>(keys::service::kChatSwitchChannel,
                                                       [](const QString& channel) {
                                                           // Without a tab the request is dropped; it is not
                                                           // kept for a tab built later.
                                                           if (live_tab())
                                                               live_tab()->switch_channel(channel);
                                                       });
    r.set_service<std::function<QString()>>(keys::service::kChatCurrentChannel, []() -> QString {
        // Before a tab exists the channel is reported as "global", so callers get a channel name
        // rather than an empty string.
        return live_tab() ? live_tab()->current_channel() : QStringLiteral("global");
    });
    // Without a tab the user name comes back unchanged, so a caller still has something to show.
    r.set_service<std::function<QString(const QString&)>>(
        keys::service::kChatDisplayName,
        [](const QString& user) { return live_tab() ? live_tab()->get_display_name(user) : user; });
    r.set_service<std::function<QVariantList()>>(keys::service::kChatOwnMessages, []() -> QVariantList {
        QVariantList out;
        // Each record becomes a QVariantMap, in the order messages() gives them; without a tab the
        // list is empty.
        if (live_tab())
            for (const QJsonObject& m : live_tab()->messages())
                out.append(m.toVariantMap());
        return out;
    });
    r.set_service<std::function<QJsonObject()>>(keys::service::kChatChannels, []() -> QJsonObject {
        return live_tab() ? live_tab()->available_channels() : QJsonObject();
    });
}

} // namespace quendal
