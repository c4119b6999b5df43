"""SpikeWTARouter: scoring, winner ranking, adaptive thresholds, Hebbian update and decay."""

import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import INF, NAN, f32, r32, needs_failing_allocator
from orvela_engine.orvela_native_core import SpikeWTARouter



def router(weights=None, thresholds=None, num_experts=4, top_k=2, input_dim=3):
    r = SpikeWTARouter(input_dim, num_experts, top_k)
    if weights is not None:
        r.set_weights(weights)
    if thresholds is not None:
        r.set_thresholds(thresholds)
    return r


def same_lines(actual, expected):
    """Line-by-line equality of weight maps where NaN equals NaN."""
    assert len(actual) == len(expected)
    for got, want in zip(actual, expected):
        assert got.keys() == want.keys()
        for k, v in want.items():
            assert got[k] == v or (math.isnan(got[k]) and math.isnan(v)), (k, got[k], v)


def raises_internal(internal_error, call):
    """Runs call, which must raise the module's internal error; returns its message."""
    with pytest.raises(internal_error) as info:
        call()
    assert not isinstance(info.value, Exception)  # escapes `except Exception`
    return str(info.value)


# --- construction and whole-state exchange -------------------------------------------------


def test_new_router_has_empty_lines_and_zero_thresholds():
    r = SpikeWTARouter(3, 4, 2)
    assert r.get_weights() == [{}, {}, {}]
    assert r.get_thresholds() == [0.0, 0.0, 0.0, 0.0]
    r = SpikeWTARouter(input_dim=0, num_experts=0, top_k=0)
    assert r.get_weights() == [] and r.get_thresholds() == []


def test_set_and_get_keep_values_as_given_until_touched():
    r = router()
    rows = [{0: 0.01, 7: NAN}, {}, {1: -2.0, 2: 0.1}, {3: 1e40}, {9: 0.3}]
    r.set_weights(rows)
    r.set_thresholds([0.1, NAN, -1.0])
    same_lines(r.get_weights(), [{0: r32(0.01), 7: NAN}, {}, {1: -2.0, 2: r32(0.1)},
                                 {3: INF}, {9: r32(0.3)}])
    t = r.get_thresholds()
    assert t[0] == r32(0.1) and math.isnan(t[1]) and t[2] == -1.0


def test_results_are_copies():
    r = router([{1: 0.5}], [0.0] * 4)
    r.get_weights()[0][1] = 9.0
    r.get_thresholds()[0] = 9.0
    assert r.get_weights() == [{1: 0.5}]
    assert r.get_thresholds() == [0.0] * 4


# --- route: scoring and ranking ------------------------------------------------------------


@pytest.mark.parametrize(
    "weights, thresholds, spikes, top_k, expected",
    [
        # all adjusted scores 0.0: ties keep ascending index order
        (None, None, [0], 2, [0, 1]),
        (None, None, [], 2, [0, 1]),
        ([{2: 0.5}, {}, {}], None, [0], 2, [2, 0]),
        # summed lines against thresholds, highest first
        ([{0: 1.0, 1: 2.0}, {1: 0.5, 3: 1.0}, {}], [0.0, 2.0, 0.0, -0.25], [0, 1], 2, [3, 0]),
        # negative adjusted scores still win when they rank high enough
        (None, [5.0, 3.0, 4.0, 6.0], [0], 2, [1, 2]),
        # a line given twice counts twice: 2 * 0.6 beats 1.1
        ([{0: 0.6}, {1: 1.1}, {}], None, [0, 0, 1], 1, [0]),
        ([{0: 0.6}, {1: 1.1}, {}], None, [0, 1], 1, [1]),
        # lines at or beyond the input dimension are ignored
        ([{0: 1.0}, {2: 1.0}, {}], None, [3, 2**64 - 1, 1], 1, [2]),
        # after set_weights with five lines, lines 3 and 4 count
        ([{}, {}, {}, {2: 1.0}, {3: 2.0}], None, [3, 4], 2, [3, 2]),
        # expert indices at or beyond num_experts never score
        ([{4: 100.0, 2**64 - 1: 100.0, 1: 0.25}, {}, {}], None, [0], 2, [1, 0]),
        # 32-bit sums: 0.1f + 0.2f rounds to 0.3f (in 64 bits it would stay below), so index 0
        # wins the tie
        ([{0: 0.1, 1: 0.3}, {0: 0.2}, {}], None, [0, 1], 1, [0]),
        # 32-bit subtraction: 1.1f - 0.1f rounds to exactly 1.0f, tying with expert 0
        ([{0: 1.0, 1: 1.1}, {}, {}], [0.0, 0.1, 0.0, 0.0], [0], 1, [0]),
        # -0.0 and 0.0 are equal scores
        (None, [0.0, -0.0, 0.0, -0.0], [0], 4, [0, 1, 2, 3]),
        # top_k 0 gives nothing; top_k at or beyond num_experts gives every expert, ranked
        (None, None, [0], 0, []),
        (None, [3.0, 1.0, 2.0, 0.0], [0], 4, [3, 1, 2, 0]),
        (None, [3.0, 1.0, 2.0, 0.0], [0], 2**64 - 1, [3, 1, 2, 0]),
        # extra thresholds beyond num_experts are ignored
        (None, [1.0, 1.0, 1.0, 1.0, -50.0], [0], 2, [0, 1]),
        # infinities rank at the ends
        ([{1: INF}, {}, {}], [0.0, 0.0, INF, 0.0], [0], 4, [1, 0, 3, 2]),
    ],
)
def test_route_ranking(weights, thresholds, spikes, top_k, expected):
    r = router(weights, thresholds, top_k=top_k)
    before_w, before_t = r.get_weights(), r.get_thresholds()
    assert r.route(spikes, False) == expected
    same_lines(r.get_weights(), before_w)
    assert r.get_thresholds() == before_t


def test_route_ranking_is_stable_for_every_top_k():
    n = 200
    rng = np.random.default_rng(7)
    # few distinct values so that ties are frequent
    thresholds = [float(x) for x in rng.integers(0, 6, n) / 4]
    full = sorted(range(n), key=lambda j: thresholds[j])  # lowest threshold first, stable
    for k in (1, 2, 5, 16, 17, 40, 199, 200, 500):
        r = router(thresholds=thresholds, num_experts=n, top_k=k)
        assert r.route([0], False) == full[:k], k


@pytest.mark.parametrize("top_k", [1, 2, 3, 16, 17, 40])
def test_route_with_nan_scores_stays_in_range(top_k):
    n = 40
    thresholds = [NAN if j % 3 == 0 else float(j % 5) for j in range(n)]
    r = router(thresholds=thresholds, num_experts=n, top_k=top_k)
    first = r.route([0], False)
    assert len(first) == top_k and len(set(first)) == top_k
    assert all(0 <= e < n for e in first)
    assert r.route([0], False) == first
    r.route([0], True)  # learning with NaN thresholds must not fail either


def test_route_accepts_any_index_sequence():
    r = router([{0: 1.0}, {3: 2.0}, {}])
    for spikes in ([0, 1], (0, 1), range(2), np.array([0, 1], dtype=np.int64), bytes([0, 1])):
        assert r.route(spikes, False) == [3, 0]
    assert r.route(input_spikes=[1], learning=False) == [3, 0]


# --- route: threshold adaptation -----------------------------------------------------------


def test_learning_sequence_on_a_new_router():
    r = SpikeWTARouter(3, 4, 2)
    steps = [
        ([0, 1], [2.0, 2.0, 0.0, 0.0]),
        ([2, 3], [1.899999976158142, 1.899999976158142, 2.0, 2.0]),
        ([0, 1], [3.804999828338623, 3.804999828338623, 1.899999976158142, 1.899999976158142]),
    ]
    for winners, thresholds in steps:
        assert r.route([0], True) == winners
        assert r.get_thresholds() == thresholds
    assert r.get_weights() == [{}, {}, {}]


@pytest.mark.parametrize(
    "num_experts, top_k, thresholds, expected_winners, expected_thresholds",
    [
        # top_k 0: nobody wins, every threshold still decays
        (4, 0, [1.0, 2.0, -4.0, 0.1], [],
         [r32(0.95), r32(2 * f32(0.95)), r32(-4 * f32(0.95)), r32(f32(0.1) * f32(0.95))]),
        # winners decided before adaptation, then decay and raise
        (3, 3, [0.5, 0.0, 1.0], [1, 0, 2],
         [r32(f32(0.5) * f32(0.95) + f32(2)), 2.0, r32(f32(0.95) + f32(2))]),
        # 32-bit products: 0.3f * 0.95f and 0.6f * 0.95f differ from the 64-bit ones
        (2, 0, [0.3, 0.6], [], [0.2849999964237213, 0.5699999928474426]),
        # thresholds beyond num_experts never decay
        (2, 1, [1.0, 0.0, 7.5, 9.0], [1], [r32(0.95), 2.0, 7.5, 9.0]),
        # no experts: nothing to win, nothing to adapt
        (0, 2, [], [], []),
        (0, 2, [3.0], [], [3.0]),
    ],
)
def test_learning_adapts_thresholds(num_experts, top_k, thresholds, expected_winners,
                                    expected_thresholds):
    r = router(thresholds=thresholds, num_experts=num_experts, top_k=top_k)
    assert r.route([0], True) == expected_winners
    assert r.get_thresholds() == expected_thresholds


def test_a_constant_winner_converges_toward_forty():
    r = router([{0: 1000.0}, {}, {}], num_experts=2, top_k=1)
    for _ in range(400):
        assert r.route([0], True) == [0]
    assert abs(r.get_thresholds()[0] - 40.0) < 1e-3


@pytest.mark.parametrize("thresholds", [[1.0], [1.0, 2.0, 3.0], []])
@pytest.mark.parametrize("learning", [False, True])
def test_route_with_missing_thresholds_fails_and_changes_nothing(thresholds, learning,
                                                                 InternalError):
    r = router([{0: 0.5}, {1: 0.25}, {}], thresholds)
    weights = r.get_weights()
    message = raises_internal(InternalError, lambda: r.route([0, 1], learning))
    n = len(thresholds)
    assert message == f"index out of bounds: the len is {n} but the index is {n}"
    assert r.get_thresholds() == thresholds
    assert r.get_weights() == weights
    # the instance stays usable
    r.set_thresholds([0.0] * 4)
    assert r.route([0, 1], learning) == [0, 1]


# --- update_weights ------------------------------------------------------------------------


def test_update_sequence_on_a_new_router():
    r = SpikeWTARouter(3, 4, 2)
    r.update_weights([0], [1], 0.5)
    assert r.get_weights() == [{1: r32(0.1)}, {}, {}]
    assert r.route([0], False) == [1, 0]
    r.update_weights([0], [1], 0.5)
    assert r.get_weights() == [{1: r32(f32(0.1) + f32(0.5))}, {}, {}]
    assert r.get_weights()[0][1] == 0.6000000238418579
    r.update_weights([0], [2], 0.5)
    assert r.get_weights() == [{1: r32(0.55), 2: r32(0.1)}, {}, {}]


LOSS_01 = f32(0.5) * f32(0.1)  # the loss step for lr 0.5


@pytest.mark.parametrize(
    "line, spikes, winners, lr, expected",
    [
        # a loser at 0.1 becomes exactly 0.05 and stays; at the next loss it goes
        ({3: 0.1}, [0], [1], 0.5, {3: r32(0.05), 1: r32(0.1)}),
        ({3: r32(0.05)}, [0], [1], 0.5, {1: r32(0.1)}),
        # just above and below the pruning bound after the loss
        ({3: r32(np.nextafter(f32(0.1), f32(1)))}, [0], [], 0.5,
         {3: r32(np.nextafter(f32(0.1), f32(1)) - LOSS_01)}),
        ({3: r32(np.nextafter(f32(0.1), f32(0)))}, [0], [], 0.5, {}),
        # winners are capped at 3.0, losers floored at 0.0 and removed
        ({1: 2.8}, [0], [1], 0.5, {1: 3.0}),
        ({1: 3.0, 2: 0.01}, [0], [1], 0.5, {1: 3.0}),
        ({1: 5.0}, [0], [1], 0.5, {1: 3.0}),
        # 32-bit arithmetic: 1.0f + 0.3f and 0.7f - 0.3f * 0.1f
        ({1: 1.0, 2: 0.7}, [0], [1], 0.3,
         {1: r32(f32(0.3) + f32(1.0)), 2: r32(f32(0.7) - f32(0.3) * f32(0.1))}),
        # the loss step is the 32-bit product 0.8f * 0.1f
        ({2: 0.3, 3: 0.5}, [0], [], 0.8, {2: 0.2199999988079071, 3: 0.41999998688697815}),
        # a winner given twice counts once
        ({1: 1.0}, [0], [1, 1, 1], 0.5, {1: 1.5}),
        # a line given twice applies the rule twice
        ({1: 1.0, 2: 1.0}, [0, 0], [1, 3], 0.5,
         {1: 2.0, 2: r32(f32(1.0) - LOSS_01 - LOSS_01), 3: r32(f32(0.5) + f32(0.1))}),
        ({1: 2.8}, [0, 0], [1], 0.5, {1: 3.0}),
        # lines beyond the input dimension are skipped
        ({1: 1.0}, [5, 2**64 - 1], [2], 0.5, {1: 1.0}),
        # winner indices are not checked against num_experts
        ({}, [0], [9, 2**64 - 1], 0.5, {9: r32(0.1), 2**64 - 1: r32(0.1)}),
        ({9: 1.0}, [0], [], 0.5, {9: r32(f32(1.0) - LOSS_01)}),
        # no winners: everything loses
        ({0: 1.0, 1: 0.06}, [0], [], 0.5, {0: r32(f32(1.0) - LOSS_01)}),
        # NaN: a winner goes to 3.0, a loser to 0.0 and out
        ({1: NAN, 2: NAN}, [0], [1], 0.5, {1: 3.0}),
        ({1: 1.0, 2: 1.0}, [0], [1, 3], NAN, {1: 3.0, 3: r32(0.1)}),
        ({1: INF, 2: INF}, [0], [1], 0.5, {1: 3.0, 2: INF}),
        # negative lr: winners fall without bound and stay, losers grow
        ({1: 1.0, 2: 1.0}, [0], [1], -2.0, {1: -1.0, 2: r32(f32(1.0) - f32(-2.0) * f32(0.1))}),
        ({1: 0.1}, [0], [1], -5.0, {1: -4.900000095367432}),
        # lr 0: winners unchanged, losers unchanged unless under the bound
        ({1: 1.0, 2: 0.04, 3: 0.5}, [0], [1], 0.0, {1: 1.0, 3: 0.5}),
    ],
)
def test_update_weights_rule(line, spikes, winners, lr, expected):
    r = router([dict(line), {2: 1.0}], [0.0] * 4)
    r.update_weights(spikes, winners, lr)
    same_lines(r.get_weights(), [expected, {2: 1.0}])
    assert r.get_thresholds() == [0.0] * 4


# --- decay_weights -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "lines, rate, expected",
    [
        # 0.1 decays to exactly 0.05 and stays, 0.09 decays to 0.045 and goes
        ([{0: 0.1, 1: 0.09}, {}, {2: 1.0}], 0.5, [{0: r32(0.05)}, {}, {2: 0.5}]),
        # 32-bit product
        ([{5: 0.7}], 0.3, [{5: r32(f32(0.3) * f32(0.7))}]),
        # every line decays, whatever its expert indices
        ([{}, {}, {}, {}, {9: 2.0}], 0.5, [{}, {}, {}, {}, {9: 1.0}]),
        # a NaN weight is kept; a NaN rate makes every weight NaN and keeps it
        ([{0: NAN, 1: 0.06}], 0.5, [{0: NAN}]),
        ([{0: 1.0}, {1: 0.01}], NAN, [{0: NAN}, {1: NAN}]),
        # a negative rate flips signs: positive weights go, negative ones come back
        ([{0: 1.0}, {1: -1.0}], -1.0, [{}, {1: 1.0}]),
        # rate 0 clears, except infinities which become NaN
        ([{0: 1.0, 1: INF}], 0.0, [{1: NAN}]),
        ([{0: 0.04}], 2.0, [{0: r32(f32(0.04) * f32(2.0))}]),
    ],
)
def test_decay_weights(lines, rate, expected):
    r = router(lines)
    r.decay_weights(rate)
    same_lines(r.get_weights(), expected)
    assert r.get_thresholds() == [0.0] * 4


# --- boundary: argument errors and sizes ---------------------------------------------------


class Starts(str):
    """An expected message of which only the beginning is fixed."""


def flag_refusal(value):
    name = type(value).__qualname__
    return f"argument 'learning': '{name}' object cannot be converted to 'PyBool'"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda r: r.route([0], 0), TypeError, flag_refusal(0)),
        (lambda r: r.route([0], 1), TypeError, flag_refusal(1)),
        (lambda r: r.route([0], np.bool_(True)), TypeError, flag_refusal(np.bool_(True))),
        (lambda r: r.route([0], None), TypeError, flag_refusal(None)),
        (lambda r: r.set_weights([{0: 1.0}, [1, 2]]), TypeError,
         "argument 'weights': 'list' object cannot be converted to 'PyDict'"),
        (lambda r: r.set_weights({0: {0: 1.0}}), TypeError,
         "argument 'weights': 'dict' object cannot be converted to 'Sequence'"),
        (lambda r: r.set_thresholds(1.0), TypeError,
         "argument 'thresholds': 'float' object cannot be converted to 'Sequence'"),
        (lambda r: r.update_weights([0], [1], "0.5"), TypeError, Starts("argument 'lr': ")),
        (lambda r: r.route("01", False), TypeError, Starts("argument 'input_spikes': ")),
        (lambda r: r.update_weights([0], [-1], 0.5), OverflowError, None),
        (lambda r: r.route([0]), TypeError,
         "SpikeWTARouter.route() missing 1 required positional argument: 'learning'"),
        (lambda r: r.update_weights([0], [1], 0.5, 1), TypeError,
         "SpikeWTARouter.update_weights() takes 3 positional arguments but 4 were given"),
        (lambda r: r.decay_weights(rate=0.5), TypeError,
         "SpikeWTARouter.decay_weights() got an unexpected keyword argument 'rate'"),
    ],
)
def test_argument_errors_leave_state_unchanged(call, error, message):
    r = router([{1: 0.5}, {}, {2: 0.25}], [0.5, 0.0, 0.0, 0.0])
    with pytest.raises(error) as info:
        call(r)
    assert type(info.value) is error
    if isinstance(message, Starts):
        assert str(info.value).startswith(message)
    elif message is not None:
        assert str(info.value) == message
    assert r.get_weights() == [{1: 0.5}, {}, {2: 0.25}]
    assert r.get_thresholds() == [0.5, 0.0, 0.0, 0.0]
    assert r.route([0], False) == [1, 2]


@pytest.mark.parametrize(
    "args, message",
    [
        ((3, 4), "SpikeWTARouter.__new__() missing 1 required positional argument: 'top_k'"),
        ((), "SpikeWTARouter.__new__() missing 3 required positional arguments: "
             "'input_dim', 'num_experts', and 'top_k'"),
        ((3, 4, 2, 1), "SpikeWTARouter.__new__() takes 3 positional arguments but 4 were given"),
        ((3, 4.0, 2), None),
    ],
)
def test_constructor_argument_errors(args, message):
    with pytest.raises(TypeError) as info:
        SpikeWTARouter(*args)
    if message is not None:
        assert str(info.value) == message
    else:
        assert str(info.value).startswith("argument 'num_experts': ")




@pytest.mark.parametrize(
    "input_dim, num_experts, outcome",
    [
        (2**62, 1, "capacity overflow"),
        (2**64 - 1, 2**64 - 1, "capacity overflow"),
        (1, 2**61, "capacity overflow"),
        (2**50, 2**61, "capacity overflow"),  # refused before anything is allocated
        pytest.param(2**50, 1, MemoryError, marks=needs_failing_allocator),
        pytest.param(1, 2**60, MemoryError, marks=needs_failing_allocator),
        (2**64, 1, OverflowError),
    ],
)
def test_huge_sizes_fail_cleanly(input_dim, num_experts, outcome, InternalError):
    if isinstance(outcome, str):
        call = lambda: SpikeWTARouter(input_dim, num_experts, 1)  # noqa: E731
        assert raises_internal(InternalError, call) == outcome
    else:
        with pytest.raises(outcome):
            SpikeWTARouter(input_dim, num_experts, 1)


# --- against a pure-Python twin in 32-bit arithmetic ---------------------------------------


class TwinRouter:
    """The router's rules written plainly with numpy.float32 scalars."""

    def __init__(self, weights, thresholds, num_experts, top_k):
        self.weights = [{e: f32(w) for e, w in line.items()} for line in weights]
        self.thresholds = [f32(t) for t in thresholds]
        self.num_experts = num_experts
        self.top_k = top_k

    def route(self, spikes, learning):
        n = self.num_experts
        scores = [f32(0.0)] * n
        for i in spikes:
            if i < len(self.weights):
                for e, w in self.weights[i].items():
                    if e < n:
                        scores[e] = w + scores[e]
        adjusted = [scores[j] - self.thresholds[j] for j in range(n)]
        winners = sorted(range(n), key=lambda j: -adjusted[j])[: self.top_k]
        if learning:
            for j in range(n):
                self.thresholds[j] = self.thresholds[j] * f32(0.95)
            for w in winners:
                self.thresholds[w] = self.thresholds[w] + f32(2.0)
        return winners

    def update_weights(self, spikes, winners, lr):
        lr = f32(lr)
        winners = set(winners)
        loss = lr * f32(0.1)
        for i in spikes:
            if i >= len(self.weights):
                continue
            line = self.weights[i]
            for e in list(line):
                if e in winners:
                    s = lr + line[e]
                    line[e] = s if s < f32(3.0) else f32(3.0)
                else:
                    d = line[e] - loss
                    d = d if d > f32(0.0) else f32(0.0)
                    if d < f32(0.05):
                        del line[e]
                    else:
                        line[e] = d
            for e in winners:
                line.setdefault(e, f32(0.1))

    def decay_weights(self, rate):
        for line in self.weights:
            for e in list(line):
                w = f32(rate) * line[e]
                if w < f32(0.05):
                    del line[e]
                else:
                    line[e] = w


def f32s(lo, hi):
    return st.floats(lo, hi, width=32, allow_nan=False, allow_infinity=False)


spike_lists = st.lists(st.integers(0, 7), max_size=8)
# mostly small expert indices, sometimes far beyond num_experts
experts = st.one_of(st.integers(0, 7),
                    st.sampled_from([62, 63, 64, 65, 69, 4095, 4096, 70000, 2**64 - 1]))
operations = st.lists(
    st.one_of(
        st.tuples(st.just("route"), spike_lists, st.booleans()),
        st.tuples(st.just("update"), spike_lists, st.lists(experts, max_size=4),
                  f32s(-1.0, 1.5)),
        st.tuples(st.just("decay"), f32s(-0.5, 1.5)),
    ),
    max_size=12,
)


@settings(max_examples=300, deadline=None)
@given(
    # small counts, the edge of the dense line storage (64) and beyond it
    num_experts=st.one_of(st.integers(0, 6), st.sampled_from([63, 64, 65, 70])),
    top_k=st.integers(0, 7),
    weights=st.lists(st.dictionaries(experts, f32s(-1.0, 3.5), max_size=7), max_size=6),
    extra_thresholds=st.lists(f32s(-5.0, 45.0), max_size=2),
    base_thresholds=st.lists(f32s(-5.0, 45.0), min_size=70, max_size=70),
    ops=operations,
)
def test_matches_twin(num_experts, top_k, weights, extra_thresholds, base_thresholds, ops):
    thresholds = base_thresholds[:num_experts] + extra_thresholds
    r = router(weights, thresholds, num_experts=num_experts, top_k=top_k)
    twin = TwinRouter(weights, thresholds, num_experts, top_k)
    for op in ops:
        if op[0] == "route":
            assert r.route(op[1], op[2]) == twin.route(op[1], op[2])
        elif op[0] == "update":
            r.update_weights(op[1], op[2], op[3])
            twin.update_weights(op[1], op[2], op[3])
        else:
            r.decay_weights(op[1])
            twin.decay_weights(op[1])
        assert r.get_thresholds() == [float(t) for t in twin.thresholds]
        assert r.get_weights() == [{e: float(w) for e, w in line.items()} for line in twin.weights]
