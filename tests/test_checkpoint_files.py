"""Checkpoint records and files: the committed records of the first format
version, hostile records, atomic saves and the errors of load."""

from __future__ import annotations

import errno
import json
import os
import pathlib
import resource
import struct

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
