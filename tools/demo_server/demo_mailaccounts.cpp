/*
 * Serves personal and practice mail accounts, and the user groups with their member counts. Two
 * built-in accounts are not stored but composed on request from environment variables, with saved
 * changes laid over them; the others live in two lists that share one id counter. Lists, counter,
 * changes and deletion flags form one state behind a mutex, which keepState saves and restores.
 * Creating, patching and deleting go through two shared lambdas, where a flag chooses between the
 * practice list, open to administrators, and the personal one. User records are fetched through a
 * callback on each request, so role changes take effect at once.
 */
#include "tools/demo_server/demo_mailaccounts.h"
#include "tools/demo_server/demo_store.h"

#include <QJsonObject>
#include <QMutex>

#include <memory>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// 1 is the demo mailbox's account, 2 its Exchange account.
constexpr int kExchangeAccountId = 2;

// One mutex covers all fields. The helpers that compose the built-in accounts read this state
// without locking, so their callers must hold the mutex.
struct AccountState {
    QMutex mutex;
    QJsonArray personal, practice;
    // Ids 1 and 2 belong to the built-in accounts, so stored records start at 3. Both lists draw
    // from this counter, and no id is given to a personal and a practice account alike.
    int next_id = kExchangeAccountId + 1;
    // What the pages changed of the mailbox's account.
    QJsonObject mailbox_changes;
    // The account comes from the environment and cannot be removed there, so its deletion is
    // remembered as a flag.
    bool mailbox_deleted = false;
    QJsonObject exchange_changes; // the same of the Exchange account
    bool exchange_deleted = false;
};

// The account of the demo's mailbox, read when asked for, so a mailbox
// started later (or stopped) shows at once; every user sees it.
QJsonObject mailbox_account(const AccountState& state)
{
    // An unset variable or one that is no number yields 0, which the check below treats as a
    // mailbox that is not running.
    const int port = qEnvironmentVariableIntValue("QUENDAL_DEMO_IMAP_PORT");
    const int smtp = qEnvironmentVariableIntValue("QUENDAL_DEMO_SMTP_PORT");
    // The empty object means "no such account"; callers test isEmpty() before they list or patch
    // it.
    if (port <= 0 || state.mailbox_deleted)
        return {};
    QJsonObject a{{QStringLiteral("id"), 1},
                  {QStringLiteral("name"), QStringLiteral("Praxis-Postfach")},
                  {QStringLiteral("email"), QStringLiteral("praxis@demo-praxis.example")},
                  {QStringLiteral("server_type"), QStringLiteral("imap")},
                  {QStringLiteral("imap_server"), QStringLiteral("127.0.0.1")},
                  {QStringLiteral("imap_port"), port},
                  {QStringLiteral("imap_encryption"), QStringLiteral("tls")},
                  {QStringLiteral("imap_user"), qEnvironmentVariable("QUENDAL_DEMO_IMAP_USER")},
                  {QStringLiteral("imap_password"), qEnvironmentVariable("QUENDAL_DEMO_IMAP_PASSWORD")},
                  {QStringLiteral("smtp_server"), QStringLiteral("127.0.0.1")},
                  // Without the demo's SMTP peer nothing answers on 9: sending fails with its reason.
                  {QStringLiteral("smtp_port"), smtp > 0 ? smtp : 9},
                  {QStringLiteral("smtp_user"), qEnvironmentVariable("QUENDAL_DEMO_IMAP_USER")},
                  {QStringLiteral("smtp_encryption"), QStringLiteral("starttls")}};
    // Saved changes go in last and win over the values above. A patched name replaces
    // "Praxis-Postfach", and a patched imap_port also hides a later change of the environment
    // variable.
    for (auto it = state.mailbox_changes.begin(); it != state.mailbox_changes.end(); ++it)
        a.insert(it.key(), it.value());
    return a;
}

// The demo's Exchange mailbox (EWS with NTLM), when it runs.
QJsonObject exchange_account(const AccountState& state)
{
    const QString url = qEnvironmentVariable("QUENDAL_DEMO_EWS_URL");
    // Here the URL decides whether the account exists; otherwise the same rules hold as for the
    // mailbox account.
    if (url.isEmpty() || state.exchange_deleted)
        return {};
    QJsonObject a{{QStringLiteral("id"), kExchangeAccountId},
                       {QStringLiteral("name"), QStringLiteral("Empfang (Exchange)")},
                       {QStringLiteral("email"), qEnvironmentVariable("QUENDAL_DEMO_EWS_USER")},
                       {QStringLiteral("server_type"), QStringLiteral("exchange")},
                       {QStringLiteral("exchange_url"), url},
                       {QStringLiteral("imap_user"), qEnvironmentVariable("QUENDAL_DEMO_EWS_USER")},
                       {QStringLiteral("imap_password"), qEnvironmentVariable("QUENDAL_DEMO_IMAP_PASSWORD")},
                       {QStringLiteral("imap_server"), QJsonValue(QJsonValue::Null)},
                       {QStringLiteral("imap_port"), QJsonValue(QJsonValue::Null)},
                       {QStringLiteral("imap_encryption"), QJsonValue(QJsonValue::Null)},
                       {QStringLiteral("smtp_server"), QString()},
                       {QStringLiteral("smtp_port"), 587},
                       {QStringLiteral("smtp_encryption"), QStringLiteral("starttls")},
                  {QStringLiteral("sync_calendars"), false},
                  {QStringLiteral("is_default"), false}};
    for (auto it = state.exchange_changes.begin(); it != state.exchange_changes.end(); ++it)
        a.insert(it.key(), it.value());
    return a;
}

// Brings number and string ids to one form, so that a userid of 4 matches the path text "4".
QString demo_mailaccounts_text_of(const QJsonValue& v)
{
    return v.isDouble() ? QString::number(v.toInteger()) : v.toString();
}

} // namespace

void addMailAccountRoutes(FakeServer& server, std::function<QJsonArray()> users)
{
    auto state = std::make_shared<AccountState>();
    keepState(
        server, QStringLiteral("mail_accounts"),
        [state]() -> QJsonValue {
            QMutexLocker lock(&state->mutex);
            return QJsonObject{{"personal", state->personal},
                               {"practice", state->practice},
                               {"next", state->next_id},
                               {"mailbox_changes", state->mailbox_changes},
                               {"mailbox_deleted", state->mailbox_deleted},
                               {"exchange_changes", state->exchange_changes},
                               {"exchange_deleted", state->exchange_deleted}};
        },
        [state](const QJsonValue& v) {
            QMutexLocker lock(&state->mutex);
            state->personal = v["personal"].toArray();
            state->practice = v["practice"].toArray();
            // The counter never falls below 3, even if the kept value is smaller: a kept 2 becomes
            // 3, a kept 7 stays 7. Without this a new record could take the id of a built-in
            // account and be hidden behind it.
            state->next_id = qMax(v["next"].toInt(state->next_id), kExchangeAccountId + 1);
            state->mailbox_changes = v["mailbox_changes"].toObject();
            state->mailbox_deleted = v["mailbox_deleted"].toBool();
            state->exchange_changes = v["exchange_changes"].toObject();
            state->exchange_deleted = v["exchange_deleted"].toBool();
        });
    const QString GET = QStringLiteral("GET"), POST = QStringLiteral("POST"), PATCH = QStringLiteral("PATCH"),
                  DELETE = QStringLiteral("DELETE");
    // Looks up the token's sub claim among the current users and returns the whole user record, or
    // an empty object when none matches.
    const auto caller = [users](const RecordedRequest& req) {
        const QString name = FakeServer::tokenClaims(req.bearerToken()).value(QStringLiteral("sub")).toString();
        for (const QJsonValue& u : users())
            if (u.toObject().value(QStringLiteral("username")).toString() == name)
                return u.toObject();
        return QJsonObject();
    };
    // The role is compared in lower case, so "Admin" counts too. Neither this check nor may_touch
    // locks state->mutex, so change can call them while holding it.
    const auto is_admin = [caller](const RecordedRequest& req) {
        return caller(req).value(QStringLiteral("role")).toString().toLower() == QLatin1String("admin");
    };
    // Personal records: the owner or an administrator.
    const auto may_touch = [caller, is_admin](const RecordedRequest& req, const QJsonObject& record) {
        return is_admin(req) || demo_mailaccounts_text_of(record.value(QStringLiteral("userid"))) == demo_mailaccounts_text_of(caller(req).value(QStringLiteral("id")));
    };

    server.onRegex(GET, QStringLiteral("settings/usermail/user/([^/]+)"), [state](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              QJsonArray mine;
              // The built-in accounts come first and appear whatever user id the path names; only
              // the personal records are filtered by it.
              if (const QJsonObject box = mailbox_account(*state); !box.isEmpty())
                  mine.append(box);
              if (const QJsonObject ews = exchange_account(*state); !ews.isEmpty())
                  mine.append(ews);
              for (const QJsonValue& v : std::as_const(state->personal))
                  if (demo_mailaccounts_text_of(v.toObject().value(QStringLiteral("userid"))) == req.captures.value(0))
                      mine.append(v);
              return Reply::json(mine);
          })
        .requireAuth();
    server.on(GET, QStringLiteral("settings/usermail/all"), [state](const RecordedRequest&) {
              QMutexLocker lock(&state->mutex);
              // A copy, so prepending the built-in accounts does not put them into the stored
              // list. The Exchange account is prepended first and the mailbox second, which gives
              // the order 1, 2, then the stored records.
              QJsonArray all = state->personal;
              if (const QJsonObject ews = exchange_account(*state); !ews.isEmpty())
                  all.prepend(ews);
              if (const QJsonObject box = mailbox_account(*state); !box.isEmpty())
                  all.prepend(box);
              return Reply::json(all);
          })
        .requireAuth();
    server.on(GET, QStringLiteral("settings/praxismail/all"), [state](const RecordedRequest&) {
              QMutexLocker lock(&state->mutex);
              return Reply::json(state->practice);
          })
        .requireAuth();

    const auto create = [state, may_touch, is_admin](const RecordedRequest& req, bool practice) {
        if (!req.json.isObject())
            return Reply::error(422, QStringLiteral("Ungültiger Datensatz"));
        QJsonObject record = req.json.object();
        // A practice account needs an administrator. For a personal one the userid in the sent
        // record decides: it must be the caller's own unless an administrator creates it.
        if (practice ? !is_admin(req) : !may_touch(req, record))
            return Reply::error(403, QStringLiteral("Keine Berechtigung"));
        QMutexLocker lock(&state->mutex);
        // The id is set by the server and replaces one the client may have sent. Counter and
        // append stay under the same lock, so parallel requests get different ids.
        record.insert(QStringLiteral("id"), state->next_id++);
        (practice ? state->practice : state->personal).append(record);
        return Reply::json(record, 201);
    };
    server.on(POST, QStringLiteral("settings/usermail/"), [create](const RecordedRequest& req) { return create(req, false); })
        .requireAuth();
    server.on(POST, QStringLiteral("settings/praxismail/"), [create](const RecordedRequest& req) { return create(req, true); })
        .requireAuth();

    // PATCH merges the sent keys, DELETE drops the record.
    const auto change = [state, may_touch, is_admin](const RecordedRequest& req, bool practice, bool remove) {
        // The lock is held from here to the answer, because the lookup, the permission check and
        // the change have to see the same list.
        QMutexLocker lock(&state->mutex);
        // The demo's own accounts: their changes are kept beside them.
        const bool mailbox = req.captures.value(0) == QLatin1String("1") && !mailbox_account(*state).isEmpty();
        const bool exchange =
            req.captures.value(0) == QString::number(kExchangeAccountId) && !exchange_account(*state).isEmpty();
        if (!practice && (mailbox || exchange)) {
            // A built-in account belongs to no single user, so the owner rule does not apply and
            // only an administrator may change it.
            if (!is_admin(req))
                return Reply::error(403, QStringLiteral("Keine Berechtigung"));
            if (remove) {
                (mailbox ? state->mailbox_deleted : state->exchange_deleted) = true;
                return Reply::empty(204);
            }
            if (!req.json.isObject())
                return Reply::error(422, QStringLiteral("Ungültiger Datensatz"));
            // The patch is collected in the change object instead of a record, since the account
            // is composed anew for each request. The id is skipped because requests find the
            // account by it.
            const QJsonObject patch = req.json.object();
            for (auto it = patch.begin(); it != patch.end(); ++it)
                if (it.key() != QLatin1String("id"))
                    (mailbox ? state->mailbox_changes : state->exchange_changes).insert(it.key(), it.value());
            // Composed again after the inserts, so the answer already shows the new values.
            return Reply::json(mailbox ? mailbox_account(*state) : exchange_account(*state));
        }
        QJsonArray& list = practice ? state->practice : state->personal;
        for (int i = 0; i < list.size(); ++i) {
            // at() returns a copy, so a patch takes effect only when the record is written back to
            // the list below.
            QJsonObject record = list.at(i).toObject();
            if (demo_mailaccounts_text_of(record.value(QStringLiteral("id"))) != req.captures.value(0))
                continue;
            // Permission is judged on the stored record, not on the patch: sending one's own
            // userid gives no access to another user's account.
            if (practice ? !is_admin(req) : !may_touch(req, record))
                return Reply::error(403, QStringLiteral("Keine Berechtigung"));
            // Handled before the body check, so a DELETE needs no JSON body. Returning right after
            // removeAt also means the loop never goes on with shifted indexes.
            if (remove) {
                list.removeAt(i);
                return Reply::empty(204);
            }
            if (!req.json.isObject())
                return Reply::error(422, QStringLiteral("Ungültiger Datensatz"));
            const QJsonObject patch = req.json.object();
            for (auto it = patch.begin(); it != patch.end(); ++it)
                if (it.key() != QLatin1String("id"))
                    record.insert(it.key(), it.value());
            list[i] = record;
            return Reply::json(record);
        }
        return Reply::error(404, QStringLiteral("Konto nicht gefunden"));
    };
    // Registers PATCH and DELETE for both account kinds. practice is captured by value, so each
    // handler keeps the kind it was registered for.
    for (const bool practice : {false, true}) {
        const QString path = practice ? QStringLiteral("settings/praxismail/(\\d+)") : QStringLiteral("settings/usermail/(\\d+)");
        server.onRegex(PATCH, path, [change, practice](const RecordedRequest& req) { return change(req, practice, false); })
            .requireAuth();
        server.onRegex(DELETE, path, [change, practice](const RecordedRequest& req) { return change(req, practice, true); })
            .requireAuth();
    }

    server.on(GET, QStringLiteral("settings/usergroups/all-with-roles"), [users](const RecordedRequest&) {
              const QList<QPair<QString, QString>> groups{{QStringLiteral("Ärzte"), QStringLiteral("arzt")},
                                                          {QStringLiteral("MFA"), QStringLiteral("mfa")},
                                                          {QStringLiteral("Verwaltung"), QStringLiteral("admin")}};
              // Fetched once per request, so the three counts rest on the same list of users.
              const QJsonArray all = users();
              QJsonArray out;
              int id = 1;
              for (const auto& [name, role] : groups) {
                  int count = 0;
                  // Roles are compared in lower case with the group's role: users with "Arzt" and
                  // "arzt" give "Ärzte" a count of 2. A user whose role matches none of the three
                  // is not counted, and a group without members is still listed with 0.
                  for (const QJsonValue& u : all)
                      count += u.toObject().value(QStringLiteral("role")).toString().toLower() == role ? 1 : 0;
                  out.append(QJsonObject{{QStringLiteral("id"), id++}, {QStringLiteral("name"), name},
                                         {QStringLiteral("member_count"), count},
                                         {QStringLiteral("roles"), QJsonArray{role}}});
              }
              return Reply::json(out);
          })
        .requireAuth();
}

} // namespace quendal::demo
