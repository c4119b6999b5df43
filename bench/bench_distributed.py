"""Scale-out on a local Dask cluster against one process, as ratios.

    python bench/bench_distributed.py            # 20M-token corpus, 1M SDRs
    python bench/bench_distributed.py --quick    # 2M tokens, 100k SDRs

1. The direct synapse job on a Zipf corpus with 2 local workers against the
   one-process array call on the same tokens, then on the corpus doubled: the
   time ratio and each worker's peak resident memory (which follows the shard
   and partition size, not the corpus).
2. ``ShardedSDRMemory.search_many`` over 4 shards on 2 workers against
   ``search_many`` on one ``ScalableSDRMemory`` in this process.

On a shared 2-core machine the figures are noisy; the ratios are what count.
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor
from multiprocessing import get_context
from typing import Sequence

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

try:
    from dask.distributed import Client, LocalCluster
except ImportError:  # the distributed extra is not installed
    Client = LocalCluster = None  # type: ignore[assignment,misc]

from orvela_engine import ScalableSDRMemory  # noqa: E402
from orvela_engine.arrays import direct_synapse_arrays, search_many  # noqa: E402
from orvela_engine.distributed import ShardedSDRMemory, direct_synapses_distributed  # noqa: E402


def zipf_tokens(n: int, seed: int, vocab: int = 32768) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return (rng.zipf(1.2, n) % vocab).astype(np.uint64)


def peak_rss_mb() -> float:
    """This process's peak resident memory (VmHWM: reset at exec, unlike ru_maxrss)."""
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def worker_peaks(client: Client) -> list[float]:
    return sorted(client.run(peak_rss_mb).values())


def one_process_call(path: str, window: int) -> tuple[float, int, float]:
    """(seconds, synapses, peak MB) of the one-process array call, run in a fresh process."""
    corpus = np.load(path)
    start = time.perf_counter()
    rows = len(direct_synapse_arrays(corpus, window)[0])
    return time.perf_counter() - start, rows, peak_rss_mb()


def bench_synapses(client: Client, tokens: int, window: int, shard_tokens: int) -> None:
    folder = tempfile.mkdtemp(prefix="orvela-bench-")
    try:
        print(f"\nDirect synapses, Zipf corpus, window {window}, shards of {shard_tokens} tokens, "
              "2 local workers")
        print(f"  {'tokens':>11} {'one process s':>14} {'cluster s':>10} {'ratio':>6} "
              f"{'synapses':>10} {'one process peak MB':>20} {'worker peak MB (idle)':>24}")
        for size in (tokens, 2 * tokens):
            corpus = zipf_tokens(size, seed=1)
            path = os.path.join(folder, f"corpus-{size}.npy")
            np.save(path, corpus)
            del corpus
            # A fresh process, so that its peak memory is the call's own.
            with ProcessPoolExecutor(1, mp_context=get_context("spawn")) as pool:
                one, rows, one_peak = pool.submit(one_process_call, path, window).result()
            client.restart()
            idle = worker_peaks(client)
            out = os.path.join(folder, f"out-{size}")
            start = time.perf_counter()
            manifest = direct_synapses_distributed([path], window, client, out,
                                                   shard_tokens=shard_tokens)
            spread = time.perf_counter() - start
            peaks = worker_peaks(client)
            assert sum(p["rows"] for p in manifest["partitions"]) == rows
            print(f"  {size:>11} {one:>14.1f} {spread:>10.1f} {one / spread:>6.2f} {rows:>10} "
                  f"{one_peak:>20.0f} {'/'.join(f'{p:.0f}' for p in peaks):>14} "
                  f"({'/'.join(f'{p:.0f}' for p in idle)})")
            shutil.rmtree(out)
            os.remove(path)
        print("  ratio = one process / cluster (above 1: the cluster is faster)")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def bench_memory(client: Client, sdrs: int, queries: int, bits: int = 20, space: int = 4096,
                 top_k: int = 10) -> None:
    rng = np.random.default_rng(2)
    positions = rng.integers(0, space, sdrs * bits).astype(np.uint64)
    offsets = np.arange(0, sdrs * bits + 1, bits, dtype=np.int64)
    ids = np.arange(sdrs, dtype=np.uint64)
    single = ScalableSDRMemory(0.1)
    flat = positions.tolist()
    for i in range(sdrs):
        single.add_memory(i, flat[i * bits:(i + 1) * bits])
    del flat
    sharded = ShardedSDRMemory(client, 0.1, shard_capacity=-(-sdrs // 4))
    sharded.add_many(ids, offsets, positions)
    q_positions = rng.integers(0, space, queries * bits).astype(np.uint64)
    q_offsets = np.arange(0, queries * bits + 1, bits, dtype=np.int64)
    # Same answers first, then interleaved timing.
    expect = search_many(single, q_offsets, q_positions, top_k)
    got = sharded.search_many(q_offsets, q_positions, top_k)
    assert all(np.array_equal(a, b) for a, b in zip(expect, got))
    times: dict[str, list[float]] = {"one memory": [], "4 shards": []}
    for _ in range(3):
        start = time.perf_counter()
        search_many(single, q_offsets, q_positions, top_k)
        times["one memory"].append(time.perf_counter() - start)
        start = time.perf_counter()
        sharded.search_many(q_offsets, q_positions, top_k)
        times["4 shards"].append(time.perf_counter() - start)
    one, spread = (min(v) for v in times.values())
    print(f"\nsearch_many, {sdrs} SDRs of {bits} bits, {queries} queries, top {top_k}")
    print(f"  one memory, this process   {queries / one:9.0f} queries/s")
    print(f"  4 shards on 2 workers      {queries / spread:9.0f} queries/s   "
          f"speed-up {one / spread:.2f}x")
    sharded.clear()


def main(argv: Sequence[str] = ()) -> int:
    if Client is None:
        print("skipped: needs the distributed extra (pip install '.[distributed]')")
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10x smaller sizes")
    parser.add_argument("--window", type=int, default=8)
    args = parser.parse_args(list(argv))
    scale = 10 if args.quick else 1
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        bench_synapses(client, 20_000_000 // scale, args.window, shard_tokens=1 << 20)
        bench_memory(client, 1_000_000 // scale, 1000 // (scale // 5 or 1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
