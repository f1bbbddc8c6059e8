#pragma once

#include "core/audio.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <stdexcept>

// The practice server's speech recognition.
namespace quendal::servcon {

// Every failure of transcribe_audio; the text is a German message for the user.
class TranscriptionError : public std::runtime_error {
public:
    explicit TranscriptionError(const QString& message)
        : std::runtime_error(message.toStdString()), message_(message)
    {
    }
    QString message() const { return message_; }

private:
    QString message_;
};

// The audio as the server takes it: WAV, 16 kHz, 16-bit, mono. Throws
// std::runtime_error when the rate conversion fails.
QByteArray audio_to_wav_bytes(const audio::AudioData& audio);

// POST "ai/transcribe" (multipart: "file" diktat.wav as audio/wav, the field
// "language"); the recognised text, trimmed (empty when nothing was
// understood). No 401 road: an expired session is a message. Throws
// TranscriptionError. `cancel` ends the transfer within about 50 ms.
QString transcribe_audio(const QByteArray& wav, const QString& language = QStringLiteral("de-DE"),
                         std::chrono::milliseconds timeout = std::chrono::seconds(320),
                         const std::atomic<bool>* cancel = nullptr);

} // namespace quendal::servcon
