"""Instance access: shared and exclusive holds, re-entrant calls, release on every path."""

import copy
import gc
import tracemalloc

import pytest

import surface
from hostile_objects import guarded, with_hook
from orvela_engine import orvela_native_core as core


@pytest.mark.parametrize("outer_name, index, inner_name", surface.REENTRY,
                         ids=[f"{inner} in {outer}" for outer, _, inner in surface.REENTRY])
def test_reentrant_calls(outer_name, index, inner_name):
    """A call from an argument's hook into the busy instance is refused as
    the two access kinds say (a shared call inside a shared call passes),
    and the instance is free again afterwards."""
    outer, inner = surface.entry(outer_name), surface.entry(inner_name)
    obj = outer.cls.make()

    def call_inner():
        return inner.bind(obj)(*copy.deepcopy(inner.sample))

    seen = []
    args = list(copy.deepcopy(outer.sample))
    args[index] = with_hook(outer.kinds[index], args[index], guarded(call_inner, seen))
    outer.bind(obj)(*args)
    refused = surface.refusal(outer.access, inner.access)
    assert seen == ([("ok", call_inner())] if refused is None else [("RuntimeError", refused)])
    call_inner()
    outer.cls.exclusive(obj)


def test_access_is_released_after_conversion_errors_and_internal_errors(InternalError):
    router = core.SpikeWTARouter(2, 4, 2)
    with pytest.raises(TypeError):
        router.route("x", False)
    with pytest.raises(OverflowError):
        router.route([-1], False)
    router.set_thresholds([1.0])
    with pytest.raises(InternalError):
        router.route([0], False)
    router.set_thresholds([0.0] * 4)
    assert router.route([0], False) == [0, 1]
    assert router.get_thresholds() == [0.0] * 4


def test_wrong_instance_type_is_refused():
    with pytest.raises(TypeError):
        core.LIFNetwork.forward(core.SpikeEngine(), [1])
    with pytest.raises(TypeError):
        core.LIFNetwork.reset(5)


# Sizes that make a missing release of native state obvious.
LARGE = {"CausalSynapses": (12,), "SpikeWTARouter": (64, 8, 2), "RewardModulatedSTDP": (64, 0.5)}


@pytest.mark.parametrize("cls", surface.CLASSES, ids=[c.name for c in surface.CLASSES])
def test_building_and_dropping_instances_does_not_grow(cls):
    args = LARGE.get(cls.name, cls.new.sample)

    def cycle():
        for _ in range(200):
            cls.type(*args)

    cycle()
    gc.collect()
    tracemalloc.start()
    try:
        cycle()
        before = tracemalloc.get_traced_memory()[0]
        cycle()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert after - before < 64 * 1024
