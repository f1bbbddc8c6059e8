#!/bin/sh
# Runs a command on a private session bus with an unlocked keyring daemon,
# which ends together with that bus. Exit code 77 (skipped) when the tools
# are not installed.
for tool in dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool fehlt, Test übersprungen"; exit 77; }
done
rm -rf "$HOME/.local/share/keyrings"
exec dbus-run-session -- sh -c '
  printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 77
  exec "$@"' sh "$@"
