#include "tools/demo_server/demo_rights.h"
#include "tools/demo_server/demo_testseam.h"
#include "tools/demo_server/demo_writeseam.h"

#include <QJsonObject>
#include <QRegularExpression>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// Writes that only administrators make: the administration group's pages
// (users, groups, permissions, patient groups, backup, server update, KBV
// exchange, import, access log) and the practice-wide settings (practice
// record and mail account, system values, fax and voicemail, online
// reception, SMS service, AI, letterhead and form branding).
const QList<QRegularExpression>& admin_writes()
{
    static const QList<QRegularExpression> rules = [] {
        QList<QRegularExpression> out;
        for (const char* p : {"admin/.*",
                              "register",
                              "userid/[^/]+",
                              "settings/usergroups(/.*)?",
                              "settings/permissions(/.*)?",
                              "settings/config/task_reminder",
                              "patient-groups(/.*)?",
                              "settings/praxis(/.*)?",
                              "settings/praxismail(/.*)?",
                              "system-settings/.*",
                              "fax/config",
                              "voicemail/greeting",
                              "settings/online-reception",
                              "proxy/sms/(activate|deactivate)",
                              "ai/settings",
                              "letterhead",
                              "forms/branding",
                              "documents/import/?",
                              "patfiles/import/?"})
            out.append(QRegularExpression(QRegularExpression::anchoredPattern(QLatin1String(p))));
        return out;
    }();
    return rules;
}

bool is_write(const QString& method)
{
    return method == QLatin1String("POST") || method == QLatin1String("PUT") || method == QLatin1String("PATCH")
           || method == QLatin1String("DELETE");
}

} // namespace

bool adminOnlyWrite(const QString& method, const QString& path)
{
    if (!is_write(method))
        return false;
    for (const QRegularExpression& r : admin_writes())
        if (r.match(path).hasMatch())
            return true;
    return false;
}

void addAccessRules(FakeServer& server, std::function<QJsonArray()> users)
{
    server.setGuard([&server, users](const RecordedRequest& req) -> std::optional<Reply> {
        // A proxy in front of the server answers before the server's rules.
        if (auto page = answerHtmlReply(server, req))
            return page;
        // A connection reset before the server handled anything.
        if (auto reset = resetReply(server, req))
            return reset;
        // A creation sent again with its key is answered as the first time.
        if (auto again = idempotentReply(server, req))
            return again;
        const QString path = req.path.mid(1);
        if (!adminOnlyWrite(req.method, path))
            return std::nullopt;
        const QString name = server.authorizedUser(req);
        if (name.isEmpty())
            return std::nullopt;
        // A practice without users is being set up: its routes decide alone.
        const QJsonArray list = users();
        if (list.isEmpty())
            return std::nullopt;
        // The role as the user list holds it now (an administrator may have changed it).
        QString role = server.userRecord(name).value(QStringLiteral("role")).toString();
        for (const QJsonValue& u : list)
            if (u.toObject().value(QStringLiteral("username")).toString() == name)
                role = u.toObject().value(QStringLiteral("role")).toString();
        if (role.toLower() == QLatin1String("admin"))
            return std::nullopt;
        return Reply::error(403, QStringLiteral("Nur Administratoren dürfen das ändern."));
    });
}

} // namespace quendal::demo
