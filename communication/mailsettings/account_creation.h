#pragma once

#include <QJsonObject>

#include <functional>
#include <memory>

class QWidget;

namespace quendal::mailsettings {

// The POST of a new account, shared by the IMAP/SMTP and the Exchange
// dialog, through the creation helper: it runs on a worker (the dialog
// stays usable), goes out once with an Idempotency-Key (a retry of the same
// input keeps it), and a POST without answer is settled by a look at the
// account list before anything is said: an account with the address,
// servers and user names sent (never compared by its password), of this
// user, that was not listed before the first attempt counts as created.
// One per dialog.
class AccountCreation {
public:
    AccountCreation();
    ~AccountCreation();

    // Sends `record` for `dialog`; false (nothing sent) while a creation of
    // `dialog` runs. A creation that did not happen, or whose outcome stayed
    // unclear, is said in `dialog` ("Fehler" / "Warnung"); `done` runs
    // after it on the GUI thread while `dialog` exists, true once stored.
    bool start(QWidget* dialog, bool practice, const QJsonObject& record, std::function<void(bool created)> done);

    struct Attempt;

private:
    std::shared_ptr<Attempt> attempt_;
    QJsonObject input_;
};

} // namespace quendal::mailsettings
