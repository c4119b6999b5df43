"""LIFNetwork: leak, integrate one unit per spike, fire at or above the threshold."""

import math

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from hostile_objects import Index
from orvela_engine import orvela_native_core as core


def run(decay, threshold, steps):
    net = core.LIFNetwork(decay, threshold)
    return [sorted(net.forward(s)) for s in steps]


@pytest.mark.parametrize(
    "decay, threshold, steps, expected",
    [
        # leak 1.0 -> 0.5, +1 -> 1.5 fires; then nothing
        (0.5, 1.5, [[3], [3], []], [[], [3], []]),
        (1.0, 2.0, [[3, 3]], [[3]]),
        (0.9, 1.0, [[1, 2, 2**64 - 1]], [[1, 2, 2**64 - 1]]),
        # a threshold at or below zero fires every stored neuron, every step
        (0.5, 0.0, [[1], [], [2]], [[1], [1], [1, 2]]),
        # growth above 1.0 fires without input
        (2.0, 1.5, [[4], []], [[], [4]]),
        (0.5, math.nan, [[1], [1]], [[], []]),
        (math.nan, 0.5, [[1], [1]], [[1], []]),  # NaN potentials never fire
        (0.5, 1.0, [[]], [[]]),
    ],
)
def test_forward_steps(decay, threshold, steps, expected):
    assert run(decay, threshold, steps) == expected


def test_reset_forgets_everything():
    net = core.LIFNetwork(1.0, 2.0)
    net.forward([1])
    assert net.reset() is None
    assert net.forward([1]) == []
    assert net.forward([1]) == [1]


def lif_twin(decay, threshold, steps):
    """Plain-Python layer in 32-bit arithmetic; fired neurons per step as sets."""
    f32 = np.float32
    decay, threshold = f32(decay), f32(threshold)
    potentials = {}
    out = []
    for spikes in steps:
        for n in potentials:
            potentials[n] = decay * potentials[n]
        for i in spikes:
            potentials[i] = potentials.get(i, f32(0.0)) + f32(1.0)
        fired = {n for n, p in potentials.items() if p >= threshold}
        for n in fired:
            potentials[n] = f32(0.0)
        out.append(fired)
    return out


@settings(max_examples=200, deadline=None)
@given(
    decay=st.sampled_from([0.0, 0.5, 0.9, 1.0, 1.5, -0.5, float("nan")]),
    threshold=st.sampled_from([-1.0, 0.0, 0.5, 1.0, 1.5, 2.5, float("nan")]),
    # a few neurons with many repeats, or hundreds of them, so the vector
    # leak pass runs whole lanes, lane tails and several chunks
    steps=st.one_of(
        st.lists(st.lists(st.one_of(st.integers(0, 40), st.just(2**64 - 1)), max_size=30), max_size=8),
        st.lists(st.lists(st.integers(0, 1200), max_size=400), max_size=4),
    ),
)
def test_forward_matches_twin(decay, threshold, steps):
    net = core.LIFNetwork(decay, threshold)
    got = [set(net.forward(s)) for s in steps]
    assert got == lif_twin(decay, threshold, steps)


class IndexInt(int):
    """An int subclass: converted through its value, never handed back."""


@pytest.mark.parametrize(
    "spikes",
    [
        [True, 5000, 5000],
        (5000, True, 2**64 - 1),
        [np.int64(5000), np.uint8(1), 2**64 - 1],
        [IndexInt(5000), IndexInt(1)],
        np.array([5000, 1, 2**64 - 1], dtype=np.uint64),
        type("ListSubclass", (list,), {})([5000, 1]),
    ],
    ids=["bool-in-list", "tuple", "numpy-scalars", "int-subclass", "array", "list-subclass"],
)
def test_fired_are_plain_ints(spikes):
    # Fired neurons may be returned as the caller's own int objects; a bool,
    # a numpy scalar or an int subclass must still come back as a plain int.
    values = sorted({int(i) for i in (spikes.tolist() if isinstance(spikes, np.ndarray) else list(spikes))})
    fired = core.LIFNetwork(0.5, 1.0).forward(spikes)
    assert sorted(fired) == values
    assert all(type(i) is int for i in fired)


def test_fired_survive_input_changed_during_conversion():
    # The last element's __index__ replaces the earlier ones after they were
    # read: the result holds the values read, not the list's new objects.
    spikes = []

    def clobber():
        spikes[0] = 4242
        spikes[1] = True

    spikes.extend([1000, 1001, Index(5, hook=clobber)])
    fired = core.LIFNetwork(0.5, 1.0).forward(spikes)
    assert sorted(fired) == [5, 1000, 1001]
    assert all(type(i) is int for i in fired)
