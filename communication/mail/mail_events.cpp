/*
 * Creates the shared signal object on first call.
 */
#include "communication/mail/mail_events.h"

namespace quendal::mail {

MailEvents* mail_events()
{
    // Never deleted, so pointers to it stay valid through exit.
    static MailEvents* events = new MailEvents;
    return events;
}

} // namespace quendal::mail
