"""SDR encoding and SDR memory search against plain-Python and numpy equivalents.

Encoding: a 64 x 128 batch of Zipf-distributed tokens from a 32768-token
vocabulary at density 0.02 (656 draws per token). The numpy encoder ports the
generator and computes the blocks of every distinct token at once, then builds
the same nested lists; the floor only turns precomputed arrays into those
lists, the least any encoder returning lists must spend. The plain-Python
encoder (a dict cache over a pure-Python generator) is timed on a smaller batch.

Search: 100 queries over 20000 stored SDRs (2048 positions, about 40 active),
threshold 0.1, top 10. The numpy search keeps a position x entry bit matrix
and sums the query's rows; the plain-Python search scans a list of sets.
Every candidate is checked to return exactly the module's result first.

Run: python bench/bench_sdr.py
"""

from __future__ import annotations

import os
import struct
import sys
from array import array

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import compare  # noqa: E402

from orvela_engine.orvela_native_core import ScalableSDRMemory, batch_tokens_to_sdr  # noqa: E402

VOCAB = 32768
DENSITY = 0.02
SEED = 2024
BATCH_SHAPE = (64, 128)
SMALL_BATCH_SHAPE = (1, 24)

MEMORY_ENTRIES = 20000
MEMORY_WIDTH = 2048
MEMORY_DENSITY = 0.02
QUERIES = 100
THRESHOLD = 0.1
TOP_K = 10

MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF
SIGMA = (0x61707865, 0x3320646E, 0x79622D32, 0x6B206574)


def zipf_batch(shape, seed=0):
    rng = np.random.default_rng(seed)
    return ((rng.zipf(1.2, shape) - 1) % VOCAB).tolist()


def draw_count(vocab, density):
    n = int(np.ceil(np.float32(vocab) * np.float32(density)))
    return max(n, 1)


# ---------------------------------------------------------------- numpy encoder


def numpy_keys(seeds):
    """PCG32 key words for an array of seeds: shape (len(seeds), 8)."""
    s = seeds.astype(np.uint64)
    words = []
    with np.errstate(over="ignore"):
        for _ in range(8):
            s = s * np.uint64(0x5851F42D4C957F2D) + np.uint64(0xA17654E46FBE17F3)
            x = (((s >> np.uint64(18)) ^ s) >> np.uint64(27)).astype(np.uint32)
            r = (s >> np.uint64(59)).astype(np.uint32)
            words.append((x >> r) | (x << ((np.uint32(32) - r) & np.uint32(31))))
    return np.stack(words, axis=1)


def numpy_blocks(keys, first, count):
    """Blocks first .. first+count-1 of every key: shape (keys, count * 16) words."""
    t = len(keys)
    counters = np.broadcast_to(np.arange(first, first + count, dtype=np.uint64), (t, count))
    state = [np.full((t, count), w, np.uint32) for w in SIGMA]
    state += [np.broadcast_to(keys[:, i : i + 1], (t, count)).copy() for i in range(8)]
    state += [(counters & np.uint64(MASK32)).astype(np.uint32), (counters >> np.uint64(32)).astype(np.uint32),
              np.zeros((t, count), np.uint32), np.zeros((t, count), np.uint32)]
    x = [w.copy() for w in state]

    def rot(v, n):
        return (v << np.uint32(n)) | (v >> np.uint32(32 - n))

    def quarter(a, b, c, d):
        x[a] += x[b]; x[d] = rot(x[d] ^ x[a], 16)
        x[c] += x[d]; x[b] = rot(x[b] ^ x[c], 12)
        x[a] += x[b]; x[d] = rot(x[d] ^ x[a], 8)
        x[c] += x[d]; x[b] = rot(x[b] ^ x[c], 7)

    for _ in range(6):
        quarter(0, 4, 8, 12); quarter(1, 5, 9, 13); quarter(2, 6, 10, 14); quarter(3, 7, 11, 15)
        quarter(0, 5, 10, 15); quarter(1, 6, 11, 12); quarter(2, 7, 8, 13); quarter(3, 4, 9, 14)
    out = np.stack([a + b for a, b in zip(x, state)], axis=2)  # (t, count, 16)
    return out.reshape(t, count * 16)


def numpy_draws(seeds, bound, n):
    """First n accepted draws below `bound` (< 2^32) per seed: shape (len(seeds), n)."""
    keys = numpy_keys(seeds)
    zone = np.uint64(((bound << (64 - bound.bit_length())) & MASK64) - 1)
    b = np.uint64(bound)
    blocks = (2 * n) // 8 + 8  # about two words per value at the worst rejection rate
    highs, accepts = [], []
    done = 0
    while True:
        words = numpy_blocks(keys, done, blocks).astype(np.uint64)
        lo, hi = words[:, 0::2], words[:, 1::2]
        ph, pl = hi * b, lo * b  # v * bound split at 2^32, each part below 2^64
        low = pl + (ph << np.uint64(32))
        highs.append((ph + (pl >> np.uint64(32))) >> np.uint64(32))
        accepts.append(low <= zone)
        done += blocks
        accepted = np.concatenate(accepts, axis=1)
        if accepted.sum(axis=1).min() >= n:
            break
        blocks = 8
    high = np.concatenate(highs, axis=1)
    take = accepted & (np.cumsum(accepted, axis=1) <= n)
    return high[take].reshape(len(seeds), n)


def numpy_encode(batch, vocab, density, seed):
    flat = np.fromiter((t for row in batch for t in row), dtype=np.uint64)
    if flat.size == 0:
        return [[] for _ in batch]
    tokens, inverse = np.unique(flat, return_inverse=True)
    values = np.sort(numpy_draws(tokens ^ np.uint64(seed), vocab, draw_count(vocab, density)), axis=1)
    keep = np.ones(values.shape, bool)
    keep[:, 1:] = values[:, 1:] != values[:, :-1]
    positions = values[keep].tolist()
    ends = np.cumsum(keep.sum(axis=1)).tolist()
    sdrs = [positions[s:e] for s, e in zip([0] + ends[:-1], ends)]
    out, k = [], 0
    inverse = inverse.tolist()
    for row in batch:
        out.append([sdrs[i][:] for i in inverse[k : k + len(row)]])
        k += len(row)
    return out


# ---------------------------------------------------------------- plain-Python encoder


def rotl(v, n):
    return ((v << n) | (v >> (32 - n))) & MASK32


def python_block(key, counter):
    state = [*SIGMA, *key, counter & MASK32, counter >> 32, 0, 0]
    x = list(state)
    for _ in range(6):
        for a, b, c, d in ((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15),
                           (0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14)):
            x[a] = (x[a] + x[b]) & MASK32; x[d] = rotl(x[d] ^ x[a], 16)
            x[c] = (x[c] + x[d]) & MASK32; x[b] = rotl(x[b] ^ x[c], 12)
            x[a] = (x[a] + x[b]) & MASK32; x[d] = rotl(x[d] ^ x[a], 8)
            x[c] = (x[c] + x[d]) & MASK32; x[b] = rotl(x[b] ^ x[c], 7)
    return [(p + q) & MASK32 for p, q in zip(x, state)]


def python_sdr(seed, bound, n):
    s, key = seed, []
    for _ in range(8):
        s = (s * 0x5851F42D4C957F2D + 0xA17654E46FBE17F3) & MASK64
        x = (((s >> 18) ^ s) >> 27) & MASK32
        r = s >> 59
        key.append(((x >> r) | (x << (32 - r))) & MASK32)
    zone = ((bound << (64 - bound.bit_length())) & MASK64) - 1
    drawn, counter = [], 0
    while len(drawn) < n:
        words = python_block(key, counter)
        counter += 1
        for i in range(0, 16, 2):
            product = (words[i] | (words[i + 1] << 32)) * bound
            if product & MASK64 <= zone and len(drawn) < n:
                drawn.append(product >> 64)
    return sorted(set(drawn))


def python_encode(batch, vocab, density, seed):
    n = draw_count(vocab, density)
    cache = {}
    out = []
    for row in batch:
        encoded = []
        for t in row:
            if t not in cache:
                cache[t] = python_sdr(seed ^ t, vocab, n)
            encoded.append(list(cache[t]))
        out.append(encoded)
    return out


# ---------------------------------------------------------------- search twins


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def memory_workload(entries=MEMORY_ENTRIES, queries_wanted=QUERIES):
    tokens = [list(range(entries))]
    sdrs = batch_tokens_to_sdr(tokens, MEMORY_WIDTH, MEMORY_DENSITY, 5)[0]
    ids = [i % 5000 for i in range(entries)]
    rng = np.random.default_rng(3)
    queries = []
    for q in range(queries_wanted):
        base = sdrs[int(rng.integers(entries))]
        noisy = [p for p in base if rng.random() > 0.3] + rng.integers(0, MEMORY_WIDTH, 12).tolist()
        queries.append(noisy)
    return ids, sdrs, queries


class NumpyMemory:
    """A position x entry bit matrix; a query sums the rows of its positions."""

    def __init__(self, ids, sdrs, width):
        self.ids = np.asarray(ids, dtype=np.uint64)
        self.rows = np.zeros((width, len(sdrs)), dtype=np.uint8)
        for e, sdr in enumerate(sdrs):
            self.rows[sdr, e] = 1
        self.threshold = np.float32(THRESHOLD)

    def search(self, query, top_k):
        q = np.unique(np.asarray(query, dtype=np.int64))
        if q.size == 0:
            return []
        shared = self.rows[q].sum(axis=0, dtype=np.int32)
        scores = shared.astype(np.float32) / np.float32(q.size)
        hits = np.flatnonzero(scores >= self.threshold)
        best = hits[np.argsort(-scores[hits], kind="stable")[:top_k]]
        return list(zip(self.ids[best].tolist(), scores[best].astype(np.float64).tolist()))


class PythonMemory:
    """A list of (identifier, set) scanned in insertion order."""

    def __init__(self, ids, sdrs):
        self.entries = [(i, set(s)) for i, s in zip(ids, sdrs)]
        self.threshold = f32(THRESHOLD)

    def search(self, query, top_k):
        q = set(query)
        if not q:
            return []
        size = len(q)
        hits = []
        for mem_id, bits in self.entries:
            # 32-bit quotient: a double quotient of small ints rounds to the same float.
            score = f32(len(q & bits) / size)
            if score >= self.threshold:
                hits.append((mem_id, score))
        hits.sort(key=lambda h: -h[1])
        return hits[:top_k]


# ---------------------------------------------------------------- main


def main() -> None:
    batch = zipf_batch(BATCH_SHAPE)
    distinct = len({t for row in batch for t in row})
    encoded = batch_tokens_to_sdr(batch, VOCAB, DENSITY, SEED)
    assert numpy_encode(batch, VOCAB, DENSITY, SEED) == encoded
    arrays = [[array("Q", s) for s in row] for row in encoded]
    print(f"encoding: {BATCH_SHAPE[0]}x{BATCH_SHAPE[1]} tokens, {distinct} distinct, "
          f"{draw_count(VOCAB, DENSITY)} draws per token")
    medians = compare("batch_tokens_to_sdr, 64 x 128 Zipf tokens", {
        "module": lambda: batch_tokens_to_sdr(batch, VOCAB, DENSITY, SEED),
        "numpy": lambda: numpy_encode(batch, VOCAB, DENSITY, SEED),
        "floor (lists from arrays)": lambda: [[a.tolist() for a in row] for row in arrays],
    }, targets={"numpy": ("speedup", 2.5), "floor (lists from arrays)": ("floor", 1.3)})
    tokens = BATCH_SHAPE[0] * BATCH_SHAPE[1]
    print(f"  (module: {tokens / medians['module']:,.0f} tokens encoded per second on this machine)")

    small = zipf_batch(SMALL_BATCH_SHAPE, seed=1)
    assert python_encode(small, VOCAB, DENSITY, SEED) == batch_tokens_to_sdr(small, VOCAB, DENSITY, SEED)
    compare("batch_tokens_to_sdr, 1 x 24 Zipf tokens", {
        "module": lambda: batch_tokens_to_sdr(small, VOCAB, DENSITY, SEED),
        "python": lambda: python_encode(small, VOCAB, DENSITY, SEED),
        "numpy": lambda: numpy_encode(small, VOCAB, DENSITY, SEED),
    }, rounds=3, targets={"python": ("speedup", 100.0), "numpy": ("speedup", 2.5)})

    for entries, queries_wanted in ((MEMORY_ENTRIES, QUERIES), (100_000, 20)):
        ids, sdrs, queries = memory_workload(entries, queries_wanted)
        memory = ScalableSDRMemory(THRESHOLD)
        for i, s in zip(ids, sdrs):
            memory.add_memory(i, s)
        numpy_memory = NumpyMemory(ids, sdrs, MEMORY_WIDTH)
        python_memory = PythonMemory(ids, sdrs)
        for q in queries:
            expected = memory.search(q, TOP_K)
            assert numpy_memory.search(q, TOP_K) == expected
            assert python_memory.search(q, TOP_K) == expected
        compare(f"ScalableSDRMemory.search, {len(queries)} queries over {entries} entries "
                f"of {MEMORY_WIDTH * MEMORY_DENSITY:.0f} positions", {
            "module": lambda: [memory.search(q, TOP_K) for q in queries],
            "numpy": lambda: [numpy_memory.search(q, TOP_K) for q in queries],
            "python": lambda: [python_memory.search(q, TOP_K) for q in queries],
        }, rounds=3, targets={"numpy": ("speedup", 5.0), "python": ("speedup", 100.0)})


if __name__ == "__main__":
    main()
