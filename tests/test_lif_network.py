"""LIFNetwork: leak, integrate one unit per spike, fire at or above the threshold."""

import math

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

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
    # many neurons, so the layer's four-at-a-time firing test and its tail both run
    steps=st.lists(st.lists(st.one_of(st.integers(0, 40), st.just(2**64 - 1)), max_size=30),
                   max_size=8),
)
def test_forward_matches_twin(decay, threshold, steps):
    net = core.LIFNetwork(decay, threshold)
    got = [set(net.forward(s)) for s in steps]
    assert got == lif_twin(decay, threshold, steps)
