/*
 * Sends the two letterhead AI requests and turns common failures into an ApiReply with a German
 * text. Both functions block until the server has answered or the time limit has passed. The file
 * upload gets its failure texts from read_answer, while the design request checks the same
 * statuses itself and then words the server's refusals too. A success goes back just as the
 * request layer delivered it.
 */
#include "forms/designer/letterhead_ai.h"

#include "core/clock.h"
#include "core/net/api_request.h"
#include "core/process/logging.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QMimeDatabase>

namespace quendal::servcon {

namespace {

const Logger& letterhead_ai_log()
{
    static const Logger logger("quendal.letterhead_ai");
    return logger;
}

// The limit is asked for again at each request, with 300000 ms, that is five minutes, as the
// default passed along.
milliseconds ai_timeout()
{
    return milliseconds(interval_ms("letterhead_ai.TIMEOUT", 300000));
}

// The default status 0 stands for a failure with no HTTP answer behind it, such as an unreadable
// file.
ApiReply error_reply(const QString& text, int status = 0)
{
    ApiReply r;
    r.value = QJsonObject{{QStringLiteral("error"), text}};
    r.http_status = status;
    return r;
}

// The common failure table of both requests; the request functions have
// already run the 401 road and repeated the request once.
ApiReply read_answer(const UploadReply& out, const QString& too_long, const QString& not_supported)
{
    const int status = out.http_status;
    if (status == 0) {
        letterhead_ai_log().warning(QStringLiteral("Briefpapier-KI: keine Antwort: %1").arg(out.error()));
        // A timeout gets the caller's own wording, since reading in and designing describe the
        // wait differently.
        if (out.timed_out)
            return error_reply(too_long);
        return error_reply(QStringLiteral("Der Server ist nicht erreichbar."));
    }
    if (status == 401)
        return error_reply(QStringLiteral("Die Anmeldung ist abgelaufen. Bitte neu anmelden."), status);
    if (status == 404)
        return error_reply(not_supported, status);
    return out;
}

} // namespace

ApiReply ai_letterhead_from_file(const QString& path, const QString& doctor)
{
    // Opened once only to learn the system's reason for a failure: the multipart body below
    // reports no more than success or not.
    QFile probe(path);
    if (!probe.open(QIODevice::ReadOnly))
        return error_reply(QStringLiteral("Die Datei konnte nicht gelesen werden: %1").arg(probe.errorString()));
    probe.close();

    // The type comes from the file name alone, so "brief.pdf" is sent as application/pdf; an
    // unknown ending falls back to a plain byte stream.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    const QByteArray mime =
        type.isValid() && !type.isDefault() ? type.name().toUtf8() : QByteArrayLiteral("application/octet-stream");
    auto body = std::make_shared<http::MultipartBody>();
    if (!body->add_file_from_disk(QStringLiteral("file"), QFileInfo(path).fileName(), path, mime))
        return error_reply(QStringLiteral("Die Datei konnte nicht gelesen werden: %1").arg(path));
    body->add_field(QStringLiteral("doctor"), doctor.toUtf8());

    TransferOptions options;
    options.timeout = ai_timeout();
    const UploadReply out = send_ai_upload(QStringLiteral("letterhead/ai/from-file"), body, options);
    return read_answer(out, QStringLiteral("Die Auswertung hat zu lange gedauert. Bitte noch einmal versuchen."),
                       QStringLiteral("Der Server kann noch kein Briefpapier einlesen. Bitte den Server aktualisieren."));
}

ApiReply ai_letterhead_design(const QString& description, int n, const QString& logo, const QString& doctor)
{
    const QJsonObject body{{QStringLiteral("description"), description},
                           {QStringLiteral("n"), n},
                           {QStringLiteral("logo"), logo},
                           {QStringLiteral("doctor"), doctor}};
    const ApiReply r = send_request_once("POST", QStringLiteral("letterhead/ai/design"), QJsonValue(body), ai_timeout());
    if (r.ok)
        return r;
    const int status = r.http_status;
    if (status == 0) {
        letterhead_ai_log().warning(QStringLiteral("Briefpapier-KI: keine Antwort: %1").arg(r.error()));
        return error_reply(r.timed_out ? QStringLiteral("Der Entwurf hat zu lange gedauert. Bitte noch einmal versuchen.")
                                       : QStringLiteral("Der Server ist nicht erreichbar."));
    }
    if (status == 401)
        return error_reply(QStringLiteral("Die Anmeldung ist abgelaufen. Bitte neu anmelden."), status);
    if (status == 404)
        return error_reply(QStringLiteral("Der Server kann noch kein Briefpapier entwerfen. Bitte den Server aktualisieren."),
                           status);
    if (status < 400)
        return r; // a 2xx that is not the design: the request layer's "unexpected answer"
    // The AI family's texts for a refusal.
    if (r.refusal.isObject()) {
        // A refusal with a detail goes back unchanged, which keeps the server's own reason;
        // without one there is nothing to show, so a general text takes its place.
        const QJsonValue d = r.refusal.toObject().value(QStringLiteral("detail"));
        if (d.isUndefined() || d.isNull())
            return error_reply(QStringLiteral("Unbekannter KI-Fehler"), status);
        return r;
    }
    // Reached when an error carries no JSON object, for instance a 502 from a proxy, which becomes
    // "Server-Fehler (HTTP 502)".
    return error_reply(QStringLiteral("Server-Fehler (HTTP %1)").arg(status), status);
}

} // namespace quendal::servcon
