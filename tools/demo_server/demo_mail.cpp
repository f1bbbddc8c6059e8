/*
 * Keeps internal messages in memory and serves reading, sending, marking and deleting them, and
 * also passes mails on to be filed with patients. Seeded messages and the id counter sit in one
 * shared state whose mutex the message handlers hold while they use the list; keepState reads and
 * replaces the same two values. The caller's id is derived from the token's user name and
 * compared, as text, with the ids in the path or the message. The filing routes do not use this
 * state: they work on the store and the patient lookup given in the hooks.
 */
#include "tools/demo_server/demo_mail.h"
#include "tools/demo_server/demo_store.h"

#include <QJsonDocument>
#include <QMutex>

#include <memory>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// The mutex guards messages and next_id. users is filled once before the routes are registered and
// only read afterwards, so it is read without the lock.
struct MailState {
    QMutex mutex;
    QJsonArray users;
    QList<QJsonObject> messages;
    int next_id = 1;
};

// Ids may arrive as JSON numbers or strings, while path captures are always strings. Turning both
// into text makes 4 and "4" equal; null becomes an empty string.
QString text(const QJsonValue& v)
{
    return v.isDouble() ? QString::number(v.toInteger()) : v.toString();
}

// The texts are UTF-8 literals with umlauts, hence fromUtf8. read starts as null and stays so
// until the recipient patches it.
QJsonObject message(int id, int sender, int recipient, const char* subject, const char* body, const char* date,
                    int priority)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("sender"), sender},
                       {QStringLiteral("recipient"), recipient},
                       {QStringLiteral("subject"), QString::fromUtf8(subject)},
                       {QStringLiteral("textbody"), QString::fromUtf8(body)},
                       {QStringLiteral("senddate"), QString::fromUtf8(date)},
                       {QStringLiteral("read"), QJsonValue::Null},
                       {QStringLiteral("priority"), priority},
                       {QStringLiteral("fileid"), QStringLiteral("0")},
                       {QStringLiteral("delreceiver"), false},
                       {QStringLiteral("delsender"), false}};
}

} // namespace

void addMailRoutes(FakeServer& server, MailDemoHooks hooks)
{
    // Must happen before the filing routes below copy the pointer, so that both work on the same
    // store even when the caller gave none.
    if (!hooks.filings)
        hooks.filings = std::make_shared<PatientMailStore>();
    auto state = std::make_shared<MailState>();
    state->users = hooks.users;
    // Messages to the doctor (id 2) and the reception (id 4).
    state->messages = {
        message(1, 4, 2, "Rückruf Frau Müller", "Frau Müller bittet um Rückruf wegen ihrer Laborwerte.\nTel. 0761 555100",
                "2026-12-15T08:12:00", 1),
        message(2, 3, 2, "Vertretung nächste Woche", "Hallo Thomas,\nkannst du Mittwoch meine Sprechstunde übernehmen?\nSabine",
                "2026-12-14T16:40:00", 0),
        message(3, 2, 4, "Rezepte bereitlegen", "Bitte die Rezepte für Herrn Weber bis 11 Uhr bereitlegen.",
                "2026-12-15T07:55:00", 0),
    };
    state->next_id = 4; // before a kept state, whose counter replaces it
    keepState(
        server, QStringLiteral("internal_mail"),
        [state]() -> QJsonValue {
            QMutexLocker lock(&state->mutex);
            return QJsonObject{{"messages", keep::of(state->messages)}, {"next", state->next_id}};
        },
        [state](const QJsonValue& v) {
            QMutexLocker lock(&state->mutex);
            state->messages = keep::list(v["messages"]);
            // A kept state without a usable counter leaves the present one in place.
            state->next_id = v["next"].toInt(state->next_id);
        });

    // Finds the id for the token's user name, or an empty string if no user matches. It does not
    // lock state->mutex itself, which is why own can call it while its caller already holds that
    // non-recursive mutex.
    const auto user_id = [&server, state](const RecordedRequest& req) {
        const QString name = server.authorizedUser(req);
        for (const QJsonValue& u : std::as_const(state->users))
            if (u.toObject().value(QStringLiteral("username")).toString() == name)
                return text(u.toObject().value(QStringLiteral("id")));
        return QString();
    };

    server.onRegex(QStringLiteral("GET"), QStringLiteral("localmail/([^/]+)"), [state, user_id](const RecordedRequest& req) {
              // The captured id has at least one character, so a caller without a user record,
              // whose id is empty, is refused here as well.
              if (req.captures.value(0) != user_id(req))
                  return Reply::error(403, QStringLiteral("Keine Berechtigung"));
              QMutexLocker lock(&state->mutex);
              QJsonArray out;
              // Messages flagged delreceiver are still listed and carry the flag with them.
              for (const QJsonObject& m : std::as_const(state->messages))
                  if (text(m.value(QStringLiteral("recipient"))) == req.captures.value(0))
                      out.append(m);
              return Reply::json(out);
          })
        .requireAuth();

    // The messages a user sent (her own list only), for the look after a
    // send without answer.
    server.onRegex(QStringLiteral("GET"), QStringLiteral("localmail/sent/([^/]+)"), [state, user_id](const RecordedRequest& req) {
              if (req.captures.value(0) != user_id(req))
                  return Reply::error(403, QStringLiteral("Keine Berechtigung"));
              QMutexLocker lock(&state->mutex);
              QJsonArray out;
              // With the seeded messages, user 4 gets message 1 here, while user 2 finds the same
              // message in the incoming list. Once delsender is set, a message is left out.
              for (const QJsonObject& m : std::as_const(state->messages))
                  if (text(m.value(QStringLiteral("sender"))) == req.captures.value(0) && !m.value(QStringLiteral("delsender")).toBool())
                      out.append(m);
              return Reply::json(out);
          })
        .requireAuth();

    // Finds a message by id and checks that the caller is its recipient, returning an HTTP status.
    // The caller must hold the mutex and keep it as long as it uses the index, and *at is set only
    // with 200. For message 1, sent from 4 to 2, user 2 gets 200 and user 4 gets 403.
    const auto own = [state, user_id](const RecordedRequest& req, const QString& id, qsizetype* at) -> int {
        for (qsizetype i = 0; i < state->messages.size(); ++i)
            if (text(state->messages[i].value(QStringLiteral("id"))) == id) {
                if (text(state->messages[i].value(QStringLiteral("recipient"))) != user_id(req))
                    return 403;
                *at = i;
                return 200;
            }
        return 404;
    };

    server.onRegex(QStringLiteral("PATCH"), QStringLiteral("localmail/([^/]+)"), [state, own](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              qsizetype at = -1;
              const int status = own(req, req.captures.value(0), &at);
              if (status != 200)
                  return Reply::error(status, status == 403 ? QStringLiteral("Keine Berechtigung") : QStringLiteral("Nicht gefunden"));
              const QJsonObject body = req.json.object();
              // A reference into the list, so the inserts below change the stored message itself;
              // it is valid only under the lock taken above.
              QJsonObject& m = state->messages[at];
              // Only the receiver's own fields change.
              for (const char* key : {"read", "delreceiver"})
                  if (body.contains(QLatin1String(key)))
                      m.insert(QLatin1String(key), body.value(QLatin1String(key)));
              return Reply::json(m);
          })
        .requireAuth();

    server.onRegex(QStringLiteral("DELETE"), QStringLiteral("localmail/([^/]+)"), [state, own](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              qsizetype at = -1;
              const int status = own(req, req.captures.value(0), &at);
              if (status != 200)
                  return Reply::error(status, status == 403 ? QStringLiteral("Keine Berechtigung") : QStringLiteral("Nicht gefunden"));
              // Sender and recipient share one record, so this also takes the message out of the
              // sender's list. Setting delreceiver through PATCH keeps it there.
              state->messages.removeAt(at);
              return Reply::json(QJsonObject{{QStringLiteral("ok"), true}});
          })
        .requireAuth();

    server.on(QStringLiteral("POST"), QStringLiteral("localmail"), [state, user_id](const RecordedRequest& req) {
              QJsonObject m = req.json.object();
              if (text(m.value(QStringLiteral("sender"))) != user_id(req))
                  return Reply::error(403, QStringLiteral("Absender stimmt nicht"));
              QMutexLocker lock(&state->mutex);
              // These four fields are set after the client's object was read and overwrite
              // whatever it sent for them. Subject, text, date and the other fields are stored as
              // they came.
              m.insert(QStringLiteral("id"), state->next_id++);
              m.insert(QStringLiteral("read"), QJsonValue::Null);
              m.insert(QStringLiteral("delreceiver"), false);
              m.insert(QStringLiteral("delsender"), false);
              state->messages.append(m);
              return Reply::json(m);
          })
        .requireAuth();

    server.onRegex(QStringLiteral("GET"), QStringLiteral("email_patient_assignment/([^/]+)"), [filings = hooks.filings](const RecordedRequest& req) {
              return Reply::json(filings->assignment(req.captures.value(0)));
          })
        .requireAuth();

    server.onRegex(QStringLiteral("POST"), QStringLiteral("patient/([^/]+)/emails"),
                   [filings = hooks.filings, patient = hooks.patient](const RecordedRequest& req) {
                       const QString patnum = req.captures.value(0);
                       // hooks.patient has to be set, as it is called unchecked. An unknown
                       // patient is reported before a missing email_id.
                       if (patient(patnum).isEmpty())
                           return Reply::error(404, QStringLiteral("Patient nicht gefunden"));
                       const QJsonObject body = req.json.object();
                       // A numeric email_id reads as an empty string here and is refused with 422,
                       // as a missing one is.
                       const QString id = body.value(QStringLiteral("email_id")).toString();
                       if (id.isEmpty())
                           return Reply::error(422, QStringLiteral("email_id fehlt"));
                       return Reply::json(QJsonObject{{QStringLiteral("success"), true},
                                                      {QStringLiteral("id"), filings->file(patnum, body)}});
                   })
        .requireAuth();
}

} // namespace quendal::demo
