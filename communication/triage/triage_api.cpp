/*
 * Wraps the two triage endpoints as POST calls, one that has a message read and one that turns a
 * proposal into a task, and returns the reply of servcon::_record_api unchanged.
 */
#include "communication/triage/triage_api.h"

using namespace std::chrono_literals;

namespace quendal::triage {

servcon::ApiReply triage_message(const QString& subject, const QString& body, const QString& sender,
                                 const QString& date)
{
    // The four keys are sent even when sender or date is empty.
    const QJsonObject data{{QStringLiteral("subject"), subject},
                           {QStringLiteral("body"), body},
                           {QStringLiteral("sender"), sender},
                           {QStringLiteral("date"), date}};
    return servcon::_record_api(QStringLiteral("POST"), QStringLiteral("triage/message"), {}, data, 150s);
}

servcon::ApiReply triage_task(const QJsonObject& proposal)
{
    return servcon::_record_api(QStringLiteral("POST"), QStringLiteral("triage/task"), {}, proposal, 20s);
}

} // namespace quendal::triage
