#include "patient/homevisit/homevisit_api.h"

namespace quendal::servcon {

int home_visits_to_check()
{
    const Outcome out = send_request("GET", QStringLiteral("homevisits/needs_check/count"));
    if (!out.ok())
        return 0;
    const std::optional<QJsonValue> json = out.response->json();
    if (!json || !json->isObject())
        return 0;
    const QJsonValue count = json->toObject().value(QStringLiteral("count"));
    return count.isDouble() ? std::max(0, count.toInt()) : std::max(0, count.toString().toInt());
}

QJsonArray home_visits_to_check_page(int offset, int limit)
{
    const Outcome out = send_request("GET", QStringLiteral("homevisits/needs_check/%1/%2").arg(offset).arg(limit));
    if (!out.ok())
        return {};
    const std::optional<QJsonValue> json = out.response->json();
    return json && json->isArray() ? json->toArray() : QJsonArray();
}

Outcome mark_home_visit_checked(qint64 id)
{
    return send_request("PATCH", QStringLiteral("homevisit/%1").arg(id),
                        QJsonObject{{QStringLiteral("needs_check"), false}});
}

std::optional<QJsonArray> patient_home_visits(qint64 patnum)
{
    const ApiReply read = read_json(send_request("GET", QStringLiteral("patients/%1/home-visits").arg(patnum)),
                                    Expect::Array);
    if (!read.ok)
        return std::nullopt;
    return read.value.toArray();
}

} // namespace quendal::servcon
