"""The Dask scale-out gives the one-machine results: synapse job and sharded memory.

Runs a LocalCluster of two worker processes on 127.0.0.1 for the module.
"""

import gc
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

import numpy as np
import pytest

distributed = pytest.importorskip("dask.distributed")
from distributed.diagnostics.plugin import SchedulerPlugin  # noqa: E402
from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

from orvela_engine import ScalableSDRMemory, build_direct_synapses  # noqa: E402
from orvela_engine.distributed import (  # noqa: E402
    CorpusError,
    ShardedSDRMemory,
    ShardLostError,
    direct_synapses_distributed,
    iter_partitions,
    read_direct_synapses,
    submit_direct_synapses,
)
from orvela_engine.distributed.manifest import FolderLock  # noqa: E402

pytestmark = pytest.mark.distributed

U64_MAX = 2**64 - 1
few = settings(max_examples=12, deadline=None,
               suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
# The client's event-loop thread draws from the `random` module while
# hypothesis generates examples, which hypothesis reports as a strategy's use.
dask_threads_use_random = pytest.mark.filterwarnings(
    "ignore::hypothesis.errors.HypothesisDeprecationWarning")


@pytest.fixture(scope="module")
def cluster():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None, timeout=60)
    try:
        yield cluster
    finally:
        cluster.close(timeout=30)


@pytest.fixture(scope="module")
def client(cluster):
    client = distributed.Client(cluster, timeout=60)
    try:
        yield client
    finally:
        client.close(timeout=30)


@pytest.fixture(scope="module")
def jobs(tmp_path_factory):
    """A folder for the corpora and outputs of the module's jobs."""
    return tmp_path_factory.mktemp("jobs")


@pytest.fixture
def full_cluster(client):
    """The client, once both workers are up again after a test killed one."""
    client.wait_for_workers(2, timeout=60)
    return client


def write_corpus(folder, tokens, cuts, kinds, raw="uint64"):
    """Token files holding ``tokens`` cut at ``cuts``, as .npy or raw files of dtype ``raw``."""
    paths = []
    bounds = [0, *cuts, len(tokens)]
    for i, (lo, hi) in enumerate(zip(bounds, bounds[1:])):
        part = np.array(tokens[lo:hi], dtype=np.uint64)
        kind = kinds[i % len(kinds)]
        if kind == "npy":
            path = os.path.join(folder, f"t{i}.npy")
            np.save(path, part)
        else:
            path = os.path.join(folder, f"t{i}.{raw}")
            part.astype("<u4" if raw == "uint32" else "<u8").tofile(path)
        paths.append(path)
    return paths


def run_job(root, client, tokens, window, cuts=(), kinds=("npy",), raw="uint64", **options):
    folder = tempfile.mkdtemp(prefix="job-", dir=root)
    paths = write_corpus(folder, tokens, list(cuts), kinds, raw)
    out = os.path.join(folder, "out")
    manifest = direct_synapses_distributed(paths, window, client, out, dtype=raw, **options)
    return out, manifest


def as_dicts(delay, pre, post, weight):
    result = {}
    for d, p, q, w in zip(delay.tolist(), pre.tolist(), post.tolist(), weight.tolist()):
        result.setdefault(d, {}).setdefault(p, {})[q] = w
    return result


# ---------------------------------------------------------------- synapse job

@pytest.mark.parametrize("tokens, window", [
    ([1, 2, 1, 2], 1),
    ([1, 2, 1, 2], 2),
    ([5, 6, 6], 1),
    ([7, 7, 7], 2),
    ([1, 2, 3], 10),
    ([], 3),
    ([9], 3),
    ([U64_MAX, 0, U64_MAX, 3, 0], U64_MAX),
])
def test_synapse_job_matches_one_call_on_small_cases(jobs, full_cluster, tokens, window):
    out, manifest = run_job(jobs, full_cluster, tokens, window, shard_tokens=2, partitions=3)
    assert read_direct_synapses(out, as_dicts=True) == build_direct_synapses(tokens, window)
    assert manifest["tokens"] == len(tokens)
    assert len(manifest["partitions"]) == 3


@st.composite
def corpora(draw):
    """Tokens, window, file cuts and formats, shard size and partition count."""
    vocab = draw(st.sampled_from([3, 40, 2**32 - 1]))
    tokens = draw(st.lists(st.integers(0, vocab), max_size=120))
    return dict(
        tokens=tokens,
        window=draw(st.integers(1, 12)),
        cuts=sorted(draw(st.lists(st.integers(0, len(tokens)), max_size=3))),
        kinds=draw(st.lists(st.sampled_from(["npy", "raw"]), min_size=1, max_size=3)),
        raw=draw(st.sampled_from(["uint32", "uint64"])),
        shard_tokens=draw(st.integers(1, max(1, len(tokens)))),
        partitions=draw(st.integers(1, 5)))


@dask_threads_use_random
@few
@given(case=corpora())
def test_synapse_job_matches_one_call(jobs, full_cluster, case):
    tokens, window = case["tokens"], case["window"]
    out, _ = run_job(jobs, full_cluster, tokens, window, case["cuts"], case["kinds"], case["raw"],
                     shard_tokens=case["shard_tokens"], partitions=case["partitions"])
    delay, pre, post, weight = read_direct_synapses(out)
    assert (delay.dtype, pre.dtype, post.dtype, weight.dtype) == (np.uint64,) * 3 + (np.float32,)
    keys = list(zip(delay.tolist(), pre.tolist(), post.tolist()))
    assert keys == sorted(keys)
    assert as_dicts(delay, pre, post, weight) == build_direct_synapses(tokens, window)


def test_partition_files_are_plain_numpy_and_split_by_pre_token(jobs, full_cluster):
    rng = np.random.default_rng(3)
    tokens = (rng.zipf(1.4, 3000) % 200).tolist()
    out, manifest = run_job(jobs, full_cluster, tokens, 4, shard_tokens=500, partitions=4)
    seen_pre = set()
    for entry in manifest["partitions"]:
        with np.load(os.path.join(out, entry["file"])) as part:
            assert sorted(part.files) == ["delay", "post", "pre", "weight"]
            keys = list(zip(part["delay"].tolist(), part["pre"].tolist(), part["post"].tolist()))
            pre = set(part["pre"].tolist())
        assert keys == sorted(keys) and len(keys) == entry["rows"]
        assert not pre & seen_pre
        seen_pre |= pre
    with open(os.path.join(out, "manifest.json")) as fh:
        assert json.load(fh)["context_window"] == 4
    assert not [n for n in os.listdir(out) if n.startswith(".work")]


class Untouchable:
    """A client stand-in that fails the test if the job touches it."""

    def __getattr__(self, name):
        raise AssertionError(f"a task was about to be submitted (client.{name})")


def test_bad_input_is_refused_before_any_task(tmp_path):
    good = tmp_path / "good.npy"
    np.save(good, np.arange(10, dtype=np.uint64))
    odd = tmp_path / "odd.u32"
    odd.write_bytes(b"\0" * 7)
    flat2d = tmp_path / "flat2d.npy"
    np.save(flat2d, np.zeros((2, 2), dtype=np.uint64))
    floats = tmp_path / "floats.npy"
    np.save(floats, np.zeros(3))
    truncated = tmp_path / "truncated.npy"
    truncated.write_bytes(good.read_bytes()[:-5])
    raw = tmp_path / "raw.u64"
    raw.write_bytes(b"\0" * 16)
    cases = [
        ([tmp_path / "missing.npy"], 2, {}, CorpusError, "no such token file"),
        ([good, tmp_path], 2, {}, CorpusError, "not a regular file"),
        ([odd], 2, {"dtype": "uint32"}, CorpusError, "7 bytes is not a whole number of 4-byte"),
        ([raw], 2, {}, CorpusError, "needs dtype"),
        ([raw], 2, {"dtype": "int64"}, CorpusError, "dtype must be"),
        ([flat2d], 2, {}, CorpusError, "1-D"),
        ([floats], 2, {}, CorpusError, "unsigned integer"),
        ([truncated], 2, {}, CorpusError, "announces 10 tokens"),
        ([], 2, {}, CorpusError, "no token file"),
        ([good], 0, {}, ValueError, "context_window must be at least 1"),
        ([good], -1, {}, ValueError, "context_window must be at least 1"),
        ([good], 1.5, {}, TypeError, "context_window must be an integer"),
        ([good], 2, {"shard_tokens": 0}, ValueError, "shard_tokens"),
    ]
    for corpus, window, options, error, text in cases:
        with pytest.raises(error, match=text):
            submit_direct_synapses(corpus, window, Untouchable(), tmp_path / "out", **options)
    assert not (tmp_path / "out").exists()


def test_earlier_result_is_kept_unless_overwrite(full_cluster, tmp_path):
    paths = write_corpus(str(tmp_path), [1, 2, 1, 2], [], ["npy"])
    out = tmp_path / "out"
    direct_synapses_distributed(paths, 1, full_cluster, out, partitions=3)
    with pytest.raises(FileExistsError, match="overwrite=True"):
        submit_direct_synapses(paths, 2, Untouchable(), out)
    manifest = direct_synapses_distributed(paths, 2, full_cluster, out, partitions=1,
                                           overwrite=True)
    assert sorted(n for n in os.listdir(out)) == ["manifest.json", "part-00000.npz"]
    assert manifest["context_window"] == 2
    assert read_direct_synapses(out, as_dicts=True) == build_direct_synapses([1, 2, 1, 2], 2)


class KillOnFirstCount(SchedulerPlugin):
    """Kills the worker process that just finished the job's first count task."""

    def __init__(self, pids):
        self.pids = pids
        self.killed = None
        self.partitions_done_at_kill = None

    def transition(self, key, start, finish, *args, **kwargs):
        if self.killed or finish != "memory" or not str(key).startswith("orvela-count-shard"):
            return
        ts = self.scheduler.tasks[key]
        worker = next(iter(ts.who_has)).address
        self.partitions_done_at_kill = sum(
            1 for k, t in self.scheduler.tasks.items()
            if str(k).startswith("orvela-partition") and t.state == "memory")
        self.killed = worker
        os.kill(self.pids[worker], signal.SIGKILL)

    def start(self, scheduler):
        self.scheduler = scheduler


def test_worker_killed_mid_job_gives_the_same_result(jobs, cluster, full_cluster):
    rng = np.random.default_rng(11)
    tokens = (rng.zipf(1.3, 12_000) % 300).tolist()
    pids = full_cluster.run(os.getpid)
    plugin = KillOnFirstCount(pids)
    plugin.start(cluster.scheduler)
    cluster.scheduler.add_plugin(plugin, name="kill-on-first-count")
    try:
        out, _ = run_job(jobs, full_cluster, tokens, 6, shard_tokens=1000, partitions=4)
    finally:
        cluster.scheduler.remove_plugin(name="kill-on-first-count")
    assert plugin.killed is not None and plugin.partitions_done_at_kill == 0
    assert read_direct_synapses(out, as_dicts=True) == build_direct_synapses(tokens, 6)
    assert all(n == "manifest.json" or n.endswith(".npz") for n in os.listdir(out))


def test_command_line(full_cluster, cluster, tmp_path):
    helped = subprocess.run([sys.executable, "-m", "orvela_engine.distributed", "--help"],
                            capture_output=True, text=True, timeout=60)
    assert helped.returncode == 0 and "--scheduler" in helped.stdout
    tokens = [3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5]
    paths = write_corpus(str(tmp_path), tokens, [4], ["raw"], "uint32")
    out = tmp_path / "out"
    run = subprocess.run([sys.executable, "-m", "orvela_engine.distributed", *paths,
                          "--dtype", "uint32", "--window", "3", "--out", str(out),
                          "--scheduler", cluster.scheduler_address, "--shard-tokens", "3"],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "synapses" in run.stdout
    assert read_direct_synapses(out, as_dicts=True) == build_direct_synapses(tokens, 3)
    bad = subprocess.run([sys.executable, "-m", "orvela_engine.distributed",
                          str(tmp_path / "none.npy"), "--window", "3", "--out", str(out)],
                         capture_output=True, text=True, timeout=60)
    assert bad.returncode == 2 and "no such token file" in bad.stderr


# ---------------------------------------------------------------- sharded memory

def csr(sdrs):
    offsets = np.zeros(len(sdrs) + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(s) for s in sdrs])
    positions = np.array([p for s in sdrs for p in s], dtype=np.uint64)
    return offsets, positions


def hits(result, i):
    offsets, ids, scores = result
    lo, hi = offsets[i], offsets[i + 1]
    return list(zip(ids[lo:hi].tolist(), scores[lo:hi].tolist()))


SDRS = st.lists(st.integers(0, 12), max_size=6)


@dask_threads_use_random
@few
@given(threshold=st.sampled_from([0.0, 0.1, 0.5, 1.0, 1 / 3]), capacity=st.integers(1, 6),
       batches=st.lists(st.lists(st.tuples(st.integers(0, 4), SDRS), max_size=7), max_size=4),
       queries=st.lists(SDRS, min_size=1, max_size=8), top_k=st.integers(0, 12))
def test_sharded_memory_answers_like_one_memory(full_cluster, threshold, capacity, batches,
                                                queries, top_k):
    sharded = ShardedSDRMemory(full_cluster, threshold, shard_capacity=capacity)
    single = ScalableSDRMemory(threshold)
    try:
        for batch in batches:
            if len(batch) == 1:
                sharded.add_memory(*batch[0])
            else:
                offsets, positions = csr([s for _, s in batch])
                sharded.add_many([i for i, _ in batch], offsets, positions)
            for mem_id, s in batch:
                single.add_memory(mem_id, s)
        assert sharded.memory_count() == single.memory_count()
        for q in queries:
            assert sharded.search(q, top_k) == single.search(q, top_k)
        many = sharded.search_many(*csr(queries), top_k)
        assert many[0].dtype == np.int64 and many[1].dtype == np.uint64
        assert many[2].dtype == np.float32
        for i, q in enumerate(queries):
            assert hits(many, i) == single.search(q, top_k)
    finally:
        sharded.clear()


def test_ties_and_repeats_across_shards(full_cluster):
    sharded = ShardedSDRMemory(full_cluster, shard_capacity=1)
    for mem_id, s in [(5, [1]), (3, [1]), (1, [1]), (1, [1, 2]), (2, [3, 4, 5])]:
        sharded.add_memory(mem_id, s)
    assert sharded.shard_count == 5
    assert sharded.search([1], 10) == [(5, 1.0), (3, 1.0), (1, 1.0), (1, 1.0)]
    assert sharded.search([1], 2) == [(5, 1.0), (3, 1.0)]
    assert sharded.search([3, 3, 1], 10) == [(5, 0.5), (3, 0.5), (1, 0.5), (1, 0.5), (2, 0.5)]
    assert sharded.search([1, 2, 6], 1) == [(1, 0.6666666865348816)]
    assert sharded.search([], 5) == [] and sharded.search([1], 0) == []
    sharded.clear()
    assert sharded.memory_count() == 0 and sharded.search([1], 5) == []
    sharded.add_memory(8, [1])
    assert sharded.search([1], 5) == [(8, 1.0)]
    sharded.clear()


def test_bad_memory_arguments_get_the_core_errors(full_cluster):
    sharded = ShardedSDRMemory(full_cluster, shard_capacity=2)
    single = ScalableSDRMemory()
    for call in (lambda m: m.search("abc", 1), lambda m: m.search([1], -1),
                 lambda m: m.add_memory(-1, [1]), lambda m: m.add_memory(1, [1.5]),
                 lambda m: m.add_memory(1, 7)):
        with pytest.raises(Exception) as expected:
            call(single)
        with pytest.raises(type(expected.value)) as got:
            call(sharded)
        assert str(got.value) == str(expected.value)
    with pytest.raises(TypeError):
        ShardedSDRMemory(full_cluster, threshold="high")
    with pytest.raises(ValueError, match="shard_capacity"):
        ShardedSDRMemory(full_cluster, shard_capacity=0)
    for offsets, positions, text in [([1, 2], [1, 2], "start with 0"),
                                     ([0, 2, 1], [1, 2], "non-decreasing"),
                                     ([0, 1, 3], [1, 2], "end at len"),
                                     ([0, 1], [-1], "negative"),
                                     ([[0, 1]], [1], "one-dimensional")]:
        with pytest.raises(ValueError, match=text):
            sharded.search_many(offsets, positions, 3)
    with pytest.raises(ValueError, match="one more than ids"):
        sharded.add_many([1, 2], [0, 1], [5])
    with pytest.raises(TypeError, match="integers"):
        sharded.add_many([1.0], [0, 1], [5])
    assert sharded.memory_count() == 0


def filled(client, count, capacity, seed):
    rng = np.random.default_rng(seed)
    sdrs = [rng.integers(0, 30, rng.integers(0, 8)).tolist() for _ in range(count)]
    ids = rng.integers(0, 10, count).tolist()
    sharded = ShardedSDRMemory(client, 0.2, shard_capacity=capacity)
    sharded.add_many(ids, *csr(sdrs))
    single = ScalableSDRMemory(0.2)
    for mem_id, s in zip(ids, sdrs):
        single.add_memory(mem_id, s)
    return sharded, single, rng


def test_checkpoint_and_restore(full_cluster, tmp_path):
    sharded, single, rng = filled(full_cluster, 40, 7, seed=5)
    sharded.checkpoint(tmp_path)
    sharded.add_memory(99, [1, 2, 3])  # after the checkpoint: not in it
    sharded.checkpoint(tmp_path)       # replaces the first one
    single.add_memory(99, [1, 2, 3])
    assert len([n for n in os.listdir(tmp_path) if n.startswith("shard-")]) == 6
    restored = ShardedSDRMemory.restore(full_cluster, tmp_path)
    assert restored.memory_count() == 41 and restored.shard_count == 6
    assert restored.threshold == sharded.threshold and restored.shard_capacity == 7
    extra = [rng.integers(0, 30, 4).tolist() for _ in range(5)]
    for s in extra:  # fills the last shard and opens a new one
        restored.add_memory(7, s)
        single.add_memory(7, s)
    for _ in range(20):
        q, k = rng.integers(0, 30, rng.integers(1, 6)).tolist(), int(rng.integers(0, 50))
        assert restored.search(q, k) == single.search(q, k)
    with pytest.raises(FileNotFoundError, match="no sharded memory checkpoint"):
        ShardedSDRMemory.restore(full_cluster, tmp_path / "nowhere")
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    third = tmp_path / manifest["shards"][2]["file"]
    intact = third.read_bytes()
    third.write_bytes(intact[:len(intact) // 2])
    with pytest.raises(ValueError):
        ShardedSDRMemory.restore(full_cluster, tmp_path)
    third.unlink()
    with pytest.raises(FileNotFoundError, match="shard file of the checkpoint is missing"):
        ShardedSDRMemory.restore(full_cluster, tmp_path)
    for m in (sharded, restored):
        m.clear()


def test_lost_shard_names_restore_and_never_answers_partly(full_cluster, tmp_path):
    sharded, single, _ = filled(full_cluster, 20, 5, seed=8)
    sharded.checkpoint(tmp_path)
    holder = sharded._shards[1].future
    worker = next(iter(full_cluster.who_has([holder])[holder.key]))
    os.kill(full_cluster.run(os.getpid)[worker], signal.SIGKILL)
    calls = [lambda: sharded.search([1, 2], 5),
             lambda: sharded.search_many([0, 1], [1], 5),
             lambda: sharded.memory_count(),
             lambda: sharded.add_memory(1, [1]),
             lambda: sharded.checkpoint(tmp_path / "again")]
    for call in calls:
        with pytest.raises(ShardLostError, match=r"ShardedSDRMemory\.restore"):
            call()
    full_cluster.wait_for_workers(2, timeout=60)
    for call in calls[:3]:
        with pytest.raises(ShardLostError, match="restore"):
            call()
    restored = ShardedSDRMemory.restore(full_cluster, tmp_path)
    assert restored.search([1, 2, 3], 50) == single.search([1, 2, 3], 50)
    sharded.clear()  # drops the lost shard too: usable again, and empty
    assert sharded.memory_count() == 0
    restored.clear()


# ---------------------------------------------------------------- shard counts

@settings(max_examples=60, deadline=None)
@given(tokens=st.lists(st.sampled_from([0, 1, 2, 7, 2**40, U64_MAX]), max_size=40),
       window=st.integers(1, 9), cuts=st.lists(st.integers(0, 40), max_size=3))
def test_shard_counts_merge_and_weigh_like_one_call(tokens, window, cuts):
    from orvela_engine.distributed import pair_counts as pc

    array = np.array(tokens, dtype=np.uint64)
    bounds = [0, *sorted(min(c, len(tokens)) for c in cuts), len(tokens)]
    pairs, occurrences = [], []
    for lo, hi in zip(bounds, bounds[1:]):
        p, o = pc.count_shard(array[lo:hi], window, array[hi:hi + window])
        pairs.append(p)
        occurrences.append(o)
    weighed = pc.weigh(pc.merge_pairs(pairs, window), pc.merge_occurrences(occurrences), window)
    assert as_dicts(*weighed) == build_direct_synapses(tokens, window)


# ---------------------------------------------------------------- folders a job owns

def corpus_of(folder, name, tokens):
    path = os.path.join(folder, name)
    np.save(path, np.array(tokens, dtype=np.uint64))
    return path


A_TOKENS, B_TOKENS = [1, 2, 3, 1, 2, 3, 4], [9, 8, 9, 8, 7]


def test_a_folder_in_use_refuses_a_second_job(full_cluster, tmp_path):
    a = corpus_of(tmp_path, "a.npy", A_TOKENS)
    b = corpus_of(tmp_path, "b.npy", B_TOKENS)
    out = tmp_path / "out"
    first = submit_direct_synapses(a, 2, full_cluster, out, shard_tokens=2, partitions=6)
    with pytest.raises(BlockingIOError, match="in use by another job"):
        submit_direct_synapses(b, 2, full_cluster, out, shard_tokens=2, partitions=6,
                               overwrite=True)
    first.result()
    assert read_direct_synapses(out, as_dicts=True) == build_direct_synapses(A_TOKENS, 2)
    dropped = submit_direct_synapses(b, 2, full_cluster, out, overwrite=True)
    del dropped  # a job dropped unfinished gives the folder up and leaves the result alone
    gc.collect()
    assert read_direct_synapses(out, as_dicts=True) == build_direct_synapses(A_TOKENS, 2)
    # Finished: the folder is free again, and a replacement replaces all of it.
    direct_synapses_distributed(b, 2, full_cluster, out, partitions=2, overwrite=True)
    assert read_direct_synapses(out, as_dicts=True) == build_direct_synapses(B_TOKENS, 2)
    assert sorted(os.listdir(out)) == ["manifest.json", "part-00000.npz", "part-00001.npz"]


HOLD_LOCK = """
import os, sys
from orvela_engine.distributed.manifest import FolderLock
lock = FolderLock(sys.argv[1], "a test holding the folder")
print("held", flush=True)
sys.stdin.readline()
os._exit(0)  # dies holding the lock: no clean-up runs
"""


def test_a_lock_holds_across_processes_and_dies_with_its_holder(full_cluster, tmp_path):
    corpus = corpus_of(tmp_path, "a.npy", A_TOKENS)
    out = tmp_path / "out"
    out.mkdir()
    holder = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, str(out)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        with pytest.raises(BlockingIOError, match="a test holding the folder"):
            submit_direct_synapses(corpus, 2, Untouchable(), out)
        with pytest.raises(BlockingIOError, match="in use by another job"):
            ShardedSDRMemory(full_cluster).checkpoint(out)
        holder.communicate("go\n", timeout=60)
    finally:
        holder.kill()
        holder.wait(timeout=60)
    direct_synapses_distributed(corpus, 2, full_cluster, out)
    assert read_direct_synapses(out, as_dicts=True) == build_direct_synapses(A_TOKENS, 2)
    assert not [n for n in os.listdir(out) if n.startswith(".")]


def test_a_job_leaves_files_it_did_not_write(full_cluster, tmp_path):
    corpus = corpus_of(tmp_path, "a.npy", A_TOKENS)
    out = tmp_path / "out"
    out.mkdir()
    mine = {"part-00000.npz.tmp-mine": b"a", "part-1.npz": b"b", "notes.txt": b"c"}
    for name, data in mine.items():
        (out / name).write_bytes(data)
    direct_synapses_distributed(corpus, 2, full_cluster, out, partitions=3)
    direct_synapses_distributed(corpus, 1, full_cluster, out, partitions=2, overwrite=True)
    assert read_direct_synapses(out, as_dicts=True) == build_direct_synapses(A_TOKENS, 1)
    assert {n: (out / n).read_bytes() for n in mine} == mine
    assert sorted(set(os.listdir(out)) - set(mine)) == [
        "manifest.json", "part-00000.npz", "part-00001.npz"]
    # A file of the result's name that no manifest lists is not the job's to replace.
    (out / "manifest.json").unlink()
    with pytest.raises(FileExistsError, match="part-00000.npz.*no manifest"):
        submit_direct_synapses(corpus, 2, Untouchable(), out, partitions=2, overwrite=True)
    assert (out / "part-00000.npz").exists() and (out / "part-00001.npz").exists()


def test_work_folders_that_ended_jobs_left_are_removed(full_cluster, tmp_path):
    # A dropped job's clean-up can meet one of its cancelled tasks still
    # writing; the folder it leaves is the next job's to remove, and only a
    # folder that a job marked as its own goes.
    corpus = corpus_of(tmp_path, "a.npy", A_TOKENS)
    out = tmp_path / "out"
    (out / ".work-0123456789ab" / "shard-000000").mkdir(parents=True)
    (out / ".work-0123456789ab" / ".orvela-work").write_bytes(b"")
    (out / ".work-fedcba987654").mkdir()  # no mark: not a job's
    direct_synapses_distributed(corpus, 2, full_cluster, out, partitions=2)
    assert sorted(os.listdir(out)) == [".work-fedcba987654", "manifest.json", "part-00000.npz",
                                       "part-00001.npz"]


def test_a_replacement_that_fails_keeps_the_earlier_result(full_cluster, tmp_path):
    a = corpus_of(tmp_path, "a.npy", A_TOKENS)
    b = corpus_of(tmp_path, "b.npy", B_TOKENS)
    out = tmp_path / "out"
    direct_synapses_distributed(a, 2, full_cluster, out, partitions=1)
    job = submit_direct_synapses(b, 2, full_cluster, out, partitions=3, overwrite=True)
    (out / "part-00002.npz").write_bytes(b"mine")  # in the way of the new result
    with pytest.raises(FileExistsError, match="part-00002.npz: appeared while the job ran"):
        job.result()
    assert read_direct_synapses(out, as_dicts=True) == build_direct_synapses(A_TOKENS, 2)
    assert (out / "part-00002.npz").read_bytes() == b"mine"
    assert sorted(os.listdir(out)) == ["manifest.json", "part-00000.npz", "part-00002.npz"]


def test_checkpoints_replace_only_their_own_files(full_cluster, tmp_path):
    first, single, _ = filled(full_cluster, 12, 5, seed=2)
    other, _, _ = filled(full_cluster, 6, 5, seed=3)
    notes = {"shard-my-notes.bin": b"mine", "shard-1.bin": b"also mine", "readme": b"x"}
    for name, data in notes.items():
        (tmp_path / name).write_bytes(data)
    first.checkpoint(tmp_path)
    first.add_memory(5, [1, 2])
    single.add_memory(5, [1, 2])
    first.checkpoint(tmp_path)  # replaces its own earlier checkpoint
    with pytest.raises(FileExistsError, match="another ShardedSDRMemory.*overwrite=True"):
        other.checkpoint(tmp_path)
    assert {n: (tmp_path / n).read_bytes() for n in notes} == notes
    restored = ShardedSDRMemory.restore(full_cluster, tmp_path)
    assert restored.search([1, 2], 20) == single.search([1, 2], 20)
    restored.add_memory(6, [2])  # a restored memory continues its checkpoint's folder
    restored.checkpoint(tmp_path)
    other.checkpoint(tmp_path, overwrite=True)
    assert {n: (tmp_path / n).read_bytes() for n in notes} == notes
    shards = sorted(n for n in os.listdir(tmp_path) if n.endswith(".bin") and n not in notes)
    assert len(shards) == other.shard_count == 2
    assert ShardedSDRMemory.restore(full_cluster, tmp_path).memory_count() == 6
    synapses = tmp_path / "synapses"
    direct_synapses_distributed(corpus_of(tmp_path, "a.npy", A_TOKENS), 2, full_cluster, synapses)
    with pytest.raises(FileExistsError, match="not a sharded memory checkpoint"):
        other.checkpoint(synapses, overwrite=True)
    for m in (first, other, restored):
        m.clear()


# ---------------------------------------------------------------- hostile manifests

@pytest.fixture(scope="module")
def finished(jobs, client):
    """A finished result of three partitions, to copy and edit."""
    tokens = [1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 7]
    out, _ = run_job(jobs, client, tokens, 2, shard_tokens=4, partitions=3)
    return out


def edit_manifest(folder, change):
    path = os.path.join(folder, "manifest.json")
    with open(path) as fh:
        manifest = json.load(fh)
    manifest = change(manifest, folder)
    with open(path, "w") as fh:
        json.dump(manifest, fh)


def entry(field, value, index=0, key="partitions"):
    def change(manifest, folder):
        manifest[key][index][field] = value
        return manifest
    return change


def top(field, value):
    def change(manifest, folder):
        manifest[field] = value
        return manifest
    return change


def without(field, index=None, key="partitions"):
    def change(manifest, folder):
        del (manifest if index is None else manifest[key][index])[field]
        return manifest
    return change


def outside(manifest, folder, key="partitions"):
    name = manifest[key][0]["file"]
    shutil.copy(os.path.join(folder, name), os.path.join(os.path.dirname(folder), "secret"))
    return name


def parent_name(manifest, folder, key="partitions"):
    outside(manifest, folder, key)
    manifest[key][0]["file"] = "../secret"
    return manifest


def absolute_name(manifest, folder, key="partitions"):
    outside(manifest, folder, key)
    manifest[key][0]["file"] = os.path.join(os.path.dirname(folder), "secret")
    return manifest


def symlink_out(manifest, folder, key="partitions"):
    name = outside(manifest, folder, key)
    os.remove(os.path.join(folder, name))
    os.symlink(os.path.join("..", "secret"), os.path.join(folder, name))
    return manifest


def listed_twice(manifest, folder, key="partitions"):
    manifest[key].append(dict(manifest[key][0]))
    return manifest


SYNAPSE_MANIFEST_CASES = [
    ("parent", parent_name, "plain file name"),
    ("absolute", absolute_name, "plain file name"),
    ("symlink out", symlink_out, "outside the folder"),
    ("twice", listed_twice, "listed twice"),
    ("dot", entry("file", "."), "plain file name"),
    ("dot dot", entry("file", ".."), "plain file name"),
    ("empty name", entry("file", ""), "plain file name"),
    ("sub folder", entry("file", "sub/part-00000.npz"), "plain file name"),
    ("nul", entry("file", "part\0.npz"), "plain file name"),
    ("number name", entry("file", 5), "plain file name"),
    ("the manifest", entry("file", "manifest.json"), "plain file name"),
    ("the lock", entry("file", ".orvela-engine.lock"), "plain file name"),
    ("not an object", lambda m, f: [m], "not a direct synapse manifest"),
    ("no rows", without("rows", 0), "rows"),
    ("rows text", entry("rows", "3"), "rows"),
    ("rows negative", entry("rows", -1), "rows"),
    ("rows bool", entry("rows", True), "rows"),
    ("rows huge", entry("rows", 2**70), "rows"),
    ("entry number", lambda m, f: {**m, "partitions": [5]}, "partitions"),
    ("partitions object", top("partitions", {"file": "part-00000.npz"}), "partitions"),
    ("no partitions", without("partitions"), "partitions"),
    ("window zero", top("context_window", 0), "context_window"),
    ("window huge", top("context_window", 2**70), "context_window"),
    ("window text", top("context_window", "2"), "context_window"),
    ("no tokens", without("tokens"), "tokens"),
]


@pytest.mark.parametrize("change, text", [c[1:] for c in SYNAPSE_MANIFEST_CASES],
                         ids=[c[0] for c in SYNAPSE_MANIFEST_CASES])
def test_malformed_synapse_manifests_are_refused(finished, tmp_path, change, text):
    folder = str(tmp_path / "copy")
    shutil.copytree(finished, folder)
    edit_manifest(folder, change)
    with pytest.raises(ValueError, match=text) as refused:
        read_direct_synapses(folder)
    assert str(refused.value).startswith(folder + os.sep)  # names the manifest or the file


def save_arrays(**arrays):
    def change(path):
        with open(path, "wb") as fh:
            np.savez(fh, **arrays)
    return change


def write_junk(path):
    with open(path, "wb") as fh:
        fh.write(b"junk")


def make_folder(path):
    os.remove(path)
    os.mkdir(path)


def make_fifo(path):
    os.remove(path)
    os.mkfifo(path)
    # A writer holding junk in the pipe: a reader that opened it would not block.
    fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
    os.write(fd, b"PK\3\4" + b"\0" * 60)
    return os.fdopen(fd, "rb")  # closed by the test


U = np.zeros(2, dtype=np.uint64)
PART_FILE_CASES = [
    ("junk", write_junk, "not a readable partition file"),
    ("no weight", save_arrays(delay=U, pre=U, post=U), "weight"),
    ("float64 weight", save_arrays(delay=U, pre=U, post=U, weight=np.zeros(2)), "float32"),
    ("signed pre", save_arrays(delay=U, pre=U.astype(np.int64), post=U,
                               weight=np.zeros(2, np.float32)), "uint64"),
    ("two dimensions", save_arrays(delay=U.reshape(1, 2), pre=U, post=U,
                                   weight=np.zeros(2, np.float32)), "one-dimensional"),
    ("rows differ", save_arrays(delay=U, pre=U, post=U, weight=np.zeros(2, np.float32)),
     "2 rows, the manifest says"),
    ("folder", make_folder, "not a regular file"),
    ("fifo", make_fifo, "not a regular file"),
]


@pytest.mark.parametrize("change, text", [c[1:] for c in PART_FILE_CASES],
                         ids=[c[0] for c in PART_FILE_CASES])
def test_malformed_partition_files_are_refused(finished, tmp_path, change, text):
    folder = str(tmp_path / "copy")
    shutil.copytree(finished, folder)
    path = os.path.join(folder, "part-00001.npz")
    held = change(path)  # a file to keep open during the read, or None
    try:
        with pytest.raises(ValueError, match=text) as refused:
            read_direct_synapses(folder)
    finally:
        if held is not None:
            held.close()
    assert path in str(refused.value)


def test_rows_held_twice_and_links_inside_the_folder(finished, tmp_path):
    folder = tmp_path / "copy"
    shutil.copytree(finished, folder)
    expected = read_direct_synapses(folder, as_dicts=True)
    # A link to a file inside the folder is the file itself.
    os.rename(folder / "part-00000.npz", folder / "kept.npz")
    os.symlink("kept.npz", folder / "part-00000.npz")
    assert read_direct_synapses(folder, as_dicts=True) == expected

    def copy_listed(manifest, f):
        shutil.copy(os.path.join(f, "kept.npz"), os.path.join(f, "copy.npz"))
        manifest["partitions"].append({"file": "copy.npz",
                                       "rows": manifest["partitions"][0]["rows"]})
        return manifest

    edit_manifest(str(folder), copy_listed)
    with pytest.raises(ValueError, match=r"manifest.json: synapse .* more than once"):
        read_direct_synapses(folder)


def test_a_result_replaced_while_read_is_refused(full_cluster, tmp_path):
    a = corpus_of(tmp_path, "a.npy", A_TOKENS)
    b = corpus_of(tmp_path, "b.npy", B_TOKENS)
    out = tmp_path / "out"
    direct_synapses_distributed(a, 2, full_cluster, out, partitions=3)
    reading = iter_partitions(out)
    next(reading)
    direct_synapses_distributed(b, 2, full_cluster, out, partitions=3, overwrite=True)
    with pytest.raises(ValueError, match="replaced while it was read"):
        list(reading)
    assert read_direct_synapses(out, as_dicts=True) == build_direct_synapses(B_TOKENS, 2)


@pytest.fixture(scope="module")
def saved_memory(client, tmp_path_factory):
    """A checkpoint of ten memories in three shards, with the single memory's answers."""
    sharded, single, _ = filled(client, 10, 4, seed=12)
    folder = tmp_path_factory.mktemp("memory") / "ckpt"
    sharded.checkpoint(folder)
    sharded.clear()
    return str(folder), single


def log_shard(manifest, folder):
    """A shard in the insertion-log format of builds without checkpoint records."""
    name = manifest["shards"][0]["file"]
    ids = np.arange(manifest["shards"][0]["count"], dtype=np.uint64)
    with open(os.path.join(folder, name), "wb") as fh:
        np.savez(fh, format=np.array("orvela-sdr-memory-log"), threshold=np.float32(0.2), ids=ids,
                 offsets=np.zeros(len(ids) + 1, dtype=np.int64), positions=U[:0])
    return manifest


def other_class(manifest, folder):
    import orvela_engine

    from orvela_engine import LIFNetwork
    orvela_engine.save(LIFNetwork(0.5, 1.0), os.path.join(folder, manifest["shards"][0]["file"]))
    return manifest


def shard_case(change):
    return lambda m, f: change(m, f, key="shards")


MEMORY_MANIFEST_CASES = [
    ("parent", shard_case(parent_name), "plain file name"),
    ("absolute", shard_case(absolute_name), "plain file name"),
    ("symlink out", shard_case(symlink_out), "outside the folder"),
    ("twice", shard_case(listed_twice), "listed twice"),
    ("dot dot", entry("file", "..", key="shards"), "plain file name"),
    ("sub folder", entry("file", "a/b.bin", key="shards"), "plain file name"),
    ("number name", entry("file", 7, key="shards"), "plain file name"),
    ("no count", without("count", 0, key="shards"), "count"),
    ("count text", entry("count", "4", key="shards"), "count"),
    ("count negative", entry("count", -4, key="shards"), "count"),
    ("shards object", top("shards", {}), "shards"),
    ("threshold huge", top("threshold_bits", 2**40), "threshold_bits"),
    ("threshold negative", top("threshold_bits", -1), "threshold_bits"),
    ("threshold text", top("threshold_bits", "0.2"), "threshold_bits"),
    ("threshold differs", top("threshold_bits", int(np.float32(0.5).view(np.uint32))),
     "threshold"),
    ("capacity zero", top("shard_capacity", 0), "shard_capacity"),
    ("capacity text", top("shard_capacity", "4"), "shard_capacity"),
    ("not an object", lambda m, f: [m], "not a sharded memory checkpoint"),
    ("insertion log", log_shard, "not a ScalableSDRMemory checkpoint record"),
    ("other class", other_class, "LIFNetwork"),
]


@pytest.mark.parametrize("change, text", [c[1:] for c in MEMORY_MANIFEST_CASES],
                         ids=[c[0] for c in MEMORY_MANIFEST_CASES])
def test_malformed_checkpoints_are_refused(full_cluster, saved_memory, tmp_path, change, text):
    folder = str(tmp_path / "copy")
    shutil.copytree(saved_memory[0], folder)
    edit_manifest(folder, change)
    with pytest.raises(ValueError, match=text) as refused:
        ShardedSDRMemory.restore(full_cluster, folder)
    assert str(refused.value).startswith(folder + os.sep)


def test_an_unedited_checkpoint_copy_restores(full_cluster, saved_memory, tmp_path):
    folder = str(tmp_path / "copy")
    shutil.copytree(saved_memory[0], folder)
    restored = ShardedSDRMemory.restore(full_cluster, folder)
    assert restored.search([1, 2, 3], 20) == saved_memory[1].search([1, 2, 3], 20)
    restored.clear()


# ---------------------------------------------------------------- command line errors

@pytest.fixture
def no_cluster(monkeypatch):
    """Fails the test if the command line starts a cluster or connects a client."""
    def refuse(*args, **kwargs):
        raise AssertionError("a cluster was started before the arguments were checked")

    monkeypatch.setattr(distributed, "LocalCluster", refuse)
    monkeypatch.setattr(distributed, "Client", refuse)


def test_command_line_refuses_bad_arguments_before_a_cluster(no_cluster, tmp_path, capsys):
    from orvela_engine.distributed.__main__ import main

    corpus = corpus_of(tmp_path, "a.npy", A_TOKENS)
    a_file = tmp_path / "a-file"
    a_file.write_text("x")
    (tmp_path / "done").mkdir()
    (tmp_path / "done" / "manifest.json").write_text(json.dumps(
        {"format": "orvela-direct-synapses", "version": 1, "context_window": 1, "tokens": 0,
         "partitions": []}))
    out = str(tmp_path / "out")
    busy = tmp_path / "busy"
    busy.mkdir()
    held = FolderLock(str(busy), "a test holding the folder")
    cases = [
        (["--workers", "0", "--out", out], "--workers must be at least 1"),
        (["--workers", "-1", "--out", out], "--workers must be at least 1"),
        (["--shard-tokens", "0", "--out", out], "--shard-tokens must be at least 1"),
        (["--partitions", "0", "--out", out], "--partitions must be at least 1"),
        (["--window", "0", "--out", out], "--window must be at least 1"),
        (["--out", str(busy)], "in use by another job"),
        (["--connect-timeout", "0", "--out", out], "--connect-timeout must be positive"),
        (["--out", str(a_file)], "not a folder"),
        (["--out", str(tmp_path / "done")], "already holds direct synapses"),
    ]
    for extra, text in cases:
        with pytest.raises(SystemExit) as stopped:
            main([corpus, "--window", "2", *extra])
        assert stopped.value.code == 2
        err = capsys.readouterr().err
        assert err.startswith("error: ") and text in err, (extra, err)
    held.release()
    assert not os.path.exists(out)


def test_command_line_reports_an_unreachable_scheduler(tmp_path):
    corpus = corpus_of(tmp_path, "a.npy", A_TOKENS)
    # Bound but not listening: connecting is refused, and nobody else can take the port.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        address = f"tcp://127.0.0.1:{taken.getsockname()[1]}"
        run = subprocess.run([sys.executable, "-m", "orvela_engine.distributed", corpus,
                              "--window", "2", "--out", str(tmp_path / "out"),
                              "--scheduler", address, "--connect-timeout", "1"],
                             capture_output=True, text=True, timeout=120)
    assert run.returncode == 2, run.stderr
    assert run.stderr.startswith("error: ") and address in run.stderr
    assert "Traceback" not in run.stderr
    assert not [n for n in os.listdir(tmp_path / "out") if n.startswith(".")]
