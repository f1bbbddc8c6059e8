/*
 * Turns home-visit operations into HTTP requests and hands back either the reply, whose `ok` the
 * caller has to test, or a value drawn from it. The saves of an edited and of a new visit are not
 * sent here but packed as closures for the edit code. Those closures hold the id or record by
 * value, so they stay usable after the building function has returned.
 */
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
    // The count may arrive as a number or as text, so "12" and 12 both give 12. A missing or
    // unreadable count becomes 0, and a negative one such as -3 is raised to 0.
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
    // Ids are compared as text, since the list may hold them as numbers. If no entry has the id,
    // the result is an empty object.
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

edit::Creation home_visit_creation(const QJsonObject& record)
{
    edit::Creation c;
    c.input = record;
    c.write = [record](const QString&) {
        ApiReply out = post_data(QStringLiteral("home-visits"), record);
        // Only 200 and 201 count as created here; an ok reply with another status, such as 202, is
        // turned into a failed one.
        if (out.ok && (out.http_status != 200 && out.http_status != 201))
            out.ok = false;
        return out;
    };
    c.find = [] { return send_request("GET", QStringLiteral("home-visits")).expect(Expect::Array); };
    c.matches = [record](const QJsonObject& listed) {
        // A visit listed with `created_at` must also be recent, or an older visit with the same
        // five values would pass for the new one.
        return edit::same_values(listed, record,
                                 {QStringLiteral("patient_number"), QStringLiteral("visit_date"), QStringLiteral("reason"),
                                  QStringLiteral("doctor_id"), QStringLiteral("visit_time")})
            && (listed.value(QStringLiteral("created_at")).isUndefined()
                || edit::created_recently(listed, QStringLiteral("created_at")));
    };
    return c;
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
