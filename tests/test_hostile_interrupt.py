"""Signals stop the module functions while they compute.

The five module functions run pending signal handlers every millisecond or
so of their work. A handler that raises (Ctrl-C's KeyboardInterrupt) ends
the call at once with that exception; one that returns lets the call go on
to its exact result.

The array calls that change nothing run without the interpreter lock, so
they cannot run handlers: Ctrl-C stops them at their next interruption
point, and the handler runs once the lock is back. A SIGINT handler that
returns makes such a call start over, to the same exact result. The array
calls that change an instance run to the end.

No test here waits for a while and hopes the call is still running: each
sends its signal once it knows the call is inside its computation. A call
holding the lock has converted its last argument (whose __index__ or
__float__ marks it) and runs a SIGALRM handler at an interruption point,
which sends the SIGINT. A call without the lock has put its SIGINT watch in
front of the interpreter's handler at its first interruption point, which a
thread sees (sigaction). A call on an instance holds its access, which a
conflicting call sees. The long calls would each run for minutes on any
machine; they run in a child process, bounded by a timeout, so a call that
cannot be interrupted fails the test instead of holding up the suite.
"""

import signal
import subprocess
import sys
import textwrap

import pytest

from orvela_engine import orvela_native_core as core

pytestmark = pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs POSIX signals")

# Calls that spend minutes inside the native code, with small inputs; `mark`
# is their last argument, converted just before the computation starts.
LONG_CALLS = {
    # Every delay of a million positions: about 5 * 10**11 pair counts.
    "build_direct_synapses": "core.build_direct_synapses(bytes(10**6), mark(10**6))",
    # A million tokens, each drawing a million positions.
    "batch_tokens_to_sdr": "core.batch_tokens_to_sdr([range(10**6)], 1, 1e6, mark(0))",
    # 10**11 weights read from one long row.
    "sparse_propagate_threshold": "core.sparse_propagate_threshold([0] * 10**6, [[1.0] * 10**5], 10**5, mark(0.5))",
}

# Sends one SIGINT from inside a call holding the lock: once the call has
# converted its marked argument, a SIGALRM handler that finds the calling
# code running (not the argument's own) runs at one of the call's
# interruption points.
MARKED_SIGINT = """
marked = False
calling_code = sys._getframe().f_code  # the code that makes the call

class mark:
    def __init__(self, value):
        self.value = value
    def __index__(self):
        return self.convert()
    def __float__(self):
        return float(self.convert())
    def convert(self):
        global marked
        marked = True
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        return self.value

def tick(signum, frame):
    if marked and frame.f_code is calling_code:
        signal.setitimer(signal.ITIMER_REAL, 0)
        os.kill(os.getpid(), signal.SIGINT)

signal.signal(signal.SIGALRM, tick)
"""

# Helpers of the children: the SIGINT action as the system holds it, and a
# thread that sends SIGINT once a call without the lock has put its watch in
# front of the interpreter's handler (at the call's first interruption point).
WATCH_HELPERS = """
import ctypes
libc = ctypes.CDLL(None, use_errno=True)

def sigint_action():
    # struct sigaction begins with the handler; the buffer is ample.
    action = ctypes.create_string_buffer(1024)
    if libc.sigaction(signal.SIGINT, None, action) != 0:
        raise OSError(ctypes.get_errno(), "sigaction")
    return action.raw[:ctypes.sizeof(ctypes.c_void_p)]

def sigint_once_watched():
    before = sigint_action()
    def watch():
        while sigint_action() == before:
            os.sched_yield()
        os.kill(os.getpid(), signal.SIGINT)
    thread = threading.Thread(target=watch, daemon=True)
    thread.start()
    return thread

def busy(instance, method):
    # An exclusive method with an argument it refuses: RuntimeError while
    # another call holds the instance, TypeError (nothing done) otherwise.
    try:
        getattr(instance, method)(*(["not a list"] if method == "forward" else [0, "not a list"]))
    except RuntimeError:
        return True
    except TypeError:
        return False
"""

# The same for the array calls that change nothing (numpy inputs, built in
# the child before the call starts).
ARRAY_SETUP = """
import numpy as np
from orvela_engine import arrays
zeros = np.zeros(10**6, dtype=np.int64)
memory = core.ScalableSDRMemory(0.0)
for i in range(10_000):
    memory.add_memory(i, list(range(100)))
queries = 50_000
offsets = np.arange(0, 100 * queries + 1, 100)
positions = np.tile(np.arange(100, dtype=np.uint64), queries)
"""

LONG_ARRAY_CALLS = {
    "direct_synapse_arrays": "arrays.direct_synapse_arrays(zeros, 10**6)",
    "count_direct_pairs": "arrays.count_direct_pairs(zeros, 10**6)",
    "encode_tokens": "arrays.encode_tokens(np.arange(10**6), 1, 1e6, 0)",
    # 50k queries, each counting 10k entries in each of 100 postings.
    "search_many": "arrays.search_many(memory, offsets, positions, 10)",
}

CHILD = """
import os, signal, sys, threading
from orvela_engine import orvela_native_core as core

# A parent that ignores SIGINT (a background job) passes that on.
signal.signal(signal.SIGINT, signal.default_int_handler)
{helpers}
{setup}
{start}
try:
    {call}
except KeyboardInterrupt:
    # The module still works after an interrupted call.
    print("interrupted", core.calculate_sdr_overlap([1, 2, 3], [3, 4]), flush=True)
else:
    print("finished", flush=True)
"""

# Far longer than an interrupted child needs, far shorter than a long call.
TIMEOUT = 120


def run_program(code):
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=TIMEOUT)
    return child.returncode, child.stdout


@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_ctrl_c_stops_a_long_call(name):
    code = CHILD.format(helpers=MARKED_SIGINT, setup="", start="", call=LONG_CALLS[name])
    assert run_program(code) == (0, f"interrupted {0.3333333432674408}\n")


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("name", sorted(LONG_ARRAY_CALLS))
def test_ctrl_c_stops_a_long_array_call(name, threads):
    code = CHILD.format(helpers=WATCH_HELPERS, setup=ARRAY_SETUP + f"arrays.set_threads({threads})",
                        start="sigint_once_watched()", call=LONG_ARRAY_CALLS[name])
    assert run_program(code) == (0, f"interrupted {0.3333333432674408}\n")


# Array calls of a second or so, and how the child prints their result.
MEDIUM_ARRAY_CALLS = {
    "direct_synapse_arrays": ("arrays.direct_synapse_arrays(zeros[:40_000], 40_000)",
                              "[a.tolist() for a in {}]"),
    "encode_tokens": ("arrays.encode_tokens(np.arange(300), 1, 1e6, 0)", "[a.tolist() for a in {}]"),
}


def array_child(body):
    """A child program: the helpers, the array setup, then `body` (dedented)."""
    head = textwrap.dedent("""
    import os, signal, threading
    from orvela_engine import orvela_native_core as core
    # A parent that ignores SIGINT (a background job) passes that on.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    """)
    return head + textwrap.dedent(WATCH_HELPERS) + textwrap.dedent(ARRAY_SETUP) + textwrap.dedent(body)


@pytest.mark.parametrize("name", sorted(MEDIUM_ARRAY_CALLS))
def test_sigint_handler_that_returns_restarts_an_array_call(name):
    # A SIGINT once the call computes stops it; the handler returns, and the
    # call starts over, to the result it gives without signals.
    call, show = MEDIUM_ARRAY_CALLS[name]
    code = array_child(f"""
    seen = []
    signal.signal(signal.SIGINT, lambda signum, frame: seen.append(signum))
    sender = sigint_once_watched()
    result = {call}
    sender.join()
    print("same", {show.format("result")} == {show.format(call)}, seen)
    """)
    assert run_program(code) == (0, f"same True [{int(signal.SIGINT)}]\n")


@pytest.mark.parametrize("action, outcome", [
    ("signal.SIG_IGN", (0, "kept True\nfinished\n")),           # an ignored SIGINT stays ignored
    ("signal.SIG_DFL", (-signal.SIGINT, "kept True\n")),         # the default action ends the process
])
def test_array_call_leaves_a_sigint_without_handler_alone(action, outcome):
    # The call passes many interruption points, where it would put a watch in
    # front of a handler; without one, the action stays as it was.
    code = array_child(f"""
    signal.signal(signal.SIGINT, {action})
    before = sigint_action()
    arrays.direct_synapse_arrays(zeros[:40_000], 40_000)
    print("kept", sigint_action() == before, flush=True)
    os.kill(os.getpid(), signal.SIGINT)
    print("finished")
    """)
    assert run_program(code) == outcome


def test_array_call_on_another_thread_is_not_stopped():
    # Only the main thread runs handlers: a call on another thread finishes
    # with its exact result while the main thread takes the KeyboardInterrupt.
    code = array_child("""
    call = lambda: [a.tolist() for a in arrays.search_many(memory, offsets[:2001], positions, 10)]
    quiet = call()  # on the main thread: the SIGINT watch is in front now
    results = []
    worker = threading.Thread(target=lambda: results.append(call()))
    worker.start()
    while not busy(memory, "add_memory"):
        pass
    try:
        # The worker's call holds the memory: it runs.
        os.kill(os.getpid(), signal.SIGINT)
        threading.Event().wait(60)
    except KeyboardInterrupt:
        print("interrupted")
    worker.join()
    print("same", results == [quiet])
    """)
    assert run_program(code) == (0, "interrupted\nsame True\n")


def test_array_call_that_changes_an_instance_runs_to_the_end():
    # lif_run keeps running through Ctrl-C; the KeyboardInterrupt comes after
    # it, and the layer holds what a quiet run leaves: the last inputs' charge.
    code = array_child("""
    steps = 60_000  # every step decays every charged neuron
    offsets, spikes = np.arange(steps + 1), np.arange(steps)
    last = list(range(steps - 5, steps))
    quiet = core.LIFNetwork(0.99, 1.5)
    arrays.lif_run(quiet, offsets, spikes)
    layer = core.LIFNetwork(0.99, 1.5)
    def sender():
        while not busy(layer, "forward"):
            pass
        # The call holds the layer: it runs.
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=sender).start()
    try:
        arrays.lif_run(layer, offsets, spikes)
        threading.Event().wait(60)
    except KeyboardInterrupt:
        fired = layer.forward(last)
        print("same", fired == quiet.forward(last), len(fired) > 0)
    """)
    assert run_program(code) == (0, "same True True\n")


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
