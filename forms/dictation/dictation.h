#pragma once

#include "core/audio.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// Dictation without widgets: the cut-point search, our speech recogniser and
// the two loops (microphone, audio file) that post into a shared queue.
namespace quendal::dictation {

// The middle of the quietest 0.3 s of the last 8 s of `data` (16-bit
// little-endian mono at `rate`), in bytes; the end of the data for other
// widths, a rate of 0 or data too short to search.
qsizetype stt_schnittstelle(const QByteArray& data, int rate, int width);

inline constexpr double kSectionSeconds = 60.0;
inline constexpr double kFullSectionShare = 0.9;

// What the loops share with the editor, safe across threads. The editor's
// 150 ms timer takes the messages; the loops outlive the editor when they
// must and then only post into a queue nobody reads.
struct Kanal {
    struct Nachricht {
        QString art; // "text", "pegel", "fehler", "info", "ende", "datei_fertig"
        QVariant wert;
    };
    void post(const QString& art, const QVariant& wert = {});
    std::vector<Nachricht> take_all();

    std::atomic<bool> stop{false};         // "⏹️ Stop": ends the microphone loop after its phrase
    std::atomic<bool> cancel{false};       // the editor is gone: end the transfer and both loops
    std::atomic<bool> mic_running{false};  // the microphone loop is alive
    std::atomic<bool> file_running{false}; // a file loop is alive

private:
    std::mutex mutex_;
    std::deque<Nachricht> queue_;
};

// Our recogniser: RMS energy per 30 ms buffer against a threshold that
// follows the ambient noise. Time is counted in samples, not by the clock,
// since fakes and file devices deliver faster than real time.
class Erkenner {
public:
    static constexpr double kBufferSeconds = 0.03;
    static constexpr double kCalibrationSeconds = 0.8;
    static constexpr double kPauseSeconds = 0.8;
    static constexpr double kPhraseLimitSeconds = 8.0;
    static constexpr double kWaitSeconds = 1.0;
    static constexpr double kPreRollSeconds = 0.3;
    static constexpr double kStartThreshold = 300.0;
    static constexpr double kDamping = 0.15; // per second
    static constexpr double kRatio = 1.5;    // speech lies this far above the noise

    enum class Ergebnis { Phrase, KeineSprache, Fehler, Abbruch };

    // Sets the threshold from 0.8 s of ambient noise.
    bool kalibrieren(audio::AudioSource& source, QString* error, const std::atomic<bool>* cancel = nullptr);
    // Waits at most 1 s for speech, then records one phrase up to a pause of
    // 0.8 s or 8 s in all.
    Ergebnis hoeren(audio::AudioSource& source, std::vector<int16_t>& phrase, QString* error,
                    const std::atomic<bool>* cancel = nullptr);
    double schwelle() const { return threshold_; }

    static double energie(const std::vector<int16_t>& buffer);

private:
    void anpassen(double energy, double seconds);
    double threshold_ = kStartThreshold;
};

// "pegel" for a threshold: × 100 ÷ 4000, whole, between 0 and 100.
int pegel(double threshold);

// The microphone loop (a worker job): calibration, then phrase by phrase
// until the stop flag; "pegel" 0 at its end.
void mikrofon_schleife(const std::shared_ptr<Kanal>& kanal, const std::shared_ptr<audio::AudioSource>& source,
                       const QString& language);

// The section loop over an audio file (a worker job): sections of 60 s cut
// at quiet points; "datei_fertig" at its end.
void datei_schleife(const std::shared_ptr<Kanal>& kanal, const QString& path, const QString& language);

} // namespace quendal::dictation
