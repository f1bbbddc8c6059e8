#!/usr/bin/env bash
# Fuzzes every target of fuzz/targets.cmake, one after another, each for the
# given minutes (default 10), inside a network namespace with only loopback.
#
#   scripts/fuzz.sh [minutes]
#
# Builds with clang into build-fuzz/ (ccache). The corpus grows in
# fuzz-corpus/<target>/ (outside git), seeded by the target's own seeds from
# the tests' fixtures. Each crash, leak, time-out or out-of-memory input is
# copied to tests/fuzz/findings/<target>/, where the replay test of the
# normal suite runs it: once mended, it stays a regression test.
# Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
minutes="${1:-10}"
case "$minutes" in
  ''|*[!0-9]*) echo "Aufruf: scripts/fuzz.sh [Minuten]" >&2; exit 2 ;;
esac
jobs="${QUENDAL_JOBS:-$(nproc)}"
build="$root/build-fuzz"
corpus="${QUENDAL_FUZZ_CORPUS:-$root/fuzz-corpus}"
findings="$root/tests/fuzz/findings"

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUENDAL_BUILD_FUZZ=ON -DQUENDAL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all

mapfile -t targets < <(grep -v '^$' "$build/fuzz_targets.txt")
export QT_QPA_PLATFORM=offscreen
# Leaks inside the system libraries a target loads are not ours to mend.
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp:print_suppressions=0"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home"

status=0
for t in "${targets[@]}"; do
  program="$build/fuzz/fuzz_$t"
  mkdir -p "$corpus/$t" "$build/fuzz-artifacts/$t"
  QUENDAL_FUZZ_WRITE_SEEDS="$corpus/$t" "$program"
  echo "== $t: $minutes min"
  log="$build/fuzz-artifacts/$t.log"
  set +e
  unshare -n sh -c "ip link set lo up && exec \"\$0\" \"\$@\"" "$program" "$corpus/$t" \
    -max_total_time=$((minutes * 60)) -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-artifacts/$t/" 2>&1 | tee "$log" | grep -E '^(#[0-9]+[[:space:]]+(INITED|DONE)|==[0-9]+==|SUMMARY|stat::|artifact_prefix|Test unit written)'
  rc="${PIPESTATUS[0]}"
  set -e
  for a in "$build/fuzz-artifacts/$t"/*; do
    [ -f "$a" ] || continue
    mkdir -p "$findings/$t"
    cp "$a" "$findings/$t/$(basename "$a")"
    echo "   Fund: tests/fuzz/findings/$t/$(basename "$a")"
    rm -f "$a"
  done
  if [ "$rc" != 0 ]; then
    echo "   $t endete mit $rc (Protokoll: $log)"
    status=1
  fi
done
exit "$status"
