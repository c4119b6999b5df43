#!/usr/bin/env bash
# Runs every fuzz target from its seed corpus in fuzz/corpus/<target>/.
#
#   fuzz/run.sh                          CI smoke: 20000 executions per target
#   fuzz/run.sh 1000000                  a longer run
#   fuzz/run.sh -1 -max_total_time=600   ten minutes per target
# Extra arguments go to libFuzzer. Environment: TARGETS (space-separated
# subset). Targets are built first (incrementally) by fuzz/build.sh. Inputs
# that find new coverage go to a scratch directory, so the committed corpus
# never changes; a crashing input is saved as build/fuzz/artifacts/<target>-*.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-20000}
shift $(( $# > 0 ? 1 : 0 ))
targets=(${TARGETS:-seeded_generator sdr_memory spike_engine causal_synapses reward_stdp router direct_synapses})

"$root/fuzz/build.sh" "${targets[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$root/build/fuzz/artifacts"

status=0
for t in "${targets[@]}"; do
    mkdir -p "$scratch/$t"
    log="$scratch/$t.log"
    start=$SECONDS
    if "$root/build/fuzz/$t" -runs="$runs" -print_final_stats=1 -print_funcs=0 \
        -artifact_prefix="$root/build/fuzz/artifacts/$t-" "$@" \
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
