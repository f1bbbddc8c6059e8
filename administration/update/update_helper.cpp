// The swap helper: a bash script written into the cache before each update.
// Tool paths are quoted in when it is written; the seven values arrive as
// arguments.

#include "administration/update/update_install.h"

#include "core/i18n/i18n_base.h"

namespace quendal::update {
namespace {

// The seven arguments must keep the order that launch_installer passes. The old bundle is moved
// aside within its own folder before the new one is copied in, so a failed copy or check can be
// undone by moving it back. With CUR=/opt/X.app and OLDV=1.2 the kept copy is
// /opt/.X-vorher-1.2.app. cleanup_after_update searches for exactly this name form, so both must
// change together; the same holds for the neu- prefix of the staging folder.
const char* const kTemplate = R"SCRIPT(#!/bin/bash
# Swaps the application bundle once the program has ended, then starts it.
PID="$1"; NEW="$2"; CUR="$3"; OLDV="$4"; TARGET_UID="$5"; TARGET_USER="$6"; LOG="$7"
TOOLSET=@TOOLSET@
DITTO=@DITTO@
CODESIGN=@CODESIGN@
XATTR=@XATTR@
OPEN=@OPEN@
LAUNCHCTL=@LAUNCHCTL@
SUDO=@SUDO@
CP=@CP@
SHA256SUM=@SHA256SUM@
SETSID=@SETSID@
CACHE=@CACHE@

mkdir -p -- "$(dirname -- "$LOG")" 2>/dev/null
log() { printf '%s [Helfer] %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$1" >>"$LOG" 2>/dev/null; }

start_app() {
  if [ "$TOOLSET" = macos ]; then
    if [ "$(id -u)" = 0 ] && [ "$TARGET_UID" != 0 ]; then
      "$LAUNCHCTL" asuser "$TARGET_UID" "$SUDO" -u "$TARGET_USER" "$OPEN" "$1" || "$OPEN" "$1"
    else
      "$OPEN" "$1"
    fi
  else
    "$SETSID" -f "$1/Contents/MacOS/$(basename -- "$1" .app)" </dev/null >/dev/null 2>&1
  fi
}

log "Warte auf das Ende von @APP@ (PID $PID)"
while kill -0 "$PID" 2>/dev/null; do sleep 1; done
sleep 1

DIR="$(dirname -- "$CUR")"
NAME="$(basename -- "$CUR" .app)"
KEPT="$DIR/.$NAME-vorher-$OLDV.app"
if [ "$TOOLSET" = macos ]; then
  OWNER="$(stat -f '%u:%g' "$CUR" 2>/dev/null)"
else
  OWNER="$(stat -c '%u:%g' -- "$CUR" 2>/dev/null)"
fi
rm -rf -- "$KEPT"

if ! mv -- "$CUR" "$KEPT"; then
  log "FEHLER: $CUR ließ sich nicht beiseitelegen, Update abgebrochen"
  start_app "$CUR"
  exit 1
fi

if [ "$TOOLSET" = macos ]; then
  "$DITTO" "$NEW" "$CUR" && "$CODESIGN" --verify --deep --strict "$CUR"
else
  "$CP" -a -- "$NEW" "$CUR" && (cd -- "$CUR" && "$SHA256SUM" --check --strict --quiet Contents/SHA256SUMS)
fi
if [ $? -ne 0 ]; then
  log "FEHLER: neue App ließ sich nicht einsetzen, alte Version wird zurückgelegt"
  rm -rf -- "$CUR"
  mv -- "$KEPT" "$CUR"
  start_app "$CUR"
  exit 1
fi

if [ "$(id -u)" = 0 ] && [ -n "$OWNER" ]; then
  chown -R "$OWNER" "$CUR"
fi
if [ "$TOOLSET" = macos ]; then
  "$XATTR" -dr com.apple.quarantine "$CUR" 2>/dev/null
fi

# Only a staging folder of our own cache goes.
STAGE="$(dirname -- "$NEW")"
case "$(basename -- "$STAGE")" in
  neu-*) [ "$(dirname -- "$STAGE")" = "$CACHE" ] && [ ! -L "$STAGE" ] && rm -rf -- "$STAGE" ;;
esac

log "OK: neue Version eingesetzt, vorige liegt in $KEPT"
start_app "$CUR"
exit 0
)SCRIPT";

} // namespace

// Turns the template into the bytes that launch_installer writes to disk. The cache path goes in
// as well, because the script deletes a staging folder only when its parent equals that path.
QByteArray helper_script(const Platform& p, const QString& cache)
{
    QString s = QString::fromUtf8(kTemplate);
    const ToolPaths& t = p.paths;
    // Each key must be spelled as in the template. A tool missing from this list would leave its
    // @NAME@ text in the script as the command to run.
    const QList<QPair<const char*, QString>> fill{
        {"@TOOLSET@", p.tools == ToolSet::MacOS ? QStringLiteral("macos") : QStringLiteral("linux")},
        {"@DITTO@", t.ditto},         {"@CODESIGN@", t.codesign}, {"@XATTR@", t.xattr},
        {"@OPEN@", t.open},           {"@LAUNCHCTL@", t.launchctl}, {"@SUDO@", t.sudo},
        {"@CP@", t.cp},               {"@SHA256SUM@", t.sha256sum}, {"@SETSID@", t.setsid},
        {"@CACHE@", cache}};
    // The template has no quotes around these placeholders, since shell_quote supplies them;
    // adding quotes there would quote the values twice.
    for (const auto& [key, value] : fill)
        s.replace(QLatin1String(key), shell_quote(value));
    // @APP@ stands inside a double-quoted log text, so the name goes in without quotes of its own.
    s.replace(QLatin1String("@APP@"), QString::fromUtf8(APP_NAME));
    return s.toUtf8();
}

} // namespace quendal::update
