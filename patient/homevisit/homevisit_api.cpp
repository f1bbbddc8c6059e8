#include "patient/homevisit/homevisit_api.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/net/urlcodec.h"

namespace quendal::servcon {

int home_visits_to_check()
{
    const Outcome out = legacy::send_request("GET", QStringLiteral("homevisits/needs_check/count"));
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
    const Outcome out = legacy::send_request("GET", QStringLiteral("homevisits/needs_check/%1/%2").arg(offset).arg(limit));
    if (!out.ok())
        return {};
    const std::optional<QJsonValue> json = out.response->json();
    return json && json->isArray() ? json->toArray() : QJsonArray();
}

Outcome mark_home_visit_checked(qint64 id)
{
    return legacy::send_request("PATCH", QStringLiteral("homevisit/%1").arg(id),
                        QJsonObject{{QStringLiteral("needs_check"), false}});
}

std::optional<QJsonArray> patient_home_visits(qint64 patnum)
{
    const ApiReply read = read_json(legacy::send_request("GET", QStringLiteral("patients/%1/home-visits").arg(patnum)),
                                    Expect::Array);
    if (!read.ok)
        return std::nullopt;
    return read.value.toArray();
}

edit::Route home_visit_edit_route(const QString& id)
{
    edit::Route route;
    route.read = [] { return send_request("GET", QStringLiteral("home-visits")).expect(Expect::Array); };
    route.unwrap = [id](const QJsonValue& list) {
        for (const QJsonValue& v : list.toArray())
            if (json_text(v.toObject().value(QStringLiteral("id"))).trimmed() == id)
                return v.toObject();
        return QJsonObject();
    };
    route.write = [id](const QJsonObject& body) {
        return send_request("PATCH", QStringLiteral("home-visits/") + encode_segment(id), body);
    };
    return route;
}

edit::Labels home_visit_labels()
{
    return {{QStringLiteral("doctor_id"), quendal::tr("Arzt")},
            {QStringLiteral("visit_date"), quendal::tr("Datum")},
            {QStringLiteral("visit_time"), quendal::tr("Uhrzeit")},
            {QStringLiteral("reason"), quendal::tr("Grund")},
            {QStringLiteral("notes"), quendal::tr("Notizen")},
            {QStringLiteral("status"), quendal::tr("Status")},
            {QStringLiteral("priority"), quendal::tr("Priorität")},
            {QStringLiteral("estimated_duration"), quendal::tr("Dauer")},
            {QStringLiteral("patient_number"), quendal::tr("Patient")}};
}

} // namespace quendal::servcon
