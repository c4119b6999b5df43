"""An SDR memory spread over Dask workers, answering like one memory.

Insertions fill shards in order: shard k holds insertions k * capacity up to
(k + 1) * capacity - 1, as one ``ScalableSDRMemory`` living in a Dask actor on
a worker. A search asks every shard for its own best ``top_k`` hits and merges
them by (score descending, insertion rank ascending), the memory's own order.
The insertion rank needs no transfer: shards are contiguous ranges in shard
order, and each shard lists tied hits in its own insertion order, so the rank
order is (shard, place in the shard's list). Scores are shared count / query
size in 32-bit floats, the same arithmetic in every shard, so equal scores are
equal bits and the merge equals one memory holding every insertion.

A shard whose worker dies is gone with its memories: every later call raises
:class:`ShardLostError`, never an answer from the remaining shards, until the
memory is rebuilt with :meth:`ShardedSDRMemory.restore` from a checkpoint.
"""

from __future__ import annotations

import operator
import os
import struct
import uuid
from typing import Any, Optional, Sequence

import numpy as np

import orvela_engine
from orvela_engine import ScalableSDRMemory
from orvela_engine.arrays import search_many as _search_many
from orvela_engine.distributed import manifest as mf

FORMAT = "orvela-sharded-sdr-memory"
VERSION = 1
MANIFEST = mf.MANIFEST


class ShardLostError(RuntimeError):
    """A shard of a ShardedSDRMemory is gone with its worker."""


class _Recreated(RuntimeError):
    """Raised by a shard actor that the scheduler built again after a loss."""


def _threshold_bits(record: bytes) -> int:
    """The threshold bits of a ScalableSDRMemory checkpoint record (version 1).

    The body starts with the threshold as an ``f32`` (docs/checkpoint-format.md).
    """
    version, = struct.unpack_from("<H", record, 8)
    if version != 1:
        raise ValueError(f"checkpoint record version {version}: threshold not known")
    return struct.unpack_from("<I", record, 24)[0]


def _load_shard(folder: str, name: str, threshold_bits: int) -> ScalableSDRMemory:
    """The memory saved as ``name`` in ``folder``, whose threshold must be ``threshold_bits``."""
    path = os.path.join(folder, name)
    try:
        with mf.open_entry(folder, name) as fh:
            record = fh.read()
    except OSError as exc:  # missing here though the client saw it: not the same folder
        raise ValueError(f"{path}: cannot be read on this worker ({exc})") from None
    try:
        memory = orvela_engine.loads(record)
    except orvela_engine.CheckpointError as exc:
        raise ValueError(f"{path}: not a ScalableSDRMemory checkpoint record ({exc})") from None
    if not isinstance(memory, ScalableSDRMemory):
        raise ValueError(f"{path}: holds a {type(memory).__name__}, not a ScalableSDRMemory")
    bits = _threshold_bits(record)
    if bits != threshold_bits:
        raise ValueError(f"{path}: a memory of threshold "
                         f"{float(np.uint32(bits).view(np.float32))!r}, the manifest says "
                         f"{float(np.uint32(threshold_bits).view(np.float32))!r}")
    return memory


class MemoryShard:
    """Actor state: one memory holding a contiguous range of insertions."""

    def __init__(self, threshold: float) -> None:
        self.memory = ScalableSDRMemory(threshold)
        # Set by the owner right after creation. A shard that the scheduler
        # rebuilt after its worker died starts unclaimed and empty, and says so.
        self.claimed = False

    def _check(self) -> None:
        if not self.claimed:
            raise _Recreated("shard rebuilt empty after its worker was lost")

    def claim(self) -> int:
        self.claimed = True
        return os.getpid()

    def add_many(self, ids: np.ndarray, offsets: np.ndarray, positions: np.ndarray) -> int:
        self._check()
        bounds, flat = offsets.tolist(), positions.tolist()
        for i, mem_id in enumerate(ids.tolist()):
            self.memory.add_memory(mem_id, flat[bounds[i]:bounds[i + 1]])
        return self.memory.memory_count()

    def search(self, query: list[int], top_k: int) -> list[tuple[int, float]]:
        self._check()
        return self.memory.search(query, top_k)

    def search_many(self, offsets: np.ndarray, positions: np.ndarray, top_k: int):
        self._check()
        return _search_many(self.memory, offsets, positions, top_k)

    def memory_count(self) -> int:
        self._check()
        return self.memory.memory_count()

    def save(self, path: str) -> int:
        self._check()
        orvela_engine.save(self.memory, path)
        return self.memory.memory_count()

    def load(self, folder: str, name: str, threshold_bits: int) -> int:
        self._check()
        self.memory = _load_shard(folder, name, threshold_bits)
        return self.memory.memory_count()


class _Shard:
    __slots__ = ("future", "actor", "count")

    def __init__(self, future: Any, actor: Any, count: int) -> None:
        self.future, self.actor, self.count = future, actor, count


def _as_index_array(name: str, values: Any) -> np.ndarray:
    """A 1-D array of non-negative integers as uint64 (TypeError/ValueError otherwise)."""
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got {array.ndim} dimensions")
    if array.size == 0:
        return np.zeros(0, dtype=np.uint64)
    if array.dtype.kind not in "iu":
        raise TypeError(f"{name} must hold integers, got dtype {array.dtype}")
    if array.dtype.kind == "i" and (array < 0).any():
        raise ValueError(f"{name} must not hold negative values")
    return array.astype(np.uint64, copy=False)


def _csr(offsets: Any, positions: Any, rows: Optional[int] = None) -> tuple[np.ndarray, np.ndarray]:
    offs = _as_index_array("offsets", offsets).astype(np.int64)
    pos = _as_index_array("positions", positions)
    if len(offs) == 0 or offs[0] != 0:
        raise ValueError("offsets must start with 0")
    if (np.diff(offs) < 0).any():
        raise ValueError("offsets must be non-decreasing")
    if offs[-1] != len(pos):
        raise ValueError(f"offsets must end at len(positions) = {len(pos)}, got {int(offs[-1])}")
    if rows is not None and len(offs) != rows + 1:
        raise ValueError(f"offsets must hold {rows + 1} values (one more than ids), got {len(offs)}")
    return offs, pos


def _client(client: Any) -> Any:
    if client is not None:
        return client
    from dask.distributed import default_client

    return default_client()


class ShardedSDRMemory:
    """``ScalableSDRMemory`` spread over Dask workers in insertion order.

    ``ShardedSDRMemory(client, threshold=0.1, shard_capacity=N)``: every shard
    holds up to ``shard_capacity`` consecutive insertions. Results of
    ``search`` and ``search_many`` equal those of one ``ScalableSDRMemory``
    that received the same insertions.
    """

    def __init__(self, client: Any = None, threshold: float = 0.1,
                 shard_capacity: int = 1_000_000) -> None:
        # The core converts the threshold: same errors, same 32-bit value.
        self._scratch = ScalableSDRMemory(threshold)
        self._threshold = float(np.float32(float(threshold)))
        capacity = operator.index(shard_capacity)
        if capacity < 1:
            raise ValueError(f"shard_capacity must be at least 1, got {capacity}")
        self._capacity = capacity
        self._client = _client(client)
        self._name = uuid.uuid4().hex[:12]  # task keys: unique per instance
        # Which checkpoints are this memory's: carried on by a restored memory.
        self._lineage = uuid.uuid4().hex
        self._shards: list[_Shard] = []
        self._created = 0
        self._lost: Optional[str] = None

    # ------------------------------------------------------------ shards

    @property
    def client(self) -> Any:
        return self._client

    @property
    def threshold(self) -> float:
        return self._threshold

    @property
    def shard_capacity(self) -> int:
        return self._capacity

    @property
    def shard_count(self) -> int:
        return len(self._shards)

    def _new_shard(self) -> _Shard:
        workers = sorted(self._client.scheduler_info()["workers"])
        where = {"workers": [workers[len(self._shards) % len(workers)]],
                 "allow_other_workers": True} if workers else {}
        future = self._client.submit(MemoryShard, self._threshold, actor=True,
                                     key=f"orvela-memory-shard-{self._name}-{self._created}",
                                     **where)
        self._created += 1
        actor = future.result()
        shard = _Shard(future, actor, 0)
        actor.claim().result()
        self._shards.append(shard)
        return shard

    def _lost_error(self, index: int) -> ShardLostError:
        self._lost = (f"shard {index} of this ShardedSDRMemory was lost with its worker, "
                      "and the memories it held are gone; rebuild the memory from its last "
                      "checkpoint with ShardedSDRMemory.restore(client, checkpoint_dir)")
        return ShardLostError(self._lost)

    def _check_alive(self) -> None:
        if self._lost is not None:
            raise ShardLostError(self._lost)
        for i, shard in enumerate(self._shards):
            if shard.future.status != "finished":
                raise self._lost_error(i)

    def _call(self, method: str, args_per_shard: Sequence[tuple[int, tuple]]) -> list:
        """Call ``method`` on the given shards at once; results in the same order."""
        self._check_alive()
        pending = [(i, getattr(self._shards[i].actor, method)(*args)) for i, args in args_per_shard]
        results = []
        for i, call in pending:
            try:
                results.append(call.result())
            except (ValueError, TypeError, OverflowError, MemoryError):
                raise
            except Exception as exc:  # noqa: BLE001 - a dead worker shows in many ways
                raise self._lost_error(i) from exc
        return results

    # ------------------------------------------------------------ writes

    def add_memory(self, mem_id: int, sdr: Sequence[int]) -> None:
        """Store ``sdr`` under ``mem_id`` after every earlier insertion."""
        self._scratch.add_memory(mem_id, sdr)  # the core's own argument errors
        self._scratch.clear()
        positions = [operator.index(x) for x in sdr]
        self.add_many(np.array([operator.index(mem_id)], dtype=np.uint64),
                      np.array([0, len(positions)], dtype=np.int64),
                      np.array(positions, dtype=np.uint64))

    def add_many(self, ids: Any, offsets: Any, positions: Any) -> None:
        """Store SDR i, ``positions[offsets[i]:offsets[i + 1]]``, under ``ids[i]``, in order."""
        id_array = _as_index_array("ids", ids)
        offs, pos = _csr(offsets, positions, rows=len(id_array))
        self._check_alive()
        plan = []  # (shard, first row, end row)
        index = len(self._shards) - 1
        fill = self._shards[index].count if index >= 0 else 0
        first = 0
        while first < len(id_array):
            if index < 0 or fill >= self._capacity:
                index, fill = index + 1, 0
            last = min(len(id_array), first + self._capacity - fill)
            plan.append((index, first, last))
            fill += last - first
            first = last
        while plan and len(self._shards) <= plan[-1][0]:
            self._new_shard()
        counts = self._call("add_many", [
            (i, (id_array[f:e], offs[f:e + 1] - offs[f], pos[offs[f]:offs[e]])) for i, f, e in plan])
        for (i, _, _), count in zip(plan, counts):
            self._shards[i].count = count

    # ------------------------------------------------------------ reads

    def search(self, query_sdr: Sequence[int], top_k: int) -> list[tuple[int, float]]:
        """The best ``top_k`` (identifier, score) hits, as one memory would give them."""
        self._scratch.search(query_sdr, top_k)  # the core's own argument errors
        query = [operator.index(x) for x in query_sdr]
        k = operator.index(top_k)
        per_shard = self._call("search", [(i, (query, k)) for i in range(len(self._shards))])
        merged = [hit for hits in per_shard for hit in hits]
        merged.sort(key=lambda hit: -hit[1])  # stable: ties stay in (shard, rank) order
        return merged[:k]

    def search_many(self, offsets: Any, positions: Any, top_k: int):
        """Many queries at once: query i is ``positions[offsets[i]:offsets[i + 1]]``.

        Returns (result_offsets int64, ids uint64, scores float32); the hits
        of query i are rows ``result_offsets[i]:result_offsets[i + 1]`` and
        equal ``search(query_i, top_k)``.
        """
        offs, pos = _csr(offsets, positions)
        k = operator.index(top_k)
        if k < 0:
            raise ValueError("top_k must not be negative")
        queries = len(offs) - 1
        per_shard = self._call("search_many", [(i, (offs, pos, k)) for i in range(len(self._shards))])
        if not per_shard:
            return (np.zeros(queries + 1, dtype=np.int64), np.zeros(0, dtype=np.uint64),
                    np.zeros(0, dtype=np.float32))
        query_of = np.concatenate([np.repeat(np.arange(queries), np.diff(roff))
                                   for roff, _, _ in per_shard])
        ids = np.concatenate([r[1] for r in per_shard])
        scores = np.concatenate([r[2] for r in per_shard])
        # Shard-major concatenation is insertion-rank order among equal scores.
        order = np.lexsort((np.arange(len(ids)), -scores, query_of))
        query_of, ids, scores = query_of[order], ids[order], scores[order]
        group_start = np.searchsorted(query_of, query_of, side="left")
        keep = (np.arange(len(ids)) - group_start) < k
        query_of, ids, scores = query_of[keep], ids[keep], scores[keep]
        result_offsets = np.zeros(queries + 1, dtype=np.int64)
        np.cumsum(np.bincount(query_of, minlength=queries), out=result_offsets[1:])
        return result_offsets, ids, scores

    def memory_count(self) -> int:
        """Number of stored entries, asked of every shard."""
        return sum(self._call("memory_count", [(i, ()) for i in range(len(self._shards))]))

    def __len__(self) -> int:
        return self.memory_count()

    def clear(self) -> None:
        """Drop every shard (lost ones too); the memory starts empty again."""
        futures = [s.future for s in self._shards]
        self._shards = []
        self._lost = None
        if futures:
            self._client.cancel(futures)

    # ------------------------------------------------------------ checkpoints

    def checkpoint(self, directory: Any, *, overwrite: bool = False) -> dict:
        """Save every shard in parallel into ``directory``, then its manifest.

        Shard files get a fresh name per checkpoint and the manifest is
        replaced atomically last, so a checkpoint that fails part-way leaves
        the previous one readable. Once the new manifest is in place, the
        files the replaced manifest listed are removed, and no others. A
        folder holding the checkpoint of another memory raises
        ``FileExistsError`` unless ``overwrite``; a memory restored from a
        checkpoint continues it and may write into its folder. The folder
        must be reachable under the same path from every worker.
        """
        folder = os.path.abspath(os.fspath(directory))
        if os.path.lexists(folder) and not os.path.isdir(folder):
            raise NotADirectoryError(f"{folder}: not a folder")
        os.makedirs(folder, exist_ok=True)
        with mf.FolderLock(folder, "ShardedSDRMemory.checkpoint"):
            self._check_alive()
            replaced = self._replaced_checkpoint(folder, overwrite)
            tag = uuid.uuid4().hex[:12]
            names = [f"shard-{tag}-{i:05d}.bin" for i in range(len(self._shards))]
            try:
                counts = self._call("save", [(i, (os.path.join(folder, names[i]),))
                                             for i in range(len(self._shards))])
                manifest = {"format": FORMAT, "version": VERSION, "memory": self._lineage,
                            "threshold_bits": int(np.float32(self._threshold).view(np.uint32)),
                            "shard_capacity": self._capacity,
                            "shards": [{"file": n, "count": c} for n, c in zip(names, counts)]}
                mf.write_json(os.path.join(folder, MANIFEST), manifest,
                              os.path.join(folder, f".{MANIFEST}.{tag}.tmp"))
            except BaseException:
                for name in names:  # this checkpoint's own, freshly named files
                    mf.remove(os.path.join(folder, name))
                raise
            for name in set(replaced) - set(names):
                mf.remove(os.path.join(folder, name))
            mf.sync_folder(folder)
        return manifest

    def _replaced_checkpoint(self, folder: str, overwrite: bool) -> list[str]:
        """The shard files of the checkpoint in ``folder`` that a new one replaces."""
        kind = mf.manifest_format(folder)
        if kind is None:
            return []
        path = os.path.join(folder, MANIFEST)
        if kind != FORMAT:
            raise FileExistsError(f"{path}: not a sharded memory checkpoint; choose another folder")
        manifest = _read_checkpoint_manifest(folder)
        if manifest.get("memory") != self._lineage and not overwrite:
            raise FileExistsError(f"{folder}: holds the checkpoint of another ShardedSDRMemory; "
                                  "pass overwrite=True to replace it")
        return [entry["file"] for entry in manifest["shards"]]

    @classmethod
    def restore(cls, client: Any, directory: Any) -> "ShardedSDRMemory":
        """A new sharded memory holding what ``checkpoint(directory)`` saved."""
        folder = os.path.abspath(os.fspath(directory))
        manifest = _read_checkpoint_manifest(folder)
        bits = manifest["threshold_bits"]
        threshold = float(np.uint32(bits).view(np.float32))
        memory = cls(client, threshold, manifest["shard_capacity"])
        memory._lineage = manifest.get("memory", memory._lineage)
        entries = manifest["shards"]
        for entry in entries:
            if not os.path.lexists(os.path.join(folder, entry["file"])):
                raise FileNotFoundError(f"{os.path.join(folder, entry['file'])}: shard file of "
                                        "the checkpoint is missing")
        try:
            for _ in entries:
                memory._new_shard()
            counts = memory._call("load", [(i, (folder, e["file"], bits))
                                           for i, e in enumerate(entries)])
            for shard, count, entry in zip(memory._shards, counts, entries):
                if count != entry["count"]:
                    raise ValueError(f"{os.path.join(folder, entry['file'])}: holds {count} "
                                     f"memories, the manifest says {entry['count']}")
                shard.count = count
        except BaseException:
            memory.clear()
            raise
        return memory


def _read_checkpoint_manifest(folder: str) -> dict:
    """The manifest of the checkpoint in ``folder``, checked entry by entry."""
    path = os.path.join(folder, MANIFEST)
    manifest = mf.read_manifest(folder, format=FORMAT, version=VERSION,
                                missing="no sharded memory checkpoint here",
                                foreign="not a sharded memory checkpoint",
                                version_name="checkpoint version")
    if not mf.is_int(manifest.get("threshold_bits"), 0, 2**32 - 1):
        raise ValueError(f"{path}: 'threshold_bits' must be the 32-bit pattern of the threshold, "
                         f"got {manifest.get('threshold_bits')!r}")
    if not mf.is_int(manifest.get("shard_capacity"), 1):
        raise ValueError(f"{path}: 'shard_capacity' must be a positive integer, "
                         f"got {manifest.get('shard_capacity')!r}")
    if "memory" in manifest and not isinstance(manifest["memory"], str):
        raise ValueError(f"{path}: 'memory' must be a string, got {manifest['memory']!r}")
    mf.entries(manifest, path, "shards", {"count": (0, mf.MAX_U64)})
    return manifest
