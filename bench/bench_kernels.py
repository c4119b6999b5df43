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
- CausalSynapses.predict_and_learn: max_delay 12, trained on 50k steps of a
  Zipf corpus (vocabulary 32768), then calls that continue the corpus: a
  13-step history of one token per step, one actual token, threshold 0.3,
  learning on a miss. Peer: dicts of dicts loaded from the module's trained
  state, summing only the actual tokens' potentials.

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
        medians = compare(f"ScalableSDRMemory.search: 20000 SDRs of {size:.0f} positions, "
                          f"{len(queries)} queries, top_k {TOP_K}", {
                              "module": lambda: [memory.search(q, TOP_K) for q in queries],
                              "numpy bit-major": lambda: [numpy_memory.search(q, TOP_K) for q in queries],
                          }, rounds=5, targets={"numpy bit-major": ("speedup", target)})
        touched = postings_touched(sdrs, queries)
        per_query = medians["module"] / len(queries)
        print(f"  {'per query':<28} {per_query * 1e6:,.0f} us, {per_query * 1e9 / touched:.1f} ns per posting")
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

    medians = compare(f"ScalableSDRMemory.add_memory: {len(adds)} SDRs of 41 positions into an empty memory", {
        "module": module_adds,
        "python sets": python_adds,
        "floor (conversion only)": conversion_floor,
    }, rounds=3, targets={"python sets": ("speedup", 5.0)})
    # Appending 41 postings to lists spread over an index of tens of MB is a
    # cache miss each: a bare C++ loop of std::vector appends (8.2M postings
    # over 32768 lists) takes ~23 ns per posting with the lists indexed
    # directly by position, ~46 ns found through a hash map.
    floor = medians["floor (conversion only)"] / len(adds)
    best = floor + 41 * 23e-9
    limit_line(f"converting the 41 ints (the floor row, {floor * 1e6:.2f} us) + 41 postings appended to lists "
               f"spread over {len(adds) * 41 * 4 / 2**20:.0f} MiB, a cache miss each (~23 ns): ~{best * 1e6:.2f} us "
               f"per SDR, {medians['python sets'] / len(adds) / best:.1f}x the python peer at best")


CAUSAL_DELAY = 12
CAUSAL_VOCAB = 32768
CAUSAL_TRAIN = 50_000
CAUSAL_CALLS = 2_000
CAUSAL_ROUNDS = 7
CAUSAL_LR = 0.5
CAUSAL_THRESHOLD = 0.3


def causal_trained():
    """The trained CausalSynapses and the corpus (a Zipf token stream) whose
    first CAUSAL_TRAIN + 1 tokens trained it; the calls continue it."""
    from bench_synapses import zipf_tokens

    from orvela_engine import arrays
    from orvela_engine.orvela_native_core import CausalSynapses

    total = CAUSAL_TRAIN + 1 + (CAUSAL_ROUNDS + 1) * CAUSAL_CALLS
    corpus = zipf_tokens(total, CAUSAL_VOCAB, 3)
    synapses = CausalSynapses(CAUSAL_DELAY)
    train = corpus[:CAUSAL_TRAIN + 1]
    arrays.causal_train_many(synapses, None, train, train[1:], CAUSAL_LR, CAUSAL_DELAY + 1)
    return synapses, corpus.tolist()


def causal_calls(corpus, first, count):
    """(history, actual) of the calls predicting tokens first .. first + count - 1."""
    depth = CAUSAL_DELAY + 1
    return [([[corpus[t - 1 - d]] for d in range(depth)], [corpus[t]]) for t in range(first, first + count)]


def causal_tables(synapses):
    """The delay tables of `synapses` as dicts of dicts, read from its checkpoint."""
    import struct

    from orvela_engine import dumps

    data = dumps(synapses)
    (max_delay,) = struct.unpack_from("<Q", data, 24)
    at, tables = 32, []
    for _ in range(max_delay + 1):
        (pres,) = struct.unpack_from("<Q", data, at)
        at += 8
        table = {}
        for _ in range(pres):
            pre, n = struct.unpack_from("<QI", data, at)
            at += 12
            posts = np.frombuffer(data, np.uint64, n, at).tolist()
            weights = np.frombuffer(data, np.float32, n, at + 8 * n).tolist()
            at += 12 * n
            table[pre] = dict(zip(posts, weights))
        tables.append(table)
    return tables


def causal_row() -> None:
    from bench_synapses import PythonCausalActualOnly

    from orvela_engine.orvela_native_core import CausalSynapses

    module, corpus = causal_trained()
    peer = PythonCausalActualOnly(CAUSAL_DELAY)
    peer.tables = causal_tables(module)
    batches = [causal_calls(corpus, CAUSAL_TRAIN + 1 + r * CAUSAL_CALLS, CAUSAL_CALLS)
               for r in range(CAUSAL_ROUNDS + 1)]
    floor = CausalSynapses(CAUSAL_DELAY)

    def run(synapses):
        # Each candidate moves on through the batches: every round predicts
        # new tokens, on a state that every earlier round taught alike.
        rounds = iter(batches)

        def go():
            return [synapses.predict_and_learn(h, a, CAUSAL_LR, CAUSAL_THRESHOLD) for h, a in next(rounds)]
        return go

    def conversion_floor():
        # The same histories converted by a call that returns at once: with
        # no actual token there is nothing to predict.
        for h, _ in batches[0]:
            floor.predict_and_learn(h, [], CAUSAL_LR, CAUSAL_THRESHOLD)

    check_module, check_peer = run(module), run(peer)
    results = check_module()
    assert results == [(list(m), r) for m, r in check_peer()]
    misses = sum(len(m) for m, _ in results) / len(results)
    batches.pop(0)
    medians = compare(f"CausalSynapses.predict_and_learn: max_delay {CAUSAL_DELAY}, {CAUSAL_TRAIN} Zipf steps "
                      f"trained, {CAUSAL_CALLS} calls of 13 x 1 history tokens, 1 actual, threshold "
                      f"{CAUSAL_THRESHOLD}", {
                          "module": run(module),
                          "python (actual tokens only)": run(peer),
                          "floor (conversion only)": conversion_floor,
                      }, rounds=CAUSAL_ROUNDS - 1, targets={"python (actual tokens only)": ("speedup", 10.0)})
    call_us = medians["module"] / CAUSAL_CALLS * 1e6
    floor_us = medians["floor (conversion only)"] / CAUSAL_CALLS * 1e6
    limit_line(f"13 chains of 3-4 dependent reads (table group and slot; row index slot or short row; "
               f"entry), walked side by side; {misses:.0%} of calls append to 13 rows, ~4 of them regrown")
    limit_line("callgrind (bench/callgrind.py --cache predict_and_learn_x100): kernel ~5.0k instructions, "
               "~5.5 first-level misses per history token; the whole call ~10.9k instructions")
    limit_line(f"here {call_us:.1f} us per call, {floor_us:.1f} us of it ({floor_us / call_us:.0%}) the "
               f"boundary (floor row): the kernel's ~{call_us - floor_us:.1f} us is mostly reads missing "
               f"every cache (~200 ns each on this machine)")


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
    causal_row()


if __name__ == "__main__":
    main()
