/*
 * Plays a fax service from memory: a journal of faxes, their PDFs and the suggestions for received
 * ones, held in one FaxState that the route handlers share under its mutex. Setup seeds that
 * state, renders a PDF for each seeded fax, registers saving and loading with the demo store, and
 * then adds the routes. Handlers check their input first, then find the fax and change it under
 * the lock. Patients, documents, rendering and service settings come through the hooks, two of
 * which run while the lock is held.
 */
#include "tools/demo_server/demo_fax.h"

#include "tools/demo_server/demo_store.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include <algorithm>
#include <memory>

#include <mupdf/fitz.h>

namespace quendal::demo {

using test::RecordedRequest;
using test::Reply;

namespace {

// The pages of a PDF as MuPDF counts them; 0 when it cannot be read.
int pdf_pages(const QByteArray& pdf)
{
    // A context of its own for each call, so concurrent requests share no MuPDF state. It is
    // dropped on the single path out below.
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_UNLIMITED);
    if (!ctx)
        return 0;
    int pages = 0;
    fz_stream* stream = nullptr;
    fz_document* doc = nullptr;
    // fz_try is built on setjmp and longjmp, so a local changed inside it may hold a stale value
    // after an error. fz_var keeps these two reliable for the cleanup; pages needs none because
    // fz_catch sets it again.
    fz_var(stream);
    fz_var(doc);
    fz_try(ctx)
    {
        // A new context knows no document formats; without this call the open below would fail for
        // every PDF.
        fz_register_document_handlers(ctx);
        // The stream reads straight from the array's memory without copying it, so pdf must
        // outlive both stream and document. It does, as both are dropped before the function
        // returns.
        stream = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(pdf.constData()), size_t(pdf.size()));
        doc = fz_open_document_with_stream(ctx, "application/pdf", stream);
        pages = fz_count_pages(ctx, doc);
    }
    // Runs after success and after an error. Whichever pointer was not reached is still null,
    // which the drop functions accept.
    fz_always(ctx)
    {
        fz_drop_document(ctx, doc);
        fz_drop_stream(ctx, stream);
    }
    // An error at any step, such as damaged data, ends here and is reported as 0 pages, which the
    // send route turns into a 422.
    fz_catch(ctx)
    {
        pages = 0;
    }
    fz_drop_context(ctx);
    return pages;
}

// The mutable state behind the routes. The mutex guards every other field, and handlers take it
// before touching them. pdfs and suggestions are keyed by the fax's id, and a fax may lack an
// entry in either. The counters hold the next number to give out; nextId starts above the seeded
// ids 301 to 402, so new faxes cannot collide with them.
struct FaxState {
    QMutex mutex;
    QList<QJsonObject> faxes;
    QHash<qint64, QByteArray> pdfs;
    QHash<qint64, QJsonObject> suggestions;
    qint64 nextId = 500;
    int nextTask = 900;
};

// Builds a journal entry in the shape the list route returns. station, recipient and error are
// JSON values so that callers can pass null. patfile starts as null, which marks the fax as not
// yet filed; the archive route later puts the file name there.
QJsonObject demo_fax(qint64 id, const char* direction, const char* date, const char* number, const QJsonValue& station,
                     const QJsonValue& recipient, const char* status, const QJsonValue& error, int pages)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("direction"), QLatin1String(direction)},
                       {QStringLiteral("date"), QLatin1String(date)},
                       {QStringLiteral("fax_number"), QString::fromUtf8(number)},
                       {QStringLiteral("recipient"), recipient},
                       {QStringLiteral("remote_station"), station},
                       {QStringLiteral("status"), QLatin1String(status)},
                       {QStringLiteral("error_message"), error},
                       {QStringLiteral("pages"), pages},
                       {QStringLiteral("patfile"), QJsonValue(QJsonValue::Null)}};
}

// Cuts a patient record down to the fields a suggestion shows and adds why it matched. For an
// unknown patient the record is empty, the values are undefined, and QJsonObject leaves those keys
// out.
QJsonObject patient_hit(const QJsonObject& patient, const QStringList& reasons)
{
    return QJsonObject{{QStringLiteral("patnum"), patient.value(QStringLiteral("patnum"))},
                       {QStringLiteral("name"), patient.value(QStringLiteral("name"))},
                       {QStringLiteral("prename"), patient.value(QStringLiteral("prename"))},
                       {QStringLiteral("birthday"), patient.value(QStringLiteral("birthday"))},
                       {QStringLiteral("reasons"), QJsonArray::fromStringList(reasons)}};
}

// An integer id from a path or body; -1 when it is none.
qint64 integer_of(const QJsonValue& v)
{
    // JSON numbers are doubles, so 12.0 passes as 12. For 12.5 toInteger() gives 0, the comparison
    // fails and the result is -1. Zero, negative numbers and strings such as "12" give -1 too,
    // which lets callers test for a negative result.
    if (!v.isDouble() || v.toDouble() != double(v.toInteger()) || v.toInteger() <= 0)
        return -1;
    return v.toInteger();
}

// Takes an optional plus and then 3 to 30 digits, spaces or separators, after trimming. The
// pattern alone would let "(--)" through, so at least three real digits are counted as well.
bool valid_number(const QString& number)
{
    static const QRegularExpression rule(QStringLiteral("^\\+?[0-9 /()\\-.]{3,30}\\z"));
    return rule.match(number.trimmed()).hasMatch() && number.count(QRegularExpression(QStringLiteral("[0-9]"))) >= 3;
}

} // namespace

void addFaxRoutes(test::FakeServer& server, FaxDemoHooks hooks)
{
    // Shared by the handlers and the save and load callbacks, which each hold a reference; the
    // state therefore outlives this function.
    auto state = std::make_shared<FaxState>();
    const QJsonValue null(QJsonValue::Null);
    // Seeded to cover the cases the routes tell apart: received faxes with and without a station,
    // one received with an error message, and sent ones in the states "sent" and "failed". The
    // dates are fixed and share one format, which the sorting in the list route relies on.
    state->faxes = {
        demo_fax(301, "inbound", "2025-01-20T08:42:10", "0761 5552021", QStringLiteral("PRAXIS DR BECKER"), null,
                 "received", null, 2),
        demo_fax(302, "inbound", "2025-01-20T09:05:44", "0761 5552051", QStringLiteral("0761 5552051"), null,
                 "received", null, 1),
        demo_fax(303, "inbound", "2025-01-19T16:20:03", "07666 555109", null, null, "received",
                 QStringLiteral("Verbindung nach Seite 1 abgebrochen"), 1),
        demo_fax(401, "outbound", "2025-01-18T11:30:00", "0761 5552011", null, QStringLiteral("Dr. med. Lorenz"),
                 "sent", null, 2),
        demo_fax(402, "outbound", "2025-01-19T14:12:00", "0761 5552031", null, QStringLiteral("Orthopädie Rempart"),
                 "failed", QStringLiteral("Gegenstelle besetzt"), 1),
    };
    // Looked up once during setup, so the patient hook must already work here. The suggestions
    // copy these fields and do not follow later changes to the patients.
    const QJsonObject anna = hooks.patient(QStringLiteral("1001"));
    const QJsonObject klaus = hooks.patient(QStringLiteral("1002"));
    const QJsonObject fatma = hooks.patient(QStringLiteral("1003"));
    // The clear case: one patient matches, so patnum is set, and both a sender and a ready-made
    // task are offered.
    state->suggestions.insert(
        301, QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")},
                         {QStringLiteral("label"), QStringLiteral("Befundbericht")},
                         {QStringLiteral("items"), QJsonArray{QStringLiteral("Echokardiographie ohne pathologischen Befund"),
                                                              QStringLiteral("Kontrolle in 12 Monaten")}},
                         {QStringLiteral("callback"), null},
                         {QStringLiteral("summary"), QStringLiteral("Kardiologischer Befund zu Anna Müller, unauffällig.")},
                         {QStringLiteral("patients"), QJsonArray{patient_hit(anna, {QStringLiteral("Name"), QStringLiteral("Geburtsdatum")})}},
                         {QStringLiteral("patnum"), anna.value(QStringLiteral("patnum"))},
                         {QStringLiteral("match_hint"), QStringLiteral("Müller, Anna, geb. 14.03.1958")},
                         {QStringLiteral("notice"), null},
                         {QStringLiteral("source"), QStringLiteral("ai")},
                         {QStringLiteral("sender"), QJsonObject{{QStringLiteral("contact"), QStringLiteral("Dr. Becker (Kardiologie)")},
                                                                {QStringLiteral("number"), QStringLiteral("0761 5552021")},
                                                                {QStringLiteral("station"), QStringLiteral("PRAXIS DR BECKER")}}},
                         {QStringLiteral("task"), QJsonObject{{QStringLiteral("title"), QStringLiteral("Befund Echo besprechen")},
                                                              {QStringLiteral("description"), QStringLiteral("Befund mit Frau Müller besprechen, Kontrolle in 12 Monaten planen.")}}}});
    // The ambiguous case: two candidates match on one weak reason each, so patnum and task stay
    // null. Fax 303 gets no entry at all, so a lookup answers "none" for it until its triage is
    // requested.
    state->suggestions.insert(
        302, QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")},
                         {QStringLiteral("label"), QStringLiteral("Laborbefund")},
                         {QStringLiteral("items"), QJsonArray{QStringLiteral("Kreatinin erhöht")}},
                         {QStringLiteral("callback"), QStringLiteral("0761 5552050")},
                         {QStringLiteral("summary"), QStringLiteral("Laborwerte, Name unleserlich.")},
                         {QStringLiteral("patients"), QJsonArray{patient_hit(klaus, {QStringLiteral("Nachname")}),
                                                                 patient_hit(fatma, {QStringLiteral("Geburtsjahr")})}},
                         {QStringLiteral("patnum"), null},
                         {QStringLiteral("match_hint"), null},
                         {QStringLiteral("notice"), null},
                         {QStringLiteral("source"), QStringLiteral("rules")},
                         {QStringLiteral("sender"), QJsonObject{{QStringLiteral("contact"), QStringLiteral("Labor Breisgau")},
                                                                {QStringLiteral("number"), QStringLiteral("0761 5552051")},
                                                                {QStringLiteral("station"), null}}},
                         {QStringLiteral("task"), null}});
    // Has to come after the suggestions, whose summary is passed to the renderer; a fax without
    // one is rendered with an empty summary. It also has to come before keepState, since loading
    // falls back on these PDFs.
    for (const QJsonObject& fax : std::as_const(state->faxes)) {
        const qint64 id = fax.value(QStringLiteral("id")).toInteger();
        state->pdfs.insert(id, hooks.render(fax, state->suggestions.value(id).value(QStringLiteral("summary")).toString()));
    }
    // The fax journal with its documents outlives a restart; a kept state
    // replaces the seed whole.
    std::weak_ptr<DemoStore> weak = storeOf(server);
    keepState(
        server, QStringLiteral("fax"),
        [state, weak]() -> QJsonValue {
            // The callbacks hold the store weakly and so do not prolong its life. The pointer may
            // be null here; the loop then adds nothing and "files" stays empty.
            const auto kept = weak.lock();
            QMutexLocker lock(&state->mutex);
            QJsonObject files;
            for (auto it = state->pdfs.cbegin(); it != state->pdfs.cend() && kept; ++it)
                files.insert(QString::number(it.key()), kept->putBlob(it.value()));
            // PDFs go into the store as blobs, and "files" maps the fax id as text to what putBlob
            // returned. Both counters are saved too, so that a restart does not give out an id
            // that a kept fax already has.
            return QJsonObject{{QStringLiteral("faxes"), keep::of(state->faxes)},
                               {QStringLiteral("files"), files},
                               {QStringLiteral("suggestions"), keep::of(state->suggestions)},
                               {QStringLiteral("next"), state->nextId},
                               {QStringLiteral("next_task"), state->nextTask}};
        },
        [state, weak](const QJsonValue& v) {
            const auto kept = weak.lock();
            QMutexLocker lock(&state->mutex);
            state->faxes = keep::list(v[QStringLiteral("faxes")]);
            state->suggestions = keep::idHash(v[QStringLiteral("suggestions")]);
            // A fax whose document is gone keeps the seed's rendering, if any.
            const QHash<qint64, QByteArray> seeded = state->pdfs;
            // Cleared only after the copy above was taken. Only faxes in the loaded journal get an
            // entry again, so PDFs of seeded faxes that it no longer lists are not carried over.
            state->pdfs.clear();
            const QJsonObject files = v[QStringLiteral("files")].toObject();
            for (const QJsonObject& fax : std::as_const(state->faxes)) {
                const qint64 id = fax.value(QStringLiteral("id")).toInteger();
                QByteArray bytes = kept ? kept->blob(files.value(QString::number(id)).toString()) : QByteArray();
                // An empty result covers a missing store, a missing "files" entry and a lost blob
                // alike. Fax 301 then gets its seeded PDF back; a sent fax such as 500 has no
                // seed, stays without an entry, and its PDF route answers 404.
                if (bytes.isEmpty())
                    bytes = seeded.value(id);
                if (!bytes.isEmpty())
                    state->pdfs.insert(id, bytes);
            }
            // A missing or unusable number keeps the current counter instead of falling to 0.
            state->nextId = v[QStringLiteral("next")].toInteger(state->nextId);
            state->nextTask = v[QStringLiteral("next_task")].toInt(state->nextTask);
        });

    const QString GET = QStringLiteral("GET"), POST = QStringLiteral("POST");

    // The queue figures are counted from the journal on each request, so a retry or cancel shows
    // at once. The untouched seed gives waiting 0, sending 0 and failed 1.
    server.on(GET, QStringLiteral("fax/status"), [state, settings = hooks.service_status](const RecordedRequest&) {
              QMutexLocker lock(&state->mutex);
              int waiting = 0, sending = 0, failed = 0;
              for (const QJsonObject& f : std::as_const(state->faxes)) {
                  const QString s = f.value(QStringLiteral("status")).toString();
                  // A bool adds 0 or 1. "queued" and "retry" both count as waiting, the same two
                  // states that the cancel route accepts.
                  waiting += s == QLatin1String("queued") || s == QLatin1String("retry");
                  sending += s == QLatin1String("sending");
                  failed += s == QLatin1String("failed");
              }
              QJsonObject status{
                  {QStringLiteral("provider"), QStringLiteral("sip")},
                  {QStringLiteral("state"), QStringLiteral("running")},
                  {QStringLiteral("message"), QStringLiteral("Leitung registriert")},
                  {QStringLiteral("registration"), QStringLiteral("Registered")},
                  {QStringLiteral("queue"), QJsonObject{{QStringLiteral("waiting"), waiting},
                                                        {QStringLiteral("sending"), sending},
                                                        {QStringLiteral("failed"), failed}}},
                  {QStringLiteral("can_send"), true},
                  {QStringLiteral("cover_default"), false},
                  {QStringLiteral("fax_number"), QStringLiteral("0761 555129")},
                  {QStringLiteral("last_tx"), QJsonValue(QJsonValue::Null)},
                  {QStringLiteral("voicemail"), QJsonValue(QJsonValue::Null)}};
              // With the hook set, its object replaces the defaults above entirely, and only the
              // queue is carried over. The hook runs while the mutex is held. QMutex is not
              // recursive by default, so a hook that called back into these routes would deadlock.
              if (settings) {
                  const QJsonObject queue = status.value(QStringLiteral("queue")).toObject();
                  status = settings();
                  status.insert(QStringLiteral("queue"), queue);
              }
              return Reply::json(status);
          })
        .requireAuth();

    // The view: direction, and for received faxes whether they are filed.
    const auto in_view = [](const RecordedRequest& req) {
        // Returns a predicate that owns copies of the parameters, so that the count and the list
        // apply the same rule. Without a direction both kinds pass. Only the literal "false" for
        // "assigned" filters; "true" has no effect.
        const QString direction = req.queryValue(QStringLiteral("direction"));
        const bool only_unassigned = req.queryValue(QStringLiteral("assigned")) == QLatin1String("false");
        return [direction, only_unassigned](const QJsonObject& f) {
            if (!direction.isEmpty() && f.value(QStringLiteral("direction")).toString() != direction)
                return false;
            // patfile is null until a fax is filed. Outbound faxes cannot be filed and so pass
            // this test; to see just the received ones still waiting, the request must also carry
            // direction=inbound.
            return !only_unassigned || f.value(QStringLiteral("patfile")).isNull();
        };
    };
    server.on(GET, QStringLiteral("faxes/count"), [state, in_view](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              const auto keep = in_view(req);
              return Reply::json(QJsonObject{
                  {QStringLiteral("count"), int(std::count_if(state->faxes.cbegin(), state->faxes.cend(), keep))}});
          })
        .requireAuth();
    server.on(GET, QStringLiteral("faxes"), [state, in_view](const RecordedRequest& req) {
              bool ok_offset = true, ok_limit = true;
              // A missing parameter reads as 0 with the ok flag false, just like a malformed one.
              // The check below therefore asks hasQuery as well: absent is fine, "abc" is a 422,
              // and a limit must lie between 1 and 200.
              const int offset = req.queryValue(QStringLiteral("offset")).toInt(&ok_offset);
              const int limit = req.queryValue(QStringLiteral("limit")).toInt(&ok_limit);
              if ((req.hasQuery(QStringLiteral("offset")) && (!ok_offset || offset < 0))
                  || (req.hasQuery(QStringLiteral("limit")) && (!ok_limit || limit <= 0 || limit > 200)))
                  return Reply::error(422, QStringLiteral("offset/limit ungültig"));
              QMutexLocker lock(&state->mutex);
              QList<QJsonObject> shown;
              const auto keep = in_view(req);
              for (const QJsonObject& f : std::as_const(state->faxes))
                  if (keep(f))
                      shown.append(f);
              // Newest first. The dates are ISO text of equal layout, so comparing strings
              // compares times: "2025-01-20T09:05:44" comes before "2025-01-20T08:42:10".
              std::sort(shown.begin(), shown.end(), [](const QJsonObject& a, const QJsonObject& b) {
                  return a.value(QStringLiteral("date")).toString() > b.value(QStringLiteral("date")).toString();
              });
              QJsonArray page;
              // Without a limit the page runs to the end. The seed sorts to 302, 301, 303, 402,
              // 401, so offset=1 and limit=2 give 301 and 303. An offset past the end gives an
              // empty array, not an error.
              for (int i = offset; i < shown.size() && (!ok_limit || !req.hasQuery(QStringLiteral("limit")) || page.size() < limit); ++i)
                  page.append(shown.at(i));
              return Reply::json(page);
          })
        .requireAuth();

    // The caller must hold the mutex. The pointer leads into the list itself, so changes through
    // it reach the journal, and it is valid only until the lock is released or the list is
    // altered. Null means there is no such fax.
    const auto find = [state](qint64 id) -> QJsonObject* {
        for (QJsonObject& f : state->faxes)
            if (f.value(QStringLiteral("id")).toInteger() == id)
                return &f;
        return nullptr;
    };

    server.onRegex(GET, QStringLiteral("faxes/([0-9]+)/pdf"), [state, find](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              const qint64 id = req.captures.value(0).toLongLong();
              // Both are needed: a fax can be in the journal without a document after a reload
              // that found neither blob nor seed.
              if (!find(id) || !state->pdfs.contains(id))
                  return Reply::error(404, QStringLiteral("Fax nicht gefunden"));
              return Reply::raw(state->pdfs.value(id), "application/pdf");
          })
        .requireAuth();

    // Checks run from the request to the fax: a bad number is 422, an unknown patient or fax 404,
    // and an outbound fax 409. Nothing is filed before all of them have passed.
    server.onRegex(POST, QStringLiteral("faxes/([0-9]+)/archive"), [state, find, hooks](const RecordedRequest& req) {
              const qint64 patnum = integer_of(req.jsonObject().value(QStringLiteral("patnum")));
              if (!req.jsonValid || patnum < 0)
                  return Reply::error(422, QStringLiteral("patnum muss eine ganze Zahl sein"));
              const QString number = QString::number(patnum);
              // Asked before the lock is taken, so the patient lookup does not hold up other fax
              // requests.
              if (hooks.patient(number).isEmpty())
                  return Reply::error(404, QStringLiteral("Patient nicht gefunden"));
              QMutexLocker lock(&state->mutex);
              const qint64 id = req.captures.value(0).toLongLong();
              QJsonObject* fax = find(id);
              if (!fax)
                  return Reply::error(404, QStringLiteral("Fax nicht gefunden"));
              if (fax->value(QStringLiteral("direction")).toString() != QLatin1String("inbound"))
                  return Reply::error(409, QStringLiteral("Nur empfangene Faxe können abgelegt werden"));
              // Runs under the lock, which keeps the fax pointer valid and the journal unchanged
              // until patfile is set; the hook must not call back into the fax routes. The name it
              // returns takes the fax out of the unassigned view.
              const QString file = hooks.file_fax(number, *fax, state->pdfs.value(id));
              fax->insert(QStringLiteral("patfile"), file);
              return Reply::json(QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("file"), file}});
          })
        .requireAuth();

    // The step shared by retry and cancel: it moves an outbound fax to a new status if its present
    // one is in the from list. An inbound fax is answered with 404 like an unknown one, a wrong
    // status with 409 and the caller's text. Seeded fax 402 is "failed", so a retry makes it
    // "queued"; 401 is "sent" and is refused.
    const auto change_status = [state, find](const RecordedRequest& req, const QStringList& from, const char* to,
                                             const char* refusal) {
        QMutexLocker lock(&state->mutex);
        QJsonObject* fax = find(req.captures.value(0).toLongLong());
        if (!fax || fax->value(QStringLiteral("direction")).toString() != QLatin1String("outbound"))
            return Reply::error(404, QStringLiteral("Fax nicht gefunden"));
        if (!from.contains(fax->value(QStringLiteral("status")).toString()))
            return Reply::error(409, QString::fromUtf8(refusal));
        fax->insert(QStringLiteral("status"), QLatin1String(to));
        // The old reason no longer applies after the change; a retried 402 loses its "Gegenstelle
        // besetzt".
        fax->insert(QStringLiteral("error_message"), QJsonValue(QJsonValue::Null));
        return Reply::json(QJsonObject{{QStringLiteral("ok"), true}});
    };
    // No handler here moves a queued fax on to "sending" or "sent", so it stays queued until it is
    // cancelled.
    server.onRegex(POST, QStringLiteral("faxes/([0-9]+)/retry"), [change_status](const RecordedRequest& req) {
              return change_status(req, {QStringLiteral("failed"), QStringLiteral("cancelled")}, "queued",
                                   "Nur fehlgeschlagene oder abgebrochene Faxe können erneut gesendet werden");
          })
        .requireAuth();
    server.onRegex(POST, QStringLiteral("faxes/([0-9]+)/cancel"), [change_status](const RecordedRequest& req) {
              return change_status(req, {QStringLiteral("queued"), QStringLiteral("retry")}, "cancelled",
                                   "Das Fax ist nicht mehr in der Warteschlange");
          })
        .requireAuth();

    // Creates one queued fax per recipient. Recipients, numbers and document are checked in full
    // before the journal is touched, so a refused request leaves no faxes behind and uses up no
    // ids.
    server.on(POST, QStringLiteral("faxes/send"), [state, hooks](const RecordedRequest& req) {
              const QJsonObject body = req.jsonObject();
              QList<QPair<QString, QJsonValue>> targets;
              // The list form wins when both keys are present. An empty list does not fall back to
              // "fax_number"; it ends in the 422 for a wrong number of recipients.
              if (body.contains(QStringLiteral("fax_numbers"))) {
                  for (const QJsonValue& v : body.value(QStringLiteral("fax_numbers")).toArray())
                      targets.append({v.toObject().value(QStringLiteral("number")).toString(),
                                      v.toObject().value(QStringLiteral("recipient"))});
              } else if (body.contains(QStringLiteral("fax_number"))) {
                  targets.append({body.value(QStringLiteral("fax_number")).toString(),
                                  body.value(QStringLiteral("recipient"))});
              }
              if (targets.isEmpty() || targets.size() > 50)
                  return Reply::error(422, QStringLiteral("1 bis 50 Empfänger angeben"));
              // One bad number refuses the whole request, including the recipients whose numbers
              // are fine.
              for (const auto& t : targets)
                  if (!valid_number(t.first))
                      return Reply::error(422, QStringLiteral("Ungültige Faxnummer: ") + t.first);
              const QString file = body.value(QStringLiteral("filename")).toString();
              QByteArray pdf = QByteArray::fromBase64(body.value(QStringLiteral("pdf_base64")).toString().toLatin1());
              // An inline PDF takes precedence, and the file name is then not checked. Without
              // one, the name must be given and known to the archive.
              if (pdf.isEmpty() && (file.isEmpty() || !hooks.document_exists(file)))
                  return Reply::error(404, QStringLiteral("Dokument nicht gefunden"));
              if (!pdf.isEmpty() && !pdf.startsWith("%PDF"))
                  return Reply::error(422, QStringLiteral("Kein PDF"));
              // The fax service sends the pages of the document.
              if (pdf.isEmpty() && hooks.document_pdf)
                  pdf = hooks.document_pdf(file);
              // The last resort when the document hook is unset or returns nothing: a PDF is
              // rendered with the file name as its summary. From here on document is the inline,
              // the archived or the rendered PDF.
              const QByteArray document = pdf.isEmpty() ? hooks.render(QJsonObject(), file) : pdf;
              // Counted before the lock is taken, so that parsing a large PDF does not block the
              // other routes. The startsWith test above sees only the first bytes; this is where a
              // damaged file is found.
              const int pages = pdf_pages(document);
              if (pages <= 0)
                  return Reply::error(422, QStringLiteral("Das PDF ist nicht lesbar"));
              QMutexLocker lock(&state->mutex);
              QJsonArray created;
              // One time for the whole batch, in the same layout as the seeded dates, because the
              // list sorts them as text.
              const QString now = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
              for (const auto& t : targets) {
                  // The first fax sent on a fresh seed gets 500, a second recipient in the same
                  // request 501.
                  const qint64 id = state->nextId++;
                  // Date and number go in empty because demo_fax takes C strings there; the two
                  // inserts below set the real values.
                  QJsonObject fax = demo_fax(id, "outbound", "", "", QJsonValue(QJsonValue::Null), t.second, "queued",
                                             QJsonValue(QJsonValue::Null), pages);
                  fax.insert(QStringLiteral("date"), now);
                  fax.insert(QStringLiteral("fax_number"), t.first.trimmed());
                  // An empty name is stored as null, the same form the seeds use for no recipient.
                  if (t.second.isString() && t.second.toString().isEmpty())
                      fax.insert(QStringLiteral("recipient"), QJsonValue(QJsonValue::Null));
                  state->faxes.append(fax);
                  // Every fax of the batch gets an entry of its own, but QByteArray shares its
                  // data, so fifty recipients do not mean fifty copies in memory.
                  state->pdfs.insert(id, document);
                  created.append(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("fax_number"), t.first.trimmed()},
                                             {QStringLiteral("status"), QStringLiteral("queued")}});
              }
              return Reply::json(QJsonObject{{QStringLiteral("faxes"), created}}, 201);
          })
        .requireAuth();

    // Only reads; it never creates a suggestion. The answer is keyed by the id as text: [301, 303]
    // on the seed gives the stored suggestion under "301" and the status "none" under "303". A
    // single invalid id refuses the whole request.
    server.on(POST, QStringLiteral("fax-triage/lookup"), [state](const RecordedRequest& req) {
              const QJsonValue ids = req.jsonObject().value(QStringLiteral("ids"));
              if (!ids.isArray())
                  return Reply::error(422, QStringLiteral("ids fehlt"));
              QMutexLocker lock(&state->mutex);
              QJsonObject out;
              for (const QJsonValue& v : ids.toArray()) {
                  const qint64 id = integer_of(v);
                  if (id < 0)
                      return Reply::error(422, QStringLiteral("ids müssen ganze Zahlen sein"));
                  out.insert(QString::number(id), state->suggestions.contains(id)
                                                      ? state->suggestions.value(id)
                                                      : QJsonObject{{QStringLiteral("status"), QStringLiteral("none")}});
              }
              return Reply::json(out);
          })
        .requireAuth();
    // Returns the stored suggestion if there is one. Otherwise it stores a "no_text" answer with
    // the fax's own number as sender, so a later lookup finds that instead of "none"; on the seed
    // this happens for 303. The digits in the pattern keep it from matching "fax-triage/lookup".
    server.onRegex(POST, QStringLiteral("fax-triage/([0-9]+)"), [state, find](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              const qint64 id = req.captures.value(0).toLongLong();
              QJsonObject* fax = find(id);
              if (!fax || fax->value(QStringLiteral("direction")).toString() != QLatin1String("inbound"))
                  return Reply::error(404, QStringLiteral("Fax nicht gefunden"));
              if (!state->suggestions.contains(id))
                  state->suggestions.insert(
                      id, QJsonObject{{QStringLiteral("status"), QStringLiteral("no_text")},
                                      {QStringLiteral("message"), QStringLiteral("Auf dem Fax wurde kein Text erkannt.")},
                                      {QStringLiteral("sender"), QJsonObject{{QStringLiteral("number"), fax->value(QStringLiteral("fax_number"))}}}});
              return Reply::json(state->suggestions.value(id));
          })
        .requireAuth();

    // Gives out a task number and nothing more: the title must not be blank, but no task is
    // recorded. The first call on a fresh seed returns 900, the next 901.
    server.on(POST, QStringLiteral("triage/task"), [state](const RecordedRequest& req) {
              const QJsonObject body = req.jsonObject();
              if (!req.jsonValid || body.value(QStringLiteral("title")).toString().trimmed().isEmpty())
                  return Reply::error(422, QStringLiteral("Titel fehlt"));
              QMutexLocker lock(&state->mutex);
              return Reply::json(QJsonObject{{QStringLiteral("task_id"), state->nextTask++}});
          })
        .requireAuth();
}

} // namespace quendal::demo
