"""Hostile arguments, parameter by parameter.

Every parameter of every callable in surface.py is attacked with the
catalog of its kind: indices and floats that raise, lie or call back into
the module, flags that are not booleans, sequences with failing lengths and
iterators or changed while they are converted, weight maps whose keys and
values misbehave, and objects whose type name cannot be read. No-argument
methods are called with an argument. See hostile_harness.py for what every
case must satisfy.
"""

from __future__ import annotations

import collections
import re
import sys
import types

from hostile_harness import (
    SAME,
    STAND_IN,
    TARGETS,
    NO_ARG_METHODS,
    InternalError,
    Raised,
    Raises,
    Variant,
    child_main,
    const,
    group_test,
    no_arg_case,
    variant_cases,
)
from hostile_objects import (
    BadGetitem,
    BadIter,
    Boom,
    Fatal,
    FloatWithBadFloat,
    HostileDict,
    Index,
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

import surface

try:
    import numpy as np
except ImportError:  # the numpy variants are dropped without it
    np = None


BORROWED = ("RuntimeError", "Already borrowed")


def reentry_variants(ctx, hooked):
    """Hooks that call back into the module while the argument is converted.
    `hooked(hook)` returns (hostile value running `hook`, its plain value)."""
    t = ctx.target

    def entry(label, hook, expect=SAME, log=None):
        return (label, lambda holder: Variant(*hooked(hook), expect, log))

    if ctx.obj is None:
        return [entry("calls the same callable again", ctx.nested)]
    cls = t.cls
    out = [entry("re-enters with exclusive access", ctx.exclusive,
                 Raises(RuntimeError, surface.refusal(t.access, surface.EXCLUSIVE)))]
    if cls.shared is not None:
        refused = surface.refusal(t.access, surface.SHARED)
        out.append(entry("re-enters with shared access", ctx.shared,
                         SAME if refused is None else Raises(RuntimeError, refused)))
        out.append(entry("re-enters shared and swallows", guarded(ctx.shared, ctx.log), SAME,
                         [("ok",) if refused is None else ("RuntimeError", refused)]))
    out += [
        entry("re-enters exclusive and swallows", guarded(ctx.exclusive, ctx.log), SAME, [BORROWED]),
        entry("another thread calls in", in_thread(ctx.exclusive, ctx.log), SAME, [BORROWED]),
        entry("calls a different instance", lambda: cls.exclusive(cls.make())),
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
        ("number known only by __index__", const(Index(3), 3.0)),
        ("__index__-only number that raises", const(Index(3, raises=boom), 3.0, Raises(Boom, "boom"))),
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


# ================================================================ groups


def _class_cases(class_name):
    cases = []
    for t in TARGETS:
        if t.class_name == class_name:
            cases += variant_cases(t, VARIANTS)
    for m in NO_ARG_METHODS[class_name]:
        cases.append((f"{class_name}.{m} with an argument", no_arg_case(class_name, m)))
    return cases


GROUPS = {
    **{t.name: (lambda t=t: variant_cases(t, VARIANTS)) for t in TARGETS if t.class_name is None},
    **{c.name: (lambda name=c.name: _class_cases(name)) for c in surface.CLASSES},
}

test_hostile_group = group_test(__file__, GROUPS)

if __name__ == "__main__":
    child_main(GROUPS)
