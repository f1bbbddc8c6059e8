/*
 * Keeps a list of patient links in memory and answers the routes that check a patient's contact
 * data, list links, create them and revoke them. The contact route and the creation share
 * `contact_of`, so both judge a patient by the same rule. Patients and documents come from the
 * hooks at request time; the links and the next id sit in a shared state behind a mutex and are
 * handed to `keepState` for saving and loading. Revoking changes a link's state and leaves it in
 * the list.
 */
#include "tools/demo_server/demo_shares.h"
#include "tools/demo_server/demo_store.h"

#include <QDateTime>
#include <QJsonArray>
#include <QMutex>

#include <memory>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

struct ShareState {
    QMutex mutex;
    QJsonArray shares; // each with its patnum
    // Starts at 2 because the seeded link has id 1. It must stay above every id in `shares`, since
    // revoking takes the first link that matches.
    int nextId = 2;
};

// Lets ids and patient numbers compare as text whether they were stored as numbers or strings:
// 1001 and " 1001 " both give "1001". Null and missing values give an empty text.
QString text_of(const QJsonValue &v)
{
    return v.isDouble() ? QString::number(v.toInteger()) : v.toString().trimmed();
}

// What the server's contact check says for a patient record.
QJsonObject contact_of(const QJsonObject &patient)
{
    // "birthday" only says whether a date is on record, not which one. "channel" and "to" are set
    // together or not at all, so a missing "channel" means the patient cannot be reached.
    QJsonObject c{{QStringLiteral("ready"), true}, {QStringLiteral("birthday"), !text_of(patient.value(QStringLiteral("birthday"))).isEmpty()}};
    const QString mobil = text_of(patient.value(QStringLiteral("mobil")));
    const QString mail = text_of(patient.value(QStringLiteral("mail")));
    // Texts are trimmed beforehand, so a mobile number of blanks counts as missing and the e-mail
    // address is used instead.
    if (!mobil.isEmpty()) {
        c.insert(QStringLiteral("channel"), QStringLiteral("sms"));
        c.insert(QStringLiteral("to"), mobil);
    } else if (!mail.isEmpty()) {
        c.insert(QStringLiteral("channel"), QStringLiteral("email"));
        c.insert(QStringLiteral("to"), mail);
    }
    return c;
}

} // namespace

void addShareRoutes(FakeServer &server, ShareDemoHooks hooks)
{
    auto state = std::make_shared<ShareState>();
    // The seeded link has already expired, so it appears in the listing of patient 1001 but a
    // revoke of it answers 409.
    state->shares.append(QJsonObject{{QStringLiteral("id"), 1},
                                     {QStringLiteral("patnum"), 1001},
                                     {QStringLiteral("kind"), QStringLiteral("upload")},
                                     {QStringLiteral("title"), QStringLiteral("Unterlagen")},
                                     {QStringLiteral("purpose"), QJsonValue()},
                                     {QStringLiteral("uploads"), QJsonArray{QStringLiteral("befund_kardiologie.pdf"),
                                                                            QStringLiteral("ekg.jpg")}},
                                     {QStringLiteral("created"), QStringLiteral("2024-12-02T09:15:00")},
                                     {QStringLiteral("state"), QStringLiteral("abgelaufen")}});
    // The list and the next id are saved together; loading one without the other could hand out an
    // id twice. Both callbacks lock the mutex themselves, so they must not run under a handler's
    // lock.
    keepState(
        server, QStringLiteral("document_shares"),
        [state]() -> QJsonValue {
            QMutexLocker lock(&state->mutex);
            return QJsonObject{{QStringLiteral("shares"), state->shares}, {QStringLiteral("next"), state->nextId}};
        },
        [state](const QJsonValue &v) {
            QMutexLocker lock(&state->mutex);
            state->shares = v[QStringLiteral("shares")].toArray();
            // Without a usable "next" in the loaded value the current counter stays.
            state->nextId = v[QStringLiteral("next")].toInt(state->nextId);
        });
    const QString GET = QStringLiteral("GET");
    const QString POST = QStringLiteral("POST");

    server.onRegex(GET, QStringLiteral("document-shares/contact/([^/]+)"), [hooks](const RecordedRequest &req) {
              const QJsonObject patient = hooks.patient(req.captures.value(0));
              if (patient.isEmpty())
                  return Reply::error(404, QStringLiteral("Patient nicht gefunden."));
              return Reply::json(contact_of(patient));
          })
        .requireAuth();

    server.on(GET, QStringLiteral("document-shares"), [state](const RecordedRequest &req) {
              const QString patnum = req.queryValue(QStringLiteral("patnum"));
              if (patnum.isEmpty())
                  return Reply::error(422, QStringLiteral("patnum fehlt"));
              QMutexLocker lock(&state->mutex);
              QJsonArray out;
              // New links are appended at the end, so walking backwards lists the newest first.
              for (qsizetype i = state->shares.size() - 1; i >= 0; --i) {
                  QJsonObject s = state->shares.at(i).toObject();
                  if (text_of(s.value(QStringLiteral("patnum"))) != patnum)
                      continue;
                  // Only the copy loses its patient number, which the caller has just given; the
                  // stored link needs it for the next listing.
                  s.remove(QStringLiteral("patnum"));
                  out.append(s);
              }
              return Reply::json(QJsonObject{{QStringLiteral("shares"), out}});
          })
        .requireAuth();

    server.on(POST, QStringLiteral("document-shares"), [state, hooks](const RecordedRequest &req) {
              if (!req.jsonValid || !req.json.isObject())
                  return Reply::error(422, QStringLiteral("Ungültige Anfrage."));
              const QJsonObject body = req.jsonObject();
              const QString kind = body.value(QStringLiteral("kind")).toString();
              const QString patnum = text_of(body.value(QStringLiteral("patnum")));
              // `toInt` gives 0 for anything but a whole JSON number, so a missing value or the
              // text "7" fails the range check below, which allows 1 to 30.
              const int days = body.value(QStringLiteral("days")).toInt();
              if ((kind != QLatin1String("download") && kind != QLatin1String("upload")) || days < 1 || days > 30)
                  return Reply::error(422, QStringLiteral("Ungültige Anfrage."));
              const QJsonObject patient = hooks.patient(patnum);
              if (patient.isEmpty())
                  return Reply::error(404, QStringLiteral("Patient nicht gefunden."));
              const QJsonObject contact = contact_of(patient);
              // A link needs both a birthday on record and a way to send it. A patient with a
              // mobile number but no birthday is refused with 409, although the contact route
              // still answers for that patient.
              if (!contact.value(QStringLiteral("birthday")).toBool() || !contact.contains(QStringLiteral("channel")))
                  return Reply::error(409, QStringLiteral("Für diesen Patienten kann kein Link gesendet werden."));
              // Only a download names a document, which must exist and carry the same patient
              // number. An upload skips this check, and a "file" in its body is ignored.
              if (kind == QLatin1String("download")) {
                  const QJsonObject doc = hooks.document(body.value(QStringLiteral("file")).toString());
                  if (doc.isEmpty() || text_of(doc.value(QStringLiteral("patnum"))) != patnum)
                      return Reply::error(404, QStringLiteral("Das Dokument gehört nicht zu diesem Patienten."));
              }
              // Locked only now, so the hooks run without this mutex. Taking the id and appending
              // the link stay under one lock, so two requests at once cannot get the same id.
              QMutexLocker lock(&state->mutex);
              const int id = state->nextId++;
              state->shares.append(QJsonObject{
                  {QStringLiteral("id"), id},
                  {QStringLiteral("patnum"), patnum.toLongLong()},
                  {QStringLiteral("kind"), kind},
                  {QStringLiteral("title"), body.value(QStringLiteral("title")).toString()},
                  {QStringLiteral("purpose"), body.value(QStringLiteral("purpose"))},
                  {QStringLiteral("uploads"), QJsonArray()},
                  {QStringLiteral("created"), QDateTime::currentDateTime().toString(Qt::ISODate)},
                  {QStringLiteral("state"), QStringLiteral("aktiv")}});
              // Channel and address come from the patient record as read for this request; they
              // are not stored with the link.
              return Reply::json(QJsonObject{{QStringLiteral("id"), id},
                                             {QStringLiteral("channel"), contact.value(QStringLiteral("channel"))},
                                             {QStringLiteral("to"), contact.value(QStringLiteral("to"))}});
          })
        .requireAuth();

    server.onRegex(POST, QStringLiteral("document-shares/([^/]+)/revoke"), [state](const RecordedRequest &req) {
              // Held for the whole search, so the index still points at the same link when it is
              // replaced.
              QMutexLocker lock(&state->mutex);
              for (qsizetype i = 0; i < state->shares.size(); ++i) {
                  QJsonObject s = state->shares.at(i).toObject();
                  if (text_of(s.value(QStringLiteral("id"))) != req.captures.value(0))
                      continue;
                  // Only an active link can be revoked, so a second revoke of the same link
                  // answers 409, while an unknown id answers 404.
                  if (s.value(QStringLiteral("state")).toString() != QLatin1String("aktiv"))
                      return Reply::error(409, QStringLiteral("Der Link ist nicht mehr aktiv."));
                  s.insert(QStringLiteral("state"), QStringLiteral("zurückgezogen"));
                  // `s` is a copy, so without this the new state would be lost.
                  state->shares.replace(i, s);
                  return Reply::json(QJsonObject{{QStringLiteral("ok"), true}});
              }
              return Reply::error(404, QStringLiteral("Link nicht gefunden."));
          })
        .requireAuth();
}

} // namespace quendal::demo
