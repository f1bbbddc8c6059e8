#!/usr/bin/env bash
# Configures and builds into build/ (ccache, Ninja): the client, tessaro, the
# demo server and the tests. Further arguments name the targets to build
# (default: all of them).
#   --sanitize  the tests built with AddressSanitizer and UndefinedBehavior-
#               Sanitizer into build-sanitize/
#   --bench     the benchmarks too (scripts/bench.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${QUENDAL_JOBS:-$(nproc)}"
dir=build
opts=(-DQUENDAL_BUILD_BENCH=OFF)
case "${1:-}" in
  --sanitize) dir=build-sanitize; opts+=(-DQUENDAL_SANITIZE=address,undefined); shift ;;
  --bench) opts=(-DQUENDAL_BUILD_BENCH=ON); shift ;;
esac
dir="${QUENDAL_BUILD_DIR:-$dir}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${opts[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$dir" -j "$jobs" "${targets[@]}"
