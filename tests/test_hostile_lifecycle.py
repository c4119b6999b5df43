"""Instances the boundary must never touch, and instances that must outlive
their own call.

An instance made without its constructor (the class's __new__ replaced,
which mutable types allow) has no native state: every method refuses it with
TypeError and dropping it releases nothing. A call keeps its own reference to
its instance, so an argument hook that drops the caller's last reference
cannot free the instance while the kernel runs.
"""

import ctypes
import functools
import gc
import struct
import sys

import pytest

from orvela_engine import orvela_native_core as core

from hostile_objects import Num

# class name -> (constructor arguments, {method: arguments built around a hook,
# or None for a method without parameters}). The hook goes into the first
# argument whose conversion runs Python code.
CATALOGUE = {
    "SpikeEngine": ((0.9,), {
        "set_weights": lambda h: ([{Num(1, h): 0.5}],),
        "get_weights": None,
        "reset_potentials": None,
        "propagate": lambda h: ([Num(0, h), 1], 0.5, 3),
        "apply_stdp": lambda h: ([Num(0, h)], [1], 0.1),
        "normalize_weights": lambda h: (Num(1.0, h),),
    }),
    "SpikeWTARouter": ((4, 2, 1), {
        "set_weights": lambda h: ([{Num(0, h): 0.5}, {1: 0.25}],),
        "get_weights": None,
        "get_thresholds": None,
        "set_thresholds": lambda h: ([Num(0.5, h), 0.5],),
        "route": lambda h: ([Num(0, h), 1], True),
        "update_weights": lambda h: ([Num(0, h)], [0], 0.1),
        "decay_weights": lambda h: (Num(0.9, h),),
    }),
    "LIFNetwork": ((0.5, 1.0), {
        "reset": None,
        "forward": lambda h: ([Num(1, h), 2, 3],),
    }),
    "CausalSynapses": ((3,), {
        "train_step": lambda h: ([[Num(1, h)], [2]], 3, 0.1),
        "calculate_potentials": lambda h: ([[Num(1, h)]],),
        "get_token_fan_in": None,
        "predict_and_learn": lambda h: ([[Num(1, h)]], [2], 0.1, 0.5),
    }),
    "ScalableSDRMemory": ((0.1,), {
        "add_memory": lambda h: (Num(7, h), [1, 2, 3]),
        "search": lambda h: ([Num(1, h), 2], 3),
        "clear": None,
        "memory_count": None,
    }),
    "RewardModulatedSTDP": ((4, 0.5), {
        "update_trace": lambda h: ([Num(0, h)], [1]),
        "apply_reward": lambda h: (Num(1.0, h), 0.1),
    }),
}

ALL_METHODS = [(c, m) for c, (_, methods) in CATALOGUE.items() for m in methods]
METHODS_WITH_ARGUMENTS = [(c, m) for c, (_, methods) in CATALOGUE.items() for m, a in methods.items() if a]


def make(class_name):
    ctor_args, _ = CATALOGUE[class_name]
    return getattr(core, class_name)(*ctor_args)


def arguments(class_name, method, hook=None):
    build = CATALOGUE[class_name][1][method]
    return build(hook) if build else ()


@pytest.mark.parametrize("class_name", list(CATALOGUE))
def test_catalogue_lists_every_method(class_name):
    cls = getattr(core, class_name)
    methods = {n for n, v in vars(cls).items() if type(v).__name__ == "method_descriptor"}
    assert methods == set(CATALOGUE[class_name][1])


# ---------------------------------------------------------------- no constructor

def _type_slots(cls):
    """The type object's tp_new slot as a ctypes word, after checking that the
    neighbouring fields are where this layout puts them."""
    word = struct.calcsize("P")
    head = 4 * word if not hasattr(sys, "gettotalrefcount") else 6 * word  # refcount, type, size, name
    field = lambda n: ctypes.c_ssize_t.from_address(id(cls) + head + n * word)  # noqa: E731
    basicsize, flags, base, new = field(0), field(17), field(28), field(35)
    if basicsize.value != cls.__basicsize__ or flags.value != cls.__flags__ or base.value != id(object):
        pytest.skip("unrecognised type object layout")
    return new


@pytest.fixture
def unconstructed():
    """Makes instances without running the class's constructor, the way
    `cls.__new__ = staticmethod(lambda c, *a: object.__new__(c))` does; puts
    the class back as it was afterwards (the attribute and the slot, which
    assigning __new__ back does not restore)."""
    swapped = []

    def build(class_name):
        cls = getattr(core, class_name)
        new_slot = _type_slots(cls)
        saved = (cls, cls.__dict__["__new__"], new_slot, new_slot.value)
        swapped.append(saved)
        try:
            cls.__new__ = staticmethod(lambda c, *a: object.__new__(c))
            return cls(*CATALOGUE[class_name][0])
        finally:
            cls.__new__ = saved[1]
            new_slot.value = saved[3]

    yield build
    for cls, attribute, new_slot, value in swapped:
        cls.__new__ = attribute
        new_slot.value = value


@pytest.mark.parametrize("class_name, method", ALL_METHODS)
def test_method_refuses_an_instance_without_native_state(unconstructed, class_name, method):
    obj = unconstructed(class_name)
    with pytest.raises(TypeError, match=rf"^{class_name} object is not initialized$"):
        getattr(obj, method)(*arguments(class_name, method))
    # Still refused on a second call, and a real instance is unaffected.
    with pytest.raises(TypeError, match="not initialized"):
        getattr(obj, method)(*arguments(class_name, method))
    getattr(make(class_name), method)(*arguments(class_name, method))


@pytest.mark.parametrize("class_name", list(CATALOGUE))
def test_instance_without_native_state_is_dropped_safely(unconstructed, class_name):
    for _ in range(50):
        obj = unconstructed(class_name)
        del obj
    gc.collect()
    assert type(make(class_name)).__name__ == class_name


@pytest.mark.parametrize("class_name", list(CATALOGUE))
def test_class_is_whole_again_after_the_swap(unconstructed, class_name):
    unconstructed(class_name)
    cls = getattr(core, class_name)
    with pytest.raises(TypeError):
        object.__new__(cls)
    obj = make(class_name)
    for method in CATALOGUE[class_name][1]:
        getattr(obj, method)(*arguments(class_name, method))


# ---------------------------------------------------------------- own reference

@pytest.mark.parametrize("class_name, method", METHODS_WITH_ARGUMENTS)
def test_call_survives_its_caller_dropping_the_instance(class_name, method):
    expected_type = type(getattr(make(class_name), method)(*arguments(class_name, method)))
    p = functools.partial(getattr(getattr(core, class_name), method), make(class_name))
    fired = []

    def drop_the_instance():
        if not fired:
            fired.append(True)
            p.__setstate__((len, (), {}, None))  # the partial held the only reference
            # Allocations that would take the freed block if it were free.
            fired.extend(make(class_name) for _ in range(4))

    result = p(*arguments(class_name, method, drop_the_instance))
    assert fired
    assert type(result) is expected_type
    for fresh in fired[1:]:
        getattr(fresh, method)(*arguments(class_name, method))


@pytest.mark.parametrize("class_name, method", METHODS_WITH_ARGUMENTS)
def test_call_holds_a_reference_to_its_instance(class_name, method):
    obj = make(class_name)
    p = functools.partial(getattr(getattr(core, class_name), method), obj)
    outside = sys.getrefcount(obj)
    inside = []

    def count():
        if not inside:
            inside.append(sys.getrefcount(obj))

    p(*arguments(class_name, method, count))
    assert inside and inside[0] > outside
    assert sys.getrefcount(obj) == outside


def test_call_holds_its_arguments():
    # The argument list is referenced only by the partial; the hook drops it
    # while the list is being read.
    p = functools.partial(core.calculate_sdr_overlap)
    fired = []

    def drop_arguments():
        if not fired:
            fired.append(True)
            p.__setstate__((core.calculate_sdr_overlap, (), {}, None))

    expected = core.calculate_sdr_overlap([1, 2, 3, 4, 5], [2, 3])
    p.__setstate__((core.calculate_sdr_overlap, ([1, Num(2, drop_arguments), 3, 4, 5], [2, 3]), {}, None))
    assert p() == expected
    assert fired
