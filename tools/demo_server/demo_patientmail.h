#pragma once

#include "tests/support/fakeserver.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QString>

#include <functional>
#include <memory>

namespace quendal::demo {

// The mails filed to patients (PatientEmail records): the filing gets an id
// of its own and keeps its notes; the newest filing of a mailbox message is
// its patient assignment, so removing it takes the assignment away too.
class PatientMailStore {
public:
    int file(const QString& patnum, QJsonObject record);
    // {patnum, account_email, folder} of the message's newest filing, else {}.
    QJsonObject assignment(const QString& email_id) const;
    QJsonArray of_patient(const QString& patnum) const;
    // The record after the change; {} for an unknown id.
    QJsonObject set_notes(int id, const QString& notes);
    bool remove(int id);
    // The filings with their counter, for the demo's kept state.
    QJsonObject saved() const;
    void restore(const QJsonObject& kept);

private:
    mutable QMutex mutex_;
    QList<QJsonObject> filings_;
    int next_id_ = 1;
};

// GET "patient/<patnum>/emails" (newest mail first), PATCH and DELETE
// "patient/emails/<id>". Rules: an unknown patient is 404, an unknown
// filing 404, a PATCH needs {"notes": text} (422 otherwise). Seeds one
// filed laboratory mail for patient 1001; the filings and their notes
// outlive a restart (the server's kept state). Filing itself is the mail routes'
// POST "patient/<patnum>/emails", which files into the same store.
void addPatientMailRoutes(test::FakeServer& server, std::shared_ptr<PatientMailStore> store,
                          std::function<QJsonObject(const QString&)> patient);

} // namespace quendal::demo
