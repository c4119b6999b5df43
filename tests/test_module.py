"""Module entry: registration table, doc strings, class properties, import guard."""

import importlib
import subprocess
import sys
import textwrap
import weakref

import pytest

import surface
from orvela_engine import orvela_native_core as core

FUNCTIONS = [f.name for f in surface.FUNCTIONS]
CLASSES = [c.name for c in surface.CLASSES]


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


def test_surface_table_is_the_module_surface():
    """surface.py, which the other suites walk, lists exactly the module's
    functions, classes and methods, in registration order."""
    public = [name for name in vars(core) if not name.startswith("__")]
    assert public == FUNCTIONS + CLASSES
    for c in surface.CLASSES:
        own = [k for k, v in vars(c.type).items() if callable(v) and not k.startswith("__")]
        assert own == [m.method for m in c.methods], c.name


def _callable(entry):
    if entry.class_name is None:
        return getattr(core, entry.name)
    cls = getattr(core, entry.class_name)
    return cls if entry.method == "__new__" else getattr(cls, entry.method)


@pytest.mark.parametrize("entry", surface.ENTRIES, ids=[e.name for e in surface.ENTRIES])
def test_text_signatures(entry):
    """Parameter names, defaults and $self as the table has them."""
    assert _callable(entry).__text_signature__ == entry.text_signature()


@pytest.mark.parametrize("entry", [e for e in surface.ENTRIES if e.is_method],
                         ids=[e.name for e in surface.ENTRIES if e.is_method])
def test_methods_have_no_docstring_text(entry):
    assert _callable(entry).__doc__ is None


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


@pytest.mark.parametrize("name", CLASSES)
def test_class_properties(name):
    cls = getattr(core, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__ == name
    assert cls.__bases__ == (object,)
    own = [k for k, v in vars(cls).items() if callable(v) and not k.startswith("__")]
    assert own == [m.method for m in surface.CLASS_BY_NAME[name].methods]
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


@pytest.fixture
def instances():
    return [c.make() for c in surface.CLASSES]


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
