#!/usr/bin/env python3
"""clang's parser over the units scripts/fuzz.sh compiles with clang.

GCC accepts some code that clang refuses (a lambda capturing a structured
binding, for one), and nothing else in the suite is compiled with clang, so
such a change would only show when someone next runs the fuzz targets. The
fuzz programs are built from the subsystem libraries, the fixture libraries
the targets take their seeds from and fuzz/*.cpp: the units the replay test
test_fuzz_replay is built from, but for the generated ones and the assembly
library. Each of them is checked here with
`clang++ -fsyntax-only` and GCC's own flags for it (no code generated, so a
unit costs about its parse).

    clang_syntax.py <build dir> [target]   (default target: test_fuzz_replay)

Exit status 0 when clang accepts every unit, 1 with clang's errors, 77 when
clang++ is not installed.

A unit clang accepted is not parsed again while its command, clang and every
file GCC read for it (ninja's dependency log) stay byte for byte the same:
the results are kept in <build dir>/clang_syntax_cache.json. So a rebuild
after one changed source re-checks only the units that read it.
"""

import concurrent.futures
import hashlib
import json
import resource
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

# GCC's flags that clang does not take; harmless to leave out for a parse.
GCC_ONLY = ("-fno-fat-lto-objects", "-Winvalid-pch", "-fconcepts-diagnostics-depth")
# Flags with a value that write files or name outputs.
DROP_WITH_VALUE = ("-o", "-MF", "-MT", "-MQ")
DROP = ("-MD", "-MMD", "-c")


def clang_command(entry, clang, pch_copies, scratch):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    # A launcher (env …, ccache) may stand before the compiler.
    for i, a in enumerate(args):
        if os.path.basename(a) in ("c++", "g++", "gcc", "cc") or os.path.basename(a).startswith(("g++-", "gcc-")):
            args = args[i + 1:]
            break
    else:
        raise SystemExit("no compiler in: " + " ".join(args[:5]))
    out = [clang, "-fsyntax-only", "-w", "-Qunused-arguments"]
    skip = False
    for i, a in enumerate(args):
        if skip:
            skip = False
            continue
        if a in DROP_WITH_VALUE:
            skip = True
            continue
        if a in DROP or a.startswith(GCC_ONLY):
            continue
        if a.endswith("cmake_pch.hxx") and i > 0 and args[i - 1] == "-include":
            # GCC's precompiled header beside it would be taken by clang: the
            # same header under another name is read as text instead.
            if a not in pch_copies:
                copy = os.path.join(scratch, "pch%d.hxx" % len(pch_copies))
                shutil.copyfile(a, copy)
                pch_copies[a] = copy
            a = pch_copies[a]
        out.append(a)
    return out


def recorded_deps(build):
    """Every output's inputs as GCC reported them, from ninja's deps log."""
    text = subprocess.run(["ninja", "-C", build, "-t", "deps"], check=True,
                          capture_output=True, text=True).stdout
    deps, current = {}, None
    for line in text.splitlines():
        if not line.strip():
            current = None
        elif not line.startswith(" "):
            output, _, state = line.partition(": #deps")
            current = None
            if "(VALID)" in state:
                current = deps.setdefault(os.path.normpath(os.path.join(build, output)), [])
        elif current is not None:
            current.append(os.path.normpath(os.path.join(build, line.strip())))
    return deps


class Keys:
    """A unit's key: clang, its command and the bytes of each file it reads."""

    def __init__(self, clang):
        self.files = {}
        self.clang = subprocess.run([clang, "--version"], capture_output=True, text=True).stdout

    def file(self, path):
        if path not in self.files:
            try:
                with open(path, "rb") as f:
                    self.files[path] = hashlib.blake2b(f.read(), digest_size=16).hexdigest()
            except OSError:
                self.files[path] = "missing"
        return self.files[path]

    def unit(self, cmd, directory, inputs):
        h = hashlib.blake2b(digest_size=16)
        h.update(self.clang.encode())
        h.update("\0".join(cmd).encode())
        h.update(directory.encode())
        for path in inputs:
            h.update(path.encode())
            h.update(self.file(path).encode())
        return h.hexdigest()


def save_accepted(path, accepted):
    # Written whole and then renamed, so a run cut off leaves the old file.
    with tempfile.NamedTemporaryFile("w", dir=os.path.dirname(path), delete=False) as f:
        json.dump(accepted, f)
    os.replace(f.name, path)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = os.path.abspath(sys.argv[1])
    target = sys.argv[2] if len(sys.argv) > 2 else "test_fuzz_replay"
    clang = shutil.which(os.environ.get("QUENDAL_CLANGXX", "clang++"))
    if not clang:
        print("clang++ fehlt: Prüfung übersprungen (Debian: clang)")
        return 77
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    by_output = {}
    for e in entries:
        output = e.get("output")
        if output is None:
            args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
            output = args[args.index("-o") + 1] if "-o" in args else None
        if output:
            by_output[os.path.normpath(os.path.join(e["directory"], output))] = e
    inputs = subprocess.run(["ninja", "-C", build, "-t", "inputs", target], check=True,
                            capture_output=True, text=True).stdout.split()
    units = []
    for path in inputs:
        full = os.path.normpath(os.path.join(build, path))
        # Left out: what moc and rcc generate (the headers behind it are
        # parsed with their sources), the assembly library and the replay
        # test's own file, which no fuzz program is built from.
        if full not in by_output or "_autogen/" in path or "/quendal_app.dir/" in path \
                or path.endswith("test_fuzz_replay.cpp.o"):
            continue
        units.append((full, by_output[full]))
    if not units:
        print("keine Übersetzungseinheiten für", target)
        return 1
    jobs = int(os.environ.get("QUENDAL_CLANG_SYNTAX_JOBS", "1"))
    started = time.monotonic()
    failed = []
    cache_path = os.path.join(build, "clang_syntax_cache.json")
    try:
        with open(cache_path) as f:
            accepted = json.load(f)
    except (OSError, ValueError):
        accepted = {}
    deps = recorded_deps(build)
    keys = Keys(clang)
    with tempfile.TemporaryDirectory() as scratch:
        pch_copies = {}
        commands, keys_of, kept = [], {}, 0
        for output, u in units:
            cmd = clang_command(u, clang, pch_copies, scratch)
            inputs = deps.get(output)
            if inputs:
                # The text copy of the precompiled header is named after the
                # scratch folder; the header itself is among the inputs.
                stable = ["pch" if a.startswith(scratch) else a for a in cmd]
                keys_of[output] = keys.unit(stable, u["directory"], inputs)
                if accepted.get(output) == keys_of[output]:
                    kept += 1
                    continue
            commands.append((output, u, cmd))

        def check(item):
            output, unit, cmd = item
            begin = time.monotonic()
            r = subprocess.run(cmd, cwd=unit["directory"], capture_output=True, text=True)
            if os.environ.get("QUENDAL_CLANG_SYNTAX_TIMES"):
                print("%6.1f s  %s" % (time.monotonic() - begin, os.path.relpath(unit["file"], build)), flush=True)
            return output, unit, r

        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            for output, unit, r in pool.map(check, commands):
                if r.returncode != 0:
                    failed.append(unit["file"])
                    accepted.pop(output, None)
                    sys.stdout.write(r.stdout + r.stderr)
                elif output in keys_of:
                    accepted[output] = keys_of[output]
                    # Kept after each unit: a run cut off by its time-out
                    # leaves what it checked, and the next run goes on from there.
                    save_accepted(cache_path, accepted)
    save_accepted(cache_path, accepted)
    cpu = resource.getrusage(resource.RUSAGE_CHILDREN)
    print("%d Einheiten (%d unverändert seit der letzten Prüfung) in %.1f s (%.1f s Rechenzeit), "
          "%d von clang abgelehnt"
          % (len(units), kept, time.monotonic() - started, cpu.ru_utime + cpu.ru_stime, len(failed)))
    for f in failed:
        print("  abgelehnt:", f)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
