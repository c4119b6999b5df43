"""No memory growth and no reference leaks across repeated calls.

Every function, constructor and method is called in a loop on each of its
paths: success, a binding error, a conversion error in the first and in the
last argument (so earlier arguments were already converted), a failure in
the kernel (internal error, MemoryError, a kernel's own TypeError) and a
refused access (re-entry from an argument's hook, propagated or swallowed).
After a warm-up, the process must not grow: native memory is read from the
C allocator (glibc's mallinfo2, RSS elsewhere), Python objects from
tracemalloc. And the reference count of every argument object, of the
instance and of every element, key and value inside the arguments must be
the same after the loop as before it. Tracked values are ints above 256 and
floats made at run time, never the interpreter's cached singletons.
"""

from __future__ import annotations

import collections
import ctypes
import gc
import math
import os
import sys
import tracemalloc
from dataclasses import dataclass, field
from typing import Callable

import pytest

from hostile_objects import Boom, Num, guarded, type_error_with_cause

import orvela_engine
from orvela_engine import orvela_native_core as core

InternalError = orvela_engine.InternalError
TOP = 2**64 - 1

WARM_UP = 40
NATIVE_ROUNDS = 600
NATIVE_SLACK = 16 * 1024  # bytes: catches a leak of ~27 bytes per call
TRACED_ROUNDS = 200
TRACED_SLACK = 8 * 1024
REFCOUNT_ROUNDS = 100  # even, so toggling mutations end where they began


# ================================================================ measuring


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                 "fordblks", "keepcost")]


def _native_meter():
    """Bytes held by the C allocator (heap plus mmapped blocks), or, without
    glibc's mallinfo2, the resident set size with a coarser slack."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        mallinfo2 = None
    if mallinfo2 is not None:
        mallinfo2.restype = _MallInfo2

        def in_use():
            info = mallinfo2()
            return info.uordblks + info.hblkhd

        return in_use, NATIVE_SLACK
    page = os.sysconf("SC_PAGE_SIZE")

    def resident():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * page

    return resident, 1024 * 1024


NATIVE_IN_USE, NATIVE_LIMIT = _native_meter()

# AddressSanitizer turns a failed allocation into an abort instead of
# std::bad_alloc, so the MemoryError path is left out under it.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


def tracked_objects(*roots):
    """The roots and every object reachable through lists, tuples, dicts
    (keys and values) and Num wrappers, except cached singletons."""
    seen = {}
    stack = list(roots)
    while stack:
        obj = stack.pop()
        if id(obj) in seen or obj is None or isinstance(obj, (bool, str)):
            continue
        if type(obj) is int and -5 <= obj <= 256:
            continue
        seen[id(obj)] = obj
        if isinstance(obj, (list, tuple)):
            stack.extend(obj)
        elif isinstance(obj, dict):
            stack.extend(obj.keys())
            stack.extend(obj.values())
        elif isinstance(obj, Num):
            stack.append(obj.value)
    return list(seen.values())


@dataclass
class Call:
    """One repeatable call: `fn(*args, **kwargs)`, the exception it must
    raise (None: it must succeed), and what runs after each call (to keep an
    instance from growing by design)."""

    fn: Callable
    args: tuple = ()
    kwargs: dict = field(default_factory=dict)
    raises: type | None = None
    reset: Callable | None = None

    def once(self):
        try:
            self.fn(*self.args, **self.kwargs)
        except BaseException as exc:  # noqa: BLE001 - the expected type is checked below
            if self.raises is None or type(exc) is not self.raises:
                raise
        else:
            assert self.raises is None, f"{self.fn} did not raise {self.raises.__name__}"
        if self.reset is not None:
            self.reset()

    def loop(self, rounds):
        for _ in range(rounds):
            self.once()


def settle():
    """Collects garbage and empties the interpreter's type attribute cache,
    which keeps (a bounded number of) attribute-name strings alive."""
    gc.collect()
    clear_type_cache = getattr(sys, "_clear_type_cache", None)
    if clear_type_cache is not None:
        clear_type_cache()


def assert_no_growth(call):
    call.loop(WARM_UP)
    settle()
    before = NATIVE_IN_USE()
    call.loop(NATIVE_ROUNDS)
    settle()
    native = NATIVE_IN_USE() - before

    tracemalloc.start()
    try:
        call.loop(WARM_UP)
        settle()
        traced_before = tracemalloc.get_traced_memory()[0]
        call.loop(TRACED_ROUNDS)
        settle()
        traced = tracemalloc.get_traced_memory()[0] - traced_before
    finally:
        tracemalloc.stop()

    assert native < NATIVE_LIMIT, f"native memory grew by {native} bytes over {NATIVE_ROUNDS} calls"
    assert traced < TRACED_SLACK, f"Python memory grew by {traced} bytes over {TRACED_ROUNDS} calls"


def assert_refcounts_kept(call):
    roots = [call.args, call.kwargs, getattr(call.fn, "__self__", None)]
    objects = tracked_objects(*roots)
    call.loop(2)
    settle()
    before = [sys.getrefcount(obj) for obj in objects]
    call.loop(REFCOUNT_ROUNDS)
    settle()
    after = [sys.getrefcount(obj) for obj in objects]
    changed = [(type(obj).__name__, repr(obj)[:60], b, a)
               for obj, b, a in zip(objects, before, after) if a != b]
    assert not changed, f"reference counts changed (type, object, before, after): {changed}"


# ================================================================ the callables


def engine():
    e = core.SpikeEngine(0.5)
    e.set_weights([{1001: 1.5}, {1002: 0.5, 1004: 0.25}])
    return e


def router():
    r = core.SpikeWTARouter(3, 4, 2)
    r.set_weights([{0: 0.5}, {1: 0.75, 3: 0.25}])
    return r


def causal():
    c = core.CausalSynapses(3)
    c.train_step([[1001], [1002]], 1005, 0.5)
    return c


def memory():
    m = core.ScalableSDRMemory(0.25)
    m.add_memory(1001, [1001, 1002, 1003])
    return m


@dataclass
class Callee:
    """A callable: its name ("function", "Class.__new__", "Class.method"),
    its parameter kinds, a maker of plain arguments, the maker of a prepared
    instance, and an exclusive call on that instance (for re-entry)."""

    name: str
    kinds: tuple
    good: Callable
    make: Callable | None = None
    exclusive: Callable | None = None
    reset: Callable | None = None

    def bind(self):
        """(callable, instance or None)."""
        if "." not in self.name:
            return getattr(core, self.name), None
        cls_name, method = self.name.split(".")
        if method == "__new__":
            return getattr(core, cls_name), None
        obj = self.make()
        return getattr(obj, method), obj


CALLEES = [
    Callee("calculate_sdr_overlap", ("ilist", "ilist"), lambda: ([1001, 1002, 1003], [1003, 1004])),
    Callee("sparse_propagate_threshold", ("ilist", "raw", "index", "float"),
         lambda: ([0, 1, 2, 0], [{0: 0.5, 1002: 0.75}, [(1, 0.5), (1001, 0.5)], [0.25, 0.5]], 1200, 0.5)),
    Callee("build_direct_synapses", ("ilist", "index"), lambda: ([1001, 1002, 1001, 1002], 2)),
    Callee("batch_tokens_to_sdr", ("ilists", "index", "float", "index"),
         lambda: ([[1003, 1003, 1007], [1005]], 1600, 0.25, 1042)),
    Callee("apply_homeostatic_scaling", ("wmaps", "flist", "float", "float"),
         lambda: ([{1000: 1.0, 1001: 2.0}, {1003: 0.5}], [0.5, 3.0], 1.0, 0.1)),
    Callee("SpikeEngine.__new__", ("float",), lambda: (0.5,)),
    Callee("SpikeEngine.set_weights", ("wmaps",), lambda: ([{1001: 1.5}, {1002: 0.5, 1004: 0.25}],),
         engine, lambda e: e.reset_potentials()),
    Callee("SpikeEngine.propagate", ("ilist", "float", "index"), lambda: ([0, 1, 1001], 0.5, 1002),
         engine, lambda e: e.reset_potentials()),
    Callee("SpikeEngine.apply_stdp", ("ilist", "ilist", "float"), lambda: ([0, 1, 1001], [1002, 1005], 0.125),
         engine, lambda e: e.reset_potentials()),
    Callee("SpikeEngine.normalize_weights", ("float",), lambda: (0.5,), engine, lambda e: e.reset_potentials()),
    Callee("SpikeWTARouter.__new__", ("index", "index", "index"), lambda: (3, 4, 2)),
    Callee("SpikeWTARouter.set_weights", ("wmaps",), lambda: ([{0: 0.5}, {1: 0.75, 1003: 0.25}],),
         router, lambda r: r.decay_weights(1.0)),
    Callee("SpikeWTARouter.set_thresholds", ("flist",), lambda: ([0.5, 0.25, 0.0, 1.0],),
         router, lambda r: r.decay_weights(1.0)),
    Callee("SpikeWTARouter.route", ("ilist", "flag"), lambda: ([0, 1, 1001], True),
         router, lambda r: r.decay_weights(1.0)),
    Callee("SpikeWTARouter.update_weights", ("ilist", "ilist", "float"), lambda: ([0, 1, 1001], [1, 2, 1002], 0.5),
         router, lambda r: r.decay_weights(1.0)),
    Callee("SpikeWTARouter.decay_weights", ("float",), lambda: (0.5,), router, lambda r: r.set_thresholds([0.0])),
    Callee("LIFNetwork.__new__", ("float", "float"), lambda: (0.5, 1.5)),
    Callee("LIFNetwork.forward", ("ilist",), lambda: ([1003, 1004, 1004],),
         lambda: core.LIFNetwork(0.5, 1.5), lambda n: n.reset()),
    Callee("CausalSynapses.__new__", ("index",), lambda: (1003,)),
    Callee("CausalSynapses.train_step", ("ilists", "index", "float"), lambda: ([[1001, 1002], [1003]], 1005, 0.5),
         causal, lambda c: c.train_step([], 1001, 0.5)),
    Callee("CausalSynapses.calculate_potentials", ("ilists",), lambda: ([[1001], [1002]],),
         causal, lambda c: c.train_step([], 1001, 0.5)),
    Callee("CausalSynapses.predict_and_learn", ("ilists", "ilist", "float", "float"),
         lambda: ([[1001], [1002]], [1005, 1006], 0.5, 0.25), causal, lambda c: c.train_step([], 1001, 0.5)),
    Callee("ScalableSDRMemory.__new__", ("float",), lambda: (0.25,)),
    Callee("ScalableSDRMemory.add_memory", ("index", "ilist"), lambda: (1007, [1001, 1002, 1009]),
         memory, lambda m: m.clear(), reset=lambda m: m.clear()),
    Callee("ScalableSDRMemory.search", ("ilist", "index"), lambda: ([1001, 1003, 1005], 1005),
         memory, lambda m: m.clear()),
    Callee("RewardModulatedSTDP.__new__", ("index", "float"), lambda: (1004, 0.5)),
    Callee("RewardModulatedSTDP.update_trace", ("ilist", "ilist"), lambda: ([0, 1, 1001], [1002, 1003]),
         lambda: core.RewardModulatedSTDP(4, 0.5), lambda s: s.apply_reward(0.0, 0.0)),
    Callee("RewardModulatedSTDP.apply_reward", ("float", "float"), lambda: (1.0, 0.5),
         lambda: core.RewardModulatedSTDP(4, 0.5), lambda s: s.update_trace([], [])),
]

NO_ARG_METHODS = [
    # (no-argument method, the method of the same instance whose first argument calls it from a hook)
    ("SpikeEngine.get_weights", "SpikeEngine.propagate"),
    ("SpikeEngine.reset_potentials", "SpikeEngine.propagate"),
    ("SpikeWTARouter.get_weights", "SpikeWTARouter.route"),
    ("SpikeWTARouter.get_thresholds", "SpikeWTARouter.route"),
    ("LIFNetwork.reset", "LIFNetwork.forward"),
    ("CausalSynapses.get_token_fan_in", "CausalSynapses.train_step"),
    ("ScalableSDRMemory.clear", "ScalableSDRMemory.search"),
    ("ScalableSDRMemory.memory_count", "ScalableSDRMemory.add_memory"),
]


# ================================================================ paths


def failing_value(kind):
    """An argument of `kind` whose conversion fails with a TypeError only
    after part of it was converted (so the prefix rule and the release of
    partial results both run)."""
    return {
        "ilist": lambda: [1001, 1002, Num(1003, raises=type_error_with_cause)],
        "ilists": lambda: [[1001, 1002], [1003, Num(1004, raises=type_error_with_cause)]],
        "flist": lambda: [float("0.5"), Num(0.25, returns="x")],
        "wmaps": lambda: [{1001: 0.5}, {1002: 0.25, 1003: Num(0.5, returns="x")}],
        "index": lambda: Num(1001, raises=type_error_with_cause),
        "float": lambda: Num(0.5, returns="x"),
        "flag": lambda: 1001,
    }[kind]()


def hooked_value(kind, hook):
    """An argument of `kind` whose conversion runs `hook`."""
    return {
        "ilist": lambda: [1001, Num(1002, hook=hook)],
        "ilists": lambda: [[1001], [Num(1002, hook=hook)]],
        "flist": lambda: [float("0.5"), Num(0.25, hook=hook)],
        "wmaps": lambda: [{1001: 0.5, Num(1002, hook=hook): 0.25}],
        "index": lambda: Num(1001, hook=hook),
        "float": lambda: Num(0.5, hook=hook),
    }[kind]()


def last_outcome():
    """A log for a swallowing hook that keeps only its latest entry."""
    return collections.deque(maxlen=1)


def toggling_weight_map():
    """A weight map whose key adds an entry on one walk and removes it on
    the next, so every walk ends in "dictionary changed size"."""
    d = {1001: float("0.5")}

    def toggle():
        if 1099 in d:
            del d[1099]
        else:
            d[1099] = float("0.25")

    d[Num(1002, hook=toggle)] = float("0.75")
    return d


def callee(name):
    """The table row of callable `name`."""
    return next(s for s in CALLEES if s.name == name)


def paths():
    """(id, builder of a Call) for every callable and path."""
    out = []
    for s in CALLEES:
        def build(s=s, replace=None, extra=(), kwargs=None, raises=None):
            fn, obj = s.bind()
            args = list(s.good())
            for index, make in (replace or {}).items():
                args[index] = make(obj) if callable(make) else make
            reset = (lambda: s.reset(obj)) if s.reset is not None else None
            return Call(fn, tuple(args) + tuple(extra), kwargs or {}, raises, reset)

        last = len(s.kinds) - 1
        out += [
            (f"{s.name}: succeeds", build),
            (f"{s.name}: too many arguments", lambda b=build: b(extra=(float("1.5"),), raises=TypeError)),
            (f"{s.name}: unexpected keyword", lambda b=build: b(kwargs={"bogus": float("1.5")}, raises=TypeError)),
            (f"{s.name}: first argument fails", lambda b=build, k=s.kinds[0]: b(
                replace={0: lambda obj: failing_value(k)}, raises=TypeError)),
        ]
        if last > 0:
            kind = s.kinds[last]
            out.append((f"{s.name}: last argument fails", lambda b=build, i=last, k=kind: b(
                replace={i: lambda obj: failing_value(k)}, raises=TypeError)))
        if s.kinds[0] in ("ilist", "index"):
            negative = [1001, -1001] if s.kinds[0] == "ilist" else -1001
            out.append((f"{s.name}: negative index", lambda b=build, v=negative: b(replace={0: v},
                                                                                    raises=OverflowError)))
        if s.exclusive is not None:
            kind = s.kinds[0]
            out += [
                (f"{s.name}: refused on access", lambda b=build, s=s, k=kind: b(
                    replace={0: lambda obj: hooked_value(k, lambda: s.exclusive(obj))}, raises=RuntimeError)),
                (f"{s.name}: re-entry refused and swallowed", lambda b=build, s=s, k=kind: b(
                    replace={0: lambda obj: hooked_value(k, guarded(lambda: s.exclusive(obj), last_outcome()))})),
            ]
    out += [
        ("sparse_propagate_threshold: out_size 2**62",
         lambda: Call(core.sparse_propagate_threshold, ([0], [{0: 1.0}], 2**62, 0.5), raises=InternalError)),
        ("sparse_propagate_threshold: weights not a list",
         lambda: Call(core.sparse_propagate_threshold, ([0, 1001], ({0: 1.0},), 3, 0.5), raises=TypeError)),
        ("sparse_propagate_threshold: row changing size",
         lambda: Call(core.sparse_propagate_threshold, ([0], [toggling_weight_map()], 1200, 0.5),
                      raises=InternalError)),
        ("sparse_propagate_threshold: entries that fail are skipped",
         lambda: Call(core.sparse_propagate_threshold,
                      ([0, 0], [{Num(1001, raises=type_error_with_cause): 0.5, 1002: Num(0.5, raises=Boom),
                                 -1003: 0.5, 1004: 0.5}], 1200, 0.5))),
        ("batch_tokens_to_sdr: vocab_size 0",
         lambda: Call(core.batch_tokens_to_sdr, ([[1001, 1002]], 0, 0.5, 1007), raises=InternalError)),
        ("batch_tokens_to_sdr: draw count too large",
         lambda: Call(core.batch_tokens_to_sdr, ([[1001]], TOP, math.inf, 1007), raises=InternalError)),
        *([] if SANITIZED else [
            ("batch_tokens_to_sdr: draws that cannot be allocated",
             lambda: Call(core.batch_tokens_to_sdr, ([[1001]], 2**50, 1.0, 1007), raises=MemoryError)),
        ]),
        ("apply_homeostatic_scaling: weight map changing size",
         lambda: Call(core.apply_homeostatic_scaling, ([{1001: 1.0}, toggling_weight_map()], [0.5], 1.0, 0.1),
                      raises=InternalError)),
        ("SpikeEngine.set_weights: weight map changing size",
         lambda: Call(engine().set_weights, ([toggling_weight_map()],), raises=InternalError)),
        ("SpikeWTARouter.set_weights: weight map changing size",
         lambda: Call(router().set_weights, ([{1001: 0.5}, toggling_weight_map()],), raises=InternalError)),
        ("SpikeWTARouter.route: too few thresholds", lambda: _short_thresholds_route()),
        ("SpikeWTARouter.__new__: input_dim 2**62",
         lambda: Call(core.SpikeWTARouter, (2**62, 1, 1), raises=InternalError)),
        ("SpikeWTARouter.__new__: num_experts 2**62",
         lambda: Call(core.SpikeWTARouter, (1, 2**62, 1), raises=InternalError)),
        ("CausalSynapses.__new__: max_delay 2**64-1",
         lambda: Call(core.CausalSynapses, (TOP,), raises=InternalError)),
        ("RewardModulatedSTDP.__new__: input_dim 2**62",
         lambda: Call(core.RewardModulatedSTDP, (2**62, 0.5), raises=InternalError)),
    ]
    for method, outer_name in NO_ARG_METHODS:
        out += [
            (f"{method}: succeeds", lambda m=method: _no_arg_call(m)),
            (f"{method}: called from a hook of {outer_name.split('.')[1]}",
             lambda m=method, o=outer_name: _no_arg_from_hook(m, o)),
        ]
    return out


def _short_thresholds_route():
    r = router()
    r.set_thresholds([float("1.5")])
    return Call(r.route, ([0, 1, 1001], False), raises=InternalError)


def _no_arg_call(method):
    cls_name, name = method.split(".")
    s = next(s for s in CALLEES if s.name.startswith(cls_name + ".") and s.make is not None)
    return Call(getattr(s.make(), name))


def _no_arg_from_hook(method, outer_name):
    """The outer method's first argument calls `method` on the same instance
    from its hook and swallows what that raises (refused, or allowed when
    both accesses are shared)."""
    s = callee(outer_name)
    fn, obj = s.bind()
    args = list(s.good())
    inner = getattr(obj, method.split(".")[1])
    args[0] = hooked_value(s.kinds[0], guarded(inner, last_outcome()))
    reset = (lambda: s.reset(obj)) if s.reset is not None else None
    return Call(fn, tuple(args), reset=reset)


PATHS = paths()


@pytest.fixture(scope="module", autouse=True)
def _frozen_heap():
    """Moves every object alive now out of the collector's reach, so the
    collections around each measurement only walk what the loops made."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


@pytest.mark.parametrize("build", [pytest.param(build, id=name) for name, build in PATHS])
def test_repeated_calls_do_not_grow_the_process(build):
    assert_no_growth(build())


@pytest.mark.parametrize("build", [pytest.param(build, id=name) for name, build in PATHS])
def test_repeated_calls_keep_reference_counts(build):
    assert_refcounts_kept(build())


@pytest.mark.parametrize("name", [s.name for s in CALLEES if s.name.endswith(".__new__")])
def test_building_and_dropping_instances_releases_native_state(name):
    cls = getattr(core, name.split(".")[0])
    args = callee(name).good()
    # Large instances make a missing release of native state obvious.
    big = {"SpikeWTARouter": (4096, 256, 2), "CausalSynapses": (4096,), "RewardModulatedSTDP": (4096, 0.5)}
    call = Call(lambda: cls(*big.get(cls.__name__, args)))
    assert_no_growth(call)
