/*
 * Serves the settings pages: user records, the practice record, free key/value system settings and
 * the chat templates. Users and practice are read and written through the hooks, while system
 * settings and templates sit in a shared state behind a mutex and are handed to `keepState` for
 * saving and loading. Most writes check the caller's right first, then the body, and store only
 * when everything has passed, so a refused request leaves the data unchanged. Rights come from the
 * caller's current user record, found through the name in the token.
 */
#include "tools/demo_server/demo_settings.h"
#include "tools/demo_server/demo_versions.h"
#include "tools/demo_server/demo_store.h"

#include <QColor>
#include <QHash>
#include <QMutex>
#include <QStringList>

#include <memory>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// Holds only what has no home in the hooks. The mutex guards both fields; it is not recursive, so
// a handler must not call anything that locks it again.
struct SettingsState {
    QMutex mutex;
    QHash<QString, QString> system;
    QJsonArray templates{QStringLiteral("{pat} ist da"), QStringLiteral("Bitte {::Blut::Urin::EKG} vorbereiten"),
                         QStringLiteral("Zimmer 2 ist frei"), QStringLiteral("{user}, bitte ans Telefon")};
};

// Brings ids and numbers to one text form, so a stored 7 and a path part "7" compare equal.
// Fractions are cut off, 12.9 becoming "12"; null, booleans and objects give an empty text.
QString text_of(const QJsonValue& v)
{
    return v.isDouble() ? QString::number(qint64(v.toDouble())) : v.toString();
}

// The fields a PATCH may copy into a user record as they come. Role and calendar colour have their
// own checks further down; any other key in the body, a password among them, is ignored without an
// error.
const QStringList kUserKeys{QStringLiteral("title"),  QStringLiteral("prename"), QStringLiteral("name"),
                            QStringLiteral("birthday"), QStringLiteral("number"), QStringLiteral("email"),
                            QStringLiteral("phone"),  QStringLiteral("mobil"),   QStringLiteral("fax")};

// The fields a practice write accepts. Their values are stored as text, so a "plz" sent as the
// number 12345 is kept as "12345".
const QStringList kPracticeKeys{
    QStringLiteral("name"),     QStringLiteral("specialization"), QStringLiteral("street"),
    QStringLiteral("plz"),      QStringLiteral("location"),       QStringLiteral("phone"),
    QStringLiteral("fax"),      QStringLiteral("email"),          QStringLiteral("datenschutzbeauftragter"),
    QStringLiteral("aufsichtsbehoerde"), QStringLiteral("verrechnungsstelle")};

} // namespace

void addSettingsPageRoutes(FakeServer& server, SettingsDemoHooks hooks)
{
    auto state = std::make_shared<SettingsState>();
    // Two callbacks under the name "settings": the first turns the state into JSON, the second
    // sets it from such a value. Each locks the mutex itself, so neither may run while a handler's
    // lock is held on the same thread. The names "system" and "templates" must stay the same in
    // both.
    keepState(
        server, QStringLiteral("settings"),
        [state]() -> QJsonValue {
            QMutexLocker lock(&state->mutex);
            QJsonObject system;
            for (auto it = state->system.cbegin(); it != state->system.cend(); ++it)
                system.insert(it.key(), it.value());
            return QJsonObject{{"system", system}, {"templates", state->templates}};
        },
        [state](const QJsonValue& v) {
            QMutexLocker lock(&state->mutex);
            // Loading replaces rather than merges: settings missing from the loaded value are gone
            // afterwards, and a value without "templates" leaves an empty list in place of the
            // built-in one.
            state->system.clear();
            const QJsonObject system = v["system"].toObject();
            for (auto it = system.begin(); it != system.end(); ++it)
                state->system.insert(it.key(), it.value().toString());
            state->templates = v["templates"].toArray();
        });
    const QString GET = QStringLiteral("GET"), PUT = QStringLiteral("PUT"), POST = QStringLiteral("POST"),
                  PATCH = QStringLiteral("PATCH");
    // Finds the record whose username equals the token's "sub" claim, or an empty object when
    // there is none. It looks the user up at every call, so a changed role counts from the next
    // request on, without a new token.
    const auto caller = [hooks](const RecordedRequest& req) {
        const QString name = FakeServer::tokenClaims(req.bearerToken()).value(QStringLiteral("sub")).toString();
        for (const QJsonValue& u : hooks.users())
            if (u.toObject().value(QStringLiteral("username")).toString() == name)
                return u.toObject();
        return QJsonObject();
    };
    const auto is_admin = [caller](const RecordedRequest& req) {
        return caller(req).value(QStringLiteral("role")).toString().toLower() == QLatin1String("admin");
    };

    server.onRegex(GET, QStringLiteral("username/([^/]+)"), [hooks](const RecordedRequest& req) {
              for (const QJsonValue& u : hooks.users())
                  if (u.toObject().value(QStringLiteral("username")).toString() == req.captures.value(0))
                      return versioned(u.toObject());
              return Reply::error(404, QStringLiteral("User not found"));
          })
        .requireAuth();
    // The path part is the user's id here, while the GET of the same pattern takes the username.
    server.onRegex(PATCH, QStringLiteral("username/([^/]+)"), [hooks, caller, is_admin](const RecordedRequest& req) {
              if (!req.jsonValid || !req.json.isObject())
                  return Reply::error(422, QStringLiteral("Invalid body"));
              const QString id = req.captures.value(0);
              // Users may change their own record, administrators any. A caller without a record
              // yields an empty text, which cannot equal the captured id, so the role check
              // decides and refuses.
              if (text_of(caller(req).value(QStringLiteral("id"))) != id && !is_admin(req))
                  return Reply::error(403, QStringLiteral("Keine Berechtigung"));
              QJsonArray users = hooks.users();
              for (qsizetype i = 0; i < users.size(); ++i) {
                  // A copy: the changes below reach the store only through `set_users` at the end,
                  // so a refusal halfway, such as for a bad colour, discards the fields already
                  // copied.
                  QJsonObject u = users.at(i).toObject();
                  if (text_of(u.value(QStringLiteral("id"))) != id)
                      continue;
                  // Must come before the first change to `u`, because the request is checked
                  // against the record as stored.
                  if (const auto stale = staleWrite(req, u))
                      return *stale;
                  const QJsonObject body = req.jsonObject();
                  for (const QString& key : kUserKeys)
                      if (body.contains(key))
                          u.insert(key, body.value(key));
                  // The user administration changes a role; administrators only.
                  if (body.contains(QStringLiteral("role"))
                      && body.value(QStringLiteral("role")).toString() != u.value(QStringLiteral("role")).toString()) {
                      // Reached only when the role really differs, so a page that sends the whole
                      // record back with its old role still works for ordinary users.
                      if (!is_admin(req))
                          return Reply::error(403, QStringLiteral("Nur Administratoren ändern Benutzer."));
                      u.insert(QStringLiteral("role"), body.value(QStringLiteral("role")).toString());
                  }
                  // The calendar page sets a user's calendar colour; administrators only.
                  if (body.contains(QStringLiteral("calendar_color"))) {
                      if (!is_admin(req))
                          return Reply::error(403, QStringLiteral("Nur Administratoren ändern Benutzer."));
                      const QString color = body.value(QStringLiteral("calendar_color")).toString();
                      // Accepts what QColor can read, such as "#3366cc" or "red". An empty text or
                      // a value that is no string fails too, so the colour can be changed but not
                      // emptied here.
                      if (!QColor::isValidColorName(color))
                          return Reply::error(422, QStringLiteral("Ungültige Farbe."));
                      u.insert(QStringLiteral("calendar_color"), color);
                  }
                  users.replace(i, u);
                  hooks.set_users(users);
                  return versioned(u);
              }
              return Reply::error(404, QStringLiteral("Benutzer nicht gefunden"));
          })
        .requireAuth();

    server.on(GET, QStringLiteral("settings/praxis/1"), [hooks](const RecordedRequest&) {
              return Reply::json(hooks.practice());
          })
        .requireAuth();
    // Shared by PATCH, with `create` false, and POST, with `create` true. The right is checked
    // before the body, so other users get 403 whatever they send.
    const auto write_practice = [hooks, is_admin](const RecordedRequest& req, bool create) {
        if (!is_admin(req))
            return Reply::error(403, QStringLiteral("Nur Administratoren"));
        if (!req.jsonValid || !req.json.isObject())
            return Reply::error(422, QStringLiteral("Invalid body"));
        QJsonObject practice = hooks.practice();
        // Refuses in two of four cases: creating while a record exists gives 409, changing while
        // there is none gives 404. An empty object stands for no record.
        if (create != practice.isEmpty())
            return Reply::error(create ? 409 : 404, create ? QStringLiteral("Praxisdaten vorhanden")
                                                           : QStringLiteral("Keine Praxisdaten"));
        const QJsonObject body = req.jsonObject();
        // Fields missing from the body keep their stored value, so a PATCH may send just the
        // changed ones.
        for (const QString& key : kPracticeKeys)
            if (body.contains(key))
                practice.insert(key, text_of(body.value(key)));
        // There is one practice record, and its id matches the "1" in the route. An id in the body
        // has no effect, as it is not among the accepted keys.
        practice.insert(QStringLiteral("id"), 1);
        hooks.set_practice(practice);
        return Reply::json(practice, create ? 201 : 200);
    };
    server.on(PATCH, QStringLiteral("settings/praxis/1"),
              [write_practice](const RecordedRequest& req) { return write_practice(req, false); })
        .requireAuth();
    server.on(POST, QStringLiteral("settings/praxis"),
              [write_practice](const RecordedRequest& req) { return write_practice(req, true); })
        .requireAuth();

    server.onRegex(GET, QStringLiteral("system-settings/([^/]+)"), [state](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              const auto it = state->system.constFind(req.captures.value(0));
              // A setting that was never stored answers 404 rather than an empty value, so the
              // client can tell the two apart.
              if (it == state->system.constEnd())
                  return Reply::error(404, QStringLiteral("Einstellung nicht gefunden"));
              return Reply::json(QJsonObject{{QStringLiteral("value"), *it}});
          })
        .requireAuth();
    server.onRegex(PUT, QStringLiteral("system-settings/([^/]+)"), [state, is_admin](const RecordedRequest& req) {
              if (!is_admin(req))
                  return Reply::error(403, QStringLiteral("Nur Administratoren"));
              const QJsonValue value = req.jsonObject().value(QStringLiteral("value"));
              // Values must be JSON strings: "30" is taken, the number 30 is refused. Any key is
              // allowed and is created on its first write.
              if (!value.isString())
                  return Reply::error(422, QStringLiteral("Invalid body"));
              const QString key = req.captures.value(0);
              if (key == QLatin1String("chat_retention_days")) {
                  bool ok = false;
                  // `toInt` gives 0 when the text is no number or too large, so "abc", "0" and
                  // "-5" are all refused, while "30" passes.
                  if (value.toString().toInt(&ok) <= 0 || !ok)
                      return Reply::error(422, QStringLiteral("Ungültige Anzahl Tage"));
              }
              QMutexLocker lock(&state->mutex);
              state->system.insert(key, value.toString());
              return Reply::json(QJsonObject{{QStringLiteral("value"), value}});
          })
        .requireAuth();

    server.on(GET, QStringLiteral("chatchoose/"), [state](const RecordedRequest&) {
              QMutexLocker lock(&state->mutex);
              return versioned(state->templates);
          })
        .requireAuth();
    server.on(POST, QStringLiteral("chatchoose"), [state](const RecordedRequest& req) {
              if (!req.jsonValid || !req.json.isArray())
                  return Reply::error(422, QStringLiteral("Invalid body"));
              // The whole list is checked before the lock and the replacement, so one wrong entry
              // leaves the old templates as they were. Nulls are let through and keep their place
              // in the list.
              for (const QJsonValue& v : req.json.array())
                  if (!v.isString() && !v.isNull())
                      return Reply::error(422, QStringLiteral("Invalid body"));
              QMutexLocker lock(&state->mutex);
              // Comparing and replacing happen under one lock, so no other write can slip in
              // between. The list is replaced as a whole, not merged.
              if (const auto stale = staleWrite(req, state->templates))
                  return *stale;
              state->templates = req.json.array();
              return Reply::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("success")}});
          })
        .requireAuth();
}

} // namespace quendal::demo
