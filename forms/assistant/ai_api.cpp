/*
 * Sends the form AI's requests and puts local failures into an object with an `error` text. The
 * three text calls are a single post_ai each; the upload probes the file, builds a multipart body,
 * sends it and repeats at most once after a 401. No answer and a 404 get texts of their own, and
 * other upload replies go back unchanged.
 */
#include "forms/assistant/ai_api.h"

#include "core/clock.h"
#include "core/net/http_client.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QMimeDatabase>

namespace quendal::forms::servcon {
namespace {

using namespace quendal::servcon;

// With a status of 0 the object gets no `status` key, as for a file that can't be read or a server
// that did not answer.
ApiReply error_of(const QString& text, int status = 0)
{
    ApiReply r;
    QJsonObject e{{"error", text}};
    if (status)
        e.insert("status", status);
    r.value = e;
    r.http_status = status;
    return r;
}

QByteArray content_type_of(const QString& path)
{
    // Judged by the extension alone, without reading the file; an unknown one falls back to the
    // generic type.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(QFileInfo(path).fileName(), QMimeDatabase::MatchExtension);
    if (!type.isValid() || type.isDefault())
        return QByteArrayLiteral("application/octet-stream");
    return type.name().toUtf8();
}

} // namespace

ApiReply ai_generate_form(const QString& description)
{
    return post_ai(QStringLiteral("forms/ai/generate"), QJsonObject{{"description", description}});
}

ApiReply ai_generate_alert_rules(const QString& description, const QJsonArray& fields)
{
    return post_ai(QStringLiteral("forms/ai/alert-rules"), QJsonObject{{"description", description}, {"fields", fields}});
}

ApiReply ai_prefill_form(const QJsonArray& fields, const QString& document_text)
{
    return post_ai(QStringLiteral("forms/ai/prefill"), QJsonObject{{"fields", fields}, {"document_text", document_text}});
}

ApiReply ai_form_from_file(const QString& path, const QString& hint)
{
    static const QString kUnreadable = QStringLiteral("Die Datei konnte nicht gelesen werden: %1");
    TransferOptions options;
    options.timeout = milliseconds(interval_ms("forms.AI_FILE_TIMEOUT", 300000));
    const QString name = QFileInfo(path).fileName();
    const QByteArray type = content_type_of(path);

    UploadReply out;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The probe supplies the system's reason for the message; a failure of add_file_from_disk
        // below can only name the file.
        QFile probe(path);
        if (!probe.open(QIODevice::ReadOnly))
            return error_of(kUnreadable.arg(probe.errorString()));
        probe.close();
        // Built anew for each try, so the file is opened and read again.
        auto body = std::make_shared<http::MultipartBody>();
        if (!body->add_file_from_disk(QStringLiteral("file"), name, path, type))
            return error_of(kUnreadable.arg(name));
        body->add_field(QStringLiteral("hint"), hint.toUtf8());
        {
            // Its scope ends before unauthorized_muted() is asked, so that question concerns the
            // caller's mute and not this one.
            MuteUnauthorized quiet; // the road runs here, once
            out = send_ai_upload(QStringLiteral("forms/ai/from-file"), std::move(body), options);
        }
        if (attempt == 0 && out.http_status == 401) {
            // A muted caller gets the 401 back after one try. Otherwise the session road runs and
            // the loop sends again; a 401 on that second try is returned as it is.
            if (unauthorized_muted())
                break;
            handle_unauthorized();
            continue;
        }
        break;
    }
    if (out.http_status == 0) {
        if (out.timed_out)
            return error_of(QStringLiteral(
                "Die Auswertung der Vorlage hat zu lange gedauert. Bitte eine kürzere Vorlage versuchen."));
        return error_of(QStringLiteral("Der Server ist nicht erreichbar."));
    }
    if (out.http_status == 404)
        return error_of(QStringLiteral("Der Server kann noch keine Vorlagen einlesen. Bitte den Server aktualisieren."),
                        404);
    return out;
}

} // namespace quendal::forms::servcon
