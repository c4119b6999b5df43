"""Mergeable pair counts of the direct synapse builder, as numpy arrays.

The weight of a synapse p -> q at delay d is c / sqrt(a * b), where c counts
the pairs (p, q) at distance d and a, b count the occurrences of p and q in
the whole token list. Both counts are sums over positions, so a corpus cut
into shards gives the exact counts back when

- each shard counts the pairs that *start* in it, with the ``context_window``
  tokens that follow it (its lookahead) serving only as post tokens, and
- each shard counts the occurrences of its own tokens only;

summing the shards' integer counts then equals one count of the whole list,
and the weighting, done once on the sums in 64-bit floats and rounded once to
32 bits, equals the one-call result to the bit.

:class:`PairCounts` holds pair counts as four aligned arrays sorted by
(delay, pre, post); occurrences are two aligned arrays sorted by token. Rows
of one (delay, pre, post) appear once. Integers are uint64.

Counting, merging and weighting go through ``orvela_engine.arrays``
(``count_direct_pairs``, ``merge_direct_counts``, ``direct_weights``) when the
installed build has it; the numpy stand-ins at the end of this module give the
same integers and the same weights on a build without it.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Sequence

import numpy as np

try:
    from orvela_engine import arrays as _arrays
except ImportError:  # pragma: no cover - depends on the installed build
    _arrays = None  # type: ignore[assignment]

U64 = np.uint64


@dataclass
class PairCounts:
    """Pair counts sorted by (delay, pre, post), one row per distinct triple."""

    delay: np.ndarray
    pre: np.ndarray
    post: np.ndarray
    count: np.ndarray

    def __len__(self) -> int:
        return len(self.delay)

    @classmethod
    def empty(cls) -> "PairCounts":
        z = np.zeros(0, dtype=U64)
        return cls(z, z.copy(), z.copy(), z.copy())

    def take(self, index: np.ndarray | slice) -> "PairCounts":
        return PairCounts(self.delay[index], self.pre[index], self.post[index], self.count[index])


@dataclass
class Occurrences:
    """Token occurrence counts, sorted by token, one row per distinct token."""

    token: np.ndarray
    count: np.ndarray

    @classmethod
    def empty(cls) -> "Occurrences":
        z = np.zeros(0, dtype=U64)
        return cls(z, z.copy())


def concat_sorted(parts: Sequence[PairCounts]) -> PairCounts:
    """Concatenation of pieces already in global (delay, pre, post) order."""
    parts = [p for p in parts if len(p)]
    if not parts:
        return PairCounts.empty()
    return PairCounts(*(np.concatenate([getattr(p, f) for p in parts])
                        for f in ("delay", "pre", "post", "count")))


def count_shard(tokens: np.ndarray, context_window: int,
                lookahead: np.ndarray) -> tuple[PairCounts, Occurrences]:
    """Pairs starting in ``tokens`` (``lookahead`` only ends pairs) and the occurrences of ``tokens``."""
    if _arrays is None:
        return (_numpy_count_pairs(tokens, context_window, lookahead),
                _numpy_count_occurrences(tokens))
    c = _arrays.count_direct_pairs(tokens, context_window, lookahead)
    return PairCounts(c.delay, c.pre, c.post, c.count), Occurrences(c.tokens, c.occurrences)


def _native_counts(context_window: int, pairs: PairCounts | None = None,
                   occurrences: Occurrences | None = None):
    pairs = pairs or PairCounts.empty()
    occurrences = occurrences or Occurrences.empty()
    return _arrays.DirectCounts(context_window, occurrences.token, occurrences.count,
                                pairs.delay, pairs.pre, pairs.post, pairs.count)


def merge_pairs(parts: Sequence[PairCounts], context_window: int) -> PairCounts:
    """Sum of several pair counts, sorted, one row per triple."""
    parts = [p for p in parts if len(p)]
    if len(parts) <= 1:
        return parts[0] if parts else PairCounts.empty()
    if _arrays is None:
        return _numpy_merge_pairs(parts)
    m = _arrays.merge_direct_counts(*(_native_counts(context_window, pairs=p) for p in parts))
    return PairCounts(m.delay, m.pre, m.post, m.count)


def merge_occurrences(parts: Sequence[Occurrences]) -> Occurrences:
    """Sum of several occurrence counts, sorted by token."""
    parts = [p for p in parts if len(p.token)]
    if len(parts) <= 1:
        return parts[0] if parts else Occurrences.empty()
    if _arrays is None:
        return _numpy_merge_occurrences(parts)
    m = _arrays.merge_direct_counts(*(_native_counts(1, occurrences=p) for p in parts))
    return Occurrences(m.tokens, m.occurrences)


def weigh(pairs: PairCounts, occurrences: Occurrences,
          context_window: int) -> tuple[np.ndarray, ...]:
    """(delay, pre, post, weight): c / sqrt(a * b) in 64-bit floats, then one 32-bit rounding.

    ``occurrences`` are those of the whole corpus (every pre and post token).
    """
    if _arrays is None:
        return _numpy_weigh(pairs, occurrences)
    return _arrays.direct_weights(_native_counts(context_window, pairs, occurrences))


def partition_of(tokens: np.ndarray, partitions: int) -> np.ndarray:
    """Partition of each pre token: a fixed 64-bit mix, then the remainder.

    The same in every process and run, so a re-run task sends every triple to
    the same partition.
    """
    x = tokens.astype(U64, copy=True)
    with np.errstate(over="ignore"):
        x ^= x >> U64(30)
        x *= U64(0xBF58476D1CE4E5B9)
        x ^= x >> U64(27)
        x *= U64(0x94D049BB133111EB)
        x ^= x >> U64(31)
    return (x % U64(partitions)).astype(np.int64)


def split_by_partition(pairs: PairCounts, partitions: int) -> tuple[PairCounts, np.ndarray]:
    """The rows grouped by partition (each group still sorted) and the group bounds."""
    # Rows come in runs of one pre token (sorted by delay, then pre): mix
    # only the first token of each run.
    heads = np.flatnonzero(np.concatenate(([len(pairs.pre) > 0], pairs.pre[1:] != pairs.pre[:-1])))
    part = np.repeat(partition_of(pairs.pre[heads], partitions),
                     np.diff(np.append(heads, len(pairs.pre))))
    # A stable sort of 16-bit values is a radix sort.
    order = np.argsort(part.astype(np.uint16) if partitions <= 1 << 16 else part, kind="stable")
    bounds = np.zeros(partitions + 1, dtype=np.int64)
    np.cumsum(np.bincount(part, minlength=partitions), out=bounds[1:])
    return pairs.take(order), bounds


# ---------------------------------------------------------------- numpy stand-ins
# Used only on a build without ``orvela_engine.arrays``; equal results.

def _numpy_count_occurrences(tokens: np.ndarray) -> Occurrences:
    token, count = np.unique(tokens, return_counts=True)
    return Occurrences(token.astype(U64, copy=False), count.astype(U64))


def _numpy_count_pairs(tokens: np.ndarray, context_window: int, lookahead: np.ndarray) -> PairCounts:
    ext = np.concatenate([tokens, lookahead]).astype(U64, copy=False)
    n = len(tokens)
    longest = min(context_window, len(ext) - 1)
    if n == 0 or longest < 1:
        return PairCounts.empty()
    # Dense ids keep a (pre, post) pair in one integer key; the vocabulary is
    # sorted, so key order is (pre, post) order.
    vocab, inverse = np.unique(ext, return_inverse=True)
    ids = inverse.astype(np.uint64).ravel()
    width = np.uint64(len(vocab))
    parts = []
    for d in range(1, longest + 1):
        starts = min(n, len(ext) - d)
        if starts <= 0:
            break
        if len(vocab) < (1 << 32):
            key = ids[:starts] * width + ids[d:d + starts]
            uniq, cnt = np.unique(key, return_counts=True)
            pre_id, post_id = uniq // width, uniq % width
        else:  # pragma: no cover - more than 2**32 distinct tokens in one shard
            pairs = np.stack([ids[:starts], ids[d:d + starts]], axis=1)
            uniq, cnt = np.unique(pairs, axis=0, return_counts=True)
            pre_id, post_id = uniq[:, 0], uniq[:, 1]
        parts.append(PairCounts(np.full(len(cnt), d, dtype=U64), vocab[pre_id], vocab[post_id],
                                cnt.astype(U64)))
    return concat_sorted(parts)


def _token_bits(delay: np.ndarray, pre: np.ndarray, post: np.ndarray) -> int | None:
    """Bits per token that pack (delay, pre, post) into one uint64, or None."""
    token_bits = max(1, int(max(pre.max(), post.max())).bit_length())
    if 2 * token_bits + int(delay.max()).bit_length() > 64:
        return None
    return token_bits


def _numpy_merge_pairs(parts: Sequence[PairCounts]) -> PairCounts:
    parts = [p for p in parts if len(p)]
    if not parts:
        return PairCounts.empty()
    if len(parts) == 1:
        return parts[0]
    allc = concat_sorted(parts)
    bits = _token_bits(allc.delay, allc.pre, allc.post)
    if bits is not None:
        # One key per row ordering like (delay, pre, post); the pieces are
        # sorted runs, which a stable sort merges quickly.
        tb = U64(bits)
        keys = (allc.delay << U64(2 * bits)) | (allc.pre << tb) | allc.post
        order = np.argsort(keys, kind="stable")
        keys, count = keys[order], allc.count[order]
        new = np.ones(len(keys), dtype=bool)
        np.not_equal(keys[1:], keys[:-1], out=new[1:])
        starts = np.flatnonzero(new)
        unique = keys[starts]
        mask = U64((1 << bits) - 1)
        return PairCounts(unique >> U64(2 * bits), (unique >> tb) & mask, unique & mask,
                          np.add.reduceat(count, starts).astype(U64, copy=False))
    order = np.lexsort((allc.post, allc.pre, allc.delay))
    s = allc.take(order)
    new = np.ones(len(s), dtype=bool)
    new[1:] = (s.delay[1:] != s.delay[:-1]) | (s.pre[1:] != s.pre[:-1]) | (s.post[1:] != s.post[:-1])
    starts = np.flatnonzero(new)
    return PairCounts(s.delay[starts], s.pre[starts], s.post[starts],
                      np.add.reduceat(s.count, starts).astype(U64))


def _numpy_merge_occurrences(parts: Sequence[Occurrences]) -> Occurrences:
    parts = [p for p in parts if len(p.token)]
    if not parts:
        return Occurrences.empty()
    if len(parts) == 1:
        return parts[0]
    token = np.concatenate([p.token for p in parts])
    count = np.concatenate([p.count for p in parts])
    order = np.argsort(token, kind="stable")
    token, count = token[order], count[order]
    new = np.ones(len(token), dtype=bool)
    new[1:] = token[1:] != token[:-1]
    starts = np.flatnonzero(new)
    return Occurrences(token[starts], np.add.reduceat(count, starts).astype(U64, copy=False))


def _numpy_weigh(pairs: PairCounts, occurrences: Occurrences) -> tuple[np.ndarray, ...]:
    counts = occurrences.count.astype(np.float64)
    top = int(occurrences.token[-1]) if len(occurrences.token) else 0
    if top < max(1 << 20, 4 * len(occurrences.token)):
        # Small token values: a direct table beats a binary search per row.
        table = np.zeros(top + 1, dtype=np.float64)
        table[occurrences.token] = counts
        a, b = table[pairs.pre], table[pairs.post]
    else:
        a = counts[np.searchsorted(occurrences.token, pairs.pre)]
        b = counts[np.searchsorted(occurrences.token, pairs.post)]
    weight = (pairs.count.astype(np.float64) / np.sqrt(a * b)).astype(np.float32)
    return pairs.delay, pairs.pre, pairs.post, weight
