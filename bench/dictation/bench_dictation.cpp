// Preparing a 30-minute recording for the speech recognition (decode,
// downmix, cut search, 16 kHz WAV per section) against libsndfile's own
// decoding plus src_simple on the same file in the same run; "ratio" is our
// time over the baseline's.
#include "core/audio.h"
#include "forms/dictation/dictation.h"
#include "forms/dictation/transcription.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <samplerate.h>
#include <sndfile.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace {

// The fixture is written at this rate, so both sides have to resample by 16000 / 44100, a ratio
// that is not a whole number.
constexpr int kRate = 44100;
constexpr int kMinutes = 30;

// Speech-like bursts with pauses, stereo, as FLAC (a 30-minute WAV would
// take 300 MB of disk).
QString fixture(const QTemporaryDir& dir)
{
    const QString path = dir.filePath(QStringLiteral("praxis_30min.flac"));
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    // Holds one second of interleaved stereo, 88200 floats, and is refilled for each second of the
    // recording.
    std::vector<float> block(std::size_t(kRate) * 2);
    for (int s = 0; s < kMinutes * 60; ++s) {
        // Every seventh second is a pause (s = 6, 13, 20 and so on), which gives the cut search
        // quiet places to find.
        const bool pause = s % 7 == 6;
        for (int i = 0; i < kRate; ++i) {
            // Time counts from the start of the file, not of the block, so the tone runs on
            // without a jump where two blocks meet.
            const double t = double(s * kRate + i) / kRate;
            // A pause is a faint hum of 0.001, not digital silence. Speech is a 180 Hz tone
            // peaking at 0.3, its loudness swinging between 0.2 and 1.0 of that three times a
            // second.
            const float v = pause ? 0.001f * float(std::sin(t * 50.0))
                                  : float(0.3 * std::sin(2 * M_PI * 180 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
            block[std::size_t(2 * i)] = v;
            block[std::size_t(2 * i + 1)] = 0.8f * v;
        }
        // The count is in frames, not floats: 44100 frames take all 88200 values of the block.
        sf_writef_float(f, block.data(), kRate);
    }
    sf_close(f);
    return path;
}

// Returns the summed size of all WAV sections, so that the work has a result the benchmark can
// hold on to.
qint64 ours(const QString& path)
{
    quendal::audio::SoundFileReader reader;
    reader.open(path);
    const qint64 section = qint64(quendal::dictation::kSectionSeconds * reader.rate());
    const qint64 full = section * reader.width();
    // Audio behind a cut is kept here and leads the next section, so no sample is lost or counted
    // twice.
    QByteArray carry;
    qint64 bytes = 0;
    for (;;) {
        const QByteArray read = reader.read(section);
        const QByteArray data = carry + read;
        if (data.isEmpty())
            break;
        // Only a read close to a full section is cut at a place the search picks. A shorter one
        // means the recording is ending, so everything left goes out as one section and carry
        // becomes empty.
        const qsizetype cut = read.size() >= qsizetype(quendal::dictation::kFullSectionShare * double(full))
                                  ? quendal::dictation::stt_schnittstelle(data, reader.rate(), reader.width())
                                  : data.size();
        bytes += quendal::servcon::audio_to_wav_bytes({data.left(cut), reader.rate(), 1, reader.width()}).size();
        carry = data.mid(cut);
        // An empty read with a carry still passes through the steps above once, so the leftover is
        // counted before the loop ends.
        if (read.isEmpty())
            break;
    }
    return bytes;
}

qint64 baseline(const QString& path)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    const sf_count_t section = sf_count_t(60) * info.samplerate;
    std::vector<float> in(std::size_t(section * info.channels));
    std::vector<float> mono(static_cast<std::size_t>(section));
    // Room for one converted section: 2,646,000 frames at 44100 Hz become 960,000 at 16 kHz, plus
    // 64 spare for rounding.
    std::vector<float> out(std::size_t(double(section) * 16000.0 / info.samplerate) + 64);
    qint64 frames = 0;
    for (;;) {
        const sf_count_t got = sf_readf_float(f, in.data(), section);
        if (got <= 0)
            break;
        // The same work as ours, minus our code: one channel into the converter.
        for (sf_count_t i = 0; i < got; ++i) {
            float sum = 0;
            for (int c = 0; c < info.channels; ++c)
                sum += in[std::size_t(i * info.channels + c)];
            mono[std::size_t(i)] = sum / float(info.channels);
        }
        SRC_DATA d{};
        d.data_in = mono.data();
        d.input_frames = long(got);
        d.data_out = out.data();
        d.output_frames = long(out.size());
        d.src_ratio = 16000.0 / info.samplerate;
        // Each section is converted on its own; src_simple carries no filter state from one call
        // to the next.
        src_simple(&d, SRC_SINC_FASTEST, 1);
        frames += d.output_frames_gen;
    }
    sf_close(f);
    return frames;
}

void BM_PrepareRecording(benchmark::State& state)
{
    // Static, so the recording is written once and before timing starts. The folder is declared
    // first because the fixture is written into it.
    static QTemporaryDir dir;
    static const QString path = fixture(dir);
    double mine = 0, theirs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ours(path));
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(baseline(path));
        const auto t2 = std::chrono::steady_clock::now();
        mine += std::chrono::duration<double, std::milli>(t1 - t0).count();
        theirs += std::chrono::duration<double, std::milli>(t2 - t1).count();
        // Only our part counts as the iteration's time, in seconds as manual timing expects; the
        // baseline shows up in the counters alone, in milliseconds.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const double n = double(state.iterations());
    state.counters["ours_ms"] = mine / n;
    state.counters["baseline_ms"] = theirs / n;
    state.counters["ratio"] = theirs > 0 ? mine / theirs : 0;
}

} // namespace

BENCHMARK(BM_PrepareRecording)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
