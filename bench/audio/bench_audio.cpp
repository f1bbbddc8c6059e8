// Playback start: recording bytes in memory to the first block converted
// for the device (48 kHz; opening the device is not measured), for a 1- and
// a 15-minute 8 kHz call, against bare libsndfile decoding of that block
// from memory plus src_simple in the same run. "ratio" is ours over the
// baseline; the 15-minute start should cost about what the 1-minute one does.
#include "core/audio.h"

#include <QCoreApplication>

#include <samplerate.h>
#include <sndfile.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Times how long a recording held in memory takes to yield its first resampled block, with two
// decoders run one after the other in each iteration. recording() makes the WAV bytes once per
// run, outside the loop. ours() goes through PlaybackStream; baseline() lets libsndfile read the
// same bytes through the callbacks over Memory and resamples with src_simple. BM_FirstBlock
// reports only the first as iteration time and both as averaged counters.
constexpr int kRate = 8000;
constexpr int kDeviceRate = 48000;
constexpr int kBlock = kRate / 20; // what the player asks for per block

// A 300 Hz tone that falls silent for the last fifth of each second (samples 6400 to 7999 of
// 8000). One minute is 480,000 samples or 960,000 bytes, fifteen are 14.4 million bytes.
QByteArray recording(int minutes)
{
    std::vector<int16_t> pcm(std::size_t(minutes) * 60 * kRate);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = int16_t(9000.0 * std::sin(2 * M_PI * 300.0 * double(i) / kRate) * (i % kRate < kRate * 4 / 5 ? 1 : 0));
    return quendal::audio::wav_file(QByteArray(reinterpret_cast<const char*>(pcm.data()), qsizetype(pcm.size() * 2)), kRate);
}

// Borrows the bytes and holds the read position; both must outlive the SNDFILE that uses them.
struct Memory {
    const QByteArray* bytes;
    sf_count_t pos = 0;
};
sf_count_t length(void* u)
{
    return static_cast<Memory*>(u)->bytes->size();
}
sf_count_t seek(sf_count_t offset, int whence, void* u)
{
    auto* m = static_cast<Memory*>(u);
    // SEEK_SET falls through to base 0. A position past the end is not refused here; read() then
    // returns 0.
    const sf_count_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->bytes->size() : 0;
    m->pos = base + offset;
    return m->pos;
}
sf_count_t read(void* out, sf_count_t count, void* u)
{
    auto* m = static_cast<Memory*>(u);
    const sf_count_t n = std::max<sf_count_t>(0, std::min<sf_count_t>(count, m->bytes->size() - m->pos));
    std::memcpy(out, m->bytes->constData() + m->pos, std::size_t(n));
    m->pos += n;
    return n;
}
sf_count_t write(const void*, sf_count_t, void*)
{
    return 0;
}
sf_count_t tell(void* u)
{
    return static_cast<Memory*>(u)->pos;
}

// The stream is new on each call, so opening is paid every time. The target rate is set before
// next() so that the block comes out converted.
std::size_t ours(const QByteArray& bytes)
{
    quendal::audio::PlaybackStream stream;
    QString error;
    stream.open(bytes, &error);
    stream.set_target_rate(kDeviceRate, &error);
    return stream.next(kBlock, &error).size();
}

std::size_t baseline(const QByteArray& bytes)
{
    Memory m{&bytes};
    // The order is fixed by SF_VIRTUAL_IO: length, seek, read, write, tell. The write slot is
    // filled although the file is opened for reading only.
    SF_VIRTUAL_IO io{length, seek, read, write, tell};
    SF_INFO info{};
    SNDFILE* f = sf_open_virtual(&io, SFM_READ, &info, &m);
    std::vector<float> in(kBlock);
    const sf_count_t got = sf_readf_float(f, in.data(), kBlock);
    // Multiplying before dividing keeps this exact: 400 x 48000 / 8000 = 2400 frames, plus 64
    // spare.
    std::vector<float> out(std::size_t(kBlock) * kDeviceRate / kRate + 64);
    SRC_DATA d{};
    d.data_in = in.data();
    d.input_frames = long(got);
    d.data_out = out.data();
    d.output_frames = long(out.size());
    d.src_ratio = double(kDeviceRate) / kRate;
    src_simple(&d, SRC_SINC_FASTEST, 1);
    // Closing may still use the callbacks, so it happens while m is alive.
    sf_close(f);
    return std::size_t(d.output_frames_gen);
}

void BM_FirstBlock(benchmark::State& state)
{
    const QByteArray bytes = recording(int(state.range(0)));
    double mine = 0, theirs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ours(bytes));
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(baseline(bytes));
        const auto t2 = std::chrono::steady_clock::now();
        // Sums are kept and divided at the end, so "ratio" compares total times and a single odd
        // iteration weighs little.
        mine += std::chrono::duration<double, std::micro>(t1 - t0).count();
        theirs += std::chrono::duration<double, std::micro>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const double n = double(state.iterations());
    state.counters["ours_us"] = mine / n;
    state.counters["baseline_us"] = theirs / n;
    state.counters["ratio"] = theirs > 0 ? mine / theirs : 0;
}

} // namespace

// The argument is the length in minutes. UseManualTime makes the library take the value from
// SetIterationTime(); otherwise the baseline's share would count as well.
BENCHMARK(BM_FirstBlock)->Arg(1)->Arg(15)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
