#!/usr/bin/env bash
# Configures and builds everything into build/ (ccache, Ninja). With
# --sanitize: the tests built with AddressSanitizer and UndefinedBehavior-
# Sanitizer into build-sanitize/, without the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${QUENDAL_JOBS:-$(nproc)}"
if [ "${1:-}" = "--sanitize" ]; then
  cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUENDAL_SANITIZE=address,undefined -DQUENDAL_BUILD_BENCH=OFF >/dev/null
  cmake --build build-sanitize -j "$jobs"
  exit 0
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
