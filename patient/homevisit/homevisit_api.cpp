#include "patient/homevisit/homevisit_api.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/net/urlcodec.h"

namespace quendal::servcon {

std::optional<int> home_visits_to_check(QString* error)
{
    const ApiReply read = send_request("GET", QStringLiteral("homevisits/needs_check/count")).expect(Expect::Object);
    if (!read.ok) {
        if (error)
            *error = read.error();
        return std::nullopt;
    }
    const QJsonValue count = read.object().value(QStringLiteral("count"));
    return count.isDouble() ? std::max(0, count.toInt()) : std::max(0, count.toString().toInt());
}

ApiReply home_visits_to_check_page(int offset, int limit)
{
    return send_request("GET", QStringLiteral("homevisits/needs_check/%1/%2").arg(offset).arg(limit)).expect(Expect::Array);
}

ApiReply mark_home_visit_checked(qint64 id)
{
    return send_request("PATCH", QStringLiteral("homevisit/%1").arg(id), QJsonObject{{QStringLiteral("needs_check"), false}});
}

ApiReply patient_home_visits(qint64 patnum)
{
    return send_request("GET", QStringLiteral("patients/%1/home-visits").arg(patnum)).expect(Expect::Array);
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
