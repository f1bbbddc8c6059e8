/*
 * Stands in for the AI helpers of a form editor with canned answers. Generating from a description
 * and reading an uploaded file both return the same field list, whatever the input says, while the
 * rule and prefill routes build their answers from the fields in the request. No state is kept,
 * and each route asks for authentication.
 */
#include "tools/demo_server/demo_formai.h"

#include <QJsonArray>
#include <QJsonObject>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

QJsonObject field(const char* id, const char* type, const char* label, bool required = false)
{
    return QJsonObject{{"id", id}, {"type", type}, {"label", QString::fromUtf8(label)}, {"required", required}};
}

// Covers plain, required, choice and conditional fields in one form.
QJsonArray generated_fields()
{
    QJsonObject smoker = field("raucher", "radio", "Rauchen Sie?");
    smoker.insert("options", QJsonArray{"Ja", "Nein"});
    QJsonObject since = field("raucher_seit", "number", "Seit wie vielen Jahren?");
    // Ties this field to the radio above by its id: it applies only when the answer is "Ja", which
    // has to match an entry in options exactly.
    since.insert("show_if", QJsonObject{{"field", "raucher"}, {"operator", "equals"}, {"value", "Ja"}});
    return QJsonArray{field("name", "text", "Name", true), field("geburtsdatum", "date", "Geburtsdatum", true),
                      field("beschwerden", "textarea", "Aktuelle Beschwerden"), smoker, since};
}

} // namespace

void addFormAiRoutes(FakeServer& server)
{
    // The description only has to be more than blanks; its text does not influence the form.
    server.on("POST", "forms/ai/generate", [](const RecordedRequest& req) {
              if (!req.jsonValid || req.jsonObject().value("description").toString().trimmed().isEmpty())
                  return Reply::error(422, QStringLiteral("Beschreibung fehlt"));
              return Reply::json(QJsonObject{{"title", QStringLiteral("Anamnesebogen (KI)")},
                                             {"description", QStringLiteral("Von der KI erstellter Bogen")},
                                             {"fields", generated_fields()}});
          }).requireAuth();
    server.on("POST", "forms/ai/from-file", [](const RecordedRequest& req) {
              const test::MultipartPart* file = req.part("file");
              // The upload is judged by its file name; its content is not read.
              if (!file || file->filename.isEmpty())
                  return Reply::error(422, QStringLiteral("Datei fehlt"));
              QJsonObject answer{{"title", QStringLiteral("Eingelesene Vorlage")},
                                 {"description", QString()},
                                 {"fields", generated_fields()},
                                 {"template", QJsonObject{{"pages", 1}, {"pdf_fields", 0}}}};
              const test::MultipartPart* hint = req.part("hint");
              // The key is added only for a hint with real text, so for a blank one it is absent
              // rather than false.
              if (hint && !hint->data.trimmed().isEmpty())
                  answer.insert("hint_applied", true);
              return Reply::json(answer);
          }).requireAuth();
    server.on("POST", "forms/ai/alert-rules", [](const RecordedRequest& req) {
              const QJsonArray fields = req.jsonObject().value("fields").toArray();
              // Without a field there is no id for a rule to refer to, so the list is empty.
              // Otherwise one rule is returned, which warns when the first field is left empty.
              if (fields.isEmpty())
                  return Reply::json(QJsonObject{{"rules", QJsonArray()}});
              const QString id = fields.at(0).toObject().value("id").toString();
              return Reply::json(QJsonObject{
                  {"rules", QJsonArray{QJsonObject{{"id", "rule_ki_1"},
                                                   {"name", QStringLiteral("Pflichtangabe fehlt")},
                                                   {"severity", "warning"},
                                                   {"condition", QJsonObject{{"field", id}, {"operator", "is_empty"}}},
                                                   {"message", QStringLiteral("Bitte Angabe prüfen")}}}}});
          }).requireAuth();
    server.on("POST", "forms/ai/prefill", [](const RecordedRequest& req) {
              QJsonObject values;
              for (const QJsonValue& v : req.jsonObject().value("fields").toArray()) {
                  const QJsonObject f = v.toObject();
                  // Only the type "text" is filled; other types are left out of the answer. For
                  // the generated form above that leaves a single value, under "name".
                  if (f.value("type").toString() == QLatin1String("text"))
                      values.insert(f.value("id").toString(), QStringLiteral("Max Mustermann"));
              }
              return Reply::json(QJsonObject{{"values", values}});
          }).requireAuth();
}

} // namespace quendal::demo
