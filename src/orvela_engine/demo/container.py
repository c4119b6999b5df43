"""The compressed file's container: a fixed header, then the coder's payload.

The layout (all integers little-endian) is described in docs/compress-format.md:

    offset size field
         0    8 magic b"\\x89ORVZ\\r\\n\\x1a"
         8    2 format version (1)
        10    2 flags (0; any other value is refused)
        12    4 model version (the native model's MODEL_VERSION)
        16    4 level
        20    8 memory budget of the model's tables, in bytes
        28    8 length of the original data, in bytes
        36    4 CRC-32C of the original data
        40    8 length of the payload, in bytes
        48    4 CRC-32C of bytes 0 .. 47
        52      payload

CRC-32C is the Castagnoli CRC (reflected polynomial 0x82F63B78, initial
value and final xor 0xFFFFFFFF; crc32c(b"123456789") == 0xE3069283). The C
implementation of the `google-crc32c` package is used when it is installed
(the `demo` extra); otherwise a table-driven loop in Python.
"""

from __future__ import annotations

import dataclasses
import struct

MAGIC = b"\x89ORVZ\r\n\x1a"
FORMAT_VERSION = 1
_LAYOUT = struct.Struct("<8sHHIIQQIQ")
_CRC = struct.Struct("<I")
HEADER_SIZE = _LAYOUT.size + _CRC.size  # 52


class ContainerError(Exception):
    """A file that is not a readable container; the message says why, in one line."""


def _table() -> list[int]:
    table = []
    for byte in range(256):
        value = byte
        for _ in range(8):
            value = (value >> 1) ^ 0x82F63B78 if value & 1 else value >> 1
        table.append(value)
    return table


_TABLE = _table()


def _crc32c_python(data: bytes | bytearray | memoryview, crc: int = 0) -> int:
    """CRC-32C of `data`, continuing from the CRC of what came before it."""
    table = _TABLE
    crc ^= 0xFFFFFFFF
    for byte in memoryview(data).cast("B"):
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


try:
    import google_crc32c as _fast

    if getattr(_fast, "implementation", "c") != "c":  # its own pure-Python fallback is slower than ours
        raise ImportError("no C implementation")

    def crc32c(data: bytes | bytearray | memoryview, crc: int = 0) -> int:
        """CRC-32C of `data`, continuing from the CRC of what came before it."""
        return _fast.extend(crc, bytes(data) if isinstance(data, memoryview) else data)

    CRC_IMPLEMENTATION = "google-crc32c (C)"
except ImportError:
    crc32c = _crc32c_python
    CRC_IMPLEMENTATION = "Python table"


@dataclasses.dataclass(frozen=True)
class Header:
    model_version: int
    level: int
    memory: int
    length: int  # bytes of the original data
    crc: int  # CRC-32C of the original data
    payload_length: int

    def pack(self) -> bytes:
        body = _LAYOUT.pack(MAGIC, FORMAT_VERSION, 0, self.model_version, self.level, self.memory,
                            self.length, self.crc, self.payload_length)
        return body + _CRC.pack(crc32c(body))


def unpack(data: bytes, file_size: int) -> Header:
    """The header at the start of `data` (the file's first HEADER_SIZE bytes or fewer) of a file of `file_size`.

    Refuses a foreign file, a damaged header, an unknown format version, and a
    payload longer or shorter than the header says.
    """
    if len(data) < len(MAGIC) and MAGIC.startswith(data):
        raise ContainerError(f"truncated: {len(data)} bytes, shorter than the {HEADER_SIZE}-byte header")
    if data[1:5] != MAGIC[1:5]:
        raise ContainerError("not a file made by the compress command (unknown magic)")
    if data[:len(MAGIC)] != MAGIC:
        raise ContainerError("damaged header (its magic is altered, as by a transfer in text mode)")
    if len(data) < HEADER_SIZE:
        raise ContainerError(f"truncated: {len(data)} bytes, shorter than the {HEADER_SIZE}-byte header")
    body = data[:_LAYOUT.size]
    (expected,) = _CRC.unpack_from(data, _LAYOUT.size)
    if crc32c(body) != expected:
        raise ContainerError("damaged header (its CRC-32C does not match)")
    _, version, flags, model_version, level, memory, length, crc, payload_length = _LAYOUT.unpack(body)
    if version != FORMAT_VERSION:
        raise ContainerError(f"format version {version} is not supported (this program reads version "
                             f"{FORMAT_VERSION})")
    if flags:
        raise ContainerError(f"unknown flags 0x{flags:04x} in the header")
    actual = file_size - HEADER_SIZE
    if actual < payload_length:
        raise ContainerError(f"truncated: the payload has {actual:,} of {payload_length:,} bytes")
    if actual > payload_length:
        raise ContainerError(f"{actual - payload_length:,} bytes of unexpected data after the payload")
    return Header(model_version, level, memory, length, crc, payload_length)
