"""Instance access: shared and exclusive holds, re-entrant calls, release on every path."""

import gc
import tracemalloc

import pytest

from conftest import Index
from orvela_engine import orvela_native_core as core


def reentrant(call):
    """An index whose __index__ runs `call` and records what it raised."""
    seen = []

    def hook():
        try:
            seen.append(("ok", call()))
        except BaseException as exc:  # noqa: BLE001
            seen.append((type(exc), str(exc)))

    return Index(0, hook), seen


@pytest.mark.parametrize(
    "make, outer, inner, expected",
    [
        # exclusive outer call: every other call is refused
        (lambda: core.SpikeWTARouter(2, 2, 1), lambda r, x: r.route([x], False),
         lambda r: r.set_thresholds([0.0, 0.0]), (RuntimeError, "Already borrowed")),
        (lambda: core.SpikeWTARouter(2, 2, 1), lambda r, x: r.route([x], False),
         lambda r: r.get_thresholds(), (RuntimeError, "Already mutably borrowed")),
        (lambda: core.LIFNetwork(0.5, 1.0), lambda n, x: n.forward([x]),
         lambda n: n.reset(), (RuntimeError, "Already borrowed")),
        (lambda: core.ScalableSDRMemory(), lambda m, x: m.add_memory(x, [1]),
         lambda m: m.memory_count(), (RuntimeError, "Already mutably borrowed")),
        # shared outer call: other shared calls pass, exclusive ones are refused
        (lambda: core.ScalableSDRMemory(), lambda m, x: m.search([x], 1),
         lambda m: m.memory_count(), ("ok", 0)),
        (lambda: core.ScalableSDRMemory(), lambda m, x: m.search([x], 1),
         lambda m: m.clear(), (RuntimeError, "Already borrowed")),
        (lambda: core.CausalSynapses(2), lambda c, x: c.calculate_potentials([[x]]),
         lambda c: c.get_token_fan_in(), ("ok", {})),
        (lambda: core.CausalSynapses(2), lambda c, x: c.calculate_potentials([[x]]),
         lambda c: c.train_step([[1]], 2, 0.5), (RuntimeError, "Already borrowed")),
    ],
)
def test_reentrant_calls(make, outer, inner, expected):
    obj = make()
    index, seen = reentrant(lambda: inner(obj))
    outer(obj, index)
    assert seen == [expected]
    inner(obj)  # free again afterwards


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


@pytest.mark.parametrize(
    "make",
    [
        lambda: core.LIFNetwork(0.5, 1.0),
        lambda: core.SpikeEngine(),
        lambda: core.ScalableSDRMemory(),
        lambda: core.CausalSynapses(12),
        lambda: core.SpikeWTARouter(64, 8, 2),
        lambda: core.RewardModulatedSTDP(64, 0.5),
    ],
)
def test_building_and_dropping_instances_does_not_grow(make):
    def cycle():
        for _ in range(200):
            make()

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
