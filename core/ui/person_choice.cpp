/*
 * Keeps a stored person visible in a choice that offers only some users, and stops work from being
 * given to one who is inactive or unknown. keep_owner selects or adds the stored person and marks
 * the item with kKeptRole; assignable and check_assignable read that mark later. keep_ticked does
 * the same for lists with several ticks, without a mark. Persons are matched by same() throughout.
 */
#include "core/ui/person_choice.h"

#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"

#include <QComboBox>
#include <QListWidget>

namespace quendal::people {

namespace {

bool empty_value(const QJsonValue& v)
{
    return v.isNull() || v.isUndefined() || json_text(v).trimmed().isEmpty();
}

// On an item keep_owner added: why it is not offered.
constexpr int kKeptRole = Qt::UserRole + 0x4b65;
// Offered must stay 0: an ordinary item has no kKeptRole data, which toInt() reads as 0, and so
// counts as assignable.
enum Kept { Offered = 0, Inactive = 1, Unknown = 2 };

Kept kept_kind(const QJsonValue& stored, const QJsonArray& all_users, const QString& key)
{
    for (const QJsonValue& v : all_users)
        if (same(stored, v.toObject().value(key)))
            return is_inactive(v.toObject()) ? Inactive : Offered;
    return Unknown;
}

} // namespace

bool is_inactive(const QJsonObject& user)
{
    // Only a literal false counts. A user whose is_active is missing or null is treated as active.
    return user.value(QStringLiteral("is_active")) == QJsonValue(false);
}

QJsonArray active(const QJsonArray& users)
{
    QJsonArray out;
    for (const QJsonValue& v : users)
        if (v.isObject() && !is_inactive(v.toObject()))
            out.append(v);
    return out;
}

QString mark_inactive(const QString& shown)
{
    return quendal::tr("%1 (inaktiv)").arg(shown);
}

QString mark_unknown(const QString& shown)
{
    return quendal::tr("%1 (unbekannt)").arg(shown);
}

bool same(const QJsonValue& a, const QJsonValue& b)
{
    // Compares the trimmed text of both values, not their JSON types. An empty value matches
    // nothing, not even another empty one, so users lacking the key are never taken for the stored
    // person.
    return !empty_value(a) && json_text(a).trimmed() == json_text(b).trimmed();
}

QString stored_label(const QJsonValue& stored, const QJsonArray& all_users, const Label& label, const QString& key,
                     const QString& unknown_shown)
{
    const QString text = json_text(stored).trimmed();
    for (const QJsonValue& v : all_users) {
        const QJsonObject u = v.toObject();
        if (!same(stored, u.value(key)))
            continue;
        QString shown = label ? label(u) : QString();
        // A missing label function or a blank name falls back to the stored value, so the entry
        // never shows a mark alone.
        if (shown.trimmed().isEmpty())
            shown = text;
        return is_inactive(u) ? mark_inactive(shown) : shown;
    }
    return mark_unknown(unknown_shown.trimmed().isEmpty() ? text : unknown_shown.trimmed());
}

// Returns the selected index, or -1 with the selection untouched when nothing is stored. all_users
// must include the inactive users, or they would be shown as unknown.
int keep_owner(QComboBox* choice, const QJsonValue& stored, const QJsonArray& all_users, const Label& label,
               const QString& key, const QString& unknown_shown)
{
    if (!choice || empty_value(stored))
        return -1;
    int index = -1;
    for (int i = 0; i < choice->count() && index < 0; ++i)
        if (same(stored, QJsonValue::fromVariant(choice->itemData(i))))
            index = i;
    if (index < 0) {
        // The stored value is kept as the item's data, so saving without a new choice gives back
        // the same person.
        choice->addItem(stored_label(stored, all_users, label, key, unknown_shown), stored.toVariant());
        index = choice->count() - 1;
        const Kept kind = kept_kind(stored, all_users, key);
        // Kept for display; a person the lists know as active can still take work.
        if (kind != Offered)
            choice->setItemData(index, int(kind), kKeptRole);
    }
    choice->setCurrentIndex(index);
    return index;
}

bool assignable(const QComboBox* choice)
{
    return choice && choice->currentIndex() >= 0 && choice->currentData(kKeptRole).toInt() == Offered;
}

bool check_assignable(QWidget* parent, const QComboBox* choice, const QString& ask)
{
    if (assignable(choice))
        return true;
    QString text = ask;
    // With nothing selected there is no name to explain, and the message is ask alone.
    if (choice && choice->currentIndex() >= 0) {
        const bool unknown = choice->currentData(kKeptRole).toInt() == Unknown;
        // The name without its mark.
        QString name = choice->currentText();
        // Marking an empty name yields just the suffix, so "X (inaktiv)" loses " (inaktiv)" and
        // leaves "X" in whatever language is set.
        const QString mark = unknown ? mark_unknown(QString()) : mark_inactive(QString());
        if (name.endsWith(mark))
            name.chop(mark.size());
        // The name is filled in before ask is appended, so a "{0}" within ask stays as it is.
        text = (unknown ? quendal::tr("{0} ist in der Benutzerliste nicht bekannt. ")
                        : quendal::tr("{0} ist nicht mehr aktiv. "))
                   .replace(QStringLiteral("{0}"), name)
            + ask;
    }
    msg::warning(parent, text, quendal::tr("Zuweisung"));
    return false;
}

// Only adds ticks: rows not in stored keep their state, so earlier ticks must be cleared by the
// caller.
void keep_ticked(QListWidget* list, const QJsonArray& stored, int role,
                 const std::function<QString(const QJsonValue&)>& missing)
{
    if (!list)
        return;
    for (const QJsonValue& id : stored) {
        if (empty_value(id))
            continue;
        bool found = false;
        // No early exit, so every row with this id is ticked. A row added below is found here if
        // the same id comes again, which prevents a second one.
        for (int i = 0; i < list->count(); ++i)
            if (same(id, QJsonValue::fromVariant(list->item(i)->data(role)))) {
                list->item(i)->setCheckState(Qt::Checked);
                found = true;
            }
        if (found)
            continue;
        auto* item = new QListWidgetItem(missing ? missing(id) : mark_unknown(json_text(id)), list);
        // The user can untick the added row but not select it.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
        item->setData(role, id.toVariant());
    }
}

} // namespace quendal::people
