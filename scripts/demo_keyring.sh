#!/bin/sh
# Runs a command where the client can keep its login in a Secret Service.
# Where the desktop's session bus offers one, the command runs as it is.
# Otherwise it runs on a private session bus with a keyring daemon of its
# own, whose keyring lives in the demo's home folder ($HOME/.local/share/
# keyrings) and is unlocked with QUENDAL_DEMO_KEYRING_PASSWORD (default
# "demo"); bus and daemon end with the command.
#
#   sh scripts/demo_keyring.sh COMMAND [ARGUMENTS…]
has_secret_service() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || return 1
  for method in NameHasOwner ListActivatableNames; do
    if [ "$method" = NameHasOwner ]; then
      dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && return 0
    else
      dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.ListActivatableNames 2>/dev/null | grep -q '"org.freedesktop.secrets"' && return 0
    fi
  done
  return 1
}
if has_secret_service; then
  exec "$@"
fi
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "Hinweis: $tool fehlt; Anmeldedaten bleiben nur für diese Sitzung gespeichert." >&2
    exec "$@"
  fi
done
mkdir -p "$HOME/.local/share/keyrings"
chmod 700 "$HOME/.local/share" "$HOME/.local/share/keyrings" 2>/dev/null || true
export QUENDAL_DEMO_KEYRING_PASSWORD="${QUENDAL_DEMO_KEYRING_PASSWORD:-demo}"
exec dbus-run-session -- sh -c '
  printf "%s" "$QUENDAL_DEMO_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null \
    || echo "Hinweis: Schlüsselbund der Demo startet nicht; Anmeldedaten bleiben nur für diese Sitzung gespeichert." >&2
  unset QUENDAL_DEMO_KEYRING_PASSWORD
  exec "$@"' sh "$@"
