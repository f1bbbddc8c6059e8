#pragma once

#include "core/fileutil.h"
#include "core/i18n/i18n.h"

#include <QComboBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace quendal::booking {

// Entries keep their owner when edited: the appointment and absence dialogs
// list only active users, so an owner who was deactivated or is missing
// from the user list is added to the choice with a marked text and stays
// selected until somebody picks another.

// The user record says is_active false (a missing value counts as active).
inline bool is_inactive(const QJsonObject& user)
{
    return user.value(QStringLiteral("is_active")) == QJsonValue(false);
}

// "<shown> (inaktiv)".
inline QString mark_inactive(const QString& shown)
{
    return quendal::tr("%1 (inaktiv)").arg(shown);
}

// A user name or id the lists do not know: "<stored> (unbekannt)".
inline QString mark_unknown(const QString& stored)
{
    return quendal::tr("%1 (unbekannt)").arg(stored);
}

// Selects `owner` (a user name; the choice's item data are user names). When
// the choice does not offer it, it is appended first: shown by `label` from
// its record in `all_users` (marked when inactive), else by its name marked
// unknown. An empty owner changes nothing. Returns the selected index, -1
// for an empty owner.
inline int keep_owner(QComboBox* choice, const QString& owner, const QJsonArray& all_users,
                      const std::function<QString(const QJsonObject&)>& label)
{
    if (!choice || owner.isEmpty())
        return -1;
    int index = choice->findData(owner);
    if (index < 0) {
        QString shown = mark_unknown(owner);
        for (const QJsonValue& v : all_users) {
            const QJsonObject u = v.toObject();
            if (json_text(u.value(QStringLiteral("username"))) != owner)
                continue;
            shown = label(u);
            if (shown.isEmpty())
                shown = owner;
            if (is_inactive(u))
                shown = mark_inactive(shown);
            break;
        }
        choice->addItem(shown, owner);
        index = choice->count() - 1;
    }
    choice->setCurrentIndex(index);
    return index;
}

} // namespace quendal::booking
