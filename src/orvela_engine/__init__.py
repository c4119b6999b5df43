"""orvela_engine: fast native kernels for a spike-based language and memory model."""

from orvela_engine import orvela_native_core
from orvela_engine.orvela_native_core import *  # noqa: F401,F403


def _internal_error_type() -> type:
    """The native core's internal-error type.

    The extension creates it on first use and does not publish it, so it is
    fetched by provoking one: a weight dict that grows while it is read.
    """

    class _Grows:
        def __init__(self, target: dict[object, float]) -> None:
            self.target = target

        def __index__(self) -> int:
            self.target[object()] = 0.0
            return 0

    weights: dict[object, float] = {}
    weights[_Grows(weights)] = 0.0
    try:
        orvela_native_core.apply_homeostatic_scaling([weights], [], 0.0, 0.0)
    except BaseException as exc:  # noqa: BLE001 - the native error derives from BaseException
        return type(exc)
    raise ImportError("could not obtain the native core's internal-error type")


InternalError = _internal_error_type()
"""Raised for native failures; derives from BaseException, not Exception."""

# The state module adopts InternalError at import, so it comes after it.
from orvela_engine._checkpoint import CheckpointError, dumps, load, loads, save  # noqa: E402

__all__ = [*orvela_native_core.__all__, "InternalError", "CheckpointError", "dumps", "loads", "save", "load"]
