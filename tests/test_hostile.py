"""Hostile input at the Python boundary.

Every function, constructor and method is called with arguments built to
break the boundary: numbers whose __index__ / __float__ raise, lie or call
back into the instance, sequences with absurd or failing lengths and
iterators, containers changed while they are converted, unreadable type
names, and sizes that cannot be allocated. Each call must return or raise a
Python exception; afterwards the instance must be free and usable, and where
the call failed before the kernel ran, its observable state must equal that
of an untouched twin. A call that succeeds despite the hostility must give
what the equivalent plain call gives a twin.

The cases run group by group in a child interpreter (this file run as a
script), so a crash or a hang fails one group with its exit status, the case
it happened in and its stderr, instead of ending the test run.
"""

from __future__ import annotations

import collections
import copy
import json
import math
import os
import pickle
import re
import subprocess
import sys
import types
import warnings
import weakref
from dataclasses import dataclass, field
from typing import Callable

import pytest

from hostile_objects import (
    BadGetitem,
    BadIter,
    Boom,
    Fatal,
    FloatWithBadFloat,
    HostileDict,
    HostileList,
    HostileTuple,
    IndexOnly,
    IntWithBadIndex,
    IterOverridingList,
    IterOverridingTuple,
    LenLiar,
    NoBool,
    Num,
    PlainListSubclass,
    Unprintable,
    boom,
    fatal,
    guarded,
    in_thread,
    opaque,
    recorded,
    spoofed_ndarray,
    type_error_with_cause,
)

import orvela_engine
from orvela_engine import orvela_native_core as core

try:
    import numpy as np
except ImportError:  # the numpy variants are dropped without it
    np = None

InternalError = orvela_engine.InternalError
STAND_IN = "<failed to extract type name>"


# ================================================================ expectations


class Same:
    """The call succeeds and equals the plain call on an untouched twin."""

    def __repr__(self):
        return "Same()"


SAME = Same()


@dataclass
class Raises:
    """The call raises exactly `exc` (not a subclass), with this message
    (exact, or a full regex match) and, if given, this __cause__ type."""

    exc: type
    message: str | None = None
    match: str | None = None
    cause: type | None = None


@dataclass
class Value:
    """The call returns this value (after the target's normalisation)."""

    value: object


class Fails:
    """The call raises the internal-error exception or MemoryError."""


class Raised:
    """The call raises some ordinary Exception (what exactly is not fixed)."""


@dataclass
class Variant:
    """One hostile value for one parameter: the object passed, the plain
    value it must be equivalent to, the expected outcome, and what the hooks
    it carries must have recorded."""

    value: object
    clean: object = None
    expect: object = SAME
    log: list | None = None
    outer: Callable | None = None  # for container elements: the plain list the whole converts to


def check_outcome(outcome, expect):
    """Problems with `outcome` (("ok", result) or ("raised", exc)) against `expect`."""
    kind, payload = outcome
    if isinstance(expect, (Same, Value)):
        if kind != "ok":
            return [f"raised {type(payload).__qualname__}: {payload!s:.300}"]
        if isinstance(expect, Value) and not same_value(payload, expect.value):
            return [f"returned {payload!r:.300}, expected {expect.value!r:.300}"]
        return []
    if kind != "raised":
        return [f"returned {payload!r:.300} instead of raising"]
    if isinstance(expect, Raised):
        if not isinstance(payload, Exception):
            return [f"raised {type(payload).__qualname__}, not an Exception: {payload!s:.300}"]
        return []
    if isinstance(expect, Fails):
        if type(payload) not in (InternalError, MemoryError):
            return [f"raised {type(payload).__qualname__}: {payload!s:.300}, expected InternalError or MemoryError"]
        return []
    problems = []
    if type(payload) is not expect.exc:
        problems.append(f"raised {type(payload).__qualname__}: {payload!s:.300}, expected {expect.exc.__qualname__}")
    elif expect.message is not None and str(payload) != expect.message:
        problems.append(f"message {str(payload)!r}, expected {expect.message!r}")
    elif expect.match is not None and not re.fullmatch(expect.match, str(payload), re.S):
        problems.append(f"message {str(payload)!r} does not match {expect.match!r}")
    if expect.cause is not None and type(payload.__cause__) is not expect.cause:
        problems.append(f"__cause__ {payload.__cause__!r}, expected a {expect.cause.__qualname__}")
    return problems


def same_value(a, b):
    """Equality of results: numbers must match in type too, and NaN equals NaN."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b if isinstance(a, (bool, int, float)) else a == b


def run(call):
    """("ok", result) or ("raised", exception) of `call()`."""
    try:
        return ("ok", call())
    except BaseException as exc:  # noqa: BLE001 - every outcome is examined
        return ("raised", exc)


# ================================================================ subjects


@dataclass
class Subject:
    """A class under attack: how to build a prepared instance, an exclusive
    call that would change the state if it were let through, a shared call
    (if the class has one), and a reading of the observable state."""

    cls: type
    make: Callable
    exclusive: Callable
    shared: Callable | None
    observe: Callable


def _engine():
    e = core.SpikeEngine(0.5)
    e.set_weights([{1: 0.75, 2: 0.25}, {2: 0.5, 3: 2.0}])
    e.propagate([0], 10.0, 5)
    return e


def _router():
    r = core.SpikeWTARouter(3, 4, 2)
    r.set_weights([{0: 0.5, 1: 0.25}, {2: 1.0}, {}])
    r.set_thresholds([0.0, 0.125, 0.25, 0.5])
    return r


def _lif():
    n = core.LIFNetwork(0.5, 1.5)
    n.forward([3])
    return n


def _causal():
    c = core.CausalSynapses(2)
    c.train_step([[1], [2]], 5, 0.5)
    return c


def _memory():
    m = core.ScalableSDRMemory(0.1)
    m.add_memory(1, [1, 2, 3, 4])
    m.add_memory(2, [3, 4, 5])
    return m


def _stdp():
    s = core.RewardModulatedSTDP(4, 0.5)
    s.update_trace([0], [3])
    return s


SUBJECTS = {
    "SpikeEngine": Subject(
        core.SpikeEngine, _engine,
        exclusive=lambda e: e.reset_potentials(),
        shared=lambda e: e.get_weights(),
        observe=lambda e: (e.get_weights(), sorted(e.propagate([0, 1], 0.3, 100))),
    ),
    "SpikeWTARouter": Subject(
        core.SpikeWTARouter, _router,
        exclusive=lambda r: r.set_thresholds([9.0, 9.0, 9.0, 9.0]),
        shared=lambda r: r.get_thresholds(),
        observe=lambda r: (r.get_weights(), r.get_thresholds(), r.route([0, 1, 2], False)),
    ),
    "LIFNetwork": Subject(
        core.LIFNetwork, _lif,
        exclusive=lambda n: n.reset(),
        shared=None,
        observe=lambda n: (sorted(n.forward([3, 5])), sorted(n.forward([5, 11]))),
    ),
    "CausalSynapses": Subject(
        core.CausalSynapses, _causal,
        exclusive=lambda c: c.train_step([[1]], 9, 0.5),
        shared=lambda c: c.get_token_fan_in(),
        # Fan-in totals are summed in hash-map order, so they are compared rounded.
        observe=lambda c: ({k: round(v, 5) for k, v in c.get_token_fan_in().items()},
                           c.calculate_potentials([[1, 2, 3, 11], [1, 2, 3, 11], [1, 2, 3, 11]])),
    ),
    "ScalableSDRMemory": Subject(
        core.ScalableSDRMemory, _memory,
        exclusive=lambda m: m.clear(),
        shared=lambda m: m.memory_count(),
        observe=lambda m: (m.memory_count(), m.search([1, 2, 3, 4, 5, 9, 11], 100)),
    ),
    # Nothing of its state is readable; only freedom and usability are checked.
    "RewardModulatedSTDP": Subject(
        core.RewardModulatedSTDP, _stdp,
        exclusive=lambda s: s.update_trace([1], [2]),
        shared=None,
        observe=lambda s: None,
    ),
}


# ================================================================ targets


@dataclass
class Target:
    """A callable: "function", "Class.__new__" or "Class.method", its
    parameters with their kinds, plain arguments valid for the prepared
    instance, and how its result is normalised before comparison."""

    name: str
    params: tuple
    good: tuple
    normalize: Callable = lambda result: result
    access: str | None = None

    @property
    def class_name(self):
        return self.name.split(".")[0] if "." in self.name else None

    @property
    def method(self):
        return self.name.split(".")[1] if "." in self.name else None

    @property
    def subject(self):
        return SUBJECTS.get(self.class_name)

    def bind(self, obj):
        """The Python callable for this target on `obj` (None for functions)."""
        if self.class_name is None:
            return getattr(core, self.name)
        if self.method == "__new__":
            return self.subject.cls
        return getattr(obj, self.method)


def _weights_for_propagation():
    return [{0: 0.5, 2: 0.75}, [(1, 0.5), (2, 0.5)]]


def _sorted_missed(result):
    missed, rate = result
    return sorted(missed), rate


def T(name, params, good, normalize=None, access=None):
    """A row of the target table; constructors compare the state they build."""
    t = Target(name, tuple(params), tuple(good), access=access)
    if normalize is not None:
        t.normalize = normalize
    elif t.method == "__new__":
        t.normalize = lambda inst, s=t: s.subject.observe(inst)
    return t


EXCL, SHARED = "exclusive", "shared"

TARGETS = [
    T("calculate_sdr_overlap", [("sdr_a", "ilist"), ("sdr_b", "ilist")], ([1, 2, 3], [3, 4])),
    T("sparse_propagate_threshold",
      [("active_spikes", "ilist"), ("weights", "raw"), ("out_size", "index"), ("threshold", "float")],
      ([0, 1], _weights_for_propagation(), 3, 0.5)),
    T("build_direct_synapses", [("tokens", "ilist"), ("context_window", "index")], ([1, 2, 1, 2], 2)),
    T("batch_tokens_to_sdr",
      [("batch_tokens", "ilists"), ("vocab_size", "index"), ("sdr_density", "float"), ("seed", "index")],
      ([[3, 3, 7], [5]], 16, 0.25, 42)),
    T("apply_homeostatic_scaling",
      [("weights", "wmaps"), ("firing_rates", "flist"), ("target_rate", "float"), ("learning_rate", "float")],
      ([{0: 1.0, 1: 2.0}, {3: 0.5}], [0.5, 3.0], 1.0, 0.1)),
    T("SpikeEngine.__new__", [("decay_rate", "float")], (0.5,)),
    T("SpikeEngine.set_weights", [("weights", "wmaps")], ([{1: 1.5}, {2: 0.5, 4: 0.25}],), access=EXCL),
    T("SpikeEngine.propagate", [("active_spikes", "ilist"), ("threshold", "float"), ("max_spikes", "index")],
      ([0, 1], 0.5, 2), access=EXCL),
    T("SpikeEngine.apply_stdp", [("pre_spikes", "ilist"), ("post_spikes", "ilist"), ("lr", "float")],
      ([0, 1], [2, 5], 0.125), access=EXCL),
    T("SpikeEngine.normalize_weights", [("max_weight", "float")], (0.5,), access=EXCL),
    T("SpikeWTARouter.__new__", [("input_dim", "index"), ("num_experts", "index"), ("top_k", "index")],
      (3, 4, 2)),
    T("SpikeWTARouter.set_weights", [("weights", "wmaps")], ([{0: 0.5}, {1: 0.75, 3: 0.25}],), access=EXCL),
    T("SpikeWTARouter.set_thresholds", [("thresholds", "flist")], ([0.5, 0.25, 0.0, 1.0],), access=EXCL),
    T("SpikeWTARouter.route", [("input_spikes", "ilist"), ("learning", "flag")], ([0, 1], True), access=EXCL),
    T("SpikeWTARouter.update_weights", [("input_spikes", "ilist"), ("winners", "ilist"), ("lr", "float")],
      ([0, 1], [1, 2], 0.5), access=EXCL),
    T("SpikeWTARouter.decay_weights", [("decay_rate", "float")], (0.5,), access=EXCL),
    T("LIFNetwork.__new__", [("decay_rate", "float"), ("threshold", "float")], (0.5, 1.5)),
    T("LIFNetwork.forward", [("input_spikes", "ilist")], ([3, 4, 4],), normalize=sorted, access=EXCL),
    T("CausalSynapses.__new__", [("max_delay", "index")], (3,)),
    T("CausalSynapses.train_step",
      [("spike_history", "ilists"), ("next_token", "index"), ("learning_rate", "float")],
      ([[1, 2], [3]], 5, 0.5), access=EXCL),
    T("CausalSynapses.calculate_potentials", [("spike_history", "ilists")], ([[1], [2]],), access=SHARED),
    T("CausalSynapses.predict_and_learn",
      [("spike_history", "ilists"), ("actual_next_spikes", "ilist"), ("learning_rate", "float"),
       ("threshold", "float")],
      ([[1], [2]], [5, 6], 0.5, 0.25), normalize=_sorted_missed, access=EXCL),
    T("ScalableSDRMemory.__new__", [("threshold", "float")], (0.25,)),
    T("ScalableSDRMemory.add_memory", [("mem_id", "index"), ("sdr", "ilist")], (7, [1, 2, 9]), access=EXCL),
    T("ScalableSDRMemory.search", [("query_sdr", "ilist"), ("top_k", "index")], ([3, 4, 5, 6], 5),
      access=SHARED),
    T("RewardModulatedSTDP.__new__", [("input_dim", "index"), ("trace_decay", "float")], (4, 0.5)),
    T("RewardModulatedSTDP.update_trace", [("pre_spikes", "ilist"), ("post_spikes", "ilist")],
      ([0, 1], [2, 3]), access=EXCL),
    T("RewardModulatedSTDP.apply_reward", [("reward", "float"), ("learning_rate", "float")], (1.0, 0.5),
      access=EXCL),
]

NO_ARG_METHODS = {
    "SpikeEngine": ["get_weights", "reset_potentials"],
    "SpikeWTARouter": ["get_weights", "get_thresholds"],
    "LIFNetwork": ["reset"],
    "CausalSynapses": ["get_token_fan_in"],
    "ScalableSDRMemory": ["clear", "memory_count"],
    "RewardModulatedSTDP": [],
}


# ================================================================ variant catalogs
#
# A catalog is a list of (label, make) pairs; make(holder) builds the Variant.
# `holder` is the list the value will be placed in when it is an element of a
# sequence argument (None for a whole argument), so that element hooks can
# change the container being converted.


@dataclass
class Ctx:
    """What a variant builder may use: the target, the parameter under
    attack, the instance (None for functions and constructors) and a log
    for hooks that record what they saw."""

    target: Target
    param: str
    obj: object
    log: list = field(default_factory=list)

    def exclusive(self):
        return self.target.subject.exclusive(self.obj)

    def shared(self):
        return self.target.subject.shared(self.obj)

    def nested(self):
        """The same callable with plain arguments (functions and constructors)."""
        return self.target.bind(None)(*copy.deepcopy(self.target.good))

    def prefixed(self, text):
        return f"argument '{self.param}': {text}"


def const(*args, **kwargs):
    """A catalog builder for a variant that does not depend on its holder."""
    return lambda holder: Variant(*args, **kwargs)


BORROWED = ("RuntimeError", "Already borrowed")


def reentry_variants(ctx, hooked):
    """Hooks that call back into the module while the argument is converted.
    `hooked(hook)` returns (hostile value running `hook`, its plain value)."""
    t = ctx.target

    def entry(label, hook, expect=SAME, log=None):
        return (label, lambda holder: Variant(*hooked(hook), expect, log))

    if ctx.obj is None:
        return [entry("calls the same callable again", ctx.nested)]
    s = t.subject
    out = [entry("re-enters with exclusive access", ctx.exclusive, Raises(RuntimeError, "Already borrowed"))]
    if s.shared is not None:
        shared_ok = t.access == SHARED
        out.append(entry("re-enters with shared access", ctx.shared,
                         SAME if shared_ok else Raises(RuntimeError, "Already mutably borrowed")))
        out.append(entry("re-enters shared and swallows", guarded(ctx.shared, ctx.log), SAME,
                         [("ok",) if shared_ok else ("RuntimeError", "Already mutably borrowed")]))
    out += [
        entry("re-enters exclusive and swallows", guarded(ctx.exclusive, ctx.log), SAME, [BORROWED]),
        entry("another thread calls in", in_thread(ctx.exclusive, ctx.log), SAME, [BORROWED]),
        entry("calls a different instance", lambda: s.exclusive(s.make())),
    ]
    return out


def index_variants(ctx, base):
    p = ctx.prefixed
    negative = Raises(OverflowError, "can't convert negative int to unsigned")
    out = [
        ("__index__ raises", const(Num(base, raises=boom), base, Raises(Boom, "boom"))),
        ("__index__ raises TypeError", const(Num(base, raises=type_error_with_cause), base,
                                             Raises(TypeError, p("bad value"), cause=KeyError))),
        ("__index__ raises BaseException", const(Num(base, raises=fatal), base, Raises(Fatal, "fatal"))),
        ("__index__ raises a TypeError without a message", const(Num(base, raises=TypeError), base,
                                                                 Raises(TypeError, p("")))),
        ("__index__ raises a TypeError that cannot be printed",
         const(Num(base, raises=lambda: TypeError(Unprintable())), base, Raised())),
        ("__index__ returns a float", const(Num(base, returns=1.5), base,
                                            Raises(TypeError, p("__index__ returned non-int (type float)")))),
        ("__index__ returns None", const(Num(base, returns=None), base,
                                         Raises(TypeError, p("__index__ returned non-int (type NoneType)")))),
        ("__index__ returns -1", const(Num(base, returns=-1), base, negative)),
        ("__index__ returns 2**64", const(Num(base, returns=2**64), base,
                                          Raises(OverflowError, "int too big to convert"))),
        ("float", const(1.0, base, Raises(TypeError, p("'float' object cannot be interpreted as an integer")))),
        ("int subclass with a failing __index__", const(IntWithBadIndex(base), base)),
    ]
    if np is not None:
        out += [("numpy integer", const(np.uint16(base), base)),
                ("negative numpy integer", const(np.int64(-3), base, negative))]
    return out + reentry_variants(ctx, lambda hook: (Num(base, hook=hook), base))


def float_variants(ctx, base):
    p = ctx.prefixed
    out = [
        ("__float__ raises", const(Num(base, raises=boom), base, Raises(Boom, "boom"))),
        ("__float__ raises TypeError", const(Num(base, raises=type_error_with_cause), base,
                                             Raises(TypeError, p("bad value"), cause=KeyError))),
        ("__float__ raises BaseException", const(Num(base, raises=fatal), base, Raises(Fatal, "fatal"))),
        ("__float__ returns a str", const(Num(base, returns="x"), base,
                                          Raises(TypeError, p("Num.__float__ returned non-float (type str)")))),
        ("int too large for a double", const(10**400, base, Raises(OverflowError, "int too large to convert to float"))),
        ("None", const(None, base, Raises(TypeError, p("must be real number, not NoneType")))),
        ("str", const("0.5", base, Raises(TypeError, p("must be real number, not str")))),
        ("number known only by __index__", const(IndexOnly(3), 3.0)),
        ("__index__-only number that raises", const(IndexOnly(3, raises=boom), 3.0, Raises(Boom, "boom"))),
        ("float subclass with a failing __float__", const(FloatWithBadFloat(base), base)),
    ]
    if np is not None:
        out.append(("numpy float32", const(np.float32(base), base)))
    return out + reentry_variants(ctx, lambda hook: (Num(base, hook=hook), base))


def opaque_variants(ctx, target_name):
    """Objects whose type name cannot be extracted, refused with the stand-in."""
    expect = Raises(TypeError, ctx.prefixed(f"'{STAND_IN}' object cannot be converted to '{target_name}'"))
    out = [
        ("type name raises", const(opaque(boom), None, expect)),
        ("type name raises BaseException", const(opaque(fatal), None, expect)),
        ("type name is not a str", const(opaque(lambda: 5), None, expect)),
        ("type name is not UTF-8", const(opaque(lambda: "\udc80"), None, expect)),
    ]
    if ctx.obj is not None:
        out.append(("type name re-enters", const(opaque(lambda: ctx.exclusive() or "X"), None, expect)))
    return out


def flag_variants(ctx, base):
    p = ctx.prefixed
    out = [
        ("int 1", const(1, base, Raises(TypeError, p("'int' object cannot be converted to 'PyBool'")))),
        ("object without a truth value", const(NoBool(), base,
                                               Raises(TypeError, p("'NoBool' object cannot be converted to 'PyBool'")))),
    ]
    if np is not None:
        out.append(("numpy bool", const(np.bool_(True), base, Raises(
            TypeError, match=re.escape(p("'")) + r"bool_?' object cannot be converted to 'PyBool'"))))
    return out + opaque_variants(ctx, "PyBool")


def sequence_variants(ctx, items, element_variants, hooked, extra):
    """Variants of a sequence argument whose plain form is `items`.

    `element_variants(ctx)` is the catalog of hostile elements (placed first
    in the list); `hooked(hook)` gives an element running `hook` and its
    plain value; `extra` is a plain element used when a hook adds one.
    """
    p = ctx.prefixed
    rest = list(items)
    refusal = Raises(TypeError, match=re.escape(p("")) + r".*\bstr\b.*vector.*")
    seq = "cannot be converted to 'Sequence'"
    out = [
        ("str", const("ab", None, refusal)),
        ("str subclass", const(type("Text", (str,), {})("ab"), None, refusal)),
        ("set", const(set(), None, Raises(TypeError, p(f"'set' object {seq}")))),
        ("dict", const({}, None, Raises(TypeError, p(f"'dict' object {seq}")))),
        ("generator", const((x for x in rest), None, Raises(TypeError, p(f"'generator' object {seq}")))),
        ("None", const(None, None, Raises(TypeError, p(f"'NoneType' object {seq}")))),
    ]
    out += opaque_variants(ctx, "Sequence")
    for label, length in [("2**62", 2**62), ("sys.maxsize", sys.maxsize), ("-1", -1), ("2**64", 2**64),
                          ("a str", "x"), ("raising", boom), ("raising BaseException", fatal)]:
        out.append((f"__len__ reports {label}", const(LenLiar(rest, length), rest)))
    if ctx.obj is not None:
        out += [
            ("__len__ re-enters", const(LenLiar(rest, 3, hook=recorded(ctx.exclusive, ctx.log)), rest, SAME,
                                        log=[BORROWED])),
            ("__iter__ re-enters", const(BadIter(rest, "hook", hook=ctx.exclusive), rest,
                                         Raises(RuntimeError, "Already borrowed"))),
        ]
    else:
        out.append(("__len__ calls the same callable", const(LenLiar(rest, 3, hook=ctx.nested), rest)))
    out += [
        ("__iter__ raises", const(BadIter(rest, "raise"), None, Raises(Boom, "boom"))),
        ("__iter__ raises TypeError", const(BadIter(rest, "raise", exc=type_error_with_cause), None,
                                            Raises(TypeError, p("bad value"), cause=KeyError))),
        ("__iter__ returns a non-iterator", const(BadIter(rest, "non-iterator"), None,
                                                  Raises(TypeError, p("iter() returned non-iterator of type 'int'")))),
        ("iteration raises after one item", const(BadIter(rest, "next"), None, Raises(Boom, "boom"))),
        ("iteration raises BaseException", const(BadIter(rest, "next", exc=fatal), None, Raises(Fatal, "fatal"))),
        ("__getitem__ raises at the last item", const(BadGetitem(rest, len(rest) - 1), None, Raises(Boom, "boom"))),
        ("list subclass whose __iter__ differs from its storage", const(IterOverridingList(rest), rest)),
        ("tuple subclass whose __iter__ differs from its storage", const(IterOverridingTuple(rest), rest)),
        ("list subclass", const(PlainListSubclass(rest), rest)),
    ]

    def mutating(label, mutate, plain, container=list):
        def make(_):
            holder = container()
            value, clean = hooked(lambda: mutate(holder))
            holder.extend([value, *rest])
            return Variant(holder, plain(clean))

        out.append((f"element {label}", make))

    mutating("appends to the list", lambda h: h.append(extra), lambda c: [c, *rest, extra])
    mutating("appends to the list subclass", lambda h: h.append(extra), lambda c: [c, *rest, extra],
             PlainListSubclass)
    mutating("clears the list", lambda h: h.clear(), lambda c: [c])
    mutating("clears the list subclass", lambda h: h.clear(), lambda c: [c], PlainListSubclass)
    mutating("replaces the next item", lambda h: h.__setitem__(1, extra), lambda c: [c, extra, *rest[1:]])
    mutating("replaces itself", lambda h: h.__setitem__(0, extra), lambda c: [c, *rest])
    mutating("deletes itself", lambda h: h.__delitem__(0), lambda c: [c, *rest[1:]])
    mutating("extends the list by a thousand", lambda h: h.extend([extra] * 1000),
             lambda c: [c, *rest, *([extra] * 1000)])

    def element(make_element):
        def make(_):
            holder = []
            v = make_element(holder)
            holder.extend([v.value, *rest])
            plain = v.outer(rest) if v.outer is not None else [v.clean, *rest]
            return Variant(holder, plain, v.expect, v.log)

        return make

    out += [(f"item: {label}", element(make)) for label, make in element_variants(ctx)]
    return out


def ilist_variants(ctx, items):
    out = sequence_variants(ctx, items, lambda c: index_variants(c, 11),
                            lambda hook: (Num(11, hook=hook), 11), 12)
    p = ctx.prefixed
    rest = list(items)
    out += [
        ("bytes", const(bytes(rest), rest)),
        ("bytearray subclass named like a numpy array, iterating differently",
         const(spoofed_ndarray(bytes([200] * len(rest)), rest), rest)),
    ]
    if np is not None:
        interleaved = np.array([x for pair in zip(rest, [77] * len(rest)) for x in pair], dtype=np.int64)
        out += [
            ("strided numpy array", const(interleaved[::2], rest)),
            ("big-endian numpy array", const(np.array(rest, dtype=">u8"), rest)),
            ("0-d numpy array", const(np.array(rest[0]), None, Raises(TypeError, p("iteration over a 0-d array")))),
            ("numpy float array", const(np.array(rest, dtype=np.float64), None, Raises(
                TypeError, match=re.escape(p("")) + r".*cannot be interpreted as an integer"))),
            ("negative numpy array", const(np.array([*rest, -1]), None,
                                           Raises(OverflowError, "can't convert negative int to unsigned"))),
            ("numpy object array with a raising item",
             const(np.array([Num(1, raises=boom)], dtype=object), None, Raises(Boom, "boom"))),
        ]
    return out


def flist_variants(ctx, items):
    out = sequence_variants(ctx, items, lambda c: float_variants(c, 0.5),
                            lambda hook: (Num(0.5, hook=hook), 0.5), 0.75)
    rest = list(items)
    out.append(("bytearray subclass named like a numpy array, iterating differently",
                const(spoofed_ndarray(bytes([200] * len(rest)), rest), rest)))
    if np is not None:
        interleaved = np.array([x for pair in zip(rest, [77.0] * len(rest)) for x in pair], dtype=np.float32)
        out += [
            ("strided numpy float32 array", const(interleaved[::2], rest)),
            ("big-endian numpy array", const(np.array(rest, dtype=">f8"), rest)),
            ("numpy object array with a raising item",
             const(np.array([Num(1, raises=boom)], dtype=object), None, Raises(Boom, "boom"))),
        ]
    return out


def ilists_variants(ctx, items):
    out = sequence_variants(ctx, items, lambda c: ilist_variants(c, [1, 2]),
                            lambda hook: ([Num(11, hook=hook)], [11]), [12])
    if np is not None:
        out.append(("2-d numpy array", const(np.array([[1, 2], [3, 4]], dtype=np.uint32), [[1, 2], [3, 4]])))
    return out


def dict_variants(ctx):
    """Hostile rows of a weight-map list; make(holder) gets the outer list."""
    p = ctx.prefixed
    base = {3: 0.25, 4: 0.75}
    pd = "cannot be converted to 'PyDict'"
    out = [
        ("int", const(5, None, Raises(TypeError, p(f"'int' object {pd}")))),
        ("mappingproxy", const(types.MappingProxyType(dict(base)), None,
                               Raises(TypeError, p(f"'mappingproxy' object {pd}")))),
        ("UserDict", const(collections.UserDict(base), None, Raises(TypeError, p(f"'UserDict' object {pd}")))),
        ("list of pairs", const([(3, 0.25)], None, Raises(TypeError, p(f"'list' object {pd}")))),
        ("dict subclass whose accessors raise", const(HostileDict(base), dict(base))),
        ("OrderedDict", const(collections.OrderedDict(base), dict(base))),
        *opaque_variants(ctx, "PyDict")[:1],
    ]

    def keyed(make):
        def build(holder):
            v = make(holder)
            return Variant({**base, v.value: 0.5}, {**base, v.clean: 0.5}, v.expect, v.log)

        return build

    def valued(make):
        def build(holder):
            v = make(holder)
            return Variant({**base, 11: v.value}, {**base, 11: v.clean}, v.expect, v.log)

        return build

    out += [(f"key {label}", keyed(make)) for label, make in index_variants(ctx, 11)]
    out += [(f"value {label}", valued(make)) for label, make in float_variants(ctx, 0.5)]

    def mutating(label, mutate, expect, outer=None):
        def build(holder):
            d = dict(base)
            key = Num(11, hook=lambda: mutate(d, key, holder))
            d[key] = float("0.5")  # a value only the dict refers to
            return Variant(d, {**base, 11: 0.5}, expect, outer=outer)

        out.append((f"key {label}", build))

    changed = Raises(InternalError, "dictionary changed size during iteration")
    mutating("deletes its own entry", lambda d, k, h: d.pop(k), changed)
    mutating("adds an entry", lambda d, k, h: d.__setitem__(99, 1.0), changed)
    mutating("clears its dict", lambda d, k, h: d.clear(), changed)
    mutating("swaps itself for another key", lambda d, k, h: (d.pop(k), d.__setitem__(99, 1.0)),
             Raises(InternalError, "dictionary keys changed during iteration"))
    mutating("replaces its own value", lambda d, k, h: d.__setitem__(k, 9.0), SAME)
    mutating("clears the outer list", lambda d, k, h: h.clear(), SAME, outer=lambda rest: [{**base, 11: 0.5}])
    mutating("removes its dict from the outer list", lambda d, k, h: h.__delitem__(0), SAME,
             outer=lambda rest: [{**base, 11: 0.5}, *rest[1:]])

    def value_clears(holder):
        d = dict(base)
        d[11] = Num(0.5, hook=lambda: d.clear())
        return Variant(d, None, changed)

    out.append(("value clears its dict", value_clears))
    return out


def wmaps_variants(ctx, items):
    return sequence_variants(ctx, items, dict_variants, lambda hook: ({Num(11, hook=hook): 0.5}, {11: 0.5}),
                             {12: 0.25})


VARIANTS = {
    "index": index_variants,
    "float": float_variants,
    "flag": flag_variants,
    "ilist": ilist_variants,
    "flist": flist_variants,
    "ilists": ilists_variants,
    "wmaps": wmaps_variants,
}


# ================================================================ running one case


def observe(subject, obj):
    """The observable state, or the failure reading it (as type and message)."""
    kind, payload = run(lambda: subject.observe(obj))
    return (kind, payload) if kind == "ok" else (kind, type(payload).__name__, str(payload))


def after_checks(target, obj, twin, baseline):
    """Problems with the state after a case: an instance must be free,
    usable and (when `twin` is given) equal to the twin; a function or
    constructor must still give `baseline` for its plain arguments."""
    problems = []
    s = target.subject
    if obj is not None:
        mine = observe(s, obj)
        theirs = observe(s, twin) if twin is not None else ("ok", None)
        if mine[0] != "ok" and theirs[0] == "ok":
            problems.append(f"instance unusable afterwards: {mine[1:]!r}")
        elif twin is not None and theirs != mine:
            problems.append(f"state {mine[1:]!r:.300} differs from the twin's {theirs[1:]!r:.300}")
        for label, probe in [("exclusive", s.exclusive), ("shared", s.shared)]:
            if probe is not None:
                outcome = run(lambda: probe(obj))
                if outcome[0] != "ok":
                    problems.append(f"{label} call afterwards raised {outcome[1]!r}")
    elif baseline is not None:
        again = plain_call(target)
        if again != baseline:
            problems.append(f"plain call afterwards gave {again!r:.300}, expected {baseline!r:.300}")
    return problems


def plain_call(target):
    return run(lambda: target.normalize(target.bind(None)(*copy.deepcopy(target.good))))


def _equal(a, b):
    try:
        return a == b
    except BaseException:  # noqa: BLE001
        return False


def variant_case(target, index, label):
    """A thunk running the variant `label` of parameter `index` of `target`."""

    def thunk():
        s = target.subject
        is_method = s is not None and target.method != "__new__"
        obj = s.make() if is_method else None
        twin = s.make() if is_method else None
        baseline = None if is_method else plain_call(target)
        name, kind = target.params[index]
        ctx = Ctx(target, name, obj)
        args = list(copy.deepcopy(target.good))
        v = dict(VARIANTS[kind](ctx, args[index]))[label](None)
        hostile = list(args)
        hostile[index] = v.value
        outcome = run(lambda: target.normalize(target.bind(obj)(*hostile)))
        problems = check_outcome(outcome, v.expect)
        if v.log is not None and (len(ctx.log) != len(v.log) or
                                  any(got[: len(want)] != want for got, want in zip(ctx.log, v.log))):
            problems.append(f"hooks saw {ctx.log!r}, expected {v.log!r}")
        if not problems and isinstance(v.expect, Same):
            plain = list(args)
            plain[index] = v.clean
            expected = run(lambda: target.normalize(target.bind(twin)(*plain)))
            if expected[0] != "ok":
                problems.append(f"the plain equivalent raised {expected[1]!r} (case is wrong)")
            elif not _equal(outcome[1], expected[1]):
                problems.append(f"returned {outcome[1]!r:.300}, the plain call {expected[1]!r:.300}")
        return problems + after_checks(target, obj, twin, baseline)

    return thunk


def no_arg_case(class_name, method):
    """A no-argument method called with an argument: refused, state unchanged."""

    def thunk():
        s = SUBJECTS[class_name]
        obj, twin = s.make(), s.make()
        outcome = run(lambda: getattr(obj, method)(Num(1, hook=lambda: s.exclusive(obj))))
        problems = check_outcome(outcome, Raises(TypeError, match=rf".*{method}\(\) takes no arguments.*"))
        return problems + after_checks(Target(f"{class_name}.{method}", (), ()), obj, twin, None)

    return thunk


def variant_cases(target):
    cases = []
    s = target.subject
    is_method = s is not None and target.method != "__new__"
    for index, (name, kind) in enumerate(target.params):
        if kind not in VARIANTS:
            continue
        ctx = Ctx(target, name, s.make() if is_method else None)
        for label, _ in VARIANTS[kind](ctx, copy.deepcopy(target.good[index])):
            cases.append((f"{target.name}({name}): {label}", variant_case(target, index, label)))
    return cases


# ================================================================ explicit scenarios


@dataclass
class Scenario:
    """A hand-built call with its expected outcome, and an optional check of
    what must hold afterwards (returning a list of problems)."""

    id: str
    call: Callable
    expect: object
    after: Callable | None = None
    # Ends in a failed allocation, which AddressSanitizer turns into an abort
    # instead of std::bad_alloc; such cases are left out under it.
    allocation_failure: bool = False


def scenario_case(sc):
    def thunk():
        problems = check_outcome(run(sc.call), sc.expect)
        if sc.after is not None:
            outcome = run(sc.after)
            if outcome[0] != "ok":
                problems.append(f"afterwards: {outcome[1]!r}")
            else:
                problems += outcome[1] or []
        return problems

    return thunk


def spt(active, weights, out_size=3, threshold=0.5):
    return lambda: core.sparse_propagate_threshold(active, weights, out_size, threshold)


def _self_clearing_rows():
    weights = []
    weights += [{Num(0, hook=lambda: weights.clear()): 1.0, 1: 1.0}, [1.0, 1.0, 1.0]]
    return weights


def _dense_row_clearing_itself():
    row = []
    row += [Num(1.0, hook=lambda: row.clear()), 1.0, 1.0]
    return [row]


def _dense_row_growing():
    row = []
    row += [Num(1.0, hook=lambda: row.extend([5.0] * 100)), 0.25, 0.25]
    return [row]


def _pair_row_spoiling_itself():
    row = []
    row += [(Num(0, hook=lambda: row.__setitem__(1, 5)), 1.0), (1, 1.0), (2, 1.0)]
    return [row]


def _row_replaced_while_read():
    weights = []
    weights.append({Num(0, hook=lambda: weights.__setitem__(0, [9.0, 9.0, 9.0])): 1.0, 1: 0.25})
    return weights


def _row_dict(mutation):
    d = {}
    key = Num(0, hook=lambda: mutation(d, key))
    d[1] = 0.5
    d[key] = 1.0
    return [d]


def _reentrant_rows():
    weights = [[0.25, 0.25, 0.25]]
    inner = Num(1.0, hook=lambda: core.sparse_propagate_threshold([0, 0], weights, 3, 0.5))
    weights.append([inner])
    return weights


def _recursive_rows():
    weights = []
    weights.append(weights)
    return weights


RAW_WEIGHTS = [
    Scenario("plain rows", spt([0, 1], _weights_for_propagation()), Value([0, 1, 2])),
    Scenario("list subclass whose accessors raise",
             spt([0, 1], HostileList(_weights_for_propagation())), Value([0, 1, 2])),
    Scenario("dict row whose accessors raise", spt([0], [HostileDict({0: 0.5, 2: 0.75})]), Value([0, 2])),
    Scenario("dense row whose accessors raise", spt([0], [HostileList([0.5, 0.25, 0.75])]), Value([0, 2])),
    Scenario("pair row of tuple subclasses whose accessors raise",
             spt([0], [[HostileTuple((1, 0.5)), HostileTuple((2, 0.25))]]), Value([1])),
    *[Scenario(f"{type(w).__name__} as weights", spt([0], w), Raises(TypeError, "weights must be a list"))
      for w in [tuple(_weights_for_propagation()), {0: {0: 1.0}}, None, HostileTuple(([1.0],))]],
    Scenario("weights refused only after out_size is converted",
             lambda: core.sparse_propagate_threshold([0], (), "x", 0.5),
             Raises(TypeError, "argument 'out_size': 'str' object cannot be interpreted as an integer")),
    Scenario("weights refused only after the potential vector is made",
             lambda: core.sparse_propagate_threshold([0], (), 2**62, 0.5), Fails()),
    Scenario("entries that raise are skipped, whatever they raise",
             spt([0], [{0: Num(1, raises=boom), 1: Num(1, raises=fatal), 2: Num(1, raises=KeyboardInterrupt),
                        Num(0, raises=type_error_with_cause): 1.0}]), Value([])),
    Scenario("key hook clears the weights list: the row is finished, later sources are gone",
             spt([0, 1], _self_clearing_rows()), Value([0, 1])),
    Scenario("dense row cleared by its own first item", spt([0], _dense_row_clearing_itself()), Value([0])),
    Scenario("dense row grown by its first item: only the original length is read",
             spt([0], _dense_row_growing(), 200, 0.5), Value([0])),
    Scenario("pair row whose first pair spoils the second", spt([0], _pair_row_spoiling_itself()), Value([0, 2])),
    Scenario("row replaced while it is read: the old row is finished, the new one read next time",
             spt([0, 0], _row_replaced_while_read(), 3, 9.5), Value([0])),
    Scenario("dict row deleting the entry being read", spt([0], _row_dict(lambda d, k: d.pop(k))),
             Raises(InternalError, "dictionary changed size during iteration")),
    Scenario("dict row adding an entry", spt([0], _row_dict(lambda d, k: d.__setitem__(5, 1.0))),
             Raises(InternalError, "dictionary changed size during iteration")),
    Scenario("dict row swapping a key", spt([0], _row_dict(lambda d, k: (d.pop(k), d.__setitem__(5, 1.0)))),
             Raises(InternalError, "dictionary keys changed during iteration")),
    Scenario("dict row replacing the value being read", spt([0], _row_dict(lambda d, k: d.__setitem__(k, 0.0))),
             Value([0, 1])),
    Scenario("row whose item calls the function again", spt([1], _reentrant_rows()), Value([0])),
    Scenario("weights list containing itself", spt([0, 0], _recursive_rows(), 3, -1.0), Value([0, 1, 2])),
    Scenario("pair row with short tuples and a dict", spt([0], [[(1,), (2, 1.0), {0: 1.0}, ()]]), Value([2])),
    Scenario("source index beyond the rows, and 2**64-1", spt([2, 2**64 - 1], _weights_for_propagation()),
             Value([])),
]


def _fresh_classes_work():
    """Every class still constructs and answers a call."""
    core.CausalSynapses(2).train_step([[1]], 2, 0.5)
    assert core.SpikeWTARouter(2, 2, 1).route([0], True) == [0]
    core.RewardModulatedSTDP(2, 0.5).update_trace([0], [1])
    assert core.batch_tokens_to_sdr([[0, 1]], 100, 0.05, 0) == [[[2, 26, 58, 73, 77], [17, 25, 69, 96, 97]]]
    return []


TOP = 2**64 - 1

HUGE = [
    *[Scenario(f"sparse_propagate_threshold out_size {n}", spt([0], [{0: 1.0}], n, 0.5), Fails(), _fresh_classes_work)
      for n in (2**40, 2**61, 2**62, TOP)],
    *[Scenario(f"CausalSynapses max_delay {n}", lambda n=n: core.CausalSynapses(n), Fails(), _fresh_classes_work,
               n < 2**60)
      for n in (TOP, TOP - 1, 2**62, 2**40)],
    *[Scenario(f"SpikeWTARouter input_dim {n}", lambda n=n: core.SpikeWTARouter(n, 2, 1), Fails(), _fresh_classes_work,
               n < 2**60)
      for n in (TOP, 2**62, 2**40)],
    *[Scenario(f"SpikeWTARouter num_experts {n}", lambda n=n: core.SpikeWTARouter(2, n, 1), Fails(), _fresh_classes_work,
               n < 2**60)
      for n in (TOP, 2**62, 2**40)],
    *[Scenario(f"RewardModulatedSTDP input_dim {n}", lambda n=n: core.RewardModulatedSTDP(n, 0.5), Fails(),
               _fresh_classes_work, n < 2**60)
      for n in (TOP, 2**62, 2**40)],
    *[Scenario(f"batch_tokens_to_sdr vocab_size {v} density {d}",
               lambda v=v, d=d: core.batch_tokens_to_sdr([[1]], v, d, 0), Fails(), _fresh_classes_work, v < 2**60)
      for v, d in [(TOP, 1e30), (TOP, math.inf), (TOP, 1.0), (2**50, 1.0), (2**40, 1.0)]],
    Scenario("batch_tokens_to_sdr vocab_size 2**40 density 3e38", lambda: core.batch_tokens_to_sdr([[1]], 2**40, 3e38, 0),
             Fails(), _fresh_classes_work),
    Scenario("batch_tokens_to_sdr vocab_size 2**64-1 density nan draws once",
             lambda: [len(sdr) for row in core.batch_tokens_to_sdr([[1, 2]], TOP, math.nan, 0) for sdr in row],
             Value([1, 1])),
    Scenario("batch_tokens_to_sdr huge count with no tokens",
             lambda: core.batch_tokens_to_sdr([[], []], TOP, math.inf, TOP), Value([[], []])),
    Scenario("batch_tokens_to_sdr huge count with an empty batch",
             lambda: core.batch_tokens_to_sdr([], TOP, 1e30, 0), Value([])),
    Scenario("SpikeWTARouter top_k 2**64-1 returns every expert",
             lambda: core.SpikeWTARouter(2, 3, TOP).route([0], True), Value([0, 1, 2])),
    Scenario("SpikeWTARouter with no experts and top_k 2**64-1",
             lambda: core.SpikeWTARouter(0, 0, TOP).route([0, TOP], True), Value([])),
    Scenario("SpikeEngine.propagate max_spikes 2**64-1", lambda: _engine().propagate([0, 1], 0.5, TOP),
             Value([3, 1, 2])),
    Scenario("ScalableSDRMemory.search top_k 2**64-1", lambda: _memory().search([3, 4, 5, 6], TOP),
             Value([(2, 0.75), (1, 0.5)])),
    Scenario("build_direct_synapses context_window 2**64-1", lambda: core.build_direct_synapses([1, 2, 3], TOP),
             Value({1: {1: {2: 1.0}, 2: {3: 1.0}}, 2: {1: {3: 1.0}}})),
    Scenario("build_direct_synapses context_window 2**62", lambda: core.build_direct_synapses([7, 7, 7], 2**62),
             Value({1: {7: {7: 0.6666666865348816}}, 2: {7: {7: 0.3333333432674408}}})),
    Scenario("overlap of indices at the top of the range",
             lambda: core.calculate_sdr_overlap([0, TOP, 2**63], [TOP, 5]), Value(0.3333333432674408)),
    Scenario("LIFNetwork neurons at the top of the range",
             lambda: sorted(core.LIFNetwork(0.5, 1.0).forward([TOP, 2**63, 0, 2**32, TOP])),
             Value([0, 2**32, 2**63, TOP])),
    Scenario("SpikeEngine targets at the top of the range", lambda: _engine_top(), Value([TOP, 2**63])),
    Scenario("ScalableSDRMemory identifiers and indices at the top of the range", lambda: _memory_top(),
             Value([(TOP, 0.6666666865348816)])),
    Scenario("SpikeWTARouter winners at the top of the range", lambda: _router_top(),
             Value([{TOP: 0.10000000149011612}])),
    Scenario("RewardModulatedSTDP post neurons at the top of the range", lambda: _stdp_top(), Value(None)),
    Scenario("build_direct_synapses tokens at the top of the range",
             lambda: core.build_direct_synapses([TOP, 0, TOP], 1),
             Value({1: {TOP: {0: 0.7071067690849304}, 0: {TOP: 0.7071067690849304}}})),
    Scenario("batch_tokens_to_sdr token and seed at the top of the range",
             lambda: core.batch_tokens_to_sdr([[TOP]], 1, 1.0, TOP), Value([[[0]]])),
    Scenario("CausalSynapses with a huge history and tokens at the top of the range",
             lambda: _train_top(), Value({TOP: 0.5})),
    *([] if np is None else [
        *[Scenario(f"numpy {dtype} view of {n} elements as an index list",
                   lambda n=n, dtype=dtype: core.calculate_sdr_overlap(_broadcast(1, dtype, n), [1]), Fails(),
                   _fresh_classes_work, n < 2**60)
          for dtype, n in [("int8", 2**62), ("uint8", 2**40)]],
        Scenario("numpy float32 view of 2**60 elements as a float list",
                 lambda: core.apply_homeostatic_scaling([], _broadcast(0.5, "float32", 2**60), 1.0, 0.1), Fails(),
                 _fresh_classes_work, True),
    ]),
    Scenario("sequence reporting 2**62 items in every entry of a long batch",
             lambda: core.batch_tokens_to_sdr([LenLiar([1], 2**62)] * 3000, 1, 1.0, 0)[-1], Value([[0]])),
]


def _broadcast(value, dtype, n):
    """A read-only numpy view of `n` copies of one element (stride 0)."""
    return np.broadcast_to(np.array([value], dtype=dtype), (n,))


def _engine_top():
    e = core.SpikeEngine(0.5)
    e.set_weights([{TOP: 2.0, 2**63: 1.0}])
    return e.propagate([0, TOP], 1.0, TOP)


def _memory_top():
    m = core.ScalableSDRMemory(0.5)
    m.add_memory(TOP, [TOP, 0])
    return m.search([TOP, 0, 7], TOP)


def _router_top():
    r = core.SpikeWTARouter(1, 2, TOP)
    r.update_weights([0, TOP], [TOP], 0.5)
    assert r.route([0, TOP], True) == [0, 1]
    return r.get_weights()


def _stdp_top():
    s = core.RewardModulatedSTDP(1, 0.5)
    s.update_trace([0, TOP], [TOP, 2**63])
    return s.apply_reward(1.0, 0.5)


def _train_top():
    c = core.CausalSynapses(1)
    c.train_step([[TOP]] * 1000, TOP, 0.5)
    return c.calculate_potentials([[TOP]])


def _lifecycle_after(obj, twin=None):
    """Problems once a lifecycle scenario is over: free, usable, unchanged."""
    name = type(obj).__name__
    target = Target(f"{name}.x", (), ())
    return after_checks(target, obj, twin, None)


def _recursing_search():
    """search() whose query element calls search() again, until the interpreter stops it."""
    m = _memory()

    def hook():
        m.search([deep], 1)

    deep = Num(1, hook=hook)
    outcome = run(lambda: m.search([deep], 1))
    assert outcome[0] == "raised" and type(outcome[1]) is RecursionError, outcome
    return _lifecycle_after(m)


def _recursing_function():
    """A module function whose argument calls it again, without end."""

    def hook():
        core.calculate_sdr_overlap([deep], [1])

    deep = Num(1, hook=hook)
    return core.calculate_sdr_overlap([deep], [1])


def _bound_method_outlives_holder():
    """The only other reference to the instance is dropped during its call."""
    holder = [_lif()]
    forward = holder[0].forward
    result = forward([Num(3, hook=holder.clear)])
    assert holder == []
    return sorted(result)


def _copies(cls_name):
    """copy, deepcopy and pickle of a prepared instance return or raise an
    Exception; whatever they return must be usable."""
    s = SUBJECTS[cls_name]
    obj = s.make()
    problems = []
    for label, fn in [("copy", copy.copy), ("deepcopy", copy.deepcopy),
                      ("pickle", lambda o: pickle.loads(pickle.dumps(o)))]:
        outcome = run(lambda: fn(obj))
        if outcome[0] == "raised" and not isinstance(outcome[1], Exception):
            problems.append(f"{label} raised {outcome[1]!r}")
        elif outcome[0] == "ok" and type(outcome[1]) is s.cls:
            problems += [f"{label}: {p}" for p in _lifecycle_after(outcome[1])]
    return problems + _lifecycle_after(obj, s.make())


def _class_swap(a, b):
    """Giving an instance of `a` the class `b` is refused and harmless."""
    s = SUBJECTS[a]
    obj = s.make()
    outcome = run(lambda: setattr(obj, "__class__", SUBJECTS[b].cls))
    problems = [] if outcome[0] == "raised" and isinstance(outcome[1], TypeError) else [f"__class__ swap: {outcome!r}"]
    return problems + _lifecycle_after(obj, s.make())


def _init_again(cls_name):
    """The inherited __init__ ignores its arguments and leaves the state alone."""
    s = SUBJECTS[cls_name]
    obj = s.make()
    obj.__init__(Num(1, raises=boom), [object()], junk=None)
    return _lifecycle_after(obj, s.make())


def _expect_type_error(call):
    outcome = run(call)
    if outcome[0] == "raised" and type(outcome[1]) is TypeError:
        return []
    return [f"expected TypeError, got {outcome!r}"]


def _attribute_and_weakref(cls_name):
    """Instances take no attributes and no weak references."""
    s = SUBJECTS[cls_name]
    obj = s.make()
    problems = []
    outcome = run(lambda: setattr(obj, "anything", 1))
    if not (outcome[0] == "raised" and isinstance(outcome[1], AttributeError)):
        problems.append(f"setting an attribute: {outcome!r}")
    problems += _expect_type_error(lambda: weakref.ref(obj))
    return problems + _lifecycle_after(obj, s.make())


LIFECYCLE = [
    *[Scenario(f"object.__new__({name})", lambda s=s: object.__new__(s.cls), Raises(TypeError))
      for name, s in SUBJECTS.items()],
    *[Scenario(f"{name}.__new__(int)", lambda s=s: s.cls.__new__(int), Raises(TypeError))
      for name, s in SUBJECTS.items()],
    *[Scenario(f"{name}: copy, deepcopy, pickle", lambda: None, Value(None), lambda name=name: _copies(name))
      for name in SUBJECTS],
    *[Scenario(f"{a} instance given __class__ {b}", lambda: None, Value(None), lambda a=a, b=b: _class_swap(a, b))
      for a, b in [("LIFNetwork", "RewardModulatedSTDP"), ("SpikeEngine", "SpikeWTARouter"),
                   ("ScalableSDRMemory", "CausalSynapses")]],
    *[Scenario(f"{name}: __init__ called again with junk", lambda: None, Value(None),
               lambda name=name: _init_again(name)) for name in SUBJECTS],
    *[Scenario(f"{name}: attributes and weak references refused", lambda: None, Value(None),
               lambda name=name: _attribute_and_weakref(name)) for name in SUBJECTS],
    *[Scenario(f"{name}.{m} through another class's instance",
               lambda name=name, m=m: getattr(SUBJECTS[name].cls, m)(core.LIFNetwork(0.5, 1.0)
                                                                      if name != "LIFNetwork" else core.SpikeEngine()),
               Raises(TypeError))
      for name, methods in NO_ARG_METHODS.items() for m in methods[:1]],
    Scenario("method descriptor bound to an int", lambda: core.LIFNetwork.__dict__["reset"].__get__(5)(),
             Raises(TypeError)),
    Scenario("shared method recursing through its argument until RecursionError", lambda: None, Value(None),
             _recursing_search),
    Scenario("function recursing through its argument", _recursing_function, Raises(RecursionError)),
    Scenario("bound method outlives every other reference to its instance", _bound_method_outlives_holder,
             Value([3])),
    *[Scenario(f"class statement deriving from {name}", lambda s=s: type("Sub", (s.cls,), {}), Raises(TypeError))
      for name, s in SUBJECTS.items()],
]


def _with_warnings(action, call):
    """`call` run with every warning filtered by `action` ("error", "ignore")."""

    def wrapped():
        with warnings.catch_warnings():
            warnings.simplefilter(action)
            return call()

    return wrapped


class _IntSub(int):
    """What a lax __index__ may return."""


class _FloatSub(float):
    """What a lax __float__ may return."""


class _UnprintableKeyword(str):
    """A keyword whose str() raises."""

    def __str__(self):
        raise Boom("str")


class _Keyword(str):
    """A keyword whose Python-level == never matches."""

    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


overlap = core.calculate_sdr_overlap

INTERPRETER = [
    Scenario("__index__ returning an int subclass, warnings as errors",
             _with_warnings("error", lambda: overlap([Num(1, returns=_IntSub(1))], [1])), Raises(DeprecationWarning)),
    Scenario("__index__ returning an int subclass",
             _with_warnings("ignore", lambda: overlap([Num(1, returns=_IntSub(1))], [1])), Value(1.0)),
    Scenario("__float__ returning a float subclass, warnings as errors",
             _with_warnings("error", lambda: core.LIFNetwork(Num(0.5, returns=_FloatSub(0.5)), 1.0)),
             Raises(DeprecationWarning)),
    Scenario("keyword that is not UTF-8 encodable", lambda: overlap([1], [2], **{"\udc80": 1}),
             Raises(TypeError, "calculate_sdr_overlap() got an unexpected keyword argument '\udc80'")),
    Scenario("keyword with an embedded NUL", lambda: overlap([1], **{"sdr_b\0": [1]}),
             Raises(TypeError, "calculate_sdr_overlap() got an unexpected keyword argument 'sdr_b\0'")),
    Scenario("constructor keyword with an embedded NUL", lambda: core.LIFNetwork(0.5, **{"threshold\0x": 1.0}),
             Raises(TypeError, "LIFNetwork.__new__() got an unexpected keyword argument 'threshold\0x'")),
    Scenario("keyword of a str subclass that compares unequal", lambda: overlap(**{_Keyword("sdr_a"): [1], "sdr_b": [1]}),
             Value(1.0)),
    Scenario("constructor keyword of a str subclass", lambda: core.ScalableSDRMemory(**{_Keyword("threshold"): 0.5})
             .memory_count(), Value(0)),
    Scenario("unexpected keyword whose str() raises", lambda: overlap([1], [1], **{_UnprintableKeyword("k"): 1}),
             Raises(Boom, "str")),
    Scenario("unexpected constructor keyword whose str() raises",
             lambda: core.LIFNetwork(0.5, 1.0, **{_UnprintableKeyword("k"): 1}), Raises(Boom, "str")),
    Scenario("a megabyte-long keyword", lambda: overlap([1], [1], **{"k" * 2**20: 1}),
             Raises(TypeError, match=r"calculate_sdr_overlap\(\) got an unexpected keyword argument 'k+'")),
    Scenario("too many arguments, all of them hostile",
             lambda: overlap(Num(1, raises=boom), BadIter([], "raise"), opaque(boom)),
             Raises(TypeError, "calculate_sdr_overlap() takes 2 positional arguments but 3 were given")),
    Scenario("method with too many arguments re-entering nothing",
             lambda: _lif().forward([Num(1, raises=boom)], [1]),
             Raises(TypeError, "LIFNetwork.forward() takes 1 positional arguments but 2 were given")),
]


# ================================================================ groups


def _class_cases(class_name):
    cases = []
    for t in TARGETS:
        if t.class_name == class_name:
            cases += variant_cases(t)
    for m in NO_ARG_METHODS[class_name]:
        cases.append((f"{class_name}.{m} with an argument", no_arg_case(class_name, m)))
    return cases


def _scenario_cases(prefix, scenarios):
    sanitized = sanitizer_loaded()
    return [(f"{prefix}: {sc.id}", scenario_case(sc)) for sc in scenarios
            if not (sc.allocation_failure and sanitized)]


GROUPS = {
    **{t.name: (lambda t=t: variant_cases(t)) for t in TARGETS if t.class_name is None},
    **{name: (lambda name=name: _class_cases(name)) for name in SUBJECTS},
    "sparse_propagate_threshold weights": lambda: _scenario_cases("weights", RAW_WEIGHTS),
    "huge sizes": lambda: _scenario_cases("huge", HUGE),
    "lifecycle": lambda: _scenario_cases("lifecycle", LIFECYCLE),
    "interpreter": lambda: _scenario_cases("interpreter", INTERPRETER),
}

# A cap on the child's address space for the huge sizes, so that any size
# that is tried rather than refused fails quickly instead of thrashing, and
# memory that is reserved but never used shows.
ADDRESS_SPACE_LIMIT = 8 << 30


def sanitizer_loaded():
    """True under AddressSanitizer, whose shadow memory rules out an address-space limit."""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        return True
    try:
        with open("/proc/self/maps") as maps:
            return any("libasan" in line for line in maps)
    except OSError:
        return False


def limit_address_space():
    """Caps this process's address space at ADDRESS_SPACE_LIMIT (or the hard limit)."""
    import resource

    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    limit = ADDRESS_SPACE_LIMIT if hard == resource.RLIM_INFINITY else min(hard, ADDRESS_SPACE_LIMIT)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))


def run_group(name):
    """Runs every case of group `name` in this process and returns the problems."""
    if name == "huge sizes" and not sanitizer_loaded():
        limit_address_space()
    failures = []
    for case_id, thunk in GROUPS[name]():
        print(f"case {case_id}", file=sys.stderr, flush=True)
        outcome = run(thunk)
        if outcome[0] == "raised":
            failures.append(f"{case_id}: the case itself raised {type(outcome[1]).__name__}: {outcome[1]}")
        else:
            failures += [f"{case_id}: {problem}" for problem in outcome[1]]
    return failures


# ================================================================ the tests


def _describe_exit(code):
    if code < 0:
        import signal

        try:
            return f"killed by {signal.Signals(-code).name}"
        except ValueError:
            return f"killed by signal {-code}"
    return f"exit status {code}"


def _last_case(stderr):
    lines = [line for line in (stderr or "").splitlines() if line.startswith("case ")]
    return lines[-1][5:] if lines else "(before the first case)"


@pytest.mark.parametrize("group", list(GROUPS))
def test_hostile_group(group):
    """Runs one group in a child interpreter; a crash, a hang or any problem fails it."""
    command = [sys.executable, "-X", "faulthandler", os.path.abspath(__file__), group]
    try:
        proc = subprocess.run(command, capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired as exc:
        err = exc.stderr.decode(errors="replace") if isinstance(exc.stderr, bytes) else exc.stderr
        pytest.fail(f"group {group!r} hung in case {_last_case(err)!r}")
    tail = "\n".join(line for line in proc.stderr.splitlines() if not line.startswith("case "))[-4000:]
    if proc.returncode != 0:
        pytest.fail(f"group {group!r}: child {_describe_exit(proc.returncode)} in case "
                    f"{_last_case(proc.stderr)!r}\n{tail}")
    lines = proc.stdout.strip().splitlines()
    failures = json.loads(lines[-1]) if lines else ["no report from the child"]
    assert not failures, "\n".join(failures)


if __name__ == "__main__":
    print(json.dumps(run_group(sys.argv[1])))
