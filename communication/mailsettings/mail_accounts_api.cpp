#include "communication/mailsettings/mail_accounts_api.h"

#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/session/config.h"

namespace quendal::mailsettings {

namespace {

servcon::ApiReply list_of(const QString& endpoint)
{
    return servcon::get_json(endpoint, QString(), servcon::Expect::Array);
}

QString outcome_text(const servcon::ApiReply& r)
{
    if (r.ok)
        return {};
    if (r.http_status == 0)
        return quendal::tr("Keine Antwort");
    return r.error(); // the answer's detail, or that it was not the server's
}

QString id_text(const QJsonValue& id)
{
    return id.isDouble() ? QString::number(id.toInteger()) : id.toString();
}

} // namespace

QString personal_list_endpoint(const QString& user_id)
{
    return QStringLiteral("settings/usermail/user/") + encode_segment(user_id);
}

QString account_endpoint(bool practice, const QJsonValue& id)
{
    const QString base = practice ? QStringLiteral("settings/praxismail/") : QStringLiteral("settings/usermail/");
    const QString key = id_text(id);
    return key.isEmpty() ? base : base + encode_segment(key);
}

servcon::ApiReply personal_accounts(const QString& user_id)
{
    if (user_id.isEmpty()) {
        servcon::ApiReply none;
        none.ok = true;
        none.value = QJsonArray();
        return none;
    }
    return list_of(personal_list_endpoint(user_id));
}

servcon::ApiReply practice_accounts()
{
    return list_of(QStringLiteral("settings/praxismail/all"));
}

std::optional<QJsonArray> user_groups()
{
    const QJsonValue v = servcon::get_jsondata(QStringLiteral("settings/usergroups/all-with-roles"), QString());
    if (!v.isArray())
        return std::nullopt;
    return v.toArray();
}

void drop_kept_list(bool practice)
{
    servcon::invalidate_cache(practice ? QStringLiteral("settings/praxismail/all") : QStringLiteral("settings/usermail/user"));
}

QString save_account(bool practice, const QJsonValue& id, const QJsonObject& record)
{
    const bool existing = !id_text(id).isEmpty();
    return outcome_text(servcon::send_request(existing ? QByteArrayLiteral("PATCH") : QByteArrayLiteral("POST"),
                                              account_endpoint(practice, existing ? id : QJsonValue()), record));
}

QString delete_account(bool practice, const QJsonValue& id)
{
    if (id_text(id).isEmpty())
        return quendal::tr("Keine Antwort");
    return outcome_text(servcon::send_request(QByteArrayLiteral("DELETE"), account_endpoint(practice, id)));
}

QString current_user_id()
{
    return id_text(config::user().value(QStringLiteral("id")));
}

QJsonValue current_user_id_value()
{
    const QJsonValue v = config::user().value(QStringLiteral("id"));
    if (v.isDouble())
        return v;
    bool ok = false;
    const qint64 n = v.toString().toLongLong(&ok);
    return ok ? QJsonValue(n) : v;
}

} // namespace quendal::mailsettings
