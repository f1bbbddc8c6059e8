/*
 * Answers the practice's online reception and SMS requests from memory, as routes on a FakeServer.
 * addOnlineRoutes seeds one OnlineState, and the route handlers share it through a shared_ptr and
 * its mutex. Settings go out through answer(), which adds the embed codes derived from them. The
 * reply route writes into the same requests that the list and the by-task route read. Activating
 * or deactivating SMS swaps the stored service description and provider, and the provider decides
 * whether a message is accepted. The seed is in place before keepState receives its two functions,
 * so a restore replaces the seed and not the other way round.
 */
#include "tools/demo_server/demo_online.h"
#include "tools/demo_server/demo_store.h"

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QRegularExpression>

#include <memory>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// The address of the demo's form service; loopback, so nothing leaves the machine.
const char kPublicUrl[] = "http://127.0.0.1:8010";

// Owned jointly by the lambdas that capture the shared_ptr, so it lives on after addOnlineRoutes
// has returned.
struct OnlineState {
    // Guards all the fields below. It is not recursive, and the list route calls task_status while
    // holding it, so that callback must not come back into code that takes this lock.
    QMutex mutex;
    // Its set of keys is also the list of what the PUT route accepts: a key that is not in here is
    // dropped from the body.
    QJsonObject settings;
    // The key is not the request's own id: request 71 is filed under task 503. The map's order
    // makes the list route answer by ascending task id.
    QMap<qint64, QJsonObject> requests; // by task id
    QJsonObject sms;
    QJsonArray sent; // SMS the demo "sent"
};

// Gives local time without an offset. The list route parses it with Qt::ISODate, which reads such
// a string as local time again, so both sides of its comparison agree.
QString minutes_ago(int minutes)
{
    return QDateTime::currentDateTime().addSecs(-60 * minutes).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

// Counts code points, not UTF-16 units: an emoji outside the basic plane takes two QChars but
// counts as one character towards the limits of the PUT route.
int char_count(const QString& text)
{
    return int(text.toUcs4().size());
}

QJsonArray topics()
{
    // The columns are key, label and summary. The keys are what the settings lists "topics" and
    // "widget_topics" refer to, so a renamed key must change there too.
    const char* const list[][3] = {
        {"rezept", "Rezept", "Folgerezept für ein bekanntes Medikament"},
        {"krankmeldung", "Krankmeldung", "Arbeitsunfähigkeit bei leichter Erkrankung"},
        {"ueberweisung", "Überweisung", "zu einer Fachärztin oder einem Facharzt"},
        {"befund", "Befund", "Frage nach einem Befund"},
        {"hausbesuch", "Hausbesuch", "für Patienten, die nicht kommen können"},
        {"termin", "Termin", "Terminwunsch oder Online-Buchung"},
        {"frage", "Frage", "eine kurze Frage an die Praxis"},
    };
    QJsonArray out;
    for (const auto& t : list)
        out.append(QJsonObject{{"key", t[0]}, {"label", t[1]}, {"summary", t[2]}});
    return out;
}

// Builds the reply of both settings routes. The callers pass the stored object by reference and
// must hold the state's mutex until this returns.
QJsonObject answer(const QJsonObject& settings)
{
    const QString base = settings.value("public_url").toString();
    // The two codes and the page address start as empty strings, so the keys are present in the
    // reply even when no public_url is set.
    QJsonObject o{{"settings", settings},
                  {"effective", QJsonObject{{"praxis_name", "Hausarztpraxis am Lindenhof"}}},
                  {"topics", topics()},
                  {"booking_doctors", QJsonArray{"Dr. med. Thomas Berger", "Dr. med. Sabine Krüger"}},
                  {"forms", QJsonArray{QJsonObject{{"id", 1}, {"title", "Anamnesebogen Erwachsene"},
                                                   {"description", "Bitte vor dem ersten Termin ausfüllen."}},
                                       QJsonObject{{"id", 2}, {"title", "Einwilligung Datenschutz"}, {"description", ""}}}},
                  {"sending", QJsonObject{{"sms", true}, {"mail", true}}},
                  {"embed_code", QString()},
                  {"overlay_code", QString()},
                  {"page_url", QString()}};
    if (!base.isEmpty()) {
        o.insert("embed_code", QStringLiteral("<div id=\"online-rezeption\"></div>\n<script src=\"%1/rezeption.js\" "
                                              "data-mode=\"inline\" async></script>").arg(base));
        // The two-argument arg() fills both places in one pass, so a "%1" typed into the label
        // stays as it is. The fallback text applies when widget_label is missing or not a string;
        // an empty label stays empty.
        o.insert("overlay_code", QStringLiteral("<script src=\"%1/rezeption.js\" data-button=\"%2\" async></script>")
                                     .arg(base, settings.value("widget_label").toString("Online-Rezeption")));
        o.insert("page_url", base + QStringLiteral("/rezeption"));
    }
    return o;
}

// Looks the role up in the server's user record for the request, ignoring case; a record without a
// role counts as no administrator. It does not touch OnlineState, so the handlers call it before
// they lock.
bool is_admin(FakeServer& server, const RecordedRequest& req)
{
    return server.userRecord(server.authorizedUser(req)).value("role").toString().toLower() == QLatin1String("admin");
}

// The service as it looks once activated, with the given sender. The month's amount belongs to its
// count and price: 37 x 0.075 = 2.775. Change one and the others must follow. sent_today is the
// starting value that the send route counts up from.
QJsonObject sms_service(const QString& sender)
{
    return QJsonObject{{"enabled", true},
                       {"unreachable", false},
                       {"balance", QJsonValue()},
                       {"sender", sender},
                       {"price_per_sms", 0.075},
                       {"month", QJsonObject{{"sms", 37}, {"amount", 2.775}}},
                       {"monthly_limit", 1000},
                       {"daily_limit", 200},
                       {"sent_today", 4},
                       {"allowed_prefixes", QJsonArray{"49", "43", "41"}},
                       {"activated", QJsonObject{{"at", "2024-10-01T09:12:00"}, {"by", "Petra Hoffmann"}}},
                       {"can_activate", false},
                       {"message", ""},
                       {"offer", QJsonValue()}};
}

// The service as it looks while SMS is not activated. The offer's terms_version must equal the
// text that the activate route compares accept_terms with, or accepting these terms would be
// refused.
QJsonObject sms_offer_service()
{
    return QJsonObject{{"enabled", false},
                       {"unreachable", false},
                       {"can_activate", true},
                       {"message", "SMS über Kalvoria ist für diese Praxis nicht freigeschaltet."},
                       {"offer", QJsonObject{{"price_per_sms", 0.075},
                                             {"terms", "Abrechnung je zugestellter SMS. Kündigung jederzeit zum Monatsende."},
                                             {"terms_version", "2025-01"}}}};
}

} // namespace

// task_status maps a task id to its state; an empty string means that there is no such task, and
// an empty function is allowed. The administrator routes keep a reference to `server`, so it must
// outlive their handlers.
void addOnlineRoutes(FakeServer& server, std::function<QString(qint64)> task_status)
{
    auto state = std::make_shared<OnlineState>();
    // A new setting needs an entry here, since the PUT route stores a key only when it already
    // exists. A restore replaces this object as a whole and does not merge with it.
    state->settings = QJsonObject{{"enabled", true},
                                  {"topics", QJsonArray{"rezept", "krankmeldung", "ueberweisung", "termin", "frage"}},
                                  {"praxis_name", ""},
                                  {"praxis_phone", "0761 555120"},
                                  {"intro_text", "Anfragen bearbeiten wir werktags bis 12 Uhr am selben Tag."},
                                  {"privacy_url", QString(kPublicUrl) + "/datenschutz"},
                                  {"accent_color", "#2e7d32"},
                                  {"public_url", kPublicUrl},
                                  {"allowed_origins", QJsonArray{"http://127.0.0.1:8011"}},
                                  {"widget_style", "karte"},
                                  {"widget_position", "rechts"},
                                  {"widget_label", "Online-Rezeption"},
                                  {"widget_topics", QJsonArray{"termin", "rezept"}},
                                  {"group", "Rezeption"},
                                  {"daily_limit", 100},
                                  {"termin_mode", "buchung"},
                                  {"booking_types", QJsonArray{QJsonObject{{"name", "Kontrolltermin"}, {"minutes", 15}},
                                                               QJsonObject{{"name", "Blutabnahme"}, {"minutes", 10}}}},
                                  {"booking_days", 28},
                                  {"booking_lead_hours", 12},
                                  {"booking_doctor_choice", true},
                                  {"waitlist", false},
                                  {"reminder_hours", 24},
                                  {"reminder_scope", "online"},
                                  {"public_forms", QJsonArray{1}},
                                  {"booking_form_id", 1},
                                  {"confirm", "sensibel"},
                                  {"reply_templates", QJsonArray{"Ihr Rezept liegt ab morgen 10 Uhr an der Anmeldung bereit.",
                                                                 "Bitte vereinbaren Sie für Ihr Anliegen einen Termin in der "
                                                                 "Sprechstunde; telefonisch unter 0761 555120 oder online."}},
                                  {"demo", false},
                                  {"demo_keep_hours", 24}};
    // Task 503: a prescription request with both ways back; task 504: a question without either.
    state->requests.insert(503, QJsonObject{
        {"request", QJsonObject{{"id", 71}, {"topic_label", "Rezept"}, {"prename", "Anna"}, {"name", "Müller"},
                                {"birthday", "1958-03-14"}, {"ref", "R-7K2Q"}, {"phone", "0761 5551001"},
                                {"patnum", 1001}, {"created", minutes_ago(50)},
                                {"verify", QJsonObject{{"level", "identitaet"}}},
                                {"replies", QJsonArray{QJsonObject{{"at", "2025-01-20T08:14:00"}, {"channel", "sms"},
                                                                   {"text", "Wir haben Ihre Anfrage erhalten."}}}}}},
        {"channels", QJsonObject{{"sms", "+491605551001"}, {"mail", "anna.mueller@mail.example"}}}});
    // Created 60 * 26 = 1560 minutes ago, so a list for one day leaves this request out while task
    // 503, 50 minutes old, stays in. With no channels, the reply route refuses an answer on any
    // channel.
    state->requests.insert(504, QJsonObject{
        {"request", QJsonObject{{"id", 72}, {"topic_label", "Frage"}, {"prename", "Thomas"}, {"name", "Becker"},
                                {"birthday", "1971-07-30"}, {"ref", "F-3M8D"}, {"phone", "0761 5551004"},
                                {"patnum", QJsonValue()}, {"created", minutes_ago(60 * 26)},
                                {"verify", QJsonObject{{"level", "keine"}}}, {"replies", QJsonArray()}}},
        {"channels", QJsonObject{}}});
    // "provider" is the switch that the send route tests. The handlers replace "provider" and
    // "quendal" and leave "own_credentials" alone.
    state->sms = QJsonObject{{"provider", "quendal"},
                             {"quendal", sms_service("PraxisLinde")},
                             {"own_credentials", QJsonObject{{"smsapi", false}, {"twilio", false}}}};
    // The first function hands out the state to be kept, the second puts a kept one back. Both
    // lock, so neither sees nor leaves a half-changed state while a handler runs.
    keepState(
        server, QStringLiteral("online_reception"),
        [state]() -> QJsonValue {
            QMutexLocker lock(&state->mutex);
            // The list of sent messages is not part of this, so it does not come back with a
            // restore. The reader below must use the same three keys.
            return QJsonObject{{"settings", state->settings}, {"requests", keep::of(state->requests)}, {"sms", state->sms}};
        },
        [state](const QJsonValue& v) {
            // The parts are replaced, not merged: if "settings" or "sms" is missing from the
            // value, that part becomes an empty object and the seed for it is gone.
            QMutexLocker lock(&state->mutex);
            state->settings = v["settings"].toObject();
            state->requests = keep::idMap(v["requests"]);
            state->sms = v["sms"].toObject();
        });

    server.on("GET", "settings/online-reception", [state](const RecordedRequest&) {
              QMutexLocker lock(&state->mutex);
              return Reply::json(answer(state->settings));
          }).requireAuth();
    // All checks come before the first write, so a refused body changes nothing.
    server.on("PUT", "settings/online-reception", [state, &server](const RecordedRequest& req) {
              if (!is_admin(server, req))
                  return Reply::error(403, "Nur Administratoren können die Online-Rezeption ändern.");
              if (!req.jsonValid || !req.json.isObject())
                  return Reply::error(422, "Ungültige Angaben");
              const QJsonObject body = req.jsonObject();
              // A missing key reads as an empty text and passes, which lets a client send just the
              // settings it wants to change. The same holds for the colour below.
              if (char_count(body.value("widget_label").toString()) > 40)
                  return Reply::error(422, "Der Text des Knopfes ist länger als 40 Zeichen.");
              // Seven characters are "#" and six hex digits, as in "#2e7d32".
              if (char_count(body.value("accent_color").toString()) > 7)
                  return Reply::error(422, "Die Farbe ist länger als 7 Zeichen.");
              // Without a daily_limit in the body the check sees 100 and passes; that 100 is not
              // stored, because the merge below walks the body's own keys. The bounds count as
              // valid: 1 and 2000 pass, 0 and 2001 do not.
              const int limit = body.value("daily_limit").toInt(100);
              if (limit < 1 || limit > 2000)
                  return Reply::error(422, "Höchstens 1 bis 2000 Anfragen je Tag.");
              // Values are replaced whole: a body with one entry in "topics" leaves one topic, not
              // the old five plus one.
              QMutexLocker lock(&state->mutex);
              // Keys left out keep their stored value (booking_types in the "wunsch" mode).
              for (auto it = body.begin(); it != body.end(); ++it)
                  if (state->settings.contains(it.key()))
                      state->settings.insert(it.key(), it.value());
              // The codes are derived anew from the merged settings, so a changed widget_label
              // shows up in overlay_code at once.
              return Reply::json(answer(state->settings));
          }).requireAuth();

    // The dashboard's list: the requests of the last days with their task's state.
    server.on("GET", "online-requests", [state, task_status](const RecordedRequest& req) {
              bool ok = false;
              int days = req.queryValue("days").toInt(&ok);
              // A missing, unreadable, zero or negative number of days falls back to two weeks.
              if (!ok || days <= 0)
                  days = 14;
              // The window runs back from the present moment, not from midnight: one day asked for
              // at 10:00 reaches to 10:00 yesterday.
              const QDateTime since = QDateTime::currentDateTime().addDays(-days);
              QMutexLocker lock(&state->mutex);
              QJsonArray out;
              for (auto it = state->requests.constBegin(); it != state->requests.constEnd(); ++it) {
                  const QJsonObject r = it->value("request").toObject();
                  if (QDateTime::fromString(r.value("created").toString(), Qt::ISODate) < since)
                      continue;
                  // Without a callback the request counts as open. If the callback returns an
                  // empty string, the request is still listed, but with null for both task_id and
                  // status.
                  const QString status = task_status ? task_status(it.key()) : QStringLiteral("Offen");
                  out.append(QJsonObject{{"id", r.value("id")},
                                         {"task_id", status.isEmpty() ? QJsonValue() : QJsonValue(it.key())},
                                         {"status", status.isEmpty() ? QJsonValue() : QJsonValue(status)},
                                         {"topic_label", r.value("topic_label")},
                                         {"name", r.value("name")},
                                         {"prename", r.value("prename")},
                                         {"birthday", r.value("birthday")},
                                         {"patnum", r.value("patnum")},
                                         {"created", r.value("created")}});
              }
              return Reply::json(QJsonObject{{"requests", out}});
          }).requireAuth();
    server.onRegex("GET", "online-requests/by-task/(\\d+)", [state](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              // Digits too large for a qint64 turn into 0, which is no seeded task, so they end in
              // the 404 below.
              const qint64 task = req.captures.value(0).toLongLong();
              if (!state->requests.contains(task))
                  return Reply::error(404, "Keine Online-Anfrage zu dieser Aufgabe.");
              // This is a copy: the templates go into the reply and not into the stored request.
              QJsonObject o = state->requests.value(task);
              o.insert("templates", state->settings.value("reply_templates"));
              return Reply::json(o);
          }).requireAuth();
    // The number in the path is the request's own id, not the task id that keys the map, hence the
    // search through all entries.
    server.onRegex("POST", "online-requests/(\\d+)/reply", [state](const RecordedRequest& req) {
              const qint64 id = req.captures.value(0).toLongLong();
              const QJsonObject body = req.jsonObject();
              // Trimmed first, so an answer of nothing but spaces is refused as empty, and the
              // stored text has no blank edges.
              const QString text = body.value("text").toString().trimmed();
              const QString channel = body.value("channel").toString();
              if (text.isEmpty())
                  return Reply::error(422, "Die Antwort ist leer.");
              QMutexLocker lock(&state->mutex);
              for (auto it = state->requests.begin(); it != state->requests.end(); ++it) {
                  QJsonObject request = it->value("request").toObject();
                  if (request.value("id").toInteger() != id)
                      continue;
                  // The channel's name is the key in the request's "channels". An unknown, missing
                  // or misspelt one yields an empty address, which is refused before anything is
                  // written.
                  const QString to = it->value("channels").toObject().value(channel).toString();
                  if (to.isEmpty())
                      return Reply::error(422, "Auf diesem Weg kann die Praxis nicht antworten.");
                  QJsonArray replies = request.value("replies").toArray();
                  replies.append(QJsonObject{{"at", QDateTime::currentDateTime().toString("yyyy-MM-ddTHH:mm:ss")},
                                             {"channel", channel}, {"text", text}});
                  // Qt's JSON values are copies, so the longer list must go back into the request,
                  // and the request into the map entry. Without both steps the reply would be lost
                  // and the by-task route would not show it.
                  request.insert("replies", replies);
                  it->insert("request", request);
                  return Reply::json(QJsonObject{{"channel", channel}, {"to", to}});
              }
              return Reply::error(404, "Anfrage nicht gefunden");
          }).requireAuth();

    server.on("GET", "proxy/sms/status", [state](const RecordedRequest&) {
              QMutexLocker lock(&state->mutex);
              return Reply::json(state->sms);
          }).requireAuth();
    // A bad name or terms that were not accepted come back as a JSON reply with "enabled" false
    // and an error text, not through Reply::error like the missing right.
    server.on("POST", "proxy/sms/activate", [state, &server](const RecordedRequest& req) {
              if (!is_admin(server, req))
                  return Reply::error(403, "Nur Administratoren können SMS freischalten.");
              const QJsonObject body = req.jsonObject();
              // Two to eleven characters from letters, digits, space, dot and hyphen, with at
              // least one letter, which the lookahead demands. "PraxisLinde" has exactly eleven
              // and passes; "0761" has no letter and fails, as does a name with an umlaut.
              static const QRegularExpression name("^(?=.*[A-Za-z])[A-Za-z0-9 .\\-]{2,11}\\z");
              const QString sender = body.value("sender").toString().trimmed();
              if (!name.match(sender).hasMatch())
                  return Reply::json(QJsonObject{{"enabled", false}, {"error", "Absendername ungültig"}});
              if (body.value("accept_terms").toString() != QLatin1String("2025-01"))
                  return Reply::json(QJsonObject{{"enabled", false}, {"error", "Bedingungen nicht angenommen"}});
              QMutexLocker lock(&state->mutex);
              state->sms.insert("provider", "quendal");
              // Replaces the whole description, so sent_today is back at its starting value, also
              // when SMS was already active.
              state->sms.insert("quendal", sms_service(sender));
              return Reply::json(QJsonObject{{"enabled", true}});
          }).requireAuth();
    server.on("POST", "proxy/sms/deactivate", [state, &server](const RecordedRequest& req) {
              if (!is_admin(server, req))
                  return Reply::error(403, "Nur Administratoren können SMS abbestellen.");
              QMutexLocker lock(&state->mutex);
              // Null reads as an empty string in the send route, which then refuses messages until
              // SMS is activated again.
              state->sms.insert("provider", QJsonValue());
              state->sms.insert("quendal", sms_offer_service());
              return Reply::json(QJsonObject{{"enabled", false}});
          }).requireAuth();
    // Refusals come back as a JSON reply with "success" false and a text. They return before the
    // counter and the list of sent messages are touched.
    server.on("POST", "proxy/sms", [state](const RecordedRequest& req) {
              // "+" and the digits; the SMSAPI route sends the digits alone.
              static const QRegularExpression number("^\\+?[0-9]{8,15}\\z");
              const QJsonObject body = req.jsonObject();
              const QString to = body.value("to").toString();
              // The number is not trimmed or cleaned, so spaces or slashes inside it lead to a
              // refusal.
              if (!number.match(to).hasMatch() || body.value("message").toString().isEmpty())
                  return Reply::json(QJsonObject{{"success", false}, {"error", "Nummer oder Text fehlt"}});
              QMutexLocker lock(&state->mutex);
              if (state->sms.value("provider").toString().isEmpty())
                  return Reply::json(QJsonObject{{"success", false}, {"error", "SMS-Versand ist nicht eingerichtet."}});
              // The service is a copy as well and is written back after counting. The first
              // message after the seed takes sent_today from 4 to 5, which the status route then
              // reports.
              QJsonObject service = state->sms.value("quendal").toObject();
              service.insert("sent_today", service.value("sent_today").toInt() + 1);
              state->sms.insert("quendal", service);
              // No message goes out from here; it is just noted in memory.
              state->sent.append(QJsonObject{{"to", to}, {"message", body.value("message")}});
              return Reply::json(QJsonObject{{"success", true}, {"provider", "quendal"}});
          }).requireAuth();
}

} // namespace quendal::demo
