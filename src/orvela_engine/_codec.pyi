# The text model as a compressor's coder: bytes in, arithmetic-coded bytes out.
# Inputs are any bytes-like object; trace's probabilities are a buffer of
# unsigned 16-bit values (format "H") that memoryview or numpy wraps.
from typing import Any, final

_BytesLike = bytes | bytearray | memoryview
_Buffer = Any

__all__ = ["model_bytes", "trace", "cost", "Encoder", "Decoder"]

MODEL_VERSION: int
LEVELS: tuple[int, ...]
DEFAULT_LEVEL: int
DEFAULT_MEMORY: int
MIN_MEMORY: int

def model_bytes(level: int, memory: int) -> int: ...
def trace(data: _BytesLike, level: int, memory: int) -> tuple[_Buffer, bytes]: ...
def cost(data: _BytesLike, level: int, memory: int, without: int) -> float: ...

@final
class Encoder:
    def __new__(cls, level: int, memory: int) -> Encoder: ...
    def encode(self, data: _BytesLike) -> bytes: ...
    def finish(self) -> bytes: ...
    @property
    def bits(self) -> float: ...

@final
class Decoder:
    def __new__(cls, level: int, memory: int, payload: _BytesLike) -> Decoder: ...
    def decode(self, n: int) -> bytes: ...
