/*
 * Fetches one archived document over HTTP and sorts the answer into a PDF or a text for the user.
 * Both public calls block in the same GET helper, which builds the address, adds the token and
 * sets the timeout. One of them then interprets every answer down to a final message, while the
 * other hands status and body on and leaves refusals to its caller. No result is kept between
 * calls.
 */
#include "archive/viewer/fileviewer_download.h"

#include "core/clock.h"
#include "core/session/config.h"
#include "core/fileutil.h"
#include "core/net/http_client.h"
#include "core/net/servcon.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"
#include "core/net/urlcodec.h"

#include <QJsonObject>

namespace quendal::fileviewer {

namespace {

const Logger& fileviewer_download_log()
{
    static const Logger l("fileviewer");
    return l;
}

http::Result get(const QString& file)
{
    http::Request request;
    request.method = "GET";
    request.url = PdfDownloadWorker::url(file);
    const QString token = config::get_access_token();
    if (!token.isEmpty())
        request.headers.append({"Authorization", "Bearer " + token.toUtf8()});
    request.timeout = std::chrono::milliseconds(interval_ms("fileviewer.DOWNLOAD_TIMEOUT", 30000));
    return http::perform(request);
}

QString transport_text(const http::Result& r)
{
    switch (r.failure) {
    case http::Failure::Timeout:
        return quendal::tr("Zeitüberschreitung: Der Server hat nicht rechtzeitig geantwortet.");
    case http::Failure::Connect:
        return quendal::tr("Der Server ist nicht erreichbar.");
    default:
        return http::failure_text(r);
    }
}

// The server's `detail` as text (validation errors carry a list).
std::optional<QString> detail_of(const QJsonValue& v)
{
    if (!v.isObject() || !v.toObject().contains(QStringLiteral("detail")))
        return std::nullopt;
    // A plain string is passed on without JSON quotes; a list or object is turned into JSON text.
    // A body that is itself an array has no `detail` and yields nullopt above.
    const QJsonValue d = v.toObject().value(QStringLiteral("detail"));
    return d.isString() ? d.toString() : json_text(d);
}

} // namespace

QString PdfDownloadWorker::url(const QString& file)
{
    // No separator is added here, so the base URL has to end in a slash.
    return config::base_url() + QStringLiteral("file/") + encode_segment(file);
}

DownloadResult PdfDownloadWorker::fetch(const QString& file, const QString& label)
{
    DownloadResult out;
    out.file = file;
    out.label = label;
    const http::Result r = get(file);
    // Without an answer the status stays 0. The raw error goes to the log only; the user gets the
    // translated text.
    if (!r.answered()) {
        fileviewer_download_log().warning(QStringLiteral("download failed: %1").arg(r.error));
        out.message = quendal::tr("Fehler beim Laden der Datei:\n%1").arg(transport_text(r));
        return out;
    }
    const HttpResponse& resp = r.response;
    out.status = resp.status;
    const std::optional<QJsonValue> json = resp.json();
    if (resp.status >= 200 && resp.status < 300) {
        // A 2xx answer in JSON is a failure report, not the document, so `ok` stays false. The
        // search is by substring because the header may carry parameters, as in "application/json;
        // charset=utf-8".
        if (!resp.header("Content-Type").toLower().contains("application/json")) {
            // A page in place of the document (a proxy's login) is no
            // damaged PDF: the document itself was never seen.
            if (!servcon::fits_file(resp.header("Content-Type"), resp.content, servcon::FileKind::Pdf)) {
                fileviewer_download_log().warning(
                    QStringLiteral("download of %1: HTTP %2 is no PDF").arg(file, QString::number(resp.status)));
                out.message = servcon::unexpected_answer_text();
                return out;
            }
            out.ok = true;
            out.pdf = resp.content;
            return out;
        }
        if (!json)
            out.message = resp.text();
        else
            out.message = detail_of(*json).value_or(quendal::tr("Unbekannter Fehler"));
        return out;
    }
    // The message falls back in steps: for a 404, the server's `detail` if there is one, "Status:
    // 404" for other JSON, and the longer text when the body is not JSON.
    const std::optional<QString> detail = json ? detail_of(*json) : std::nullopt;
    out.server_detail = detail.has_value();
    if (detail)
        out.message = *detail;
    else if (json)
        out.message = quendal::tr("Status: %1").arg(resp.status);
    else
        out.message = quendal::tr("Datei konnte nicht geladen werden.\nStatus: %1").arg(resp.status);
    return out;
}

FetchResult PdfDownloadWorker::fetch_raw(const QString& file)
{
    const http::Result r = get(file);
    FetchResult out;
    if (!r.answered()) {
        out.error = transport_text(r);
        return out;
    }
    out.status = r.response.status;
    // Only 2xx bodies are checked. A 404 keeps its body and leaves `error` unset, so callers must
    // look at the status as well.
    if (out.status >= 200 && out.status < 300
        && !servcon::fits_file(r.response.header("Content-Type"), r.response.content, servcon::FileKind::Pdf)) {
        out.error = servcon::unexpected_answer_text();
        return out;
    }
    out.body = r.response.content;
    return out;
}

} // namespace quendal::fileviewer
