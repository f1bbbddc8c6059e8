/*
 * Answers the routes for users, roles, role permissions, user groups and the task-reminder account
 * from data held in memory. Users stay outside: a handler fetches the whole list through the
 * hooks, changes its copy and hands it back. Role trees, groups and the reminder live in one state
 * object that the handlers share and guard with its mutex, and keepState gets a pair of functions
 * to save and load it. A write first checks that the caller is an administrator, then its target
 * and body, and touches stored data last, so a refused request leaves that data as it was.
 */
#include "tools/demo_server/demo_useradmin.h"
#include "tools/demo_server/demo_store.h"
#include "tools/demo_server/demo_versions.h"

#include <QJsonObject>
#include <QMutex>
#include <QRandomGenerator>
#include <QStringList>

#include <memory>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// The keys of role_trees decide which roles have permissions to edit: a PUT for a role without a
// key here is answered 404. Handlers take the mutex before they read or write any field.
struct DemoUseradminAdminState {
    QMutex mutex;
    QJsonObject role_trees{{QStringLiteral("arzt"), QJsonObject()},
                           {QStringLiteral("mfa"), QJsonObject()},
                           {QStringLiteral("verwaltung"), QJsonObject()}};
    // The seeded group has id 1, which is why next_group starts at 2. Members are user ids as JSON
    // numbers, the form is_id_list asks for.
    QJsonArray groups{QJsonObject{{QStringLiteral("id"), 1},
                                  {QStringLiteral("name"), QStringLiteral("Labor-Team")},
                                  {QStringLiteral("description"), QStringLiteral("Blutabnahmen und Laborbefunde")},
                                  {QStringLiteral("members"), QJsonArray{4}},
                                  {QStringLiteral("permissions"), QJsonObject()},
                                  {QStringLiteral("is_role_group"), false}}};
    // Handlers only count this up, so deleting a group does not free its id for the next one.
    int next_group = 2;
    // Either null (the default of a QJsonValue) or an object with just an id, because handlers and
    // the load function store what account_ref returns.
    QJsonValue reminder;
};

// Gives ids and text fields one text form, so that a numeric id can be compared with the digits
// captured from a path. Null, a missing value and a bool come out as an empty string.
QString demo_useradmin_text_of(const QJsonValue& v)
{
    // JSON numbers are doubles. Going through qint64 keeps a long id in plain digits: 1234567
    // stays "1234567", where QString::number of the double would give "1.23457e+06".
    return v.isDouble() ? QString::number(qint64(v.toDouble())) : v.toString();
}

// A mail account as the reminder setting names it: {"id": …}, or null.
QJsonValue account_ref(const QJsonValue& v)
{
    // Accepts the account object as well as a bare id: {"id": 5, "name": "x"} and 5 both end as
    // {"id": 5}. An object without an id yields an undefined value here, which the next test turns
    // into null.
    const QJsonValue id = v.isObject() ? v.toObject().value(QStringLiteral("id")) : v;
    if (!(id.isDouble() || (id.isString() && !id.toString().isEmpty())))
        return QJsonValue(QJsonValue::Null);
    return QJsonObject{{QStringLiteral("id"), id}};
}

// The text fields register copies from its body. Each goes through demo_useradmin_text_of, so a
// new record has all eight, with an empty string for those not sent.
const QStringList kUserKeys{QStringLiteral("title"), QStringLiteral("prename"), QStringLiteral("name"),
                            QStringLiteral("email"), QStringLiteral("phone"),   QStringLiteral("mobil"),
                            QStringLiteral("fax"),   QStringLiteral("role")};

// Ignores the case of the role just as is_admin does, so both agree on who is an administrator.
int count_admins(const QJsonArray& users)
{
    int n = 0;
    for (const QJsonValue& u : users)
        if (u.toObject().value(QStringLiteral("role")).toString().toLower() == QLatin1String("admin"))
            ++n;
    return n;
}

// An empty array passes and so empties a group. [4, 7] passes and ["4"] does not; whether a user
// with such an id exists is not checked.
bool is_id_list(const QJsonValue& v)
{
    if (!v.isArray())
        return false;
    for (const QJsonValue& m : v.toArray())
        if (!m.isDouble())
            return false;
    return true;
}

} // namespace

void addUserAdminRoutes(FakeServer& server, UserAdminDemoHooks hooks)
{
    // The handlers run after this function has returned. Each one captures its own copy of the
    // pointer, which keeps the state alive as long as a handler exists.
    auto state = std::make_shared<DemoUseradminAdminState>();
    keepState(
        server, QStringLiteral("user_administration"),
        [state]() -> QJsonValue {
            // Save and load both lock for themselves, and a QMutex is not recursive, so neither
            // may be called by code that already holds this mutex.
            QMutexLocker lock(&state->mutex);
            return QJsonObject{{"role_trees", state->role_trees},
                               {"groups", state->groups},
                               {"next_group", state->next_group},
                               {"reminder", state->reminder}};
        },
        [state](const QJsonValue& v) {
            QMutexLocker lock(&state->mutex);
            // Trees and groups are replaced, not merged: a kept value without them leaves both
            // empty. The counter differs and keeps its present value when none was kept.
            state->role_trees = v["role_trees"].toObject();
            state->groups = v["groups"].toArray();
            state->next_group = v["next_group"].toInt(state->next_group);
            state->reminder = account_ref(v["reminder"]);
        });
    const QString GET = QStringLiteral("GET"), POST = QStringLiteral("POST"), PUT = QStringLiteral("PUT"),
                  PATCH = QStringLiteral("PATCH"), DEL = QStringLiteral("DELETE");
    // Finds the caller's record by username in the current list, on each request, so a changed
    // role counts from the next request on. A name without a record gives an empty object, whose
    // empty role fails is_admin. The hooks are called without a test here and below, so both must
    // be set.
    const auto caller = [&server, hooks](const RecordedRequest& req) {
        const QString name = server.authorizedUser(req);
        for (const QJsonValue& u : hooks.users())
            if (u.toObject().value(QStringLiteral("username")).toString() == name)
                return u.toObject();
        return QJsonObject();
    };
    const auto is_admin = [caller](const RecordedRequest& req) {
        return caller(req).value(QStringLiteral("role")).toString().toLower() == QLatin1String("admin");
    };
    const Reply forbidden = Reply::error(403, QStringLiteral("Nur Administratoren"));
    const Reply invalid = Reply::error(422, QStringLiteral("Invalid body"));

    // This list is longer than role_trees: "admin" and "helfer" are roles a user can have, but no
    // permission tree is seeded for them.
    server.on(GET, QStringLiteral("roles/"), Reply::json(QJsonArray{QStringLiteral("admin"), QStringLiteral("arzt"),
                                                                    QStringLiteral("mfa"), QStringLiteral("verwaltung"),
                                                                    QStringLiteral("helfer")}))
        .requireAuth();

    // Creates the user in two places: the record goes into the hooks' list, the login into the
    // server. The password is handed to addUser separately and is part of neither the record nor
    // the reply.
    server.on(POST, QStringLiteral("register"), [&server, hooks, is_admin, forbidden, invalid](const RecordedRequest& req) {
              if (!is_admin(req))
                  return forbidden;
              const QJsonObject body = req.jsonObject();
              const QString username = body.value(QStringLiteral("username")).toString().trimmed();
              const QString password = body.value(QStringLiteral("password")).toString();
              // The name was trimmed above, so one of blanks alone counts as empty.
              if (!req.jsonValid || username.isEmpty() || username.contains(QLatin1Char('/')))
                  return invalid;
              if (password.isEmpty())
                  return Reply::error(422, QStringLiteral("Ein neuer Nutzer braucht ein Passwort."));
              QJsonArray users = hooks.users();
              // The new id is the highest one in use plus one: ids 1 and 4 give 5, an empty list
              // gives 1. The same loop looks for the name, compared with case, and leaves with 409
              // before anything is stored.
              int id = 0;
              for (const QJsonValue& u : users) {
                  if (u.toObject().value(QStringLiteral("username")).toString() == username)
                      return Reply::error(409, QStringLiteral("Username wird bereits verwendet"));
                  id = qMax(id, u.toObject().value(QStringLiteral("id")).toInt());
              }
              // An empty or missing birthday becomes null instead of an empty string. A "number"
              // that is not a JSON number becomes 0.
              QJsonObject record{{QStringLiteral("id"), id + 1},
                                 {QStringLiteral("username"), username},
                                 {QStringLiteral("birthday"), body.value(QStringLiteral("birthday")).toString().isEmpty()
                                                                  ? QJsonValue()
                                                                  : body.value(QStringLiteral("birthday"))},
                                 {QStringLiteral("number"), body.value(QStringLiteral("number")).toInt()},
                                 {QStringLiteral("logins"), 0},
                                 {QStringLiteral("lastlogin"), QJsonValue()}};
              for (const QString& key : kUserKeys)
                  record.insert(key, demo_useradmin_text_of(body.value(key)));
              // The record is in the list before the login exists, so the new user's first request
              // already finds its role through caller.
              users.append(record);
              hooks.set_users(users);
              server.addUser(username, password, record);
              return Reply::json(record, 201);
          })
        .requireAuth();

    server.onRegex(DEL, QStringLiteral("userid/([0-9]+)"), [&server, hooks, caller, is_admin, forbidden](const RecordedRequest& req) {
              if (!is_admin(req))
                  return forbidden;
              // Ids are compared as text, so the path must spell them as they print: "7" finds
              // user 7, "007" ends in the 404 below.
              QJsonArray users = hooks.users();
              for (qsizetype i = 0; i < users.size(); ++i) {
                  const QJsonObject u = users.at(i).toObject();
                  if (demo_useradmin_text_of(u.value(QStringLiteral("id"))) != req.captures.value(0))
                      continue;
                  // Compares ids, not names. The check comes before the list is changed, so a
                  // refusal keeps both the record and the login.
                  if (demo_useradmin_text_of(caller(req).value(QStringLiteral("id"))) == req.captures.value(0))
                      return Reply::error(409, QStringLiteral("Sie können sich nicht selbst löschen."));
                  if (u.value(QStringLiteral("role")).toString().toLower() == QLatin1String("admin") && count_admins(users) == 1)
                      return Reply::error(409, QStringLiteral("Der letzte Administrator kann nicht gelöscht werden."));
                  // Removing shifts the later entries, which does no harm because the handler
                  // returns without another turn of the loop.
                  users.removeAt(i);
                  hooks.set_users(users);
                  // The fake keeps no way to drop a login: an unknown password ends it.
                  server.addUser(u.value(QStringLiteral("username")).toString(),
                                 QString::number(QRandomGenerator::system()->generate64(), 36), u);
                  return Reply::json(QJsonObject{{QStringLiteral("detail"), QStringLiteral("Nutzer gelöscht")}});
              }
              return Reply::error(404, QStringLiteral("User not found"));
          })
        .requireAuth();

    // The task-reminder account is named by its id: a value sent or kept
    // whole (an older client sent the account with its password) is stored
    // as its id alone. Only administrators read or change it.
    server.on(GET, QStringLiteral("settings/config/task_reminder"), [state, is_admin, forbidden](const RecordedRequest& req) {
              if (!is_admin(req))
                  return forbidden;
              QMutexLocker lock(&state->mutex);
              return versioned(QJsonObject{{QStringLiteral("task_reminder_email_account"), account_ref(state->reminder)}});
          })
        .requireAuth();
    // POST and PATCH share one handler: with a single field, replacing and patching come to the
    // same.
    for (const QString& method : {POST, PATCH})
        server.on(method, QStringLiteral("settings/config/task_reminder"), [state, is_admin, forbidden, invalid](const RecordedRequest& req) {
                  if (!is_admin(req))
                      return forbidden;
                  const QJsonValue account = req.jsonObject().value(QStringLiteral("task_reminder_email_account"));
                  // An explicit null clears the account. A missing key is undefined, not null, and
                  // is refused, as is a bare string; a text id has to come inside an object.
                  if (!req.jsonValid || !(account.isObject() || account.isNull() || account.isDouble()))
                      return invalid;
                  // The lock covers both the stale check and the store, so no other write can slip
                  // in between them.
                  QMutexLocker lock(&state->mutex);
                  // Built just like the answer of the GET above, so the write is checked against
                  // the same object a reader was given.
                  const QJsonObject current{{QStringLiteral("task_reminder_email_account"), account_ref(state->reminder)}};
                  if (const auto stale = staleWrite(req, current))
                      return *stale;
                  state->reminder = account_ref(account);
                  const QJsonObject stored{{QStringLiteral("task_reminder_email_account"), state->reminder}};
                  return versioned(stored);
              })
            .requireAuth();

    server.on(GET, QStringLiteral("settings/permissions/roles"), [state](const RecordedRequest&) {
              QMutexLocker lock(&state->mutex);
              return Reply::json(QJsonObject{{QStringLiteral("roles"), state->role_trees}});
          })
        .requireAuth();
    server.onRegex(PUT, QStringLiteral("settings/permissions/roles/([a-z]+)"), [state, is_admin, forbidden, invalid](const RecordedRequest& req) {
              if (!is_admin(req))
                  return forbidden;
              const QJsonValue tree = req.jsonObject().value(QStringLiteral("permissions"));
              QMutexLocker lock(&state->mutex);
              // The role is checked before the body, so an unknown role is answered 404 even when
              // the permissions are malformed.
              if (!state->role_trees.contains(req.captures.value(0)))
                  return Reply::error(404, QStringLiteral("Unbekannte Rolle"));
              if (!tree.isObject())
                  return invalid;
              // The sent tree takes the place of the old one as a whole; branches left out are
              // gone.
              state->role_trees.insert(req.captures.value(0), tree);
              return Reply::json(QJsonObject{{QStringLiteral("permissions"), tree}});
          })
        .requireAuth();

    server.on(GET, QStringLiteral("settings/usergroups/"), [state](const RecordedRequest&) {
              QMutexLocker lock(&state->mutex);
              return Reply::json(state->groups);
          })
        .requireAuth();
    // Copies the known fields of a body into a group, for create and edit alike. Keys that are
    // absent leave the group's value alone, and others, such as "id" or "is_role_group", are
    // ignored. It may fail halfway: with {"name": "X", "members": "4"} the name is already set
    // when 422 is returned. Callers therefore pass a copy and store it only when nothing is
    // returned.
    const auto apply = [invalid](QJsonObject& group, const QJsonObject& body) -> std::optional<Reply> {
        for (const char* key : {"name", "description"}) {
            if (!body.contains(QLatin1String(key)))
                continue;
            if (!body.value(QLatin1String(key)).isString())
                return invalid;
            group.insert(QLatin1String(key), body.value(QLatin1String(key)));
        }
        if (body.contains(QStringLiteral("members"))) {
            if (!is_id_list(body.value(QStringLiteral("members"))))
                return invalid;
            group.insert(QStringLiteral("members"), body.value(QStringLiteral("members")));
        }
        if (body.contains(QStringLiteral("permissions"))) {
            if (!body.value(QStringLiteral("permissions")).isObject())
                return invalid;
            group.insert(QStringLiteral("permissions"), body.value(QStringLiteral("permissions")));
        }
        return std::nullopt;
    };
    server.on(POST, QStringLiteral("settings/usergroups"), [state, is_admin, forbidden, invalid, apply](const RecordedRequest& req) {
              if (!is_admin(req))
                  return forbidden;
              // The name is required here because apply takes it as optional. An empty string is
              // accepted.
              if (!req.jsonValid || !req.json.isObject() || !req.jsonObject().value(QStringLiteral("name")).isString())
                  return invalid;
              QMutexLocker lock(&state->mutex);
              // Defaults for what the body may leave out. "name" has none, since the check above
              // makes sure that apply sets it.
              QJsonObject group{{QStringLiteral("id"), state->next_group},
                                {QStringLiteral("description"), QString()},
                                {QStringLiteral("members"), QJsonArray()},
                                {QStringLiteral("permissions"), QJsonObject()},
                                {QStringLiteral("is_role_group"), false}};
              if (const std::optional<Reply> refused = apply(group, req.jsonObject()))
                  return *refused;
              // Counted up after apply has accepted the body, so a refused request uses up no id.
              ++state->next_group;
              state->groups.append(group);
              return Reply::json(group, 201);
          })
        .requireAuth();
    server.onRegex(PATCH, QStringLiteral("settings/usergroups/([0-9]+)"), [state, is_admin, forbidden, invalid, apply](const RecordedRequest& req) {
              if (!is_admin(req))
                  return forbidden;
              if (!req.jsonValid || !req.json.isObject())
                  return invalid;
              QMutexLocker lock(&state->mutex);
              for (qsizetype i = 0; i < state->groups.size(); ++i) {
                  // A copy of the stored group. Changes reach the state through replace below, so
                  // a refusal in between leaves the stored group untouched.
                  QJsonObject group = state->groups.at(i).toObject();
                  if (demo_useradmin_text_of(group.value(QStringLiteral("id"))) != req.captures.value(0))
                      continue;
                  if (const std::optional<Reply> refused = apply(group, req.jsonObject()))
                      return *refused;
                  state->groups.replace(i, group);
                  return Reply::json(group);
              }
              return Reply::error(404, QStringLiteral("Gruppe nicht gefunden"));
          })
        .requireAuth();
    server.onRegex(DEL, QStringLiteral("settings/usergroups/([0-9]+)"), [state, is_admin, forbidden](const RecordedRequest& req) {
              if (!is_admin(req))
                  return forbidden;
              // Search and removal happen under one lock, which keeps the index valid. A second
              // DELETE of the same id finds nothing and is answered 404.
              QMutexLocker lock(&state->mutex);
              for (qsizetype i = 0; i < state->groups.size(); ++i) {
                  if (demo_useradmin_text_of(state->groups.at(i).toObject().value(QStringLiteral("id"))) == req.captures.value(0)) {
                      state->groups.removeAt(i);
                      return Reply::empty(204);
                  }
              }
              return Reply::error(404, QStringLiteral("Gruppe nicht gefunden"));
          })
        .requireAuth();
}

} // namespace quendal::demo
