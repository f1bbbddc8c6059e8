#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. The tests run inside a
# network namespace that has only the loopback interface, so no test can
# reach any other address.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
jobs="${QUENDAL_JOBS:-$(nproc)}"
run_ctest="ctest --test-dir build --output-on-failure --no-tests=error -j $jobs"
if unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
  exec unshare -n sh -c "ip link set lo up && $run_ctest"
else
  echo "Hinweis: kein eigener Netz-Namensraum möglich; Tests laufen ohne ihn (sie nutzen nur 127.0.0.1)." >&2
  exec $run_ctest
fi
