#pragma once

#include <QObject>

namespace quendal::mail {

// Changes of the mail setup that open mail windows follow: the account
// settings pages emit accounts_changed after a save, the E-Mail tab loads
// its accounts again.
class MailEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void accounts_changed();
};

// The process's one instance (GUI thread).
MailEvents* mail_events();

} // namespace quendal::mail
