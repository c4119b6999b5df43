"""LIFNetwork: leak, integrate one unit per spike, fire at or above the threshold."""

import math

import pytest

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
