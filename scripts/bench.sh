#!/usr/bin/env bash
# Builds the benchmarks (bench/) and runs them, each beside its baseline in
# the same run, inside a loopback-only network namespace. Arguments name the
# benchmark programs to run (e.g. bench_viewer); default: every one.
# Google Benchmark's own flags pass through QUENDAL_BENCH_ARGS.
#
# Each benchmark runs in a process namespace of its own: a process it started
# and left running when it ended (a Dovecot, a demo server) fails the run, and
# ends with the namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh --bench
if [ "$#" -gt 0 ]; then
  programs=("$@")
else
  mapfile -t programs < <(find build/bench -maxdepth 2 -type f -name 'bench_*' -perm -u+x -printf '%f\n' | sort)
fi
# Run as the namespace's first process: the benchmark, then the processes
# still running besides this shell (a moment's grace for those ending).
one='ip link set lo up && QT_QPA_PLATFORM=offscreen "$0" "$@"; rc=$?
left=$(mktemp)
for i in 1 2 3 4 5 6 7 8 9 10; do
  ps -e -o pid=,stat=,args= > "$left"
  awk '"'"'$1 != 1 && $2 !~ /^Z/ && $3 != "ps"'"'"' "$left" > "$left.run"
  [ -s "$left.run" ] || break
  sleep 0.2
done
if [ -s "$left.run" ]; then
  cat "$left.run" >&2
  echo "$(basename "$0") hat diese Prozesse nicht beendet (oben)" >&2; rc=1
fi
rm -f "$left" "$left.run"; exit $rc'
isolated=0
if unshare -n -p -f --mount-proc sh -c 'ip link set lo up' 2>/dev/null; then
  isolated=1
fi
read -r -a args <<< "${QUENDAL_BENCH_ARGS:-}"
for p in "${programs[@]}"; do
  exe=$(find build/bench -maxdepth 2 -type f -name "$p" | head -n 1)
  [ -n "$exe" ] || { echo "Kein Benchmark $p" >&2; exit 1; }
  echo "== $p"
  if [ "$isolated" = 1 ]; then
    unshare -n -p -f --mount-proc sh -c "$one" "$exe" "${args[@]}"
  else
    QT_QPA_PLATFORM=offscreen "$exe" "${args[@]}"
  fi
done
