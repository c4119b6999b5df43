"""The type stubs describe the built module, and type-check code the boundary accepts."""

import os
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

pytest.importorskip("mypy")

import orvela_engine  # noqa: E402


def mypy_environment():
    """The environment in which mypy sees the package's stubs.

    An editable install is found through an import hook that mypy does not
    use, so the source folder goes on MYPYPATH; an installed package is found
    as it is (mypy refuses site-packages on MYPYPATH).
    """
    env = dict(os.environ)
    root = Path(orvela_engine.__file__).resolve().parent.parent
    installed = {Path(sysconfig.get_paths()[key]).resolve() for key in ("purelib", "platlib")}
    if root not in installed:
        env["MYPYPATH"] = str(root)
    return env


def run_mypy(module, *args, cwd):
    return subprocess.run([sys.executable, "-m", module, *args], cwd=cwd, env=mypy_environment(),
                          capture_output=True, text=True, timeout=600)


# arrays.pyi types the Python module arrays.py: a function added there needs
# its line in the stub, or this fails.
@pytest.mark.parametrize("module", ["orvela_engine.orvela_native_core", "orvela_engine.arrays"])
def test_stubtest_finds_no_difference(tmp_path, module):
    result = run_mypy("mypy.stubtest", module, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_every_stub_entry_of_the_core_has_a_docstring():
    import ast

    stub = Path(orvela_engine.__file__).with_name("orvela_native_core.pyi")
    tree = ast.parse(stub.read_text())
    missing = []
    for node in tree.body:
        entries = [node] + (node.body if isinstance(node, ast.ClassDef) else [])
        for entry in entries:
            if isinstance(entry, (ast.FunctionDef, ast.ClassDef)) and not entry.name.startswith("_") \
                    or isinstance(entry, ast.FunctionDef) and entry.name == "__new__":
                if not ast.get_docstring(entry):
                    missing.append(entry.name)
    assert not missing


# Each line is type-checked in one file; the flag says whether mypy must accept it.
USAGE = [
    ("core.calculate_sdr_overlap([1, 2], (3, 4))", True),
    ("core.calculate_sdr_overlap(numpy.array([1, 2]), range(3))", True),
    ("core.calculate_sdr_overlap(b'ab', [numpy.uint64(3), True])", True),
    ("core.calculate_sdr_overlap('ab', [1])", False),
    ("core.calculate_sdr_overlap([1.5], [1])", False),
    ("overlap: float = core.calculate_sdr_overlap([1], [1])", True),
    ("sdrs: list[list[list[int]]] = core.batch_tokens_to_sdr([[1, 2]], 64, 0.1, 0)", True),
    ("core.batch_tokens_to_sdr([[1]], 64.0, 0.1, 0)", False),
    ("core.batch_tokens_to_sdr(['ab'], 64, 0.1, 0)", False),
    ("table: dict[int, dict[int, dict[int, float]]] = core.build_direct_synapses([1, 2], 2)", True),
    ("fired: list[int] = core.sparse_propagate_threshold([0], [{0: 1.0}, [(1, 2.0)]], 3, 1)", True),
    ("scaled: list[dict[int, float]] = core.apply_homeostatic_scaling(weights, [0.5], 1, 0.1)", True),
    ("core.apply_homeostatic_scaling([{1: 1}], numpy.array([0.5]), numpy.float32(1), 0.1)", True),
    ("core.apply_homeostatic_scaling([[1.0]], [0.5], 1.0, 0.1)", False),
    ("engine = core.SpikeEngine(); engine.set_weights(weights); engine.propagate([0], 1.0, 5)", True),
    ("core.SpikeEngine(decay_rate=0.5).propagate([0], threshold=1.0, max_spikes=2.5)", False),
    ("rows: list[dict[int, float]] = core.SpikeEngine().get_weights()", True),
    ("winners: list[int] = core.SpikeWTARouter(3, 4, 2).route([0], learning=True)", True),
    ("core.SpikeWTARouter(3, 4, 2).route([0], 1)", False),
    ("core.SpikeWTARouter(3, 4, 2).route([0])", False),
    ("thresholds: list[float] = core.SpikeWTARouter(3, 4, 2).get_thresholds()", True),
    ("core.LIFNetwork(0.5, 1.0).forward(numpy.arange(3))", True),
    ("core.LIFNetwork(0.5)", False),
    ("missed, rate = core.CausalSynapses(2).predict_and_learn([[1], [2]], [3], 0.1, 0.5)", True),
    ("potentials: dict[int, float] = core.CausalSynapses(2).calculate_potentials([[1]])", True),
    ("hits: list[tuple[int, float]] = core.ScalableSDRMemory().search([1, 2], 5)", True),
    ("count: int = core.ScalableSDRMemory(threshold=0.2).memory_count()", True),
    ("core.RewardModulatedSTDP(4, 0.5).apply_reward(reward=1, learning_rate=0.1)", True),
    ("class Derived(core.LIFNetwork): pass", False),
]


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """{line number: mypy messages} for a file holding every USAGE line."""
    folder = tmp_path_factory.mktemp("usage")
    header = ["import numpy", "from orvela_engine import orvela_native_core as core",
              "weights: list[dict[int, float]] = [{1: 0.5}]"]
    (folder / "usage.py").write_text("\n".join(header + [code for code, _ in USAGE]) + "\n")
    result = run_mypy("mypy", "--strict", "--no-incremental", "--follow-imports=silent",
                      "usage.py", cwd=folder)
    assert result.returncode in (0, 1), result.stdout + result.stderr  # 2: mypy itself failed
    errors = {}
    for match in re.finditer(r"^usage\.py:(\d+): error: .*$", result.stdout, re.MULTILINE):
        errors.setdefault(int(match.group(1)) - len(header), []).append(match.group(0))
    return errors


@pytest.mark.parametrize("index", range(len(USAGE)), ids=[code for code, _ in USAGE])
def test_stubs_accept_what_the_boundary_accepts(mypy_errors, index):
    code, accepted = USAGE[index]
    found = mypy_errors.get(index + 1, [])
    assert (not found) == accepted, found or f"mypy accepted: {code}"


USER_CODE = Path(__file__).resolve().parent / "typing" / "user_code.py"


def test_the_docs_examples_pass_mypy_strict():
    """tests/typing/user_code.py holds the README's and docs' examples as a user writes them."""
    pytest.importorskip("dask.distributed")
    result = run_mypy("mypy", "--strict", "--no-incremental", "--follow-imports=silent", USER_CODE.name,
                      cwd=USER_CODE.parent)
    assert result.returncode == 0, result.stdout + result.stderr
