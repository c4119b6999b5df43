"""Checkpoints: a copy made at any point (dumps/loads, pickle, copy,
deepcopy) continues bit for bit, state reads take shared access, and files
are replaced atomically."""

from __future__ import annotations

import copy
import io
import math
import pickle
import re
import struct

import numpy as np

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import orvela_engine as oe
from orvela_engine import arrays
from checkpoint_records import f32, parse, row, seal, u32, u64
from conftest import Index
from orvela_engine import orvela_native_core as core

# ---------------------------------------------------------------- values


def norm(value):
    """A result in a form compared to the bit: floats by their 64-bit
    pattern (so NaN equals NaN), dicts as sorted items."""
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    if isinstance(value, dict):
        return ("dict", sorted((k, norm(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [norm(v) for v in value])
    return value


def state_of(obj):
    return parse(oe.dumps(obj))


FLOATS = st.one_of(
    st.sampled_from([0.0, -0.0, 0.01, 0.011, 0.05, 0.1, 0.2, 0.5, 0.9, 0.95, 1.0, 1.5, 2.0, 2.95, 3.0, 5.0,
                     -0.5, -1.0, math.inf, -math.inf, math.nan]),
    st.floats(width=32, allow_nan=True),
)
RATES = st.one_of(st.sampled_from([0.0, 0.1, 0.2, 0.5, 0.9, 1.0, 1.5, -0.2, math.nan]), st.floats(-2, 2, width=32))
SMALL = st.integers(0, 12)
INDICES = st.one_of(SMALL, SMALL, SMALL, st.sampled_from([2**16, 2**32 + 1, 2**64 - 1]))
SPIKES = st.lists(INDICES, max_size=8)
HISTORY = st.lists(st.lists(SMALL, max_size=5), max_size=4)
ROWS = st.lists(st.dictionaries(INDICES, FLOATS, max_size=5), max_size=5)


# ---------------------------------------------------------------- classes
#
# Each class: how to build one, a strategy of calls, and how a call's result
# is compared. Orders the classes leave unspecified are compared as sets:
# neurons first reached through the same weight row in one propagate (their
# tie order follows that row's hash order), missed tokens, and fan-in sums,
# whose addition order follows a delay table's hash order (a copy's tables
# iterate differently, exactly as in another process).


def call(obj, op):
    name, *args = op
    return getattr(obj, name)(*args)


def spike_engine_call(obj, op):
    result = call(obj, op)
    return sorted(result) if op[0] == "propagate" else norm(result)


def causal_call(obj, op):
    result = call(obj, op)
    if op[0] == "predict_and_learn":
        missed, rate = result
        return sorted(missed), norm(rate)
    if op[0] == "get_token_fan_in":
        return {k: v if math.isfinite(v) else repr(v) for k, v in result.items()}  # compared approximately
    return norm(result)


def router_call(obj, op):
    try:
        return norm(call(obj, op))
    except oe.InternalError as exc:  # route with fewer thresholds than experts
        return ("raised", str(exc))


def plain_call(obj, op):
    return norm(call(obj, op))


CLASSES = {
    "LIFNetwork": (
        st.builds(core.LIFNetwork, FLOATS, FLOATS),
        st.one_of(st.tuples(st.just("forward"), SPIKES), st.just(("reset",))),
        plain_call,
    ),
    "SpikeEngine": (
        st.builds(core.SpikeEngine, RATES),
        st.one_of(
            st.tuples(st.just("set_weights"), ROWS),
            st.tuples(st.just("propagate"), SPIKES, FLOATS, st.sampled_from([0, 10**9])),
            st.tuples(st.just("propagate"), SPIKES, FLOATS, st.sampled_from([0, 10**9])),
            st.tuples(st.just("apply_stdp"), SPIKES, SPIKES, RATES),
            st.tuples(st.just("normalize_weights"), FLOATS),
            st.just(("reset_potentials",)),
            st.just(("get_weights",)),
        ),
        spike_engine_call,
    ),
    "SpikeWTARouter": (
        st.builds(core.SpikeWTARouter, st.integers(0, 5), st.sampled_from([0, 1, 3, 6, 70]), st.integers(0, 4)),
        st.one_of(
            st.tuples(st.just("route"), SPIKES, st.booleans()),
            st.tuples(st.just("route"), SPIKES, st.booleans()),
            st.tuples(st.just("update_weights"), SPIKES, st.lists(st.integers(0, 80), max_size=3), RATES),
            st.tuples(st.just("decay_weights"), RATES),
            st.tuples(st.just("set_weights"), ROWS),
            st.tuples(st.just("set_thresholds"), st.lists(FLOATS, max_size=8)),
            st.just(("get_weights",)),
            st.just(("get_thresholds",)),
        ),
        router_call,
    ),
    "CausalSynapses": (
        st.builds(core.CausalSynapses, st.integers(0, 14)),
        st.one_of(
            st.tuples(st.just("train_step"), HISTORY, SMALL, RATES),
            st.tuples(st.just("train_step"), HISTORY, SMALL, RATES),
            st.tuples(st.just("calculate_potentials"), HISTORY),
            st.tuples(st.just("predict_and_learn"), HISTORY, st.lists(SMALL, max_size=5), RATES, FLOATS),
            st.just(("get_token_fan_in",)),
        ),
        causal_call,
    ),
    "ScalableSDRMemory": (
        st.builds(core.ScalableSDRMemory, st.sampled_from([0.0, 0.1, 0.5, 1.0, -1.0, math.nan])),
        st.one_of(
            st.tuples(st.just("add_memory"), st.integers(0, 5), SPIKES),
            st.tuples(st.just("add_memory"), st.integers(0, 5), SPIKES),
            st.tuples(st.just("search"), SPIKES, st.integers(0, 6)),
            st.just(("clear",)),
            st.just(("memory_count",)),
        ),
        plain_call,
    ),
    "RewardModulatedSTDP": (
        st.builds(core.RewardModulatedSTDP, st.integers(0, 6), st.sampled_from([0.0, 0.5, 0.9, 1.0, 1.2, -0.5])),
        st.one_of(
            st.tuples(st.just("update_trace"), SPIKES, SPIKES),
            st.tuples(st.just("update_trace"), SPIKES, SPIKES),
            st.tuples(st.just("apply_reward"), FLOATS, RATES),
        ),
        plain_call,
    ),
}

def through_npz(obj):
    buffer = io.BytesIO()
    np.savez(buffer, **arrays.state_dict(obj))
    buffer.seek(0)
    with np.load(buffer) as state:  # an NpzFile: a mapping read lazily
        return arrays.from_state_dict(type(obj), state)


COPIES = {
    "dumps": lambda obj: oe.loads(oe.dumps(obj)),
    "state_dict": lambda obj: arrays.from_state_dict(type(obj), arrays.state_dict(obj)),
    "npz": through_npz,
    "pickle": lambda obj: pickle.loads(pickle.dumps(obj, pickle.HIGHEST_PROTOCOL)),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


def same_fan_in(a, b):
    assert a.keys() == b.keys()
    for key, x in a.items():
        y = b[key]
        assert x == y if isinstance(x, str) else math.isclose(x, y, rel_tol=1e-5, abs_tol=1e-30), (key, x, y)


def same_state(name, original, restored):
    if name == "SpikeEngine":
        # Neurons reached after the copy for the first time may come into
        # being in another order (a row's hash order); their values may not.
        original = dict(original, potentials=dict(original["potentials"]))
        restored = dict(restored, potentials=dict(restored["potentials"]))
    assert original == restored


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("name", CLASSES)
@settings(max_examples=60, deadline=None)
@given(data=st.data())
def test_a_copy_continues_bit_for_bit(name, how, data):
    build, ops, run = CLASSES[name]
    original = data.draw(build, label="instance")
    calls = data.draw(st.lists(ops, max_size=25), label="calls")
    at = data.draw(st.integers(0, len(calls)), label="checkpoint after")
    for op in calls[:at]:
        run(original, op)
    restored = COPIES[how](original)
    assert type(restored) is type(original) and restored is not original
    assert state_of(restored) == state_of(original)  # every order the instance keeps, too
    for op in calls[at:]:
        expected, got = run(original, op), run(restored, op)
        if op[0] == "get_token_fan_in":
            same_fan_in(expected, got)
        else:
            assert got == expected, op
    same_state(name, state_of(original)[1], state_of(restored)[1])


# ---------------------------------------------------------------- orders kept


def test_equal_potentials_fire_in_the_order_the_neurons_came_into_being():
    engine = core.SpikeEngine(1.0)
    engine.set_weights([{t: 0.0} for t in range(40)])
    engine.propagate(list(range(39, -1, -1)), 1.0, 0)  # 40 neurons at 0.0, created 39 first
    copy_ = oe.loads(oe.dumps(engine))
    for _ in range(3):
        assert copy_.propagate([], 0.0, 5) == engine.propagate([], 0.0, 5) == [39, 38, 37, 36, 35]

    layer = core.LIFNetwork(2.0, 1.0)
    layer.forward([9, 4, 7, 1])  # potentials 1.0, fired and reset in input order
    layer.forward([9, 4, 7, 1])
    restored = pickle.loads(pickle.dumps(layer))
    for step in ([], [3], [], [4, 4]):
        assert restored.forward(step) == layer.forward(step)


def test_search_ties_keep_insertion_order_after_a_copy():
    memory = core.ScalableSDRMemory(0.0)
    for ident in (5, 3, 9, 3, 1):
        memory.add_memory(ident, [1, 2])
    memory.add_memory(7, [])
    restored = copy.deepcopy(memory)
    assert restored.search([1, 2], 10) == memory.search([1, 2], 10) == [
        (5, 1.0), (3, 1.0), (9, 1.0), (3, 1.0), (1, 1.0), (7, 0.0)]


@pytest.mark.parametrize("make", [
    lambda: core.LIFNetwork(math.nan, -math.inf),
    lambda: core.SpikeEngine(math.nan),
    lambda: core.ScalableSDRMemory(math.nan),
    lambda: core.RewardModulatedSTDP(3, math.inf),
    lambda: core.SpikeWTARouter(0, 0, 2**64 - 1),
    lambda: core.CausalSynapses(0),
], ids=["lif", "engine", "memory", "reward", "router", "causal"])
def test_parameters_the_classes_accept_are_kept(make):
    obj = make()
    assert state_of(oe.loads(oe.dumps(obj))) == state_of(obj)


def test_copies_are_independent():
    synapses = core.CausalSynapses(1)
    synapses.train_step([[1], [2]], 5, 0.5)
    twin = copy.copy(synapses)
    twin.train_step([[1]], 6, 0.5)
    assert synapses.calculate_potentials([[1]]) == {5: 0.5}
    assert set(twin.calculate_potentials([[1]])) == {5, 6}


# ---------------------------------------------------------------- access


def test_a_save_waits_for_no_update_it_could_see_half_done():
    synapses = core.CausalSynapses(2)
    seen = []

    def save_now():
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            oe.dumps(synapses)
        seen.append(True)

    synapses.train_step([[1, Index(2, save_now)]], 3, 0.5)
    assert seen == [True]
    # Reading alongside another reader is fine, and the instance is free after.
    records = []
    synapses.calculate_potentials([[Index(1, lambda: records.append(oe.dumps(synapses)))]])
    assert parse(records[0]) == state_of(synapses)


def test_only_the_six_classes_are_checkpointed():
    for obj in (3, "x", None, core, core.SpikeEngine):
        with pytest.raises(TypeError, match="cannot checkpoint"):
            oe.dumps(obj)
    with pytest.raises(TypeError, match="cannot be converted to 'SpikeEngine | SpikeWTARouter"):
        oe._state.export_state(object())


def test_the_core_module_surface_is_unchanged():
    assert core.__all__ == [
        "calculate_sdr_overlap", "sparse_propagate_threshold", "build_direct_synapses", "batch_tokens_to_sdr",
        "apply_homeostatic_scaling", "SpikeEngine", "SpikeWTARouter", "LIFNetwork", "CausalSynapses",
        "ScalableSDRMemory", "RewardModulatedSTDP"]
    assert not {"dumps", "loads", "save", "load", "CheckpointError"} & set(dir(core))
    assert {"dumps", "loads", "save", "load", "CheckpointError"} <= set(oe.__all__)
    assert issubclass(oe.CheckpointError, ValueError)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_every_pickle_protocol(protocol):
    router = core.SpikeWTARouter(4, 3, 1)
    router.update_weights([0, 1], [2], 0.5)
    router.route([0], True)
    restored = pickle.loads(pickle.dumps(router, protocol))
    assert state_of(restored) == state_of(router)


def test_loads_takes_any_bytes_like_object():
    layer = core.LIFNetwork(0.5, 1.0)
    layer.forward([1, 2, 2])
    data = oe.dumps(layer)
    assert type(data) is bytes
    padded = memoryview(b"".join(bytes([b, 0]) for b in data))[::2]  # not contiguous
    import array
    for form in (bytearray(data), memoryview(data), array.array("B", data), padded):
        assert state_of(oe.loads(form)) == state_of(layer)
    for wrong in (None, 3, "text", [1, 2]):
        with pytest.raises(TypeError, match="bytes-like object is required"):
            oe.loads(wrong)


# ---------------------------------------------------------------- canonical records


def test_records_are_canonical_and_the_reader_takes_any_order():
    # Sparse tables are written sorted by key, whatever order they were
    # built in; a record with the same tables in another order (as records
    # written before were) loads and is written back canonically.
    a, b = core.CausalSynapses(1), core.CausalSynapses(1)
    a.train_step([[3], [1]], 5, 0.5)
    a.train_step([[2]], 7, 0.5)
    b.train_step([[2]], 7, 0.5)
    b.train_step([[3], [1]], 5, 0.5)
    assert oe.dumps(a) == oe.dumps(b)
    unsorted = seal("CausalSynapses", u64(0) + u64(2) + u64(9) + row([(6, 0.25), (4, 0.5)])
                    + u64(2) + row([(8, 0.75)]))
    restored = oe.loads(unsorted)
    assert parse(oe.dumps(restored))[1]["tables"] == [
        {2: [(8, struct.unpack("<I", f32(0.75))[0])],
         9: [(4, struct.unpack("<I", f32(0.5))[0]), (6, struct.unpack("<I", f32(0.25))[0])]}]
    assert restored.calculate_potentials([[9]]) == {4: 0.5, 6: 0.25}


@pytest.mark.parametrize("value", [5.0000005, -1e-45, 1e20, math.inf])
def test_decoder_messages_give_values_exactly(value):
    exact = re.escape(repr(float(np.float32(value))))
    record = seal("RewardModulatedSTDP", u64(1) + f32(0.5) + u32(1) + u32(0) + u64(3) + f32(value))
    with pytest.raises(oe.CheckpointError, match=f"^checkpoint: RewardModulatedSTDP: weight {exact} of synapse 0 -> 3 "
                                                 "is out of range$"):
        oe.loads(record)
    trace = seal("RewardModulatedSTDP", u64(1) + f32(0.5) + u32(1) + u32(1) + u64(3) + f32(0.5) + f32(0.0099999))
    with pytest.raises(oe.CheckpointError, match=f"trace {re.escape(repr(float(np.float32(0.0099999))))} of synapse"):
        oe.loads(trace)


def test_the_checksum_of_a_large_record_is_computed_in_pieces_alike():
    # Records above a few MiB are summed in 1 MiB pieces on several threads
    # and combined; the result is the plain CRC-32C (checked here by the
    # independent table-driven sum of checkpoint_records).
    from checkpoint_records import crc32c

    layer = core.LIFNetwork(0.5, 2.0)
    arrays.lif_run(layer, np.array([0, 300_000], np.int64), np.arange(300_000, dtype=np.uint64))
    record = oe.dumps(layer)
    assert len(record) > 3 * 2**20  # four pieces or more
    assert struct.unpack("<I", record[-4:])[0] == crc32c(record[:-4])
    corrupted = bytearray(record)
    corrupted[len(record) // 2] ^= 1
    with pytest.raises(oe.CheckpointError, match="checksum mismatch"):
        oe.loads(bytes(corrupted))


@pytest.mark.parametrize("name, factor", [("SpikeEngine", 16), ("SpikeWTARouter", 40), ("LIFNetwork", 8),
                                          ("CausalSynapses", 32), ("ScalableSDRMemory", 4),
                                          ("RewardModulatedSTDP", 4)])
def test_max_memory_refuses_a_record_before_building_it(name, factor):
    from checkpoint_records import TAGS

    record = oe.dumps(BUILT[name]())
    bound = len(record) * factor + 2**20  # the documented factor of the class
    assert type(oe.loads(record, max_memory=bound)) is getattr(core, name)
    with pytest.raises(oe.CheckpointError, match=f"^loading this record may take up to {bound} bytes, "
                                                 f"more than max_memory={bound - 1}$"):
        oe.loads(record, max_memory=bound - 1)
    assert TAGS[name] == struct.unpack_from("<H", record, 10)[0]
    # Not a record: refused as such, whatever the bound.
    with pytest.raises(oe.CheckpointError, match="wrong magic number"):
        oe.loads(b"\0" * 64, max_memory=0)


BUILT = {
    "SpikeEngine": lambda: core.SpikeEngine(0.5),
    "SpikeWTARouter": lambda: core.SpikeWTARouter(3, 2, 1),
    "LIFNetwork": lambda: core.LIFNetwork(0.5, 1.0),
    "CausalSynapses": lambda: core.CausalSynapses(3),
    "ScalableSDRMemory": lambda: core.ScalableSDRMemory(),
    "RewardModulatedSTDP": lambda: core.RewardModulatedSTDP(4, 0.5),
}
