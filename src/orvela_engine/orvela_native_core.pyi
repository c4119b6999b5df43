"""Type information and documentation for the native core of orvela_engine.

The docstrings here describe each call (what it computes, units, dtypes,
which calls take an instance's shared or exclusive access); the module's own
doc strings are its text signatures. docs/api.md is the reference.

Parameter types say what the boundary accepts: an index is anything with
`__index__` (ints, numpy integers; never a float), a float is any real
number (rounded to 32 bits on the way in), sequences are any sequence but
`str`. Results are always fresh lists, dicts, tuples, ints and floats.
"""

from collections.abc import Mapping
from typing import Any, Protocol, SupportsFloat, SupportsIndex, TypeAlias, final

_Index: TypeAlias = SupportsIndex
_Float: TypeAlias = SupportsFloat | SupportsIndex

# The sequence arguments take any sequence but str: lists, tuples, ranges,
# bytes, numpy arrays. Protocols say that better than Sequence, which numpy
# arrays are not.
class _IndexList(Protocol):
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> SupportsIndex: ...

class _FloatList(Protocol):
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> SupportsFloat | SupportsIndex: ...

class _IndexLists(Protocol):
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> _IndexList: ...

# Each weight map must be a dict at run time, keyed by indices. The key type
# is Any because a Mapping's key type is invariant: SupportsIndex there would
# refuse a plain dict[int, float].
class _WeightMaps(Protocol):
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> Mapping[Any, SupportsFloat | SupportsIndex]: ...

__all__ = [
    "calculate_sdr_overlap",
    "sparse_propagate_threshold",
    "build_direct_synapses",
    "batch_tokens_to_sdr",
    "apply_homeostatic_scaling",
    "SpikeEngine",
    "SpikeWTARouter",
    "LIFNetwork",
    "CausalSynapses",
    "ScalableSDRMemory",
    "RewardModulatedSTDP",
]

def calculate_sdr_overlap(sdr_a: _IndexList, sdr_b: _IndexList) -> float:
    """How much two SDRs share, from 0.0 to 1.0.

    The number of distinct indices the two have in common over the number of
    distinct indices of the larger one; repeats and order do not count. Two
    empty SDRs give 0.0. Computed in 32 bits: 1/3 comes back as
    0.3333333432674408.
    """
    ...

def sparse_propagate_threshold(
    active_spikes: _IndexList, weights: list[Any], out_size: _Index, threshold: _Float
) -> list[int]:
    """One step of spike propagation through weights kept in Python.

    Adds the outgoing weights of every active source (row ``weights[s]``,
    each occurrence of ``s`` again) into ``out_size`` target potentials,
    starting at 0.0, and returns the targets whose potential is at least
    ``threshold``, in increasing order. ``weights`` must be a ``list``; a row
    is a dict ``{target: weight}``, a list of ``(target, weight)`` pairs or a
    dense list of weights. Sources beyond the rows, targets at or beyond
    ``out_size`` and entries that cannot be read are skipped; only the rows of
    active sources are read. 32-bit arithmetic.
    """
    ...

def build_direct_synapses(
    tokens: _IndexList, context_window: _Index
) -> dict[int, dict[int, dict[int, float]]]:
    """Delayed token-to-token synapses of a corpus, in one pass.

    For every token and every token at most ``context_window`` positions after
    it, a synapse from the earlier (pre) to the later (post) token, their
    distance being the delay. The weight is the pair's count over the
    geometric mean of the two tokens' counts, a 32-bit float in (0, 1].
    Returns ``{delay: {pre: {post: weight}}}``, delays 1 to
    ``context_window`` (only those that occur); the key orders are
    unspecified.
    """
    ...

def batch_tokens_to_sdr(
    batch_tokens: _IndexLists, vocab_size: _Index, sdr_density: _Float, seed: _Index
) -> list[list[list[int]]]:
    """Encodes every token of a batch of token sequences as an SDR.

    Each SDR is an ascending list of distinct bit positions below
    ``vocab_size``: the distinct values of n seeded draws, n being
    ``vocab_size * sdr_density`` computed in 32 bits and rounded up (at least
    1), so an SDR has at most n positions. A token's SDR
    depends only on the token, ``seed``, ``vocab_size`` and ``sdr_density``:
    the same in every process and on every machine. The result has the
    batch's shape: ``result[i][j]`` encodes ``batch_tokens[i][j]``. A
    ``vocab_size`` of 0 raises ``InternalError`` (an empty range to draw from).
    """
    ...

def apply_homeostatic_scaling(
    weights: _WeightMaps, firing_rates: _FloatList, target_rate: _Float, learning_rate: _Float
) -> list[dict[int, float]]:
    """Rescales each neuron's outgoing weights toward a target firing rate.

    Row ``i`` is multiplied by ``1 + learning_rate * (target_rate -
    firing_rates[i])`` and each weight clamped to [0.0, 5.0]; rows beyond
    ``firing_rates`` come back unscaled. ``weights`` is a sequence of dicts
    ``{target: weight}``; returns new dicts in row order (their key order is
    unspecified) and leaves the caller's unchanged. 32-bit arithmetic. A dict
    that changes size while it is read raises ``InternalError``.
    """
    ...

@final
class SpikeEngine:
    """Spike propagation through a sparse synapse table, learned with STDP.

    The table is one row per source neuron, ``{target: weight}`` (32-bit
    weights); potentials are kept per neuron from its first input until
    ``reset_potentials``. ``get_weights`` takes the instance's shared access,
    every other method its exclusive access: a conflicting call meanwhile
    raises ``RuntimeError`` ("Already borrowed" / "Already mutably borrowed").
    """

    def __new__(cls, decay_rate: _Float = 0.9) -> SpikeEngine:
        """An engine with no rows and no potentials; ``decay_rate`` is the leak factor per step."""
        ...
    def set_weights(self, weights: _WeightMaps) -> None:
        """Replaces the table by ``weights``, one dict ``{target: weight}`` per source row.

        Potentials are kept. Exclusive access.
        """
        ...
    def get_weights(self) -> list[dict[int, float]]:
        """A copy of the table: one new dict ``{target: weight}`` per row, in row order.

        Key order inside a row is unspecified. Shared access.
        """
        ...
    def reset_potentials(self) -> None:
        """Forgets every neuron's potential; the weights stay. Exclusive access."""
        ...
    def propagate(self, active_spikes: _IndexList, threshold: _Float, max_spikes: _Index) -> list[int]:
        """One time step; returns the neurons that fire, strongest first.

        Every stored potential is multiplied by ``decay_rate``; the rows of the
        active sources (each occurrence again, sources beyond the rows
        skipped) are added to their targets' potentials; of all neurons at or
        above ``threshold``, at most ``max_spikes`` fire, highest potential
        first (equal potentials in unspecified order), and are reset to 0.0.
        Exclusive access.
        """
        ...
    def apply_stdp(self, pre_spikes: _IndexList, post_spikes: _IndexList, lr: _Float) -> None:
        """Spike-timing-dependent plasticity on the rows of ``pre_spikes``.

        In each such row, synapses onto a neuron of ``post_spikes`` grow by
        ``lr`` (up to 3.0); the others shrink by ``0.05 * lr`` (not below 0.0)
        and are removed below 0.01; a missing synapse onto a post neuron is
        created at 0.2. Potentials are untouched. Exclusive access.
        """
        ...
    def normalize_weights(self, max_weight: _Float) -> None:
        """Caps every weight at ``max_weight``; nothing is removed or rescaled. Exclusive access."""
        ...

@final
class SpikeWTARouter:
    """Winner-take-all routing of input lines to experts, with adaptive thresholds.

    State: one weight map ``{expert: weight}`` per input line (32-bit weights)
    and one threshold per expert. ``get_weights`` and ``get_thresholds`` take
    the instance's shared access, every other method its exclusive access.
    """

    def __new__(cls, input_dim: _Index, num_experts: _Index, top_k: _Index) -> SpikeWTARouter:
        """A router with ``input_dim`` empty weight maps and ``num_experts`` thresholds at 0.0.

        ``route`` returns at most ``top_k`` winners. A size that cannot be
        allocated raises ``InternalError``.
        """
        ...
    def set_weights(self, weights: _WeightMaps) -> None:
        """Replaces the weight maps, one dict ``{expert: weight}`` per input line (any number). Exclusive access."""
        ...
    def get_weights(self) -> list[dict[int, float]]:
        """A copy of the weight maps in input-line order; key order unspecified. Shared access."""
        ...
    def get_thresholds(self) -> list[float]:
        """The experts' thresholds, in expert order. Shared access."""
        ...
    def set_thresholds(self, thresholds: _FloatList) -> None:
        """Replaces the thresholds (any length; ``route`` needs one per expert). Exclusive access."""
        ...
    def route(self, input_spikes: _IndexList, learning: bool) -> list[int]:
        """The ``top_k`` best experts for the active input lines, best first.

        An expert's score is the sum of its weights from the active lines
        (each occurrence again) minus its threshold; equal scores go to the
        lower index. With ``learning=True`` every threshold is then multiplied
        by 0.95 and the winners' raised by 2.0. Fewer thresholds than experts
        raise ``InternalError``. Exclusive access.
        """
        ...
    def update_weights(self, input_spikes: _IndexList, winners: _IndexList, lr: _Float) -> None:
        """Hebbian update of the active lines' weights.

        On each active line, weights onto a winner grow by ``lr`` (up to 3.0),
        the others shrink by ``0.1 * lr`` (not below 0.0) and are removed
        below 0.05; a missing winner is added at 0.1. Exclusive access.
        """
        ...
    def decay_weights(self, decay_rate: _Float) -> None:
        """Multiplies every weight by ``decay_rate`` and removes those below 0.05. Exclusive access."""
        ...

@final
class LIFNetwork:
    """A layer of leaky integrate-and-fire neurons, addressed by any index.

    A neuron exists from its first input spike. Every method takes the
    instance's exclusive access.
    """

    def __new__(cls, decay_rate: _Float, threshold: _Float) -> LIFNetwork:
        """A layer without neurons: potentials leak by ``decay_rate`` per step and fire at ``threshold``."""
        ...
    def reset(self) -> None:
        """Forgets every neuron. Exclusive access."""
        ...
    def forward(self, input_spikes: _IndexList) -> list[int]:
        """One time step; returns the neurons that fire, in unspecified order.

        Every potential is multiplied by ``decay_rate``, each input spike adds
        1.0 to its neuron (each occurrence again), and every neuron at or
        above ``threshold`` fires and is reset to 0.0. Exclusive access.
        """
        ...

@final
class CausalSynapses:
    """Delayed token-to-token synapses for next-token prediction.

    A spike history is a sequence of spike lists, element ``d`` holding the
    tokens that spiked ``d`` steps before the step to predict (0 = the most
    recent); elements beyond ``max_delay`` are ignored. Weights are 32-bit;
    learning at delay ``d`` uses ``learning_rate * (1 - 0.08 * d)`` (delays
    with a rate of 0 or less are not trained) and potentials weight delay
    ``d`` by ``max(1 - 0.08 * d, 0.1)``. ``calculate_potentials`` and
    ``get_token_fan_in`` take the instance's shared access, the learning
    methods its exclusive access.
    """

    def __new__(cls, max_delay: _Index) -> CausalSynapses:
        """Empty synapse tables for delays 0 to ``max_delay``.

        A ``max_delay`` that cannot be allocated raises ``InternalError``.
        """
        ...
    def train_step(self, spike_history: _IndexLists, next_token: _Index, learning_rate: _Float) -> None:
        """Strengthens every synapse from the history onto ``next_token``.

        Per delay ``d`` with rate ``eff``: each history token's synapse onto
        ``next_token`` moves toward 1.0, ``w += eff * (1 - w)`` (created at
        ``eff``), and its synapses onto other tokens are multiplied by
        ``1 - 0.01 * eff``. Exclusive access.
        """
        ...
    def calculate_potentials(self, spike_history: _IndexLists) -> dict[int, float]:
        """The evidence for every token the history reaches: ``{post token: potential}``.

        Sums the weights of every history token's synapses at its delay, each
        weighted by that delay's factor. Tokens without a synapse from the
        history are absent; key order unspecified. Shared access.
        """
        ...
    def get_token_fan_in(self) -> dict[int, float]:
        """Every token's total incoming weight over all delays: ``{post token: total}``.

        Summed in hash-map order, so the last bits of a total may differ
        between processes; key order unspecified. Shared access.
        """
        ...
    def predict_and_learn(
        self,
        spike_history: _IndexLists,
        actual_next_spikes: _IndexList,
        learning_rate: _Float,
        threshold: _Float,
    ) -> tuple[list[int], float]:
        """Predicts, then learns the tokens it missed; returns ``(missed tokens, miss rate)``.

        The prediction is every token whose potential (as
        ``calculate_potentials``) is at least ``threshold``. The missed tokens
        are the distinct tokens of ``actual_next_spikes`` not predicted
        (unspecified order); the miss rate is their number over the number of
        distinct actual tokens (0.0 for none). Synapses from the history onto
        each missed token are strengthened as in ``train_step``, without
        weakening anything. Exclusive access.
        """
        ...

@final
class ScalableSDRMemory:
    """An associative memory of SDRs, searched by overlap.

    ``search`` and ``memory_count`` take the instance's shared access,
    ``add_memory`` and ``clear`` its exclusive access.
    """

    def __new__(cls, threshold: _Float = 0.1) -> ScalableSDRMemory:
        """An empty memory; ``search`` reports only scores of at least ``threshold``."""
        ...
    def add_memory(self, mem_id: _Index, sdr: _IndexList) -> None:
        """Stores ``sdr`` under the identifier ``mem_id`` (identifiers may repeat). Exclusive access."""
        ...
    def search(self, query_sdr: _IndexList, top_k: _Index) -> list[tuple[int, float]]:
        """Up to ``top_k`` ``(mem_id, score)`` pairs, best first; equal scores in insertion order.

        The score of a stored SDR is the fraction of the query's distinct
        indices it contains (32-bit); only scores of at least the memory's
        threshold count. Shared access.
        """
        ...
    def clear(self) -> None:
        """Removes every stored SDR. Exclusive access."""
        ...
    def memory_count(self) -> int:
        """The number of stored entries. Shared access."""
        ...

@final
class RewardModulatedSTDP:
    """Three-factor learning: eligibility traces turned into weights by a reward.

    Traces and weights are 32-bit, kept per ``pre -> post`` pair for pre
    indices below ``input_dim``; the weights stay inside the instance. Both
    methods take the instance's exclusive access.
    """

    def __new__(cls, input_dim: _Index, trace_decay: _Float) -> RewardModulatedSTDP:
        """No traces and no weights yet; traces decay by ``trace_decay`` per ``update_trace``."""
        ...
    def update_trace(self, pre_spikes: _IndexList, post_spikes: _IndexList) -> None:
        """Adds 1.0 to the trace of every ``pre -> post`` pair that fired together.

        Pre indices at or above ``input_dim`` are skipped. Then every trace is
        multiplied by ``trace_decay`` and those below 0.01 are dropped.
        Exclusive access.
        """
        ...
    def apply_reward(self, reward: _Float, learning_rate: _Float) -> None:
        """Adds ``reward * learning_rate * trace`` to the weight of every traced pair.

        A weight starts at 0.1 and is kept in [0.0, 5.0]; traces are left as
        they are. Exclusive access.
        """
        ...
