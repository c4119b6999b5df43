"""Direct synapses of a corpus too large for one machine, on a Dask cluster.

The job runs in three stages of tasks:

1. *count* (one task per shard of ``shard_tokens`` tokens): read the shard and
   the ``context_window`` tokens after it from the memory-mapped files, count
   the pairs that start in the shard and the occurrences of its tokens, group
   the pair counts by the partition of their pre token and write them to the
   job's work folder inside ``out_dir``;
2. *occurrences*: the shards' occurrence counts summed in a tree;
3. *partition* (one task per partition): read that partition's slice of every
   shard, sum them, weigh the sums with the global occurrences and write
   ``part-NNNNN.npz``.

No task holds more than one shard's pairs or one partition's pairs (plus the
vocabulary's occurrence counts), and every count is an integer sum, so the
union of the partitions equals ``build_direct_synapses`` on the concatenated
files exactly, whatever the shard size, partition count or worker count. A
task whose worker dies is run again by the scheduler; it writes the same
files again, atomically.

Output folder format (version 1)
--------------------------------
``manifest.json``
    ``{"format": "orvela-direct-synapses", "version": 1, "context_window": W,
    "tokens": N, "partitions": [{"file": "part-00000.npz", "rows": R}, ...]}``,
    written last: a folder without it holds no finished result.
``part-NNNNN.npz``
    a numpy ``.npz`` archive (``numpy.load`` reads it) with four aligned 1-D
    arrays ``delay`` (uint64), ``pre`` (uint64), ``post`` (uint64) and
    ``weight`` (float32, the exact 32-bit weight), sorted by (delay, pre,
    post). Every pre token lies in exactly one partition.
"""

from __future__ import annotations

import json
import operator
import os
import shutil
import uuid
from typing import Any, Iterator, Literal, Sequence, overload

import numpy as np

from orvela_engine.distributed import pair_counts as pc
from orvela_engine.distributed.corpus import Corpus, PathLike, open_corpus
from orvela_engine.distributed.manifest import read_manifest as _read_manifest

FORMAT = "orvela-direct-synapses"
VERSION = 1
MANIFEST = "manifest.json"
FAN_IN = 32


def _client(client: Any) -> Any:
    if client is not None:
        return client
    from dask.distributed import default_client

    return default_client()


def _write_atomically(path: str, write) -> None:
    """Write through ``write(tmp_path)`` then rename over ``path``."""
    tmp = f"{path}.tmp-{uuid.uuid4().hex}"
    try:
        write(tmp)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)


# ---------------------------------------------------------------- tasks

def _count_shard(corpus: Corpus, start: int, stop: int, context_window: int,
                 partitions: int, folder: str) -> str:
    """Count one shard into ``folder`` (complete or absent, never half written)."""
    if os.path.isdir(folder):  # an earlier run of this task finished
        return folder
    tokens = corpus.read(start, stop)
    lookahead = corpus.read(stop, min(stop + context_window, corpus.total))
    pairs, occurrences = pc.count_shard(tokens, context_window, lookahead)
    grouped, bounds = pc.split_by_partition(pairs, partitions)
    tmp = f"{folder}.tmp-{uuid.uuid4().hex}"
    os.mkdir(tmp)  # fails once the job has ended and removed its work folder
    try:
        for name, array in (("delay", grouped.delay), ("pre", grouped.pre), ("post", grouped.post),
                            ("count", grouped.count), ("bounds", bounds),
                            ("occ_token", occurrences.token), ("occ_count", occurrences.count)):
            np.save(os.path.join(tmp, name + ".npy"), array)
        try:
            os.rename(tmp, folder)
        except OSError:
            if not os.path.isdir(folder):
                raise
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return folder


def _shard_occurrences(*folders: str) -> pc.Occurrences:
    return pc.merge_occurrences([
        pc.Occurrences(np.load(os.path.join(f, "occ_token.npy")),
                       np.load(os.path.join(f, "occ_count.npy"))) for f in folders])


def _merge_occurrences(*parts: pc.Occurrences) -> pc.Occurrences:
    return pc.merge_occurrences(parts)


def _shard_slice(folder: str, partition: int) -> pc.PairCounts:
    bounds = np.load(os.path.join(folder, "bounds.npy"))
    lo, hi = int(bounds[partition]), int(bounds[partition + 1])
    return pc.PairCounts(*(np.array(np.load(os.path.join(folder, name + ".npy"), mmap_mode="r")[lo:hi])
                           for name in ("delay", "pre", "post", "count")))


def _reduce_partition(partition: int, folders: Sequence[str], occurrences: pc.Occurrences,
                      context_window: int, out_dir: str) -> tuple[str, int]:
    """Sum one partition over every shard, weigh it and write its file."""
    total = pc.PairCounts.empty()
    for i in range(0, len(folders), FAN_IN):
        total = pc.merge_pairs([total, *(_shard_slice(f, partition) for f in folders[i:i + FAN_IN])],
                               context_window)
    delay, pre, post, weight = pc.weigh(total, occurrences, context_window)
    name = f"part-{partition:05d}.npz"

    def write(tmp: str) -> None:
        with open(tmp, "wb") as fh:
            np.savez(fh, delay=delay, pre=pre, post=post, weight=weight)
            fh.flush()
            os.fsync(fh.fileno())

    _write_atomically(os.path.join(out_dir, name), write)
    return name, len(delay)


# ---------------------------------------------------------------- job

def _check_out_dir(out_dir: str, overwrite: bool) -> None:
    if os.path.exists(out_dir) and not os.path.isdir(out_dir):
        raise NotADirectoryError(f"{out_dir}: out_dir is not a folder")
    if not os.path.isdir(out_dir):
        os.makedirs(out_dir)
        return
    ours = [n for n in os.listdir(out_dir)
            if n == MANIFEST or (n.startswith("part-") and n.endswith(".npz"))]
    if ours and not overwrite:
        raise FileExistsError(f"{out_dir} already holds direct synapses; "
                              "pass overwrite=True to replace them")
    for n in ours:
        os.remove(os.path.join(out_dir, n))


class SynapseJob:
    """A submitted synapse job: its futures, and ``result()`` to wait for it."""

    def __init__(self, client: Any, corpus: Corpus, context_window: int, out_dir: str,
                 shard_tokens: int, partitions: int) -> None:
        self.client = client
        self.out_dir = out_dir
        self.context_window = context_window
        self.tokens = corpus.total
        job = uuid.uuid4().hex[:12]
        self.work_dir = os.path.join(out_dir, f".work-{job}")
        os.makedirs(self.work_dir)
        total = corpus.total
        cuts = list(range(0, total, shard_tokens)) or [0]
        self.count_futures = [
            client.submit(_count_shard, corpus, start, min(start + shard_tokens, total),
                          context_window, partitions,
                          os.path.join(self.work_dir, f"shard-{s:06d}"),
                          key=f"orvela-count-shard-{job}-{s}")
            for s, start in enumerate(cuts)]
        level = [client.submit(_shard_occurrences, *self.count_futures[i:i + FAN_IN],
                               key=f"orvela-occurrences-{job}-0-{i}")
                 for i in range(0, len(self.count_futures), FAN_IN)]
        depth = 1
        while len(level) > 1:
            level = [client.submit(_merge_occurrences, *level[i:i + FAN_IN],
                                   key=f"orvela-occurrences-{job}-{depth}-{i}")
                     for i in range(0, len(level), FAN_IN)]
            depth += 1
        self.occurrence_future = level[0]
        self.partition_futures = [
            client.submit(_reduce_partition, p, self.count_futures, self.occurrence_future,
                          context_window, out_dir, key=f"orvela-partition-{job}-{p}")
            for p in range(partitions)]

    @property
    def futures(self) -> list:
        return [*self.count_futures, self.occurrence_future, *self.partition_futures]

    def result(self, progress: bool = False) -> dict:
        """Wait for every partition, write the manifest, drop the work folder."""
        try:
            if progress:
                from dask.distributed import progress as show_progress

                show_progress(self.futures)
            written = self.client.gather(self.partition_futures)
            manifest = {"format": FORMAT, "version": VERSION,
                        "context_window": self.context_window, "tokens": self.tokens,
                        "partitions": [{"file": name, "rows": rows} for name, rows in written]}

            def write(tmp: str) -> None:
                with open(tmp, "w") as fh:
                    json.dump(manifest, fh, indent=1)
                    fh.flush()
                    os.fsync(fh.fileno())

            _write_atomically(os.path.join(self.out_dir, MANIFEST), write)
            return manifest
        except BaseException:
            # Cancelling the first stage cancels everything that depends on it.
            self.client.cancel(self.count_futures)
            raise
        finally:
            for future in self.futures:
                future.release()
            shutil.rmtree(self.work_dir, ignore_errors=True)
            # Files half written by a worker that died mid-write.
            for name in os.listdir(self.out_dir):
                if name.startswith("part-") and ".npz.tmp-" in name:
                    os.remove(os.path.join(self.out_dir, name))


def submit_direct_synapses(corpus: PathLike | Sequence[PathLike], context_window: int,
                           client: Any = None, out_dir: PathLike = "synapses", *,
                           dtype: str | None = None, shard_tokens: int = 1 << 20,
                           partitions: int | None = None, overwrite: bool = False) -> SynapseJob:
    """Validate everything, then submit the job and return it without waiting."""
    try:
        window = operator.index(context_window)
    except TypeError:
        raise TypeError("context_window must be an integer") from None
    if window < 1:
        raise ValueError(f"context_window must be at least 1, got {window}")
    shard_tokens = operator.index(shard_tokens)
    if shard_tokens < 1:
        raise ValueError(f"shard_tokens must be at least 1, got {shard_tokens}")
    checked = open_corpus(corpus, dtype)
    shards = max(1, -(-checked.total // shard_tokens))
    parts = shards if partitions is None else operator.index(partitions)
    if parts < 1:
        raise ValueError(f"partitions must be at least 1, got {parts}")
    client = _client(client)
    out = os.path.abspath(os.fspath(out_dir))
    _check_out_dir(out, overwrite)
    return SynapseJob(client, checked, window, out, shard_tokens, parts)


def direct_synapses_distributed(corpus: PathLike | Sequence[PathLike], context_window: int,
                                client: Any = None, out_dir: PathLike = "synapses", *,
                                dtype: str | None = None, shard_tokens: int = 1 << 20,
                                partitions: int | None = None, overwrite: bool = False,
                                progress: bool = False) -> dict:
    """Build the direct synapses of a token corpus on a Dask cluster into ``out_dir``.

    ``corpus`` is a token file or a list of them (``.npy``, or raw
    little-endian files with ``dtype="uint32"``/``"uint64"``), read as one
    stream in list order. ``client`` is a ``dask.distributed.Client`` (default:
    the current one). Everything is checked before any task runs: missing or
    malformed files raise ``CorpusError``, a window below 1 ``ValueError``, an
    ``out_dir`` holding an earlier result ``FileExistsError`` unless
    ``overwrite``. ``shard_tokens`` sets the tokens counted per task and
    ``partitions`` (default: one per shard) the number of output files.
    Returns the manifest written to ``out_dir/manifest.json``.
    """
    job = submit_direct_synapses(corpus, context_window, client, out_dir, dtype=dtype,
                                 shard_tokens=shard_tokens, partitions=partitions,
                                 overwrite=overwrite)
    return job.result(progress=progress)


# ---------------------------------------------------------------- reading

def read_manifest(out_dir: PathLike) -> dict:
    """The manifest of a finished direct synapse job in ``out_dir``."""
    return _read_manifest(os.path.join(os.fspath(out_dir), MANIFEST), format=FORMAT, version=VERSION,
                          missing="no finished direct synapses here",
                          foreign="not a direct synapse manifest", version_name="format version")


def iter_partitions(out_dir: PathLike) -> Iterator[tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]]:
    """Each partition's (delay, pre, post, weight) arrays in turn, sorted within it."""
    manifest = read_manifest(out_dir)
    for entry in manifest["partitions"]:
        with np.load(os.path.join(os.fspath(out_dir), entry["file"])) as data:
            arrays = tuple(data[name] for name in ("delay", "pre", "post", "weight"))
        if len(arrays[0]) != entry["rows"]:
            raise ValueError(f"{entry['file']}: {len(arrays[0])} rows, the manifest says {entry['rows']}")
        yield arrays


@overload
def read_direct_synapses(out_dir: PathLike, as_dicts: Literal[False] = False) -> tuple[
        np.ndarray[Any, np.dtype[np.uint64]], np.ndarray[Any, np.dtype[np.uint64]],
        np.ndarray[Any, np.dtype[np.uint64]], np.ndarray[Any, np.dtype[np.float32]]]: ...
@overload
def read_direct_synapses(out_dir: PathLike, as_dicts: Literal[True]) -> dict[int, dict[int, dict[int, float]]]: ...
@overload
def read_direct_synapses(out_dir: PathLike, as_dicts: bool = False) -> Any: ...
def read_direct_synapses(out_dir: PathLike, as_dicts: bool = False) -> Any:
    """The whole result of a job, as arrays or as ``build_direct_synapses`` dicts.

    Arrays: (delay, pre, post, weight), one row per synapse, sorted by
    (delay, pre, post). Dicts: delay -> pre -> post -> weight (a Python float
    equal to the 32-bit weight), equal to ``build_direct_synapses`` on the
    concatenated corpus.
    """
    parts = list(iter_partitions(out_dir))
    if parts:
        delay, pre, post, weight = (np.concatenate([p[i] for p in parts]) for i in range(4))
    else:
        delay = pre = post = np.zeros(0, dtype=np.uint64)
        weight = np.zeros(0, dtype=np.float32)
    order = np.lexsort((post, pre, delay))
    delay, pre, post, weight = delay[order], pre[order], post[order], weight[order]
    if not as_dicts:
        return delay, pre, post, weight
    result: dict[int, dict[int, dict[int, float]]] = {}
    for d, p, q, w in zip(delay.tolist(), pre.tolist(), post.tolist(), weight.tolist()):
        by_pre = result.get(d)
        if by_pre is None:
            by_pre = result[d] = {}
        row = by_pre.get(p)
        if row is None:
            row = by_pre[p] = {}
        row[q] = w
    return result
