#!/usr/bin/env bash
# Runs every fuzz target from its seed corpus in fuzz/corpus/<target>/.
#
#   fuzz/run.sh                          CI smoke: 20000 executions per target,
#                                        at most SMOKE_SECONDS (default 40) each
#   fuzz/run.sh 1000000                  a longer run
#   fuzz/run.sh -1 -max_total_time=600   ten minutes per target
# Extra arguments go to libFuzzer. Environment: TARGETS (space-separated
# subset), MESON (default meson), PYTHON (default python3). Targets are
# built first (incrementally) by fuzz/build.sh; the list of targets is the
# build's own (`meson introspect`). Inputs that find new coverage go to a
# scratch directory, so the committed corpus never changes; a crashing input
# is saved as build/fuzz/artifacts/<target>-*.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/fuzz"
MESON=${MESON:-meson}
PYTHON=${PYTHON:-python3}
# The smoke run also stops a target after SMOKE_SECONDS: one whose every
# execution builds fresh multi-MiB tables does not reach 20000 in that time.
smoke=()
[ $# -gt 0 ] || smoke=(-max_total_time="${SMOKE_SECONDS:-40}")
runs=${1:-20000}
shift $(( $# > 0 ? 1 : 0 ))
wanted=(${TARGETS:-})

"$root/fuzz/build.sh" "${wanted[@]}"

# "name path" of every executable built from a source in fuzz/.
declare -A built=()
while read -r name path; do
    built[$name]=$path
done < <("$MESON" introspect "$out" --targets | "$PYTHON" -c '
import json, os, sys
fuzz_dir = os.path.join(sys.argv[1], "fuzz") + os.sep
for target in json.load(sys.stdin):
    sources = [s for group in target["target_sources"] for s in group.get("sources", [])]
    if target["type"] == "executable" and any(s.startswith(fuzz_dir) for s in sources):
        print(target["name"], target["filename"][0])
' "$root")
[ ${#built[@]} -gt 0 ] || { echo "no fuzz targets in $out" >&2; exit 2; }

if [ ${#wanted[@]} -gt 0 ]; then
    targets=("${wanted[@]}")
else
    mapfile -t targets < <(printf '%s\n' "${!built[@]}" | sort)
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$out/artifacts"

status=0
for t in "${targets[@]}"; do
    [ -n "${built[$t]:-}" ] || { echo "unknown fuzz target: $t" >&2; status=2; continue; }
    [ -d "$root/fuzz/corpus/$t" ] || { echo "$t: no seed corpus in fuzz/corpus/$t" >&2; status=1; continue; }
    mkdir -p "$scratch/$t"
    log="$scratch/$t.log"
    start=$SECONDS
    if "${built[$t]}" -runs="$runs" -print_final_stats=1 -print_funcs=0 \
        -artifact_prefix="$out/artifacts/$t-" "${smoke[@]}" "$@" \
        "$scratch/$t" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
        executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "$t: ok, ${executed:-?} executions in $((SECONDS - start)) s"
    else
        status=1
        echo "$t: FAILED after $((SECONDS - start)) s; the end of its log:"
        tail -n 40 "$log"
    fi
done
exit "$status"
