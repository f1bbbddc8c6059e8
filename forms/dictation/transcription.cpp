/*
 * Converts recorded audio to a mono WAV file in memory and sends it to the server's transcription
 * endpoint. The answer comes back as trimmed text, while failures of the request become exceptions
 * with a sentence for the user. Technical details of a missing answer or an error status go to the
 * log. The call blocks until the request ends, so it belongs on a worker thread.
 */
#include "forms/dictation/transcription.h"

#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/session/config.h"

#include <QJsonObject>

#include <memory>

namespace quendal::servcon {

namespace {

const Logger& transcription_log()
{
    static const Logger logger("quendal.transcription");
    return logger;
}

// Samples per second of the WAV data, whatever rate the source delivered.
constexpr int kTargetRate = 16000;

} // namespace

// Mixes down and resamples in floating point, then returns to 16 bits at the end. A resampling
// failure is a plain runtime_error, which the microphone loop survives after a short wait, unlike
// a TranscriptionError.
QByteArray audio_to_wav_bytes(const audio::AudioData& audio)
{
    const std::vector<float> mono = audio::to_mono_float(audio);
    std::vector<float> converted;
    QString error;
    if (!audio::resample(mono, audio.rate, kTargetRate, converted, &error))
        throw std::runtime_error(error.toStdString());
    return audio::wav_file(audio::to_int16(converted), kTargetRate, 1);
}

QString transcribe_audio(const QByteArray& wav, const QString& language, std::chrono::milliseconds timeout,
                         const std::atomic<bool>* cancel)
{
    auto body = std::make_shared<http::MultipartBody>();
    body->add_file(QStringLiteral("file"), QStringLiteral("diktat.wav"), wav, "audio/wav");
    body->add_field(QStringLiteral("language"),
                    (language.trimmed().isEmpty() ? QStringLiteral("de-DE") : language.trimmed()).toUtf8());
    http::Request r;
    r.method = "POST";
    r.url = config::base_url() + QStringLiteral("ai/transcribe");
    r.headers = _auth_headers();
    r.multipart = body;
    r.timeout = timeout;
    // Only the pointer is stored, so the flag must live until the request returns; the loops
    // ensure this by holding the shared queue object.
    r.cancel = cancel;
    // The recording is not logged, nor kept anywhere but in memory.
    const http::Result res = http::perform(r);
    // Without an answer there is no status to examine, so the kind of failure picks the sentence;
    // anything but a timeout or cancel counts as unreachable.
    if (!res.answered()) {
        transcription_log().log(LogLevel::Warning, QStringLiteral("ai/transcribe: %1").arg(res.error));
        if (res.failure == http::Failure::Timeout)
            throw TranscriptionError(quendal::tr("Die Spracherkennung hat nicht rechtzeitig geantwortet."));
        if (res.failure == http::Failure::Cancelled)
            throw TranscriptionError(quendal::tr("Die Spracherkennung wurde abgebrochen."));
        throw TranscriptionError(quendal::tr("Der {app}-Server ist nicht erreichbar."));
    }
    const int status = res.response.status;
    const std::optional<QJsonValue> json = res.response.json();
    if (status == 200) {
        if (!json || !json->isObject())
            throw TranscriptionError(quendal::tr("Unerwartete Antwort der Spracherkennung."));
        // An object without a "text" string gives an empty result, not an error. Both loops post
        // no text for it.
        return json->toObject().value(QStringLiteral("text")).toString().trimmed();
    }
    transcription_log().log(LogLevel::Warning, QStringLiteral("ai/transcribe: HTTP %1").arg(status));
    // These statuses have fixed sentences that take precedence over any detail in the answer.
    switch (status) {
    case 401:
        throw TranscriptionError(quendal::tr("Die Sitzung ist abgelaufen. Bitte neu anmelden."));
    case 404:
        throw TranscriptionError(quendal::tr(
            "Der {app}-Server unterstützt die Spracherkennung noch nicht. Bitte den Server aktualisieren."));
    case 413:
        throw TranscriptionError(quendal::tr("Die Aufnahme ist zu lang für eine Anfrage."));
    case 503:
        throw TranscriptionError(quendal::tr("Der KI-Server ist nicht erreichbar. Diktieren ist gerade nicht möglich."));
    default:
        break;
    }
    // For other statuses the server's own detail is used if it is a non-blank string. A list, a
    // blank or a body that is no object leads to the general sentence with the status number.
    const QJsonValue detail = json && json->isObject() ? json->toObject().value(QStringLiteral("detail")) : QJsonValue();
    if (detail.isString() && !detail.toString().trimmed().isEmpty())
        throw TranscriptionError(detail.toString());
    throw TranscriptionError(quendal::tr("Spracherkennung fehlgeschlagen (Fehler {0}).")
                                 .replace(QStringLiteral("{0}"), QString::number(status)));
}

} // namespace quendal::servcon
