"""apply_homeostatic_scaling: per-neuron weight factors clamped to [0, 5]."""

import copy
import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import INF, NAN, f32, r32
from orvela_engine.orvela_native_core import apply_homeostatic_scaling as scale



def factor(target, rate, lr):
    with np.errstate(all="ignore"):
        return (f32(lr) * (f32(target) - f32(rate))) + f32(1.0)


def same_maps(actual, expected):
    """Equality of lists of dicts where NaN equals NaN and the sign of zero counts."""
    assert len(actual) == len(expected)
    for got, want in zip(actual, expected):
        assert got.keys() == want.keys()
        for k, w in want.items():
            g = got[k]
            assert type(g) is float
            if math.isnan(w):
                assert math.isnan(g)
            else:
                assert (g, math.copysign(1.0, g)) == (w, math.copysign(1.0, w)), (k, g, w)


@pytest.mark.parametrize("weights, rates, target, lr, expected", [
    # factor 1.05 in 32 bits
    ([{0: 1.0, 1: 2.0}], [0.5], 1.0, 0.1, [{0: 1.0499999523162842, 1: 2.0999999046325684}]),
    # factor 0.8 in 32 bits
    ([{0: 1.0, 1: 4.0}], [3.0], 1.0, 0.1, [{0: 0.800000011920929, 1: 3.200000047683716}]),
    # a factor below zero zeroes the row
    ([{0: 1.0, 1: 4.0}], [20.0], 1.0, 0.1, [{0: 0.0, 1: 0.0}]),
    # clamp to [0, 5], the floor first
    ([{0: 4.9, 1: -1.0, 2: 5.0, 3: 0.0}], [0.5], 1.0, 0.1,
     [{0: 5.0, 1: 0.0, 2: 5.0, 3: 0.0}]),
    # rate equal to the target: only the clamp acts
    ([{0: 7.0, 1: -2.0, 2: 0.1}], [1.0], 1.0, 0.1, [{0: 5.0, 1: 0.0, 2: r32(0.1)}]),
    # maps beyond the rates are passed through unscaled and unclamped
    ([{0: 1.0}, {0: 0.1, 1: 7.0, 2: -1.0}], [0.5], 1.0, 0.1,
     [{0: 1.0499999523162842}, {0: r32(0.1), 1: 7.0, 2: -1.0}]),
    # extra rates are ignored
    ([{0: 1.0}], [0.5, 9.0, 9.0], 1.0, 0.1, [{0: 1.0499999523162842}]),
    ([], [0.5], 1.0, 0.1, []),
    ([{0: 1.0}], [], 1.0, 0.1, [{0: 1.0}]),
    # empty maps stay empty; the next row still uses its own rate
    ([{}, {0: 1.0}], [9.0, 3.0], 1.0, 0.1, [{}, {0: 0.800000011920929}]),
    # every row has its own factor
    ([{0: 1.0}, {0: 1.0}, {0: 1.0}], [0.5, 3.0, 1.0], 1.0, 0.1,
     [{0: 1.0499999523162842}, {0: 0.800000011920929}, {0: 1.0}]),
    # a factor of exactly zero: 0 * -w is -0.0, which is not below 0.0
    ([{0: 2.0, 1: -2.0}], [1.0], 0.0, 1.0, [{0: 0.0, 1: -0.0}]),
    # non-finite values: NaN passes both bounds unchanged, infinities clamp
    ([{0: NAN, 1: INF, 2: -INF, 3: 1.0}], [0.5], 1.0, 0.1, [{0: NAN, 1: 5.0, 2: 0.0, 3: r32(1.05)}]),
    ([{0: 1.0, 1: -1.0}], [NAN], 1.0, 0.1, [{0: NAN, 1: NAN}]),
    ([{0: 0.0, 1: 1.0}], [0.0], 1.0, INF, [{0: NAN, 1: 5.0}]),  # inf * 0 is NaN
    # weights are 32-bit on the way in and out
    ([{0: 1e40, 1: 1e-50}], [], 1.0, 0.1, [{0: INF, 1: 0.0}]),
])
def test_scaling(weights, rates, target, lr, expected):
    same_maps(scale(weights, rates, target, lr), expected)


@pytest.mark.parametrize("target, rate, lr, w", [
    # each a case where one 64-bit evaluation rounds differently
    (1.67, 0.95, 0.64, 0.45),
    (1.72, 1.93, 0.9, 1.71),
    (0.18, 1.6, 0.41, 0.45),
    (0.62, 0.15, 0.6, 0.09),
])
def test_factor_is_computed_in_32bit_steps(target, rate, lr, w):
    expected = r32(factor(target, rate, lr) * f32(w))
    assert expected != r32(w * (1 + lr * (target - rate)))
    assert scale([{3: w}], [rate], target, lr) == [{3: expected}]


def test_input_is_not_modified():
    weights = [{0: 1.0, 1: 2.0}, {5: 4.9}]
    rates = [0.5, 0.5]
    before = copy.deepcopy(weights)
    result = scale(weights, rates, 1.0, 0.1)
    assert weights == before and rates == [0.5, 0.5]
    assert all(a is not b for a, b in zip(result, weights))


def test_accepts_any_sequences():
    got = scale(({0: 1.0},), np.array([0.5], dtype=np.float32), 1.0, 0.1)
    assert got == [{0: 1.0499999523162842}]


@pytest.mark.parametrize("args, pattern", [
    (("ab", [0.5], 1.0, 0.1), "^argument 'weights': "),
    (([[0.5]], [0.5], 1.0, 0.1), "^argument 'weights': 'list' object cannot be converted to 'PyDict'$"),
    (([{"a": 1.0}], [0.5], 1.0, 0.1), "^argument 'weights': "),
    (([{0: "a"}], [0.5], 1.0, 0.1), "^argument 'weights': "),
    (([{0: 1.0}], "ab", 1.0, 0.1), "^argument 'firing_rates': "),
    (([{0: 1.0}], {0: 0.5}, 1.0, 0.1), "^argument 'firing_rates': 'dict' object cannot be converted to 'Sequence'$"),
    (([{0: 1.0}], [0.5], None, 0.1), "^argument 'target_rate': "),
    (([{0: 1.0}], [0.5], 1.0, "x"), "^argument 'learning_rate': "),
])
def test_argument_errors(args, pattern):
    with pytest.raises(TypeError, match=pattern):
        scale(*args)


# --- a pure-Python twin ------------------------------------------------------

def twin(weights, rates, target, lr):
    out = []
    with np.errstate(all="ignore"):
        for i, row in enumerate(weights):
            row = {k: f32(v) for k, v in row.items()}
            if i < len(rates) and row:
                fac = factor(target, rates[i], lr)
                for k, w in row.items():
                    w = fac * w
                    if w < f32(0.0):
                        w = f32(0.0)
                    if w > f32(5.0):
                        w = f32(5.0)
                    row[k] = w
            out.append({k: float(v) for k, v in row.items()})
    return out


value_st = st.floats(-8.0, 8.0, width=32) | st.sampled_from([NAN, INF, -INF, 0.1, 4.9])


@settings(max_examples=300, deadline=None)
@given(weights=st.lists(st.dictionaries(st.integers(0, 2**64 - 1), value_st, max_size=6), max_size=5),
       rates=st.lists(st.floats(-3.0, 30.0, width=32) | st.just(NAN), max_size=6),
       target=st.floats(-2.0, 4.0, width=32), lr=st.floats(-2.0, 2.0, width=32))
def test_matches_twin(weights, rates, target, lr):
    same_maps(scale(weights, rates, target, lr), twin(weights, rates, target, lr))
