#pragma once

// One fuzz target: a function that takes any bytes and must neither crash
// nor trip a sanitizer nor break its own checks, and the seeds it starts
// from, built by the tests' fixture builders. Each target file registers
// itself with QUENDAL_FUZZ_TARGET; fuzz_main.cpp makes a libFuzzer program
// of one, the replay test in tests/fuzz runs all of them over their seeds
// and over the crash inputs kept as fixtures.

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace quendal::fuzz {

struct Seed {
    QString name; // file name in the corpus
    QByteArray data;
};

struct Target {
    const char* name;
    void (*run)(const uint8_t* data, size_t size);
    QList<Seed> (*seeds)();
};

bool add_target(const Target& target);
const QList<Target>& targets();

// A broken invariant: reported and aborted, so that libFuzzer keeps the
// input and the replay test fails.
[[noreturn]] void fail(const char* what);

} // namespace quendal::fuzz

#define QUENDAL_FUZZ_CHECK(cond) ((cond) ? void() : quendal::fuzz::fail(#cond " (" __FILE__ ")"))

#define QUENDAL_FUZZ_TARGET(name, run, seeds) \
    static const bool quendal_fuzz_registered_##name = quendal::fuzz::add_target({#name, run, seeds})
