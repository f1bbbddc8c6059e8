#pragma once

#include "core/net/servcon.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// The account records on the practice server, through the request layer
// (GUI thread, 10 s each).
namespace quendal::mailsettings {

// The list endpoints, kept 120 s by the request layer.
QString personal_list_endpoint(const QString& user_id); // "settings/usermail/user/<id>"
// "settings/usermail/" or "settings/praxismail/", with the id for a record.
QString account_endpoint(bool practice, const QJsonValue& id = {});

// The listed accounts (a list), or the failed read. The personal list is
// empty without a user id.
servcon::ApiReply personal_accounts(const QString& user_id);
servcon::ApiReply practice_accounts();
// The user groups with `name` and `member_count`; nothing when they cannot
// be read.
std::optional<QJsonArray> user_groups();

// Drops the kept list answer of the page, so the next read shows the new state.
void drop_kept_list(bool practice);

// PATCH for a record with `id`, else POST. Empty on success; else the
// answer's text (a page that is not the server's answer: that it was
// unexpected), or "Keine Antwort" when no answer came.
QString save_account(bool practice, const QJsonValue& id, const QJsonObject& record);
QString delete_account(bool practice, const QJsonValue& id);

// The logged-in user's id as text, empty when none is known.
QString current_user_id();
// The same as the record wants it: a number when it is one.
QJsonValue current_user_id_value();

} // namespace quendal::mailsettings
