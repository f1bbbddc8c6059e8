#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Sound for the whole client: capture from the default input (PortAudio),
// decoding of sound files (libsndfile, from disk or from memory) and rate
// conversion (libsamplerate).
namespace quendal::audio {

// PCM samples as the readers hand them on: interleaved, 8-bit unsigned or
// 16-bit signed little-endian.
struct AudioData {
    QByteArray pcm;
    int rate = 0;
    int channels = 1;
    int width = 2; // bytes per sample: 1 or 2

    qint64 frames() const { return width > 0 && channels > 0 ? pcm.size() / (width * channels) : 0; }
};

// Mono float samples in [-1, 1] of any of the formats above.
std::vector<float> to_mono_float(const AudioData& audio);
// Rate conversion (libsamplerate); the input as is when the rates match.
// False with *error when the converter fails.
bool resample(const std::vector<float>& in, int from_rate, int to_rate, std::vector<float>& out,
              QString* error = nullptr);
// float [-1, 1] to 16-bit, clipped.
QByteArray to_int16(const std::vector<float>& samples);
// The canonical 44-byte header of a 16-bit PCM WAV file followed by the samples.
QByteArray wav_file(const QByteArray& pcm16, int rate, int channels = 1);

// A sound file read block by block and handed on as mono: sources with
// 8-bit samples stay 8-bit (unsigned), every other one is decoded to 16-bit.
class SoundFileReader {
public:
    SoundFileReader();
    ~SoundFileReader();
    SoundFileReader(const SoundFileReader&) = delete;
    SoundFileReader& operator=(const SoundFileReader&) = delete;

    // WAV, AIFF, FLAC, MP3 and whatever else libsndfile reads. error() is a
    // German sentence for the user.
    bool open(const QString& path);
    // The same from bytes in memory (kept by the reader).
    bool open_bytes(const QByteArray& bytes);
    QString error() const { return error_; }

    int rate() const;
    int width() const; // bytes per mono sample handed on
    int source_channels() const;
    qint64 source_frames() const;

    // Up to `frames` mono samples; empty at the end. Sets error() on a read
    // failure (then empty too).
    QByteArray read(qint64 frames);
    // Everything that is left.
    AudioData read_all();

private:
    bool prepared();

    struct State;
    std::unique_ptr<State> d;
    QString error_;
};

// A source of microphone samples: mono, 16-bit, at the device's rate.
class AudioSource {
public:
    virtual ~AudioSource() = default;
    // Opens the default input; false with *error.
    virtual bool open(QString* error) = 0;
    virtual int rate() const = 0;
    // Blocks until `frames` samples are there; false with *error.
    virtual bool read(std::vector<int16_t>& out, int frames, QString* error) = 0;
    virtual void close() = 0;
};

// The default input through PortAudio at its default rate.
class PortAudioCapture : public AudioSource {
public:
    PortAudioCapture();
    ~PortAudioCapture() override;
    bool open(QString* error) override;
    int rate() const override { return rate_; }
    bool read(std::vector<int16_t>& out, int frames, QString* error) override;
    void close() override;

private:
    void* stream_ = nullptr;
    bool initialised_ = false;
    int rate_ = 0;
};

// Plays a buffer as if it were spoken into a microphone, then silence; for
// tests. It can refuse to open or fail after a number of reads.
class FakeAudioSource : public AudioSource {
public:
    FakeAudioSource(std::vector<int16_t> samples, int rate) : samples_(std::move(samples)), rate_(rate) {}
    void fail_open(const QString& error) { open_error_ = error; }
    void fail_after_reads(int reads, const QString& error)
    {
        fail_after_ = reads;
        read_error_ = error;
    }
    bool open(QString* error) override;
    int rate() const override { return rate_; }
    bool read(std::vector<int16_t>& out, int frames, QString* error) override;
    void close() override {}
    std::size_t position() const { return position_; }

private:
    std::vector<int16_t> samples_;
    int rate_;
    std::size_t position_ = 0;
    QString open_error_;
    QString read_error_;
    int fail_after_ = -1;
    int reads_ = 0;
};

// What opens the microphone; tests install one that gives a fake.
using SourceFactory = std::function<std::unique_ptr<AudioSource>()>;
void set_source_factory(SourceFactory factory); // empty: PortAudio again
std::unique_ptr<AudioSource> make_source();


// ---------------------------------------------------------------- playback

// Sound bytes (WAV, MP3, OGG, FLAC: the format comes from the bytes, never
// from a name) decoded block by block to mono and converted to the device's
// rate as it streams. No device involved: the playback's pipeline, and what
// the benchmark measures.
class PlaybackStream {
public:
    PlaybackStream();
    ~PlaybackStream();
    PlaybackStream(const PlaybackStream&) = delete;
    PlaybackStream& operator=(const PlaybackStream&) = delete;

    // False with *error when the bytes are no sound libsndfile reads.
    bool open(const QByteArray& bytes, QString* error);
    int source_rate() const;
    // Converted blocks follow at this rate from now on.
    bool set_target_rate(int rate, QString* error);
    // The next block of mono 16-bit samples at the target rate (about
    // `frames` source frames each); empty at the end or on a failure (then
    // *error is set).
    std::vector<int16_t> next(int frames, QString* error);

private:
    struct State;
    std::unique_ptr<State> d;
};

// The output a playback writes to: mono 16-bit at the rate it opened with.
class AudioSink {
public:
    virtual ~AudioSink() = default;
    // Opens the default output at its own rate; false with *error.
    virtual bool open(QString* error) = 0;
    virtual int rate() const = 0;
    // Blocks until the device took the samples; false with *error.
    virtual bool write(const std::vector<int16_t>& samples, QString* error) = 0;
    // Drops what is queued (a stop) or lets it play out.
    virtual void close(bool drain) = 0;
};

// The default output through PortAudio at its default rate.
class PortAudioPlayback : public AudioSink {
public:
    PortAudioPlayback() = default;
    ~PortAudioPlayback() override;
    bool open(QString* error) override;
    int rate() const override { return rate_; }
    bool write(const std::vector<int16_t>& samples, QString* error) override;
    void close(bool drain) override;

private:
    void* stream_ = nullptr;
    bool initialised_ = false;
    int rate_ = 0;
};

// Keeps what was played, for tests; it can refuse to open.
class FakeAudioSink : public AudioSink {
public:
    struct Shared {
        std::mutex lock;
        std::vector<int16_t> samples;
        int opened = 0;
        bool drained = false;
    };
    // `write_delay` paces it like a device (each write waits that long).
    FakeAudioSink(std::shared_ptr<Shared> shared, int rate, QString open_error = {},
                  std::chrono::milliseconds write_delay = std::chrono::milliseconds(0))
        : shared_(std::move(shared)), rate_(rate), open_error_(std::move(open_error)), write_delay_(write_delay) {}
    bool open(QString* error) override;
    int rate() const override { return rate_; }
    bool write(const std::vector<int16_t>& samples, QString* error) override;
    void close(bool drain) override;

private:
    std::shared_ptr<Shared> shared_;
    int rate_;
    QString open_error_;
    std::chrono::milliseconds write_delay_;
};

// What opens the output; tests install one that gives a fake.
using SinkFactory = std::function<std::unique_ptr<AudioSink>()>;
void set_sink_factory(SinkFactory factory); // empty: PortAudio again
std::unique_ptr<AudioSink> make_sink();

// How a playback ended, handed to its caller on the GUI thread.
struct PlaybackResult {
    QString error;      // empty when it played or was stopped
    bool stopped = false;
    int device_rate = 0;
    qint64 frames = 0;  // samples written to the device
};

// The one playback of the process, on a worker thread: a new one stops the
// running one first. `owner` ties it to a window: `done` reaches the GUI
// thread only while the owner lives, and stop_for(owner) ends only its own.
namespace player {
void play(const QByteArray& bytes, QObject* owner, std::function<void(const PlaybackResult&)> done = {});
// Stops the running playback and waits until its thread let go of the device.
void stop();
void stop_for(const QObject* owner);
// Stops the running playback when its owner is `window` or inside it (GUI thread).
void stop_within(const QObject* window);
bool playing();
} // namespace player

} // namespace quendal::audio
