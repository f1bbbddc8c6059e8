/*
 * Wraps the server calls behind the two overview cards and turns their failures into German texts
 * for the user. Some calls return plain JSON with an "error" key on failure, the others an
 * ApiReply that carries status and error itself. The calls block until an answer or the timeout.
 * For a plan import, plan_was_read() and imported_scan_id() then tell from the answer whether
 * anything was recognised and which scan to withdraw.
 */
#include "patient/overview/overview_api.h"

#include "core/clock.h"
#include "core/fileutil.h"
#include "core/i18n/i18n_base.h"
#include "core/net/form_request.h"
#include "core/session/config.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>

namespace quendal::servcon {

namespace {

// The failure form of the calls here that return plain JSON. Callers test for the key, not for its
// text, because the text may be empty.
QJsonObject error_of(const QString& text)
{
    return QJsonObject{{QStringLiteral("error"), text}};
}

// A text detail as it is, anything else as compact JSON; empty for none.
QString detail_text(const QJsonValue& detail)
{
    if (detail.isNull() || detail.isUndefined())
        return {};
    return detail.isString() ? detail.toString() : json_text(detail);
}

// Sends one request with the session's headers and hands back the raw result, so the caller can
// tell "no answer" from a refusal. The paths have no leading slash, so base_url() has to end in
// one. Content-Type is set only when there is a body.
http::Result authorised(const QByteArray& method, const QString& path, const std::optional<QByteArray>& body,
                        milliseconds timeout)
{
    http::Request r;
    r.method = method;
    r.url = config::base_url() + path;
    r.headers = _auth_headers();
    if (body) {
        r.body = *body;
        r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    }
    r.timeout = timeout;
    return http::perform(r);
}

} // namespace

QJsonValue patient_problems(qint64 patnum, bool refresh)
{
    QString path = QStringLiteral("patients/%1/problems").arg(patnum);
    if (refresh)
        path += QStringLiteral("?refresh=true");
    const http::Result r = authorised("GET", path, std::nullopt,
                                      milliseconds(interval_ms("overview.PROBLEMS_TIMEOUT", 240000)));
    if (!r.answered())
        return error_of(QStringLiteral("Keine Antwort vom Server"));
    const std::optional<QJsonValue> json = r.response.json();
    // A 200 whose body is not JSON is told like no answer at all; without this test it would end
    // below as "HTTP 200".
    if (r.response.status == 200 && !json)
        return error_of(QStringLiteral("Keine Antwort vom Server"));
    if (json && json->isObject()) {
        const QJsonObject o = json->toObject();
        // `detail` marks a refusal unless `chronic` is there too, in which case the object is an
        // overview. An empty detail still gives an object with "error", and the card then shows
        // its own not-available text.
        if (o.contains(QStringLiteral("detail")) && !o.contains(QStringLiteral("chronic"))) {
            const QString d = detail_text(o.value(QStringLiteral("detail")));
            return error_of(d == QLatin1String("Not Found")
                                ? QStringLiteral("Der Server kennt den Diagnosen-Überblick noch nicht (Server-Update nötig).")
                                : d);
        }
    }
    // For example a 502 with an HTML page from a proxy becomes "HTTP 502".
    if (!json)
        return error_of(QStringLiteral("HTTP %1").arg(r.response.status));
    return *json;
}

QJsonObject start_patient_tagging(qint64 patnum)
{
    // Mode and keep_manual are fixed; the patient number is what limits the batch to one patient.
    // On success the caller reads `file_count` from the answer.
    const ApiReply out = send_form(QStringLiteral("ai/batch/start"),
                                   {{QStringLiteral("mode"), QStringLiteral("missing")},
                                    {QStringLiteral("patnum"), QString::number(patnum)},
                                    {QStringLiteral("keep_manual"), QStringLiteral("true")}},
                                   milliseconds(interval_ms("overview.TAGGING_TIMEOUT", 30000)))
                             .expect(Expect::Object);
    if (out.ok)
        return out.object();
    // Tested before the general refusal, so a running batch is named as such even when the server
    // sends a text of its own.
    if (out.http_status == 409)
        return error_of(QStringLiteral("Es läuft bereits eine KI-Verschlagwortung. Bitte später erneut versuchen."));
    // A refusal without its own text names its code.
    if (out.http_status >= 400 && detail_text(out.refusal.toObject().value(QStringLiteral("detail"))).isEmpty())
        return error_of(QStringLiteral("Fehler %1").arg(out.http_status));
    return error_of(out.error());
}

ApiReply batch_progress()
{
    return send_request("GET", QStringLiteral("ai/batch/progress")).expect(Expect::Object);
}

ApiReply patient_medications(qint64 patnum, bool refresh)
{
    ApiReply reply = _record_api(QStringLiteral("GET"), QStringLiteral("patients/%1/medications").arg(patnum),
                                 {{QStringLiteral("refresh"), refresh ? QStringLiteral("true") : QStringLiteral("false")}},
                                 QJsonValue(), milliseconds(interval_ms("overview.MEDICATIONS_TIMEOUT", 180000)));
    // Only the value is replaced; the status stays 404, so the caller still sees a failed reply.
    if (reply.http_status == 404)
        reply.value = error_of(QStringLiteral("Der Server kennt die Medikationsübersicht noch nicht (Server-Update nötig)."));
    return reply;
}

// Sorts the outcome from the least to the best known: left without an answer, not delivered, 200,
// patient mismatch (409), expired session, any other refusal. Each failure returns an object with
// "error"; the extra keys `unknown` and `mismatch` tell the dialog to warn or to ask.
QJsonObject import_bmp(qint64 patnum, const QString& raw, bool force)
{
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("raw"), raw}, {QStringLiteral("force"), force}}).toJson(QJsonDocument::Compact);
    const http::Result r = authorised("POST", QStringLiteral("patients/%1/medications/bmp").arg(patnum), body,
                                      milliseconds(interval_ms("overview.BMP_TIMEOUT", 60000)));
    if (r.unanswered()) { // it had left: the server may hold the plan
        QJsonObject out = error_of(unknown_outcome_text());
        out.insert(QStringLiteral("unknown"), true);
        return out;
    }
    // Comes after the `unanswered` case, so it may advise a new try: these requests do not count
    // as having left.
    if (!r.answered())
        return error_of(r.failure == http::Failure::Timeout
                            ? QStringLiteral("Der Server hat nicht rechtzeitig geantwortet. Bitte erneut versuchen.")
                            : QStringLiteral("Der %1-Server ist nicht erreichbar.").arg(QLatin1String(APP_NAME)));
    const int status = r.response.status;
    if (status == 200) {
        const ApiReply read = read_json(r.response, Expect::Object);
        return read.ok ? read.object() : error_of(read.error());
    }
    const std::optional<QJsonValue> json = r.response.json();
    const QJsonObject answer = json && json->isObject() ? json->toObject() : QJsonObject();
    QJsonValue detail = answer.value(QStringLiteral("detail"));
    // The refusal comes in two forms: `detail` as an object holding message, problems and
    // plan_patient, or `detail` as a text with the other two beside it at the top level. Both are
    // brought into `d` first. A 409 with neither form falls through to the general texts below.
    if (status == 409) {
        // A text detail stands for the message of the object form.
        QJsonObject d = detail.isObject() ? detail.toObject() : QJsonObject();
        if (detail.isString()) {
            d.insert(QStringLiteral("message"), detail.toString());
            d.insert(QStringLiteral("problems"), answer.value(QStringLiteral("problems")));
            d.insert(QStringLiteral("plan_patient"), answer.value(QStringLiteral("plan_patient")));
        }
        if (detail.isObject() || detail.isString()) {
            const QString message = detail_text(d.value(QStringLiteral("message")));
            QJsonObject out{{QStringLiteral("error"),
                             message.isEmpty() ? QStringLiteral("Patient im Medikationsplan weicht ab.") : message},
                            {QStringLiteral("mismatch"), true},
                            {QStringLiteral("problems"), d.value(QStringLiteral("problems"))}};
            // In the text form the key may have been inserted from a missing value; a QJsonObject
            // drops undefined values, so `contains` is false then.
            if (d.contains(QStringLiteral("plan_patient")) && !d.value(QStringLiteral("plan_patient")).isNull())
                out.insert(QStringLiteral("plan_patient"), d.value(QStringLiteral("plan_patient")));
            return out;
        }
    }
    if (status == 401)
        return error_of(QStringLiteral("Die Sitzung ist abgelaufen. Bitte neu anmelden."));
    const QString d = detail_text(detail);
    // Only a 404 without a text means an outdated server. One with a text, say about the patient,
    // is shown in the server's words.
    if (status == 404 && d.isEmpty())
        return error_of(QStringLiteral("Der %1-Server kennt diese Funktion noch nicht. Bitte den Server aktualisieren.")
                            .arg(QLatin1String(APP_NAME)));
    return error_of(d.isEmpty() ? QStringLiteral("Fehler %1 vom Server.").arg(status) : d);
}

ApiReply remove_bmp(qint64 patnum, qint64 scan_id)
{
    return _record_api(QStringLiteral("DELETE"), QStringLiteral("patients/%1/medications/bmp/%2").arg(patnum).arg(scan_id),
                       {}, QJsonValue(), std::chrono::seconds(60));
}

// Accepts both forms of `scan`: 17 gives 17, {"scan_id": 17, "id": 3} gives 17 and {"id": 3} gives
// 3. A number sent as text works too. Null, a missing key, text that is no number, zero and
// negatives give 0, which callers take as "no scan named".
qint64 imported_scan_id(const QJsonObject& answer)
{
    QJsonValue scan = answer.value(QStringLiteral("scan"));
    if (scan.isObject()) {
        const QJsonObject o = scan.toObject();
        scan = o.contains(QStringLiteral("scan_id")) ? o.value(QStringLiteral("scan_id")) : o.value(QStringLiteral("id"));
    }
    if (scan.isNull() || scan.isUndefined())
        return 0;
    bool ok = false;
    const qint64 id = scan.toVariant().toLongLong(&ok);
    return ok && id > 0 ? id : 0;
}

bool plan_was_read(const QJsonObject& answer)
{
    // A duplicate was read at an earlier import, so it must not count as empty: the dialog would
    // withdraw a plan that is in use.
    if (answer.value(QStringLiteral("duplicate")).toBool())
        return true;
    const qint64 scan = imported_scan_id(answer);
    const QJsonObject overview = answer.value(QStringLiteral("medications")).toObject();
    // Walks section, entry and source, and stops at the first source that belongs to this scan.
    // Sections missing from the answer are empty arrays and add nothing.
    for (const char* section : {"current", "not_mentioned", "stopped"}) {
        for (const QJsonValue& entry : overview.value(QLatin1String(section)).toArray()) {
            for (const QJsonValue& v : entry.toObject().value(QStringLiteral("sources")).toArray()) {
                const QJsonObject source = v.toObject();
                const QString kind = json_text(source.value(QStringLiteral("kind")));
                // A source is a plan when its kind says "bmp", or when it has no kind and no file
                // but an id. MedicationBox::add_menu_extras() uses the same rule to offer the
                // removal, so the two have to change together.
                const bool plan = kind == QLatin1String("bmp")
                                  || (json_text(source.value(QStringLiteral("file"))).isEmpty()
                                      && source.contains(QStringLiteral("id")) && kind.isEmpty());
                if (!plan)
                    continue;
                // With scan 17, a plan source numbered 12 comes from an earlier import and does
                // not prove that this one was read. `scan_id` goes before `id` when a source has
                // both.
                const QJsonValue id = source.contains(QStringLiteral("scan_id")) ? source.value(QStringLiteral("scan_id"))
                                                                                  : source.value(QStringLiteral("id"));
                // Without the scan's number any plan entry counts.
                if (scan == 0 || id.toVariant().toLongLong() == scan)
                    return true;
            }
        }
    }
    return false;
}

} // namespace quendal::servcon
