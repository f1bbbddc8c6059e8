/*
 * Builds the HTTP requests for patient reminders, the messaging consent and the practice's
 * reminder settings, and hands each to _record_api with a method, a path, query parameters, a body
 * and a time limit. Nothing is kept between calls. The functions pass the reply on as it comes, so
 * the caller has to check it for an error before reading it.
 */
#include "patient/reminder/reminder_api.h"

#include <chrono>

namespace quendal::servcon {

using namespace std::chrono_literals;

namespace {
const QString kGet = QStringLiteral("GET");
const QString kPost = QStringLiteral("POST");
const QString kPatch = QStringLiteral("PATCH");
const QString kPut = QStringLiteral("PUT");

// Patient 12 with the tail "reminders" gives "patients/12/reminders". The number is filled in
// first and holds no % marker that the second arg could hit.
QString patient_path(qint64 patnum, const char* tail)
{
    return QStringLiteral("patients/%1/%2").arg(patnum).arg(QLatin1String(tail));
}
} // namespace

ApiReply reminders_for_patient(qint64 patnum, bool include_done)
{
    // The flag travels as the word "true" or "false", not as a JSON boolean.
    const QJsonObject params{{QStringLiteral("include_done"), include_done ? QStringLiteral("true") : QStringLiteral("false")}};
    return _record_api(kGet, patient_path(patnum, "reminders"), params, QJsonValue(), 20s);
}

ApiReply reminder_create(qint64 patnum, const QJsonObject& record)
{
    return _record_api(kPost, patient_path(patnum, "reminders"), {}, record, 20s);
}

ApiReply reminder_update(qint64 id, const QJsonObject& changes)
{
    return _record_api(kPatch, QStringLiteral("reminders/%1").arg(id), {}, changes, 20s);
}

ApiReply reminder_delete(qint64 id)
{
    return _record_api(QStringLiteral("DELETE"), QStringLiteral("reminders/%1").arg(id), {}, QJsonValue(), 20s);
}

ApiReply reminder_fire(qint64 id)
{
    // Posts an empty object rather than no body, and gets 60 s where the other requests here get
    // 15 or 20.
    return _record_api(kPost, QStringLiteral("reminders/%1/fire").arg(id), {}, QJsonObject(), 60s);
}

ApiReply reminders_overview(const QString& status, const QString& due_to)
{
    // An empty filter is left out of the query, so a call without arguments sends no parameters.
    QJsonObject params;
    if (!status.isEmpty())
        params.insert(QStringLiteral("status"), status);
    if (!due_to.isEmpty())
        params.insert(QStringLiteral("due_to"), due_to);
    return _record_api(kGet, QStringLiteral("reminders"), params, QJsonValue(), 20s);
}

ApiReply reminder_consent(qint64 patnum)
{
    return _record_api(kGet, patient_path(patnum, "reminder-consent"), {}, QJsonValue(), 15s);
}

ApiReply set_reminder_consent(qint64 patnum, bool consent)
{
    return _record_api(kPut, patient_path(patnum, "reminder-consent"), {}, QJsonObject{{QStringLiteral("consent"), consent}},
                       15s);
}

ApiReply reminder_settings()
{
    return _record_api(kGet, QStringLiteral("settings/patient-reminders"), {}, QJsonValue(), 15s);
}

ApiReply save_reminder_settings(const QJsonObject& record)
{
    return _record_api(kPut, QStringLiteral("settings/patient-reminders"), {}, record, 15s);
}

edit::Route reminder_settings_route()
{
    edit::Route route;
    route.read = [] { return reminder_settings().expect(Expect::Object); };
    route.write = [](const QJsonObject& record) { return save_reminder_settings(record); };
    route.whole = true;
    return route;
}

} // namespace quendal::servcon
