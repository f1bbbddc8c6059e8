#pragma once

#include "core/net/servcon.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The server calls of the diagnoses and medication overviews.
namespace quendal::servcon {

// GET "patients/<patnum>/problems" ("?refresh=true" when refreshing), 240 s
// ("overview.PROBLEMS_TIMEOUT"), without the re-login road: the overview,
// or {"error": text} (no answer or a 200 that is not JSON: "Keine Antwort
// vom Server"; a `detail` without `chronic`: its text, "Not Found" as the
// server-update hint; another status without JSON: "HTTP <code>").
QJsonValue patient_problems(qint64 patnum, bool refresh);

// POST "ai/batch/start" as form fields mode "missing", patnum, keep_manual
// "true", 30 s: the answer on success, else {"error": text} (409: a batch is
// running; otherwise the request layer's text).
QJsonObject start_patient_tagging(qint64 patnum);

// GET "ai/batch/progress", 10 s: the progress (a record) or the failed read.
ApiReply batch_progress();

// GET "patients/<patnum>/medications?refresh=true|false", 180 s: the
// overview or an ErrorReply; a 404 says the server lacks the overview.
ApiReply patient_medications(qint64 patnum, bool refresh);

// POST "patients/<patnum>/medications/bmp" {raw, force}, 60 s
// ("overview.BMP_TIMEOUT"): the answer on 200; otherwise {"error": text},
// with `mismatch` true, `problems` (and `plan_patient`) when the plan names
// another patient (409), `unknown` true when it had left and no answer came
// (the server may hold the plan). The plan text is never logged.
QJsonObject import_bmp(qint64 patnum, const QString& raw, bool force);

// The number of the plan scan an import answer stored (`scan`, a number or
// a record with `scan_id` or `id`); 0 when it names none.
qint64 imported_scan_id(const QJsonObject& answer);

// Whether an import answer shows something read from the plan: a plan read
// before (`duplicate`), or an entry of the answer's overview whose sources
// name this scan. A plan without one would stand in the overview with no
// entry to remove it from.
bool plan_was_read(const QJsonObject& answer);

// DELETE "patients/<patnum>/medications/bmp/<scan_id>", 60 s.
ApiReply remove_bmp(qint64 patnum, qint64 scan_id);

} // namespace quendal::servcon
