/*
 * Turns speech into text on worker threads and reports everything through the shared queue,
 * without touching a widget. The microphone loop calibrates a noise threshold, records phrase by
 * phrase, and sends each one as WAV bytes for transcription. The file loop reads an audio file in
 * sections, cuts them at a quiet point and carries the remainder into the next section. Both loops
 * post texts, errors and a closing state as messages, poll the cancel flag as they go, and clear
 * their running flag as their last step.
 */
#include "forms/dictation/dictation.h"

#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"
#include "forms/dictation/transcription.h"

#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace quendal::dictation {

namespace {

const Logger& dictation_log()
{
    static const Logger logger("quendal.dictation");
    return logger;
}

// True when either the shared flag is set or Qt has asked the current thread to stop. A null flag
// leaves only the thread's own request.
bool cancelled(const std::atomic<bool>* cancel)
{
    return (cancel && cancel->load()) || QThread::currentThread()->isInterruptionRequested();
}

// Writes the low byte first whatever the machine's byte order. The cast to uint16_t makes the
// shift work on the bit pattern: -2 becomes FE FF.
QByteArray pcm_bytes(const std::vector<int16_t>& samples)
{
    QByteArray out(qsizetype(samples.size() * 2), Qt::Uninitialized);
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        p[2 * i] = uint8_t(uint16_t(samples[i]) & 0xff);
        p[2 * i + 1] = uint8_t(uint16_t(samples[i]) >> 8);
    }
    return out;
}

// Waits about a second before the next phrase, ending early when the loop
// is to stop.
void pause_after_error(const Kanal& kanal)
{
    // Sleeping in slices of 20 ms lets a stop or cancel take effect quickly. The last slice
    // shrinks to what is left of the total.
    const int total = interval_ms("dictation.retry_wait", 1000);
    for (int waited = 0; waited < total && !kanal.stop && !cancelled(&kanal.cancel); waited += 20)
        QThread::msleep(std::min(20, total - waited));
}

// The audio file could not be read; its text is a sentence for the user.
class AudioFileError : public std::runtime_error {
public:
    // Keeps the QString beside the base class text, so the handler can show it without converting
    // it back.
    explicit AudioFileError(const QString& text) : std::runtime_error(text.toStdString()), text_(text) {}
    QString text() const { return text_; }

private:
    QString text_;
};

} // namespace

// ---------------------------------------------------------------- cut point

qsizetype stt_schnittstelle(const QByteArray& data, int rate, int width)
{
    constexpr double kSpanSeconds = 8.0;
    constexpr double kWindowSeconds = 0.3;
    if (width != 2 || rate <= 0)
        return data.size();
    const qsizetype n = data.size() / 2;
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData());
    const qsizetype window = std::max<qsizetype>(1, qsizetype(kWindowSeconds * rate));
    // At most half the data is searched, so a cut always leaves at least about half of it to send.
    // For 60 s at 16000 Hz the span is 128000 samples, the window 4800 and the step 1200.
    const qsizetype span = std::min<qsizetype>(qsizetype(kSpanSeconds * rate), n / 2);
    // Needs room for two windows, so data under about 1.2 s is not searched. Returning the full
    // size makes the caller send everything and carry nothing.
    if (span < 2 * window)
        return data.size();
    const qsizetype step = std::max<qsizetype>(1, window / 4);
    // Widening to int before abs keeps -32768 representable as 32768.
    auto sample = [p](qsizetype i) { return std::abs(int(int16_t(uint16_t(p[2 * i]) | uint16_t(p[2 * i + 1]) << 8))); };
    qsizetype best_start = -1;
    qint64 best_level = 0;
    for (qsizetype start = n - span; start + window <= n; start += step) {
        // All windows have the same length, so the plain sums can be compared without averaging.
        qint64 level = 0;
        for (qsizetype i = start; i < start + window; ++i)
            level += sample(i);
        if (best_start < 0 || level <= best_level) { // the later window wins a tie
            best_start = start;
            best_level = level;
        }
    }
    // The factor 2 turns samples into bytes and keeps the cut on a sample boundary.
    return (best_start + window / 2) * 2;
}

// ---------------------------------------------------------------- queue

void Kanal::post(const QString& art, const QVariant& wert)
{
    std::lock_guard lock(mutex_);
    queue_.push_back({art, wert});
}

// Copying and clearing under one lock means that no message posted in between is lost. The caller
// then handles the copy without holding the lock.
std::vector<Kanal::Nachricht> Kanal::take_all()
{
    std::lock_guard lock(mutex_);
    std::vector<Nachricht> out(queue_.begin(), queue_.end());
    queue_.clear();
    return out;
}

// ---------------------------------------------------------------- recogniser

double Erkenner::energie(const std::vector<int16_t>& buffer)
{
    if (buffer.empty())
        return 0.0;
    double sum = 0.0;
    for (int16_t s : buffer)
        sum += double(s) * double(s);
    return std::sqrt(sum / double(buffer.size()));
}

// Moves the threshold towards 1.5 times the energy. The damping is raised to the duration, so the
// speed of adaptation does not depend on the buffer length. A 30 ms buffer keeps about 94.5 % of
// the old value: a threshold of 300 with energy 100 becomes about 291.7.
void Erkenner::anpassen(double energy, double seconds)
{
    const double damping = std::pow(kDamping, seconds);
    threshold_ = threshold_ * damping + energy * kRatio * (1.0 - damping);
}

// Reads whole buffers until 0.8 s is covered: at 16000 Hz, 27 buffers of 480 frames for 12800
// needed. A cancel also returns true, since only a bad rate or a failed read counts as an error;
// the caller's loop then sees the flag itself.
bool Erkenner::kalibrieren(audio::AudioSource& source, QString* error, const std::atomic<bool>* cancel)
{
    const int rate = source.rate();
    if (rate <= 0) {
        if (error)
            *error = quendal::tr("Ungültige Abtastrate des Mikrofons.");
        return false;
    }
    const int frames = std::max(1, int(std::lround(rate * kBufferSeconds)));
    const qint64 needed = qint64(std::ceil(kCalibrationSeconds * rate));
    std::vector<int16_t> buffer;
    for (qint64 done = 0; done < needed && !cancelled(cancel); done += frames) {
        if (!source.read(buffer, frames, error))
            return false;
        anpassen(energie(buffer), double(frames) / rate);
    }
    return true;
}

// Works in two stages: wait for a buffer above the threshold, then record until a pause or the
// limit. After an abort or error the phrase may hold a partial recording, so callers use it only
// when the result is Phrase.
Erkenner::Ergebnis Erkenner::hoeren(audio::AudioSource& source, std::vector<int16_t>& phrase, QString* error,
                                    const std::atomic<bool>* cancel)
{
    phrase.clear();
    const int rate = source.rate();
    if (rate <= 0) {
        if (error)
            *error = quendal::tr("Ungültige Abtastrate des Mikrofons.");
        return Ergebnis::Fehler;
    }
    const int frames = std::max(1, int(std::lround(rate * kBufferSeconds)));
    const double seconds = double(frames) / rate;
    // Ten buffers of 30 ms are kept from before the trigger, so that a soft beginning of the first
    // word is not cut off.
    const std::size_t pre_roll = std::size_t(std::ceil(kPreRollSeconds / kBufferSeconds));
    std::deque<std::vector<int16_t>> before;
    std::vector<int16_t> buffer;
    qint64 waited = 0;
    for (;;) {
        if (cancelled(cancel))
            return Ergebnis::Abbruch;
        if (waited >= qint64(kWaitSeconds * rate))
            return Ergebnis::KeineSprache;
        if (!source.read(buffer, frames, error))
            return Ergebnis::Fehler;
        waited += frames;
        const double e = energie(buffer);
        // The loud buffer leaves the loop before the adaptation, so speech does not raise the
        // threshold; it is added to the phrase after the earlier buffers.
        if (e > threshold_)
            break;
        anpassen(e, seconds);
        before.push_back(buffer);
        if (before.size() > pre_roll)
            before.pop_front();
    }
    for (const auto& b : before)
        phrase.insert(phrase.end(), b.begin(), b.end());
    phrase.insert(phrase.end(), buffer.begin(), buffer.end());
    // The count starts with the triggering buffer and leaves out the pre-roll, so a phrase can run
    // about 0.3 s past the limit.
    qint64 spoken = frames;
    qint64 quiet = 0;
    const qint64 limit = qint64(kPhraseLimitSeconds * rate);
    const qint64 pause = qint64(kPauseSeconds * rate);
    while (spoken < limit && quiet < pause) {
        if (cancelled(cancel))
            return Ergebnis::Abbruch;
        if (!source.read(buffer, frames, error))
            return Ergebnis::Fehler;
        spoken += frames;
        phrase.insert(phrase.end(), buffer.begin(), buffer.end());
        // One loud buffer sets the pause back to zero, so only unbroken quiet ends the phrase. The
        // quiet part stays in the recording.
        quiet = energie(buffer) > threshold_ ? 0 : quiet + frames;
    }
    return Ergebnis::Phrase;
}

// The fraction is dropped: the starting threshold of 300 gives 7.
int pegel(double threshold)
{
    return std::clamp(int(threshold * 100.0 / 4000.0), 0, 100);
}

// ---------------------------------------------------------------- loops

void mikrofon_schleife(const std::shared_ptr<Kanal>& kanal, const std::shared_ptr<audio::AudioSource>& source,
                       const QString& language)
{
    // The error goes out before "ende", so the user sees the reason before the panel resets its
    // buttons.
    const auto microphone_failed = [&](const QString& error) {
        dictation_log().log(LogLevel::Warning, QStringLiteral("microphone: %1").arg(error));
        kanal->post(QStringLiteral("fehler"),
                    quendal::tr("Mikrofon nicht verfügbar:\n{0}").replace(QStringLiteral("{0}"), error));
        kanal->post(QStringLiteral("ende"));
    };
    Erkenner erkenner;
    QString error;
    if (!erkenner.kalibrieren(*source, &error, &kanal->cancel)) {
        microphone_failed(error);
    } else {
        std::vector<int16_t> phrase;
        while (!kanal->stop && !cancelled(&kanal->cancel)) {
            // Only the cancel flag is passed on. A stop is therefore noticed between calls, and a
            // phrase already begun is still finished and transcribed.
            const Erkenner::Ergebnis r = erkenner.hoeren(*source, phrase, &error, &kanal->cancel);
            if (r == Erkenner::Ergebnis::Abbruch)
                break;
            if (r == Erkenner::Ergebnis::Fehler) {
                microphone_failed(error);
                break;
            }
            if (r == Erkenner::Ergebnis::KeineSprache) {
                kanal->post(QStringLiteral("pegel"), 5);
                continue;
            }
            // The level comes from the adapted threshold, not from the loudness of the phrase.
            kanal->post(QStringLiteral("pegel"), pegel(erkenner.schwelle()));
            try {
                const QByteArray wav = servcon::audio_to_wav_bytes({pcm_bytes(phrase), source->rate(), 1, 2});
                const QString text = servcon::transcribe_audio(wav, language, std::chrono::seconds(320), &kanal->cancel);
                if (!text.isEmpty())
                    kanal->post(QStringLiteral("text"), text);
            } catch (const servcon::TranscriptionError& e) {
                // A failed transcription ends the loop, while the handler below waits and goes on
                // with the next phrase.
                kanal->post(QStringLiteral("fehler"), e.message());
                kanal->post(QStringLiteral("ende"));
                break;
            } catch (const std::exception& e) {
                kanal->post(QStringLiteral("fehler"), quendal::tr("Fehler: {0}").replace(QStringLiteral("{0}"),
                                                                                        QString::fromUtf8(e.what())));
                pause_after_error(*kanal);
            }
        }
    }
    // Each way out of the loop arrives here. The running flag falls last, after the source is
    // closed, because the panel refuses a new start while it is set.
    source->close();
    kanal->post(QStringLiteral("pegel"), 0);
    kanal->mic_running = false;
}

void datei_schleife(const std::shared_ptr<Kanal>& kanal, const QString& path, const QString& language)
{
    bool understood = false;
    try {
        audio::SoundFileReader reader;
        if (!reader.open(path))
            throw AudioFileError(reader.error());
        const int rate = reader.rate();
        const int width = reader.width();
        const qint64 section_frames = qint64(kSectionSeconds * rate);
        // Section size in bytes for mono data: 60 s of 16-bit audio at 16000 Hz is 1920000 bytes.
        const qint64 full = section_frames * width;
        QByteArray carry;
        for (;;) {
            // Cancelling takes the same way out as a failed transcription, so it too is reported
            // as "fehler".
            if (cancelled(&kanal->cancel))
                throw servcon::TranscriptionError(quendal::tr("Die Spracherkennung wurde abgebrochen."));
            const QByteArray read = reader.read(section_frames);
            // An empty read also means the end of the file, so the error text has to tell the two
            // apart.
            if (!reader.error().isEmpty())
                throw AudioFileError(reader.error());
            const QByteArray data = carry + read;
            if (data.isEmpty())
                break;
            // A read of at least 90 % of a section suggests that more follows, so it is cut at a
            // quiet point. A shorter one is taken as the end and sent whole, together with the
            // carry.
            const qsizetype cut =
                read.size() >= qsizetype(kFullSectionShare * double(full)) ? stt_schnittstelle(data, rate, width) : data.size();
            const QByteArray wav = servcon::audio_to_wav_bytes({data.left(cut), rate, 1, width});
            const QString text = servcon::transcribe_audio(wav, language, std::chrono::seconds(320), &kanal->cancel);
            if (!text.isEmpty()) {
                kanal->post(QStringLiteral("text"), text);
                understood = true;
            }
            // The rest after the cut leads the next section, so no sample is lost or sent twice.
            // If the next read is empty, the carry is sent alone and the loop ends.
            carry = data.mid(cut);
            if (read.isEmpty())
                break;
        }
        if (!understood)
            kanal->post(QStringLiteral("info"), quendal::tr("Audio konnte nicht verstanden werden."));
    } catch (const servcon::TranscriptionError& e) {
        kanal->post(QStringLiteral("fehler"), e.message());
    } catch (const AudioFileError& e) {
        dictation_log().log(LogLevel::Warning, QStringLiteral("file dictation: %1").arg(e.text()));
        kanal->post(QStringLiteral("fehler"),
                    quendal::tr("Fehler beim Transkribieren:\n{0}").replace(QStringLiteral("{0}"), e.text()));
    } catch (const std::exception& e) {
        // A library's own wording is for the log.
        dictation_log().log(LogLevel::Warning, QStringLiteral("file dictation: %1").arg(QString::fromUtf8(e.what())));
        kanal->post(QStringLiteral("fehler"), quendal::tr("Fehler beim Transkribieren:\n{0}")
                                                  .replace(QStringLiteral("{0}"), quendal::tr("Unerwarteter Fehler.")));
    }
    // Posted after success and failure alike, since the panel enables its file button again only
    // on this message.
    kanal->post(QStringLiteral("datei_fertig"));
    kanal->file_running = false;
}

} // namespace quendal::dictation
