/*
 * Ties three window keys to functions that build the send windows from a map of named arguments.
 * Registering builds no window; each function creates a new one when it is called.
 */
#include "communication/send/send_register.h"

#include "communication/send/email_send.h"
#include "communication/send/mail_send.h"
#include "communication/send/sms_send.h"
#include "core/registry.h"
#include "core/registry_keys.h"

#include <QJsonObject>

namespace quendal {

void register_send_windows()
{
    Registry& r = Registry::instance();
    // An argument that is not in the map arrives as an empty string.
    r.add(Host::Window, keys::window::kEmailSend, [](QWidget* parent, const QVariantMap& args) -> QWidget* {
        return new send::EmailSend(args.value(keys::arg::kToEmail).toString(),
                                   args.value(keys::arg::kFilename).toString(), parent);
    });
    r.add(Host::Window, keys::window::kMailSend, [](QWidget* parent, const QVariantMap& args) -> QWidget* {
        // Without a value argument the object is empty, which MailSend takes as a new message and
        // not as an answer.
        return new send::MailSend(QJsonObject::fromVariantMap(args.value(keys::arg::kValue).toMap()),
                                  args.value(keys::arg::kFilename).toString(), parent);
    });
    r.add(Host::Window, keys::window::kSmsSend, [](QWidget* parent, const QVariantMap& args) -> QWidget* {
        return new send::SMSSend(args.value(keys::arg::kMobil).toString(), parent);
    });
}

} // namespace quendal
