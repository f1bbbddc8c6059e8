#!/usr/bin/env bash
# Pictures of the client's main road for review: the demo practice and the
# client run offscreen inside a loopback-only network namespace; the PNGs go
# to build/screenshots. A tool, not a test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
out="$PWD/build/screenshots"
home="$PWD/build/screenshot-home"
rm -rf "$out" "$home"
mkdir -p "$out" "$home"
run="env HOME=$home SANE_CONFIG_DIR=$PWD/build/sane.d QT_QPA_PLATFORM=offscreen QUENDAL_SCAN_SUBNET=127.0.0 QUENDAL_RELAY_HOST=127.0.0.1:9 build/tools/screenshots/quendal-screenshots $out"
if unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
  unshare -n sh -c "ip link set lo up && $run"
else
  echo "Hinweis: kein eigener Netz-Namensraum möglich; der Lauf nutzt nur 127.0.0.1." >&2
  $run
fi
echo "Bilder in $out"
