#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace quendal::bench {

// Ours and its bare baseline in turn within every iteration, each timed on
// its own. On a shared machine both then meet the same load: two benchmarks
// run one after the other drift apart as the load changes, the ratio of
// these sums holds still. The order swaps every iteration, so that neither
// always finds the caches as the other left them. The iteration time given
// to the library is ours; register with UseManualTime().
template <class Ours, class Bare>
void run_paired(benchmark::State& state, Ours&& ours, Bare&& bare)
{
    using Clock = std::chrono::steady_clock;
    const auto timed = [](auto& fn) {
        const auto t0 = Clock::now();
        fn();
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    double ours_s = 0, bare_s = 0;
    bool ours_first = true;
    for (auto _ : state) {
        double a = 0, b = 0;
        if (ours_first) {
            a = timed(ours);
            b = timed(bare);
        } else {
            b = timed(bare);
            a = timed(ours);
        }
        ours_first = !ours_first;
        ours_s += a;
        bare_s += b;
        state.SetIterationTime(a);
    }
    const double n = double(state.iterations());
    state.counters["ours_ms"] = ours_s / n * 1000;
    state.counters["bare_ms"] = bare_s / n * 1000;
    state.counters["ratio"] = bare_s > 0 ? ours_s / bare_s : 0;
}

} // namespace quendal::bench
