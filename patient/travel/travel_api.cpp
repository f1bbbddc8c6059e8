/*
 * Sends the travel consultation's requests and hands back their answers. Most functions only build
 * a path under kBase and pass on what the request layer returns, while patient data comes from
 * other endpoints. evaluate() and fetch_pdf() do more: the first reduces a reply to a result or an
 * error text, the second assembles its HTTP request itself. Nothing is kept between calls.
 */
#include "patient/travel/travel_api.h"

#include "core/i18n/i18n.h"
#include "core/clock.h"
#include "core/net/shared_reads.h"
#include "core/net/urlcodec.h"
#include "core/session/config.h"

#include <QJsonDocument>

namespace quendal::travel::api {

namespace {
// Ends with a slash, so the paths appended to it start without one.
const QString kBase = QStringLiteral("api/tropenmedizin/");
}

QJsonValue country_search(const QString& query)
{
    QueryBuilder q;
    q.add(QStringLiteral("q"), query);
    return servcon::get_jsondata(kBase + QStringLiteral("countries/search") + q.withQuestionMark(), QString());
}

QJsonValue ai_status()
{
    return servcon::get_jsondata(kBase + QStringLiteral("status"), QString());
}

QJsonValue patient_search(const QString& text)
{
    return servcon::get_truepaged(QStringLiteral("patpaged"), encode_segment(text), 0, 20);
}

QJsonValue patient_record(const QString& patnum)
{
    return shared::read_patient(patnum).record;
}

Evaluation evaluate(const QJsonObject& request)
{
    Evaluation out;
    // The timeout is looked up by name with the header's constant as fallback; prefill_read() and
    // fetch_pdf() do the same.
    const servcon::ApiReply o = servcon::send_request(
        "POST", kBase + QStringLiteral("evaluate"), QJsonValue(request),
        std::chrono::milliseconds(interval_ms("tropmed.EVALUATE_TIMEOUT", int(EVALUATE_TIMEOUT.count()))));
    // Success needs both a good status and an object. A 200 whose body is a list, with no detail
    // in the refusal, therefore ends in the last branch below.
    if (o.ok && o.value.isObject()) {
        out.result = o.object();
        return out;
    }
    // The server's own text for a refusal; a 2xx that is not the evaluation
    // keeps the page's word for it; no answer the request layer's text.
    const QJsonObject refusal = o.refusal.toObject();
    if (refusal.contains(QStringLiteral("detail")))
        out.error = refusal.value(QStringLiteral("detail")).toVariant().toString();
    else if (o.http_status == 0 || o.http_status >= 300)
        out.error = o.error();
    else
        out.error = quendal::tr("Unerwartete Serverantwort");
    return out;
}

PdfAnswer fetch_pdf(const QString& endpoint, const std::optional<QJsonObject>& request)
{
    http::Request r;
    r.url = config::base_url() + endpoint;
    r.headers.append(qMakePair(QByteArray("accept"), QByteArray("application/pdf")));
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    // Without a token the header is left out altogether instead of sending an empty bearer value.
    const QString token = config::get_access_token();
    if (!token.isEmpty())
        r.headers.append(qMakePair(QByteArray("Authorization"), QByteArray("Bearer ") + token.toUtf8()));
    // The presence of the optional decides, not its content: an empty object is still posted, as
    // {}.
    if (request) {
        r.method = "POST";
        r.body = QJsonDocument(*request).toJson(QJsonDocument::Compact);
    }
    r.timeout = std::chrono::milliseconds(interval_ms("tropmed.PDF_TIMEOUT", int(PDF_TIMEOUT.count())));
    return read_pdf_answer(http::perform(r));
}

QString protocol_pdf_endpoint(const QString& id)
{
    // Encoding keeps the id a single path segment, so a slash inside it cannot change the
    // endpoint.
    return kBase + QStringLiteral("consultations/") + encode_segment(id) + QStringLiteral("/pdf");
}

servcon::ApiReply save_consultation(const QJsonObject& body)
{
    return servcon::post_data(kBase + QStringLiteral("consultations"), body);
}

servcon::ApiReply list_consultations(const QString& status)
{
    // Asking for an array makes any other body count as a failed read, so callers can tell it from
    // an empty list.
    return servcon::get_json(kBase + QStringLiteral("consultations") + consultations_query(status), QString(),
                             servcon::Expect::Array);
}

servcon::ApiReply approve(const QString& id, const QString& username)
{
    return servcon::put_jsondata(kBase + QStringLiteral("consultations/") + encode_segment(id) + QStringLiteral("/approve"),
                                 QJsonObject{{"status", "freigegeben"}, {"approved_by", username}});
}

QJsonValue consultation(const QString& id)
{
    return servcon::get_jsondata(kBase + QStringLiteral("consultations/") + encode_segment(id), QString());
}

std::optional<QJsonValue> prefill_read(const QString& patnum, const char* what)
{
    // The patient number is encoded but the last part is appended as it stands, so callers must
    // pass text that is already fit for a path.
    return servcon::get_jsondata_long(QStringLiteral("patients/") + encode_segment(patnum) + QLatin1Char('/') +
                                          QLatin1String(what),
                                      QString(), std::chrono::milliseconds(interval_ms("tropmed.PREFILL_TIMEOUT", 90000)));
}

} // namespace quendal::travel::api
