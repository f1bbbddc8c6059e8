/*
 * Moves sound between files, memory and devices: it converts PCM, decodes files through
 * libsndfile, records and plays through PortAudio, and keeps track of one current playback.
 * player::play starts a worker that alternates PlaybackStream::next and AudioSink::write, while
 * the stop functions set a flag and wait for that worker to report its end. SoundFileReader and
 * PlaybackStream both mix down to mono and deliver nothing before a successful open. Opening and
 * closing PortAudio streams goes through one shared mutex, and the source and sink factories can
 * put other implementations in place of the real devices.
 */
#include "core/audio.h"

#include "core/i18n/i18n.h"
#include "core/process/logging.h"

#include <portaudio.h>
#include <samplerate.h>
#include <sndfile.h>

#include "core/worker_keeper.h"

#include <QFile>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quendal::audio {

namespace {

// Built on first use, so it does not depend on the order in which static objects are initialised.
const Logger& sound_log()
{
    static const Logger l("quendal.audio");
    return l;
}

// libsndfile's error of `file` (nullptr: of the last failed open) as a
// German sentence for the user.
QString sound_file_error(SNDFILE* file)
{
    // libsndfile's wording ("Format not recognised.") is for the log.
    const int code = sf_error(file);
    sound_log().info(QStringLiteral("libsndfile: %1").arg(QString::fromUtf8(sf_strerror(file))));
    switch (code) {
    case SF_ERR_UNRECOGNISED_FORMAT:
        return quendal::tr("Das Format der Audio-Datei wird nicht erkannt.");
    case SF_ERR_SYSTEM:
        return quendal::tr("Die Audio-Datei lässt sich nicht öffnen.");
    case SF_ERR_MALFORMED_FILE:
        return quendal::tr("Die Audio-Datei ist beschädigt.");
    case SF_ERR_UNSUPPORTED_ENCODING:
        return quendal::tr("Die Kodierung der Audio-Datei wird nicht unterstützt.");
    default:
        return quendal::tr("Die Audio-Datei lässt sich nicht lesen.");
    }
}

} // namespace

// ---------------------------------------------------------------- conversions

std::vector<float> to_mono_float(const AudioData& audio)
{
    std::vector<float> out;
    // Empty audio gives an empty vector; the channel count is not used as a divisor before this
    // test has passed.
    const qint64 frames = audio.frames();
    if (frames <= 0)
        return out;
    out.resize(std::size_t(frames));
    const int ch = audio.channels;
    // 8-bit samples are unsigned with silence at 128: 0 becomes -1.0, 128 becomes 0 and 255
    // becomes about 0.992.
    if (audio.width == 1) {
        const auto* p = reinterpret_cast<const unsigned char*>(audio.pcm.constData());
        for (qint64 i = 0; i < frames; ++i) {
            float sum = 0;
            for (int c = 0; c < ch; ++c)
                sum += (float(p[i * ch + c]) - 128.0f) / 128.0f;
            // Channels are averaged, not added, so loud stereo stays within the range of a single
            // channel.
            out[std::size_t(i)] = sum / float(ch);
        }
    } else {
        // Any width other than 1 is read as 16-bit little-endian samples.
        const auto* p = reinterpret_cast<const unsigned char*>(audio.pcm.constData());
        for (qint64 i = 0; i < frames; ++i) {
            float sum = 0;
            for (int c = 0; c < ch; ++c) {
                const qint64 at = (i * ch + c) * 2;
                // Putting the sample together from bytes works for any host byte order and
                // alignment: the bytes 00 80 give 0x8000, that is -32768, and then -1.0.
                const auto s = int16_t(uint16_t(p[at]) | uint16_t(p[at + 1]) << 8);
                sum += float(s) / 32768.0f;
            }
            out[std::size_t(i)] = sum / float(ch);
        }
    }
    return out;
}

// Converts a complete mono buffer in one call. Equal rates or empty input are copied through; on
// failure the result is false and `error`, if given, says why.
bool resample(const std::vector<float>& in, int from_rate, int to_rate, std::vector<float>& out, QString* error)
{
    if (from_rate <= 0 || to_rate <= 0) {
        if (error)
            *error = QStringLiteral("invalid sample rate");
        return false;
    }
    if (from_rate == to_rate || in.empty()) {
        out = in;
        return true;
    }
    const double ratio = double(to_rate) / double(from_rate);
    // Leaves room for rounding: 1000 samples from 48000 to 16000 Hz need 334 frames, and 350 are
    // reserved. The vector is cut to the number of frames really produced further down.
    out.assign(std::size_t(std::ceil(double(in.size()) * ratio)) + 16, 0.0f);
    SRC_DATA data{};
    data.data_in = in.data();
    data.input_frames = long(in.size());
    data.data_out = out.data();
    data.output_frames = long(out.size());
    data.src_ratio = ratio;
    // src_simple treats the input as a whole signal and keeps no state between calls, so it does
    // not suit sound that arrives in blocks; PlaybackStream uses src_process for that.
    const int rc = src_simple(&data, SRC_SINC_FASTEST, 1);
    if (rc != 0) {
        if (error)
            *error = QString::fromUtf8(src_strerror(rc));
        out.clear();
        return false;
    }
    out.resize(std::size_t(data.output_frames_gen));
    return true;
}

// Turns floats into 16-bit little-endian bytes, the layout that wav_file expects.
QByteArray to_int16(const std::vector<float>& samples)
{
    QByteArray out(qsizetype(samples.size() * 2), Qt::Uninitialized);
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Without the clamp a sample of 1.5 would become 49151, which does not fit into 16 bits.
        // Scaling by 32767 maps 1.0 and -1.0 to 32767 and -32767.
        const float v = std::clamp(samples[i], -1.0f, 1.0f);
        const auto s = int16_t(std::lround(v * 32767.0f));
        p[2 * i] = uint8_t(uint16_t(s) & 0xff);
        p[2 * i + 1] = uint8_t(uint16_t(s) >> 8);
    }
    return out;
}

namespace {

// Appends the lowest byte first, as RIFF requires: 0x01020304 is written as 04 03 02 01.
void put32(QByteArray& b, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b.append(char((v >> (8 * i)) & 0xff));
}
void put16(QByteArray& b, quint16 v)
{
    b.append(char(v & 0xff));
    b.append(char(v >> 8));
}

} // namespace

// Puts a 44-byte header in front of 16-bit PCM. The data must already be little-endian and
// interleaved by channel; it is appended as it is.
QByteArray wav_file(const QByteArray& pcm16, int rate, int channels)
{
    QByteArray b;
    b.reserve(44 + pcm16.size());
    b.append("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, so it is the 44-byte header less 8, plus the
    // data.
    put32(b, quint32(36 + pcm16.size()));
    b.append("WAVEfmt ", 8);
    put32(b, 16);
    put16(b, 1); // PCM
    put16(b, quint16(channels));
    put32(b, quint32(rate));
    // Bytes per second, then bytes per frame: 16000 Hz mono gives 32000 and 2, stereo gives 64000
    // and 4.
    put32(b, quint32(rate * channels * 2));
    put16(b, quint16(channels * 2));
    put16(b, 16);
    b.append("data", 4);
    put32(b, quint32(pcm16.size()));
    b.append(pcm16);
    return b;
}

// ---------------------------------------------------------------- sound files

namespace {

// A byte array with a read position, which the mem_ callbacks below present to libsndfile as a
// file. The callbacks receive it as their `user` pointer, so it must stay at its address while the
// SNDFILE is open.
struct MemoryFile {
    QByteArray bytes;
    sf_count_t pos = 0;
};

sf_count_t mem_length(void* user)
{
    return static_cast<MemoryFile*>(user)->bytes.size();
}
// Moves the position and returns it. Targets before the start or beyond the end give -1 and leave
// the position alone; the end itself is allowed, as seeking there is a usual way to learn a
// length.
sf_count_t mem_seek(sf_count_t offset, int whence, void* user)
{
    auto* m = static_cast<MemoryFile*>(user);
    sf_count_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->bytes.size() : 0;
    const sf_count_t to = base + offset;
    if (to < 0 || to > m->bytes.size())
        return -1;
    m->pos = to;
    return m->pos;
}
sf_count_t mem_read(void* ptr, sf_count_t count, void* user)
{
    auto* m = static_cast<MemoryFile*>(user);
    // Near the end fewer bytes are returned than asked for: at position 96 of 100, a request for
    // 10 gives 4, and the next one gives 0.
    const sf_count_t n = std::max<sf_count_t>(0, std::min<sf_count_t>(count, m->bytes.size() - m->pos));
    std::memcpy(ptr, m->bytes.constData() + m->pos, std::size_t(n));
    m->pos += n;
    return n;
}
// Fills the write slot of SF_VIRTUAL_IO and accepts nothing; the memory files here are opened with
// SFM_READ.
sf_count_t mem_write(const void*, sf_count_t, void*)
{
    return 0;
}
sf_count_t mem_tell(void* user)
{
    return static_cast<MemoryFile*>(user)->pos;
}

// Looks at the sample encoding alone, without the container type. Encodings other than plain 8-bit
// PCM count as 16-bit output.
bool eight_bit(int format)
{
    const int sub = format & SF_FORMAT_SUBMASK;
    return sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_S8;
}

} // namespace

struct SoundFileReader::State {
    SNDFILE* file = nullptr;
    SF_INFO info{};
    // Set by open_bytes and null for a file opened by path.
    std::unique_ptr<MemoryFile> memory;
    // The struct is filled by position: length, seek, read, write, tell.
    SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
    std::vector<short> buffer;
    std::vector<float> floats;

    ~State()
    {
        // The destructor body runs before the members are destroyed, so libsndfile can still use
        // `memory` and `io` while it closes.
        if (file)
            sf_close(file);
    }
};

SoundFileReader::SoundFileReader() = default;
// Constructor and destructor are defined here because destroying the held State needs its complete
// type.
SoundFileReader::~SoundFileReader() = default;

// Opens a file by path and gives up any file opened before. On failure `d` is empty again, so the
// getters return their defaults, and error_ holds the sentence for the user.
bool SoundFileReader::open(const QString& path)
{
    d = std::make_unique<State>();
    d->file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &d->info);
    if (!d->file) {
        error_ = sound_file_error(nullptr);
        d.reset();
        return false;
    }
    return prepared();
}

bool SoundFileReader::open_bytes(const QByteArray& bytes)
{
    d = std::make_unique<State>();
    d->memory = std::make_unique<MemoryFile>();
    d->memory->bytes = bytes;
    // libsndfile keeps using both pointers after this call, which is why the callbacks and the
    // memory file live in the State on the heap.
    d->file = sf_open_virtual(&d->io, SFM_READ, &d->info, d->memory.get());
    if (!d->file) {
        error_ = sound_file_error(nullptr);
        d.reset();
        return false;
    }
    return prepared();
}

// Last step of both open functions: refuses a file without channels or sample rate, since later
// code divides by the channel count.
bool SoundFileReader::prepared()
{
    if (d->info.channels <= 0 || d->info.samplerate <= 0) {
        error_ = quendal::tr("Die Datei enthält keinen Ton.");
        d.reset();
        return false;
    }
    error_.clear();
    return true;
}

int SoundFileReader::rate() const
{
    return d ? d->info.samplerate : 0;
}
// Bytes per sample that read() delivers, which need not be the width in the file: a 24-bit or
// float source gives 2.
int SoundFileReader::width() const
{
    return d && eight_bit(d->info.format) ? 1 : 2;
}
int SoundFileReader::source_channels() const
{
    return d ? d->info.channels : 0;
}
qint64 SoundFileReader::source_frames() const
{
    return d ? d->info.frames : 0;
}

// Decodes up to `frames` frames and returns them as mono samples of width() bytes. Fewer come back
// at the end of the file. An empty result means either the end or an error, and in the second case
// error_ is set.
QByteArray SoundFileReader::read(qint64 frames)
{
    if (!d || frames <= 0)
        return {};
    const int ch = d->info.channels;
    const bool eight = eight_bit(d->info.format);
    QByteArray out;
    out.reserve(qsizetype(frames * (eight ? 1 : 2)));
    // Decoding goes in blocks, so the scratch buffers stay at 16384 frames however much is asked
    // for.
    constexpr qint64 kBlock = 16384;
    if (eight)
        d->buffer.resize(std::size_t(kBlock * ch));
    else
        d->floats.resize(std::size_t(kBlock * ch));
    qint64 left = frames;
    while (left > 0) {
        const qint64 want = std::min(left, kBlock);
        // 8-bit sources as shorts (libsndfile shifts them by 8 bits), all
        // others as floats in [-1, 1], so float files keep their level.
        const sf_count_t got = eight ? sf_readf_short(d->file, d->buffer.data(), want)
                                     : sf_readf_float(d->file, d->floats.data(), want);
        // An error discards what this call has already decoded, so the caller gets no partial
        // block.
        if (got < 0 || sf_error(d->file) != SF_ERR_NO_ERROR) {
            error_ = sound_file_error(d->file);
            return {};
        }
        if (got == 0)
            break;
        const qsizetype at = out.size();
        out.resize(at + qsizetype(got * (eight ? 1 : 2)));
        auto* p = reinterpret_cast<unsigned char*>(out.data() + at);
        for (sf_count_t i = 0; i < got; ++i) {
            if (eight) {
                int sum = 0;
                for (int c = 0; c < ch; ++c)
                    sum += d->buffer[std::size_t(i * ch + c)];
                // Averages first, then shifts down and moves silence to 128: for stereo samples
                // 16384 and 0 the mean is 8192, the shift gives 32 and the stored byte is 160.
                p[i] = uint8_t(std::clamp((sum / ch >> 8) + 128, 0, 255));
            } else {
                float sum = 0;
                for (int c = 0; c < ch; ++c)
                    sum += d->floats[std::size_t(i * ch + c)];
                // Float files may go beyond full scale, so the mean is clamped before it is turned
                // into 16 bits.
                const float v = std::clamp(sum / float(ch), -1.0f, 1.0f);
                const auto s = int16_t(std::lround(v * 32767.0f));
                p[2 * i] = uint8_t(uint16_t(s) & 0xff);
                p[2 * i + 1] = uint8_t(uint16_t(s) >> 8);
            }
        }
        left -= got;
        // A short read marks the end of the file and saves another call.
        if (got < want)
            break;
    }
    return out;
}

// Reads the rest of the open file in parts of 1048576 frames until a part is empty. An error ends
// the loop as well: the parts read so far are returned, and error_ tells this case from a normal
// end.
AudioData SoundFileReader::read_all()
{
    AudioData a;
    a.rate = rate();
    a.width = width();
    a.channels = 1;
    for (;;) {
        const QByteArray part = read(1 << 20);
        if (part.isEmpty())
            break;
        a.pcm.append(part);
    }
    return a;
}

// ---------------------------------------------------------------- capture

namespace {

// Guards opening and closing for both capture and playback, because PortAudio's start-up and
// shutdown calls are not thread-safe.
std::mutex& pa_mutex()
{
    static std::mutex m;
    return m;
}

QString pa_text(PaError e)
{
    return QString::fromUtf8(Pa_GetErrorText(e));
}

// Opens and starts a blocking mono 16-bit stream on the default input or
// output device at the device's own rate. PortAudio stays initialised while
// the stream lives; on failure it is terminated again and error says why.
bool open_default_stream(bool input, void** stream_out, int* rate_out, QString* error)
{
    std::lock_guard lock(pa_mutex());
    // PortAudio counts these calls, so a successful one needs exactly one matching Pa_Terminate:
    // on the failure paths here, or in close() of the class that owns the stream.
    PaError e = Pa_Initialize();
    if (e != paNoError) {
        if (error)
            *error = pa_text(e);
        return false;
    }
    const PaDeviceIndex device = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    if (!info) {
        if (error)
            *error = input ? quendal::tr("Kein Eingabegerät gefunden.") : quendal::tr("Kein Ausgabegerät gefunden.");
        Pa_Terminate();
        return false;
    }
    // The device's own rate is used and reported back, which leaves any conversion to the caller.
    const int rate = int(std::lround(info->defaultSampleRate));
    PaStreamParameters params{};
    params.device = device;
    params.channelCount = 1;
    params.sampleFormat = paInt16;
    // Input asks for low latency to get speech quickly; output takes the high value, whose larger
    // buffer helps against gaps.
    params.suggestedLatency = input ? info->defaultLowInputLatency : info->defaultHighOutputLatency;
    PaStream* stream = nullptr;
    // Passing no callback selects the blocking mode that Pa_ReadStream and Pa_WriteStream need.
    e = Pa_OpenStream(&stream, input ? &params : nullptr, input ? nullptr : &params, rate, paFramesPerBufferUnspecified,
                      paClipOff, nullptr, nullptr);
    if (e == paNoError)
        e = Pa_StartStream(stream);
    if (e != paNoError) {
        // A stream that opened but did not start still has to be closed.
        if (stream)
            Pa_CloseStream(stream);
        Pa_Terminate();
        if (error)
            *error = pa_text(e);
        return false;
    }
    *stream_out = stream;
    *rate_out = rate;
    return true;
}

// Kept inside a function so that it exists before its first use; access goes through
// factory_mutex().
SourceFactory& factory()
{
    static SourceFactory f;
    return f;
}

std::mutex& factory_mutex()
{
    static std::mutex m;
    return m;
}

} // namespace

PortAudioCapture::PortAudioCapture() = default;

PortAudioCapture::~PortAudioCapture()
{
    close();
}

bool PortAudioCapture::open(QString* error)
{
    // Closing first keeps a repeated open from losing the old stream and its Pa_Initialize. It has
    // to finish before open_default_stream, as both take the same non-recursive mutex.
    close();
    if (!open_default_stream(true, &stream_, &rate_, error))
        return false;
    initialised_ = true;
    return true;
}

// Waits until `frames` samples have arrived and resizes `out` to hold them.
bool PortAudioCapture::read(std::vector<int16_t>& out, int frames, QString* error)
{
    if (!stream_) {
        if (error)
            *error = quendal::tr("Das Mikrofon ist nicht geöffnet.");
        return false;
    }
    out.resize(std::size_t(frames));
    const PaError e = Pa_ReadStream(static_cast<PaStream*>(stream_), out.data(), unsigned(frames));
    // An overflow only means samples were dropped before this read.
    if (e != paNoError && e != paInputOverflowed) {
        if (error)
            *error = pa_text(e);
        return false;
    }
    return true;
}

// May be called repeatedly: the stream pointer and initialised_ are cleared, so Pa_Terminate runs
// once for each successful open.
void PortAudioCapture::close()
{
    std::lock_guard lock(pa_mutex());
    if (stream_) {
        Pa_StopStream(static_cast<PaStream*>(stream_));
        Pa_CloseStream(static_cast<PaStream*>(stream_));
        stream_ = nullptr;
    }
    if (initialised_) {
        Pa_Terminate();
        initialised_ = false;
    }
}

bool FakeAudioSource::open(QString* error)
{
    if (!open_error_.isEmpty()) {
        if (error)
            *error = open_error_;
        return false;
    }
    return true;
}

// Plays back prepared samples, then silence. A negative fail_after_ means no failure; with 2, two
// reads succeed and the third reports read_error_.
bool FakeAudioSource::read(std::vector<int16_t>& out, int frames, QString* error)
{
    if (fail_after_ >= 0 && reads_ >= fail_after_) {
        if (error)
            *error = read_error_;
        return false;
    }
    ++reads_;
    // Starting from zeros pads the end: with 5 samples left and 8 frames asked for, the last 3 are
    // silent.
    out.assign(std::size_t(frames), 0);
    for (int i = 0; i < frames && position_ < samples_.size(); ++i)
        out[std::size_t(i)] = samples_[position_++];
    return true;
}

// Replaces how make_source creates its objects; an empty function brings back PortAudioCapture.
void set_source_factory(SourceFactory f)
{
    std::lock_guard lock(factory_mutex());
    factory() = std::move(f);
}

std::unique_ptr<AudioSource> make_source()
{
    {
        // The factory runs while the lock is held, so it must not call make_source or
        // set_source_factory itself.
        std::lock_guard lock(factory_mutex());
        if (factory())
            return factory()();
    }
    return std::make_unique<PortAudioCapture>();
}


// ---------------------------------------------------------------- playback stream

struct PlaybackStream::State {
    // Lies directly in the heap-allocated State, so the address given to sf_open_virtual stays
    // fixed.
    MemoryFile memory;
    SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
    SNDFILE* file = nullptr;
    SF_INFO info{};
    // Null as long as the file already has the target rate; next() then passes the mono samples
    // straight on.
    SRC_STATE* converter = nullptr;
    double ratio = 1.0;
    // Set once the file has no more frames. The converter may still hold sound at that point.
    bool input_done = false;
    std::vector<float> frames; // interleaved, as read
    std::vector<float> mono;   // waiting for the converter
    std::vector<float> converted;

    ~State()
    {
        if (converter)
            src_delete(converter);
        if (file)
            sf_close(file);
    }
};

PlaybackStream::PlaybackStream() = default;
PlaybackStream::~PlaybackStream() = default;

// Opens sound held in memory. The order of calls is open, then set_target_rate, then next until it
// returns nothing.
bool PlaybackStream::open(const QByteArray& bytes, QString* error)
{
    d = std::make_unique<State>();
    d->memory.bytes = bytes;
    d->file = sf_open_virtual(&d->io, SFM_READ, &d->info, &d->memory);
    if (!d->file || d->info.channels <= 0 || d->info.samplerate <= 0) {
        if (error)
            *error = quendal::tr("Die Aufnahme lässt sich nicht abspielen ({0}).")
                         .replace(QStringLiteral("{0}"), d->file ? quendal::tr("Die Datei enthält keinen Ton.")
                                                                 : sound_file_error(nullptr));
        // Comes after the message is built, since the choice of text still looks at d->file.
        d.reset();
        return false;
    }
    return true;
}

int PlaybackStream::source_rate() const
{
    return d ? d->info.samplerate : 0;
}

// Prepares the conversion to the device's rate. A new converter starts without history, so this
// belongs before the first next().
bool PlaybackStream::set_target_rate(int rate, QString* error)
{
    if (!d || rate <= 0)
        return false;
    if (d->converter) {
        src_delete(d->converter);
        d->converter = nullptr;
    }
    // Output rate over input rate, as libsamplerate wants it: 44100 to 48000 Hz gives about 1.088.
    d->ratio = double(rate) / double(d->info.samplerate);
    if (rate == d->info.samplerate)
        return true;
    int e = 0;
    d->converter = src_new(SRC_SINC_FASTEST, 1, &e);
    if (!d->converter) {
        if (error)
            *error = QString::fromUtf8(src_strerror(e));
        return false;
    }
    return true;
}

// Returns the next piece as mono 16-bit samples at the target rate. `frames` counts frames of the
// source, so the size differs: 2205 frames at 44100 Hz become roughly 2400 at 48000 Hz. An empty
// result is the end, or an error if `error` was filled.
std::vector<int16_t> PlaybackStream::next(int frames, QString* error)
{
    std::vector<int16_t> out;
    if (!d || frames <= 0)
        return out;
    const int ch = d->info.channels;
    // The converter can swallow a first block without giving anything out. Returning that empty
    // result would look like the end, so reading goes on until there are samples or the input is
    // used up.
    while (out.empty()) {
        std::size_t have = 0;
        if (!d->input_done) {
            d->frames.resize(std::size_t(frames) * std::size_t(ch));
            const sf_count_t got = sf_readf_float(d->file, d->frames.data(), frames);
            if (got < 0 || sf_error(d->file) != SF_ERR_NO_ERROR) {
                if (error)
                    *error = sound_file_error(d->file);
                return {};
            }
            have = std::size_t(got);
            // Fewer frames than asked for means the file has ended; later calls skip reading and
            // just empty the converter.
            d->input_done = got < frames;
        }
        d->mono.resize(have);
        for (std::size_t i = 0; i < have; ++i) {
            float sum = 0;
            for (int c = 0; c < ch; ++c)
                sum += d->frames[i * std::size_t(ch) + std::size_t(c)];
            d->mono[i] = sum / float(ch);
        }
        const float* block = d->mono.data();
        std::size_t count = have;
        if (d->converter) {
            // The expected size plus 64 frames of slack, as the converter may hand out sound kept
            // from earlier blocks.
            d->converted.resize(std::size_t(double(have) * d->ratio) + 64);
            SRC_DATA data{};
            data.data_in = d->mono.data();
            data.input_frames = long(have);
            data.data_out = d->converted.data();
            data.output_frames = long(d->converted.size());
            data.src_ratio = d->ratio;
            // Tells the converter that no more input follows, so it releases the tail it holds
            // back for filtering.
            data.end_of_input = d->input_done ? 1 : 0;
            std::size_t produced = 0;
            // At the end the converter hands out what it still holds in several goes.
            for (;;) {
                // Set anew on each pass, because the resize below can move the buffer and
                // `produced` has grown.
                data.data_out = d->converted.data() + produced;
                data.output_frames = long(d->converted.size() - produced);
                const int e = src_process(d->converter, &data);
                if (e) {
                    if (error)
                        *error = QString::fromUtf8(src_strerror(e));
                    return {};
                }
                produced += std::size_t(data.output_frames_gen);
                data.data_in += data.input_frames_used;
                data.input_frames -= data.input_frames_used;
                // Another pass is needed while input is left over or, at the end, while the last
                // pass still gave something.
                if (data.input_frames > 0 || (d->input_done && data.output_frames_gen > 0)) {
                    // Keeps at least 64 free places; with a full buffer the converter could make
                    // no progress.
                    if (d->converted.size() - produced < 64)
                        d->converted.resize(d->converted.size() + 1024);
                    continue;
                }
                break;
            }
            block = d->converted.data();
            count = produced;
        }
        out.resize(count);
        // The filter can overshoot full scale slightly, so samples are clamped before they are
        // scaled.
        for (std::size_t i = 0; i < count; ++i)
            out[i] = int16_t(std::lround(std::clamp(block[i], -1.0f, 1.0f) * 32767.0f));
        // Input and converter are both empty now; without this exit the loop would not end.
        if (d->input_done && out.empty())
            return out;
    }
    return out;
}

// ---------------------------------------------------------------- outputs

PortAudioPlayback::~PortAudioPlayback()
{
    // Drops sound that is still queued, so destruction does not wait for it to be heard.
    close(false);
}

bool PortAudioPlayback::open(QString* error)
{
    close(false);
    if (!open_default_stream(false, &stream_, &rate_, error))
        return false;
    initialised_ = true;
    return true;
}

// Hands samples to the device and blocks while its buffer is full, which sets the pace of
// run_playback.
bool PortAudioPlayback::write(const std::vector<int16_t>& samples, QString* error)
{
    if (!stream_)
        return false;
    // An empty block counts as written and does not reach PortAudio.
    if (samples.empty())
        return true;
    const PaError e = Pa_WriteStream(static_cast<PaStream*>(stream_), samples.data(), static_cast<unsigned long>(samples.size()));
    // An underflow only means the device waited for us; the samples went.
    if (e != paNoError && e != paOutputUnderflowed) {
        if (error)
            *error = pa_text(e);
        return false;
    }
    return true;
}

// Ends the stream, and with `drain` waits until queued sound has been played; otherwise that sound
// is thrown away. The mutex is held during the wait, so opening or closing another stream waits
// too.
void PortAudioPlayback::close(bool drain)
{
    std::lock_guard lock(pa_mutex());
    if (stream_) {
        auto* stream = static_cast<PaStream*>(stream_);
        if (drain)
            Pa_StopStream(stream);
        else
            Pa_AbortStream(stream);
        Pa_CloseStream(stream);
        stream_ = nullptr;
    }
    if (initialised_) {
        Pa_Terminate();
        initialised_ = false;
    }
}

bool FakeAudioSink::open(QString* error)
{
    if (!open_error_.isEmpty()) {
        if (error)
            *error = open_error_;
        return false;
    }
    // The record lies behind shared_ with its own lock, so another thread can look at it while the
    // sink is in use.
    std::lock_guard lock(shared_->lock);
    ++shared_->opened;
    return true;
}

bool FakeAudioSink::write(const std::vector<int16_t>& samples, QString*)
{
    // Sleeps before taking the lock, so a simulated slow device does not keep others from the
    // record.
    if (write_delay_.count() > 0)
        std::this_thread::sleep_for(write_delay_);
    std::lock_guard lock(shared_->lock);
    shared_->samples.insert(shared_->samples.end(), samples.begin(), samples.end());
    return true;
}

void FakeAudioSink::close(bool drain)
{
    std::lock_guard lock(shared_->lock);
    shared_->drained = drain;
}

namespace {
std::mutex& sink_factory_mutex()
{
    static std::mutex m;
    return m;
}
SinkFactory& sink_factory()
{
    static SinkFactory f;
    return f;
}
} // namespace

// Counterpart of set_source_factory for playback; an empty function brings back PortAudioPlayback.
void set_sink_factory(SinkFactory f)
{
    std::lock_guard lock(sink_factory_mutex());
    sink_factory() = std::move(f);
}

std::unique_ptr<AudioSink> make_sink()
{
    {
        std::lock_guard lock(sink_factory_mutex());
        // Called under the lock, so a sink factory must not call make_sink or set_sink_factory.
        if (sink_factory())
            return sink_factory()();
    }
    return std::make_unique<PortAudioPlayback>();
}

// ---------------------------------------------------------------- the one player

namespace {

// One running playback: its stop flag and the end its thread reports.
struct Playback {
    // Set from any thread and read by the playback thread between blocks.
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable ended_cv;
    bool ended = false;
    // Becomes null when the owner is destroyed, which lets the end of playback skip its callback.
    QPointer<QObject> owner;
    // The owner's address, kept for comparison and not dereferenced. It stays set after the owner
    // is gone and so tells "owner destroyed" from "started without owner".
    const QObject* owner_key = nullptr;
};

std::mutex& player_mutex()
{
    static std::mutex m;
    return m;
}
// The playback that runs now, or null; read and replaced under player_mutex().
std::shared_ptr<Playback>& current()
{
    static std::shared_ptr<Playback> p;
    return p;
}

// Reports the end of a playback. The flag changes under the lock, so a thread just about to wait
// cannot miss the signal.
void finish(const std::shared_ptr<Playback>& p)
{
    std::lock_guard lock(p->lock);
    p->ended = true;
    p->ended_cv.notify_all();
}

// Asks a playback to stop and waits for its finish(). Null is accepted, and one that has already
// ended returns at once. Call it without player_mutex, which the playback thread needs before it
// reaches finish().
void stop_and_wait(const std::shared_ptr<Playback>& p)
{
    if (!p)
        return;
    p->stop = true;
    std::unique_lock lock(p->lock);
    // A device that hangs must not freeze the window for good.
    p->ended_cv.wait_for(lock, std::chrono::seconds(5), [&] { return p->ended; });
}

// Plays the bytes from start to end on the calling thread and returns how it went: the error,
// whether it was stopped, the device rate and the frames written.
PlaybackResult run_playback(const QByteArray& bytes, const std::shared_ptr<Playback>& p)
{
    PlaybackResult r;
    PlaybackStream stream;
    if (!stream.open(bytes, &r.error))
        return r;
    std::unique_ptr<AudioSink> sink = make_sink();
    if (!sink->open(&r.error))
        return r;
    r.device_rate = sink->rate();
    // The rate is known only after the sink is open, so the converter is set up here and not
    // together with the stream.
    if (!stream.set_target_rate(sink->rate(), &r.error)) {
        sink->close(false);
        return r;
    }
    // Blocks of about 50 ms, so a stop is heard at once.
    const int block = std::max(256, stream.source_rate() / 20);
    // One pass handles one block and checks for a stop first. At 44100 Hz a block is 2205 source
    // frames; below 5120 Hz the lower limit of 256 applies.
    for (;;) {
        if (p->stop) {
            r.stopped = true;
            break;
        }
        const std::vector<int16_t> samples = stream.next(block, &r.error);
        // Covers both the end of the sound and a decoding error; r.error tells them apart.
        if (samples.empty())
            break;
        if (!sink->write(samples, &r.error))
            break;
        // Counts frames at the device rate, after conversion.
        r.frames += qint64(samples.size());
    }
    // Waits for queued sound only after a normal end; a stop or an error cuts it off.
    sink->close(!r.stopped && r.error.isEmpty());
    return r;
}

} // namespace

namespace player {

// Replaces the running playback with a new one. The caller waits here until the old one has ended,
// for up to 5 seconds, and the new sound then starts on a worker. `done` is posted to the GUI
// thread, but not called if a given owner has been destroyed.
void play(const QByteArray& bytes, QObject* owner, std::function<void(const PlaybackResult&)> done)
{
    auto p = std::make_shared<Playback>();
    p->owner = owner;
    p->owner_key = owner;
    std::shared_ptr<Playback> previous;
    {
        // Reading and replacing happen in one step, so of two simultaneous calls the later one
        // gets the earlier one as its predecessor.
        std::lock_guard lock(player_mutex());
        previous = current();
        current() = p;
    }
    stop_and_wait(previous);
    WorkerKeeper::instance().start(
        [bytes, p, done = std::move(done)] {
            const PlaybackResult r = run_playback(bytes, p);
            {
                std::lock_guard lock(player_mutex());
                // A newer play() may have put its own playback here already, and that one must
                // stay.
                if (current() == p)
                    current().reset();
            }
            // Follows the clearing of current(), so a thread released from stop() no longer finds
            // this playback registered.
            finish(p);
            if (done) {
                QPointer<QObject> owner = p->owner;
                const bool had_owner = p->owner_key != nullptr;
                WorkerKeeper::post_to_gui([owner, had_owner, done, r] {
                    // The owner is tested when the callback runs, as it may be destroyed between
                    // posting and running.
                    if (!had_owner || owner)
                        done(r);
                });
            }
        },
        QStringLiteral("audio-playback"));
}

// Copies the pointer under the lock and waits after releasing it, as stop_for and stop_within do.
void stop()
{
    std::shared_ptr<Playback> p;
    {
        std::lock_guard lock(player_mutex());
        p = current();
    }
    stop_and_wait(p);
}

// Stops the playback only if this object started it. A null owner matches a playback that was
// started without one.
void stop_for(const QObject* owner)
{
    std::shared_ptr<Playback> p;
    {
        std::lock_guard lock(player_mutex());
        if (current() && current()->owner_key == owner)
            p = current();
    }
    stop_and_wait(p);
}

// Stops the playback if its owner is `window` itself or lies anywhere below it in the parent
// chain. An owner already destroyed, or none, matches nothing.
void stop_within(const QObject* window)
{
    std::shared_ptr<Playback> p;
    {
        std::lock_guard lock(player_mutex());
        if (current())
            for (const QObject* o = current()->owner.data(); o; o = o->parent())
                if (o == window) {
                    p = current();
                    break;
                }
    }
    stop_and_wait(p);
}

// True from the moment play() registers a playback until its thread removes it, which includes the
// time it takes to stop.
bool playing()
{
    std::lock_guard lock(player_mutex());
    return bool(current());
}

} // namespace player

} // namespace quendal::audio
