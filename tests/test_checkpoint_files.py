"""Checkpoint records and files: the committed records of the first format
version, hostile records, atomic saves and the errors of load."""

from __future__ import annotations

import errno
import io
import json
import os
import pathlib
import re
import resource
import socket
import stat
import struct
import subprocess
import sys

import pytest

import orvela_engine as oe
import orvela_engine._checkpoint as checkpoint
from checkpoint_records import MAGIC, TAGS, f32, jsonable, parse, reseal, row, seal, split, u32, u64
from orvela_engine import orvela_native_core as core

DATA = pathlib.Path(__file__).resolve().parent / "data" / "checkpoints"
CLASSES = list(TAGS)


# ---------------------------------------------------------------- committed records


@pytest.mark.parametrize("name", CLASSES)
def test_committed_records_still_load_and_behave_as_recorded(name):
    obj = oe.load(DATA / f"{name}.ckpt")
    assert type(obj) is getattr(core, name)
    expected = json.loads((DATA / f"{name}.json").read_text())
    results = [jsonable(getattr(obj, method)(*args)) for method, *args in expected["calls"]]
    assert results == expected["results"]
    _, state = parse(oe.dumps(obj))
    if name == "SpikeEngine":
        state["potentials"] = sorted(state["potentials"])
    if name == "CausalSynapses":
        # Records are written with post tokens ascending (canonical); the
        # committed one keeps the order they were created in.
        state["tables"] = [sorted(table.items()) for table in state["tables"]]
        for table in expected["state"][1][1]:
            for _, posts in table:
                posts.sort()
    if name == "RewardModulatedSTDP":  # likewise posts ascending, live traces first
        for row in expected["state"][1][1]:
            row.sort(key=lambda entry: (entry[2] is None, entry[0]))
    assert jsonable(state) == expected["state"]


# ---------------------------------------------------------------- hostile records


def small_records():
    """A small record of every class, each with a little state."""
    engine = core.SpikeEngine()
    engine.set_weights([{1: 0.5}])
    engine.propagate([0], 0.9, 5)
    router = core.SpikeWTARouter(2, 2, 1)
    router.update_weights([0], [1], 0.5)
    layer = core.LIFNetwork(0.5, 1.0)
    layer.forward([4, 2])
    layer.forward([4])
    synapses = core.CausalSynapses(1)
    synapses.train_step([[1], [2]], 3, 0.5)
    memory = core.ScalableSDRMemory()
    memory.add_memory(7, [1, 2])
    memory.add_memory(8, [2])
    reward = core.RewardModulatedSTDP(2, 0.5)
    reward.update_trace([0], [3])
    reward.apply_reward(1.0, 0.5)
    return {type(o).__name__: oe.dumps(o) for o in (engine, router, layer, synapses, memory, reward)}


RECORDS = small_records()


def refused(data, pattern):
    with pytest.raises(oe.CheckpointError, match=pattern) as info:
        oe.loads(data)
    return str(info.value)


@pytest.mark.parametrize("name", CLASSES)
def test_every_truncation_is_refused(name):
    record = RECORDS[name]
    for n in range(len(record)):
        refused(record[:n], "truncated")


def expected_problem(offset):
    """What a damaged byte at `offset` makes the reader report."""
    if offset < 8:
        return "wrong magic number"
    if offset < 10:
        return "format version"
    if offset < 12:
        return "unknown class tag|checksum mismatch"  # or another class's tag
    if offset < 16:
        return "reserved header field"
    if offset < 24:
        return "truncated|unexpected bytes"
    return "checksum mismatch"


@pytest.mark.parametrize("name", CLASSES)
def test_every_damaged_byte_is_refused_and_named(name):
    record = RECORDS[name]
    for offset in range(len(record)):
        for mask in (0x01, 0x80, 0xFF):
            damaged = bytearray(record)
            damaged[offset] ^= mask
            refused(bytes(damaged), expected_problem(offset))


def body(name):
    return split(RECORDS[name])[1]


HUGE = 2**60

# (id, record, message): each record has a valid envelope and checksum unless
# the case is about the envelope.
HOSTILE = [
    ("empty", b"", "truncated"),
    ("zip file", b"PK\x03\x04" + bytes(40), "wrong magic number"),
    ("text", b"ORV checkpoint, honest" + bytes(20), "wrong magic number"),
    ("version 0", seal("LIFNetwork", body("LIFNetwork"), version=0), "invalid format version 0"),
    ("version 2", seal("LIFNetwork", body("LIFNetwork"), version=2),
     r"format version 2 is newer than this build reads \(up to 1\)"),
    ("version 65535", seal("LIFNetwork", body("LIFNetwork"), version=65535), "format version 65535 is newer"),
    ("class tag 0", seal(0, body("LIFNetwork")), "unknown class tag 0"),
    ("class tag 7", seal(7, body("LIFNetwork")), "unknown class tag 7"),
    ("reserved field", seal("LIFNetwork", body("LIFNetwork"), reserved=1), "reserved header field is not zero"),
    ("trailing bytes", RECORDS["LIFNetwork"] + b"\0", "1 unexpected bytes after the record"),
    ("unread body bytes", seal("LIFNetwork", body("LIFNetwork") + b"\0" * 3), "LIFNetwork: 3 unread bytes"),
    ("another class's body", seal("SpikeEngine", body("LIFNetwork")), "SpikeEngine: "),
    # counts that claim more than the data holds
    ("LIF 2^60 neurons", seal("LIFNetwork", f32(0.5) + f32(1.0) + u64(HUGE)),
     f"LIFNetwork: truncated: the neurons claims {HUGE} entries"),
    ("engine 2^60 rows", seal("SpikeEngine", f32(0.5) + u64(HUGE)), f"truncated: the weight table claims {HUGE}"),
    ("engine 2^32-1 row entries", seal("SpikeEngine", f32(0.5) + u64(1) + u32(2**32 - 1) + u64(0)),
     "truncated: a row claims 4294967295"),
    ("router 2^60 thresholds", seal("SpikeWTARouter", u64(2) + u64(1) + u64(HUGE)),
     f"truncated: the thresholds claims {HUGE}"),
    ("router 2^60 lines", seal("SpikeWTARouter", u64(2) + u64(1) + u64(0) + u64(HUGE)),
     f"truncated: the input lines claims {HUGE}"),
    ("causal 2^40 delays", seal("CausalSynapses", u64(2**40)), f"truncated: the delay tables claims {2**40 + 1}"),
    ("causal 2^60 pre tokens", seal("CausalSynapses", u64(0) + u64(HUGE)),
     f"truncated: a delay table claims {HUGE}"),
    ("memory 2^32-1 entries", seal("ScalableSDRMemory", f32(0.1) + u64(2**32 - 1)),
     "truncated: the entry identifiers claims 4294967295"),
    ("memory 2^60 bits", seal("ScalableSDRMemory", f32(0.1) + u64(0) + u64(HUGE)),
     f"truncated: the stored bits claims {HUGE}"),
    ("reward 2^40 rows", seal("RewardModulatedSTDP", u64(2**40) + f32(0.5)), f"truncated: the rows claims {2**40}"),
    ("body cut in a field", seal("SpikeEngine", f32(0.5)[:3]), "truncated: decay_rate is missing"),
    # parameters and values no instance can hold
    ("causal max_delay 2^64-1", seal("CausalSynapses", u64(2**64 - 1)),
     "max_delay 18446744073709551615 is out of range"),
    ("router num_experts 2^62", seal("SpikeWTARouter", u64(2**62) + u64(1) + u64(0) + u64(0)),
     "num_experts 4611686018427387904 is out of range"),
    ("reward input_dim 2^62", seal("RewardModulatedSTDP", u64(2**62) + f32(0.5)),
     "input_dim 4611686018427387904 is out of range"),
    ("memory 2^32 entries", seal("ScalableSDRMemory", f32(0.1) + u64(2**32)), "4294967296 entries are more than"),
    ("reward weight 7.0", seal("RewardModulatedSTDP", u64(1) + f32(0.5) + u32(1) + u32(0) + u64(3) + f32(7.0)),
     r"weight 7\.0+ of synapse 0 -> 3 is out of range"),
    ("reward weight -0.5", seal("RewardModulatedSTDP", u64(1) + f32(0.5) + u32(1) + u32(1) + u64(3) + f32(-0.5)
                                + f32(1.0)), "out of range"),
    ("reward no weight without a trace", seal("RewardModulatedSTDP", u64(1) + f32(0.5) + u32(1) + u32(0) + u64(3)
                                              + f32(-1.0)), "out of range"),
    ("reward dead trace", seal("RewardModulatedSTDP", u64(1) + f32(0.5) + u32(1) + u32(1) + u64(3) + f32(0.5)
                               + f32(0.001)), "below the pruning bound"),
    ("reward NaN trace is live", None, None),  # filled below: NaN traces are valid
    ("reward live > size", seal("RewardModulatedSTDP", u64(1) + f32(0.5) + u32(0) + u32(1)),
     "row 0 has more live traces than entries"),
    ("reward post twice", seal("RewardModulatedSTDP", u64(1) + f32(0.5) + u32(2) + u32(0) + u64(3) + u64(3)
                               + f32(0.5) + f32(0.5)), "synapse 0 -> 3 is stored twice"),
    # indices no instance could have stored
    ("LIF neuron twice", seal("LIFNetwork", f32(0.5) + f32(1.0) + u64(2) + u64(4) + u64(4) + f32(0) + f32(0)),
     "LIFNetwork: neuron 4 is stored twice"),
    ("engine target twice", seal("SpikeEngine", f32(0.5) + u64(1) + row([(2, 0.5), (2, 0.25)]) + u64(0)),
     "row 0 holds target 2 twice"),
    ("engine potential twice", seal("SpikeEngine", f32(0.5) + u64(0) + u64(2) + u64(9) + u64(9) + f32(0) + f32(0)),
     "neuron 9 has two potentials"),
    ("router dense expert twice", seal("SpikeWTARouter", u64(3) + u64(1) + u64(0) + u64(1)
                                       + row([(1, 0.5), (1, 0.25)])), "input line 0 holds an expert twice"),
    ("router sparse expert twice", seal("SpikeWTARouter", u64(100) + u64(1) + u64(0) + u64(1)
                                        + row([(90, 0.5), (90, 0.25)])), "input line 0 holds an expert twice"),
    ("causal pre twice", seal("CausalSynapses", u64(0) + u64(2) + u64(1) + row([]) + u64(1) + row([])),
     "pre token 1 appears twice at delay 0"),
    ("causal post twice", seal("CausalSynapses", u64(0) + u64(1) + u64(1) + row([(5, 0.5), (5, 0.5)])),
     "synapse 1 -> 5 appears twice at delay 0"),
    ("memory entry out of range", seal("ScalableSDRMemory", f32(0.1) + u64(1) + u64(7) + u64(1) + u64(3) + u32(1)
                                       + u32(1)), "bit 3 names entry 1 of 1"),
    ("memory entries out of order", seal("ScalableSDRMemory", f32(0.1) + u64(2) + u64(7) + u64(8) + u64(1) + u64(3)
                                         + u32(2) + u32(1) + u32(0)), "entries of bit 3 are not strictly ascending"),
    ("memory bit held by nothing", seal("ScalableSDRMemory", f32(0.1) + u64(1) + u64(7) + u64(1) + u64(3) + u32(0)
                                        + u32(0)), "bit 3 is held by no entry"),
    ("memory bit twice", seal("ScalableSDRMemory", f32(0.1) + u64(1) + u64(7) + u64(2) + u64(3) + u32(1) + u32(0)
                              + u64(3) + u32(1) + u32(0)), "bit 3 is stored twice"),
]
HOSTILE = [case for case in HOSTILE if case[1] is not None]


@pytest.mark.parametrize("data, message", [case[1:] for case in HOSTILE], ids=[case[0] for case in HOSTILE])
def test_hostile_record_is_refused_with_its_problem_named(data, message):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    text = refused(data, message)
    assert text.startswith("checkpoint: ")
    # Nothing was sized by a count the data did not prove (ru_maxrss is in KiB).
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 64 * 1024


def test_values_the_classes_can_hold_are_accepted():
    nan_trace = seal("RewardModulatedSTDP", u64(1) + f32(0.5) + u32(1) + u32(1) + u64(3) + f32(float("nan"))
                     + f32(float("nan")))
    reward = oe.loads(nan_trace)
    reward.update_trace([], [])
    assert parse(oe.dumps(reward)) == parse(nan_trace)  # a NaN trace stays live
    no_weight_yet = seal("RewardModulatedSTDP", u64(1) + f32(0.5) + u32(1) + u32(1) + u64(3) + f32(-1.0) + f32(0.5))
    reward = oe.loads(no_weight_yet)
    reward.apply_reward(1.0, 1.0)  # the weight is created at 0.1 and raised by 1 * 0.5
    assert parse(oe.dumps(reward))[1]["rows"][0] == [(3, struct.unpack("<I", f32(0.6))[0],
                                                      struct.unpack("<I", f32(0.5))[0])]
    router = oe.loads(seal("SpikeWTARouter", u64(2) + u64(5) + u64(0) + u64(1) + row([(1, 0.5), (99, 2.0)])))
    with pytest.raises(oe.InternalError, match="index out of bounds: the len is 0 but the index is 0"):
        router.route([0], False)  # fewer thresholds than experts, as after set_thresholds([])
    assert router.get_weights() == [{1: 0.5, 99: 2.0}]


def test_a_corrupted_record_in_a_pickle_is_a_checkpoint_error():
    import pickle

    data = bytearray(pickle.dumps(core.LIFNetwork(0.5, 1.0)))
    at = data.find(MAGIC)
    data[at + 30] ^= 0xFF  # inside the record's body
    with pytest.raises(oe.CheckpointError, match="checksum mismatch"):
        pickle.loads(bytes(data))


def test_a_record_resealed_after_damage_is_still_checked():
    record = bytearray(RECORDS["ScalableSDRMemory"])
    record[-5] = 0xFF  # the last posting now names entry 255+
    refused(reseal(bytes(record)), "names entry|ascending")


# ---------------------------------------------------------------- files


@pytest.fixture
def layer():
    layer = core.LIFNetwork(0.5, 1.0)
    layer.forward([1, 2, 2])
    return layer


def test_save_and_load_take_str_and_path_like(tmp_path, layer):
    for target in (str(tmp_path / "a.ckpt"), tmp_path / "b.ckpt"):
        oe.save(layer, target)
        assert pathlib.Path(target).read_bytes() == oe.dumps(layer)
        assert parse(oe.dumps(oe.load(target))) == parse(oe.dumps(layer))
    oe.save(core.SpikeEngine(), tmp_path / "a.ckpt")  # replaces the file
    assert type(oe.load(str(tmp_path / "a.ckpt"))) is core.SpikeEngine
    assert sorted(os.listdir(tmp_path)) == ["a.ckpt", "b.ckpt"]


class DiskFull(OSError):
    pass


@pytest.mark.parametrize("failure", [DiskFull(errno.ENOSPC, "No space left on device"), KeyboardInterrupt()],
                         ids=["disk full", "interrupt"])
def test_a_save_that_fails_half_way_leaves_the_old_file(tmp_path, layer, monkeypatch, failure):
    target = tmp_path / "model.ckpt"
    oe.save(core.LIFNetwork(0.25, 2.0), target)
    old = target.read_bytes()
    real_write = os.write

    def write_half_then_fail(fd, data):
        real_write(fd, bytes(data[: len(data) // 2]))
        raise failure

    monkeypatch.setattr(checkpoint, "_write", write_half_then_fail)
    with pytest.raises(type(failure)):
        oe.save(layer, target)
    assert target.read_bytes() == old
    assert os.listdir(tmp_path) == ["model.ckpt"]  # no temporary file left


def test_a_save_that_cannot_start_changes_nothing(tmp_path):
    with pytest.raises(TypeError):
        oe.save(object(), tmp_path / "x.ckpt")
    with pytest.raises(FileNotFoundError):
        oe.save(core.LIFNetwork(0.5, 1.0), tmp_path / "missing" / "x.ckpt")
    assert os.listdir(tmp_path) == []


def test_load_raises_the_usual_os_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        oe.load(tmp_path / "missing.ckpt")
    with pytest.raises(IsADirectoryError):
        oe.load(tmp_path)
    (tmp_path / "notes.txt").write_text("not a checkpoint at all, but long enough")
    with pytest.raises(oe.CheckpointError, match="wrong magic number"):
        oe.load(tmp_path / "notes.txt")
    with pytest.raises(NotADirectoryError):
        oe.load(tmp_path / "notes.txt" / "model.ckpt")


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_load_of_an_unreadable_file(tmp_path, layer):
    target = tmp_path / "locked.ckpt"
    oe.save(layer, target)
    target.chmod(0)
    with pytest.raises(PermissionError):
        oe.load(target)


# ---------------------------------------------------------------- what save replaces


def temporaries(folder):
    return [name for name in os.listdir(folder) if name.endswith(".tmp")]


def make_special(folder, kind):
    """Something at folder/kind that is not a regular file; returns its path and a test of its kind."""
    path = folder / kind.replace("/", "-")
    if kind == "directory":
        path.mkdir()
        return path, stat.S_ISDIR
    if kind in ("fifo", "symlink to a fifo"):
        fifo = folder / "the-fifo"
        os.mkfifo(fifo)
        if kind == "fifo":
            return path.parent / "the-fifo", stat.S_ISFIFO
        path.symlink_to(fifo)
        return path, stat.S_ISFIFO
    if kind == "socket":
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(str(path))
        listener.close()
        return path, stat.S_ISSOCK
    if kind == "device":
        try:
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # a node like /dev/null
        except PermissionError:
            pytest.skip("creating a device node needs privileges")
        return path, stat.S_ISCHR
    if kind == "symlink to /dev/null":
        path.symlink_to("/dev/null")
        return path, stat.S_ISCHR
    raise AssertionError(kind)


@pytest.mark.parametrize("kind, error, message", [
    ("directory", IsADirectoryError, "Is a directory"),
    ("fifo", FileExistsError, "is a FIFO; only a regular file is replaced"),
    ("symlink to a fifo", FileExistsError, "is a FIFO"),
    ("socket", FileExistsError, "is a socket"),
    ("device", FileExistsError, "is a character device"),
    ("symlink to /dev/null", FileExistsError, "is a character device"),
])
def test_save_refuses_to_replace_what_is_not_a_regular_file(tmp_path, layer, kind, error, message):
    path, is_kind = make_special(tmp_path, kind)
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(error, match=message) as info:
        oe.save(layer, path)
    assert info.value.filename == str(path)  # the target, not a temporary file
    assert is_kind(os.stat(path).st_mode)
    assert sorted(os.listdir(tmp_path)) == before
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)


@pytest.fixture
def old_layer():
    return core.LIFNetwork(0.25, 2.0)


def test_save_writes_through_symlinks_to_the_file_they_name(tmp_path, layer, old_layer):
    (tmp_path / "runs").mkdir()
    real = tmp_path / "runs" / "model.ckpt"
    oe.save(old_layer, real)
    (tmp_path / "latest.ckpt").symlink_to("runs/model.ckpt")  # relative
    (tmp_path / "current.ckpt").symlink_to(tmp_path / "latest.ckpt")  # a chain of two
    for link in ("latest.ckpt", "current.ckpt"):
        oe.save(old_layer, real)
        oe.save(layer, tmp_path / link)
        assert (tmp_path / link).is_symlink()
        assert real.read_bytes() == oe.dumps(layer)
    assert sorted(os.listdir(tmp_path)) == ["current.ckpt", "latest.ckpt", "runs"]
    assert os.listdir(tmp_path / "runs") == ["model.ckpt"]
    # A symlink to nothing: save creates files only at the path it is given.
    (tmp_path / "dangling.ckpt").symlink_to("runs/missing.ckpt")
    with pytest.raises(FileNotFoundError, match="symlink to a missing file") as info:
        oe.save(layer, tmp_path / "dangling.ckpt")
    assert info.value.filename == str(tmp_path / "dangling.ckpt")
    assert os.listdir(tmp_path / "runs") == ["model.ckpt"]


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o444, 0o755])
def test_a_replaced_file_keeps_its_permissions(tmp_path, layer, old_layer, mode):
    target = tmp_path / "model.ckpt"
    oe.save(old_layer, target)
    target.chmod(mode)
    oe.save(layer, target)
    assert stat.S_IMODE(target.stat().st_mode) == mode
    assert target.read_bytes() == oe.dumps(layer)


def test_a_new_file_gets_the_usual_permissions(tmp_path, layer):
    umask = os.umask(0o027)
    try:
        oe.save(layer, tmp_path / "new.ckpt")
    finally:
        os.umask(umask)
    assert stat.S_IMODE((tmp_path / "new.ckpt").stat().st_mode) == 0o640


def test_a_hard_link_keeps_the_old_record(tmp_path, layer, old_layer):
    # The replace is atomic, so the path gets a new file; other names of the
    # old file keep the old record (as a snapshot made by hard links should).
    target = tmp_path / "model.ckpt"
    oe.save(old_layer, target)
    os.link(target, tmp_path / "snapshot.ckpt")
    oe.save(layer, target)
    assert target.read_bytes() == oe.dumps(layer)
    assert (tmp_path / "snapshot.ckpt").read_bytes() == oe.dumps(old_layer)


@pytest.mark.parametrize("length", [240, 255])
def test_long_file_names_and_bytes_paths_save_and_load(tmp_path, layer, length):
    name = "m" * (length - len(".ckpt")) + ".ckpt"
    for target in (tmp_path / name, os.fsencode(tmp_path / "b.ckpt")):
        oe.save(layer, target)
        assert parse(oe.dumps(oe.load(target))) == parse(oe.dumps(layer))
        oe.save(layer, target)  # replaces it
    assert sorted(os.listdir(tmp_path)) == sorted(["b.ckpt", name])


def test_save_errors_name_the_target(tmp_path, layer, monkeypatch):
    missing = tmp_path / "missing" / "x.ckpt"
    with pytest.raises(FileNotFoundError) as info:
        oe.save(layer, missing)
    assert info.value.filename == str(missing) and ".tmp" not in str(info.value)
    target = tmp_path / "model.ckpt"

    def fail(*args):
        raise OSError(errno.EIO, "Input/output error")

    for seam in ("fsync", "replace", "fchmod"):
        oe.save(layer, target)
        with monkeypatch.context() as patch:
            patch.setattr(checkpoint.os, seam, fail)
            with pytest.raises(OSError, match="Input/output error") as info:
                oe.save(layer, target)
        assert info.value.filename == str(target) and info.value.filename2 is None, seam
        assert temporaries(tmp_path) == [], seam


# ---------------------------------------------------------------- what load reads

LOAD_IN_A_CHILD = """
import sys
from hostile_harness import limit_address_space, sanitizer_loaded
if not sanitizer_loaded():
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
import orvela_engine as oe
try:
    oe.load(sys.argv[1])
except BaseException as exc:
    print(type(exc).__name__, exc)
"""


@pytest.mark.parametrize("kind, expected", [
    ("fifo", "CheckpointError checkpoint: {} is a FIFO, not a regular file"),
    ("symlink to a fifo", "CheckpointError checkpoint: {} is a FIFO, not a regular file"),
    ("socket", "CheckpointError checkpoint: {} is a socket, not a regular file"),
    ("/dev/zero", "CheckpointError checkpoint: {} is a character device, not a regular file"),
    ("4 GiB file", "CheckpointError checkpoint: {} unexpected bytes after the record"),
])
def test_load_refuses_at_once_what_it_would_read_without_end(tmp_path, layer, kind, expected):
    # In a child with a timeout and a capped address space: reading any of
    # these whole blocks forever or runs out of memory.
    if kind == "/dev/zero":
        path = "/dev/zero"
    elif kind == "4 GiB file":
        path = tmp_path / "huge.ckpt"
        with open(path, "wb") as f:
            f.write(oe.dumps(layer))
            f.truncate(4 << 30)  # sparse: takes no disk space
        expected = expected.replace("{}", str((4 << 30) - len(oe.dumps(layer))))
    else:
        path, _ = make_special(tmp_path, kind)
    tests = pathlib.Path(__file__).resolve().parent
    result = subprocess.run([sys.executable, "-c", LOAD_IN_A_CHILD, str(path)], cwd=tests,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == expected.format(path)


def test_load_reads_no_more_than_the_header_announces(tmp_path, layer, monkeypatch):
    record = oe.dumps(layer)
    target = tmp_path / "model.ckpt"
    target.write_bytes(record + bytes(1 << 20))
    asked = []
    real_readinto = io.FileIO.readinto

    class Counting(io.FileIO):
        def readinto(self, buffer):
            asked.append(len(buffer))
            return real_readinto(self, buffer)

    monkeypatch.setattr(checkpoint.io, "FileIO", Counting)
    with pytest.raises(oe.CheckpointError, match=f"{1 << 20} unexpected bytes after the record"):
        oe.load(target)
    assert sum(asked) <= 24  # the header only


def load_message(path):
    with pytest.raises(oe.CheckpointError) as info:
        oe.load(path)
    return str(info.value)


def loads_message(data):
    with pytest.raises(oe.CheckpointError) as info:
        oe.loads(data)
    return str(info.value)


def test_load_names_the_problem_loads_names(tmp_path):
    # Every cut and every damaged header byte of a record, and bytes added:
    # the file gives the verdict the bytes give, in the reader's order.
    record = RECORDS["LIFNetwork"]
    cases = [record[:n] for n in range(len(record))]
    cases += [record + b"\0" * n for n in (1, 5, 100)]
    for offset in range(24):
        damaged = bytearray(record)
        damaged[offset] ^= 0xFF
        cases += [bytes(damaged), bytes(damaged) + b"\0\0", bytes(damaged[:-3])]
    target = tmp_path / "model.ckpt"
    for data in cases:
        target.write_bytes(data)
        assert load_message(target) == loads_message(data), data


# ---------------------------------------------------------------- the expected class


@pytest.mark.parametrize("name", CLASSES)
def test_load_and_loads_with_the_expected_class(tmp_path, name):
    record = RECORDS[name]
    cls = getattr(core, name)
    other = core.CausalSynapses if cls is not core.CausalSynapses else core.LIFNetwork
    target = tmp_path / "x.ckpt"
    target.write_bytes(record)
    assert type(oe.loads(record, cls)) is cls
    assert type(oe.load(target, cls)) is cls
    message = f"checkpoint: the record holds a {name}, not a {other.__name__}"
    with pytest.raises(oe.CheckpointError, match=message):
        oe.loads(record, other)
    with pytest.raises(oe.CheckpointError, match=message):
        oe.load(target, other)
    for wrong in (int, "CausalSynapses", object()):
        with pytest.raises(TypeError, match="cls must be None or one of the six checkpoint classes"):
            oe.loads(record, wrong)


TYPED_USE = """
import orvela_engine as oe

causal = oe.CausalSynapses(4)
oe.save(causal, "causal.ckpt")
causal = oe.load("causal.ckpt", oe.CausalSynapses)
causal = oe.loads(oe.dumps(causal), oe.CausalSynapses)
layer: oe.LIFNetwork = oe.load(b"layer.ckpt", cls=oe.LIFNetwork)
anything = oe.load("causal.ckpt")
if isinstance(anything, oe.CausalSynapses):
    causal = anything
"""

TYPE_ERRORS = [
    ('causal = oe.load("causal.ckpt")', "Incompatible types in assignment"),
    ('causal = oe.load("causal.ckpt", oe.LIFNetwork)', "Incompatible types in assignment"),
    ('oe.load("causal.ckpt", int)', "No overload variant|cannot be \"int\""),
    ('oe.dumps(object())', "incompatible type"),
]


def test_the_expected_class_types_the_result_under_strict_mypy(tmp_path):
    pytest.importorskip("mypy")
    code = TYPED_USE + "".join(line + "\n" for line, _ in TYPE_ERRORS)
    (tmp_path / "use.py").write_text(code)
    env = dict(os.environ)
    root = pathlib.Path(oe.__file__).resolve().parent.parent
    if root.name == "src":  # an editable install: mypy does not follow its import hook
        env["MYPYPATH"] = str(root)
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "use.py"],
                            cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    first_error_line = TYPED_USE.count("\n") + 1
    errors = {}
    for line in result.stdout.splitlines():
        if line.startswith("use.py:") and ": error: " in line:
            errors.setdefault(int(line.split(":")[1]), []).append(line)
    assert all(number >= first_error_line for number in errors), result.stdout
    for offset, (_, message) in enumerate(TYPE_ERRORS):
        assert any(re.search(message, text) for text in errors.get(first_error_line + offset, [])), result.stdout


# ---------------------------------------------------------------- memory


def test_repeated_checkpoints_do_not_grow_the_process():
    import ctypes
    import gc

    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        pytest.skip("needs glibc's mallinfo2")

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                     "fordblks", "keepcost")]

    mallinfo2.restype = MallInfo2

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    engine = core.SpikeEngine()
    engine.set_weights([{t: 0.5 for t in range(r, r + 40)} for r in range(20)])
    engine.propagate(list(range(20)), 1.0, 3)
    good = oe.dumps(engine)
    # Rows that decode, then a neuron given two potentials: fails after allocating.
    rows = b"".join(row([(t, 0.5) for t in range(40)]) for _ in range(20))
    late_failure = seal("SpikeEngine", f32(0.5) + u64(20) + rows + u64(2) + u64(9) + u64(9) + f32(0) + f32(0))

    def once():
        oe.loads(good)
        oe.dumps(engine)
        with pytest.raises(oe.CheckpointError):
            oe.loads(late_failure)
        with pytest.raises(oe.CheckpointError):
            oe.loads(good[:-1])

    for _ in range(40):
        once()
    gc.collect()
    before = in_use()
    for _ in range(400):
        once()
    gc.collect()
    assert in_use() - before < 16 * 1024
