#include "fake_programs.h"

// Fake programs: each logs its arguments (one per line, then "--") to
// $FAKE_LOG and behaves as its mode says.
const char* const kSofficeOk = R"(#!/bin/sh
for a in "$@"; do echo "$a" >> "$FAKE_LOG"; done; echo -- >> "$FAKE_LOG"
out=""; prev=""; input=""
for a in "$@"; do
  [ "$prev" = "--outdir" ] && out="$a"
  prev="$a"; input="$a"
done
mkdir -p "$out"
{ printf '%%PDF-1.4 soffice '; cat "$input"; } > "$out/input.pdf"
)";
const char* const kSofficeFail = R"(#!/bin/sh
echo soffice-fail >> "$FAKE_LOG"; exit 3
)";
const char* const kSofficeNoOutput = R"(#!/bin/sh
echo soffice-silent >> "$FAKE_LOG"; exit 0
)";
// Leaves a child in its process group, the way soffice.bin outlives oosplash.
const char* const kSofficeHang = R"(#!/bin/sh
sleep 60 &
echo $! > "$FAKE_CHILD"
echo soffice-hang >> "$FAKE_LOG"
wait
)";
const char* const kUnoconvOk = R"(#!/bin/sh
if [ "$1" = "--version" ]; then echo "unoconv 0.9"; exit 0; fi
for a in "$@"; do echo "$a" >> "$FAKE_LOG"; done; echo -- >> "$FAKE_LOG"
out="$4"; input="$5"
{ printf '%%PDF-1.4 unoconv '; cat "$input"; } > "$out"
)";
const char* const kUnoconvNoVersion = R"(#!/bin/sh
echo unoconv-called >> "$FAKE_LOG"; exit 1
)";

