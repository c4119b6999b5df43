"""The built package: exported symbols, its version, what it says when an extra is missing."""

import importlib.metadata
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import orvela_engine
from orvela_engine import orvela_native_core as core

MESON_BUILD = Path(__file__).resolve().parent.parent / "meson.build"
EXTENSIONS = sorted(Path(core.__file__).parent.glob("*.so"))


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_only_the_init_function_is_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", core.__file__], capture_output=True, text=True,
                         check=True)
    names = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert names == ["PyInit_orvela_native_core"]


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
@pytest.mark.parametrize("extension", EXTENSIONS, ids=[p.name.split(".")[0] for p in EXTENSIONS])
def test_every_module_exports_its_init_function_and_no_other_function(extension):
    out = subprocess.run(["nm", "-D", "--defined-only", str(extension)], capture_output=True, text=True,
                         check=True)
    functions = [line.split()[-1] for line in out.stdout.splitlines() if line.split()[1:2] == ["T"]]
    assert functions == [f"PyInit_{extension.name.split('.')[0]}"]


def test_version_is_the_distribution_version_and_meson_projects():
    assert orvela_engine.__version__ == importlib.metadata.version("orvela_engine")
    if MESON_BUILD.is_file():  # beside the sources
        project = re.search(r"project\([^)]*?version:\s*'([^']+)'", MESON_BUILD.read_text(), re.DOTALL)
        assert project and orvela_engine.__version__ == project.group(1)


def test_internal_error_comes_from_the_native_side(InternalError):
    from orvela_engine import _arrays, _state

    assert orvela_engine.InternalError is _state.InternalError is _arrays.InternalError is InternalError
    assert InternalError.__module__ == "orvela_engine" and InternalError.__qualname__ == "InternalError"
    assert "InternalError" not in dir(core)


# Hides numpy from imports, as if it were not installed.
NO_NUMPY = """
import sys
class Blocker:
    def find_spec(self, name, path=None, target=None):
        if name == "numpy" or name.startswith("numpy."):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None
sys.meta_path.insert(0, Blocker())
"""


def run_without_numpy(code):
    return subprocess.run([sys.executable, "-c", NO_NUMPY + code], capture_output=True, text=True, timeout=60)


def test_arrays_without_numpy_names_the_extra():
    result = run_without_numpy("""
import orvela_engine                    # the core needs no numpy
try:
    import orvela_engine.arrays
except ModuleNotFoundError as exc:
    assert exc.name == "numpy", exc.name
    print(exc)
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == ('orvela_engine.arrays needs numpy, which is not installed: '
                                     'pip install "orvela_engine[arrays]"')
