"""The few core calls this package needs beyond the list API, in one place.

``search_many`` and the memory's persistence come from ``orvela_engine.arrays``
and ``orvela_engine.save``/``load`` when the installed package has them. On a
build without them, the stand-ins below give the same results: queries are
answered one ``search`` at a time, and a shard keeps a log of its insertions
so that a checkpoint can replay them.
"""

from __future__ import annotations

import os
import zipfile
from array import array
from typing import Optional

import numpy as np

import orvela_engine
from orvela_engine import ScalableSDRMemory

try:  # the array door of the core, when built
    from orvela_engine.arrays import search_many as _native_search_many
except ImportError:  # pragma: no cover - depends on the installed build
    _native_search_many = None  # type: ignore[assignment]

HAS_PERSISTENCE = hasattr(orvela_engine, "save") and hasattr(orvela_engine, "load")

LOG_FORMAT = "orvela-sdr-memory-log"


def search_many(memory: ScalableSDRMemory, offsets: np.ndarray, positions: np.ndarray,
                top_k: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(result_offsets int64, ids uint64, scores float32); query i is positions[offsets[i]:offsets[i+1]]."""
    if _native_search_many is not None:
        roff, ids, scores = _native_search_many(memory, offsets, positions, top_k)
        return (np.asarray(roff, dtype=np.int64), np.asarray(ids, dtype=np.uint64),
                np.asarray(scores, dtype=np.float32))
    return _list_search_many(memory, offsets, positions, top_k)


def _list_search_many(memory: ScalableSDRMemory, offsets: np.ndarray, positions: np.ndarray,
                      top_k: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The stand-in: one ``search`` per query."""
    bounds = offsets.tolist()
    flat = positions.tolist()
    roff = np.zeros(len(bounds), dtype=np.int64)
    ids: list[int] = []
    scores: list[float] = []
    for i in range(len(bounds) - 1):
        for mem_id, score in memory.search(flat[bounds[i]:bounds[i + 1]], top_k):
            ids.append(mem_id)
            scores.append(score)
        roff[i + 1] = len(ids)
    return roff, np.array(ids, dtype=np.uint64), np.array(scores, dtype=np.float32)


def _new_log() -> tuple[array, array, array]:
    """Insertions as flat arrays: identifiers, SDR bounds, SDR positions."""
    return array("Q"), array("q", [0]), array("Q")


class MemoryStore:
    """A ScalableSDRMemory that can be written to and read from a file.

    With the persistence API a shard file is an ``orvela_engine.save`` record;
    without it (or with ``keep_log=True``) the store logs its insertions and
    writes them as an ``.npz`` archive that ``load`` replays. ``load`` reads
    both kinds.
    """

    def __init__(self, threshold: float, keep_log: Optional[bool] = None) -> None:
        self.threshold = threshold
        self.memory = ScalableSDRMemory(threshold)
        if keep_log is None:
            keep_log = not HAS_PERSISTENCE
        self._log: Optional[tuple[array, array, array]] = _new_log() if keep_log else None

    def add(self, mem_id: int, sdr: list[int]) -> None:
        self.memory.add_memory(mem_id, sdr)
        if self._log is not None:
            ids, offsets, positions = self._log
            ids.append(mem_id)
            positions.extend(sdr)
            offsets.append(len(positions))

    def clear(self) -> None:
        self.memory.clear()
        if self._log is not None:
            self._log = _new_log()

    def save(self, path: str) -> None:
        if self._log is None:
            orvela_engine.save(self.memory, path)
            return
        ids, offsets, positions = self._log
        tmp = f"{path}.tmp"
        with open(tmp, "wb") as fh:
            np.savez(fh, format=np.array(LOG_FORMAT), threshold=np.float32(self.threshold),
                     ids=np.frombuffer(ids, dtype=np.uint64),
                     offsets=np.frombuffer(offsets, dtype=np.int64),
                     positions=np.frombuffer(positions, dtype=np.uint64))
            fh.flush()
            os.fsync(fh.fileno())
        os.replace(tmp, path)

    @classmethod
    def load(cls, path: str, threshold: float) -> "MemoryStore":
        with open(path, "rb") as fh:
            is_log = fh.read(2) == b"PK"  # a zip archive: the .npz of a log
        if not is_log:
            if not HAS_PERSISTENCE:
                raise ValueError(f"{path}: a checkpoint record, which this build cannot read")
            store = cls(threshold, keep_log=False)
            memory = orvela_engine.load(path)
            if not isinstance(memory, ScalableSDRMemory):
                raise ValueError(f"{path}: holds a {type(memory).__name__}, not a ScalableSDRMemory")
            store.memory = memory
            return store
        store = cls(threshold)
        try:
            with np.load(path) as data:
                if "format" not in data.files or str(data["format"]) != LOG_FORMAT:
                    raise ValueError(f"{path}: not a memory shard file")
                ids, offsets, positions = (data[n] for n in ("ids", "offsets", "positions"))
        except (OSError, EOFError, KeyError, zipfile.BadZipFile) as exc:
            raise ValueError(f"{path}: unreadable memory shard file ({exc})") from None
        if len(offsets) != len(ids) + 1 or (len(ids) and offsets[-1] != len(positions)):
            raise ValueError(f"{path}: inconsistent memory shard file")
        bounds, flat = offsets.tolist(), positions.tolist()
        for i, mem_id in enumerate(ids.tolist()):
            store.add(mem_id, flat[bounds[i]:bounds[i + 1]])
        return store
