"""The interpreter's own corners at the boundary: lax __index__ / __float__
results under warnings as errors, keywords that are not UTF-8, hold a NUL,
compare unequal, cannot be printed or are a megabyte long, and too many
arguments that are all hostile. See hostile_harness.py for how the cases run.
"""

from __future__ import annotations

import warnings

from hostile_harness import (
    Raises,
    Scenario,
    Value,
    child_main,
    group_test,
    scenario_cases,
)
from hostile_objects import (
    BadIter,
    Boom,
    Num,
    boom,
    opaque,
)

import surface
from orvela_engine import orvela_native_core as core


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
             lambda: surface.CLASS_BY_NAME["LIFNetwork"].make().forward([Num(1, raises=boom)], [1]),
             Raises(TypeError, "LIFNetwork.forward() takes 1 positional arguments but 2 were given")),
]


GROUPS = {"interpreter": lambda: scenario_cases("interpreter", INTERPRETER)}

test_hostile_group = group_test(__file__, GROUPS)

if __name__ == "__main__":
    child_main(GROUPS)
