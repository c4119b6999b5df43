"""Array calls: the core's kernels with numpy arrays in and out.

Each function gives, value for value and bit for bit and in the same order,
what the list API of `orvela_engine.orvela_native_core` gives for the same
input, without a Python object per element. Results are numpy arrays over
native memory handed over without a copy (`torch.from_numpy` shares it too).

Inputs take numpy arrays and any sequence the core accepts (a `str` is
refused). Integer arrays may have any integer dtype; they must be 1-D, and
their values non-negative; masked arrays are refused (their masked values
would be read as they are). Lists of lists travel flat, as ``offsets`` and
values: list ``i`` is ``values[offsets[i]:offsets[i + 1]]``; offsets hold at
least one entry, never decrease, start at 0 or above and end within the
values.

Dtypes of results:

- tokens, positions, identifiers, delays, pre and post tokens, counts:
  ``uint64``;
- offsets: ``int64`` (numpy's index type), starting at 0;
- weights and scores: ``float32``, the core's 32-bit values.

Calls that compute without touching a Python object release the interpreter
lock and split their work over a pool of native threads (`set_threads`);
results never depend on the number of threads. A call on an instance holds
that instance's shared or exclusive access for its whole run, so a
conflicting call from another thread meanwhile raises the core's
"Already borrowed" / "Already mutably borrowed" `RuntimeError`.

numpy is needed by this module only; importing the core does not import it.
"""

from __future__ import annotations

import operator
from typing import Any, Tuple

try:
    import numpy as np
except ModuleNotFoundError as exc:
    if exc.name != "numpy":
        raise
    raise ModuleNotFoundError(
        'orvela_engine.arrays needs numpy, which is not installed: pip install "orvela_engine[arrays]"',
        name="numpy") from None

from orvela_engine import _arrays as _native
from orvela_engine._state_dict import from_state_dict, memory_ids, state_dict

__all__ = [
    "DirectCounts",
    "causal_train_many",
    "count_direct_pairs",
    "direct_synapse_arrays",
    "direct_weights",
    "encode_tokens",
    "from_state_dict",
    "get_threads",
    "lif_run",
    "memory_ids",
    "merge_direct_counts",
    "route_and_update_many",
    "search_many",
    "set_threads",
    "state_dict",
]

_INDEX = np.dtype(np.uint64)
_OFFSET = np.dtype(np.int64)
_INDEX_MAX = 2**64 - 1
_MAX_THREADS = 1024


# ---------------------------------------------------------------- arguments


def _plain_array(obj: np.ndarray, name: str) -> np.ndarray:
    """`obj` as a plain ndarray, so that every check reads the values converted.

    A masked array is refused: its masked values would be read as they are.
    """
    if isinstance(obj, np.ma.MaskedArray):
        raise TypeError(f"{name} must not be a masked array (pass its .compressed() or .filled(value) values)")
    return np.asarray(obj)


def _out_of_range(obj: Any) -> OverflowError:
    """The error of the first value of `obj` that is not a uint64, worded as
    the core's index converter words it."""
    for value in obj:
        value = operator.index(value)
        if value < 0:
            return OverflowError("can't convert negative int to unsigned")
        if value > _INDEX_MAX:
            break
    return OverflowError("int too big to convert")


def _index_array(obj: Any, name: str) -> np.ndarray:
    """`obj` as an aligned C-contiguous 1-D uint64 array (a view when it already is one).

    An unaligned array (a view at an odd offset of a byte buffer, as arrays
    arrive in some messages) is copied: the kernels read whole elements.
    """
    if isinstance(obj, np.ndarray):
        obj = _plain_array(obj, name)
        if obj.ndim != 1:
            raise ValueError(f"{name} must be a 1-D array, not {obj.ndim}-D")
        if obj.dtype.kind not in "ui":
            raise TypeError(f"{name} must hold integers, not {obj.dtype}")
        if obj.dtype.kind == "i" and obj.size and obj.min() < 0:
            raise ValueError(f"{name} must not hold negative values")
        return np.require(obj, dtype=_INDEX, requirements=("C", "A"))
    if isinstance(obj, str) or not hasattr(obj, "__len__"):
        raise TypeError(f"{name} must be a sequence of integers, not {type(obj).__name__}")
    try:
        return np.fromiter(map(operator.index, obj), dtype=_INDEX, count=len(obj))
    except TypeError as exc:
        raise TypeError(f"{name}: {exc}") from exc
    except OverflowError:
        raise _out_of_range(obj) from None


def _offsets(obj: Any, values: int, name: str = "offsets") -> np.ndarray:
    """Checked offsets over `values` values, as a C-contiguous int64 array."""
    if isinstance(obj, np.ndarray):
        obj = _plain_array(obj, name)
        if obj.ndim != 1:
            raise ValueError(f"{name} must be a 1-D array, not {obj.ndim}-D")
        if obj.dtype.kind not in "ui":
            raise TypeError(f"{name} must hold integers, not {obj.dtype}")
        if obj.dtype == _INDEX and obj.size and obj.max() > np.iinfo(np.int64).max:
            raise ValueError(f"{name} overrun the values: there are {values} values")
        offsets = np.require(obj, dtype=_OFFSET, requirements=("C", "A"))
    else:
        if isinstance(obj, str) or not hasattr(obj, "__len__"):
            raise TypeError(f"{name} must be a sequence of integers, not {type(obj).__name__}")
        try:
            offsets = np.fromiter(map(operator.index, obj), dtype=_OFFSET, count=len(obj))
        except TypeError as exc:
            raise TypeError(f"{name}: {exc}") from exc
        except OverflowError as exc:
            raise ValueError(f"{name} overrun the values: there are {values} values") from exc
    if offsets.size == 0:
        raise ValueError(f"{name} must hold at least one entry")
    if offsets[0] < 0:
        raise ValueError(f"{name} must not be negative")
    steps = np.diff(offsets)
    if steps.size and steps.min() < 0:
        at = int(np.argmax(steps < 0)) + 1
        raise ValueError(f"{name} must be non-decreasing (entry {at} is below entry {at - 1})")
    if offsets[-1] > values:
        raise ValueError(
            f"{name} overrun the values: the last offset is {int(offsets[-1])} but there are {values} values")
    return offsets


def _ragged(offsets: Any, values: Any, values_name: str) -> Tuple[np.ndarray, np.ndarray]:
    flat = _index_array(values, values_name)
    return _offsets(offsets, flat.size), flat


def _wrap(buffer: Any) -> np.ndarray:
    """A native result buffer as an array sharing its memory."""
    return np.asarray(buffer)


# ---------------------------------------------------------------- threads


def set_threads(n: int) -> None:
    """Use `n` native threads (the caller's included) in parallel calls.

    The default is every core; `n` may be at most 1024 (a `bool` is refused).
    Results are the same for every `n`.
    """
    if isinstance(n, bool):
        # True would quietly mean one thread.
        raise TypeError(f"'{type(n).__name__}' object cannot be interpreted as an integer")
    n = operator.index(n)
    if not 1 <= n <= _MAX_THREADS:
        raise ValueError(f"the number of threads must lie within 1 .. {_MAX_THREADS}")
    _native.threads(n)


def get_threads() -> int:
    """The number of native threads parallel calls use."""
    return _native.threads(0)


# ---------------------------------------------------------------- SDRs


def encode_tokens(tokens: Any, vocab_size: int, sdr_density: float,
                  seed: int) -> Tuple[np.ndarray, np.ndarray]:
    """Encodes every token of `tokens` as an SDR.

    Returns ``(offsets, positions)``: the SDR of ``tokens[i]`` is
    ``positions[offsets[i]:offsets[i + 1]]``, equal to
    ``batch_tokens_to_sdr([tokens], vocab_size, sdr_density, seed)[0][i]``
    and failing alike for the same values. ``offsets`` is int64 with
    ``len(tokens) + 1`` entries, ``positions`` uint64.
    """
    flat = _index_array(tokens, "tokens")
    offsets, positions = _native.encode_tokens(flat, vocab_size, sdr_density, seed)
    return _wrap(offsets), _wrap(positions)


def search_many(memory: Any, offsets: Any, positions: Any,
                top_k: int) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Runs ``memory.search`` for many queries at once.

    Query ``i`` is ``positions[offsets[i]:offsets[i + 1]]``. Returns
    ``(result_offsets, ids, scores)``: the hits of query ``i`` are rows
    ``result_offsets[i]:result_offsets[i + 1]`` of ``ids`` (uint64) and
    ``scores`` (float32), equal to ``memory.search(query_i, top_k)`` in its
    order. The memory is held with shared access during the call.
    """
    offsets, flat = _ragged(offsets, positions, "positions")
    result_offsets, ids, scores = _native.search_many(memory, offsets, flat, top_k)
    return _wrap(result_offsets), _wrap(ids), _wrap(scores)


# ---------------------------------------------------------------- direct synapses


class DirectCounts:
    """Exact pair counts of a corpus, or of a shard of one, as arrays.

    - ``context_window``: the window the pairs were counted with;
    - ``tokens`` (uint64, strictly ascending) and ``occurrences`` (uint64):
      each token counted and how often it occurs;
    - ``delay``, ``pre``, ``post``, ``count`` (uint64, one row per pair):
      ``post`` follows ``pre`` at distance ``delay`` exactly ``count`` times;
      rows strictly ascending by ``(delay, pre, post)``.

    All counts are integers, so merging is exact. The arrays are read-only;
    the object pickles (a shard's counts can travel to another process).
    """

    __slots__ = ("context_window", "tokens", "occurrences", "delay", "pre", "post", "count")
    context_window: int
    tokens: np.ndarray
    occurrences: np.ndarray
    delay: np.ndarray
    pre: np.ndarray
    post: np.ndarray
    count: np.ndarray

    def __init__(self, context_window: int, tokens: Any, occurrences: Any, delay: Any, pre: Any,
                 post: Any, count: Any) -> None:
        self.context_window = operator.index(context_window)
        if self.context_window < 0:
            raise ValueError("context_window must not be negative")
        for name, value in (("tokens", tokens), ("occurrences", occurrences), ("delay", delay),
                            ("pre", pre), ("post", post), ("count", count)):
            # A view, so that a caller's own array stays writeable.
            array = _index_array(value, name).view()
            array.setflags(write=False)
            setattr(self, name, array)
        if self.tokens.size != self.occurrences.size:
            raise ValueError("counts: tokens and occurrences differ in length")
        rows = self.delay.size
        if not (self.pre.size == self.post.size == self.count.size == rows):
            raise ValueError("counts: delay, pre, post and count differ in length")

    def _fields(self) -> Tuple[Any, ...]:
        return (self.context_window, self.tokens, self.occurrences, self.delay, self.pre, self.post,
                self.count)

    def __reduce__(self) -> Tuple[Any, ...]:
        return (DirectCounts, self._fields())

    def __len__(self) -> int:
        """The number of pair rows."""
        return int(self.delay.size)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, DirectCounts):
            return NotImplemented
        return self.context_window == other.context_window and all(
            np.array_equal(a, b) for a, b in zip(self._fields()[1:], other._fields()[1:]))

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return (f"DirectCounts(context_window={self.context_window}, tokens={self.tokens.size}, "
                f"pairs={self.delay.size})")


def _counts(fields: Tuple[Any, ...]) -> DirectCounts:
    window, *arrays = fields
    return DirectCounts(window, *(_wrap(a) for a in arrays))


def direct_synapse_arrays(tokens: Any, context_window: int
                          ) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """``build_direct_synapses(tokens, context_window)`` as rows.

    Returns ``(delay, pre, post, weight)``, one row per synapse, ascending by
    ``(delay, pre, post)``; ``weight`` (float32) equals the list call's
    ``[delay][pre][post]``.
    """
    flat = _index_array(tokens, "tokens")
    return tuple(_wrap(a) for a in _native.direct_synapse_arrays(flat, context_window))  # type: ignore[return-value]


def count_direct_pairs(tokens: Any, context_window: int, lookahead: Any = ()) -> DirectCounts:
    """Counts the pairs that start in `tokens`, a shard of a corpus.

    `lookahead` holds the tokens that follow the shard in the corpus (its
    first `context_window` are used); they end pairs but start none and are
    not counted as occurrences. Counting every shard with its lookahead,
    merging (`merge_direct_counts`) and weighting (`direct_weights`) gives
    exactly `direct_synapse_arrays` of the whole corpus.
    """
    flat = _index_array(tokens, "tokens")
    ahead = _index_array(lookahead, "lookahead")
    return _counts(_native.count_direct_pairs(flat, context_window, ahead))


def merge_direct_counts(*counts: DirectCounts) -> DirectCounts:
    """Sums the counts of several shards counted with one context window."""
    for c in counts:
        if not isinstance(c, DirectCounts):
            raise TypeError(f"merge_direct_counts() takes DirectCounts, not {type(c).__name__}")
    if not counts:
        raise TypeError("merge_direct_counts() needs at least one DirectCounts")
    return _counts(_native.merge_direct_counts([c._fields() for c in counts]))


def direct_weights(counts: DirectCounts) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """The synapses of complete counts: ``(delay, pre, post, weight)``.

    ``delay``, ``pre`` and ``post`` are the counts' own (read-only) arrays;
    ``weight`` is float32, computed exactly as ``build_direct_synapses``
    does. A pair whose token has no occurrence count (counts of a shard whose
    lookahead was not merged with the next shard's counts) raises ValueError.
    """
    if not isinstance(counts, DirectCounts):
        raise TypeError(f"direct_weights() takes DirectCounts, not {type(counts).__name__}")
    weight = _wrap(_native.direct_weights(counts._fields()))
    return counts.delay, counts.pre, counts.post, weight


# ---------------------------------------------------------------- multi-step calls


def lif_run(layer: Any, offsets: Any, spikes: Any) -> Tuple[np.ndarray, np.ndarray]:
    """One ``layer.forward`` per step, step ``s`` given ``spikes[offsets[s]:offsets[s + 1]]``.

    Returns ``(offsets, fired)``: step ``s`` fired
    ``fired[offsets[s]:offsets[s + 1]]``, in forward's order. The layer ends
    as after those forward calls.
    """
    offsets, flat = _ragged(offsets, spikes, "spikes")
    result_offsets, fired = _native.lif_run(layer, offsets, flat)
    return _wrap(result_offsets), _wrap(fired)


def route_and_update_many(router: Any, offsets: Any, spikes: Any,
                          lr: float) -> Tuple[np.ndarray, np.ndarray]:
    """Per step ``x``: ``winners = router.route(x, True)``, then
    ``router.update_weights(x, winners, lr)``.

    Step ``s`` is ``spikes[offsets[s]:offsets[s + 1]]``. Returns
    ``(offsets, winners)``: the winners of step ``s``, best first, are
    ``winners[offsets[s]:offsets[s + 1]]``.
    """
    offsets, flat = _ragged(offsets, spikes, "spikes")
    result_offsets, winners = _native.route_and_update_many(router, offsets, flat, lr)
    return _wrap(result_offsets), _wrap(winners)


def causal_train_many(synapses: Any, offsets: Any, spikes: Any, next_tokens: Any,
                      learning_rate: float, depth: int | None = None) -> None:
    """Many ``synapses.train_step`` calls over a stream of spike lists.

    The stream is a sequence of spike lists, oldest first: list ``s`` is
    ``spikes[offsets[s]:offsets[s + 1]]``; ``offsets=None`` makes every
    element of ``spikes`` a list of its own (a plain token stream). Step
    ``k`` (one per element of ``next_tokens``, which may not outnumber the
    lists) is ``train_step(history_k, next_tokens[k], learning_rate)`` with
    ``history_k = [list k, list k - 1, ..., list max(0, k - depth + 1)]``:
    the most recent list first, at delay 0. ``depth=None`` puts no bound
    beyond the instance's ``max_delay``.

    For a token stream ``t``: ``causal_train_many(s, None, t, t[1:], lr)``
    trains every token toward its successor from the tokens before it.
    """
    flat = _index_array(spikes, "spikes")
    if offsets is None:
        offsets = np.arange(flat.size + 1, dtype=_OFFSET)
    else:
        offsets = _offsets(offsets, flat.size)
    nexts = _index_array(next_tokens, "next_tokens")
    if nexts.size > offsets.size - 1:
        raise ValueError(f"next_tokens must not outnumber the spike lists ({nexts.size} next tokens, "
                         f"{offsets.size - 1} lists)")
    if depth is None:
        depth = np.iinfo(np.uint64).max
    else:
        depth = operator.index(depth)
        if depth < 0:
            raise ValueError("depth must not be negative")
    _native.causal_train_many(synapses, offsets, flat, nexts, learning_rate, depth)
