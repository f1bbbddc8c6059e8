#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// The groups page's rules without widgets.
namespace quendal::usergroups {

// The user ids of a group's `members`: plain ids, or user records
// carrying `id`; each once, in the order given.
QList<qint64> member_ids(const QJsonValue& members);

// The four role groups ("system_admin", "system_arzt", "system_mfa",
// "system_verwaltung") computed from the users' roles; none without users.
QJsonArray role_groups(const QJsonArray& users);

// Row height for a description: 70, or 70 + (characters / 45 + 1) * 22,
// within 70 to 300.
int row_height(const QString& description);

} // namespace quendal::usergroups
