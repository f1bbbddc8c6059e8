/*
 * Plays the export and import of practice data with canned results, holding its state in one
 * AwState that the handlers share under a mutex. An import is uploaded or picked from the server,
 * then analysed, run and, if wanted, undone; each step checks the stage before it. Jobs do no
 * work: starting one stores its finished status and marks the job as running, and the next status
 * request delivers that status and sets the job back to idle. Until then, starting another job is
 * refused with 409.
 */
#include "tools/demo_server/demo_aw.h"

#include "tools/demo_server/demo_store.h"

#include <QJsonArray>
#include <QMutex>
#include <QMutexLocker>

#include <memory>

namespace quendal::demo {

using test::RecordedRequest;
using test::Reply;

namespace {

// 3146240 bytes. The export list, the job result and the download all use this one value, so the
// size a client was told matches the one the download is generated with.
constexpr qint64 kZipSize = 3 * 1024 * 1024 + 512;

// Shown to the client as the place of the server's sources; no code here opens it.
const QString kSourceDir = QStringLiteral("/srv/quendal/aw/eingang");

// The restore in addAwRoutes fills this struct by position, so a new or moved field has to be
// followed there and in the save function.
struct AwImport {
    QString id;
    QString source;
    QString state; // "hochgeladen", "geprüft", "importiert", "rückgängig"
    // Set by a run to the patients assigned plus those created; an undo leaves the number
    // standing.
    int patients = 0;
    // Kept apart from state because it opens the way to a run and stays true through later stages.
    // An undone import can thus be run again without a new check.
    bool analyzed = false;
};

// The methods do not lock: callers hold the mutex while they use them and any pointer they return.
// QMutex is not recursive by default, so locking again inside a method would deadlock.
struct AwState {
    QMutex mutex;
    QJsonArray exports;
    // Either "idle" or "running". Only a status request sets it back to idle.
    QString job_state = QStringLiteral("idle");
    // Stays after the job has gone idle, so repeated status requests get the same result. It is an
    // empty object until the first job.
    QJsonObject last_status;
    QList<AwImport> imports;
    // Goes up with each import and is saved too, so a deleted import's id is not given out again.
    int next_import = 1;

    // Points into the list, so it is good only until an import is added or removed, and only under
    // the lock. Returns null for an unknown id.
    AwImport* find_import(const QString& id)
    {
        for (AwImport& i : imports)
            if (i.id == id)
                return &i;
        return nullptr;
    }
    bool busy() const { return job_state == QLatin1String("running"); }
    // The first import gets "imp-1". It starts as uploaded and not analysed, whichever route it
    // came by.
    QString add_import(const QString& source)
    {
        AwImport i;
        i.id = QStringLiteral("imp-%1").arg(next_import++);
        i.source = source;
        i.state = QStringLiteral("hochgeladen");
        imports.append(i);
        return i.id;
    }
    // Takes the status the job ends with, yet marks it as running: the client sees a started job
    // and collects the result with its next status request.
    void finish(const QJsonObject& status)
    {
        job_state = QStringLiteral("running");
        last_status = status;
    }
};

// The check's plan of the demo's foreign export: one patient of the demo
// practice is found again, one is new.
QJsonObject demo_plan(const QString& root)
{
    // The figures agree with each other: 3 and 2 attachments make the 5 in counts, 9 and 5 entries
    // the 14. The bundle names are the keys under which the run route looks up the decisions, so
    // both places have to change together.
    return QJsonObject{
        {"root", root},
        {"source_software", "Praxisprogramm Alt 7.2"},
        {"versions", QJsonArray{"1.1.0"}},
        {"counts", QJsonObject{{"Patienten", 2}, {"Anlagen", 5}, {"Anlagen fehlen", 0}, {"Weitere Einträge", 14}}},
        {"other_areas", QJsonArray{"Adressbuch", "Abrechnung"}},
        {"errors", QJsonArray{}},
        {"version_ok", true},
        {"existing_patients", 4},
        {"patients", QJsonArray{QJsonObject{{"name", "Müller, Anna (12.03.1961)"}, {"bundle", "Patient-1"}, {"decision", "zuordnen"},
                                            {"patnum", "1001"}, {"anlagen", 3}, {"eintraege", 9},
                                            {"reason", "Name und Geburtsdatum stimmen überein"},
                                            {"match_label", "Müller, Anna (1001)"}},
                                QJsonObject{{"name", "Vogel, Bernd (02.07.1984)"}, {"bundle", "Patient-2"}, {"decision", "neu"},
                                            {"patnum", ""}, {"anlagen", 2}, {"eintraege", 5},
                                            {"reason", "Kein passender Patient"}}}}};
}

// Built on the first call and then reused; the reference stays valid because the array is static.
const QByteArray& report_pdf()
{
    static const QByteArray pdf = [] {
        const QByteArray stream = "BT /F1 18 Tf 72 770 Td (Report Import) Tj ET";
        QByteArray out = "%PDF-1.4\n";
        QList<qsizetype> offsets;
        // The position in this list is the object number: the first entry is object 1, which the
        // trailer names as root, and references such as "4 0 R" count on this order.
        const QList<QByteArray> objects{
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
            "<< /Length " + QByteArray::number(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
        for (int i = 0; i < objects.size(); ++i) {
            // Taken before the object is appended, because the table needs the byte where it
            // begins. The header line is 9 bytes long, so the first offset is 9.
            offsets << out.size();
            out += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
        }
        const qsizetype xref = out.size();
        // The table counts one entry more than there are objects, 6 for 5, because entry 0 heads
        // the free list.
        out += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
        // PDF wants entries of exactly 20 bytes, hence the padding to ten digits and the space
        // before the line end. Offset 9 becomes "0000000009 00000 n ".
        for (qsizetype o : offsets)
            out += QByteArray::number(o).rightJustified(10, '0') + " 00000 n \n";
        out += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
            + QByteArray::number(xref) + "\n%%EOF\n";
        return out;
    }();
    return pdf;
}

} // namespace

void addAwRoutes(test::FakeServer& server)
{
    // Each handler and both state functions hold a share, so the state lives on after this
    // function returns.
    auto state = std::make_shared<AwState>();
    // The exports made and the imports with their stage outlive a restart;
    // a running job does not.
    keepState(
        server, QStringLiteral("data_transfer"),
        [state]() -> QJsonValue {
            QMutexLocker lock(&state->mutex);
            QJsonArray imports;
            for (const AwImport& i : std::as_const(state->imports))
                imports.append(QJsonObject{{"id", i.id}, {"source", i.source}, {"state", i.state},
                                           {"patients", i.patients}, {"analyzed", i.analyzed}});
            // Neither the job state nor the last status is saved, so after a restart the job is
            // idle and the status empty.
            return QJsonObject{{"exports", state->exports}, {"imports", imports}, {"next_import", state->next_import}};
        },
        [state](const QJsonValue& v) {
            QMutexLocker lock(&state->mutex);
            state->exports = v["exports"].toArray();
            // The saved list replaces what is there; without the clear, restored imports would be
            // added to those already present.
            state->imports.clear();
            for (const QJsonValue& o : v["imports"].toArray())
                state->imports.append(AwImport{o["id"].toString(), o["source"].toString(), o["state"].toString(),
                                               o["patients"].toInt(), o["analyzed"].toBool()});
            // A saved state without the counter keeps the current one.
            state->next_import = v["next_import"].toInt(state->next_import);
        });
    server.on(QStringLiteral("GET"), QStringLiteral("admin/aw/info"), [state](const RecordedRequest&) {
        QMutexLocker lock(&state->mutex);
        // The estimate is fixed: needed_bytes is twice bytes, and free_bytes is well above it.
        // Only the job state is live, and reading it here does not end the job as the status route
        // does.
        return Reply::json(QJsonObject{
            {"versions", QJsonArray{"1.1.0", "1.0.0"}},
            {"estimate", QJsonObject{{"patients", 12}, {"documents", 148}, {"bytes", 356515840.0},
                                     {"needed_bytes", 713031680.0}, {"free_bytes", 53687091200.0}}},
            {"zip_password", true},
            {"job", QJsonObject{{"state", state->job_state}}},
            {"privacy_note", "Die Ausfuhr enthält Patientendaten im Klartext. Bitte sicher aufbewahren und nach der Übergabe löschen."}});
    }).requireAuth();
    server.on(QStringLiteral("GET"), QStringLiteral("admin/aw/exports"), [state](const RecordedRequest&) {
        QMutexLocker lock(&state->mutex);
        return Reply::json(QJsonObject{{"exports", state->exports}});
    }).requireAuth();
    server.on(QStringLiteral("POST"), QStringLiteral("admin/aw/export"), [state](const RecordedRequest& req) {
        QMutexLocker lock(&state->mutex);
        // The lock is held from this check until the job is marked as running, so two requests at
        // once cannot both start one.
        if (state->job_state == QLatin1String("running"))
            return Reply::error(409, QStringLiteral("Es läuft bereits ein Auftrag."));
        const QJsonObject body = req.jsonObject();
        // The presence of the key decides, not its content: an empty patnums list makes a partial
        // export with 0 patients, a missing one a full export with 12.
        const bool full = !body.contains("patnums");
        const QString name = QStringLiteral("AW_Export_%1.zip").arg(state->exports.size() + 1);
        // Of the password only the fact that one was sent is recorded, not its text.
        state->exports.append(QJsonObject{{"name", name}, {"by", "admin"}, {"scope", full ? "V" : "T"},
                                          {"counts", QJsonObject{{"Patienten", full ? 12 : int(body.value("patnums").toArray().size())}}},
                                          {"size", kZipSize}, {"password", body.contains("password")}});
        // Sets the same two fields as finish(), so the export blocks other jobs and is collected
        // like an analysis or an import.
        state->job_state = QStringLiteral("running");
        state->last_status = QJsonObject{{"kind", "export"}, {"kind_label", "Export"}, {"phase", "Fertig"}, {"total", 1}, {"done", 1},
                                         {"state", "done"}, {"warnings", QJsonArray{}},
                                         {"result", QJsonObject{{"name", name}, {"size", kZipSize}}}};
        return Reply::json(QJsonObject{{"ok", true}});
    }).requireAuth();
    server.on(QStringLiteral("GET"), QStringLiteral("admin/aw/status"), [state](const RecordedRequest&) {
        QMutexLocker lock(&state->mutex);
        // Asking for the status is what ends a job. A client that starts a second job without
        // asking in between gets 409.
        state->job_state = QStringLiteral("idle");
        return Reply::json(state->last_status);
    }).requireAuth();
    server.onRegex(QStringLiteral("GET"), QStringLiteral("admin/aw/exports/([^/]+)"), [state](const RecordedRequest& req) {
        QMutexLocker lock(&state->mutex);
        // The name has to be in the list, so a deleted export can no longer be downloaded.
        for (const QJsonValue& e : state->exports)
            if (e.toObject().value("name").toString() == req.captures.value(0))
                return Reply::generated(kZipSize, "application/zip");
        return Reply::error(404, QStringLiteral("Export nicht gefunden"));
    }).requireAuth();
    server.onRegex(QStringLiteral("DELETE"), QStringLiteral("admin/aw/exports/([^/]+)"), [state](const RecordedRequest& req) {
        QMutexLocker lock(&state->mutex);
        for (qsizetype i = 0; i < state->exports.size(); ++i)
            if (state->exports[i].toObject().value("name").toString() == req.captures.value(0)) {
                // Removing shifts the later elements, so the loop must not go on after it; the
                // return sees to that.
                state->exports.removeAt(i);
                return Reply::json(QJsonObject{{"ok", true}});
            }
        return Reply::error(404, QStringLiteral("Export nicht gefunden"));
    }).requireAuth();

    // ---- import
    server.on(QStringLiteral("GET"), QStringLiteral("admin/aw/import/sources"), [](const RecordedRequest&) {
        // The from-server route accepts exactly this name, so the two have to stay the same.
        return Reply::json(QJsonObject{{"sources", QJsonArray{QJsonObject{{"name", "Praxis_Alt_AWS.zip"}}}}, {"dir", kSourceDir}});
    }).requireAuth();
    server.on(QStringLiteral("GET"), QStringLiteral("admin/aw/imports"), [state](const RecordedRequest&) {
        QMutexLocker lock(&state->mutex);
        QJsonArray list;
        for (const AwImport& i : state->imports)
            list.append(QJsonObject{{"import_id", i.id}, {"source", i.source}, {"state", i.state}, {"patients", i.patients}});
        return Reply::json(QJsonObject{{"imports", list}});
    }).requireAuth();
    server.on(QStringLiteral("PUT"), QStringLiteral("admin/aw/import/upload"), [state](const RecordedRequest& req) {
        // Compares the start of the type, so one with parameters after it passes too. Both
        // refusals come before an import is added and leave no entry behind.
        if (!req.contentType().startsWith("application/zip"))
            return Reply::error(415, QStringLiteral("Bitte eine ZIP-Datei senden."));
        if (req.bodySize == 0)
            return Reply::error(422, QStringLiteral("Die Datei ist leer."));
        QMutexLocker lock(&state->mutex);
        const QString id = state->add_import(QStringLiteral("Upload"));
        return Reply::json(QJsonObject{{"import_id", id}, {"bytes", req.bodySize}});
    }).requireAuth().hashUploads();
    server.on(QStringLiteral("POST"), QStringLiteral("admin/aw/import/from-server"), [state](const RecordedRequest& req) {
        const QString name = req.jsonObject().value("name").toString();
        if (name != QLatin1String("Praxis_Alt_AWS.zip"))
            return Reply::error(404, QStringLiteral("Ausfuhr nicht gefunden"));
        QMutexLocker lock(&state->mutex);
        // The file name becomes the import's source and later the root of the plan; an upload has
        // the fixed source "Upload" instead.
        const QString id = state->add_import(name);
        return Reply::json(QJsonObject{{"import_id", id}, {"bytes", 7340032}});
    }).requireAuth();
    server.onRegex(QStringLiteral("POST"), QStringLiteral("admin/aw/import/([^/]+)/analyze"), [state](const RecordedRequest& req) {
        QMutexLocker lock(&state->mutex);
        AwImport* imp = state->find_import(req.captures.value(0));
        if (!imp)
            return Reply::error(404, QStringLiteral("Import nicht gefunden"));
        if (state->busy())
            return Reply::error(409, QStringLiteral("Es läuft bereits ein Auftrag."));
        const QJsonValue pw = req.jsonObject().value("password");
        // The key must be there, as null for no password or as text. A missing key reads as
        // undefined, which is not null, and gives 422. The text itself is not compared with
        // anything.
        if (!pw.isNull() && !pw.isString())
            return Reply::error(422, QStringLiteral("Ungültiges Passwort"));
        imp->analyzed = true;
        imp->state = QStringLiteral("geprüft");
        // The plan travels as the result of the job, so the client gets it from the status route
        // and not from this reply.
        state->finish(QJsonObject{{"kind", "analyze"}, {"kind_label", "Prüfung"}, {"phase", "Fertig"}, {"total", 2}, {"done", 2},
                                  {"state", "done"}, {"result", demo_plan(imp->source)}});
        return Reply::json(QJsonObject{{"ok", true}});
    }).requireAuth();
    server.onRegex(QStringLiteral("POST"), QStringLiteral("admin/aw/import/([^/]+)/run"), [state](const RecordedRequest& req) {
        QMutexLocker lock(&state->mutex);
        AwImport* imp = state->find_import(req.captures.value(0));
        if (!imp)
            return Reply::error(404, QStringLiteral("Import nicht gefunden"));
        // This and the checks after it come before the first change, so a refused run leaves the
        // import and the job state as they were.
        if (!imp->analyzed)
            return Reply::error(409, QStringLiteral("Bitte die Ausfuhr zuerst prüfen."));
        if (state->busy())
            return Reply::error(409, QStringLiteral("Es läuft bereits ein Auftrag."));
        const QJsonObject body = req.jsonObject();
        // A missing or non-boolean value reads as false, so the client has to send true.
        if (!body.value("confirm_existing_data").toBool())
            return Reply::error(409, QStringLiteral("Es gibt bereits Patienten; der Import muss bestätigt werden."));
        const QJsonObject decisions = body.value("decisions").toObject();
        int assigned = 0, created = 0;
        // Both patients of the plan need a decision: a missing one reads as empty text and ends in
        // 422. Decisions for other bundles are ignored.
        for (const QString& bundle : {QStringLiteral("Patient-1"), QStringLiteral("Patient-2")}) {
            const QJsonObject d = decisions.value(bundle).toObject();
            const QString decision = d.value("decision").toString();
            if (decision == QLatin1String("zuordnen")) {
                // Takes a JSON number: 1001 passes, "1001" does not.
                if (!d.value("patnum").isDouble())
                    return Reply::error(422, QStringLiteral("Patientennummer fehlt"));
                ++assigned;
            } else if (decision == QLatin1String("neu")) {
                ++created;
            } else if (decision != QLatin1String("auslassen")) {
                return Reply::error(422, QStringLiteral("Ungültige Entscheidung"));
            }
        }
        imp->state = QStringLiteral("importiert");
        // Patients left out are not counted. Assigning Patient-1 and leaving out Patient-2 gives 1
        // assigned, 0 created and 1 in the import list.
        imp->patients = assigned + created;
        state->finish(QJsonObject{{"kind", "import"}, {"kind_label", "Import"}, {"phase", "Fertig"}, {"total", 2}, {"done", 2},
                                  {"state", "done"},
                                  {"result", QJsonObject{{"import_id", imp->id},
                                                         {"counts", QJsonObject{{"Patienten zugeordnet", assigned},
                                                                                {"Patienten neu angelegt", created},
                                                                                {"Dokumente", 5}}}}}});
        return Reply::json(QJsonObject{{"ok", true}});
    }).requireAuth();
    server.onRegex(QStringLiteral("POST"), QStringLiteral("admin/aw/import/([^/]+)/undo"), [state](const RecordedRequest& req) {
        QMutexLocker lock(&state->mutex);
        AwImport* imp = state->find_import(req.captures.value(0));
        if (!imp)
            return Reply::error(404, QStringLiteral("Import nicht gefunden"));
        // Only an import that has been run can be undone, so a second undo in a row gets 409.
        if (imp->state != QLatin1String("importiert"))
            return Reply::error(409, QStringLiteral("Dieser Import lässt sich nicht rückgängig machen."));
        if (state->busy())
            return Reply::error(409, QStringLiteral("Es läuft bereits ein Auftrag."));
        imp->state = QStringLiteral("rückgängig");
        // The numbers are fixed and do not follow the decisions of the run.
        state->finish(QJsonObject{{"kind", "undo"}, {"kind_label", "Rückgängig"}, {"phase", "Fertig"}, {"state", "done"},
                                  {"result", QJsonObject{{"removed_files", 5}, {"removed_patients", 1}, {"kept_patients", QJsonArray{}}}}});
        return Reply::json(QJsonObject{{"ok", true}});
    }).requireAuth();
    for (const QString ext : {QStringLiteral("pdf"), QStringLiteral("xml")}) {
        // ext is captured by value because the handler runs long after the loop variable is gone.
        // The escaped dot matches only a real dot.
        server.onRegex(QStringLiteral("GET"), QStringLiteral("admin/aw/import/([^/]+)/report\\.") + ext, [state, ext](const RecordedRequest& req) {
            QMutexLocker lock(&state->mutex);
            AwImport* imp = state->find_import(req.captures.value(0));
            // A report exists from the analysis on, and an undone import still has one.
            if (!imp || imp->state == QLatin1String("hochgeladen"))
                return Reply::error(404, QStringLiteral("Kein Report vorhanden"));
            const QByteArray name = "Report_" + imp->id.toUtf8() + "." + ext.toUtf8();
            // The PDF is the same for every import; the XML carries the id and the current stage.
            // For "imp-1" the file is called Report_imp-1.pdf or Report_imp-1.xml.
            const Reply r = ext == QLatin1String("pdf")
                ? Reply::raw(report_pdf(), "application/pdf")
                : Reply::raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<report import=\"" + imp->id.toUtf8() + "\" state=\""
                                 + imp->state.toUtf8() + "\"/>\n",
                             "application/xml");
            return r.withHeader("Content-Disposition", "attachment; filename=\"" + name + "\"");
        }).requireAuth();
    }
    server.onRegex(QStringLiteral("DELETE"), QStringLiteral("admin/aw/import/([^/]+)"), [state](const RecordedRequest& req) {
        QMutexLocker lock(&state->mutex);
        // Works at any stage and leaves the last job status alone, so a result not yet collected
        // can still be fetched.
        for (qsizetype i = 0; i < state->imports.size(); ++i)
            if (state->imports[i].id == req.captures.value(0)) {
                state->imports.removeAt(i);
                return Reply::json(QJsonObject{{"ok", true}});
            }
        return Reply::error(404, QStringLiteral("Import nicht gefunden"));
    }).requireAuth();
}

} // namespace quendal::demo
