#!/usr/bin/env bash
# Installs what is needed, builds, starts the demo practice server on
# 127.0.0.1:8000 and the client against it. The client runs with its own
# home folder under build/demo-home, so nothing of the user's own settings
# is touched.
#
#   bash scripts/demo.sh          the client as built (it cannot replace
#                                 itself, so no update is offered at start)
#   bash scripts/demo.sh --app    the client inside a bundle signed with the
#                                 build's demo key: the demo's release 2.2.0
#                                 is offered, downloads, verifies and stages
set -euo pipefail
cd "$(dirname "$0")/.."
as_app=0
for arg in "$@"; do
  case "$arg" in
    --app) as_app=1 ;;
    *) echo "Unbekannte Option: $arg (bekannt: --app)" >&2; exit 2 ;;
  esac
done
bash scripts/install-deps.sh
# Only what the demo runs: the client, its biometric helper, the demo server
# (which makes the build's demo update key) and the signing tool.
bash scripts/build.sh Quendal tessaro quendal-demo-server sign_bundle

root="$(pwd)"
demo_home="$root/build/demo-home"
mkdir -p "$demo_home/quendal"
# Discovery asks the configured address first; the demo server is there.
printf '127.0.0.1' > "$demo_home/quendal/local_server"
# The build's demo update key: the server signs with the private half, the
# client trusts the public half (a key file, never a key built in).
update_key="$root/build/demo-update/demo-update-key.pem"
trusted_keys="$root/build/demo-update/trusted-update-keys"

# The practice's mail account: a private Dovecot on 127.0.0.1 (root only).
mail_args=()
if [ "$(id -u)" = 0 ] && [ -x /usr/sbin/dovecot ]; then
  mail_args=(--mail-ca "$demo_home/mail-ca.pem")
  export QUENDAL_MAIL_CA_FILE="$demo_home/mail-ca.pem"
fi
"$root/build/tools/demo_server/quendal-demo-server" --host 127.0.0.1 --port 8000 --data-dir "$demo_home/demo-data" \
  --update-key "$update_key" "${mail_args[@]}" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  curl -sf --noproxy '*' http://127.0.0.1:8000/ >/dev/null 2>&1 && break
  sleep 0.1
done

# Last week's backup of the demo practice where the restore page looks first.
mkdir -p "$demo_home/quendal/backups"
chmod 700 "$demo_home/quendal/backups"
for _ in $(seq 50); do
  [ -f "$demo_home/demo-data/backups/Praxis-Backup-Vorwoche.enc" ] && break
  sleep 0.1
done
cp -f "$demo_home/demo-data/backups/Praxis-Backup-Vorwoche.enc" "$demo_home/quendal/backups/" 2>/dev/null || true

client="$root/build/Quendal"
if [ "$as_app" = 1 ]; then
  # The client as an installed bundle of version 2.1.1 signed with the demo
  # key; an accepted update replaces this copy only (made anew each run).
  app="$root/build/demo-app/Quendal.app"
  rm -rf "$root/build/demo-app"
  mkdir -p "$app/Contents/MacOS"
  version="$(sed -n 's/^project(Quendal VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
  cat > "$app/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>de.kalvoria.client</string>
<key>CFBundleShortVersionString</key><string>$version</string>
<key>CFBundleExecutable</key><string>Quendal</string>
</dict></plist>
PLIST
  ln "$root/build/Quendal" "$app/Contents/MacOS/Quendal" 2>/dev/null || cp "$root/build/Quendal" "$app/Contents/MacOS/Quendal"
  "$root/build/tools/sign_bundle/sign_bundle" "$app" "$update_key"
  client="$app/Contents/MacOS/Quendal"
fi

export HOME="$demo_home"
export QUENDAL_UPDATE_KEYS_FILE="$trusted_keys"
# Downloaded updates stay in the demo's home.
export KALVORIA_UPDATE_CACHE="$demo_home/.cache/Kalvoria/Updates"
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
# The login is kept in a Secret Service: the desktop's, else one of the
# demo's own whose keyring lives in the demo's home.
keyring=(sh "$root/scripts/demo_keyring.sh")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Hinweis: keine Anzeige vorhanden; der Client läuft unsichtbar unter Xvfb. Bilder der Fenster: bash scripts/screenshots.sh" >&2
  "${keyring[@]}" xvfb-run -a "$client"
else
  "${keyring[@]}" "$client"
fi
