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
resident memory while from_state_dict / loads build the instance; and the
peak memory of loads per record byte for records crafted to be the worst
case of each class (docs/checkpoint-format.md lists these factors).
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


def compare_builds(title: str, candidates: dict, rounds: int = 5, target: tuple[str, float] | None = None) -> None:
    """harness.compare for calls that build an instance: each result is
    dropped after its time is taken, so the times are those of building
    alone (freeing 10M synapses takes a good part of a build's time)."""
    import statistics
    import time

    samples: dict[str, list[float]] = {name: [] for name in candidates}
    for fn in candidates.values():
        fn()
    gc.disable()
    try:
        for _ in range(rounds):
            for name, fn in candidates.items():
                start = time.perf_counter()
                built = fn()
                samples[name].append(time.perf_counter() - start)
                del built
    finally:
        gc.enable()
    medians = {name: statistics.median(v) for name, v in samples.items()}
    base = medians["module"]
    print(f"\n{title}")
    for name, med in medians.items():
        if name == "module":
            print(f"  {name:<28} 1.00 (baseline, {base * 1000:.0f} ms)")
            continue
        line = f"  {name:<28} module is {med / base:7.2f}x faster  (module/{name} = {base / med:.3f})"
        if target and target[0] == name:
            line += f"   target speedup >= {target[1]}: {'met' if med / base >= target[1] else 'NOT met'}"
        print(line)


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
    compare_builds(f"CausalSynapses of {n:,} synapses: from_state_dict vs replaying its training",
                   {"module": lambda: arrays.from_state_dict(core.CausalSynapses, state),
                    "replay predict_and_learn": train},
                   target=("replay predict_and_learn", 5.0))
    compare_builds(f"CausalSynapses of {n:,} synapses: loads vs replaying its training",
                   {"module": lambda: oe.loads(record), "replay predict_and_learn": train},
                   target=("replay predict_and_learn", 5.0))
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


# ---------------------------------------------------------------- memory of hostile records
#
# Records crafted to take the most memory per record byte in each class (the
# layouts of docs/checkpoint-format.md), built through from_state_dict and
# dumps; the factor is the growth of peak resident memory while loads builds
# the instance in a fresh process, divided by the record's size.


def crafted_records(size: int) -> dict[str, bytes]:
    """Records of about `size` bytes."""
    import numpy as np

    def u64(values) -> np.ndarray:
        return np.asarray(values, np.uint64)

    def f32(values) -> np.ndarray:
        return np.asarray(values, np.float32)

    def record(cls, **arrays_) -> bytes:
        tag = {core.SpikeEngine: 1, core.SpikeWTARouter: 2, core.LIFNetwork: 3, core.CausalSynapses: 4,
               core.ScalableSDRMemory: 5, core.RewardModulatedSTDP: 6}[cls]
        return oe.dumps(arrays.from_state_dict(cls, {"class_tag": np.uint16(tag), **arrays_}))

    out = {}
    lines = size // 16  # each line: u32 1, u64 expert, f32 weight
    out["SpikeWTARouter (lines of one expert past the dense part)"] = record(
        core.SpikeWTARouter, num_experts=np.uint64(0), top_k=np.uint64(1), thresholds=f32([]),
        indptr=u64(np.arange(lines + 1)), indices=u64(np.full(lines, 5)), data=f32(np.full(lines, 0.5)))
    out["SpikeWTARouter (lines with one dense expert)"] = record(
        core.SpikeWTARouter, num_experts=np.uint64(64), top_k=np.uint64(1), thresholds=f32([]),
        indptr=u64(np.arange(lines + 1)), indices=u64(np.zeros(lines)), data=f32(np.full(lines, 0.5)))
    rows = size // 4
    out["SpikeEngine (empty rows)"] = record(
        core.SpikeEngine, decay_rate=np.float32(0.9), indptr=u64(np.zeros(rows + 1)), indices=u64([]),
        data=f32([]), neurons=u64([]), potentials=f32([]))
    tables = size // 8
    out["CausalSynapses (empty delay tables)"] = record(
        core.CausalSynapses, delay_indptr=u64(np.zeros(tables + 1)), pre=u64([]), post=u64([]), weight=f32([]))
    tables = size // 32  # each table: u64 1, u64 pre, u32 1, u64 post, f32 weight
    out["CausalSynapses (one pre token per delay table)"] = record(
        core.CausalSynapses, delay_indptr=u64(np.arange(tables + 1)), pre=u64(np.zeros(tables)),
        post=u64(np.zeros(tables)), weight=f32(np.zeros(tables)))
    pres = size // 24
    out["CausalSynapses (one synapse per pre token)"] = record(
        core.CausalSynapses, delay_indptr=u64([0, pres]), pre=u64(np.arange(pres)), post=u64(np.full(pres, 7)),
        weight=f32(np.full(pres, 0.5)))
    neurons = size // 12
    out["LIFNetwork (spread neurons)"] = record(
        core.LIFNetwork, decay_rate=np.float32(0.5), threshold=np.float32(1.0),
        neurons=u64(np.arange(neurons) * 7), potentials=f32(np.zeros(neurons)))
    bits = size // 20  # each bit: u64 bit, u32 2, two u32 entries
    out["ScalableSDRMemory (bits of two entries)"] = record(
        core.ScalableSDRMemory, threshold=np.float32(0.1), ids=u64([0, 1]), offsets=u64([0, bits, 2 * bits]),
        positions=u64(np.concatenate([np.arange(bits), np.arange(bits)])))
    reward_rows = size // 20  # each row: u32 1, u32 0, u64 post, f32 weight
    out["RewardModulatedSTDP (rows of one synapse)"] = record(
        core.RewardModulatedSTDP, trace_decay=np.float32(0.5), weight_indptr=u64(np.arange(reward_rows + 1)),
        weight_indices=u64(np.full(reward_rows, 3)), weight_data=f32(np.full(reward_rows, 0.5)),
        trace_indptr=u64(np.zeros(reward_rows + 1)), trace_indices=u64([]), trace_data=f32([]))
    return out


_MEASURE = """
import sys
sys.path.insert(0, sys.argv[2])
import bench_state, orvela_engine as oe
data = open(sys.argv[1], "rb").read()
print(bench_state.peak_growth(lambda: oe.loads(data)))
"""


def hostile_memory() -> None:
    import subprocess
    import tempfile

    size = scaled(16 * 2**20)
    print(f"\nPeak memory of loads per record byte, crafted records of about {size / 2**20:.0f} MiB"
          " (each loaded in a fresh process):")
    here = str(pathlib.Path(__file__).resolve().parent)
    with tempfile.TemporaryDirectory() as folder:
        for title, record in crafted_records(size).items():
            path = os.path.join(folder, "record")
            with open(path, "wb") as f:
                f.write(record)
            run = subprocess.run([sys.executable, "-c", _MEASURE, path, here], capture_output=True, text=True,
                                 check=True, timeout=600)
            print(f"  {title:<48} {int(run.stdout) / len(record):5.1f}x")


def main() -> None:
    causal_synapses()
    gc.collect()
    spike_engine()
    gc.collect()
    hostile_memory()


if __name__ == "__main__":
    main()
