"""Instruction counts of the compute-bound kernels, steady on a loaded machine.

Runs each workload of bench_kernels.py in a fresh interpreter under
`valgrind --tool=callgrind`, collecting only inside the kernel's own
function (argument conversion and result building excluded), and prints the
instructions per call; with --cache it also simulates the caches and prints
the first-level and last-level data misses per call. The counts do not
depend on the machine's load, so a regression shows as a changed number.

    python bench/callgrind.py                  # every workload
    python bench/callgrind.py propagate        # some of them
    python bench/callgrind.py --cache search_dense

Workloads: propagate and apply_stdp (10k x 100 table, 200 active), search_dense
(20k SDRs of ~650 positions), search_sparse (100k SDRs of 41 positions) and
add_memory_x50 (50 SDRs of 41 positions per call, into a memory of 100k) and
predict_and_learn_x100 (100 CausalSynapses calls per counted call, on
synapses trained with 50k Zipf steps; a history of 13 one-token steps, one
actual token; _call counts the whole method call, conversion included).

The workloads are set up at full size, which under valgrind takes tens of
seconds each.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CALLS = 20


def _engine(decay=0.9):
    import numpy as np
    import bench_kernels as bk
    from orvela_engine.orvela_native_core import SpikeEngine

    rng = np.random.default_rng(17)
    rows = bk.engine_rows(rng)
    steps = [rng.choice(bk.ROWS, bk.ACTIVE, replace=False).tolist() for _ in range(CALLS)]
    engine = SpikeEngine(decay)
    engine.set_weights(rows)
    return bk, rng, engine, steps


def setup_propagate():
    bk, _, engine, steps = _engine()
    for active in steps * 3:  # settle, as the timed benchmark does
        engine.propagate(active, bk.THRESHOLD, bk.MAX_SPIKES)
    return lambda i: engine.propagate(steps[i], bk.THRESHOLD, bk.MAX_SPIKES)


def setup_apply_stdp():
    bk, rng, engine, steps = _engine()
    posts = [rng.choice(bk.TARGETS, bk.POST, replace=False).tolist() for _ in range(CALLS)]
    return lambda i: engine.apply_stdp(steps[i], posts[i], bk.LR)


def _memory(entries, density):
    import numpy as np
    import bench_kernels as bk

    rng = np.random.default_rng(5)
    sdrs = bk.stored_sdrs(entries, density, 11)
    return bk, bk.filled_memory(sdrs), bk.moved_queries(sdrs, rng, CALLS), sdrs


def setup_search_dense():
    bk, memory, queries, _ = _memory(20_000, 0.02)
    return lambda i: memory.search(queries[i], bk.TOP_K)


def setup_search_sparse():
    bk, memory, queries, _ = _memory(100_000, 0.00125)
    return lambda i: memory.search(queries[i], bk.TOP_K)


def setup_add_memory():
    # 50 SDRs per counted call: single additions vary with the lists that
    # happen to grow.
    bk, memory, _, sdrs = _memory(100_000, 0.00125)
    fresh = bk.stored_sdrs(50 * CALLS, 0.00125, 13)

    def call(i):
        for j in range(50 * i, 50 * i + 50):
            memory.add_memory(j, fresh[j])
    return call


def setup_predict_and_learn():
    # 100 calls per counted call: a single one costs more or less as it
    # learns or not.
    import bench_kernels as bk

    synapses, corpus = bk.causal_trained()
    calls = bk.causal_calls(corpus, bk.CAUSAL_TRAIN + 1, 100 * CALLS)

    def call(i):
        for history, actual in calls[100 * i:100 * i + 100]:
            synapses.predict_and_learn(history, actual, bk.CAUSAL_LR, bk.CAUSAL_THRESHOLD)
    return call


# name -> (setup, function whose run is counted). A kernel is named with the
# parenthesis of its parameter list: the binding's entry, whose name holds the
# kernel's as a template argument, would match a bare name too, and the nested
# match would switch counting off inside the kernel.
WORKLOADS = {
    "propagate": (setup_propagate, "*spiking::SpikeEngine::propagate(*"),
    "apply_stdp": (setup_apply_stdp, "*spiking::SpikeEngine::apply_stdp(*"),
    "search_dense": (setup_search_dense, "*sdr::ScalableSDRMemory::search(*"),
    "search_sparse": (setup_search_sparse, "*sdr::ScalableSDRMemory::search(*"),
    "add_memory_x50": (setup_add_memory, "*sdr::ScalableSDRMemory::add_memory(*"),
    # The kernel alone, then the whole call: argument conversion, kernel, result.
    "predict_and_learn_x100": (setup_predict_and_learn, "*synapses::CausalSynapses::predict_and_learn(*"),
    "predict_and_learn_x100_call": (setup_predict_and_learn,
                                    "_object* orvela::binding::method_entry<&orvela::synapses::CausalSynapses"
                                    "::predict_and_learn>(*"),
}


def drive(name: str) -> None:
    """The program run under valgrind: set up, then CALLS kernel calls."""
    sys.path.insert(0, HERE)
    call = WORKLOADS[name][0]()
    zlib.crc32(b"")  # --zero-before: forget what the set-up counted
    for i in range(CALLS):
        call(i)


def count(name: str, cache: bool) -> dict[str, float]:
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--collect-atstart=no",
               f"--toggle-collect={WORKLOADS[name][1]}", "--zero-before=crc32"]
        if cache:
            cmd.append("--cache-sim=yes")
        cmd += [sys.executable, os.path.abspath(__file__), "--driver", name]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        events, totals = [], []
        with open(out) as f:
            for line in f:
                if line.startswith("events:"):
                    events = line.split()[1:]
                elif line.startswith(("totals:", "summary:")):
                    totals = [int(v) for v in line.split()[1:]]
    return {e: v / CALLS for e, v in zip(events, totals)}


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("names", nargs="*", help=f"workloads (default all: {', '.join(WORKLOADS)})")
    parser.add_argument("--cache", action="store_true", help="simulate caches too (slower)")
    parser.add_argument("--driver", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.driver:
        drive(args.driver)
        return 0
    for name in args.names or list(WORKLOADS):
        if name not in WORKLOADS:
            parser.error(f"unknown workload {name!r}")
        per_call = count(name, args.cache)
        shown = ", ".join(f"{e} {v:,.0f}" for e, v in per_call.items())
        print(f"{name:<16} per call: {shown}", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
