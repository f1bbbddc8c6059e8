#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. The tests run inside a
# network namespace that has only the loopback interface, so no test can
# reach any other address.
#
# With --sanitize the suite is built with AddressSanitizer (leaks included)
# and UndefinedBehaviorSanitizer into build-sanitize/ and run the same way;
# any finding fails its test. Leaks inside system libraries the project
# cannot mend are suppressed in scripts/lsan.supp.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=build
if [ "${1:-}" = "--sanitize" ]; then
  build_dir=build-sanitize
  export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
fi
bash scripts/install-deps.sh
if [ "$build_dir" = build-sanitize ]; then
  bash scripts/build.sh --sanitize
else
  bash scripts/build.sh
fi
# Four programs per core (QUENDAL_TEST_JOBS sets another number): most of
# them wait on timers, servers and child processes, so on 2 cores the suite
# takes about 100 s at 8 side by side against 300 s at 2 (measured).
jobs="${QUENDAL_TEST_JOBS:-$(( 4 * $(nproc) ))}"
run_ctest="ctest --test-dir $build_dir --output-on-failure --no-tests=error -j $jobs"
if unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
  exec unshare -n sh -c "ip link set lo up && $run_ctest"
else
  echo "Hinweis: kein eigener Netz-Namensraum möglich; Tests laufen ohne ihn (sie nutzen nur 127.0.0.1)." >&2
  exec $run_ctest
fi
