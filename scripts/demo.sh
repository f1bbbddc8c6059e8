#!/usr/bin/env bash
# Installs what is needed, builds, starts the demo practice server on
# 127.0.0.1:8000 and the client against it. The client runs with its own
# home folder under build/demo-home, so nothing of the user's own settings
# is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Only what the demo runs: the client, its biometric helper and the demo server.
bash scripts/build.sh Quendal tessaro quendal-demo-server

root="$(pwd)"
demo_home="$root/build/demo-home"
mkdir -p "$demo_home/quendal"
# Discovery asks the configured address first; the demo server is there.
printf '127.0.0.1' > "$demo_home/quendal/local_server"

# The practice's mail account: a private Dovecot on 127.0.0.1 (root only).
mail_args=()
if [ "$(id -u)" = 0 ] && [ -x /usr/sbin/dovecot ]; then
  mail_args=(--mail-ca "$demo_home/mail-ca.pem")
  export QUENDAL_MAIL_CA_FILE="$demo_home/mail-ca.pem"
fi
"$root/build/tools/demo_server/quendal-demo-server" --host 127.0.0.1 --port 8000 --data-dir "$demo_home/demo-data" "${mail_args[@]}" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  curl -sf --noproxy '*' http://127.0.0.1:8000/ >/dev/null 2>&1 && break
  sleep 0.1
done

export HOME="$demo_home"
# Every address discovery may try stays on this machine.
export QUENDAL_SCAN_SUBNET="${QUENDAL_SCAN_SUBNET:-127.0.0}"
export QUENDAL_SERVER_PORT="${QUENDAL_SERVER_PORT:-8000}"
export QUENDAL_RELAY_HOST="${QUENDAL_RELAY_HOST:-127.0.0.1:9}"
# The update check asks the demo server; the second update base and the
# holiday feed: nothing answers there on this machine.
export QUENDAL_UPDATE_URL="${QUENDAL_UPDATE_URL:-http://127.0.0.1:8000/quendal}"
export QUENDAL_UPDATE_URL_2="${QUENDAL_UPDATE_URL_2:-http://127.0.0.1:9/}"
export QUENDAL_HOLIDAY_URL="${QUENDAL_HOLIDAY_URL:-http://127.0.0.1:9/}"
export QTWEBENGINE_DISABLE_SANDBOX=1
# Scanners: only SANE's virtual test device; the system list searches the network.
export SANE_CONFIG_DIR="$root/build/sane.d"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Hinweis: keine Anzeige vorhanden; der Client läuft unsichtbar unter Xvfb. Bilder der Fenster: bash scripts/screenshots.sh" >&2
  xvfb-run -a "$root/build/Quendal"
else
  "$root/build/Quendal"
fi
