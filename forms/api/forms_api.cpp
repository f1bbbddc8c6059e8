/*
 * Turns the operations on the forms routes into requests of the request layer and settles what
 * counts as success. Most calls hand back an ApiReply for the caller to inspect, whereas get_form
 * and get_form_categories reduce a failure to {} or nullopt. The last three functions send
 * nothing: they judge or reword a reply already received.
 */
#include "forms/api/forms_api.h"

#include "core/clock.h"
#include "core/fileutil.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"

namespace quendal::forms {
namespace {

QString form_path(const QJsonValue& form_id)
{
    return QStringLiteral("forms/") + encode_segment(json_text(form_id));
}

servcon::ApiReply quiet_list(const QString& endpoint)
{
    // Mutes the login road until this function returns, so the request has to be sent while
    // `quiet` is alive.
    servcon::MuteUnauthorized quiet;
    return servcon::send_request("GET", endpoint, std::nullopt,
                                 std::chrono::milliseconds(interval_ms("forms.LIST_TIMEOUT", 10000)))
        .expect(servcon::Expect::Array);
}

} // namespace

servcon::ApiReply get_forms()
{
    return servcon::get_json(QStringLiteral("forms/"), QString(), servcon::Expect::Array);
}

QJsonObject get_form(const QJsonValue& form_id)
{
    return servcon::get_jsondata(form_path(form_id), QString()).toObject();
}

servcon::ApiReply read_form_fresh(const QJsonValue& form_id)
{
    return servcon::send_request("GET", form_path(form_id)).expect(servcon::Expect::Object);
}

servcon::ApiReply create_form(const QJsonObject& form_data)
{
    return servcon::post_data(QStringLiteral("forms/"), form_data).expect(servcon::Expect::Object);
}

servcon::ApiReply update_form(const QJsonValue& form_id, const QJsonObject& form_data)
{
    return servcon::patch_jsondata(form_path(form_id), QString(), form_data);
}

servcon::ApiReply delete_form(const QJsonValue& form_id)
{
    return servcon::delete_item(QStringLiteral("forms"), encode_segment(json_text(form_id)));
}

std::optional<QJsonArray> get_form_categories()
{
    const servcon::ApiReply r = quiet_list(QStringLiteral("forms/categories"));
    if (!r.ok)
        return std::nullopt;
    return r.value.toArray();
}

servcon::ApiReply get_form_presets()
{
    return quiet_list(QStringLiteral("forms/presets"));
}

servcon::ApiReply ai_refusal(const servcon::ApiReply& reply)
{
    const int status = reply.http_status;
    // A status of 0, where no answer came, also passes here with its error intact.
    if (reply.ok || status < 300)
        return reply;
    auto refused = [&](const QString& text) {
        // Works on a copy, so http_status and refusal stay as received and only the value changes.
        servcon::ApiReply r = reply;
        r.value = QJsonObject{{QStringLiteral("error"), text}};
        return r;
    };
    if (!reply.refusal.isObject())
        return refused(QStringLiteral("Server-Fehler (HTTP %1)").arg(status));
    const QJsonValue detail = reply.refusal.toObject().value(QLatin1String("detail"));
    if (detail.isUndefined() || detail.isNull())
        return refused(QStringLiteral("Unbekannter KI-Fehler"));
    return reply;
}

bool confirmed(const servcon::ApiReply& reply)
{
    const QJsonValue& v = reply.value;
    // A number, even 0, counts as content; null, false, "", [] and {} do not. So {"id": 7}
    // confirms a deletion, while a success with {} does not.
    const bool empty = v.isNull() || v.isUndefined() || (v.isObject() && v.toObject().isEmpty())
                       || (v.isArray() && v.toArray().isEmpty()) || (v.isString() && v.toString().isEmpty())
                       || (v.isBool() && !v.toBool());
    return reply.ok && !empty;
}

QString with_reason(const QString& text, const servcon::ApiReply& reply)
{
    const QString why = reply.error();
    // The reason is left out where it is empty or equal to the text, which would otherwise appear
    // twice.
    return why.isEmpty() || why == text ? text : text + QLatin1Char('\n') + why;
}

} // namespace quendal::forms
