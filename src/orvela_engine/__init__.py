"""orvela_engine: fast native kernels for a spike-based language and memory model."""

from importlib import metadata as _metadata

from orvela_engine import orvela_native_core
from orvela_engine.orvela_native_core import *  # noqa: F401,F403

# The native core's internal-error type, handed over by the state module
# (the core itself does not publish it).
from orvela_engine._state import InternalError
from orvela_engine._checkpoint import CheckpointError, dumps, load, loads, save

# The installed distribution's version: meson.build's project version.
try:
    __version__: str = _metadata.version("orvela_engine")
except _metadata.PackageNotFoundError:  # imported from a build folder, not installed
    __version__ = "0+unknown"

__all__ = [*orvela_native_core.__all__, "InternalError", "CheckpointError", "dumps", "loads", "save", "load"]
