#!/usr/bin/env bash
# Fuzzes the targets of fuzz/targets.cmake (all, or the ones named), each
# for the given minutes (default 10), inside a network namespace with only
# loopback.
#
#   scripts/fuzz.sh [minutes [target...]]
#
# QUENDAL_FUZZ_PARALLEL=<n> runs n targets side by side (default 1: one after
# another); the programs run on the cores the script is given, e.g.
#   QUENDAL_FUZZ_PARALLEL=3 taskset -c 2-7 bash scripts/fuzz.sh 10
#
# Builds with clang into build-fuzz/ (ccache). The corpus grows in
# fuzz-corpus/<target>/ (outside git), seeded by the target's own seeds from
# the tests' fixtures. Each crash, leak, time-out or out-of-memory input is
# copied to tests/fuzz/findings/<target>/, where the replay test of the
# normal suite runs it: once mended, it stays a regression test. At the end
# a line per target: executions, coverage, and whether it found anything.
# Not part of CI (test_clang_syntax there keeps the sources clang-clean).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
minutes="${1:-10}"
case "$minutes" in
  ''|*[!0-9]*) echo "Aufruf: scripts/fuzz.sh [Minuten [Ziel...]]" >&2; exit 2 ;;
esac
shift $(( $# > 0 ? 1 : 0 ))
parallel="${QUENDAL_FUZZ_PARALLEL:-1}"
case "$parallel" in
  ''|*[!0-9]*|0) echo "QUENDAL_FUZZ_PARALLEL: eine Zahl ab 1" >&2; exit 2 ;;
esac
jobs="${QUENDAL_JOBS:-$(nproc)}"
build="$root/build-fuzz"
corpus="${QUENDAL_FUZZ_CORPUS:-$root/fuzz-corpus}"
findings="$root/tests/fuzz/findings"

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUENDAL_BUILD_FUZZ=ON -DQUENDAL_BUILD_BENCH=OFF >/dev/null
mapfile -t known < <(grep -v '^$' "$build/fuzz_targets.txt")
if [ $# -gt 0 ]; then
  targets=("$@")
  for t in "${targets[@]}"; do
    printf '%s\n' "${known[@]}" | grep -qx -- "$t" || { echo "Kein Fuzz-Ziel: $t" >&2; exit 2; }
  done
  cmake --build "$build" -j "$jobs" $(printf -- '--target fuzz_%s ' "${targets[@]}")
else
  targets=("${known[@]}")
  cmake --build "$build" -j "$jobs" --target fuzz_all
fi

export QT_QPA_PLATFORM=offscreen
# Leaks inside the system libraries a target loads are not ours to mend.
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp:print_suppressions=0"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" TMPDIR="$home"

# One target: its own log, its end in "<log>.rc".
fuzz_one() {
  local t="$1" program="$build/fuzz/fuzz_$1" log="$build/fuzz-artifacts/$1.log"
  mkdir -p "$corpus/$t" "$build/fuzz-artifacts/$t" "$home/$t"
  rm -f "$log.rc"
  QUENDAL_FUZZ_WRITE_SEEDS="$corpus/$t" "$program"
  set +e
  HOME="$home/$t" TMPDIR="$home/$t" unshare -n sh -c "ip link set lo up && exec \"\$0\" \"\$@\"" "$program" "$corpus/$t" \
    -max_total_time=$((minutes * 60)) -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-artifacts/$t/" >"$log" 2>&1
  echo $? >"$log.rc"
  set -e
}

# What a finished target reports, and its findings copied to the fixtures.
report() {
  local t="$1" log="$build/fuzz-artifacts/$1.log" rc result execs cov found=0
  rc="$(cat "$log.rc" 2>/dev/null || echo 1)"
  echo "== $t"
  grep -E '^(#[0-9]+[[:space:]]+(INITED|DONE)|==[0-9]+==|SUMMARY|Test unit written)' "$log" | sed 's/^/   /' || true
  for a in "$build/fuzz-artifacts/$t"/*; do
    [ -f "$a" ] || continue
    mkdir -p "$findings/$t"
    cp "$a" "$findings/$t/$(basename "$a")"
    echo "   Fund: tests/fuzz/findings/$t/$(basename "$a")"
    rm -f "$a"
    found=1
  done
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1 || true)"
  cov="$(grep -Eo '^#[0-9]+[[:space:]]+DONE[[:space:]]+cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 | sed -E 's/.*cov: ([0-9]+) ft: ([0-9]+)/cov \1, ft \2/' || true)"
  if [ "$rc" = 0 ] && [ "$found" = 0 ]; then result="kein Fund"; else result="Fund oder Abbruch ($rc, Protokoll: $log)"; status=1; fi
  summary+=("$(printf '%-20s %12s Ausführungen  %-20s %s' "$t" "${execs:-?}" "${cov:-?}" "$result")")
}

status=0
summary=()
running=()
for t in "${targets[@]}"; do
  echo "== $t: $minutes min"
  fuzz_one "$t" &
  running+=("$!:$t")
  while [ "${#running[@]}" -ge "$parallel" ]; do
    wait -n || true
    still=()
    for r in "${running[@]}"; do
      if kill -0 "${r%%:*}" 2>/dev/null; then still+=("$r"); else wait "${r%%:*}" || true; report "${r#*:}"; fi
    done
    running=("${still[@]}")
  done
done
for r in "${running[@]}"; do
  wait "${r%%:*}" || true
  report "${r#*:}"
done
echo
echo "Ergebnis ($minutes min je Ziel):"
printf '  %s\n' "${summary[@]}"
exit "$status"
