/*
 * Builds the GET for one patient's timeline and returns whatever the request layer answers, error
 * replies included.
 */
#include "patient/timeline/timeline_api.h"

#include <QJsonObject>

namespace quendal::servcon {

ApiReply patient_timeline(qint64 patnum, const QStringList& kinds, const QString& since, int limit)
{
    QJsonObject params{{QStringLiteral("limit"), limit}};
    // Leaving the parameter out is what asks for all kinds.
    if (!kinds.isEmpty())
        params.insert(QStringLiteral("kinds"), kinds.join(QLatin1Char(',')));
    if (!since.isEmpty())
        params.insert(QStringLiteral("since"), since);
    return _record_api(QStringLiteral("GET"), QStringLiteral("patients/%1/timeline").arg(patnum), params, QJsonValue(),
                       std::chrono::seconds(40));
}

} // namespace quendal::servcon
