#include "forms/api/forms_api.h"

#include "core/clock.h"
#include "core/fileutil.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"

#include <QJsonDocument>

namespace quendal::forms {
namespace {

QString form_path(const QJsonValue& form_id)
{
    return QStringLiteral("forms/") + encode_segment(json_text(form_id));
}

std::optional<QJsonArray> quiet_list(const QString& endpoint, int* status)
{
    servcon::MuteUnauthorized quiet;
    const auto outcome = servcon::legacy::send_request("GET", endpoint, std::nullopt,
                                               std::chrono::milliseconds(interval_ms("forms.LIST_TIMEOUT", 10000)));
    if (status)
        *status = outcome.response ? outcome.response->status : 0;
    if (!outcome.response || outcome.response->status != 200)
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(outcome.response->content);
    if (!doc.isArray())
        return std::nullopt;
    return doc.array();
}

} // namespace

QJsonArray get_forms()
{
    const QJsonValue v = servcon::get_jsonpaged(QStringLiteral("forms/"));
    return v.isArray() ? v.toArray() : QJsonArray();
}

QJsonObject get_form(const QJsonValue& form_id)
{
    return servcon::get_jsondata(form_path(form_id), QString()).toObject();
}

servcon::ApiReply read_form_fresh(const QJsonValue& form_id)
{
    return servcon::send_request("GET", form_path(form_id)).expect(servcon::Expect::Object);
}

std::optional<HttpResponse> create_form(const QJsonObject& form_data)
{
    const auto r = servcon::legacy::post_data(QStringLiteral("forms/"), form_data);
    if (!r || r->status < 200 || r->status >= 300)
        return std::nullopt;
    return r;
}

std::optional<HttpResponse> update_form(const QJsonValue& form_id, const QJsonObject& form_data)
{
    const auto r = servcon::legacy::patch_jsondata(form_path(form_id), QString(), form_data);
    if (!r || !r->ok)
        return std::nullopt;
    return r;
}

QJsonValue delete_form(const QJsonValue& form_id)
{
    return servcon::legacy::delete_item(QStringLiteral("forms"), encode_segment(json_text(form_id)));
}

std::optional<QJsonArray> get_form_categories(int* status)
{
    return quiet_list(QStringLiteral("forms/categories"), status);
}

std::optional<QJsonArray> get_form_presets(int* status)
{
    return quiet_list(QStringLiteral("forms/presets"), status);
}

} // namespace quendal::forms
