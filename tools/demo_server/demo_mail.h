#pragma once

#include "tests/support/fakeserver.h"
#include "tools/demo_server/demo_patientmail.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace quendal::demo {

struct MailDemoHooks {
    QJsonArray users;                                      // the practice's users
    std::function<QJsonObject(const QString&)> patient;    // by number, empty when unknown
    std::shared_ptr<PatientMailStore> filings;             // where filed mails go
};

// Internal messages between the practice's users and the filing of mails to
// patients. Rules: a user reads, marks and deletes only messages addressed
// to them (403 otherwise), an unknown message is 404; filing needs a known
// patient and an email_id; the assignment of a message names its mailbox.
void addMailRoutes(test::FakeServer& server, MailDemoHooks hooks);

} // namespace quendal::demo
