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

Counting, merging and weighting are ``orvela_engine.arrays``'
``count_direct_pairs``, ``merge_direct_counts`` and ``direct_weights``; this
module only carries their results between tasks and splits them by partition.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Sequence

import numpy as np

from orvela_engine import arrays as _arrays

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


def count_shard(tokens: np.ndarray, context_window: int,
                lookahead: np.ndarray) -> tuple[PairCounts, Occurrences]:
    """Pairs starting in ``tokens`` (``lookahead`` only ends pairs) and the occurrences of ``tokens``."""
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
    m = _arrays.merge_direct_counts(*(_native_counts(context_window, pairs=p) for p in parts))
    return PairCounts(m.delay, m.pre, m.post, m.count)


def merge_occurrences(parts: Sequence[Occurrences]) -> Occurrences:
    """Sum of several occurrence counts, sorted by token."""
    parts = [p for p in parts if len(p.token)]
    if len(parts) <= 1:
        return parts[0] if parts else Occurrences.empty()
    m = _arrays.merge_direct_counts(*(_native_counts(1, occurrences=p) for p in parts))
    return Occurrences(m.tokens, m.occurrences)


def weigh(pairs: PairCounts, occurrences: Occurrences,
          context_window: int) -> tuple[np.ndarray, ...]:
    """(delay, pre, post, weight): c / sqrt(a * b) in 64-bit floats, then one 32-bit rounding.

    ``occurrences`` are those of the whole corpus (every pre and post token).
    """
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
