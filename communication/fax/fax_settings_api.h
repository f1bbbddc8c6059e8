#pragma once

#include "core/net/servcon.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The server calls of the fax and voicemail settings and of the voicemail
// dialog. Errors are ErrorReplies ({"error": German text}) or, for the own
// transfers, the German text in `error`.
namespace quendal::fax {

// A value of the configuration, else of its `defaults`, else the fallback;
// null counts as missing.
QJsonValue config_value(const QJsonObject& config, const QJsonObject& defaults, const QString& key,
                        const QJsonValue& fallback);

// GET "fax/config" (15 s): the stored values, `defaults` and the three
// "..._set" flags; never a credential.
servcon::ApiReply fax_config();
// PUT "fax/config" (40 s). The body holds credentials: never logged.
servcon::ApiReply fax_save_config(const QJsonObject& body);

// GET "voicemail/voice" and "voicemail/greeting", DELETE "voicemail/greeting"
// (all 15 s; 204 is a success).
servcon::ApiReply voicemail_voice();
servcon::ApiReply voicemail_greeting();
servcon::ApiReply voicemail_greeting_reset();

// GET "voicemails/by-task/<task id>" and POST "voicemails/<id>/transcribe" (15 s).
servcon::ApiReply voicemail_by_task(qint64 task_id);
servcon::ApiReply voicemail_transcribe(qint64 id);

struct Transfer {
    QByteArray bytes;
    QString error; // empty on success
    bool ok() const { return error.isEmpty(); }
};
// GET of a path (query included) with the bearer token, 60 s: the body on
// 200; else the answer's `detail`, "Fehler <status>", or "Der
// Kalvoria-Server ist nicht erreichbar." without an answer.
Transfer _download(const QString& path);
QString greeting_audio_path();
QString voice_preview_path(const QString& voice);
QString voicemail_audio_path(qint64 id);

// POST "voicemail/greeting" (60 s): one part "file" with the file under its
// base name. `error` as the page shows it: "Hochladen fehlgeschlagen: {0}"
// for a file or transfer failure, else the `detail` or "Fehler <status>".
Transfer upload_greeting(const QString& path);

} // namespace quendal::fax
