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
   ``part-NNNNN.npz`` into the work folder.

When every partition is written, the job moves the files into ``out_dir``
and writes the manifest. From submission to its end the job holds the
folder's lock (:class:`~orvela_engine.distributed.manifest.FolderLock`), so
a second job into the same folder is refused, and tasks write only into the
job's own work folder, so nothing of one job lands among another's files.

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

Replacing a result (``overwrite=True``) removes the files its manifest
lists, and no others; a file in the way of the new result that no manifest
lists is refused.
"""

from __future__ import annotations

import operator
import os
import re
import shutil
import uuid
import weakref
import zipfile
from dataclasses import dataclass
from typing import Any, Iterator, Literal, Sequence, overload

import numpy as np

from orvela_engine.distributed import manifest as mf
from orvela_engine.distributed import pair_counts as pc
from orvela_engine.distributed.corpus import Corpus, PathLike, open_corpus

FORMAT = "orvela-direct-synapses"
VERSION = 1
MANIFEST = mf.MANIFEST
FAN_IN = 32
ARRAYS = (("delay", np.uint64), ("pre", np.uint64), ("post", np.uint64), ("weight", np.float32))


def _client(client: Any) -> Any:
    if client is not None:
        return client
    from dask.distributed import default_client

    return default_client()


def _part_name(partition: int) -> str:
    return f"part-{partition:05d}.npz"


# ---------------------------------------------------------------- tasks
# Tasks write only into the job's own work folder: a task of a job that has
# ended (cancelled, but still running on its worker) finds the folder gone
# and writes nothing. The job itself moves the finished files into place.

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
                      context_window: int, work_dir: str) -> tuple[str, int]:
    """Sum one partition over every shard, weigh it and write its file into ``work_dir``."""
    total = pc.PairCounts.empty()
    for i in range(0, len(folders), FAN_IN):
        total = pc.merge_pairs([total, *(_shard_slice(f, partition) for f in folders[i:i + FAN_IN])],
                               context_window)
    delay, pre, post, weight = pc.weigh(total, occurrences, context_window)
    name = _part_name(partition)
    path = os.path.join(work_dir, name)
    tmp = f"{path}.tmp-{uuid.uuid4().hex}"  # a rerun of this task may overlap a lost one
    try:
        with open(tmp, "xb") as fh:
            np.savez(fh, delay=delay, pre=pre, post=post, weight=weight)
            fh.flush()
            os.fsync(fh.fileno())
        os.replace(tmp, path)
    finally:
        mf.remove(tmp)
    return name, len(delay)


# ---------------------------------------------------------------- job

@dataclass
class _Plan:
    """A checked job, holding its output folder's lock until the job ends."""

    corpus: Corpus
    context_window: int
    out_dir: str
    shard_tokens: int
    partitions: int
    replaces: tuple[str, ...] | None  # the files of the result replaced, if there is one
    lock: mf.FolderLock


def _plan(corpus: PathLike | Sequence[PathLike], context_window: int, out_dir: PathLike,
          dtype: str | None, shard_tokens: int, partitions: int | None, overwrite: bool) -> _Plan:
    """Check every argument, then take ``out_dir`` for the job (creating it if missing)."""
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
    out = os.path.abspath(os.fspath(out_dir))
    if os.path.lexists(out) and not os.path.isdir(out):
        raise NotADirectoryError(f"{out}: out_dir is not a folder")
    os.makedirs(out, exist_ok=True)
    lock = mf.FolderLock(out, "a direct synapse job")
    try:
        replaces = _replaced_result(out, parts, overwrite)
    except BaseException:
        lock.release()
        raise
    return _Plan(checked, window, out, shard_tokens, parts, replaces, lock)


def _replaced_result(out: str, partitions: int, overwrite: bool) -> tuple[str, ...] | None:
    """The files of the earlier result that the job will replace (None: there is none).

    Refuses a folder holding another kind of result, an earlier result
    without ``overwrite``, and a file the job would write over that no
    manifest of the folder lists.
    """
    kind = mf.manifest_format(out)
    replaces: tuple[str, ...] | None = None
    if kind is not None:
        if kind != FORMAT:
            raise FileExistsError(f"{os.path.join(out, MANIFEST)}: not a direct synapse manifest; "
                                  "choose another out_dir")
        if not overwrite:
            raise FileExistsError(f"{out} already holds direct synapses; "
                                  "pass overwrite=True to replace them")
        replaces = tuple(e["file"] for e in read_manifest(out)["partitions"])
    listed = set(replaces or ())
    for p in range(partitions):
        name = _part_name(p)
        if name not in listed and os.path.lexists(os.path.join(out, name)):
            raise FileExistsError(f"{os.path.join(out, name)}: in the way of the result, and no "
                                  "manifest of the folder lists it; move it or choose another "
                                  "out_dir")
    return replaces


# A job's work folder carries this mark, so that only folders a job made are
# ever removed as an ended job's.
WORK_MARK = ".orvela-work"
_WORK_NAME = re.compile(r"\.work-[0-9a-f]{12}")


def _remove_ended_work(out_dir: str, keep: str) -> None:
    """Remove the work folders that ended jobs left in ``out_dir``.

    Called by the job holding the folder's lock, so every other work folder
    is an ended job's: one whose clean-up met a task of it still writing (a
    cancelled task runs on until it returns). Only marked folders go.
    """
    for entry in os.scandir(out_dir):
        path = os.path.join(out_dir, entry.name)
        if (path != keep and _WORK_NAME.fullmatch(entry.name) and entry.is_dir(follow_symlinks=False)
                and os.path.isfile(os.path.join(path, WORK_MARK))):
            shutil.rmtree(path, ignore_errors=True)


def _end_job(futures: list, work_dir: str, lock: mf.FolderLock) -> None:
    """Drop a job's futures and work folder and give its output folder up."""
    try:
        for future in futures:
            future.release()
        shutil.rmtree(work_dir, ignore_errors=True)
    finally:
        lock.release()


class SynapseJob:
    """A submitted synapse job: its futures, and ``result()`` to wait for it.

    The job holds its output folder from submission until ``result()``
    returns or raises (or the job object is dropped); another job into the
    same folder meanwhile raises ``BlockingIOError``.
    """

    def __init__(self, client: Any, plan: _Plan) -> None:
        self.client = client
        self.out_dir = plan.out_dir
        self.context_window = plan.context_window
        self.tokens = plan.corpus.total
        self._replaces = plan.replaces
        job = uuid.uuid4().hex[:12]
        self.work_dir = os.path.join(plan.out_dir, f".work-{job}")
        self.count_futures: list = []
        self.occurrence_future: Any = None
        self.partition_futures: list = []
        os.mkdir(self.work_dir)
        open(os.path.join(self.work_dir, WORK_MARK), "xb").close()
        _remove_ended_work(plan.out_dir, self.work_dir)
        owned: list = []  # the futures dropped when the job ends
        self._end = weakref.finalize(self, _end_job, owned, self.work_dir, plan.lock)
        corpus, window, partitions = plan.corpus, plan.context_window, plan.partitions
        total = corpus.total
        cuts = list(range(0, total, plan.shard_tokens)) or [0]
        self.count_futures = [
            client.submit(_count_shard, corpus, start, min(start + plan.shard_tokens, total),
                          window, partitions, os.path.join(self.work_dir, f"shard-{s:06d}"),
                          key=f"orvela-count-shard-{job}-{s}")
            for s, start in enumerate(cuts)]
        owned.extend(self.count_futures)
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
                          window, self.work_dir, key=f"orvela-partition-{job}-{p}")
            for p in range(partitions)]
        owned.extend(self.futures[len(self.count_futures):])

    @property
    def futures(self) -> list:
        return [*self.count_futures, self.occurrence_future, *self.partition_futures]

    def result(self, progress: bool = False) -> dict:
        """Wait for every partition, move the files into place and write the manifest."""
        if not self._end.alive:
            raise RuntimeError(f"{self.out_dir}: this job has already ended")
        try:
            if progress:
                from dask.distributed import progress as show_progress

                show_progress(self.futures)
            written = self.client.gather(self.partition_futures)
            manifest = {"format": FORMAT, "version": VERSION,
                        "context_window": self.context_window, "tokens": self.tokens,
                        "partitions": [{"file": name, "rows": rows} for name, rows in written]}
            self._publish([name for name, _ in written], manifest)
            _remove_ended_work(self.out_dir, self.work_dir)
            return manifest
        except BaseException:
            # Cancelling the first stage cancels everything that depends on it.
            self.client.cancel(self.count_futures)
            raise
        finally:
            self._end()

    def _publish(self, names: list[str], manifest: dict) -> None:
        """The finished files replace the earlier result; the manifest comes last."""
        out = self.out_dir
        replaces = self._replaces or ()
        for name in names:  # before anything of the earlier result is touched
            target = os.path.join(out, name)
            if name not in replaces and os.path.lexists(target):
                raise FileExistsError(f"{target}: appeared while the job ran, and no manifest "
                                      "of the folder lists it; the job leaves it in place")
        if self._replaces is not None:
            # First the manifest: a folder without one holds no finished result.
            mf.remove(os.path.join(out, MANIFEST))
            for name in set(replaces) - set(names):
                mf.remove(os.path.join(out, name))
        for name in names:
            os.replace(os.path.join(self.work_dir, name), os.path.join(out, name))
        mf.write_json(os.path.join(out, MANIFEST), manifest,
                      os.path.join(self.work_dir, MANIFEST + ".tmp"))
        mf.sync_folder(out)


def submit_direct_synapses(corpus: PathLike | Sequence[PathLike], context_window: int,
                           client: Any = None, out_dir: PathLike = "synapses", *,
                           dtype: str | None = None, shard_tokens: int = 1 << 20,
                           partitions: int | None = None, overwrite: bool = False) -> SynapseJob:
    """Validate everything, then submit the job and return it without waiting."""
    plan = _plan(corpus, context_window, out_dir, dtype, shard_tokens, partitions, overwrite)
    try:
        return SynapseJob(_client(client), plan)
    except BaseException:
        plan.lock.release()
        raise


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
    ``overwrite``, one that another job is writing ``BlockingIOError``.
    ``shard_tokens`` sets the tokens counted per task and ``partitions``
    (default: one per shard) the number of output files. Returns the
    manifest written to ``out_dir/manifest.json``.
    """
    job = submit_direct_synapses(corpus, context_window, client, out_dir, dtype=dtype,
                                 shard_tokens=shard_tokens, partitions=partitions,
                                 overwrite=overwrite)
    return job.result(progress=progress)


# ---------------------------------------------------------------- reading

def read_manifest(out_dir: PathLike) -> dict:
    """The manifest of a finished direct synapse job in ``out_dir``, checked entry by entry."""
    return _checked_manifest(os.fspath(out_dir))[0]


def _checked_manifest(folder: str) -> tuple[dict, tuple[int, ...]]:
    path = os.path.join(folder, MANIFEST)
    manifest, identity = mf.read_manifest_file(folder, format=FORMAT, version=VERSION,
                                               missing="no finished direct synapses here",
                                               foreign="not a direct synapse manifest",
                                               version_name="format version")
    for field, low in (("context_window", 1), ("tokens", 0)):
        if not mf.is_int(manifest.get(field), low):
            raise ValueError(f"{path}: '{field}' must be an integer from {low} to {mf.MAX_U64}, "
                             f"got {manifest.get(field)!r}")
    mf.entries(manifest, path, "partitions", {"rows": (0, mf.MAX_U64)})
    return manifest, identity


def _read_partition(folder: str, entry: dict) -> tuple[np.ndarray, ...]:
    path = os.path.join(folder, entry["file"])
    with mf.open_entry(folder, entry["file"]) as fh:
        try:
            data = np.load(fh)
            if not isinstance(data, np.lib.npyio.NpzFile):
                raise ValueError("not an .npz archive")
            with data:
                arrays = {name: data[name] for name, _ in ARRAYS if name in data.files}
        except (OSError, EOFError, ValueError, KeyError, zipfile.BadZipFile) as exc:
            raise ValueError(f"{path}: not a readable partition file ({exc})") from None
    for name, dtype in ARRAYS:
        array = arrays.get(name)
        if array is None:
            raise ValueError(f"{path}: no '{name}' array")
        if array.dtype != dtype:
            raise ValueError(f"{path}: '{name}' must be {np.dtype(dtype).name}, got {array.dtype}")
        if array.ndim != 1:
            raise ValueError(f"{path}: '{name}' must be one-dimensional, got shape {array.shape}")
    for name, array in arrays.items():
        if len(array) != entry["rows"]:
            raise ValueError(f"{path}: '{name}' has {len(array)} rows, the manifest says "
                             f"{entry['rows']}")
    return tuple(arrays[name] for name, _ in ARRAYS)


def iter_partitions(out_dir: PathLike) -> Iterator[tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]]:
    """Each partition's (delay, pre, post, weight) arrays in turn, sorted within it.

    A result replaced while it is read raises ``ValueError`` (at the latest
    after the last partition): the partitions read may mix the two results.
    """
    folder = os.fspath(out_dir)
    manifest, identity = _checked_manifest(folder)

    def replaced() -> ValueError:
        return ValueError(f"{os.path.join(folder, MANIFEST)}: the result was replaced while it "
                          "was read")

    for entry in manifest["partitions"]:
        try:
            arrays = _read_partition(folder, entry)
        except (ValueError, FileNotFoundError):
            if not mf.unchanged(folder, identity):
                raise replaced() from None
            raise
        if not mf.unchanged(folder, identity):
            raise replaced()
        yield arrays  # type: ignore[misc]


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
    concatenated corpus. A synapse found in two rows raises ``ValueError``.
    """
    parts = list(iter_partitions(out_dir))
    if parts:
        delay, pre, post, weight = (np.concatenate([p[i] for p in parts]) for i in range(4))
    else:
        delay = pre = post = np.zeros(0, dtype=np.uint64)
        weight = np.zeros(0, dtype=np.float32)
    order = np.lexsort((post, pre, delay))
    delay, pre, post, weight = delay[order], pre[order], post[order], weight[order]
    same = (delay[1:] == delay[:-1]) & (pre[1:] == pre[:-1]) & (post[1:] == post[:-1])
    if same.any():
        i = int(np.argmax(same))
        raise ValueError(f"{os.path.join(os.fspath(out_dir), MANIFEST)}: synapse (delay "
                         f"{delay[i]}, pre {pre[i]}, post {post[i]}) is listed more than once")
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
