/*
 * Answers the follow-up and AI calls on the demo's documents, which the handlers reach through the
 * DocumentAccess callback. Follow-up calls address a suggestion by its place among those with an
 * action, and the open list gives out the same index that the task and dismiss calls take back.
 * The analysis writes a canned proposal into the record field by field, as the mode allows, and
 * reports what it kept. Calls on one document start with a 404 reply that the callback overwrites,
 * so DocumentAccess has to run the callback before it returns. The task counter is the one piece
 * of state held here.
 */
#include "tools/demo_server/demo_analysis.h"

#include "tools/demo_server/demo_store.h"

#include <QJsonArray>

#include <atomic>
#include <memory>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// The analysis walks this list, so its order is the order of the kept_manual and kept_filled
// arrays. Each name needs an entry in cannedProposal: inserting an undefined value into a
// QJsonObject removes the key, which would drop the field from the record.
const QStringList &analysedFields()
{
    static const QStringList fields = {QStringLiteral("client"),   QStringLiteral("sender"),
                                       QStringLiteral("specialization"), QStringLiteral("diagnose"),
                                       QStringLiteral("desc"),     QStringLiteral("icd_codes"),
                                       QStringLiteral("doc_type"), QStringLiteral("keywords"),
                                       QStringLiteral("summary")};
    return fields;
}

// Blank text such as "  " counts as empty, while 0, false and an array holding one blank string
// count as filled.
bool isEmptyValue(const QJsonValue &v)
{
    return v.isNull() || v.isUndefined() || (v.isString() && v.toString().trimmed().isEmpty())
           || (v.isArray() && v.toArray().isEmpty());
}

// Indices count only the suggestions with an action, as the client counts.
QList<int> actionSlots(const QJsonArray &followups)
{
    // Maps a client index to a place in the stored array. With actions "a", "" and "b" the result
    // is [0, 2], so client index 1 means array element 2.
    QList<int> positions;
    for (int i = 0; i < followups.size(); ++i) {
        const QJsonObject s = followups.at(i).toObject();
        if (followups.at(i).isObject() && !s.value(QStringLiteral("action")).toString().trimmed().isEmpty())
            positions.append(i);
    }
    return positions;
}

// A missing key reads as undefined and a stored null as null; both mean no task yet. Any other
// value counts as a task, 0 included.
bool hasTask(const QJsonObject &s)
{
    const QJsonValue id = s.value(QStringLiteral("task_id"));
    return !(id.isNull() || id.isUndefined());
}

// The demo's AI reads every document the same way: what the record holds,
// with a few stand-ins where it is empty.
QJsonObject cannedProposal(const QJsonObject &doc)
{
    // Returns the record's own value where there is one, so writing the proposal back leaves such
    // a field as it was.
    auto pick = [&](const char *key, const QJsonValue &fallback) {
        const QJsonValue v = doc.value(QLatin1String(key));
        return isEmptyValue(v) ? fallback : v;
    };
    // The sender is set without a look at the record. In the replace modes it is therefore the one
    // filled field that can change its value; the others get their own content back.
    return QJsonObject{
        {QStringLiteral("client"), pick("client", QStringLiteral("Gemeinschaftspraxis am Markt"))},
        {QStringLiteral("sender"), QStringLiteral("von")},
        {QStringLiteral("specialization"), pick("specialization", QStringLiteral("Allgemeinmedizin"))},
        {QStringLiteral("diagnose"), pick("diagnose", QStringLiteral("Eisenmangelanämie"))},
        {QStringLiteral("desc"), pick("desc", QStringLiteral("Von der KI gelesen (Demo)."))},
        {QStringLiteral("icd_codes"),
         pick("icd_codes", QJsonArray{QJsonObject{{QStringLiteral("code"), QStringLiteral("D50.9")},
                                                  {QStringLiteral("titel"), QStringLiteral("Eisenmangelanämie, nicht näher bezeichnet")},
                                                  {QStringLiteral("konfidenz"), 64},
                                                  {QStringLiteral("begründung"), QStringLiteral("Aus den Laborwerten abgeleitet")}}})},
        {QStringLiteral("doc_type"), pick("doc_type", QStringLiteral("Befund"))},
        {QStringLiteral("keywords"), pick("keywords", QJsonArray{QStringLiteral("Demo")})},
        {QStringLiteral("summary"), pick("summary", QStringLiteral("Kurzfassung des Dokuments (Demo)."))},
    };
}

// Fields the practice maintained by hand: ICD lists with a hand entry.
bool maintainedByHand(const QJsonObject &doc, const QString &field)
{
    if (field != QLatin1String("icd_codes"))
        return false;
    // One hand entry is enough to protect the whole list. The match is on the start of the text,
    // so a note after "Manuell eingegeben" does not matter.
    for (const QJsonValue &e : doc.value(field).toArray())
        if (e.toObject().value(QStringLiteral("begründung")).toString().startsWith(QStringLiteral("Manuell eingegeben")))
            return true;
    return false;
}

} // namespace

void addAnalysisRoutes(FakeServer &server, DocumentAccess documents)
{
    const QString GET = QStringLiteral("GET"), POST = QStringLiteral("POST");
    // Shared by the route handlers and the save and restore functions, which outlive this call.
    // fetch_add returns the old value: the first task gets 500 and 501 is saved as next_task. A
    // saved state without that number leaves the counter as it is.
    auto nextTask = std::make_shared<std::atomic<int>>(500);
    // The documents keep the task ids given out: the counter goes on after a restart.
    keepState(
        server, QStringLiteral("analysis"), [nextTask]() -> QJsonValue { return QJsonObject{{"next_task", nextTask->load()}}; },
        [nextTask](const QJsonValue &v) { nextTask->store(v["next_task"].toInt(nextTask->load())); });

    // Serves both follow-up routes; task selects between creating a task and setting the dismissed
    // flag. The lookup, the checks and the write share one callback, so no other call under the
    // lock can change the suggestions in between.
    auto followupCall = [documents, nextTask](const RecordedRequest &req, bool task) {
        const QString file = req.captures.value(0);
        const int index = req.captures.value(1).toInt();
        const QJsonObject body = req.jsonObject();
        Reply reply = Reply::error(404, QStringLiteral("Dokument nicht gefunden"));
        documents([&](QHash<QString, QJsonObject> &docs) {
            auto it = docs.find(file);
            if (it == docs.end())
                return;
            QJsonArray followups = it->value(QStringLiteral("followups")).toArray();
            const QList<int> positions = actionSlots(followups);
            // The route pattern lets a minus sign through, so negative indices have to be refused
            // here as well as those past the end.
            if (index < 0 || index >= positions.size()) {
                reply = Reply::error(404, QStringLiteral("Vorschlag nicht gefunden"));
                return;
            }
            QJsonObject s = followups.at(positions.at(index)).toObject();
            // A client may send the action text it showed to the user. If the suggestion at this
            // index now reads differently, the call stops before anything is written; without the
            // key there is no such check.
            if (body.contains(QStringLiteral("action"))
                && body.value(QStringLiteral("action")).toString() != s.value(QStringLiteral("action")).toString()) {
                reply = Reply::error(409, QStringLiteral("Die Vorschläge wurden inzwischen geändert. Bitte noch einmal prüfen."));
                return;
            }
            QJsonObject answer;
            if (task) {
                // Repeating the call keeps the first task id and uses up no new number. Creating a
                // task also clears an earlier dismissal.
                if (!hasTask(s))
                    s.insert(QStringLiteral("task_id"), nextTask->fetch_add(1));
                s.insert(QStringLiteral("dismissed"), false);
                answer.insert(QStringLiteral("deadline"), s.value(QStringLiteral("due_date")));
                answer.insert(QStringLiteral("task_id"), s.value(QStringLiteral("task_id")));
            } else {
                // A missing or non-boolean value reads as false, so such a call brings a dismissed
                // suggestion back.
                s.insert(QStringLiteral("dismissed"), body.value(QStringLiteral("dismissed")).toBool());
            }
            // The array and the suggestion are copies, so both have to be written back: s into the
            // array, then the array into the document.
            followups[positions.at(index)] = s;
            it->insert(QStringLiteral("followups"), followups);
            answer.insert(QStringLiteral("followups"), followups);
            reply = Reply::json(answer);
        });
        return reply;
    };
    // The file part may contain slashes. Captures count from 0 at the first group: 0 is the file,
    // 1 the index.
    server.onRegex(POST, QStringLiteral("patfiles/(.+)/followups/(-?[0-9]+)/task"),
                   [followupCall](const RecordedRequest &req) { return followupCall(req, true); })
        .requireAuth();
    server.onRegex(POST, QStringLiteral("patfiles/(.+)/followups/(-?[0-9]+)/dismiss"),
                   [followupCall](const RecordedRequest &req) { return followupCall(req, false); })
        .requireAuth();

    // Without a patnum the suggestions of all patients are returned. The documents come from a
    // QHash, so their order in the answer is not fixed.
    server.on(GET, QStringLiteral("followups/open"), [documents](const RecordedRequest &req) {
              const QString patnum = req.queryValue(QStringLiteral("patnum"));
              QJsonArray open;
              documents([&](QHash<QString, QJsonObject> &docs) {
                  for (const QJsonObject &doc : std::as_const(docs)) {
                      const QJsonValue p = doc.value(QStringLiteral("patnum"));
                      // Documents may hold the patient number as a number or as text; both 1001
                      // and "1001" match the query "1001".
                      const QString docPatnum = p.isDouble() ? QString::number(p.toInteger()) : p.toString();
                      if (!patnum.isEmpty() && docPatnum != patnum)
                          continue;
                      const QJsonArray followups = doc.value(QStringLiteral("followups")).toArray();
                      const QList<int> positions = actionSlots(followups);
                      for (int i = 0; i < positions.size(); ++i) {
                          QJsonObject s = followups.at(positions.at(i)).toObject();
                          if (hasTask(s) || s.value(QStringLiteral("dismissed")).toBool())
                              continue;
                          s.insert(QStringLiteral("file"), doc.value(QStringLiteral("file")));
                          s.insert(QStringLiteral("patnum"), p);
                          // This is the place among the suggestions with an action, counted before
                          // those with a task or a dismissal are skipped. If the first of two has
                          // a task, the second still goes out as index 1, which the task and
                          // dismiss routes resolve to the same element.
                          s.insert(QStringLiteral("index"), i);
                          open.append(s);
                      }
                  }
              });
              return Reply::json(open);
          })
        .requireAuth();

    server.on(GET, QStringLiteral("ai/status"),
              Reply::json(QJsonObject{{QStringLiteral("ollama_running"), true}, {QStringLiteral("model"), QStringLiteral("demo")}}))
        .requireAuth();

    server.onRegex(POST, QStringLiteral("ai/analyze/(.+)"), [documents](const RecordedRequest &req) {
              const QString mode = req.queryValue(QStringLiteral("mode"));
              // Checked before the document is looked up, so an unknown mode gives 422 even for an
              // unknown file.
              if (mode != QLatin1String("fill") && mode != QLatin1String("replace") && mode != QLatin1String("replace_all"))
                  return Reply::error(422, QStringLiteral("Unbekannter Modus"));
              Reply reply = Reply::error(404, QStringLiteral("Dokument nicht gefunden"));
              documents([&](QHash<QString, QJsonObject> &docs) {
                  auto it = docs.find(req.captures.value(0));
                  if (it == docs.end())
                      return;
                  // Built once from the record as it was before the loop below starts to overwrite
                  // it.
                  const QJsonObject proposal = cannedProposal(*it);
                  QJsonArray keptManual, keptFilled;
                  QJsonObject values;
                  for (const QString &field : analysedFields()) {
                      const bool filled = !isEmptyValue(it->value(field));
                      if (mode == QLatin1String("fill") && filled) {
                          keptFilled.append(field);
                      } else if (mode == QLatin1String("replace") && maintainedByHand(*it, field)) {
                          keptManual.append(field);
                      } else {
                          it->insert(field, proposal.value(field));
                      }
                      // Read back after the decision, so values shows what the record now holds,
                      // whether kept or new, while data shows the full proposal.
                      values.insert(field, it->value(field));
                  }
                  reply = Reply::json(QJsonObject{{QStringLiteral("data"), proposal},
                                                  {QStringLiteral("values"), values},
                                                  {QStringLiteral("kept_manual"), keptManual},
                                                  {QStringLiteral("kept_filled"), keptFilled}});
              });
              return reply;
          })
        .requireAuth();
}

} // namespace quendal::demo
