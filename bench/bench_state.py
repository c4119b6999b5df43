"""State as named arrays: the bulk routes against the public calls they replace.

    python bench/bench_state.py                     # full sizes (about 2 GiB of memory, a minute or two)
    ORVELA_BENCH_SCALE=0.1 python bench/bench_state.py   # a tenth of every size

Rows (ratios of medians in one run, see harness.py):
- CausalSynapses of 10M synapses (10k pre tokens x 1000 posts): from_state_dict
  and loads against replaying the predict_and_learn calls that built it
  (target: at least 5x faster);
- SpikeEngine of 10k rows x 100 weights: state_dict against get_weights()
  (target: at least 10x faster);
- what dumps costs against state_dict on both (dumps sorts every sparse
  table by key, as state_dict does, and adds the record's checksum).
Memory per entry: the bytes of the state dict, and the growth of peak
resident memory while from_state_dict / loads build the instance.
"""

from __future__ import annotations

import gc
import os
import pathlib
import random
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from harness import compare  # noqa: E402

import orvela_engine as oe  # noqa: E402
from orvela_engine import arrays  # noqa: E402
from orvela_engine import orvela_native_core as core  # noqa: E402

SCALE = float(os.environ.get("ORVELA_BENCH_SCALE", "1"))


def scaled(n: int) -> int:
    return max(int(n * SCALE), 1)


def vm_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def peak_growth(build) -> int:
    """Growth of peak resident memory (bytes) while `build()` runs, the result kept."""
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the current RSS
    except OSError:
        return -1
    before = vm_kib("VmRSS")
    kept = build()
    growth = (vm_kib("VmHWM") - before) * 1024
    del kept
    return growth


def memory_rows(title: str, obj: object, entries: int, unit: str) -> None:
    state = arrays.state_dict(obj)
    record = oe.dumps(obj)
    dict_bytes = sum(v.nbytes for v in state.values())
    built = peak_growth(lambda: arrays.from_state_dict(type(obj), state))
    loaded = peak_growth(lambda: oe.loads(record))
    print(f"\n{title}: state dict {dict_bytes / entries:.2f} bytes per {unit}, record {len(record) / entries:.2f};"
          f" peak memory growth per {unit}: from_state_dict {built / entries:.1f} bytes,"
          f" loads {loaded / entries:.1f} bytes")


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
    state = arrays.state_dict(synapses)
    record = oe.dumps(synapses)
    n = pre_tokens * posts
    memory_rows(f"CausalSynapses of {n:,} synapses", synapses, n, "synapse")
    compare(f"CausalSynapses of {n:,} synapses: rebuilt from its state vs replaying its training",
            {"module": lambda: arrays.from_state_dict(core.CausalSynapses, state),
             "loads": lambda: oe.loads(record),
             "replay predict_and_learn": train},
            rounds=3, targets={"replay predict_and_learn": ("speedup", 5.0)})
    compare(f"CausalSynapses of {n:,} synapses: state_dict vs dumps",
            {"module": lambda: arrays.state_dict(synapses), "dumps": lambda: oe.dumps(synapses)}, rounds=3)


def spike_engine() -> None:
    rows, per_row = scaled(10_000), 100
    rng = random.Random(1)
    table = [dict(zip(rng.sample(range(20_000), per_row), (rng.random() for _ in range(per_row))))
             for _ in range(rows)]
    engine = core.SpikeEngine(0.9)
    engine.set_weights(table)
    del table
    engine.propagate(list(range(0, rows, 97)), 0.5, 100)  # some potentials too
    memory_rows(f"SpikeEngine {rows:,} x {per_row} weights", engine, rows * per_row, "weight")
    compare(f"SpikeEngine {rows:,} x {per_row}: state_dict vs get_weights()",
            {"module": lambda: arrays.state_dict(engine), "get_weights()": engine.get_weights,
             "dumps": lambda: oe.dumps(engine)},
            rounds=5, targets={"get_weights()": ("speedup", 10.0)})


def main() -> None:
    causal_synapses()
    gc.collect()
    spike_engine()


if __name__ == "__main__":
    main()
