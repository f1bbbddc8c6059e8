#!/usr/bin/env bash
# Configures and builds everything into build/ (ccache, Ninja).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${QUENDAL_JOBS:-$(nproc)}"
# Let ccache share results between checkouts in other folders (CI clones
# afresh) and across precompiled headers.
export CCACHE_BASEDIR="$(pwd)"
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
