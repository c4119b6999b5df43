"""Compute-bound kernels against their plain-Python and numpy peers.

These calls cost their own work rather than argument conversion, so each row
also prints the kernel's limit: the memory it must touch per call and what
that costs on a machine like this one. Absolute times move with the load of
a shared machine; the ratios (interleaved runs) and the instruction counts of
`bench/callgrind.py` do not.

- SpikeEngine.propagate: 10k rows x 100 synapses (targets below 10k,
  weights U(0, 0.1)), 200 active sources per step, threshold 1.1, max 200,
  decay 0.9. Peers: dict rows with a dict of potentials; numpy ragged rows
  (flat targets and weights with row offsets) + bincount into a dense
  potential vector + a stable argsort of the candidates.
- SpikeEngine.apply_stdp: the same table, 200 pre x 20 post, lr 0.05.
- ScalableSDRMemory.search: 20k stored SDRs of ~650 positions (density
  0.02 of 32768) and of 41 positions, a query that is a stored SDR with 30%
  of its bits moved, top_k 10, against a numpy bit-major matrix (one uint8
  row per position; a search sums the query's rows). Then the memory grown
  to 100k and 1M SDRs of 41 positions: time per query and per posting.
- ScalableSDRMemory.add_memory of 41-position SDRs against a Python store
  that keeps each SDR as a set.

Run: python bench/bench_kernels.py
"""

from __future__ import annotations

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_spiking import PythonEngine as DictEngine  # noqa: E402  (dict rows and dict potentials)
from harness import compare  # noqa: E402

from orvela_engine.orvela_native_core import (  # noqa: E402
    ScalableSDRMemory,
    SpikeEngine,
    batch_tokens_to_sdr,
)

ROWS = 10_000
FANOUT = 100
TARGETS = 10_000
ACTIVE = 200
STEPS = 20
THRESHOLD = 1.1
MAX_SPIKES = 200
DECAY = 0.9
POST = 20
LR = 0.05


def engine_rows(rng):
    """Rows of distinct targets below TARGETS, 32-bit weights in U(0, 0.1)."""
    rows = []
    for _ in range(ROWS):
        t = rng.choice(TARGETS, FANOUT, replace=False).tolist()
        w = rng.uniform(0.0, 0.1, FANOUT).astype(np.float32).tolist()
        rows.append(dict(zip(t, w)))
    return rows


class RaggedEngine:
    """numpy: ragged rows (flat arrays + offsets), bincount, stable argsort."""

    def __init__(self, rows, decay):
        lengths = np.fromiter((len(r) for r in rows), dtype=np.int64, count=len(rows))
        self.offsets = np.concatenate(([0], np.cumsum(lengths)))
        self.targets = np.fromiter((t for r in rows for t in r), dtype=np.int64)
        self.weights = np.fromiter((w for r in rows for w in r.values()), dtype=np.float32)
        self.pot = np.zeros(TARGETS, dtype=np.float32)
        self.decay = np.float32(decay)

    def propagate(self, active, threshold, max_spikes):
        pot = self.pot
        pot *= self.decay
        starts, ends = self.offsets[active], self.offsets[active + 1]
        lengths = ends - starts
        # Positions of every synapse of the active rows, row after row.
        idx = np.repeat(starts - np.cumsum(lengths) + lengths, lengths) + np.arange(lengths.sum())
        pot += np.bincount(self.targets[idx], self.weights[idx], minlength=TARGETS).astype(np.float32)
        cand = np.flatnonzero(pot >= np.float32(threshold))
        fired = cand[np.argsort(-pot[cand], kind="stable")[:max_spikes]]
        pot[fired] = 0.0
        return fired


SDR_WIDTH = 32768
SDR_THRESHOLD = 0.1
TOP_K = 10
SDR_QUERIES = 20


def stored_sdrs(entries, density, seed):
    return batch_tokens_to_sdr([list(range(entries))], SDR_WIDTH, density, seed)[0]


def moved_queries(sdrs, rng, count=SDR_QUERIES):
    """Stored SDRs with 30% of their bits moved elsewhere."""
    queries = []
    for _ in range(count):
        base = sdrs[int(rng.integers(len(sdrs)))]
        kept = [p for p in base if rng.random() >= 0.3]
        queries.append(kept + rng.integers(0, SDR_WIDTH, len(base) - len(kept)).tolist())
    return queries


class BitMajorMemory:
    """numpy: one uint8 row per position, a column per entry."""

    def __init__(self, sdrs):
        self.rows = np.zeros((SDR_WIDTH, len(sdrs)), dtype=np.uint8)
        for e, sdr in enumerate(sdrs):
            self.rows[sdr, e] = 1
        self.threshold = np.float32(SDR_THRESHOLD)

    def search(self, query, top_k):
        q = np.unique(np.asarray(query, dtype=np.int64))
        shared = self.rows[q].sum(axis=0, dtype=np.int32)
        scores = shared.astype(np.float32) / np.float32(q.size)
        hits = np.flatnonzero(scores >= self.threshold)
        best = hits[np.argsort(-scores[hits], kind="stable")[:top_k]]
        return list(zip(best.tolist(), scores[best].astype(np.float64).tolist()))


def filled_memory(sdrs):
    memory = ScalableSDRMemory(SDR_THRESHOLD)
    for i, sdr in enumerate(sdrs):
        memory.add_memory(i, sdr)
    return memory


def postings_touched(sdrs, queries):
    counts = {}
    for sdr in sdrs:
        for p in set(sdr):
            counts[p] = counts.get(p, 0) + 1
    return sum(counts.get(p, 0) for q in queries for p in set(q)) / len(queries)


def sdr_rows(rng) -> None:
    for density, target in ((0.02, 10.0), (0.00125, 20.0)):
        sdrs = stored_sdrs(20_000, density, 11)
        queries = moved_queries(sdrs, rng)
        memory, numpy_memory = filled_memory(sdrs), BitMajorMemory(sdrs)
        for q in queries:
            assert memory.search(q, TOP_K) == numpy_memory.search(q, TOP_K)
        size = sum(map(len, sdrs)) / len(sdrs)
        compare(f"ScalableSDRMemory.search: 20000 SDRs of {size:.0f} positions, "
                f"{len(queries)} queries, top_k {TOP_K}", {
                    "module": lambda: [memory.search(q, TOP_K) for q in queries],
                    "numpy bit-major": lambda: [numpy_memory.search(q, TOP_K) for q in queries],
                }, rounds=5, targets={"numpy bit-major": ("speedup", target)})
        touched = postings_touched(sdrs, queries)
        limit_line(f"{touched:,.0f} postings per query: a sequential 4-byte read and a "
                   f"first-level-cache counter increment each, ~{touched * 1.0 / 1000:.0f} us per query")
        del numpy_memory

    # Growth: 100k and 1M SDRs of 41 positions.
    big = stored_sdrs(1_000_000, 0.00125, 12)
    queries = moved_queries(big, rng)
    per_query = {}
    for entries in (100_000, 1_000_000):
        memory = filled_memory(big[:entries])
        medians = compare(f"ScalableSDRMemory.search: {entries} SDRs of 41 positions, {len(queries)} queries", {
            "module": lambda: [memory.search(q, TOP_K) for q in queries],
        }, rounds=5)
        touched = postings_touched(big[:entries], queries)
        per_query[entries] = medians["module"] / len(queries)
        print(f"  {'per query':<28} {per_query[entries] * 1e6:,.0f} us, {touched:,.0f} postings touched, "
              f"{per_query[entries] * 1e9 / touched:.1f} ns per posting")
        limit_line(f"{touched * 4 / 1024:,.0f} KiB of postings streamed, first-level-cache counters: "
                   f"~{touched * 1.0 / 1000:.0f} us per query")
        del memory
    print(f"  {'growth 100k -> 1M':<28} {per_query[1_000_000] / per_query[100_000]:.1f}x the time "
          f"for 10x the entries")

    adds = big[:200_000]

    def module_adds():
        memory = ScalableSDRMemory(SDR_THRESHOLD)
        for i, sdr in enumerate(adds):
            memory.add_memory(i, sdr)

    def python_adds():
        store = []
        for i, sdr in enumerate(adds):
            store.append((i, set(sdr)))

    probe = ScalableSDRMemory(SDR_THRESHOLD)

    def conversion_floor():
        # The same argument converted by a call that then does nothing
        # (search with top_k 0 returns at once).
        for sdr in adds:
            probe.search(sdr, 0)

    compare(f"ScalableSDRMemory.add_memory: {len(adds)} SDRs of 41 positions into an empty memory", {
        "module": module_adds,
        "python sets": python_adds,
        "floor (conversion only)": conversion_floor,
    }, rounds=3, targets={"python sets": ("speedup", 5.0)})
    limit_line("converting the 41 ints (the floor row) + 41 postings appended to lists spread "
               "over the memory, a cache miss each")


def limit_line(text: str) -> None:
    print(f"  {'limit':<28} {text}")


def propagate_loop(engine, steps):
    def run():
        for active in steps:
            engine.propagate(active, THRESHOLD, MAX_SPIKES)
    return run


def main() -> None:
    rng = np.random.default_rng(17)
    rows = engine_rows(rng)
    steps = [rng.choice(ROWS, ACTIVE, replace=False).tolist() for _ in range(STEPS)]
    step_arrays = [np.asarray(s, dtype=np.int64) for s in steps]

    module = SpikeEngine(DECAY)
    module.set_weights(rows)
    dicts = DictEngine(rows, DECAY)
    ragged = RaggedEngine(rows, DECAY)
    for engine, s in ((module, steps), (dicts, steps), (ragged, step_arrays)):
        propagate_loop(engine, s * 3)()  # settle: every target holds a potential
    # The same call on an engine with no rows: the active list converted,
    # nothing stored, an empty result.
    boundary = SpikeEngine(DECAY)
    compare(f"SpikeEngine.propagate: {ROWS} rows x {FANOUT}, {ACTIVE} active, "
            f"threshold {THRESHOLD}, max {MAX_SPIKES}, {STEPS} steps", {
                "module": propagate_loop(module, steps),
                "dicts": propagate_loop(dicts, steps),
                "numpy ragged": propagate_loop(ragged, step_arrays),
                "floor (conversion only)": propagate_loop(boundary, steps),
            }, targets={"dicts": ("speedup", 40.0), "numpy ragged": ("speedup", 5.0)})
    adds = ACTIVE * FANOUT
    limit_line(f"{adds} scattered adds (slot, load, add, store: 4 instructions, {adds * 4 // 1000}k) into "
               f"{TARGETS * 4 // 1024} KiB of potentials (L1/L2) + {adds * 8 // 1024} KiB of rows from "
               f"{ACTIVE} places + 2 vector passes over the potentials + ranking ~{TARGETS // 25} candidates: "
               f"~100k instructions per step, about 1 ns per add: ~{adds / 1000 + 5:.0f} us per step")
    limit_line("measured (bench/callgrind.py propagate): 260k instructions per step (5.7 per synapse, "
               "16k of prefetching), ~500 mispredicted branches (radix ranking, branch-free scan); "
               "natively ~31 us per step with the rows in cache, ~36 us with them evicted (here every "
               "round visits each row once, after the peers ran): ~2,700 row and record lines from "
               "memory, prefetched 4-8 rows ahead")

    # apply_stdp, 200 pre x 20 post: fresh tables every round (learning
    # changes them), copied outside the timed region is not possible for
    # the module, so every candidate runs a fixed sequence of steps on its
    # own state, which keeps the rows' sizes alike.
    posts = [rng.choice(TARGETS, POST, replace=False).tolist() for _ in range(STEPS)]
    module_stdp = SpikeEngine(DECAY)
    module_stdp.set_weights(rows)
    dicts_stdp = DictEngine(rows, DECAY)

    def stdp_loop(engine):
        def run():
            for pre, post in zip(steps, posts):
                engine.apply_stdp(pre, post, LR)
        return run

    compare(f"SpikeEngine.apply_stdp: {ACTIVE} pre x {POST} post, lr {LR}, {STEPS} steps", {
        "module": stdp_loop(module_stdp),
        "dicts": stdp_loop(dicts_stdp),
    }, targets={"dicts": ("speedup", 25.0)})
    limit_line(f"{ACTIVE} rows of ~{FANOUT} synapses read and rewritten ({ACTIVE * FANOUT * 16 // 1024} KiB), "
               f"{ACTIVE * POST} set tests: ~{ACTIVE * FANOUT * 1.5 / 1000:.0f} us per step")

    sdr_rows(rng)


if __name__ == "__main__":
    main()
