"""State as named arrays: arrays.state_dict / from_state_dict / memory_ids.

Continuation after a round trip (dict, .npz) is tested with every other copy
route in test_checkpoint.py; here: the layout, canonical dicts and records
(also across processes), safetensors, and states no instance can be in."""

from __future__ import annotations

import hashlib
import io
import math
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import orvela_engine as oe
from orvela_engine import arrays
from orvela_engine import orvela_native_core as core

U16, U64, F32 = np.dtype(np.uint16), np.dtype(np.uint64), np.dtype(np.float32)

# The documented layout: key -> (dtype, 0-d).
LAYOUTS = {
    "SpikeEngine": {"decay_rate": (F32, True), "indptr": (U64, False), "indices": (U64, False),
                    "data": (F32, False), "neurons": (U64, False), "potentials": (F32, False)},
    "SpikeWTARouter": {"num_experts": (U64, True), "top_k": (U64, True), "thresholds": (F32, False),
                       "indptr": (U64, False), "indices": (U64, False), "data": (F32, False)},
    "LIFNetwork": {"decay_rate": (F32, True), "threshold": (F32, True), "neurons": (U64, False),
                   "potentials": (F32, False)},
    "CausalSynapses": {"delay_indptr": (U64, False), "pre": (U64, False), "post": (U64, False),
                       "weight": (F32, False)},
    "ScalableSDRMemory": {"threshold": (F32, True), "ids": (U64, False), "offsets": (U64, False),
                          "positions": (U64, False)},
    "RewardModulatedSTDP": {"trace_decay": (F32, True), "weight_indptr": (U64, False),
                            "weight_indices": (U64, False), "weight_data": (F32, False),
                            "trace_indptr": (U64, False), "trace_indices": (U64, False),
                            "trace_data": (F32, False)},
}
TAGS = {"SpikeEngine": 1, "SpikeWTARouter": 2, "LIFNetwork": 3, "CausalSynapses": 4, "ScalableSDRMemory": 5,
        "RewardModulatedSTDP": 6}


def built(order: int = 0) -> dict:
    """One instance of each class with some state; `order` 1 builds the
    same states with every insertion order reversed."""
    rev = (lambda xs: list(reversed(xs))) if order else list
    engine = core.SpikeEngine(0.5)
    engine.set_weights([dict(rev([(7, 0.5), (2, 0.25), (2**40, 1.5)])), {}, dict(rev([(1, 0.75), (0, 2.0)]))])
    router = core.SpikeWTARouter(3, 4, 2)
    router.set_weights([dict(rev([(3, 0.5), (1, 0.25), (90, 0.125)])), {}, dict(rev([(0, 1.0), (2, 2.0)]))])
    router.set_thresholds([0.5, 1.5, 0.0, -1.0])
    layer = core.LIFNetwork(0.5, 1.5)
    layer.forward([3, 9, 3])
    synapses = core.CausalSynapses(2)
    for history, nxt in rev([([[1, 4], [2]], 5), ([[7]], 6), ([[], [], [8]], 9)]):
        synapses.train_step(history, nxt, 0.5)
    memory = core.ScalableSDRMemory(0.25)
    memory.add_memory(3, rev([5, 1, 9, 2**63]))
    memory.add_memory(7, [])
    memory.add_memory(3, rev([9, 2]))
    reward = core.RewardModulatedSTDP(4, 0.5)
    reward.update_trace([0, 1], rev([3, 4, 10]))
    reward.apply_reward(1.0, 0.2)
    reward.update_trace([2], [1])
    return {"SpikeEngine": engine, "SpikeWTARouter": router, "LIFNetwork": layer, "CausalSynapses": synapses,
            "ScalableSDRMemory": memory, "RewardModulatedSTDP": reward}


def same_dict(a: dict, b: dict) -> bool:
    return a.keys() == b.keys() and all(a[k].dtype == b[k].dtype and np.array_equal(a[k], b[k], equal_nan=True)
                                        for k in a)


@pytest.fixture(scope="module")
def instances():
    return built()


# ---------------------------------------------------------------- layout


@pytest.mark.parametrize("name", LAYOUTS)
def test_the_layout_is_plain_named_arrays(instances, name):
    state = arrays.state_dict(instances[name])
    assert list(state) == ["class_tag", *LAYOUTS[name]]
    assert state["class_tag"].dtype == U16 and state["class_tag"].shape == () and state["class_tag"] == TAGS[name]
    for key, (dtype, scalar) in LAYOUTS[name].items():
        value = state[key]
        assert type(value) is np.ndarray and value.dtype == dtype and value.flags.c_contiguous, key
        assert value.ndim == (0 if scalar else 1), key
    # Nothing in it needs pickle, and it is a copy: changing it changes nothing.
    np.savez(io.BytesIO(), allow_pickle=False, **state)
    before = oe.dumps(instances[name])
    for value in state.values():
        value[...] = 0
    assert oe.dumps(instances[name]) == before


def test_the_layout_of_each_class_in_values(instances):
    s = arrays.state_dict(instances["CausalSynapses"])
    # Rows sorted by (delay, pre, post); delay d is delay_indptr[d]:delay_indptr[d+1].
    assert s["delay_indptr"].tolist() == [0, 3, 4, 5]
    assert s["pre"].tolist() == [1, 4, 7, 2, 8] and s["post"].tolist() == [5, 5, 6, 5, 9]
    s = arrays.state_dict(instances["SpikeEngine"])
    assert s["indptr"].tolist() == [0, 3, 3, 5] and s["indices"].tolist() == [2, 7, 2**40, 0, 1]
    assert s["data"].tolist() == [0.25, 0.5, 1.5, 2.0, 0.75]
    s = arrays.state_dict(instances["SpikeWTARouter"])
    assert s["indices"].tolist() == [1, 3, 90, 0, 2] and s["thresholds"].tolist() == [0.5, 1.5, 0.0, -1.0]
    s = arrays.state_dict(instances["ScalableSDRMemory"])
    assert s["ids"].tolist() == [3, 7, 3] and s["offsets"].tolist() == [0, 4, 4, 6]
    assert s["positions"].tolist() == [1, 5, 9, 2**63, 2, 9]
    assert arrays.memory_ids(instances["ScalableSDRMemory"]).tolist() == [3, 7, 3]
    assert arrays.memory_ids(core.ScalableSDRMemory()).dtype == U64
    s = arrays.state_dict(instances["LIFNetwork"])
    assert s["neurons"].tolist() == [3, 9] and s["potentials"].tolist() == [0.0, 1.0]  # slot order
    s = arrays.state_dict(instances["RewardModulatedSTDP"])
    assert s["weight_indptr"].tolist() == [0, 3, 6, 6, 6] and s["trace_indptr"].tolist() == [0, 3, 6, 7, 7]
    assert s["trace_indices"].tolist() == [3, 4, 10, 3, 4, 10, 1]


# ---------------------------------------------------------------- canonical


@pytest.mark.parametrize("name", LAYOUTS)
def test_equal_states_give_equal_dicts_and_records_whatever_the_insertion_order(name):
    a, b = built(0)[name], built(1)[name]
    assert same_dict(arrays.state_dict(a), arrays.state_dict(b))
    assert oe.dumps(a) == oe.dumps(b)


DIGEST = textwrap.dedent("""
    import hashlib, sys
    sys.path.insert(0, sys.argv[1])
    from test_state_dict import built
    from orvela_engine import arrays, dumps
    for name, obj in built(int(sys.argv[2])).items():
        h = hashlib.sha256(dumps(obj))
        for key, value in arrays.state_dict(obj).items():
            h.update(key.encode() + str(value.dtype).encode() + value.tobytes())
        print(name, h.hexdigest())
""")


def test_equal_dicts_and_records_across_processes():
    here = os.path.dirname(os.path.abspath(__file__))
    outputs = set()
    for seed, order in (("0", 0), ("1", 1), ("12345", 0)):
        env = dict(os.environ, PYTHONHASHSEED=seed)
        run = subprocess.run([sys.executable, "-c", DIGEST, here, str(order)], env=env, capture_output=True,
                             text=True, timeout=120, check=True)
        outputs.add(run.stdout)
    assert len(outputs) == 1 and len(outputs.pop().splitlines()) == 6


# ---------------------------------------------------------------- round trips


@pytest.mark.parametrize("name", LAYOUTS)
def test_round_trip_through_an_npz_file_and_safetensors(tmp_path, instances, name):
    obj = instances[name]
    path = tmp_path / "state.npz"
    np.savez(path, **arrays.state_dict(obj))
    with np.load(path) as state:
        assert oe.dumps(arrays.from_state_dict(type(obj), state)) == oe.dumps(obj)
    safetensors = pytest.importorskip("safetensors.numpy")
    safetensors.save_file(arrays.state_dict(obj), tmp_path / "state.safetensors")
    restored = arrays.from_state_dict(type(obj), safetensors.load_file(tmp_path / "state.safetensors"))
    assert oe.dumps(restored) == oe.dumps(obj)


def test_edited_state_and_any_order_within_rows():
    # A user may build or edit the arrays: rows in any order are taken, and
    # array-likes of the right dtypes, in either byte order, serve.
    state = {"class_tag": np.uint16(4), "delay_indptr": np.array([0, 3, 3], ">u8"),
             "pre": np.array([9, 2, 9], np.uint64), "post": np.array([6, 8, 4], np.uint64),
             "weight": np.array([0.25, 0.75, 0.5], np.float32)}
    synapses = arrays.from_state_dict(core.CausalSynapses, state)
    assert synapses.calculate_potentials([[9], [2]]) == {4: 0.5, 6: 0.25}
    assert arrays.state_dict(synapses)["post"].tolist() == [8, 4, 6]
    reward = arrays.from_state_dict(core.RewardModulatedSTDP, {
        "class_tag": np.array(6, np.uint16), "trace_decay": np.float32(0.5),
        "weight_indptr": np.array([0, 2], np.uint64), "weight_indices": np.array([7, 3], np.uint64),
        "weight_data": np.array([math.nan, 5.0], np.float32), "trace_indptr": np.array([0, 1], np.uint64),
        "trace_indices": np.array([3], np.uint64), "trace_data": np.array([0.01], np.float32)})
    reward.apply_reward(-1.0, 1.0)  # 5.0 - 0.01 for 0 -> 3; NaN stays
    s = arrays.state_dict(reward)
    assert s["weight_indices"].tolist() == [3, 7] and s["weight_data"][0] == np.float32(5.0) - np.float32(0.01)
    assert math.isnan(s["weight_data"][1])


# ---------------------------------------------------------------- refused states


def tampered(name: str, change: dict | None = None, drop: str | None = None) -> dict:
    state = dict(arrays.state_dict(built()[name]))
    if drop:
        del state[drop]
    state.update(change or {})
    return state


u64 = lambda *v: np.array(v, np.uint64)  # noqa: E731
f32 = lambda *v: np.array(v, np.float32)  # noqa: E731

TAMPERED = [
    ("LIFNetwork", {"extra": u64(1)}, None, r"^extra: is not a key of a LIFNetwork state$"),
    ("LIFNetwork", None, "potentials", r"^potentials: missing from the LIFNetwork state$"),
    ("LIFNetwork", None, "class_tag", r"^class_tag: missing"),
    ("LIFNetwork", {"class_tag": np.uint16(4)}, None, r"^class_tag: the state is of a CausalSynapses, not a LIFNetwork$"),
    ("LIFNetwork", {"class_tag": np.uint16(9)}, None, r"^class_tag: unknown class tag 9$"),
    ("LIFNetwork", {"class_tag": np.int64(3)}, None, r"^class_tag: must be a 0-d uint16 array$"),
    ("LIFNetwork", {"neurons": np.array([3, 9], np.int64)}, None, r"^neurons: dtype int64, expected uint64$"),
    ("LIFNetwork", {"decay_rate": np.float64(0.5)}, None, r"^decay_rate: dtype float64, expected float32$"),
    ("LIFNetwork", {"decay_rate": f32(0.5)}, None, r"^decay_rate: expected a 0-d array, got 1-d$"),
    ("LIFNetwork", {"neurons": np.zeros((1, 2), np.uint64)}, None, r"^neurons: expected a 1-d array, got 2-d$"),
    ("LIFNetwork", {"neurons": np.array(["a", "b"])}, None, r"^neurons: dtype <U1 is not a numeric dtype$"),
    ("LIFNetwork", {"neurons": u64(3)}, None, r"^potentials: holds 2 entries, neurons holds 1$"),
    ("LIFNetwork", {"neurons": u64(3, 3)}, None, r"^neurons: neuron 3 is stored twice$"),
    ("SpikeEngine", {"indptr": u64(0, 3, 3)}, None, r"^indptr: ends at 3, but indices holds 5 entries$"),
    ("SpikeEngine", {"indptr": u64(1, 3, 3, 5)}, None, r"^indptr: starts at 1, not 0$"),
    ("SpikeEngine", {"indptr": u64(0, 3, 2, 5)}, None, r"^indptr: decreases at position 2$"),
    ("SpikeEngine", {"indptr": u64()}, None, r"^indptr: holds no offset"),
    ("SpikeEngine", {"indices": u64(2, 2, 7, 0, 1)}, None, r"^indices: row 0 holds target 2 twice$"),
    ("SpikeEngine", {"data": f32(1, 2)}, None, r"^data: holds 2 entries, indices holds 5$"),
    ("SpikeEngine", {"neurons": u64(4, 4), "potentials": f32(0, 0)}, None, r"^neurons: neuron 4 has two potentials$"),
    ("SpikeWTARouter", {"num_experts": np.uint64(2**62)}, None, r"^num_experts: num_experts \d+ is out of range$"),
    ("SpikeWTARouter", {"indices": u64(1, 1, 90, 0, 2)}, None, r"^indices: input line 0 holds an expert twice$"),
    ("SpikeWTARouter", {"indices": u64(1, 3, 90, 90, 0, 90), "data": f32(1, 1, 1, 1, 1, 1),
                        "indptr": u64(0, 3, 3, 6)}, None, r"^indices: input line 2 holds an expert twice$"),
    ("CausalSynapses", {"delay_indptr": u64(0)}, None, r"^delay_indptr: ends at 0, but pre holds 5"),
    ("CausalSynapses", {"delay_indptr": u64(5)}, None, r"^delay_indptr: starts at 5, not 0$"),
    ("CausalSynapses", {"post": u64(5, 5, 6)}, None, r"^post: holds 3 entries, pre holds 5$"),
    ("CausalSynapses", {"pre": u64(1, 1, 7, 2, 8), "post": u64(5, 5, 6, 5, 9)}, None,
     r"^post: synapse 1 -> 5 appears twice at delay 0$"),
    ("CausalSynapses", {"pre": u64(1, 7, 1, 2, 8), "post": u64(5, 6, 5, 5, 9)}, None,
     r"^post: synapse 1 -> 5 appears twice at delay 0$"),
    ("ScalableSDRMemory", {"offsets": u64(0, 4, 6)}, None, r"^offsets: holds 3 entries, ids \(plus one\) holds 4$"),
    ("ScalableSDRMemory", {"offsets": u64(0, 4, 4, 5)}, None, r"^offsets: ends at 5, but positions holds 6"),
    ("ScalableSDRMemory", {"positions": u64(1, 5, 9, 5, 2, 9)}, None, r"^positions: entry 0 holds bit 5 twice$"),
    ("RewardModulatedSTDP", {"weight_indptr": u64(0, 3, 6)}, None,
     r"^trace_indptr: holds 5 entries, weight_indptr holds 3$"),
    ("RewardModulatedSTDP", {"weight_data": f32(0.2, 0.2, 5.0000005, 0.2, 0.2, 0.2)}, None,
     r"^weight_data: weight 5\.000000476837158 of synapse 0 -> 10 is out of range$"),
    ("RewardModulatedSTDP", {"weight_data": f32(0.2, -0.0, -1.0, 0.2, 0.2, 0.2)}, None,
     r"^weight_data: weight -1\.0 of synapse 0 -> 10 is out of range$"),
    ("RewardModulatedSTDP", {"trace_data": f32(0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.005)}, None,
     r"^trace_data: trace 0\.004999999888241291 of synapse 2 -> 1 is below the pruning bound$"),
    ("RewardModulatedSTDP", {"weight_indices": u64(3, 3, 10, 3, 4, 10)}, None,
     r"^weight_indices: synapse 0 -> 3 is stored twice$"),
    ("RewardModulatedSTDP", {"trace_indices": u64(3, 4, 4, 3, 4, 10, 1)}, None,
     r"^trace_indices: synapse 0 -> 4 is stored twice$"),
]


@pytest.mark.parametrize("name, change, drop, message", TAMPERED)
def test_a_state_no_instance_can_be_in_is_refused_naming_the_key(name, change, drop, message):
    with pytest.raises(ValueError, match=message):
        arrays.from_state_dict(getattr(core, name), tampered(name, change, drop))


def test_wrong_arguments_are_type_errors(instances):
    state = arrays.state_dict(instances["LIFNetwork"])
    for cls in (dict, int, "LIFNetwork", core.LIFNetwork(0.5, 1.0), oe.CheckpointError):
        with pytest.raises(TypeError, match="builds one of the six native classes"):
            arrays.from_state_dict(cls, state)
    for bad in (None, [("class_tag", 3)], list(state.items()), b"record"):
        with pytest.raises(TypeError, match="takes a mapping of arrays"):
            arrays.from_state_dict(core.LIFNetwork, bad)
    with pytest.raises(ValueError, match="state keys are strings"):
        arrays.from_state_dict(core.LIFNetwork, {**state, 3: np.uint64(1)})
    for obj in (3, core, core.LIFNetwork, None):
        with pytest.raises(TypeError, match="takes an instance of the six native classes"):
            arrays.state_dict(obj)
    with pytest.raises(TypeError, match="takes a ScalableSDRMemory"):
        arrays.memory_ids(instances["LIFNetwork"])


def test_claims_are_backed_by_data():
    # The one size a state could claim without data, the number of delay
    # tables, is the length of delay_indptr; a router's expert count sizes
    # nothing. So a tiny state cannot make the build allocate much.
    router = arrays.from_state_dict(core.SpikeWTARouter, {
        "class_tag": np.uint16(2), "num_experts": np.uint64(2**40), "top_k": np.uint64(1),
        "thresholds": f32(), "indptr": u64(0), "indices": u64(), "data": f32()})
    assert router.get_thresholds() == [] and router.get_weights() == []
    synapses = arrays.from_state_dict(core.CausalSynapses, {
        "class_tag": np.uint16(4), "delay_indptr": np.zeros(1001, np.uint64), "pre": u64(), "post": u64(),
        "weight": f32()})
    assert len(arrays.state_dict(synapses)["delay_indptr"]) == 1001


# ---------------------------------------------------------------- fuzzed states

DTYPES = [np.uint64, np.uint16, np.int64, np.float32, np.float64, np.bool_, np.uint8]


@st.composite
def mutated_states(draw):
    name = draw(st.sampled_from(sorted(LAYOUTS)))
    state = dict(arrays.state_dict(built()[name]))
    for _ in range(draw(st.integers(1, 3))):
        key = draw(st.sampled_from(sorted(state) + ["class_tag", "other"]))
        action = draw(st.sampled_from(["drop", "values", "dtype", "shape"]))
        if action == "drop":
            state.pop(key, None)
            continue
        old = state.get(key, np.zeros(2, np.uint64))
        if action == "values":
            size = draw(st.integers(0, 8)) if old.ndim else None
            values = draw(st.lists(st.sampled_from([0, 1, 2, 3, 5, 7, 9, 2**32, 2**63, 2**64 - 1]),
                                   min_size=size or 1, max_size=size or 1))
            dtype = old.dtype if old.dtype.kind == "u" else np.uint64
            new = np.array(values, dtype=np.uint64).astype(dtype)
            if old.dtype.kind == "f":
                new = np.array(draw(st.lists(st.floats(width=32), min_size=size or 1, max_size=size or 1)),
                               np.float32)
            state[key] = new.reshape(()) if size is None else new
        elif action == "dtype":
            state[key] = old.astype(draw(st.sampled_from(DTYPES)))
        else:
            state[key] = old.reshape(-1) if old.ndim == 0 else old.reshape(1, -1)
    return name, state


@settings(max_examples=300, deadline=None)
@given(mutated_states())
def test_any_state_builds_or_is_refused(case):
    name, state = case
    cls = getattr(core, name)
    try:
        obj = arrays.from_state_dict(cls, state)
    except ValueError as exc:
        assert re.match(r"^\w+: ", str(exc)) or str(exc).startswith("state keys"), exc
        return
    # What builds is a state an instance can be in: it round-trips.
    again = arrays.from_state_dict(cls, arrays.state_dict(obj))
    assert oe.dumps(again) == oe.dumps(obj)
    assert oe.dumps(oe.loads(oe.dumps(obj))) == oe.dumps(obj)
    digest = hashlib.sha256(oe.dumps(obj)).hexdigest()
    assert digest == hashlib.sha256(oe.dumps(again)).hexdigest()


# ---------------------------------------------------------------- types

TYPED_USAGE = """
from typing import Any
import numpy
import numpy.typing as npt
import orvela_engine as oe
from orvela_engine import arrays
from orvela_engine import orvela_native_core as core
state: dict[str, npt.NDArray[Any]] = arrays.state_dict(core.CausalSynapses(2))
synapses: core.CausalSynapses = arrays.from_state_dict(core.CausalSynapses, state)
with numpy.load("state.npz") as saved:
    layer: core.LIFNetwork = arrays.from_state_dict(core.LIFNetwork, saved)
ids: npt.NDArray[numpy.uint64] = arrays.memory_ids(core.ScalableSDRMemory())
restored = oe.loads(b"", max_memory=2**30)
wrong: core.LIFNetwork = arrays.from_state_dict(core.CausalSynapses, state)  # error
arrays.state_dict(3)  # error
"""


def test_mypy_strict_accepts_typed_use_and_refuses_misuse(tmp_path):
    pytest.importorskip("mypy")
    from test_stubs import run_mypy

    (tmp_path / "usage.py").write_text(TYPED_USAGE)
    result = run_mypy("mypy", "--strict", "--no-incremental", "--follow-imports=silent", "usage.py", cwd=tmp_path)
    lines = sorted({int(m) for m in re.findall(r"^usage\.py:(\d+): error", result.stdout, re.MULTILINE)})
    expected = [n for n, line in enumerate(TYPED_USAGE.splitlines(), 1) if line.endswith("# error")]
    assert lines == expected, result.stdout + result.stderr
