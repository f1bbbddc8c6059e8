/*
 * Turns user records, roles and login times into display text and asks the server about login
 * names and role holders. The text helpers rest on value_text(), which reduces a JSON value to a
 * string and yields an empty one for what it can't show, so missing fields need no checks of their
 * own. The server reads keep "could not be settled" apart from a real answer, through Unsettled or
 * nullopt, and their callers have to treat the two differently. A user write should be followed by
 * forget_user_lists(), since the lists are cached.
 */
#include "administration/users/user_admin.h"

#include "administration/practice_pages/practice_pages.h"
#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/process/logging.h"
#include "forms/submissions/submission_model.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace quendal::useradmin {

namespace {

const Logger& user_admin_log()
{
    static const Logger l("quendal.useradmin");
    return l;
}

} // namespace

QString value_text(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    // The cast cuts the fraction off: 12.0 and 12.7 both give "12". Booleans, null, arrays and
    // objects fall through to the empty string.
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    return {};
}

QString row_text(const QJsonObject& user)
{
    return value_text(user.value(QStringLiteral("name"))) + QStringLiteral(", ")
        + value_text(user.value(QStringLiteral("prename"))) + QLatin1Char('(')
        + value_text(user.value(QStringLiteral("username"))) + QLatin1Char(')')
        + (deactivated(user) ? deactivated_mark() : QString());
}

bool deactivated(const QJsonObject& user)
{
    // Compares with an explicit false, so a record whose is_active is missing or null counts as
    // active.
    return user.value(QStringLiteral("is_active")) == QJsonValue(false);
}

QString deactivated_mark()
{
    return quendal::tr(" – deaktiviert");
}

std::optional<qint64> id_of(const QJsonValue& id)
{
    if (id.isDouble()) {
        const double d = id.toDouble();
        // A whole number survives the round trip through qint64: 7.0 is accepted as 7, while 7.5
        // becomes 7, differs and gives nullopt.
        if (d == double(qint64(d)))
            return qint64(d);
        return std::nullopt;
    }
    if (id.isString()) {
        bool ok = false;
        const qint64 n = id.toString().trimmed().toLongLong(&ok);
        if (ok)
            return n;
    }
    return std::nullopt;
}

const QStringList& fallback_roles()
{
    static const QStringList roles{QStringLiteral("Admin"), QStringLiteral("Arzt"), QStringLiteral("MFA"),
                                   QStringLiteral("Verwaltung")};
    return roles;
}

QStringList roles_from_answer(const QByteArray& raw)
{
    QStringList roles;
    // Text that is no JSON parses to a null document, which is neither array nor object, so the
    // list stays empty and the fallback roles are returned.
    const QJsonDocument doc = QJsonDocument::fromJson(raw);
    const auto add = [&roles](const QJsonValue& v) {
        const QString text = value_text(v);
        if (!text.isEmpty())
            roles.append(text);
    };
    if (doc.isArray()) {
        for (const QJsonValue& v : doc.array())
            add(v);
    } else if (doc.isObject()) {
        // QJsonObject sorts its keys; the server's order comes from the text.
        const QJsonObject o = doc.object();
        for (const QString& key : forms::submissions::object_key_order(raw))
            add(o.value(key));
    }
    return roles.isEmpty() ? fallback_roles() : roles;
}

QString last_login_text(const QJsonValue& lastlogin)
{
    const QString last = value_text(lastlogin);
    if (last.isEmpty())
        return quendal::tr("Noch nie");
    const QStringList parts = last.split(QLatin1Char('T'));
    return practice_pages::birthday_shown(parts.value(0)) + QStringLiteral(" - ") + parts.value(1);
}

QString account_label(const QJsonObject& account, const QString& kind)
{
    QString name = value_text(account.value(QStringLiteral("name")));
    const QString email = value_text(account.value(QStringLiteral("email")));
    if (name.isEmpty())
        name = email.isEmpty() ? QStringLiteral("Unbekannt") : email;
    // The three-argument arg() fills all places in one pass, so a "%2" inside a name stays plain
    // text. Without name and email the label reads "Unbekannt () [User]".
    return QStringLiteral("%1 (%2) [%3]").arg(name, email, kind);
}

NameCheck check_name(const QString& username)
{
    const servcon::ApiReply out = servcon::send_request("GET", QStringLiteral("username/") + encode_segment(username));
    NameCheck check;
    // The server's "not found" may come as a refusal or inside an answer.
    const QJsonObject answer = out.ok ? out.object() : out.refusal.toObject();
    if (answer.contains(QStringLiteral("detail"))) {
        // Just this exact text frees the name. Another detail leaves the check Unsettled, so a
        // refused or failed lookup is not mistaken for an unused login name.
        if (answer.value(QStringLiteral("detail")).toString() == QLatin1String("User not found"))
            check.kind = NameCheck::Free;
        return check;
    }
    if (out.ok && !answer.isEmpty()) {
        check.kind = NameCheck::Taken;
        check.record = answer;
    }
    return check;
}

std::optional<QJsonArray> users_with_role(const QString& role)
{
    const servcon::ApiReply out =
        servcon::send_request("GET", QStringLiteral("usersrole/") + encode_segment(role)).expect(servcon::Expect::Array);
    // An empty array means nobody holds the role; nullopt means that nobody knows.
    if (!out.ok)
        return std::nullopt;
    return out.value.toArray();
}

void forget_user_lists()
{
    // "users" also drops "usersrole".
    servcon::invalidate_cache(QStringLiteral("users"));
}

QString answer_text(int status, const QByteArray& body)
{
    // A body that is no JSON object gives an empty object here, so the answer falls back to the
    // status code below.
    const QJsonValue detail = QJsonDocument::fromJson(body).object().value(QStringLiteral("detail"));
    if (detail.isString() && !detail.toString().isEmpty())
        return detail.toString();
    return status > 0 ? QStringLiteral("HTTP %1").arg(status) : QString();
}

QString mail_cache_dir()
{
    return QDir::homePath() + QStringLiteral("/.quendal/mail_cache");
}

std::optional<int> clear_cache_files(const QString& dir)
{
    const QDir folder(dir);
    if (!QFileInfo(dir).isDir())
        return std::nullopt;
    int deleted = 0;
    const QFileInfoList files =
        folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& f : files) {
        if (!f.fileName().endsWith(QLatin1String(".cache")))
            continue;
        // A file that can't be removed is logged and passed over, so the result may be smaller
        // than the number of cache files found.
        if (QFile::remove(f.absoluteFilePath()))
            ++deleted;
        else
            user_admin_log().warning(QStringLiteral("Cache-Datei nicht gelöscht: %1").arg(f.fileName()));
    }
    return deleted;
}

} // namespace quendal::useradmin
