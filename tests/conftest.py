import os

import numpy as np
import pytest

from hostile_objects import Index  # noqa: F401 - suites import it from here
from orvela_engine import orvela_native_core as core


f32 = np.float32
NAN = float("nan")
INF = float("inf")


def r32(x):
    """The 32-bit float nearest to x, as a Python float."""
    with np.errstate(all="ignore"):
        return float(f32(x))


def internal_error_type():
    """The module's internal-error type, obtained by provoking it."""
    d = {}

    def grow():
        d[object()] = 1.0

    d[Index(0, grow)] = 1.0
    try:
        core.apply_homeostatic_scaling([d], [], 0.0, 0.0)
    except BaseException as exc:  # noqa: BLE001 - that is the point
        return type(exc)
    raise AssertionError("no internal error raised")


@pytest.fixture(scope="session")
def InternalError():
    import orvela_engine

    found = internal_error_type()
    assert found is orvela_engine.InternalError
    return found


# Under AddressSanitizer a failing operator new ends the process instead of
# throwing, so tests that expect MemoryError from one cannot run there.
needs_failing_allocator = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer's allocator aborts on an impossible allocation")
