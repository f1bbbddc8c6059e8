#pragma once

#include "core/edit/delete_once.h"
#include "core/edit/record_edit.h"
#include "core/net/servcon.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// The account records on the practice server, through the request layer
// (10 s each). A new account is made through AccountCreation.
namespace quendal::mailsettings {

// The list endpoints, kept 120 s by the request layer.
QString personal_list_endpoint(const QString& user_id); // "settings/usermail/user/<id>"
// "settings/usermail/" or "settings/praxismail/", with the id for a record.
QString account_endpoint(bool practice, const QJsonValue& id = {});
// The list a page shows: the logged-in user's accounts (empty without a user
// id) or "settings/praxismail/all".
QString account_list_endpoint(bool practice);

// The listed accounts (a list), or the failed read. The personal list is
// empty without a user id.
servcon::ApiReply personal_accounts(const QString& user_id);
servcon::ApiReply practice_accounts();
// The user groups with `name` and `member_count`; nothing when they cannot
// be read.
std::optional<QJsonArray> user_groups();

// Drops the kept list answer of the page, so the next read shows the new state.
void drop_kept_list(bool practice);

// The answer's text (a page that is not the server's answer: that it was
// unexpected), or "Keine Antwort" when no answer came; empty on success.
QString reply_text(const servcon::ApiReply& reply);
// An edited account through the save helper: read again from its list,
// PATCH of what changed.
edit::Route account_route(bool practice, const QJsonValue& id);
// What the dialog shows, as the save helper compares with: a value the
// record does not hold yet (a default the dialog fills in) counts as a
// change, so the first save stores it.
QJsonObject opened_values(const QJsonObject& stored, const QJsonObject& shown);
// The fields of the account dialogs in their order; passwords are hidden.
edit::Fields account_fields(bool exchange);
// The DELETE of an account for the delete helper; without answer it is
// looked for in the page's list, read past the kept answer.
edit::Deletion account_deletion(bool practice, const QJsonValue& id);

// The logged-in user's id as text, empty when none is known.
QString current_user_id();
// The same as the record wants it: a number when it is one.
QJsonValue current_user_id_value();

} // namespace quendal::mailsettings
