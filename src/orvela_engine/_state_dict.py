"""The state of the six native classes as named numpy arrays (the front of
`orvela_engine.arrays.state_dict` and `from_state_dict`).

The layout of each class (keys, dtypes, orders) is the native codec's,
documented in docs/api.md; this module only wraps the native buffers
without a copy and hands a mapping's arrays over in native byte order.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Dict, Type, TypeVar, Union

import numpy as np
import numpy.typing as npt

from orvela_engine import _state
from orvela_engine.orvela_native_core import (
    CausalSynapses,
    LIFNetwork,
    RewardModulatedSTDP,
    ScalableSDRMemory,
    SpikeEngine,
    SpikeWTARouter,
)

__all__ = ["from_state_dict", "memory_ids", "state_dict"]

Instance = Union[SpikeEngine, SpikeWTARouter, LIFNetwork, CausalSynapses, ScalableSDRMemory, RewardModulatedSTDP]
T = TypeVar("T", SpikeEngine, SpikeWTARouter, LIFNetwork, CausalSynapses, ScalableSDRMemory, RewardModulatedSTDP)

# The class tags of the checkpoint records, which the `class_tag` key holds.
_TAGS: Dict[type, int] = {
    SpikeEngine: 1,
    SpikeWTARouter: 2,
    LIFNetwork: 3,
    CausalSynapses: 4,
    ScalableSDRMemory: 5,
    RewardModulatedSTDP: 6,
}


def state_dict(obj: Instance) -> Dict[str, npt.NDArray[Any]]:
    """The complete state of `obj` as a flat dict of named numpy arrays.

    Every value is a C-contiguous array over native memory (no copy, no
    alias of the instance), scalars as 0-d arrays; sparse tables are sorted
    by key, so equal states give equal dicts. The keys of each class are
    listed in docs/api.md. `from_state_dict` rebuilds the instance.
    """
    if type(obj) not in _TAGS:  # the classes cannot be subclassed: exact types
        raise TypeError(f"state_dict() takes an instance of the six native classes, not {type(obj).__name__!r}")
    out: Dict[str, npt.NDArray[Any]] = {}
    for name, scalar, buffer in _state.export_arrays(obj):
        array = np.asarray(buffer)
        out[name] = array.reshape(()) if scalar else array
    return out


def _native_array(key: str, value: Any) -> npt.NDArray[Any]:
    """`value` as an aligned C-contiguous array in native byte order, its dtype kept."""
    array = np.asarray(value)
    if array.dtype.kind not in "biuf":
        raise ValueError(f"{key}: dtype {array.dtype} is not a numeric dtype")
    if not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    return np.require(array, requirements=("C", "A"))


def from_state_dict(cls: Type[T], state: Mapping[str, Any]) -> T:
    """A new instance of `cls` with the state `state` (a mapping of arrays).

    `state` is what `state_dict` returns, or any mapping with the same keys
    and array-likes of the same dtypes: the `NpzFile` of `numpy.load`, what
    `safetensors.numpy.load_file` returns. The instance continues bit for
    bit, as one loaded from a checkpoint record does. A state no instance
    can be in (missing, extra or mistyped keys, mismatched lengths, entries
    out of range or repeated, a state of another class) raises ValueError
    naming the key; nothing is sized by a count the arrays do not hold.
    """
    if not isinstance(cls, type) or cls not in _TAGS:
        raise TypeError(f"from_state_dict() builds one of the six native classes, not {cls!r}")
    if not isinstance(state, Mapping):
        raise TypeError(f"from_state_dict() takes a mapping of arrays, not {type(state).__name__!r}")
    arrays: Dict[str, npt.NDArray[Any]] = {}
    for key in state.keys():
        if not isinstance(key, str):
            raise ValueError(f"state keys are strings, not {type(key).__name__!r}: {key!r}")
        arrays[key] = _native_array(key, state[key])
    restored: T = _state.import_arrays(_TAGS[cls], arrays)
    return restored


def memory_ids(memory: ScalableSDRMemory) -> npt.NDArray[np.uint64]:
    """The identifiers of `memory`'s entries in insertion order (uint64)."""
    if type(memory) is not ScalableSDRMemory:
        raise TypeError(f"memory_ids() takes a ScalableSDRMemory, not {type(memory).__name__!r}")
    ids: npt.NDArray[np.uint64] = np.asarray(_state.memory_ids(memory))
    return ids
