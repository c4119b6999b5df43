"""Signals stop the module functions while they compute.

The five module functions run pending signal handlers every millisecond or
so of their work. A handler that raises (Ctrl-C's KeyboardInterrupt) ends
the call at once with that exception; one that returns lets the call go on
to its exact result.

The long calls below would each run for minutes. They run in a child
process, bounded by a timeout, so a call that cannot be interrupted fails
the test instead of holding up the suite.
"""

import signal
import subprocess
import sys
import textwrap

import pytest

from orvela_engine import orvela_native_core as core

pytestmark = pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs POSIX signals")

# Calls that spend minutes inside the native code, with small inputs.
LONG_CALLS = {
    # Every delay of a million positions: about 5 * 10**11 pair counts.
    "build_direct_synapses": "core.build_direct_synapses(bytes(10**6), 10**6)",
    # A million tokens, each drawing a million positions.
    "batch_tokens_to_sdr": "core.batch_tokens_to_sdr([range(10**6)], 1, 1e6, 0)",
    # 10**11 weights read from one long row.
    "sparse_propagate_threshold": "core.sparse_propagate_threshold([0] * 10**6, [[1.0] * 10**5], 10**5, 0.5)",
}

CHILD = """
import signal, sys
from orvela_engine import orvela_native_core as core

# A parent that ignores SIGINT (a background job) passes that on.
signal.signal(signal.SIGINT, signal.default_int_handler)
{setup}
print("calling", flush=True)
try:
    {call}
except {expected}:
    # The module still works after an interrupted call.
    print("interrupted", core.calculate_sdr_overlap([1, 2, 3], [3, 4]), flush=True)
else:
    print("finished", flush=True)
"""

# Far longer than an interrupted child needs, far shorter than a long call.
TIMEOUT = 60


def run_child(call, *, setup="", expected="KeyboardInterrupt", send_sigint=False):
    """Runs `call` in a child; returns what it printed after "calling"."""
    code = CHILD.format(setup=textwrap.dedent(setup), call=call, expected=expected)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "calling\n"
        if send_sigint:
            # Ctrl-C while the call runs (it lasts minutes when not interrupted).
            try:
                child.wait(timeout=1.0)
            except subprocess.TimeoutExpired:
                pass
            child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=TIMEOUT)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0
    return out


@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_ctrl_c_stops_a_long_call(name):
    out = run_child(LONG_CALLS[name], send_sigint=True)
    assert out == f"interrupted {0.3333333432674408}\n"


def test_exception_of_a_signal_handler_ends_the_call():
    setup = """
    def out_of_time(signum, frame):
        raise TimeoutError("out of time")
    signal.signal(signal.SIGALRM, out_of_time)
    signal.setitimer(signal.ITIMER_REAL, 0.5)
    """
    out = run_child(LONG_CALLS["build_direct_synapses"], setup=setup, expected="TimeoutError")
    assert out.startswith("interrupted ")


def canonical(value):
    """Nested dicts as sorted item lists: values and keys exact, order aside."""
    if isinstance(value, dict):
        return sorted((k, canonical(v)) for k, v in value.items())
    if isinstance(value, list):
        return [canonical(v) for v in value]
    return value


# Calls that cross many interruption points and still take well under a second.
COMPLETING_CALLS = {
    "calculate_sdr_overlap (bitmaps)": lambda: core.calculate_sdr_overlap(
        range(0, 4 * 10**6, 2), range(10**6)),
    "calculate_sdr_overlap (sets)": lambda: core.calculate_sdr_overlap(
        [i << 40 for i in range(0, 10**6, 2)], [i << 40 for i in range(10**6)]),
    "batch_tokens_to_sdr": lambda: core.batch_tokens_to_sdr([range(10**5), range(7, 10**4)], 1000, 0.02, 3),
    "sparse_propagate_threshold": lambda: core.sparse_propagate_threshold(
        list(range(200)) * 50, [{j: 0.001 * (i % 7) for j in range(i, i + 300)} for i in range(200)],
        400, 0.5),
    "apply_homeostatic_scaling": lambda: core.apply_homeostatic_scaling(
        [{j: 0.01 * j for j in range(2000)} for _ in range(200)], [0.5 * (i % 9) for i in range(200)], 1.0, 0.1),
    "build_direct_synapses": lambda: core.build_direct_synapses([(i * i) % 977 for i in range(200_000)], 6),
}


@pytest.mark.parametrize("name", sorted(COMPLETING_CALLS))
def test_handler_that_returns_lets_the_call_finish(name):
    call = COMPLETING_CALLS[name]
    quiet = canonical(call())
    ticks = []
    previous = signal.signal(signal.SIGALRM, lambda signum, frame: ticks.append(signum))
    signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
    try:
        noisy = canonical(call())
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert ticks
    assert noisy == quiet


def test_overlap_of_large_inputs_is_exact():
    # Both counting paths over inputs long enough for many interruption points.
    assert core.calculate_sdr_overlap(range(0, 4 * 10**6, 2), range(10**6)) == 0.25
    assert core.calculate_sdr_overlap([i << 40 for i in range(0, 10**6, 2)],
                                      [i << 40 for i in range(10**6)]) == 0.5
