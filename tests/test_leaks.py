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
import copy
import ctypes
import gc
import math
import os
import sys
import tracemalloc
from dataclasses import dataclass, field
from typing import Callable

import pytest

from hostile_objects import Boom, Num, guarded, type_error_with_cause, with_hook

import orvela_engine
import surface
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
#
# Every callable of surface.py with its `tracked` arguments, on the class's
# `make_tracked` instance; re-entry runs the rows of surface.REENTRY.


def tracked(class_name):
    """A new instance of the class whose contents are ints above 256."""
    return surface.CLASS_BY_NAME[class_name].make_tracked()


def bind(entry):
    """(callable, instance or None) for a surface entry."""
    obj = entry.cls.make_tracked() if entry.is_method else None
    return entry.bind(obj), obj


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


def paths():
    """(id, builder of a Call) for every callable and path."""
    out = []
    for s in surface.ENTRIES:
        def build(s=s, replace=None, extra=(), kwargs=None, raises=None):
            fn, obj = bind(s)
            args = list(copy.deepcopy(s.tracked))
            for index, make in (replace or {}).items():
                args[index] = make(obj, args[index]) if callable(make) else make
            reset = (lambda: s.reset(obj)) if s.reset is not None else None
            return Call(fn, tuple(args) + tuple(extra), kwargs or {}, raises, reset)

        if not s.params:
            out.append((f"{s.name}: succeeds", build))
            continue
        last = len(s.kinds) - 1
        out += [
            (f"{s.name}: succeeds", build),
            (f"{s.name}: too many arguments", lambda b=build: b(extra=(float("1.5"),), raises=TypeError)),
            (f"{s.name}: unexpected keyword", lambda b=build: b(kwargs={"bogus": float("1.5")}, raises=TypeError)),
            (f"{s.name}: first argument fails", lambda b=build, k=s.kinds[0]: b(
                replace={0: lambda obj, plain: failing_value(k)}, raises=TypeError)),
        ]
        if last > 0:
            kind = s.kinds[last]
            out.append((f"{s.name}: last argument fails", lambda b=build, i=last, k=kind: b(
                replace={i: lambda obj, plain: failing_value(k)}, raises=TypeError)))
        if s.kinds[0] in ("ilist", "index"):
            negative = [1001, -1001] if s.kinds[0] == "ilist" else -1001
            out.append((f"{s.name}: negative index", lambda b=build, v=negative: b(replace={0: v},
                                                                                    raises=OverflowError)))
        if s.is_method:
            kind = s.kinds[0]
            exclusive = s.cls.exclusive
            out += [
                (f"{s.name}: refused on access", lambda b=build, k=kind, x=exclusive: b(
                    replace={0: lambda obj, plain: with_hook(k, plain, lambda: x(obj))}, raises=RuntimeError)),
                (f"{s.name}: re-entry refused and swallowed", lambda b=build, k=kind, x=exclusive: b(
                    replace={0: lambda obj, plain: with_hook(k, plain, guarded(lambda: x(obj), last_outcome()))})),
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
         lambda: Call(tracked("SpikeEngine").set_weights, ([toggling_weight_map()],), raises=InternalError)),
        ("SpikeWTARouter.set_weights: weight map changing size",
         lambda: Call(tracked("SpikeWTARouter").set_weights, ([{1001: 0.5}, toggling_weight_map()],),
                      raises=InternalError)),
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
    for outer_name, index, inner_name in surface.REENTRY:
        out.append((f"{inner_name}: called from a hook of {outer_name.split('.')[1]}",
                    lambda o=outer_name, i=index, n=inner_name: _reentry_call(o, i, n)))
    return out


def _short_thresholds_route():
    r = tracked("SpikeWTARouter")
    r.set_thresholds([float("1.5")])
    return Call(r.route, ([0, 1, 1001], False), raises=InternalError)


def _reentry_call(outer_name, index, inner_name):
    """The outer method's argument `index` calls the inner method on the
    same instance from its hook and swallows what that raises (refused, or
    allowed when both accesses are shared)."""
    outer, inner = surface.entry(outer_name), surface.entry(inner_name)
    fn, obj = bind(outer)
    args = list(copy.deepcopy(outer.tracked))
    inner_args = copy.deepcopy(inner.tracked)
    call_inner = guarded(lambda: inner.bind(obj)(*inner_args), last_outcome())
    args[index] = with_hook(outer.kinds[index], args[index], call_inner)
    reset = (lambda: outer.reset(obj)) if outer.reset is not None else None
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


@pytest.mark.parametrize("name", [c.new.name for c in surface.CLASSES])
def test_building_and_dropping_instances_releases_native_state(name):
    cls = getattr(core, name.split(".")[0])
    args = copy.deepcopy(surface.entry(name).tracked)
    # Large instances make a missing release of native state obvious.
    big = {"SpikeWTARouter": (4096, 256, 2), "CausalSynapses": (4096,), "RewardModulatedSTDP": (4096, 0.5)}
    call = Call(lambda: cls(*big.get(cls.__name__, args)))
    assert_no_growth(call)
