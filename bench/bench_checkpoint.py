"""Checkpoints of large states: size per entry, dumps + loads against
rebuilding the same state through public methods, and the peak memory of a
save.

    python bench/bench_checkpoint.py            # the full sizes (about 3 GiB of memory, a few minutes)
    ORVELA_BENCH_SCALE=0.1 python bench/bench_checkpoint.py   # a tenth of every size

Workloads: a SpikeEngine of 10k rows x 1000 weights (rebuilt with
set_weights(get_weights())), a ScalableSDRMemory of 1M SDRs of 20 bits
(rebuilt by add_memory from the SDRs kept in Python) and a CausalSynapses of
10M synapses (no public method reads or writes its tables; its peer replays
the predict_and_learn calls that built it, the only public route).
"""

from __future__ import annotations

import gc
import os
import pathlib
import random
import sys
import time
import tracemalloc

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from harness import compare  # noqa: E402

import orvela_engine as oe  # noqa: E402
from orvela_engine import orvela_native_core as core  # noqa: E402

SCALE = float(os.environ.get("ORVELA_BENCH_SCALE", "1"))


def scaled(n: int) -> int:
    return max(int(n * SCALE), 1)


def round_trip(obj: object) -> object:
    return oe.loads(oe.dumps(obj))


def vm_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def save_peak(obj: object) -> tuple[int, int, int]:
    """(record bytes, traced peak of dumps, growth of peak RSS during dumps) in bytes.

    The traced peak covers every allocation through Python's allocators (the
    bytes object is one); the RSS peak, reset first through
    /proc/self/clear_refs, also covers native allocations.
    """
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the current RSS
        rss_reset = True
    except OSError:
        rss_reset = False
    before = vm_kib("VmRSS")
    tracemalloc.start()
    data = oe.dumps(obj)
    _, traced = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    rss_growth = (vm_kib("VmHWM") - before) * 1024 if rss_reset else -1
    return len(data), traced, rss_growth


def report(title: str, obj: object, entries: int, unit: str) -> None:
    size, traced, rss = save_peak(obj)
    started = time.perf_counter()
    data = oe.dumps(obj)
    dumped = time.perf_counter() - started
    started = time.perf_counter()
    oe.loads(data)
    loaded = time.perf_counter() - started
    print(f"\n{title}: {size:,} bytes, {size / entries:.2f} bytes per {unit}; "
          f"dumps {size / dumped / 2**20:,.0f} MiB/s, loads {size / loaded / 2**20:,.0f} MiB/s")
    print(f"  peak memory of a save: traced {traced:,} bytes (output + {traced - size:,}), "
          + (f"growth of peak resident memory {rss:,} bytes" if rss >= 0 else "resident peak unavailable"))


def spike_engine() -> None:
    rows, per_row = scaled(10_000), 1000
    rng = random.Random(1)
    table = [dict(zip(rng.sample(range(20_000), per_row), (rng.random() for _ in range(per_row))))
             for _ in range(rows)]
    engine = core.SpikeEngine(0.9)
    engine.set_weights(table)
    del table
    engine.propagate(list(range(0, rows, 97)), 0.5, 100)  # some potentials too
    report(f"SpikeEngine {rows:,} x {per_row} weights", engine, rows * per_row, "weight")

    def rebuild() -> None:
        core.SpikeEngine(0.9).set_weights(engine.get_weights())

    compare(f"SpikeEngine {rows:,} x {per_row}: dumps + loads vs set_weights(get_weights())",
            {"module": lambda: round_trip(engine), "set_weights(get_weights())": rebuild},
            rounds=3, targets={"set_weights(get_weights())": ("speedup", 10.0)})


def sdr_memory() -> None:
    count, bits = scaled(1_000_000), 20
    rng = random.Random(2)
    sdrs = [rng.sample(range(4096), bits) for _ in range(count)]
    memory = core.ScalableSDRMemory(0.1)
    for ident, sdr in enumerate(sdrs):
        memory.add_memory(ident, sdr)
    report(f"ScalableSDRMemory of {count:,} SDRs of {bits} bits", memory, count * bits, "SDR position")

    def rebuild() -> None:
        fresh = core.ScalableSDRMemory(0.1)
        add = fresh.add_memory
        for ident, sdr in enumerate(sdrs):
            add(ident, sdr)

    compare(f"ScalableSDRMemory of {count:,} SDRs: dumps + loads vs add_memory of every SDR",
            {"module": lambda: round_trip(memory), "add_memory each": rebuild},
            rounds=3, targets={"add_memory each": ("speedup", 10.0)})


def causal_synapses() -> None:
    pre_tokens, posts, chunk = scaled(10_000), 1000, 100
    actual = list(range(100_000, 100_000 + posts))
    calls = [([list(range(start, min(start + chunk, pre_tokens)))], actual)
             for start in range(0, pre_tokens, chunk)]

    def train() -> core.CausalSynapses:
        synapses = core.CausalSynapses(2)
        for history, nxt in calls:  # nothing is predicted at threshold inf: every pre -> post is learned
            synapses.predict_and_learn(history, nxt, 0.5, float("inf"))
        return synapses

    synapses = train()
    report(f"CausalSynapses of {pre_tokens * posts:,} synapses", synapses, pre_tokens * posts, "synapse")
    compare(f"CausalSynapses of {pre_tokens * posts:,} synapses: dumps + loads vs replaying its training",
            {"module": lambda: round_trip(synapses), "replay predict_and_learn": train}, rounds=3)


def main() -> None:
    spike_engine()
    gc.collect()
    sdr_memory()
    gc.collect()
    causal_synapses()


if __name__ == "__main__":
    main()
