#!/usr/bin/env bash
# Builds the benchmarks (bench/) and runs them, each beside its baseline in
# the same run, inside a loopback-only network namespace. Arguments name the
# benchmark programs to run (e.g. bench_viewer); default: every one.
# Google Benchmark's own flags pass through QUENDAL_BENCH_ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh --bench
if [ "$#" -gt 0 ]; then
  programs=("$@")
else
  mapfile -t programs < <(find build/bench -maxdepth 2 -type f -name 'bench_*' -perm -u+x -printf '%f\n' | sort)
fi
run=""
for p in "${programs[@]}"; do
  exe=$(find build/bench -maxdepth 2 -type f -name "$p" | head -n 1)
  [ -n "$exe" ] || { echo "Kein Benchmark $p" >&2; exit 1; }
  run+="echo '== $p'; QT_QPA_PLATFORM=offscreen '$exe' ${QUENDAL_BENCH_ARGS:-} || exit 1; "
done
if unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
  exec unshare -n sh -c "ip link set lo up && $run"
else
  exec sh -c "$run"
fi
