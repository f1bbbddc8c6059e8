/*
 * Fetches users, patients and fax PDFs through the blocking servcon layer and reduces each answer
 * to the little a caller needs. Ids that arrive as text are trimmed and percent-encoded before
 * they join a path. The user reads fold failure into an empty result, while the patient and fax
 * reads carry an error text.
 */
#include "core/net/shared_reads.h"

#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"

#include <chrono>

namespace quendal::shared {

QJsonArray users_all()
{
    return servcon::get_jsondata(QStringLiteral("users"), QStringLiteral("all")).toArray();
}

QJsonObject user_by_id(const QString& id)
{
    // With an empty argument get_jsondata would request plain "userid", so a blank id returns here
    // without a request.
    if (id.trimmed().isEmpty())
        return {};
    return servcon::get_jsondata(QStringLiteral("userid"), encode_segment(id.trimmed())).toObject();
}

PatientRead read_patient(const QString& number)
{
    const servcon::ApiReply r =
        servcon::get_json(QStringLiteral("patientnum"), encode_segment(number.trimmed()), servcon::Expect::Object);
    if (r.ok)
        return {r.object(), {}};
    // Both fields stay empty, so failed() and known() are both false: the number is unknown, not
    // unread.
    if (r.http_status == 404)
        return {};
    return {{}, r.error()};
}

FaxPdf fax_pdf(qint64 fax_id)
{
    using namespace std::chrono_literals;
    servcon::FileReply got =
        servcon::get_bytes(QStringLiteral("faxes/%1/pdf").arg(fax_id), servcon::FileKind::Pdf, 60s);
    FaxPdf r;
    if (got.ok) {
        r.pdf = std::move(got.bytes);
        return r;
    }
    if (got.http_status == 0) {
        r.error = quendal::tr("Der {app}-Server ist nicht erreichbar.");
        return r;
    }
    // A 2xx page that is no PDF (a proxy's login page) was never the fax.
    if (got.http_status >= 200 && got.http_status < 300) {
        r.error = got.error;
        return r;
    }
    const auto json = got.response.json();
    const QJsonValue detail = json && json->isObject() ? json->toObject().value(QStringLiteral("detail")) : QJsonValue();
    // A detail that is missing, empty or not a string falls back to the status, so 503 gives
    // "Fehler 503" before translation.
    r.error = detail.isString() && !detail.toString().isEmpty()
                  ? detail.toString()
                  : quendal::tr("Fehler {0}").replace(QStringLiteral("{0}"), QString::number(got.http_status));
    return r;
}

} // namespace quendal::shared
