"""Module entry: registration table, doc strings, class properties, import guard."""

import importlib
import subprocess
import sys
import textwrap
import weakref

import pytest

from orvela_engine import orvela_native_core as core

FUNCTIONS = [
    "calculate_sdr_overlap",
    "sparse_propagate_threshold",
    "build_direct_synapses",
    "batch_tokens_to_sdr",
    "apply_homeostatic_scaling",
]
CLASSES = [
    "SpikeEngine",
    "SpikeWTARouter",
    "LIFNetwork",
    "CausalSynapses",
    "ScalableSDRMemory",
    "RewardModulatedSTDP",
]


def test_module_metadata():
    assert core.__name__ == "orvela_engine.orvela_native_core"
    assert core.__doc__ == ""
    assert core.__all__ == FUNCTIONS + CLASSES


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_belong_to_the_module(name):
    fn = getattr(core, name)
    assert fn.__module__ == "orvela_engine.orvela_native_core"
    assert fn.__self__ is core
    assert fn.__name__ == name


@pytest.mark.parametrize(
    "obj, signature",
    [
        (core.calculate_sdr_overlap, "(sdr_a, sdr_b)"),
        (core.sparse_propagate_threshold, "(active_spikes, weights, out_size, threshold)"),
        (core.build_direct_synapses, "(tokens, context_window)"),
        (core.batch_tokens_to_sdr, "(batch_tokens, vocab_size, sdr_density, seed)"),
        (core.apply_homeostatic_scaling, "(weights, firing_rates, target_rate, learning_rate)"),
        (core.LIFNetwork, "(decay_rate, threshold)"),
        (core.SpikeEngine, "(decay_rate=0.9)"),
        (core.ScalableSDRMemory, "(threshold=0.1)"),
        (core.SpikeWTARouter, "(input_dim, num_experts, top_k)"),
        (core.CausalSynapses, "(max_delay)"),
        (core.RewardModulatedSTDP, "(input_dim, trace_decay)"),
        (core.LIFNetwork.reset, "($self)"),
        (core.LIFNetwork.forward, "($self, input_spikes)"),
        (core.SpikeEngine.propagate, "($self, active_spikes, threshold, max_spikes)"),
        (core.CausalSynapses.predict_and_learn,
         "($self, spike_history, actual_next_spikes, learning_rate, threshold)"),
    ],
)
def test_text_signatures(obj, signature):
    assert obj.__text_signature__ == signature


def test_docstrings():
    assert core.calculate_sdr_overlap.__doc__ is None
    assert core.sparse_propagate_threshold.__doc__ is None
    assert core.apply_homeostatic_scaling.__doc__ == (
        "大規模ネットワークでの発火率の爆発/減衰を防ぐためのホメオスタシス機能"
    )
    assert core.batch_tokens_to_sdr.__doc__ == (
        "トークンのバッチを受け取り、それぞれをSDR（Sparse Distributed Representation）に変換します。\n"
        "大規模なコーパスの事前学習を高速化するためのユーティリティです。"
    )
    assert core.build_direct_synapses.__doc__.startswith("テキストコーパスから抽出された文字IDリスト")
    for name in CLASSES:
        assert getattr(core, name).__doc__ == ""


METHODS = {
    "LIFNetwork": ["reset", "forward"],
    "SpikeEngine": ["set_weights", "get_weights", "reset_potentials", "propagate", "apply_stdp",
                    "normalize_weights"],
    "CausalSynapses": ["train_step", "calculate_potentials", "get_token_fan_in", "predict_and_learn"],
    "SpikeWTARouter": ["set_weights", "get_weights", "get_thresholds", "set_thresholds", "route",
                       "update_weights", "decay_weights"],
    "ScalableSDRMemory": ["add_memory", "search", "clear", "memory_count"],
    "RewardModulatedSTDP": ["update_trace", "apply_reward"],
}


@pytest.mark.parametrize("name", CLASSES)
def test_class_properties(name):
    cls = getattr(core, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__ == name
    assert cls.__bases__ == (object,)
    own = [k for k, v in vars(cls).items() if callable(v) and not k.startswith("__")]
    assert own == METHODS[name]
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


@pytest.fixture
def instances():
    return [
        core.SpikeEngine(),
        core.SpikeWTARouter(2, 2, 1),
        core.LIFNetwork(0.5, 1.0),
        core.CausalSynapses(1),
        core.ScalableSDRMemory(),
        core.RewardModulatedSTDP(2, 0.5),
    ]


def test_instances_have_no_dict_and_no_weakrefs(instances):
    for obj in instances:
        with pytest.raises(AttributeError):
            obj.anything = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)
        assert not hasattr(obj, "__dict__")


def test_inherited_init_accepts_the_constructor_arguments():
    net = core.LIFNetwork(0.5, 1.0)
    net.__init__(0.5, 1.0)
    assert net.forward([1]) == [1]


def test_reimport_yields_the_same_module():
    saved = sys.modules.pop("orvela_engine.orvela_native_core")
    try:
        again = importlib.import_module("orvela_engine.orvela_native_core")
        assert again is saved
        assert again.LIFNetwork is saved.LIFNetwork
        assert again.calculate_sdr_overlap is saved.calculate_sdr_overlap
    finally:
        sys.modules["orvela_engine.orvela_native_core"] = saved


INSIDE_SUBINTERPRETER = """
import os
try:
    import orvela_engine.orvela_native_core
    msg = "imported"
except ImportError as exc:
    msg = "ImportError:" + str(exc)
os.write(FD, msg.encode())
"""

SUBINTERPRETER_SCRIPT = textwrap.dedent(
    """
    import os, sys
    import orvela_engine.orvela_native_core as core
    try:
        import _testcapi
    except ImportError:
        print("SKIP no _testcapi")
        sys.exit(0)
    r, w = os.pipe()
    _testcapi.run_in_subinterp(sys.argv[1].replace("FD", str(w)))
    os.close(w)
    print(os.read(r, 4096).decode())
    print("first still works:", core.calculate_sdr_overlap([1, 2], [2]))
    """
)


def test_second_interpreter_is_refused():
    out = subprocess.run([sys.executable, "-c", SUBINTERPRETER_SCRIPT, INSIDE_SUBINTERPRETER],
                         capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    if out.stdout.startswith("SKIP"):
        pytest.skip(out.stdout)
    first, second = out.stdout.strip().splitlines()
    assert first.startswith("ImportError:") and "sub-interpreter" in first
    assert second == "first still works: 0.5"
