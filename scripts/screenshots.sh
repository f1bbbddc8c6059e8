#!/usr/bin/env bash
# Pictures of the client for review: the demo practice and the client run
# offscreen inside a loopback-only network namespace, once per screen of
# the layout check (1366 × 768, 1600 × 1000, 1920 × 1080 at 150 %,
# 1366 × 768 at 125 % and at 150 %) or per screen named as argument
# ("1920x1080@1.5": device pixels and scale); the PNGs go to
# build/screenshots/<screen> (the main road, and in "tour" every window the
# layout check looks at). A scaled screen reports its resolution above
# 96 dpi, as X11 and Windows do. A tool, not a test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh quendal-screenshots >/dev/null
root="$PWD/build/screenshots"
home="$PWD/build/screenshot-home"
rm -rf "$root" "$home"
mkdir -p "$root" "$home"
netns=1
unshare -n sh -c 'ip link set lo up' 2>/dev/null || {
  netns=0
  echo "Hinweis: kein eigener Netz-Namensraum möglich; der Lauf nutzt nur 127.0.0.1." >&2
}
screens=("$@")
[ ${#screens[@]} -gt 0 ] || screens=(1366x768 1600x1000 1920x1080@1.5 1366x768@1.25 1366x768@1.5)
for screen in "${screens[@]}"; do
  size="${screen%@*}"
  scale=1
  [ "$size" = "$screen" ] || scale="${screen#*@}"
  dpi=$(awk -v s="$scale" 'BEGIN { print 96 * s }')
  out="$root/$screen"
  mkdir -p "$out"
  conf="$root/screen-$screen.json"
  printf '{"screens":[{"name":"s","x":0,"y":0,"width":%s,"height":%s,"logicalDpi":%s,"logicalBaseDpi":96,"dpr":1}]}\n' \
    "${size%x*}" "${size#*x}" "$dpi" >"$conf"
  run="env HOME=$home SANE_CONFIG_DIR=$PWD/build/sane.d QT_QPA_PLATFORM=offscreen:configfile=$conf QUENDAL_SCAN_SUBNET=127.0.0 QUENDAL_RELAY_HOST=127.0.0.1:9 QUENDAL_UPDATE_URL=http://127.0.0.1:9/ QUENDAL_UPDATE_URL_2=http://127.0.0.1:9/ QUENDAL_HOLIDAY_URL=http://127.0.0.1:9/ build/tools/screenshots/quendal-screenshots $out"
  if [ "$netns" = 1 ]; then
    unshare -n sh -c "ip link set lo up && $run"
  else
    $run
  fi
done
echo "Bilder in $root"
