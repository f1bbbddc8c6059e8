/*
 * Wraps the fax and voicemail endpoints, one function per request, and moves audio files in both
 * directions. The JSON calls hand back the reply for the caller to evaluate; the transfers return
 * a Transfer, in which an empty `error` means success. The path functions send nothing and only
 * build strings that fit _download().
 */
#include "communication/fax/fax_settings_api.h"

#include "core/i18n/i18n.h"
#include "core/net/http_client.h"
#include "core/net/urlcodec.h"

#include <QFileInfo>
#include <QJsonDocument>

using namespace std::chrono_literals;

namespace quendal::fax {

namespace {

// The server's own `detail` if the body is a JSON object with one. A body that is no JSON, such as
// an HTML page, parses to an empty object, so a 502 then gives "Fehler 502".
QString status_text(const HttpResponse& response)
{
    const QJsonObject o = QJsonDocument::fromJson(response.content).object();
    const QString detail = o.value(QStringLiteral("detail")).toString();
    return !detail.isEmpty() ? detail : quendal::tr("Fehler {0}").replace(QStringLiteral("{0}"), QString::number(response.status));
}

QString unreachable()
{
    return quendal::tr("Der Kalvoria-Server ist nicht erreichbar.");
}

} // namespace

QJsonValue config_value(const QJsonObject& config, const QJsonObject& defaults, const QString& key,
                        const QJsonValue& fallback)
{
    // Only missing and null fall through. An empty text, false or 0 in `config` is a stored choice
    // and wins: with "ecm" false there and true in `defaults` the result is false.
    const QJsonValue v = config.value(key);
    if (!v.isUndefined() && !v.isNull())
        return v;
    const QJsonValue d = defaults.value(key);
    if (!d.isUndefined() && !d.isNull())
        return d;
    return fallback;
}

servcon::ApiReply fax_config()
{
    return servcon::_fax_api(QStringLiteral("GET"), QStringLiteral("fax/config"), QJsonValue(), 15s).expect(servcon::Expect::Object);
}

servcon::ApiReply fax_save_config(const QJsonObject& body)
{
    return servcon::_fax_api(QStringLiteral("PUT"), QStringLiteral("fax/config"), body, 40s);
}

servcon::ApiReply voicemail_voice()
{
    return servcon::_record_api(QStringLiteral("GET"), QStringLiteral("voicemail/voice"), {}, QJsonValue(), 15s).expect(servcon::Expect::Object);
}

servcon::ApiReply voicemail_greeting()
{
    return servcon::_record_api(QStringLiteral("GET"), QStringLiteral("voicemail/greeting"), {}, QJsonValue(), 15s).expect(servcon::Expect::Object);
}

servcon::ApiReply voicemail_greeting_reset()
{
    return servcon::_record_api(QStringLiteral("DELETE"), QStringLiteral("voicemail/greeting"), {}, QJsonValue(), 15s);
}

servcon::ApiReply voicemail_by_task(qint64 task_id)
{
    return servcon::_record_api(QStringLiteral("GET"), QStringLiteral("voicemails/by-task/%1").arg(task_id), {},
                                QJsonValue(), 15s);
}

servcon::ApiReply voicemail_transcribe(qint64 id)
{
    return servcon::_record_api(QStringLiteral("POST"), QStringLiteral("voicemails/%1/transcribe").arg(id), {},
                                QJsonObject(), 15s);
}

QString greeting_audio_path()
{
    return QStringLiteral("voicemail/greeting/audio");
}

QString voice_preview_path(const QString& voice)
{
    return QStringLiteral("voicemail/voice/preview") + QueryBuilder().add(QStringLiteral("voice"), voice).withQuestionMark();
}

QString voicemail_audio_path(qint64 id)
{
    return QStringLiteral("voicemails/%1/audio").arg(id);
}

Transfer _download(const QString& path)
{
    Transfer t;
    servcon::TransferOptions options;
    options.timeout = 60s;
    const servcon::Outcome out = servcon::download(
        path,
        [&t](const char* data, qsizetype size) {
            t.bytes.append(data, size);
            return true;
        },
        options);
    // The three ways to fail are told apart in this order, and each empties `bytes`, because part
    // of the audio or an error page may have been collected by then. A 200 whose transfer failed
    // midway counts as unreachable, so a caller does not get half a recording.
    if (!out.response) {
        t.error = unreachable();
        t.bytes.clear();
        return t;
    }
    if (out.response->status != 200) {
        t.error = status_text(*out.response);
        t.bytes.clear();
    } else if (out.failure != http::Failure::None) {
        t.error = unreachable();
        t.bytes.clear();
    }
    return t;
}

Transfer upload_greeting(const QString& path)
{
    Transfer t;
    auto body = std::make_shared<http::MultipartBody>();
    // The part carries only the base name, so local folders do not reach the server. An unreadable
    // file ends here, before any request.
    if (!body->add_file_from_disk(QStringLiteral("file"), QFileInfo(path).fileName(), path)) {
        t.error = quendal::tr("Hochladen fehlgeschlagen: {0}")
                      .replace(QStringLiteral("{0}"), quendal::tr("Die Datei lässt sich nicht lesen."));
        return t;
    }
    servcon::TransferOptions options;
    options.timeout = 60s;
    // Taken is a 200 with the server's JSON or nothing; a proxy's page in
    // its place is "Unerwartete Antwort des Servers.", never "Hochgeladen".
    const servcon::UploadReply r = servcon::send_upload("POST", QStringLiteral("voicemail/greeting"), body, options,
                                                        servcon::Expect::Any, servcon::EmptyBody::Success);
    // Status 0 stands for a transfer without an answer and must be tested first, or the next
    // branch would show "Fehler 0".
    if (r.http_status == 0) {
        t.error = quendal::tr("Hochladen fehlgeschlagen: {0}").replace(QStringLiteral("{0}"), r.error());
        return t;
    }
    // Anything but 200, a 201 too, is treated as a refusal; its `detail` goes out without the
    // prefix "Hochladen fehlgeschlagen".
    if (r.http_status != 200) {
        const QString detail = r.refusal.toObject().value(QStringLiteral("detail")).toString();
        t.error = !detail.isEmpty() ? detail : quendal::tr("Fehler {0}").replace(QStringLiteral("{0}"), QString::number(r.http_status));
    } else if (!r.ok) {
        t.error = r.error();
    }
    return t;
}

} // namespace quendal::fax
