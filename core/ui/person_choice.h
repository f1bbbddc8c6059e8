#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>

class QComboBox;
class QListWidget;
class QWidget;

// Choices of a person (owner, doctor, assignee, recipient). New entries offer
// only active users; an edited entry keeps the person it names, also one who
// was deactivated or is missing from the user list: that person is added to
// the choice with a marked text and stays selected until somebody picks
// another, so a save without a change never hands the entry to someone else.
namespace quendal::people {

using Label = std::function<QString(const QJsonObject&)>;

// The user record says is_active false (a missing value counts as active).
bool is_inactive(const QJsonObject& user);
// The users of `users` that are not inactive, in their order.
QJsonArray active(const QJsonArray& users);

// "<shown> (inaktiv)".
QString mark_inactive(const QString& shown);
// A person the lists do not know: "<shown> (unbekannt)".
QString mark_unknown(const QString& shown);

// Whether two stored values name the same person: ids compare as text, so
// 7, 7.0 and "7" are one.
bool same(const QJsonValue& a, const QJsonValue& b);

// The text for `stored` (the value of `key` in a user record: a user name or
// an id): its record in `all_users` through `label` (the stored text when that
// is empty), marked when inactive; else `unknown_shown` (the stored text when
// empty) marked unknown.
QString stored_label(const QJsonValue& stored, const QJsonArray& all_users, const Label& label,
                     const QString& key = QStringLiteral("username"), const QString& unknown_shown = {});

// Selects `stored` in a choice whose item data are the users' `key` values.
// When the choice does not offer it, it is appended with stored_label's text
// and `stored` itself as data, so the value read back is the one stored. An
// empty stored value (null, missing, "") changes nothing. Returns the
// selected index, -1 for an empty value.
int keep_owner(QComboBox* choice, const QJsonValue& stored, const QJsonArray& all_users, const Label& label,
               const QString& key = QStringLiteral("username"), const QString& unknown_shown = {});

// Whether the person chosen in `choice` may be given new work: one the
// choice offers, not a kept owner who left or whom the user list does not
// know. False when nobody is chosen.
bool assignable(const QComboBox* choice);
// For a new assignment (work handed to the person chosen): true when
// assignable; else says so on `parent` ("<shown> ist nicht mehr aktiv. "
// followed by `ask`, which names where to choose an active person) and
// returns false.
bool check_assignable(QWidget* parent, const QComboBox* choice, const QString& ask);

// The multiple choice of check rows (the id in `role`): ticks every stored
// id; one without a row gets a ticked row of its own, its text from
// `missing`, so a save keeps it unless somebody unticks it.
void keep_ticked(QListWidget* list, const QJsonArray& stored, int role,
                 const std::function<QString(const QJsonValue&)>& missing);

} // namespace quendal::people
