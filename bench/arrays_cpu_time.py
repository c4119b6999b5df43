"""The rows of bench_arrays.py as CPU-time ratios, on one native thread.

On a shared, overloaded machine wall-clock ratios mostly show the
scheduler; CPU time (`time.process_time`, every thread of the process)
shows the work a call does. Each figure is the median of a few runs; the
ratio is peer / module (above 1: the module does less work). A last table
shows, per native thread, the CPU time of calls run on 2 threads: how
evenly the pool splits the work, whatever cores the machine grants.

Run: python bench/arrays_cpu_time.py [encode direct lif router causal threads]
"""

from __future__ import annotations

import gc
import os
import statistics
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402

import bench_arrays as B  # noqa: E402
from orvela_engine import arrays  # noqa: E402
from orvela_engine import orvela_native_core as core  # noqa: E402


def cpu(fn, rounds: int) -> float:
    fn()
    samples = []
    gc.disable()
    try:
        for _ in range(rounds):
            start = time.process_time()
            fn()
            samples.append(time.process_time() - start)
    finally:
        gc.enable()
    return statistics.median(samples)


def row(title: str, module, peer, rounds: int = 5) -> None:
    a, b = cpu(module, rounds), cpu(peer, rounds)
    print(f"{title:58s} module {a * 1e3:8.2f} ms   peer {b * 1e3:8.2f} ms   peer/module {b / a:6.2f}",
          flush=True)


def thread_times() -> dict[str, int]:
    out = {}
    for tid in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{tid}/schedstat") as f:
            out[tid] = int(f.read().split()[0])
    return out


def split(title: str, fn, rounds: int) -> None:
    arrays.set_threads(2)
    fn()
    before = thread_times()
    for _ in range(rounds):
        fn()
    after = thread_times()
    used = sorted(((after[t] - before.get(t, 0)) / 1e6 for t in after), reverse=True)
    used = [u for u in used if u > 0.5]
    print(f"{title:24s} CPU ms per thread {' '.join(f'{u:8.1f}' for u in used)}   "
          f"busiest thread's share {used[0] / sum(used):.2f}", flush=True)


def main(which: list[str]) -> None:
    which = which or ["encode", "direct", "lif", "router", "causal", "threads"]
    threads = arrays.get_threads()
    arrays.set_threads(1)
    rng = np.random.default_rng(0)
    batch = ((rng.zipf(1.2, B.BATCH_SHAPE) - 1) % B.VOCAB).astype(np.uint64)
    flat_batch, batch_lists = batch.ravel(), batch.tolist()
    tokens = B.zipf_tokens(B.CORPUS, B.CORPUS_VOCAB, 1)
    bounds = np.linspace(0, tokens.size, B.SHARDS + 1).astype(int)

    def shards():
        return [arrays.count_direct_pairs(tokens[a:b], B.WINDOW, tokens[b:b + B.WINDOW])
                for a, b in zip(bounds, bounds[1:])]

    if "encode" in which:
        row("encode_tokens vs batch_tokens_to_sdr",
            lambda: arrays.encode_tokens(flat_batch, B.VOCAB, B.DENSITY, B.SEED),
            lambda: core.batch_tokens_to_sdr(batch_lists, B.VOCAB, B.DENSITY, B.SEED))
    if "direct" in which:
        token_list = tokens.tolist()
        one = lambda: arrays.direct_synapse_arrays(tokens, B.WINDOW)  # noqa: E731
        row("direct_synapse_arrays vs build_direct_synapses", one,
            lambda: core.build_direct_synapses(token_list, B.WINDOW), 3)
        counts = shards()
        merged = arrays.merge_direct_counts(*counts)
        row("one call vs 4 shards counted + merged + weighted", one, lambda: B.sharded(tokens), 3)
        row("one call vs counting the 4 shards", one, shards, 3)
        row("one call vs merging them", one, lambda: arrays.merge_direct_counts(*counts), 3)
        row("one call vs weighting the merged counts", one, lambda: arrays.direct_weights(merged), 3)
    if "lif" in which:
        rng = np.random.default_rng(4)
        k = int(B.LIF_NEURONS * B.LIF_ACTIVE)
        steps = [rng.choice(B.LIF_NEURONS, k, replace=False).tolist() for _ in range(B.LIF_STEPS)]
        offsets, flat = B.ragged(steps)
        layer = core.LIFNetwork(0.9, 1.0)
        for x in steps * 4:
            layer.forward(x)
        row("lif_run vs forward loop", lambda: arrays.lif_run(layer, offsets, flat),
            lambda: [layer.forward(x) for x in steps])
    if "router" in which:
        rng = np.random.default_rng(5)
        per_step = max(1, round(B.ROUTER_INPUTS * 0.02))
        steps = [sorted(rng.choice(B.ROUTER_INPUTS, per_step, replace=False).tolist())
                 for _ in range(B.ROUTER_STEPS)]
        offsets, flat = B.ragged(steps)
        router = lambda: core.SpikeWTARouter(B.ROUTER_INPUTS, B.ROUTER_EXPERTS, B.ROUTER_TOP_K)  # noqa: E731

        def loop():
            r = router()
            for x in steps:
                r.update_weights(x, r.route(x, True), 0.05)

        row("route_and_update_many vs route + update loop",
            lambda: arrays.route_and_update_many(router(), offsets, flat, 0.05), loop)
    if "causal" in which:
        stream = B.zipf_tokens((B.CAUSAL_STEPS + 1) * B.CAUSAL_SPIKES, B.CAUSAL_VOCAB, 2)
        lists = [stream[i:i + B.CAUSAL_SPIKES].tolist() for i in range(0, stream.size, B.CAUSAL_SPIKES)]
        offsets = np.arange(0, stream.size + 1, B.CAUSAL_SPIKES, dtype=np.int64)
        next_tokens = stream[B.CAUSAL_SPIKES::B.CAUSAL_SPIKES]
        next_list, depth = next_tokens.tolist(), B.CAUSAL_DELAYS

        def loop():
            syn = core.CausalSynapses(B.CAUSAL_DELAYS - 1)
            for k, token in enumerate(next_list):
                syn.train_step(lists[max(0, k - depth + 1):k + 1][::-1], token, 0.5)

        def many():
            arrays.causal_train_many(core.CausalSynapses(B.CAUSAL_DELAYS - 1), offsets, stream, next_tokens,
                                     0.5, depth)

        row("causal_train_many vs train_step loop", many, loop, 3)
    if "threads" in which:
        print()
        split("encode_tokens", lambda: arrays.encode_tokens(flat_batch, B.VOCAB, B.DENSITY, B.SEED), 10)
        split("direct_synapse_arrays", lambda: arrays.direct_synapse_arrays(tokens, B.WINDOW), 3)
        counts = shards()
        split("merge_direct_counts", lambda: arrays.merge_direct_counts(*counts), 3)
    arrays.set_threads(threads)


if __name__ == "__main__":
    main(sys.argv[1:])
