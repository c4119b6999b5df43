"""Array calls (orvela_engine.arrays) against the list API doing the same work.

- encode_tokens on the 64 x 128 Zipf batch (vocabulary 32768, density 0.02)
  against batch_tokens_to_sdr on the same tokens, and on 2 threads against 1;
- direct_synapse_arrays on 1M Zipf tokens (window 8) against
  build_direct_synapses, and 4 shards counted, merged and weighted against
  one call;
- search_many, 1000 queries over 100k stored SDRs, on 2 threads against 1;
- lif_run (2% of 100k neurons per step), route_and_update_many and
  causal_train_many against loops of the single calls, per step;
- a pure-Python loop's speed while a long array call runs on another thread,
  against its speed alone (the call really releases the interpreter lock).

Every array result is first checked to equal the list API's. Only ratios
are printed.

Run: python bench/bench_arrays.py
"""

from __future__ import annotations

import os
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import compare  # noqa: E402

from orvela_engine import arrays  # noqa: E402
from orvela_engine import orvela_native_core as core  # noqa: E402

VOCAB = 32768
DENSITY = 0.02
SEED = 42
BATCH_SHAPE = (64, 128)

CORPUS = 1_000_000
CORPUS_VOCAB = 32768
WINDOW = 8
SHARDS = 4

MEMORY_ENTRIES = 100_000
MEMORY_WIDTH = 2048
MEMORY_ACTIVE = 40
QUERIES = 1000

LIF_NEURONS = 100_000
LIF_ACTIVE = 0.02
LIF_STEPS = 200

ROUTER_INPUTS = 1024
ROUTER_EXPERTS = 64
ROUTER_TOP_K = 2
ROUTER_STEPS = 2000

CAUSAL_DELAYS = 12
CAUSAL_STEPS = 20_000
CAUSAL_VOCAB = 4096
CAUSAL_SPIKES = 2


def zipf_tokens(n: int, vocab: int, seed: int) -> np.ndarray:
    """Token ids with Zipf frequencies (rank r drawn with weight 1 / r)."""
    rng = np.random.default_rng(seed)
    p = 1.0 / np.arange(1, vocab + 1)
    return rng.choice(vocab, size=n, p=p / p.sum()).astype(np.uint64)


def on_threads(n: int, fn):
    def run():
        arrays.set_threads(n)
        return fn()
    return run


def core_share(fn, threads: int) -> None:
    """Prints the cores the machine gave a call: its CPU time over its wall
    time. Thread speedups can only show where this reaches the thread count;
    a busy machine keeps it lower whatever the code does."""
    arrays.set_threads(threads)
    wall, cpu = time.perf_counter(), time.process_time()
    fn()
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    print(f"  (on {threads} threads the call got {cpu / wall:.2f} cores: CPU time / wall time)")


def ragged(lists):
    offsets = np.zeros(len(lists) + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(x) for x in lists])
    return offsets, np.array([v for x in lists for v in x], dtype=np.uint64)


# ---------------------------------------------------------------- encoding


def bench_encode() -> None:
    rng = np.random.default_rng(0)
    batch = ((rng.zipf(1.2, BATCH_SHAPE) - 1) % VOCAB).astype(np.uint64)
    flat = batch.ravel()
    lists = batch.tolist()
    offsets, positions = arrays.encode_tokens(flat, VOCAB, DENSITY, SEED)
    expected = core.batch_tokens_to_sdr([flat.tolist()[:500]], VOCAB, DENSITY, SEED)[0]
    assert [positions[offsets[i]:offsets[i + 1]].tolist() for i in range(500)] == expected
    threads = arrays.get_threads()
    compare("encode_tokens, 64 x 128 Zipf tokens (all threads) vs batch_tokens_to_sdr", {
        "module": lambda: arrays.encode_tokens(flat, VOCAB, DENSITY, SEED),
        "batch_tokens_to_sdr": lambda: core.batch_tokens_to_sdr(lists, VOCAB, DENSITY, SEED),
    }, targets={"batch_tokens_to_sdr": ("speedup", 10.0)})
    compare("encode_tokens, 64 x 128 Zipf tokens: 2 threads vs 1", {
        "module": on_threads(2, lambda: arrays.encode_tokens(flat, VOCAB, DENSITY, SEED)),
        "1 thread": on_threads(1, lambda: arrays.encode_tokens(flat, VOCAB, DENSITY, SEED)),
    }, targets={"1 thread": ("speedup", 1.7)})
    core_share(lambda: [arrays.encode_tokens(flat, VOCAB, DENSITY, SEED) for _ in range(10)], 2)
    arrays.set_threads(threads)


# ---------------------------------------------------------------- direct synapses


def sharded(tokens: np.ndarray) -> tuple:
    bounds = np.linspace(0, tokens.size, SHARDS + 1).astype(int)
    counts = [arrays.count_direct_pairs(tokens[a:b], WINDOW, tokens[b:b + WINDOW])
              for a, b in zip(bounds, bounds[1:])]
    return arrays.direct_weights(arrays.merge_direct_counts(*counts))


def bench_direct() -> None:
    tokens = zipf_tokens(CORPUS, CORPUS_VOCAB, 1)
    token_list = tokens.tolist()
    one = arrays.direct_synapse_arrays(tokens, WINDOW)
    for a, b in zip(sharded(tokens), one):
        assert np.array_equal(a, b)
    small = token_list[:20_000]
    table = core.build_direct_synapses(small, WINDOW)
    delay, pre, post, weight = arrays.direct_synapse_arrays(small, WINDOW)
    assert all(table[d][p][q] == w for d, p, q, w in zip(delay.tolist(), pre.tolist(), post.tolist(),
                                                         weight.tolist()))
    assert delay.size == sum(len(posts) for pres in table.values() for posts in pres.values())
    compare(f"direct_synapse_arrays, {CORPUS} Zipf tokens, window {WINDOW} vs build_direct_synapses", {
        "module": lambda: arrays.direct_synapse_arrays(tokens, WINDOW),
        "build_direct_synapses": lambda: core.build_direct_synapses(token_list, WINDOW),
    }, rounds=3, targets={"build_direct_synapses": ("speedup", 5.0)})
    compare(f"{SHARDS} shards counted + merged + weighted vs direct_synapse_arrays in one call", {
        "sharded": lambda: sharded(tokens),
        "one call": lambda: arrays.direct_synapse_arrays(tokens, WINDOW),
    }, baseline="sharded", rounds=3, targets={"one call": ("floor", 1.5)})


# ---------------------------------------------------------------- search


def bench_search() -> None:
    rng = np.random.default_rng(3)
    memory = core.ScalableSDRMemory(0.1)
    stored = [rng.choice(MEMORY_WIDTH, MEMORY_ACTIVE, replace=False).tolist() for _ in range(MEMORY_ENTRIES)]
    for i, sdr in enumerate(stored):
        memory.add_memory(i, sdr)
    queries = []
    for q in range(QUERIES):
        base = stored[int(rng.integers(MEMORY_ENTRIES))]
        queries.append(base[:MEMORY_ACTIVE // 2] + rng.choice(MEMORY_WIDTH, MEMORY_ACTIVE // 2).tolist())
    offsets, flat = ragged(queries)
    result_offsets, ids, scores = arrays.search_many(memory, offsets, flat, 10)
    for i in range(0, QUERIES, 97):
        got = list(zip(ids[result_offsets[i]:result_offsets[i + 1]].tolist(),
                       scores[result_offsets[i]:result_offsets[i + 1]].tolist()))
        assert got == memory.search(queries[i], 10)
    threads = arrays.get_threads()
    compare(f"search_many, {QUERIES} queries over {MEMORY_ENTRIES} SDRs: 2 threads vs 1", {
        "module": on_threads(2, lambda: arrays.search_many(memory, offsets, flat, 10)),
        "1 thread": on_threads(1, lambda: arrays.search_many(memory, offsets, flat, 10)),
        "search loop": lambda: [memory.search(q, 10) for q in queries],
    }, rounds=5, targets={"1 thread": ("speedup", 1.7)})
    core_share(lambda: arrays.search_many(memory, offsets, flat, 10), 2)
    arrays.set_threads(threads)


# ---------------------------------------------------------------- multi-step calls


def bench_lif() -> None:
    rng = np.random.default_rng(4)
    k = int(LIF_NEURONS * LIF_ACTIVE)
    steps = [rng.choice(LIF_NEURONS, k, replace=False).tolist() for _ in range(LIF_STEPS)]
    offsets, flat = ragged(steps)
    warm = steps * 4  # every neuron stored before timing, as in a long run

    def fresh():
        layer = core.LIFNetwork(0.9, 1.0)
        for x in warm:
            layer.forward(x)
        return layer

    a, b = fresh(), fresh()
    fired_offsets, fired = arrays.lif_run(a, offsets, flat)
    assert [fired[fired_offsets[s]:fired_offsets[s + 1]].tolist() for s in range(LIF_STEPS)] == \
        [b.forward(x) for x in steps]
    layer = fresh()
    compare(f"lif_run, {LIF_STEPS} steps at {LIF_ACTIVE:.0%} of {LIF_NEURONS} neurons vs forward loop", {
        "module": lambda: arrays.lif_run(layer, offsets, flat),
        "forward loop": lambda: [layer.forward(x) for x in steps],
    }, targets={"forward loop": ("speedup", 3.0)})


def bench_router() -> None:
    rng = np.random.default_rng(5)
    per_step = max(1, round(ROUTER_INPUTS * 0.02))
    steps = [sorted(rng.choice(ROUTER_INPUTS, per_step, replace=False).tolist()) for _ in range(ROUTER_STEPS)]
    offsets, flat = ragged(steps)

    def loop(router):
        out = []
        for x in steps:
            winners = router.route(x, True)
            router.update_weights(x, winners, 0.05)
            out.append(winners)
        return out

    a = core.SpikeWTARouter(ROUTER_INPUTS, ROUTER_EXPERTS, ROUTER_TOP_K)
    b = core.SpikeWTARouter(ROUTER_INPUTS, ROUTER_EXPERTS, ROUTER_TOP_K)
    winner_offsets, winners = arrays.route_and_update_many(a, offsets, flat, 0.05)
    assert [winners[winner_offsets[s]:winner_offsets[s + 1]].tolist() for s in range(ROUTER_STEPS)] == loop(b)
    compare(f"route_and_update_many, {ROUTER_STEPS} steps vs route + update_weights loop", {
        "module": lambda: arrays.route_and_update_many(
            core.SpikeWTARouter(ROUTER_INPUTS, ROUTER_EXPERTS, ROUTER_TOP_K), offsets, flat, 0.05),
        "single calls": lambda: loop(core.SpikeWTARouter(ROUTER_INPUTS, ROUTER_EXPERTS, ROUTER_TOP_K)),
    }, targets={"single calls": ("speedup", 3.0)})


def bench_causal() -> None:
    stream = zipf_tokens((CAUSAL_STEPS + 1) * CAUSAL_SPIKES, CAUSAL_VOCAB, 2)
    lists = [stream[i:i + CAUSAL_SPIKES].tolist() for i in range(0, stream.size, CAUSAL_SPIKES)]
    offsets = np.arange(0, stream.size + 1, CAUSAL_SPIKES, dtype=np.int64)
    next_tokens = stream[CAUSAL_SPIKES::CAUSAL_SPIKES]
    next_list = next_tokens.tolist()
    depth = CAUSAL_DELAYS

    def loop():
        syn = core.CausalSynapses(CAUSAL_DELAYS - 1)
        for k, token in enumerate(next_list):
            syn.train_step(lists[max(0, k - depth + 1):k + 1][::-1], token, 0.5)
        return syn

    def many():
        syn = core.CausalSynapses(CAUSAL_DELAYS - 1)
        arrays.causal_train_many(syn, offsets, stream, next_tokens, 0.5, depth)
        return syn

    probe = lists[-1:-depth - 1:-1]
    assert many().calculate_potentials(probe) == loop().calculate_potentials(probe)
    compare(f"causal_train_many, {CAUSAL_STEPS} steps, {CAUSAL_DELAYS}-delay history vs train_step loop "
            "(the loop's histories are sliced as it goes)", {
                "module": many,
                "train_step loop": loop,
            }, rounds=3, targets={"train_step loop": ("speedup", 3.0)})


# ---------------------------------------------------------------- the released lock


def python_work(seconds: float) -> float:
    """Iterations of a pure-Python loop per second over `seconds`."""
    count = 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        for _ in range(1000):
            count += 1
    return count / seconds


def bench_released_lock() -> None:
    tokens = zipf_tokens(CORPUS, CORPUS_VOCAB, 1)
    threads = arrays.get_threads()
    arrays.set_threads(1)  # leave the other core to the Python thread
    solo = python_work(0.5)
    stop = threading.Event()

    def native():
        while not stop.is_set():
            arrays.direct_synapse_arrays(tokens, WINDOW)

    worker = threading.Thread(target=native)
    worker.start()
    time.sleep(0.05)
    beside = python_work(1.0)
    stop.set()
    worker.join()
    arrays.set_threads(threads)
    ratio = beside / solo
    print("\npure-Python loop while direct_synapse_arrays runs on another thread")
    print(f"  speed beside the call / speed alone = {ratio:.2f}   target >= 0.5: {'met' if ratio >= 0.5 else 'NOT met'}")


def main() -> None:
    bench_encode()
    bench_direct()
    bench_search()
    bench_lif()
    bench_router()
    bench_causal()
    bench_released_lock()


if __name__ == "__main__":
    main()
