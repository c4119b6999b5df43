"""Native memory per stored entry, for each class.

Two figures per workload, both divided by the number of entries the instance
holds at the end:
- retained: growth of the C heap (glibc's mallinfo2) that the filled instance
  keeps, measured in this process;
- peak: growth of the resident set's high-water mark while the instance is
  filled, in a fresh interpreter, so that transient memory (a table rehashed
  into a new one, a row moved to a larger block, freed blocks the allocator
  keeps) counts too. Page granularity makes it coarse for small workloads.
Inputs are prepared before either measurement starts. Entries are counted
from the filled instance where Python can read it (CausalSynapses, through
one-token potentials) and by replaying the workload in Python elsewhere.

Run: python bench/bench_memory.py
"""

from __future__ import annotations

import ctypes
import gc
import os
import random
import subprocess
import sys
from typing import Callable

from orvela_engine import orvela_native_core as core

TARGET = 32.0  # bytes per (index -> float) entry

# A workload prepares its inputs and returns (fill, count): fill() builds the
# instance from them, count(instance) gives the number of stored entries.
Workload = Callable[[], tuple[Callable[[], object], Callable[[object], int]]]


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                 "uordblks", "fordblks", "keepcost")]


_libc = ctypes.CDLL("libc.so.6")
_libc.mallinfo2.restype = _MallInfo2


def heap_bytes() -> int:
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


# --- workloads ------------------------------------------------------------------

def spike_engine():
    rng = random.Random(1)
    rows = [{rng.randrange(10_000): 0.5 for _ in range(100)} for _ in range(10_000)]

    def fill():
        e = core.SpikeEngine()
        e.set_weights(rows)
        return e
    return fill, lambda e: sum(len(r) for r in rows)


def router():
    rng = random.Random(2)
    rows = [{e: 0.5 for e in rng.sample(range(64), 40)} for _ in range(1024)]

    def fill():
        r = core.SpikeWTARouter(1024, 64, 2)
        r.set_weights(rows)
        return r
    return fill, lambda r: 1024 * 40


def sdr_memory():
    rng = random.Random(3)
    sdrs = [rng.sample(range(32768), 656) for _ in range(2000)]

    def fill():
        m = core.ScalableSDRMemory()
        for i, s in enumerate(sdrs):
            m.add_memory(i, s)
        return m
    return fill, lambda m: 2000 * 656


def causal_synapse_count(syn, max_delay: int, histories) -> int:
    """Stored synapses, read back through one-token potentials per (delay, pre)."""
    count = 0
    for d in range(max_delay + 1):
        pres = {p for h in histories if d < len(h) for p in h[d]}
        for p in pres:
            count += len(syn.calculate_potentials([[]] * d + [[p]]))
    return count


def causal_random():
    rng = random.Random(4)
    history = [[[rng.randrange(4096)] for _ in range(13)] for _ in range(20_000)]
    nexts = [rng.randrange(4096) for _ in range(20_000)]

    def fill():
        c = core.CausalSynapses(12)
        for h, t in zip(history, nexts):
            c.train_step(h, t, 0.5)
        return c
    return fill, lambda c: causal_synapse_count(c, 12, history)


def causal_zipf(method: str):
    def workload():
        # The learning benchmark's episode: 12-delay histories of 2 Zipf tokens per step.
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from bench_synapses import DELAYS, histories
        steps = histories()
        max_delay = DELAYS - 1

        def fill():
            c = core.CausalSynapses(max_delay)
            if method == "train_step":
                for history, nxt in steps:
                    c.train_step(history, nxt[0], 0.5)
            else:
                for history, nxt in steps:
                    c.predict_and_learn(history, nxt, 0.5, 0.5)
            return c
        return fill, lambda c: causal_synapse_count(c, max_delay, [h for h, _ in steps])
    return workload


def lif():
    batches = [list(range(start, start + 2000)) for start in range(0, 100_000, 2000)]

    def fill():
        n = core.LIFNetwork(0.9, 2.0)
        for batch in batches:
            n.forward(batch)
        return n
    return fill, lambda n: 100_000


def reward_all_live():
    rng = random.Random(6)
    steps = [(rng.sample(range(1024), 20), rng.sample(range(256), 8)) for _ in range(200)]

    def fill():
        r = core.RewardModulatedSTDP(1024, 0.99)
        for pre, post in steps:
            r.update_trace(pre, post)
        r.apply_reward(1.0, 0.1)
        return r
    # decay 0.99 keeps every trace for 200 steps: each pair has a trace and a weight
    return fill, lambda r: len({(p, q) for pre, post in steps for p in pre for q in post})


def reward_long_run():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from bench_synapses import STDP_INPUTS, stdp_steps
    steps = stdp_steps()

    def fill():
        r = core.RewardModulatedSTDP(STDP_INPUTS, 0.8)
        for pre, post, reward in steps:
            r.update_trace(pre, post)
            r.apply_reward(reward, 0.01)
        return r
    # A reward follows every update, so every pair ever co-active has a weight;
    # the few live traces sit beside their weights.
    return fill, lambda r: len({(p, q) for pre, post, _ in steps for p in pre for q in post})


WORKLOADS: list[tuple[str, Workload]] = [
    ("SpikeEngine synapse (10k rows x 100)", spike_engine),
    ("SpikeWTARouter weight (1024 lines x 40 of 64 experts)", router),
    ("ScalableSDRMemory stored position (2000 SDRs x 656)", sdr_memory),
    ("CausalSynapses synapse (20k random steps, 13 delays, vocabulary 4096)", causal_random),
    ("CausalSynapses synapse (50k Zipf train_steps, 12 delays x 2 spikes)", causal_zipf("train_step")),
    ("CausalSynapses synapse (50k Zipf predict_and_learn, 12 delays x 2)", causal_zipf("predict")),
    ("LIFNetwork neuron (100k neurons)", lif),
    ("RewardModulatedSTDP synapse with trace and weight (200 steps, decay 0.99)", reward_all_live),
    ("RewardModulatedSTDP synapse (20k steps + rewards, decay 0.8, 1024 x 256)", reward_long_run),
]


def retained(workload: Workload) -> tuple[float, int]:
    fill, count = workload()
    gc.collect()
    before = heap_bytes()
    instance = fill()
    grown = heap_bytes() - before
    return grown, count(instance)


def peak_in_child(index: int) -> float:
    """Peak resident-set growth in bytes while a fresh interpreter fills workload `index`."""
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--peak", str(index)],
                         check=True, capture_output=True, text=True)
    return float(out.stdout.split()[-1])


def child_peak(index: int) -> None:
    fill, _ = WORKLOADS[index][1]()
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # reset the high-water mark to the current resident set
    before = status_kib("VmRSS")
    instance = fill()
    print((status_kib("VmHWM") - before) * 1024)
    del instance


def main() -> None:
    print("native memory per stored entry: retained heap (this process) and peak resident-set "
          f"growth while filling (fresh process); target <= {TARGET:.0f} B per (index -> float) entry")
    print(f"  {'workload':<74} {'retained':>9} {'peak':>9}")
    for index, (label, workload) in enumerate(WORKLOADS):
        grown, entries = retained(workload)
        peak = peak_in_child(index)
        per_entry = grown / entries
        verdict = "met" if per_entry <= TARGET else "NOT met"
        print(f"  {label:<74} {per_entry:7.1f} B {peak / entries:7.1f} B  "
              f"({entries:,} entries; retained <= {TARGET:.0f}: {verdict})")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--peak":
        child_peak(int(sys.argv[2]))
    else:
        main()
