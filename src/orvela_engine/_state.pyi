# Checkpoint records of the core's six classes (the package's dumps/loads use these).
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
