"""The checkpoint and array modules as a hostile caller meets them.

The native modules `orvela_engine._state` and `orvela_engine._arrays` are
importable, so they are called here directly, past the package's Python
front: wrong types, odd buffers, extreme integers, hooks that re-enter the
instance, and threads that change the arguments while a call runs without
the interpreter lock. Every call gives a result or the expected exception,
never a crash; every path is also run in a loop to show that the process
does not grow.
"""

from __future__ import annotations

import copy
import pickle
import subprocess
import sys
import textwrap

import pytest

import checkpoint_records
from hostile_objects import Index
from test_leaks import Call, assert_no_growth, assert_refcounts_kept

import orvela_engine as oe
from orvela_engine import orvela_native_core as core

np = pytest.importorskip("numpy")
from orvela_engine import _arrays, _state, arrays  # noqa: E402

TOP = 2**64 - 1


def u64(*values):
    return np.array(values, dtype=np.uint64)


def i64(*values):
    return np.array(values, dtype=np.int64)


def memory():
    m = core.ScalableSDRMemory(0.1)
    m.add_memory(1, [1, 2, 3])
    m.add_memory(2, [3, 4])
    return m


def counts():
    return _arrays.count_direct_pairs(u64(1, 2, 3, 1, 2), 2, u64())


def record():
    synapses = core.CausalSynapses(2)
    synapses.train_step([[1], [2]], 3, 0.5)
    return oe.dumps(synapses)


# ================================================================ direct calls

# (label, call, expected exception or None for a result)
DIRECT = [
    ("threads -1", lambda: _arrays.threads(-1), OverflowError),
    ("threads 10**30", lambda: _arrays.threads(10**30), OverflowError),
    ("threads None", lambda: _arrays.threads(None), TypeError),
    ("threads float", lambda: _arrays.threads(1.5), TypeError),
    ("threads 2**64-1 is clamped", lambda: _arrays.threads(TOP), None),
    ("set_threads 0", lambda: arrays.set_threads(0), ValueError),
    ("set_threads -1", lambda: arrays.set_threads(-1), ValueError),
    ("set_threads 10**30", lambda: arrays.set_threads(10**30), ValueError),
    ("search top_k 0", lambda: _arrays.search_many(memory(), i64(0, 2), u64(3, 4), 0), None),
    ("search top_k 2**64-1", lambda: _arrays.search_many(memory(), i64(0, 2), u64(3, 4), TOP), None),
    ("search top_k -1", lambda: _arrays.search_many(memory(), i64(0, 2), u64(3, 4), -1), OverflowError),
    ("search offsets overrun", lambda: _arrays.search_many(memory(), i64(0, 5), u64(3, 4), 1), ValueError),
    ("search offsets 2**62", lambda: _arrays.search_many(memory(), i64(0, 2**62), u64(3, 4), 1), ValueError),
    ("search offsets negative", lambda: _arrays.search_many(memory(), i64(-1, 1), u64(3, 4), 1), ValueError),
    ("search offsets empty", lambda: _arrays.search_many(memory(), i64(), u64(3, 4), 1), ValueError),
    ("search offsets decrease", lambda: _arrays.search_many(memory(), i64(0, 2, 1), u64(3, 4), 1), ValueError),
    ("search uint64 offsets", lambda: _arrays.search_many(memory(), u64(0, 2), u64(3, 4), 1), TypeError),
    ("search 2-D values", lambda: _arrays.search_many(memory(), i64(0), np.zeros((1, 1), np.uint64), 1),
     TypeError),
    ("search >u8 values", lambda: _arrays.search_many(memory(), i64(0, 1), np.array([3], ">u8"), 1), TypeError),
    ("search strided values", lambda: _arrays.search_many(memory(), i64(0, 1), np.arange(4, dtype=np.uint64)[::2],
                                                          1), TypeError),
    ("search bytearray values", lambda: _arrays.search_many(memory(), i64(0, 1), bytearray(8), 1), TypeError),
    ("search memoryview 'I'", lambda: _arrays.search_many(memory(), i64(0, 1), memoryview(bytes(8)).cast("I"), 1),
     TypeError),
    ("search memoryview 'Q'", lambda: _arrays.search_many(memory(), i64(0, 1), memoryview(bytes(8)).cast("Q"), 1),
     None),
    ("search read-only values", lambda: _arrays.search_many(memory(), i64(0, 1), np.frombuffer(bytes(8), np.uint64),
                                                            1), None),
    ("search None instance", lambda: _arrays.search_many(None, i64(0), u64(), 1), TypeError),
    ("search other class", lambda: _arrays.search_many(core.LIFNetwork(1, 1), i64(0), u64(), 1), TypeError),
    ("front bool dtype", lambda: arrays.search_many(memory(), [0, 1], np.array([True]), 1), TypeError),
    ("front object dtype", lambda: arrays.search_many(memory(), [0, 1], np.array([1], dtype=object), 1), TypeError),
    ("front float dtype", lambda: arrays.search_many(memory(), [0, 1], np.array([1.0]), 1), TypeError),
    ("front negative int", lambda: arrays.search_many(memory(), [0, 1], [-4], 1), OverflowError),
    ("front uint64 offsets 2**63", lambda: arrays.search_many(memory(), u64(0, 2**63), [3], 1), ValueError),
    ("encode empty vocabulary", lambda: _arrays.encode_tokens(u64(1), 0, 0.5, 0), oe.InternalError),
    ("encode 1e40 density", lambda: _arrays.encode_tokens(u64(1), 100, 1e40, 0), oe.InternalError),
    ("encode NaN density", lambda: _arrays.encode_tokens(u64(1), 100, float("nan"), 0), None),
    ("direct window 2**64-1", lambda: _arrays.direct_synapse_arrays(u64(1, 2, 3), TOP), None),
    ("count window 2**64-1", lambda: _arrays.count_direct_pairs(u64(1, 2), TOP, u64(4)), None),
    ("merge no parts", lambda: _arrays.merge_direct_counts([]), None),
    ("merge short tuple", lambda: _arrays.merge_direct_counts([(1, 2)]), TypeError),
    ("merge lengths differ", lambda: _arrays.merge_direct_counts([(2, u64(1, 2), u64(1), u64(), u64(), u64(),
                                                                    u64())]), ValueError),
    ("merge rows differ", lambda: _arrays.merge_direct_counts([(2, u64(1), u64(1), u64(1, 1), u64(1), u64(1),
                                                                  u64(1))]), ValueError),
    ("merge windows differ", lambda: _arrays.merge_direct_counts([counts(), (3,) + counts()[1:]]), ValueError),
    ("weights of a shard", lambda: _arrays.direct_weights(_arrays.count_direct_pairs(u64(1, 2), 2, u64(4))),
     ValueError),
    ("lif offsets overrun", lambda: _arrays.lif_run(core.LIFNetwork(0.5, 1.5), i64(0, 3), u64(1)), ValueError),
    ("route unknown line", lambda: _arrays.route_and_update_many(core.SpikeWTARouter(3, 4, 2), i64(0, 1), u64(7),
                                                                 0.5), None),
    ("causal depth 0", lambda: _arrays.causal_train_many(core.CausalSynapses(1), i64(0, 1), u64(1), u64(2), 0.5,
                                                         0), None),
    ("causal outnumbered", lambda: _arrays.causal_train_many(core.CausalSynapses(1), i64(0, 1), u64(1),
                                                             u64(2, 3), 0.5, 1), ValueError),
    ("import_state None", lambda: _state.import_state(None), TypeError),
    ("import_state str", lambda: _state.import_state("record"), TypeError),
    ("import_state empty", lambda: _state.import_state(b""), ValueError),
    ("import_state strided", lambda: _state.import_state(memoryview(record())[::2]), BufferError),
    ("import_state 2-D", lambda: _state.import_state(np.frombuffer(record(), np.uint8).reshape(1, -1)), None),
    ("loads strided", lambda: oe.loads(memoryview(record())[::2]), oe.CheckpointError),
    ("loads uint64 array", lambda: oe.loads(np.frombuffer(record()[:88], np.uint64)), oe.CheckpointError),
    ("export_state None", lambda: _state.export_state(None), TypeError),
    ("export_state module", lambda: _state.export_state(core), TypeError),
]


@pytest.mark.parametrize("label, call, expected", DIRECT, ids=[row[0] for row in DIRECT])
def test_direct_calls_give_a_result_or_the_exception(label, call, expected):
    try:
        if expected is None:
            call()
        else:
            with pytest.raises(expected):
                call()
    finally:
        arrays.set_threads(2)


def _core_index_error(value):
    """The OverflowError the core's index converter raises for `value`."""
    with pytest.raises(OverflowError) as caught:
        core.calculate_sdr_overlap([value], [1])
    return str(caught.value)


@pytest.mark.parametrize("value", [2**64, 2**100, -1])
@pytest.mark.parametrize("call", [
    lambda tokens: arrays.direct_synapse_arrays(tokens, 2),
    lambda tokens: arrays.count_direct_pairs([1], 2, tokens),
    lambda tokens: arrays.encode_tokens(tokens, 100, 0.1, 0),
], ids=["direct_synapse_arrays", "count_direct_pairs lookahead", "encode_tokens"])
def test_out_of_range_tokens_are_worded_as_the_core_words_them(call, value):
    with pytest.raises(OverflowError) as caught:
        call([3, value, 4])
    assert str(caught.value) == _core_index_error(value)


@pytest.mark.parametrize("call", [
    lambda a: arrays.count_direct_pairs(a, 1),
    lambda a: arrays.search_many(memory(), [0, 3], a, 1),
    lambda a: arrays.search_many(memory(), a, [1, 2, 3, 4, 5, 6, 7, 8], 1),
], ids=["tokens", "values", "offsets"])
def test_masked_arrays_are_refused(call):
    # Their masked values would be read as they are: -1 became token 2**64 - 1.
    masked = np.ma.masked_array([0, 1, -1], mask=[0, 0, 1])
    with pytest.raises(TypeError, match="must not be a masked array"):
        call(masked)


def test_set_threads_refuses_a_bool():
    # set_threads(True) would quietly mean one thread.
    before = arrays.get_threads()
    with pytest.raises(TypeError, match="'bool' object cannot be interpreted as an integer"):
        arrays.set_threads(True)
    assert arrays.get_threads() == before


_TYPE_CHANGES = {
    "del __len__": lambda t: delattr(t, "__len__"),
    "set __len__": lambda t: setattr(t, "__len__", lambda self: 0),
    "new attribute": lambda t: setattr(t, "extra", 1),
}
if sys.version_info >= (3, 12):
    _TYPE_CHANGES["del __buffer__"] = lambda t: delattr(t, "__buffer__")


@pytest.mark.parametrize("change", list(_TYPE_CHANGES.values()), ids=list(_TYPE_CHANGES))
def test_the_native_array_type_is_immutable(change):
    # One type serves every array result: a changed one would break them all.
    result = _arrays.encode_tokens(u64(1, 2), 100, 0.1, 0)[1]
    with pytest.raises(TypeError):
        change(type(result))
    assert np.asarray(_arrays.encode_tokens(u64(1, 2), 100, 0.1, 0)[1]).tolist() == np.asarray(result).tolist()


# ================================================================ re-entry


class Hooked(Index):
    """An index and a float whose conversion first runs `hook`."""

    def __float__(self):
        self._run()
        return 0.5


def _reentry_cases():
    def search(m, hook):
        return lambda: _arrays.search_many(m, i64(0, 1), u64(3), Hooked(1, hook))

    def train(s, hook):
        return lambda: _arrays.causal_train_many(s, i64(0, 1), u64(1), u64(2), Hooked(0, hook), 1)

    m = memory()
    s = core.CausalSynapses(2)
    return [
        ("search_many, add_memory inside", search(m, lambda: m.add_memory(9, [1])), RuntimeError),
        ("search_many, dumps inside", search(m, lambda: oe.dumps(m)), None),
        ("causal_train_many, dumps inside", train(s, lambda: oe.dumps(s)), RuntimeError),
        ("causal_train_many, deepcopy inside", train(s, lambda: copy.deepcopy(s)), RuntimeError),
        ("causal_train_many, pickle inside", train(s, lambda: pickle.dumps(s)), RuntimeError),
        ("train_step, dumps inside", lambda: s.train_step([[Hooked(1, lambda: oe.dumps(s))]], 2, 0.5),
         RuntimeError),
    ]


@pytest.mark.parametrize("label, call, expected", _reentry_cases(), ids=[c[0] for c in _reentry_cases()])
def test_reentry_from_an_argument_is_refused(label, call, expected):
    if expected is None:
        call()
    else:
        with pytest.raises(expected, match="Already"):
            call()


def test_instance_dropped_by_its_own_argument_stays_alive_for_the_call():
    import functools

    call = functools.partial(_arrays.causal_train_many, core.CausalSynapses(2))
    drop = Hooked(0, lambda: call.__setstate__((len, (), {}, None)))
    call(i64(0, 1), u64(1), u64(2), drop, 1)


def _parts_changing(change):
    """Parts whose second context window, when converted, runs `change(parts)`."""
    c = counts()
    parts = [c, (Index(2, lambda: change(parts, c)),) + c[1:], c]
    return parts


@pytest.mark.parametrize("change", [
    lambda parts, c: parts.clear(),
    lambda parts, c: parts.extend([c] * 50),
    lambda parts, c: parts.__setitem__(1, None),
], ids=["cleared", "grown", "converting part dropped"])
def test_merge_parts_list_changed_while_converted(change):
    parts = _parts_changing(change)
    try:
        merged = _arrays.merge_direct_counts(parts)
    except TypeError:
        return  # a part that is no longer a counts tuple
    assert merged[0] == 2


# ================================================================ crafted pickles


def _reduced(func, args):
    class Crafted:
        def __reduce__(self):
            return func, args

    return pickle.dumps(Crafted())


CRAFTED = [
    ("loads of an int", oe.loads, (5,), TypeError),
    ("loads of garbage", oe.loads, (b"garbage",), oe.CheckpointError),
    ("loads without data", oe.loads, (), TypeError),
    ("import_state of None", _state.import_state, (None,), TypeError),
    ("import_state of a damaged record", _state.import_state, (record()[:-1] + b"\0",), ValueError),
]


@pytest.mark.parametrize("label, func, args, expected", CRAFTED, ids=[c[0] for c in CRAFTED])
def test_crafted_reduce_tuples_fail_cleanly(label, func, args, expected):
    with pytest.raises(expected):
        pickle.loads(_reduced(func, args))


# ================================================================ arguments changed by another thread

# The child of the tests below: `calls` calls of one case while a thread
# writes one of its argument arrays in a loop. Each call must give a result
# within what was allocated for it, or a ValueError; never a crash (a
# sanitizer build reports a write past a buffer at once).
_MUTATED = textwrap.dedent("""
    import sys, threading
    import numpy as np
    from orvela_engine import _arrays, orvela_native_core as core
    _arrays.threads(2)
    case, calls = sys.argv[1], int(sys.argv[2])
    u64 = lambda a: np.asarray(a, dtype=np.uint64)
    if case == "direct_weights tokens":
        # The table of occurrences is sized from the last token: flipped far out.
        k = 1000
        tokens = u64(np.arange(k))
        counts = (1, tokens, u64(np.ones(k)), u64(np.ones(k)), u64(np.zeros(k)), u64(np.arange(k)),
                  u64(np.ones(k)))
        target, values, at = tokens, (k - 1, k - 1 + 2**34), -1
        call = lambda: len(_arrays.direct_weights(counts)) == k
    elif case.startswith("merge_direct_counts"):
        # Two parts without a shared key, cut into pieces at keys of the first.
        n = 70_000
        pre = u64(np.arange(0, 2 * n, 2))
        ones, zeros, tokens = u64(np.ones(n)), u64(np.zeros(n)), u64(np.arange(2 * n))
        first = (1, tokens, u64(np.ones(2 * n)), ones, pre, zeros, ones)
        second = (1, tokens, u64(np.ones(2 * n)), ones, pre + 1, zeros, ones)
        if case.endswith("cut key"):
            # The key of the first cut, read again, lies beyond every row.
            g = n // 3
            target, values = pre, (2 * g, 2**40)
            at = g
        else:
            # A whole column between two orders.
            target = second[4]
            values = (pre + 1, pre)
            at = slice(None)
        call = lambda: len(_arrays.merge_direct_counts([first, second])[3]) <= 2 * n
    elif case == "count_direct_pairs tokens":
        tokens = u64(np.arange(50_000) % 700)
        target, values, at = tokens, (5, 2**63), 20_000
        call = lambda: len(_arrays.count_direct_pairs(tokens, 4, u64([1, 2]))[4]) <= 4 * 50_002
    elif case == "encode_tokens tokens":
        tokens = u64(np.arange(20_000) % 300)
        target, values, at = tokens, (7, 2**62), 10_000
        call = lambda: len(_arrays.encode_tokens(tokens, 4096, 0.01, 3)[0]) == 20_001
    elif case == "causal_train_many spikes":
        spikes = u64(np.arange(20_000) % 50)
        offsets = np.arange(20_001, dtype=np.int64)
        synapses = core.CausalSynapses(8)
        target, values, at = spikes, (3, 2**60), 9_000
        call = lambda: _arrays.causal_train_many(synapses, offsets, spikes, spikes[1:], 0.1, 8) is None
    # The writer flips its spot many times per pass, in numpy's copy loop
    # without the lock: once through a view repeating that one element, or
    # the whole column at once.
    if isinstance(at, int):
        flips = np.resize(u64(values), 1 << 16)
        spot = np.lib.stride_tricks.as_strided(target[at:][:1], shape=flips.shape, strides=(0,))
        passes = [flips]
    else:
        spot, passes = target, [u64(v) for v in values]
    stop = False
    def writer():
        while not stop:
            for values in passes:
                np.copyto(spot, values)
    thread = threading.Thread(target=writer)
    thread.start()
    try:
        for _ in range(calls):
            try:
                assert call()
            except ValueError:
                pass
    finally:
        stop = True
        thread.join()
    print("done")
""")

MUTATED_CASES = {
    # The cases a write could once corrupt memory in, with more calls.
    "direct_weights tokens": 3000,
    "merge_direct_counts cut key": 400,
    "merge_direct_counts column": 100,
    "count_direct_pairs tokens": 100,
    "encode_tokens tokens": 100,
    "causal_train_many spikes": 50,
}


@pytest.mark.parametrize("case", sorted(MUTATED_CASES))
def test_released_calls_survive_arguments_changed_by_another_thread(case):
    """Released calls read the caller's arrays without the interpreter lock,
    while another thread may write them: every value is read once, or copied,
    and no write depends on a value read again."""
    done = subprocess.run([sys.executable, "-c", _MUTATED, case, str(MUTATED_CASES[case])],
                          capture_output=True, text=True, timeout=600)
    assert (done.returncode, done.stdout) == (0, "done\n"), done.stderr[-2000:]


# ================================================================ leaks


def _leak_calls():
    m = memory()
    layer = core.LIFNetwork(0.5, 1.5)
    router = core.SpikeWTARouter(3, 4, 2)
    synapses = core.CausalSynapses(2)
    c = counts()
    data = record()
    spikes = u64(*range(300, 340))
    offsets = i64(0, 10, 20, 40)
    reentry = Hooked(1, lambda: m.add_memory(9, [1]))
    return [
        ("threads", Call(_arrays.threads, (0,))),
        ("threads error", Call(_arrays.threads, (-1,), raises=OverflowError)),
        ("encode_tokens", Call(_arrays.encode_tokens, (spikes, 1000, 0.05, 7))),
        ("encode_tokens error", Call(_arrays.encode_tokens, (spikes, 0, 0.05, 7), raises=oe.InternalError)),
        ("encode_tokens wrong dtype", Call(_arrays.encode_tokens, (offsets, 1000, 0.05, 7), raises=TypeError)),
        ("search_many", Call(_arrays.search_many, (m, offsets, spikes, 3))),
        ("search_many overrun", Call(_arrays.search_many, (m, i64(0, 99), spikes, 3), raises=ValueError)),
        ("search_many re-entry", Call(_arrays.search_many, (m, offsets, spikes, reentry), raises=RuntimeError)),
        ("front search_many", Call(arrays.search_many, (m, [0, 2], [300, 301], 3))),
        ("direct_synapse_arrays", Call(_arrays.direct_synapse_arrays, (spikes, 3))),
        ("count_direct_pairs", Call(_arrays.count_direct_pairs, (spikes, 3, u64(1, 2)))),
        ("merge_direct_counts", Call(_arrays.merge_direct_counts, ([c, c],))),
        ("merge_direct_counts error", Call(_arrays.merge_direct_counts, ([c, (9,) + c[1:]],), raises=ValueError)),
        ("merge_direct_counts bad array", Call(_arrays.merge_direct_counts, ([c, c[:4] + (i64(1),) + c[5:]],),
                                               raises=TypeError)),
        ("direct_weights", Call(_arrays.direct_weights, (c,))),
        ("front count, merge, weights", Call(lambda: arrays.direct_weights(arrays.merge_direct_counts(
            arrays.count_direct_pairs(spikes, 2))))),
        ("lif_run", Call(_arrays.lif_run, (layer, offsets, spikes))),
        ("route_and_update_many", Call(_arrays.route_and_update_many, (router, i64(0, 1, 2), u64(0, 1), 0.5))),
        ("causal_train_many", Call(_arrays.causal_train_many, (synapses, offsets, spikes, u64(1, 2), 0.5, 2),
                                   reset=lambda: _arrays.causal_train_many(synapses, i64(0), u64(), u64(), 0.5, 0))),
        ("dumps", Call(oe.dumps, (synapses,))),
        ("dumps error", Call(oe.dumps, (5,), raises=TypeError)),
        ("loads", Call(oe.loads, (data,))),
        ("loads damaged", Call(oe.loads, (data[:-1] + b"\0",), raises=oe.CheckpointError)),
        ("loads truncated", Call(oe.loads, (data[:30],), raises=oe.CheckpointError)),
        ("import_state error", Call(_state.import_state, (None,), raises=TypeError)),
        ("deepcopy", Call(copy.deepcopy, (synapses,))),
        ("pickle round trip", Call(lambda: pickle.loads(pickle.dumps(m)))),
        ("views outliving their tuple", Call(lambda: [np.asarray(a)[1:] for a in
                                                      _arrays.search_many(m, offsets, spikes, 3)])),
    ]


LEAK_CALLS = _leak_calls()


@pytest.mark.parametrize("label, call", LEAK_CALLS, ids=[c[0] for c in LEAK_CALLS])
def test_repeated_new_api_calls_do_not_grow_the_process(label, call):
    assert_no_growth(call)


@pytest.mark.parametrize("label, call", LEAK_CALLS, ids=[c[0] for c in LEAK_CALLS])
def test_repeated_new_api_calls_keep_reference_counts(label, call):
    assert_refcounts_kept(call)


# ================================================================ a second thread during a released-lock call


def _long_lif_call(layer):
    rng = np.random.default_rng(0)

    def call(steps):
        arrays.lif_run(layer, np.arange(steps + 1, dtype=np.int64) * 500,
                       rng.integers(0, 50_000, steps * 500, dtype=np.uint64))

    return call


@pytest.mark.parametrize("conflict", [oe.dumps, copy.copy, copy.deepcopy, pickle.dumps],
                         ids=["dumps", "copy", "deepcopy", "pickle"])
def test_checkpoint_of_an_instance_in_an_exclusive_array_call_is_refused(conflict):
    from test_arrays import run_while

    layer = core.LIFNetwork(0.9, 2.0)
    error = run_while(_long_lif_call(layer), lambda: conflict(layer), (200, 2000, 20000))
    assert str(error) == "Already mutably borrowed"
    assert type(oe.loads(oe.dumps(layer))) is core.LIFNetwork  # free again afterwards


@pytest.mark.parametrize("meanwhile", ["drop the reference", "set_threads", "get_threads"])
def test_a_released_lock_call_finishes_exactly_whatever_runs_meanwhile(meanwhile):
    import threading

    stream = np.random.default_rng(3).integers(0, 2_000, 60_000).astype(np.uint64)
    arrays.set_threads(2)
    reference = core.CausalSynapses(6)
    arrays.causal_train_many(reference, None, stream, stream[1:], 0.5)

    holder = {"synapses": core.CausalSynapses(6)}
    started = threading.Event()
    result = {}

    def worker(synapses):
        started.set()
        arrays.causal_train_many(synapses, None, stream, stream[1:], 0.5)
        result["record"] = oe.dumps(synapses)

    thread = threading.Thread(target=worker, args=(holder["synapses"],))
    thread.start()
    started.wait()
    try:
        for n in range(1, 40):
            if meanwhile == "drop the reference":
                holder.clear()
            elif meanwhile == "set_threads":
                arrays.set_threads(1 + n % 5)
            else:
                assert 1 <= arrays.get_threads() <= 1024
    finally:
        thread.join()
        arrays.set_threads(2)
    # Tables are compared as dicts: the order of pre tokens follows each map.
    assert checkpoint_records.parse(result["record"]) == checkpoint_records.parse(oe.dumps(reference))
