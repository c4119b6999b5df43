"""orvela_engine: fast native kernels for a spike-based language and memory model."""

from orvela_engine import orvela_native_core
from orvela_engine.orvela_native_core import *  # noqa: F401,F403

__all__ = list(orvela_native_core.__all__)
