#!/usr/bin/env bash
# Builds every fuzz target with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into build/fuzz/.
#
#   fuzz/build.sh [target...]      (default: every fuzz/<target>.cpp)
# Environment: CXX (default clang++), JOBS (parallel compiles, default 2).
# The kernel sources are the `kernel_sources` of meson.build, compiled with
# coverage instrumentation into one archive that every target links.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/fuzz"
CXX=${CXX:-clang++}
JOBS=${JOBS:-2}

flags=(-std=c++20 -O1 -g -fno-sanitize-recover=undefined -ffp-contract=off
       -I "$root/src/orvela_engine" -I "$root/tests/support")

if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for f in "$root"/fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
for t in "${targets[@]}"; do
    [ -f "$root/fuzz/$t.cpp" ] || { echo "unknown fuzz target: $t" >&2; exit 2; }
done

mapfile -t kernels < <(sed -n "/^kernel_sources = files(/,/^)/s/^ *'\(src\/[^']*\.cpp\)',*$/\1/p" "$root/meson.build")
[ "${#kernels[@]}" -gt 0 ] || { echo "no kernel_sources found in meson.build" >&2; exit 2; }

mkdir -p "$out/obj"

# Runs at most JOBS commands at once; wait_all fails if any of them failed.
pids=()
run_limited() {
    if [ "${#pids[@]}" -ge "$JOBS" ]; then
        wait "${pids[0]}"
        pids=("${pids[@]:1}")
    fi
    "$@" &
    pids+=($!)
}
wait_all() {
    for pid in "${pids[@]}"; do wait "$pid"; done
    pids=()
}

# A kernel object is rebuilt when any kernel source or header is newer.
kernel_dirs=("$root"/src/orvela_engine/{common,sdr,spiking,synapses,routing})
objects=()
for src in "${kernels[@]}"; do
    obj="$out/obj/$(basename "$src" .cpp).o"
    objects+=("$obj")
    if [ ! -f "$obj" ] || [ -n "$(find "${kernel_dirs[@]}" -name '*.[ch]pp' -newer "$obj" -print -quit)" ]; then
        run_limited "$CXX" "${flags[@]}" -fsanitize=fuzzer-no-link,address,undefined \
            -c "$root/$src" -o "$obj"
    fi
done
wait_all
archive="$out/libkernels.a"
for obj in "${objects[@]}"; do
    if [ ! "$archive" -nt "$obj" ]; then
        rm -f "$archive"
        ar rcs "$archive" "${objects[@]}"
        break
    fi
done

# A target is relinked when it is older than its source, the shared fuzz
# headers or the kernel archive.
for t in "${targets[@]}"; do
    stale=0
    for input in "$root/fuzz/$t.cpp" "$root"/fuzz/*.hpp "$archive"; do
        [ "$out/$t" -nt "$input" ] || stale=1
    done
    if [ "$stale" = 1 ]; then
        run_limited "$CXX" "${flags[@]}" -fsanitize=fuzzer,address,undefined \
            "$root/fuzz/$t.cpp" "$archive" -o "$out/$t"
    fi
done
wait_all
echo "fuzz targets in $out: ${targets[*]}"
