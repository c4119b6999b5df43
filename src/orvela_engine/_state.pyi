# Checkpoint records of the core's six classes (the package's dumps/loads use these).
from typing import Any

from orvela_engine.orvela_native_core import (
    CausalSynapses,
    LIFNetwork,
    RewardModulatedSTDP,
    ScalableSDRMemory,
    SpikeEngine,
    SpikeWTARouter,
)

class InternalError(BaseException):
    """Raised when the native code fails internally (a broken invariant, an index outside
    a vector, a size that cannot be allocated). Derives from BaseException, not Exception."""

_Instance = SpikeEngine | SpikeWTARouter | LIFNetwork | CausalSynapses | ScalableSDRMemory | RewardModulatedSTDP

def export_state(instance: _Instance) -> bytes: ...
def import_state(data: bytes | bytearray | memoryview) -> _Instance: ...
# The most memory loading a record can take (loads' max_memory check).
def memory_bound(data: bytes | bytearray | memoryview) -> int: ...

# Named state arrays (the package's arrays.state_dict / from_state_dict use these):
# a list of (name, is_scalar, 1-D buffer) and a dict of numpy arrays.
def export_arrays(instance: _Instance) -> list[tuple[str, bool, Any]]: ...
def import_arrays(class_tag: int, arrays: dict[str, Any]) -> Any: ...
def memory_ids(memory: ScalableSDRMemory) -> Any: ...
