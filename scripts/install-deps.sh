#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and the demo need.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache mold pkg-config git curl ca-certificates
  # Qt 6.4
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools
  qt6-svg-dev qt6-speech-dev qt6-websockets-dev
  # read-aloud in the demo (tests use a scripted engine)
  qt6-speech-speechd-plugin speech-dispatcher-espeak-ng
  qt6-webengine-dev qt6-webengine-dev-tools qt6-pdf-dev
  libgl-dev libxkbcommon-dev
  qt6-qpa-plugins qt6-translations-l10n
  # network, crypto
  libcurl4-openssl-dev libssl-dev
  # PDF rendering (MuPDF and its static private libraries)
  libmupdf-dev libmujs-dev libgumbo-dev libopenjp2-7-dev libjbig2dec0-dev
  libjpeg-dev libfreetype-dev libharfbuzz-dev zlib1g-dev
  # mail, text, files
  libgmime-3.0-dev libxml2-dev libsecret-1-dev libzip-dev libqrencode-dev libical-dev
  libmagic-dev libheif-dev
  # scanned images checked row by row, strip by strip (no whole-page decode)
  libpng-dev libtiff-dev
  # audio, scanning
  portaudio19-dev libsndfile1-dev libsamplerate0-dev libsane-dev
  # every sound the client plays (chat signal, voicemail greetings): PortAudio on
  # ALSA, decoded by libsndfile (MP3 through mpg123). A desktop's sound server
  # brings its own ALSA route (pipewire-alsa, or the pulse plugin).
  libportaudio2 libasound2 libsndfile1 libmpg123-0
  # test and demo servers, tests, benchmarks
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  # QR codes read back in the tests
  zbar-tools
  # test run environment: D-Bus session, secret service, virtual display, loopback and
  # process namespaces, the benchmarks' check for processes left behind
  dbus dbus-x11 gnome-keyring libsecret-tools xvfb xauth iproute2 util-linux procps
  fonts-dejavu-core fonts-noto-color-emoji
  # office-to-PDF conversion (one real conversion test) and TIFF/WebP checks of scanned images
  libreoffice-writer-nogui qt6-image-formats-plugins
  # encrypted PDF fixtures
  qpdf
  # HEIC photos converted to JPEG before upload (heif-convert; heif-enc makes the tests' fixture)
  libheif-examples
  # letter printing: metric twins of Helvetica, Times and Arial; PDFs read back by the tests
  fonts-urw-base35 fonts-liberation poppler-utils
  # the mail tests' IMAP server and the Fernet cross-check
  dovecot-imapd python3-cryptography
  # the sending tests' SMTP server
  python3-aiosmtpd
  # the import tests' database behind a fake docker CLI
  mariadb-server mariadb-client
  # fuzz targets (scripts/fuzz.sh)
  clang libfuzzer-14-dev
)

export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
