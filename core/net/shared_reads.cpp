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
    if (id.trimmed().isEmpty())
        return {};
    return servcon::get_jsondata(QStringLiteral("userid"), encode_segment(id.trimmed())).toObject();
}

FaxPdf fax_pdf(qint64 fax_id)
{
    using namespace std::chrono_literals;
    const servcon::Outcome out = servcon::send_request(
        "GET", QStringLiteral("faxes/%1/pdf").arg(fax_id), std::nullopt, std::chrono::milliseconds(60s));
    FaxPdf r;
    if (!out.response) {
        r.error = quendal::tr("Der {app}-Server ist nicht erreichbar.");
        return r;
    }
    if (out.response->status == 200 && out.response->content.startsWith("%PDF")) {
        r.pdf = out.response->content;
        return r;
    }
    const auto json = out.response->json();
    const QJsonValue detail = json && json->isObject() ? json->toObject().value(QStringLiteral("detail")) : QJsonValue();
    r.error = detail.isString() && !detail.toString().isEmpty()
                  ? detail.toString()
                  : quendal::tr("Fehler {0}").replace(QStringLiteral("{0}"), QString::number(out.response->status));
    return r;
}

} // namespace quendal::shared
