#!/usr/bin/env bash
# Where a build's time went, from Ninja's log: compiling, precompiled
# headers, moc/uic/rcc, linking, and the slowest steps. Each step's time is
# its own process time, so the sums exceed the wall time of a parallel build.
#
#   bash scripts/build-profile.sh [build-dir]          report the last build
#   bash scripts/build-profile.sh --cold [build-dir]   cold build first: empty
#                                                      build dir, no ccache
set -euo pipefail
cd "$(dirname "$0")/.."
cold=0
if [ "${1:-}" = "--cold" ]; then cold=1; shift; fi
dir="${1:-build}"
if [ "$cold" = 1 ]; then
  rm -rf "$dir"
  start=$(date +%s)
  CCACHE_DISABLE=1 QUENDAL_BUILD_DIR="$dir" bash scripts/build.sh
  echo "Wall time of the cold build: $(( $(date +%s) - start )) s"
fi
log="$dir/.ninja_log"
[ -f "$log" ] || { echo "no $log: build first" >&2; exit 1; }
# The last record of each output counts (an incremental build appends). A
# step with several outputs (automoc's timestamp and mocs_compilation.cpp)
# has one line per output with the same start, end and command hash: it is
# counted once, under its first output.
awk -F'\t' '
  /^#/ { next }
  { last[$4] = $2 - $1; first[$4] = $1; end[$4] = $2; step[$4] = $1 "," $2 "," $5 }
  END {
    for (o in last) {
      if (seen[step[o]]++) continue
      d = last[o] / 1000.0
      if (o ~ /\.gch$/ || o ~ /cmake_pch/)                    c = "precompiled headers"
      else if (o ~ /_autogen\/(timestamp|mocs_compilation\.cpp)$/ || o ~ /\/qrc_[^\/]*\.cpp$/ || o ~ /_autogen\/.*\.(h|cpp)$/) c = "moc, uic, rcc"
      else if (o ~ /mocs_compilation\.cpp\.o$/ || o ~ /qrc_[^\/]*\.cpp\.o$/) c = "compiling generated code"
      else if (o ~ /\.o$/)                                     c = "compiling"
      else if (o ~ /\.(so|a)(\.[0-9.]+)?$/ || o !~ /\//) c = "linking"
      else if (o ~ /\.[^\/]*$/ && o !~ /\.(so|a)$/)           c = "other"
      else                                                     c = "linking"
      sum[c] += d; n[c]++
      if (end[o] > wall) wall = end[o]
      if (first[o] < startt || startt == "") startt = first[o]
      printf "%10.2f  %s\n", d, o > "/dev/stderr"
    }
    printf "%-28s %8s %6s\n", "category", "seconds", "steps"
    for (c in sum) printf "%-28s %8.1f %6d\n", c, sum[c], n[c]
    printf "%-28s %8.1f\n", "span of the log (wall)", (wall - startt) / 1000.0
  }' "$log" 2> >(sort -rn | head -15 | sed 's/^/  slowest: /' >&2)
