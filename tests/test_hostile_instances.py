"""The life of instances against hostile use: construction through the wrong
class, copies and pickles, a swapped __class__, __init__ called again,
attributes and weak references, methods through another class's instance,
recursion through an argument until the interpreter stops it, a bound
method outliving its instance's other references, and subclassing. See
hostile_harness.py for how the cases run.
"""

from __future__ import annotations

import copy
import pickle
import weakref

from hostile_harness import (
    NO_ARG_METHODS,
    Raises,
    Scenario,
    Value,
    child_main,
    group_test,
    instance_problems,
    run,
    scenario_cases,
)
from hostile_objects import (
    Num,
    boom,
)

import surface
from orvela_engine import orvela_native_core as core

CLASSES = surface.CLASS_BY_NAME


def _recursing_search():
    """search() whose query element calls search() again, until the interpreter stops it."""
    m = surface.CLASS_BY_NAME["ScalableSDRMemory"].make()

    def hook():
        m.search([deep], 1)

    deep = Num(1, hook=hook)
    outcome = run(lambda: m.search([deep], 1))
    assert outcome[0] == "raised" and type(outcome[1]) is RecursionError, outcome
    return instance_problems(m)


def _recursing_function():
    """A module function whose argument calls it again, without end."""

    def hook():
        core.calculate_sdr_overlap([deep], [1])

    deep = Num(1, hook=hook)
    return core.calculate_sdr_overlap([deep], [1])


def _bound_method_outlives_holder():
    """The only other reference to the instance is dropped during its call."""
    holder = [surface.CLASS_BY_NAME["LIFNetwork"].make()]
    forward = holder[0].forward
    result = forward([Num(3, hook=holder.clear)])
    assert holder == []
    return sorted(result)


def _copies(cls_name):
    """copy, deepcopy and pickle of a prepared instance return or raise an
    Exception; whatever they return must be usable."""
    cls = surface.CLASS_BY_NAME[cls_name]
    obj = cls.make()
    problems = []
    for label, fn in [("copy", copy.copy), ("deepcopy", copy.deepcopy),
                      ("pickle", lambda o: pickle.loads(pickle.dumps(o)))]:
        outcome = run(lambda: fn(obj))
        if outcome[0] == "raised" and not isinstance(outcome[1], Exception):
            problems.append(f"{label} raised {outcome[1]!r}")
        elif outcome[0] == "ok" and type(outcome[1]) is cls.type:
            problems += [f"{label}: {p}" for p in instance_problems(outcome[1])]
    return problems + instance_problems(obj, cls.make())


def _class_swap(a, b):
    """Giving an instance of `a` the class `b` is refused and harmless."""
    cls = surface.CLASS_BY_NAME[a]
    obj = cls.make()
    outcome = run(lambda: setattr(obj, "__class__", surface.CLASS_BY_NAME[b].type))
    problems = [] if outcome[0] == "raised" and isinstance(outcome[1], TypeError) else [f"__class__ swap: {outcome!r}"]
    return problems + instance_problems(obj, cls.make())


def _init_again(cls_name):
    """The inherited __init__ ignores its arguments and leaves the state alone."""
    cls = surface.CLASS_BY_NAME[cls_name]
    obj = cls.make()
    obj.__init__(Num(1, raises=boom), [object()], junk=None)
    return instance_problems(obj, cls.make())


def _expect_type_error(call):
    outcome = run(call)
    if outcome[0] == "raised" and type(outcome[1]) is TypeError:
        return []
    return [f"expected TypeError, got {outcome!r}"]


def _attribute_and_weakref(cls_name):
    """Instances take no attributes and no weak references."""
    cls = surface.CLASS_BY_NAME[cls_name]
    obj = cls.make()
    problems = []
    outcome = run(lambda: setattr(obj, "anything", 1))
    if not (outcome[0] == "raised" and isinstance(outcome[1], AttributeError)):
        problems.append(f"setting an attribute: {outcome!r}")
    problems += _expect_type_error(lambda: weakref.ref(obj))
    return problems + instance_problems(obj, cls.make())


LIFECYCLE = [
    *[Scenario(f"object.__new__({name})", lambda s=s: object.__new__(s.type), Raises(TypeError))
      for name, s in CLASSES.items()],
    *[Scenario(f"{name}.__new__(int)", lambda s=s: s.type.__new__(int), Raises(TypeError))
      for name, s in CLASSES.items()],
    *[Scenario(f"{name}: copy, deepcopy, pickle", lambda: None, Value(None), lambda name=name: _copies(name))
      for name in CLASSES],
    *[Scenario(f"{a} instance given __class__ {b}", lambda: None, Value(None), lambda a=a, b=b: _class_swap(a, b))
      for a, b in [("LIFNetwork", "RewardModulatedSTDP"), ("SpikeEngine", "SpikeWTARouter"),
                   ("ScalableSDRMemory", "CausalSynapses")]],
    *[Scenario(f"{name}: __init__ called again with junk", lambda: None, Value(None),
               lambda name=name: _init_again(name)) for name in CLASSES],
    *[Scenario(f"{name}: attributes and weak references refused", lambda: None, Value(None),
               lambda name=name: _attribute_and_weakref(name)) for name in CLASSES],
    *[Scenario(f"{name}.{m} through another class's instance",
               lambda name=name, m=m: getattr(CLASSES[name].type, m)(core.LIFNetwork(0.5, 1.0)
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
    *[Scenario(f"class statement deriving from {name}", lambda s=s: type("Sub", (s.type,), {}), Raises(TypeError))
      for name, s in CLASSES.items()],
]


GROUPS = {"lifecycle": lambda: scenario_cases("lifecycle", LIFECYCLE)}

test_hostile_group = group_test(__file__, GROUPS)

if __name__ == "__main__":
    child_main(GROUPS)
