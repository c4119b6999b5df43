"""Checkpoint records read and built from the format's description
(docs/checkpoint-format.md), independently of the native decoder.

`parse` turns a record into plain Python values (floats as their 32-bit
patterns, so NaN compares by bits), in the orders the record keeps; tests
compare states through it. `seal` wraps a body into a record with a valid
checksum, so hostile bodies reach the decoder's body checks.
"""

from __future__ import annotations

import struct

MAGIC = b"\x89ORV\r\n\x1a\n"
VERSION = 1
TAGS = {"SpikeEngine": 1, "SpikeWTARouter": 2, "LIFNetwork": 3, "CausalSynapses": 4,
        "ScalableSDRMemory": 5, "RewardModulatedSTDP": 6}
NAMES = {tag: name for name, tag in TAGS.items()}


def _crc_table() -> list[int]:
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
        table.append(crc)
    return table


_TABLE = _crc_table()


def crc32c(data: bytes) -> int:
    crc = 0xFFFFFFFF
    for byte in data:
        crc = (crc >> 8) ^ _TABLE[(crc ^ byte) & 0xFF]
    return crc ^ 0xFFFFFFFF


def seal(tag: int | str, body: bytes, version: int = VERSION, reserved: int = 0) -> bytes:
    """A record around `body` with a correct length and checksum."""
    if isinstance(tag, str):
        tag = TAGS[tag]
    head = MAGIC + struct.pack("<HHIQ", version, tag, reserved, len(body)) + body
    return head + struct.pack("<I", crc32c(head))


def reseal(record: bytes) -> bytes:
    """`record` with its checksum recomputed (header fields as they are)."""
    return record[:-4] + struct.pack("<I", crc32c(record[:-4]))


def split(record: bytes) -> tuple[str, bytes]:
    """(class name, body) of a well-formed record."""
    assert record[:8] == MAGIC
    version, tag, reserved, length = struct.unpack_from("<HHIQ", record, 8)
    assert version == VERSION and reserved == 0 and length == len(record) - 28
    assert struct.unpack_from("<I", record, len(record) - 4)[0] == crc32c(record[:-4])
    return NAMES[tag], record[24:-4]


class _Body:
    def __init__(self, data: bytes) -> None:
        self.data = data
        self.at = 0

    def take(self, fmt: str):
        values = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += struct.calcsize("<" + fmt)
        return values

    def u32(self) -> int:
        return self.take("I")[0]

    def u64(self) -> int:
        return self.take("Q")[0]

    def f32(self) -> int:
        return self.take("I")[0]  # the bit pattern

    def u64s(self, n: int) -> list[int]:
        return list(self.take(f"{n}Q"))

    def f32s(self, n: int) -> list[int]:
        return list(self.take(f"{n}I"))

    def row(self) -> dict[int, int]:
        n = self.u32()
        return dict(zip(self.u64s(n), self.f32s(n)))

    def done(self) -> bool:
        return self.at == len(self.data)


def parse(record: bytes) -> tuple[str, dict]:
    """(class name, state) of a record, floats as 32-bit patterns."""
    name, data = split(record)
    b = _Body(data)
    if name == "SpikeEngine":
        state = {"decay_rate": b.f32(), "rows": [b.row() for _ in range(b.u64())]}
        n = b.u64()
        state["potentials"] = list(zip(b.u64s(n), b.f32s(n)))
    elif name == "SpikeWTARouter":
        state = {"num_experts": b.u64(), "top_k": b.u64()}
        state["thresholds"] = b.f32s(b.u64())
        state["lines"] = [b.row() for _ in range(b.u64())]
    elif name == "LIFNetwork":
        state = {"decay_rate": b.f32(), "threshold": b.f32()}
        n = b.u64()
        state["potentials"] = list(zip(b.u64s(n), b.f32s(n)))
    elif name == "CausalSynapses":
        state = {"max_delay": b.u64(), "tables": []}
        for _ in range(state["max_delay"] + 1):
            table = {}
            for _ in range(b.u64()):
                pre, n = b.u64(), b.u32()
                table[pre] = list(zip(b.u64s(n), b.f32s(n)))
            state["tables"].append(table)
    elif name == "ScalableSDRMemory":
        state = {"threshold": b.f32()}
        n = b.u64()
        state["ids"] = b.u64s(n)
        sdrs: list[set[int]] = [set() for _ in range(n)]
        for _ in range(b.u64()):
            bit, k = b.u64(), b.u32()
            for entry in b.take(f"{k}I"):
                sdrs[entry].add(bit)
        state["sdrs"] = sdrs
    else:
        state = {"input_dim": b.u64(), "trace_decay": b.f32(), "rows": []}
        for _ in range(state["input_dim"]):
            n, live = b.u32(), b.u32()
            posts, weights, traces = b.u64s(n), b.f32s(n), b.f32s(live)
            state["rows"].append([(q, w, traces[i] if i < live else None)
                                  for i, (q, w) in enumerate(zip(posts, weights))])
    assert b.done(), "unread bytes in the body"
    return name, state


# ---------------------------------------------------------------- body builders


def f32(value: float) -> bytes:
    return struct.pack("<f", value)


def u32(value: int) -> bytes:
    return struct.pack("<I", value)


def u64(value: int) -> bytes:
    return struct.pack("<Q", value)


def row(entries: list[tuple[int, float]]) -> bytes:
    return (u32(len(entries)) + b"".join(u64(t) for t, _ in entries)
            + b"".join(f32(w) for _, w in entries))


def jsonable(value):
    """`value` (a result or a parsed state) in a JSON form compared exactly:
    floats as hex strings, dicts and sets sorted, tuples as lists."""
    if isinstance(value, float):
        return value.hex()
    if isinstance(value, dict):
        return [[jsonable(k), jsonable(v)] for k, v in sorted(value.items())]
    if isinstance(value, (set, frozenset)):
        return sorted(value)
    if isinstance(value, (list, tuple)):
        return [jsonable(v) for v in value]
    return value
