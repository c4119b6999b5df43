# Types of orvela_engine.arrays: numpy arrays in and out (see the module's
# docstring for what each call computes).
from collections.abc import Mapping
from typing import Any, Protocol, Sequence, SupportsFloat, SupportsIndex, TypeAlias, TypeVar

import numpy as np
from numpy.typing import NDArray

from orvela_engine.orvela_native_core import (
    CausalSynapses,
    LIFNetwork,
    RewardModulatedSTDP,
    ScalableSDRMemory,
    SpikeEngine,
    SpikeWTARouter,
)

# Integer inputs: a 1-D integer array of any integer dtype, or any sequence
# of indices but str.
class _IndexSequence(Protocol):
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> SupportsIndex: ...

_Indices: TypeAlias = NDArray[np.integer[Any]] | _IndexSequence
_Float: TypeAlias = SupportsFloat | SupportsIndex

_Tokens: TypeAlias = NDArray[np.uint64]    # tokens, positions, ids, delays, counts
_Offsets: TypeAlias = NDArray[np.int64]
_Weights: TypeAlias = NDArray[np.float32]  # weights and scores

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

def set_threads(n: SupportsIndex) -> None: ...
def get_threads() -> int: ...
def encode_tokens(tokens: _Indices, vocab_size: SupportsIndex, sdr_density: _Float,
                  seed: SupportsIndex) -> tuple[_Offsets, _Tokens]: ...
def search_many(memory: ScalableSDRMemory, offsets: _Indices, positions: _Indices,
                top_k: SupportsIndex) -> tuple[_Offsets, _Tokens, _Weights]: ...

class DirectCounts:
    context_window: int
    tokens: _Tokens
    occurrences: _Tokens
    delay: _Tokens
    pre: _Tokens
    post: _Tokens
    count: _Tokens
    def __init__(self, context_window: SupportsIndex, tokens: _Indices, occurrences: _Indices,
                 delay: _Indices, pre: _Indices, post: _Indices, count: _Indices) -> None: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __len__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: None  # type: ignore[assignment]

def direct_synapse_arrays(tokens: _Indices, context_window: SupportsIndex
                          ) -> tuple[_Tokens, _Tokens, _Tokens, _Weights]: ...
def count_direct_pairs(tokens: _Indices, context_window: SupportsIndex,
                       lookahead: _Indices = ()) -> DirectCounts: ...
def merge_direct_counts(*counts: DirectCounts) -> DirectCounts: ...
def direct_weights(counts: DirectCounts) -> tuple[_Tokens, _Tokens, _Tokens, _Weights]: ...
def lif_run(layer: LIFNetwork, offsets: _Indices, spikes: _Indices) -> tuple[_Offsets, _Tokens]: ...
def route_and_update_many(router: SpikeWTARouter, offsets: _Indices, spikes: _Indices,
                          lr: _Float) -> tuple[_Offsets, _Tokens]: ...
def causal_train_many(synapses: CausalSynapses, offsets: _Indices | None, spikes: _Indices,
                      next_tokens: _Indices, learning_rate: _Float, depth: SupportsIndex | None = None) -> None: ...

# Learned state as named arrays (keys, dtypes and orders per class: docs/api.md).
_Instance: TypeAlias = SpikeEngine | SpikeWTARouter | LIFNetwork | CausalSynapses | ScalableSDRMemory | RewardModulatedSTDP
_T = TypeVar("_T", SpikeEngine, SpikeWTARouter, LIFNetwork, CausalSynapses, ScalableSDRMemory, RewardModulatedSTDP)

def state_dict(obj: _Instance) -> dict[str, NDArray[Any]]: ...
def from_state_dict(cls: type[_T], state: Mapping[str, Any]) -> _T: ...
def memory_ids(memory: ScalableSDRMemory) -> NDArray[np.uint64]: ...
