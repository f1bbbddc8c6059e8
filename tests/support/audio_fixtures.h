/*
 * Builds 16-bit mono samples in memory, joins them, turns them into raw bytes or sound files, and
 * measures them again. Files go through float frames, so the 16-bit writer converts first and then
 * shares the general one.
 */
#pragma once
// Synthesised sound for the audio tests: tone bursts, pauses and files of
// any format libsndfile writes.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <vector>

namespace quendal::test::sound {

inline std::vector<int16_t> tone(double seconds, int rate, double freq = 440.0, double amplitude = 8000.0)
{
    // Rounded to whole samples: 0.1 seconds at 16000 are 1600. The amplitude must stay within
    // 32767 to fit the sample type.
    std::vector<int16_t> out(std::size_t(std::llround(seconds * rate)));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = int16_t(std::lround(amplitude * std::sin(2.0 * M_PI * freq * double(i) / rate)));
    return out;
}

inline std::vector<int16_t> silence(double seconds, int rate)
{
    return std::vector<int16_t>(std::size_t(std::llround(seconds * rate)), 0);
}

inline void append(std::vector<int16_t>& to, const std::vector<int16_t>& part)
{
    to.insert(to.end(), part.begin(), part.end());
}

inline QByteArray raw(const std::vector<int16_t>& samples)
{
    // Copies the samples, two bytes each, in the byte order of the machine.
    return QByteArray(reinterpret_cast<const char*>(samples.data()), qsizetype(samples.size() * 2));
}

// Writes float frames (interleaved, `channels` per frame) as `format`
// (SF_FORMAT_WAV | SF_FORMAT_PCM_16, ...). False when libsndfile refuses.
inline bool write_file(const QString& path, const std::vector<float>& frames, int rate, int channels, int format)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!f)
        return false;
    // Counts frames, not values, so `channels` must not be zero; six values in stereo are three
    // frames.
    const sf_count_t n = sf_writef_float(f, frames.data(), sf_count_t(frames.size() / std::size_t(channels)));
    sf_close(f);
    return n == sf_count_t(frames.size() / std::size_t(channels));
}

inline std::vector<float> to_float(const std::vector<int16_t>& samples, int channels = 1)
{
    std::vector<float> out;
    out.reserve(samples.size() * std::size_t(channels));
    // Each sample is repeated for every channel and scaled to -1 up to just below 1: 8000 becomes
    // about 0.244.
    for (int16_t s : samples)
        for (int c = 0; c < channels; ++c)
            out.push_back(float(s) / 32768.0f);
    return out;
}

inline bool write_wav16(const QString& path, const std::vector<int16_t>& samples, int rate)
{
    return write_file(path, to_float(samples), rate, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}

// The samples of a 16-bit mono WAV made by the client (44-byte header).
inline std::vector<int16_t> wav_samples(const QByteArray& wav)
{
    std::vector<int16_t> out;
    if (wav.size() < 44)
        return out;
    // An odd last byte is dropped: 49 bytes leave five after the header, which give two samples.
    out.resize(std::size_t((wav.size() - 44) / 2));
    std::memcpy(out.data(), wav.constData() + 44, out.size() * 2);
    return out;
}

inline double rms(const std::vector<int16_t>& s, std::size_t from = 0, std::size_t to = SIZE_MAX)
{
    // The default end means up to the last sample. An empty range gives 0 and avoids dividing by
    // zero; a full tone of amplitude 8000 gives about 5657.
    to = std::min(to, s.size());
    if (from >= to)
        return 0.0;
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(to - from));
}

} // namespace quendal::test::sound
