/*
 * Maps mail accounts to requests on the practice server: it builds the endpoints, reads the lists
 * and user groups, and words failures for the user. For saving and deleting it sends nothing
 * itself but returns bundles of callbacks, which the edit and delete helpers run. Ids may arrive
 * as number or text, so they pass through one text form before they are compared or put into a
 * path.
 */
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

// The order of the checks matters: an unknown outcome is taken out before the status is looked at,
// so status 0 means "Keine Antwort" just for the rest.
QString outcome_text(const servcon::ApiReply& r)
{
    if (r.ok)
        return {};
    if (r.unknown()) // the account may be stored: never "Keine Antwort" for it
        return r.error();
    if (r.http_status == 0)
        return quendal::tr("Keine Antwort");
    return r.error(); // the answer's detail, or that it was not the server's
}

// Makes 7 and "7" the same text, so ids match whichever way they are stored. Null or a missing id
// gives an empty text.
QString id_text(const QJsonValue& id)
{
    return id.isDouble() ? QString::number(id.toInteger()) : id.toString();
}

} // namespace

QString personal_list_endpoint(const QString& user_id)
{
    return QStringLiteral("settings/usermail/user/") + encode_segment(user_id);
}

// For a practice account, id 7 gives "settings/praxismail/7"; an empty id gives the base with its
// trailing slash.
QString account_endpoint(bool practice, const QJsonValue& id)
{
    const QString base = practice ? QStringLiteral("settings/praxismail/") : QStringLiteral("settings/usermail/");
    const QString key = id_text(id);
    return key.isEmpty() ? base : base + encode_segment(key);
}

QString account_list_endpoint(bool practice)
{
    if (practice)
        return QStringLiteral("settings/praxismail/all");
    const QString user = current_user_id();
    return user.isEmpty() ? QString() : personal_list_endpoint(user);
}

// Without a user id no request is sent; the caller gets a successful reply with an empty array, so
// it needs no special case.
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

// Keeps a failed read apart from an empty list: the account dialog keeps the stored groups after a
// failed read instead of overwriting them.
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

QString reply_text(const servcon::ApiReply& reply)
{
    return outcome_text(reply);
}

// There is no read of a single account here: read fetches the whole list and unwrap picks the
// record by its id text, or gives an empty object when it is gone. The list path is worked out now
// and captured by value, so the callbacks do not ask for the current user later.
edit::Route account_route(bool practice, const QJsonValue& id)
{
    edit::Route route;
    const QString key = id_text(id);
    const QString list = practice ? QStringLiteral("settings/praxismail/all") : personal_list_endpoint(current_user_id());
    route.read = [list] { return servcon::send_request("GET", list).expect(servcon::Expect::Array); };
    route.unwrap = [key](const QJsonValue& accounts) {
        for (const QJsonValue& v : accounts.toArray())
            if (id_text(v.toObject().value(QStringLiteral("id"))) == key)
                return v.toObject();
        return QJsonObject();
    };
    route.write = [practice, id](const QJsonObject& body) {
        return servcon::send_request("PATCH", account_endpoint(practice, id), body);
    };
    return route;
}

// If the record has no smtp_port and the dialog shows 587, the result holds null, which differs
// from 587 and is therefore sent. The test is for the key, not its value: a key stored as null
// keeps the shown value.
QJsonObject opened_values(const QJsonObject& stored, const QJsonObject& shown)
{
    QJsonObject out = shown;
    for (auto it = out.begin(); it != out.end(); ++it)
        if (!stored.contains(it.key()))
            it.value() = QJsonValue(QJsonValue::Null);
    return out;
}

edit::Fields account_fields(bool exchange)
{
    // Passwords are never shown, also not in the question.
    const auto hidden = [](const QJsonValue& v) {
        // The mask has a fixed length, so it does not tell how long the password is, just whether
        // one is set.
        return v.toString().isEmpty() ? quendal::tr("(leer)") : QStringLiteral("••••••");
    };
    edit::Fields out{{QStringLiteral("name"), quendal::tr("Name")}, {QStringLiteral("email"), quendal::tr("E-Mail")}};
    // Exchange accounts keep their login under the imap_ keys too, with labels of their own.
    if (exchange)
        out.append({{QStringLiteral("exchange_url"), quendal::tr("Exchange-Server")},
                    {QStringLiteral("imap_user"), quendal::tr("Benutzer")},
                    {QStringLiteral("imap_password"), quendal::tr("Passwort"), hidden},
                    {QStringLiteral("sync_calendars"), quendal::tr("Kalender synchronisieren")}});
    out.append({{QStringLiteral("smtp_server"), quendal::tr("SMTP-Server")},
                {QStringLiteral("smtp_port"), quendal::tr("SMTP-Port")},
                {QStringLiteral("smtp_user"), quendal::tr("SMTP-Benutzer")},
                {QStringLiteral("smtp_password"), quendal::tr("SMTP-Passwort"), hidden},
                {QStringLiteral("smtp_encryption"), quendal::tr("SMTP-Verschlüsselung")}});
    if (!exchange)
        out.append({{QStringLiteral("imap_server"), quendal::tr("IMAP-Server")},
                    {QStringLiteral("imap_port"), quendal::tr("IMAP-Port")},
                    {QStringLiteral("imap_user"), quendal::tr("IMAP-Benutzer")},
                    {QStringLiteral("imap_password"), quendal::tr("IMAP-Passwort"), hidden},
                    {QStringLiteral("imap_encryption"), quendal::tr("IMAP-Verschlüsselung")}});
    out.append({{QStringLiteral("is_default"), quendal::tr("Standard")},
                {QStringLiteral("visible_folders"), quendal::tr("Sichtbare Ordner")},
                {QStringLiteral("visible_to_groups"), quendal::tr("Sichtbar für Gruppen")}});
    return out;
}

// The callbacks hold copies of the id and the list path, so they can run after the caller has
// returned.
edit::Deletion account_deletion(bool practice, const QJsonValue& id)
{
    edit::Deletion deletion;
    deletion.remove = [practice, id] {
        return servcon::send_request(QByteArrayLiteral("DELETE"), account_endpoint(practice, id));
    };
    const QString list = account_list_endpoint(practice);
    if (!list.isEmpty()) // without a user id there is no list to look in: unclear
        deletion.find = [list] { return servcon::send_request("GET", list).expect(servcon::Expect::Array); };
    deletion.id = id;
    return deletion;
}

QString current_user_id()
{
    return id_text(config::user().value(QStringLiteral("id")));
}

// The text "12" becomes the number 12, while a text that is no number is returned unchanged. A
// missing id stays undefined, and inserting that into a record leaves the key out.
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
