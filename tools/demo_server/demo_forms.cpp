#include "tools/demo_server/demo_forms.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QRandomGenerator>
#include <QSet>

#include <memory>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

const char kFormSeed[] = R"json({
  "categories": [
    {"id": 1, "name": "Anamnese", "description": "Vor dem ersten Termin", "icon": "🩺", "color": "#2563eb", "sort_order": 1},
    {"id": 2, "name": "Einwilligungen", "description": "", "icon": "✍️", "color": "#16a34a", "sort_order": 2}
  ],
  "forms": [
    {"id": 1, "title": "Anamnesebogen Erwachsene", "description": "Bitte vor dem ersten Termin ausfüllen.",
     "status": "Aktiv", "category_id": 1, "must_be_completed": true, "is_important": true,
     "fields": [
       {"id": "kopf", "type": "heading", "label": "Willkommen in der {{praxis_name}}", "heading_level": "h2",
        "required": false, "placeholder": "", "default": ""},
       {"id": "name", "type": "text", "label": "Name, Vorname", "required": true, "placeholder": "Mustermann, Erika", "default": ""},
       {"id": "geburt", "type": "date", "label": "Geburtsdatum", "required": true, "placeholder": "", "default": ""},
       {"id": "block_gesundheit", "type": "block", "label": "", "block_title": "Gesundheit",
        "block_description": "Angaben zu Vorerkrankungen", "required": false, "placeholder": "", "default": ""},
       {"id": "allergien", "type": "radio", "label": "Haben Sie Allergien?", "options": ["Ja", "Nein"],
        "required": true, "placeholder": "", "default": ""},
       {"id": "allergien_welche", "type": "textarea", "label": "Welche Allergien?", "required": false,
        "placeholder": "z. B. Penicillin", "default": "",
        "show_if": {"field": "allergien", "operator": "equals", "value": "Ja"}},
       {"id": "gewicht", "type": "number", "label": "Gewicht (kg)", "required": false, "placeholder": "70", "default": ""}
     ],
     "alert_rules": [
       {"field_id": "allergien", "condition": "equals", "value": "Ja", "message": "Allergien im Befund prüfen",
        "severity": "warning"}
     ]},
    {"id": 2, "title": "Einwilligung Datenschutz", "description": "", "status": "Aktiv", "category_id": 2,
     "must_be_completed": true, "is_important": false,
     "fields": [
       {"id": "text", "type": "textbaustein", "label": "Hinweis", "content": "Die {{praxis_name}} verarbeitet Ihre Daten nach DSGVO.",
        "required": false, "placeholder": "", "default": ""},
       {"id": "zustimmung", "type": "checkbox", "label": "Einverständnis", "options": [], "max_selections": 0,
        "required": true, "placeholder": "Ich stimme zu", "default": ""},
       {"id": "unterschrift", "type": "signature", "label": "Unterschrift", "required": true, "placeholder": "", "default": ""}
     ]},
    {"id": 3, "title": "Reiseanamnese", "description": "Vor der reisemedizinischen Beratung", "status": "Entwurf",
     "category_id": 1, "must_be_completed": false, "is_important": false,
     "fields": [
       {"id": "ziel", "type": "text", "label": "Reiseziel", "required": true, "placeholder": "", "default": ""}
     ]},
    {"id": 4, "title": "Rückmeldebogen", "description": "Wie zufrieden waren Sie?", "status": "Entwurf",
     "category_id": null, "must_be_completed": false, "is_important": false,
     "fields": [
       {"id": "zufrieden", "type": "select", "label": "Wie zufrieden waren Sie?", "options": ["Sehr", "Etwas", "Nicht"],
        "required": false, "placeholder": "Bitte wählen …", "default": ""}
     ]}
  ],
  "presets": [
    {"id": 1, "name": "Kontaktdaten", "description": "Telefon und E-Mail für Rückfragen",
     "fields": [
       {"id": "q1", "type": "radio", "label": "Dürfen wir Sie anrufen?", "options": ["Ja", "Nein"],
        "required": false, "placeholder": "", "default": ""},
       {"id": "q2", "type": "text", "label": "Telefonnummer", "required": false, "placeholder": "", "default": "",
        "show_if": {"field": "q1", "operator": "equals", "value": "Ja"}}
     ]},
    {"id": 2, "name": "Standardantworten Anamnese", "description": "Antwortvorlage für Rückmeldungen",
     "fields": {"allergien": "Nein", "gewicht": "70"}}
  ],
  "praxis": {"praxis_name": "Hausarztpraxis am Lindenhof", "telefon": "0761 555120", "fax": "0761 555129",
             "strasse": "Lindenstraße 12", "ort": "79098 Freiburg im Breisgau"}
})json";

struct FormState {
    QMutex lock;
    QJsonArray categories;
    QJsonArray forms;
    QJsonArray presets;
    QJsonObject praxis;
    int next_form = 100;
    int next_category = 100;
    int next_preset = 100;
    int next_token = 1;
    QSet<int> tokens; // ids of the tokens made, for delivery
};

qsizetype find_by_id(const QJsonArray& list, int id)
{
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list.at(i).toObject().value(QStringLiteral("id")).toInt(-1) == id)
            return i;
    return -1;
}

} // namespace

void addFormRoutes(FakeServer& server)
{
    auto state = std::make_shared<FormState>();
    const QJsonObject seed = QJsonDocument::fromJson(kFormSeed).object();
    state->categories = seed.value(QStringLiteral("categories")).toArray();
    state->forms = seed.value(QStringLiteral("forms")).toArray();
    state->presets = seed.value(QStringLiteral("presets")).toArray();
    state->praxis = seed.value(QStringLiteral("praxis")).toObject();
    const QString GET = QStringLiteral("GET"), POST = QStringLiteral("POST"), PATCH = QStringLiteral("PATCH"),
                  DEL = QStringLiteral("DELETE");

    server.on(GET, QStringLiteral("forms/"), [state](const RecordedRequest&) {
              QMutexLocker l(&state->lock);
              return Reply::json(state->forms);
          }).requireAuth();
    server.on(POST, QStringLiteral("forms/"), [state](const RecordedRequest& req) {
              QJsonObject form = req.jsonObject();
              QMutexLocker l(&state->lock);
              form.insert(QStringLiteral("id"), state->next_form++);
              state->forms.append(form);
              return Reply::json(form);
          }).requireAuth();
    server.onRegex(GET, QStringLiteral("forms/([0-9]+)"), [state](const RecordedRequest& req) {
                  QMutexLocker l(&state->lock);
                  const qsizetype i = find_by_id(state->forms, req.captures.value(0).toInt());
                  return i < 0 ? Reply::error(404, QStringLiteral("Formular nicht gefunden")) : Reply::json(state->forms.at(i));
              }).requireAuth();
    server.onRegex(PATCH, QStringLiteral("forms/([0-9]+)"), [state](const RecordedRequest& req) {
                  QMutexLocker l(&state->lock);
                  const int id = req.captures.value(0).toInt();
                  const qsizetype i = find_by_id(state->forms, id);
                  if (i < 0)
                      return Reply::error(404, QStringLiteral("Formular nicht gefunden"));
                  QJsonObject form = req.jsonObject();
                  form.insert(QStringLiteral("id"), id);
                  state->forms.replace(i, form);
                  return Reply::json(form);
              }).requireAuth();
    server.onRegex(DEL, QStringLiteral("forms/([0-9]+)"), [state](const RecordedRequest& req) {
                  QMutexLocker l(&state->lock);
                  const qsizetype i = find_by_id(state->forms, req.captures.value(0).toInt());
                  if (i < 0)
                      return Reply::error(404, QStringLiteral("Formular nicht gefunden"));
                  state->forms.removeAt(i);
                  return Reply::json(QJsonObject{{QStringLiteral("ok"), true}});
              }).requireAuth();
    server.on(GET, QStringLiteral("forms/categories"), [state](const RecordedRequest&) {
              QMutexLocker l(&state->lock);
              return Reply::json(state->categories);
          }).requireAuth();
    server.on(POST, QStringLiteral("forms/categories"), [state](const RecordedRequest& req) {
              QJsonObject c = req.jsonObject();
              QMutexLocker l(&state->lock);
              c.insert(QStringLiteral("id"), state->next_category++);
              c.insert(QStringLiteral("sort_order"), 999);
              state->categories.append(c);
              return Reply::json(c);
          }).requireAuth();
    server.on(GET, QStringLiteral("forms/presets"), [state](const RecordedRequest&) {
              QMutexLocker l(&state->lock);
              return Reply::json(state->presets);
          }).requireAuth();
    server.on(POST, QStringLiteral("forms/presets"), [state](const RecordedRequest& req) {
              QJsonObject p = req.jsonObject();
              QMutexLocker l(&state->lock);
              p.insert(QStringLiteral("id"), state->next_preset++);
              state->presets.append(p);
              return Reply::json(p);
          }).requireAuth();
    server.on(GET, QStringLiteral("forms/praxis-angaben"), [state](const RecordedRequest&) {
              QMutexLocker l(&state->lock);
              return Reply::json(state->praxis);
          }).requireAuth();
    // Online links: a token per request, no public form_url (the client
    // builds the local link); delivery only for a known token and recipient.
    server.on(POST, QStringLiteral("forms/tokens"), [state](const RecordedRequest& req) {
              const QJsonObject body = req.jsonObject();
              QMutexLocker l(&state->lock);
              if (find_by_id(state->forms, body.value(QStringLiteral("form_id")).toInt(-1)) < 0)
                  return Reply::error(404, QStringLiteral("Formular nicht gefunden"));
              const int id = state->next_token++;
              state->tokens.insert(id);
              const QString token = QString::fromLatin1(QByteArray::number(QRandomGenerator::global()->generate64(), 16));
              return Reply::json(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("token"), token},
                                             {QStringLiteral("expires_days"), body.value(QStringLiteral("expires_days"))}},
                                 201);
          }).requireAuth();
    server.onRegex(POST, QStringLiteral("forms/tokens/([0-9]+)/deliver"), [state](const RecordedRequest& req) {
              const QJsonObject body = req.jsonObject();
              QMutexLocker l(&state->lock);
              if (!state->tokens.contains(req.captures.value(0).toInt()))
                  return Reply::error(404, QStringLiteral("Token nicht gefunden"));
              const QString method = body.value(QStringLiteral("method")).toString();
              if ((method != QLatin1String("email") && method != QLatin1String("sms"))
                  || body.value(QStringLiteral("to")).toString().isEmpty()
                  || body.value(QStringLiteral("form_url")).toString().isEmpty())
                  return Reply::error(400, QStringLiteral("Ungültige Versandangaben"));
              return Reply::json(QJsonObject{{QStringLiteral("success"), true}});
          }).requireAuth();
}

} // namespace quendal::demo
