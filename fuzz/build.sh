#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into build/fuzz/: meson.build declares them
# (-Dfuzz=true), with the same kernel sources as the extension.
#
#   fuzz/build.sh [target...]      (default: every target)
# Environment: CXX (default clang++, read when build/fuzz is first set up),
# MESON (default meson), JOBS (parallel compiles, default 2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/fuzz"
MESON=${MESON:-meson}
JOBS=${JOBS:-2}

if [ ! -f "$out/build.ninja" ]; then
    mkdir -p "$root/build"
    if ! CXX=${CXX:-clang++} "$MESON" setup "$out" "$root" -Dfuzz=true -Dextension=false \
            -Dnative_tests=false -Dbuildtype=debugoptimized >"$root/build/fuzz-setup.log" 2>&1; then
        tail -n 30 "$root/build/fuzz-setup.log" >&2
        rm -rf "$out"
        exit 1
    fi
fi
"$MESON" compile -C "$out" -j "$JOBS" "$@" >/dev/null || "$MESON" compile -C "$out" -j 1 "$@"
echo "fuzz targets built in $out"
