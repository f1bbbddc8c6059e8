#!/usr/bin/env bash
# Configures and builds everything into build/ (ccache, Ninja).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${QUENDAL_JOBS:-$(nproc)}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
