#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

// The user administration's rules and server reads, without widgets. The
// reads block and belong on a worker.
namespace quendal::useradmin {

// "<name>, <prename>(<username>)", as the user list shows a user, with
// deactivated_mark() after it for a deactivated one.
QString row_text(const QJsonObject& user);
// A user whose login is switched off (`is_active` false).
bool deactivated(const QJsonObject& user);
// " – deaktiviert": what follows a deactivated user's name in a list.
QString deactivated_mark();
// A JSON id as an integer; nullopt when it is none.
std::optional<qint64> id_of(const QJsonValue& id);
// Text of a JSON value: strings as they are, numbers without a fraction.
QString value_text(const QJsonValue& v);

// "Admin", "Arzt", "MFA", "Verwaltung": offered when the server's list
// cannot be read.
const QStringList& fallback_roles();
// The roles of an answer of "roles/": a list's entries, or an object's
// values in the order written; the fallback roles when it holds none.
QStringList roles_from_answer(const QByteArray& raw);

// "20.01.2025 - 07:45:00" for "2025-01-20T07:45:00"; "Noch nie" without one.
QString last_login_text(const QJsonValue& lastlogin);
// The reminder choice's label of a mail account; kind "User" or "Praxis".
QString account_label(const QJsonObject& account, const QString& kind);

// What GET "username/<name>" says about a login name.
struct NameCheck {
    enum Kind { Free, Taken, Unsettled } kind = Unsettled;
    QJsonObject record; // when taken
};
NameCheck check_name(const QString& username);

// The users holding a role, read past the response cache (a stale list
// would let the last administrator go); nullopt when unreadable.
std::optional<QJsonArray> users_with_role(const QString& role);

// Drops the cached user and role lists after every user write.
void forget_user_lists();

// The server's reason of a failed answer: its `detail`, else "HTTP <code>",
// else empty.
QString answer_text(int status, const QByteArray& body);

// Deletes every file ending in ".cache" directly in `dir` (other files stay).
// nullopt when the folder does not exist; otherwise the number deleted.
std::optional<int> clear_cache_files(const QString& dir);
// "~/.quendal/mail_cache": the e-mail client's cache folder.
QString mail_cache_dir();

} // namespace quendal::useradmin
