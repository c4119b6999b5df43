"""The built extension: exported symbols."""

import shutil
import subprocess

import pytest

from orvela_engine import orvela_native_core as core


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_only_the_init_function_is_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", core.__file__], capture_output=True, text=True,
                         check=True)
    names = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert names == ["PyInit_orvela_native_core"]
