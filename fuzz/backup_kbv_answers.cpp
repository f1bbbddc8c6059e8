// Answers of the practice server to the backup page and to the KBV archive
// and exchange interface: the body read as each page reads it, and the
// same bytes as the Content-Disposition header a report comes with.

#include "administration/backup/backup_transfer.h"
#include "archive/exchange/aw_api.h"
#include "archive/exchange/aw_schnittstelle_ui.h"
#include "core/fileutil.h"
#include "core/net/direct_api.h"
#include "fuzz/fuzz_target.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

using namespace quendal;

// Feeds one byte string to the readers of server answers: as the body of a backup answer, as a KBV
// job answer, and as a header that names a file. run takes each input and calls backup_answer and
// kbv_answer twice, once with status 200 and once with a status worked out from the length, then
// checks the file name read from the same bytes. The functions share no state; each builds its own
// answer from body and status. Some calls only have to survive the input, the others must keep a
// property held by QUENDAL_FUZZ_CHECK.
void backup_answer(const QByteArray& body, int status)
{
    backup::Answer a;
    a.status = status;
    a.raw = body;
    const std::optional<QJsonValue> json = parse_json(body);
    // Undefined stands for a body that gave no JSON value. A default QJsonValue would be Null and
    // look like a body that really holds null.
    a.json = json ? *json : QJsonValue(QJsonValue::Undefined);
    a.kind = status == 200 ? backup::Answer::Kind::Ok : backup::Answer::Kind::Http;

    const QString failure = backup::http_failure_text(status, body);
    // The status has to lead the text whatever the body says: 203 input bytes give 201 + 203 =
    // 404, so the text starts with "HTTP 404".
    QUENDAL_FUZZ_CHECK(failure.startsWith(QStringLiteral("HTTP %1").arg(status)));

    // Each member of `metadata` once, in whatever order the scan found.
    const QString lines = backup::metadata_lines(a);
    // toObject() turns a missing or non-object `metadata` into an empty object, and then the lines
    // must be empty too.
    const QJsonObject metadata = a.object().value(QStringLiteral("metadata")).toObject();
    // Starts with the separators, one character between two lines. Three lines of 20, 14 and 24
    // characters must give 2 + 58 = 60; without members the sum stays 0 instead of -1.
    qsizetype expected = metadata.isEmpty() ? 0 : metadata.size() - 1;
    for (auto it = metadata.begin(); it != metadata.end(); ++it) {
        // The two-argument arg() fills both places in one pass, so a key that itself contains "%2"
        // is not replaced by the value.
        const QString line = QStringLiteral("• %1: %2").arg(it.key(), json_text(it.value()));
        QUENDAL_FUZZ_CHECK(lines.contains(line));
        expected += line.size();
    }
    // contains() alone would also pass with a line written twice or an extra one; the exact length
    // catches both.
    QUENDAL_FUZZ_CHECK(lines.size() == expected);
    QUENDAL_FUZZ_CHECK(backup::verify_success_text(a).contains(lines));
    QUENDAL_FUZZ_CHECK(backup::restore_success_text(a, true).contains(lines));
}

void kbv_answer(const QByteArray& body, int status)
{
    // Broken JSON or an array ends up as an empty object here, so the text functions also meet
    // answers in which every member is missing.
    const QJsonObject o = QJsonDocument::fromJson(body).object();
    (void)aw::job_status_text(o);
    (void)aw::plan_summary(o);
    (void)aw::plan_summary(o.value(QStringLiteral("result")).toObject());
    (void)aw::undo_text(o);
    (void)aw::import_text(o);
    (void)aw::_mb(o.value(QStringLiteral("bytes")));
    HttpResponse response;
    response.status = status;
    response.content = body;
    // detail_text gets the raw body, not the parsed object, and must find words even for an empty
    // body or an HTML page.
    QUENDAL_FUZZ_CHECK(!direct::detail_text(response).isEmpty());
}

void run(const uint8_t* bytes, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(bytes), qsizetype(size));
    // The status comes from the body's length: the same bytes under 200
    // and under some other status.
    const int other = 201 + int(size % 400);
    // The second status runs from 201 (size 0) to 600 (size 399) and starts over at size 400, so
    // it never repeats the 200 case.
    backup_answer(body, 200);
    backup_answer(body, other);
    kbv_answer(body, 200);
    kbv_answer(body, other);

    const QString name = disposition_file_name(body);
    QUENDAL_FUZZ_CHECK(!name.contains(QLatin1Char('/')));
    // These two names hold no slash, so the check before would let them through. An empty name
    // passes all three checks.
    QUENDAL_FUZZ_CHECK(name != QLatin1String(".") && name != QLatin1String(".."));
    for (const QChar c : name)
        QUENDAL_FUZZ_CHECK(c.category() != QChar::Other_Control);
}

QList<quendal::fuzz::Seed> seeds()
{
    // Goes into the "kbv-status" seed as `result`, which is how it reaches the second plan_summary
    // call; the first one sees the job object around it.
    const QJsonObject plan{
        {"root", "Alt.zip"}, {"versions", QJsonArray{"1.1.0"}}, {"source_software", "Alt 7"},
        {"counts", QJsonObject{{"Patienten", 2}, {"Anlagen", 3}, {"Anlagen fehlen", 1}, {"Weitere Einträge", 14}}},
        {"other_areas", QJsonArray{"Adressbuch", "Abrechnung"}}, {"errors", QJsonArray{"a.xml", "b.xml"}},
        {"version_ok", false}, {"version_message", "Version 2.0 wird nicht unterstützt."},
        {"patients", QJsonArray{QJsonObject{{"name", "Müller, Anna"}, {"bundle", "P1"}, {"decision", "zuordnen"}, {"patnum", ""},
                                            {"anlagen", 2}, {"eintraege", 7}, {"match_label", "Müller (1001)"}}}}};
    const auto compact = [](const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); };
    // The backup seeds put metadata keys out of alphabetical order and repeat both a member and
    // `metadata` itself, since the lines must agree with what QJsonObject keeps.
    return {
        {QStringLiteral("backup-verify"),
         "{\"valid\": true, \"size_mb\": 1.5, \"files_count\": 3, \"metadata\": "
         "{\"zeit\": \"2026-03-01 02:00\", \"praxis\": \"Dr. Muster\", \"version\": \"2.1\"}}"},
        {QStringLiteral("backup-restore"),
         "{\"success\": true, \"database_restored\": true, \"files_restored\": false, "
         "\"metadata\": {\"b\": 1, \"a\": \"zwei\", \"c\": {\"d\": [1, null]}}}"},
        {QStringLiteral("backup-repeated-key"), "{\"metadata\": {\"a\": 1, \"b\": 2, \"a\": 3}, \"metadata\": {\"a\": 4}}"},
        {QStringLiteral("detail"), "{\"detail\": \"Nur Administratoren\"}"},
        {QStringLiteral("detail-object"), "{\"detail\": {\"msg\": [\"x\"]}}"},
        {QStringLiteral("html-200"), "<html><body>Wartung</body></html>"},
        {QStringLiteral("kbv-status"),
         compact({{"kind", "analyze"}, {"kind_label", "Prüfung"}, {"phase", "Fertig"}, {"state", "done"},
                  {"total", 12}, {"done", 7}, {"result", plan}})},
        {QStringLiteral("kbv-undo"),
         compact({{"removed_files", 3}, {"removed_patients", 1}, {"kept_patients", QJsonArray{"1001", 1002}}})},
        {QStringLiteral("kbv-import"), compact({{"import_id", "imp 1"}, {"bytes", 1610612736}, {"counts", QJsonObject{{"Dokumente", 3}}}})},
        {QStringLiteral("disposition"), "attachment; filename=\"../../Report Import.pdf\""},
        {QStringLiteral("disposition-utf8"), "attachment; filename*=UTF-8''Bericht%20%C3%BC.xml; filename=\"a\\x01b.xml\""},
    };
}

} // namespace

QUENDAL_FUZZ_TARGET(backup_kbv_answers, run, seeds);
