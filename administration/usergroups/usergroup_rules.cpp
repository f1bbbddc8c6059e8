/*
 * Turns loosely shaped server JSON into the values the groups page shows: member ids, groups
 * derived from user roles, and pixel heights for rows. The functions share no state and can be
 * called in any order.
 */
#include "administration/usergroups/usergroup_rules.h"

#include "administration/users/user_admin.h"

#include <algorithm>

namespace quendal::usergroups {

QList<qint64> member_ids(const QJsonValue& members)
{
    QList<qint64> ids;
    for (const QJsonValue& m : members.toArray()) {
        const std::optional<qint64> id =
            useradmin::id_of(m.isObject() ? m.toObject().value(QStringLiteral("id")) : m);
        // An entry without a readable id is skipped and a repeat is dropped, so [7, {"id": 7}, 9]
        // gives 7 and 9.
        if (id && !ids.contains(*id))
            ids.append(*id);
    }
    return ids;
}

QJsonArray role_groups(const QJsonArray& users)
{
    if (users.isEmpty())
        return {};
    struct Def {
        const char* id;
        const char* name;
        const char* description;
    };
    const Def defs[] = {
        {"system_admin", "👑 Admin", "Administratoren"},
        {"system_arzt", "👨⚕️ Arzt", "Ärzte"},
        {"system_mfa", "🔬 MFA", "Medizinische Fachangestellte"},
        {"system_verwaltung", "📋 Verwaltung", "Verwaltungsmitarbeiter"},
    };
    // One list per entry of defs, in the same order; the numbers passed to add() index both, so
    // reordering defs alone would put members under the wrong group.
    QList<QJsonArray> members(4);
    for (const QJsonValue& v : users) {
        const QJsonObject u = v.toObject();
        const QString role = useradmin::value_text(u.value(QStringLiteral("role"))).toLower();
        const QJsonValue id = u.value(QStringLiteral("id"));
        const auto add = [&members, &id](int group) {
            // Compares the raw JSON values, so the number 7 and the string "7" count as two
            // members.
            if (!members[group].contains(id))
                members[group].append(id);
        };
        // The tests are independent, not a chain: a user with role "arzt" and is_admin set lands
        // in groups 0 and 1.
        if (role == QLatin1String("admin") || u.value(QStringLiteral("is_admin")).toBool()
            || u.value(QStringLiteral("isadmin")).toBool())
            add(0);
        if (role == QLatin1String("arzt"))
            add(1);
        if (role == QLatin1String("mfa") || role == QLatin1String("mta"))
            add(2);
        if (role == QLatin1String("verwaltung"))
            add(3);
    }
    QJsonArray groups;
    for (int i = 0; i < 4; ++i)
        groups.append(QJsonObject{{QStringLiteral("id"), QLatin1String(defs[i].id)},
                                  {QStringLiteral("name"), QString::fromUtf8(defs[i].name)},
                                  {QStringLiteral("description"), QString::fromUtf8(defs[i].description)},
                                  {QStringLiteral("members"), members[i]}});
    return groups;
}

int row_height(const QString& description)
{
    if (description.isEmpty())
        return 70;
    // 90 characters count as 3 lines and give 70 + 66 = 136; from 450 characters on, 11 lines
    // would give 312 and the cap of 300 applies.
    const int lines = int(description.toUcs4().size() / 45) + 1; // characters, not UTF-16 units
    return std::clamp(70 + lines * 22, 70, 300);
}

} // namespace quendal::usergroups
