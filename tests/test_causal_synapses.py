"""CausalSynapses: delayed synapses trained from spike histories."""

import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import needs_failing_allocator
from orvela_engine import orvela_native_core as core

F = np.float32
NAN = float("nan")


def scale(d):
    return F(d) * F(-0.08) + F(1.0)


def factor(d):
    s = scale(d)
    return s if s > F(0.1) else F(0.1)


class Twin:
    """Plain-Python CausalSynapses in 32-bit numpy scalars."""

    def __init__(self, max_delay):
        self.tables = [{} for _ in range(max_delay + 1)]

    def walk(self, history):
        return range(min(len(history), len(self.tables)))

    def train_step(self, history, next_token, lr):
        for d in self.walk(history):
            eff = F(lr) * scale(d)
            if eff <= F(0.0):
                continue
            keep = eff * F(-0.01) + F(1.0)
            for pre in history[d]:
                posts = self.tables[d].setdefault(pre, {})
                for post in posts:
                    if post != next_token:
                        posts[post] = posts[post] * keep
                w = posts.get(next_token, F(0.0))
                posts[next_token] = w + eff * (F(1.0) - w)

    def calculate_potentials(self, history):
        potentials = {}
        for d in self.walk(history):
            for pre in history[d]:
                for post, w in self.tables[d].get(pre, {}).items():
                    potentials[post] = potentials.get(post, F(0.0)) + factor(d) * w
        return potentials

    def predict_and_learn(self, history, actual, lr, threshold):
        potentials = self.calculate_potentials(history)
        actual = set(actual)
        missed = {t for t in actual if not (t in potentials and potentials[t] >= F(threshold))}
        rate = F(len(missed)) / F(len(actual)) if actual else F(0.0)
        if missed:
            for d in self.walk(history):
                eff = F(lr) * scale(d)
                if eff <= F(0.0):
                    continue
                for pre in history[d]:
                    posts = self.tables[d].setdefault(pre, {})
                    for m in missed:
                        w = posts.get(m, F(0.0))
                        posts[m] = w + eff * (F(1.0) - w)
        return missed, rate

    def weights(self):
        return {(d, p, q): float(w) for d, t in enumerate(self.tables) for p, posts in t.items() for q, w in posts.items()}


def weights_of(syn, max_delay, tokens):
    """Every weight (d, pre, post) of `syn`, read back through single-token potentials."""
    found = {}
    for d in range(max_delay + 1):
        for pre in tokens:
            for post, p in syn.calculate_potentials([[]] * d + [[pre]]).items():
                found[(d, pre, post)] = p
    return found


def scaled(weights):
    return {(d, p, q): float(factor(d) * F(w)) for (d, p, q), w in weights.items()}


def test_new_instance_is_empty():
    syn = core.CausalSynapses(2)
    assert syn.calculate_potentials([[1], [2]]) == {}
    assert syn.get_token_fan_in() == {}


def test_train_step_strengthens_and_decays_rivals():
    syn = core.CausalSynapses(1)
    syn.train_step([[1], [2]], 5, 0.5)
    assert syn.calculate_potentials([[1]]) == {5: 0.5}
    assert syn.get_token_fan_in() == {5: 0.9600000381469727}
    assert syn.calculate_potentials([[1], [2]]) == {5: 0.9232000112533569}

    syn.train_step([[1], [2]], 6, 0.5)
    assert syn.calculate_potentials([[1]]) == {5: 0.4975000023841858, 6: 0.5}
    fan_in = syn.get_token_fan_in()
    assert fan_in[5] == float(F(0.4975000023841858) + F(0.4578840136528015))
    assert fan_in[6] == float(F(0.5) + F(0.46))
    assert syn.calculate_potentials([[], [2]]) == {
        5: float(F(0.92) * F(0.4578840136528015)),
        6: float(F(0.92) * F(0.46)),
    }


def test_repeated_training_approaches_one():
    syn = core.CausalSynapses(0)
    seen = []
    for _ in range(4):
        syn.train_step([[1]], 5, 0.5)
        seen.append(syn.calculate_potentials([[1]])[5])
    assert seen == [0.5, 0.75, 0.875, 0.9375]


def test_repeated_pre_token_counts_each_time():
    syn = core.CausalSynapses(0)
    syn.train_step([[1, 1]], 5, 0.5)
    assert syn.calculate_potentials([[1]]) == {5: 0.75}
    assert syn.calculate_potentials([[1, 1]]) == {5: 1.5}


def test_delay_twelve_is_last_trained_and_counts_a_tenth():
    syn = core.CausalSynapses(20)
    history = [[]] * 12 + [[1], [2]]
    syn.train_step(history, 9, 1.0)
    assert syn.get_token_fan_in() == {9: 0.04000002145767212}
    assert syn.calculate_potentials(history) == {9: float(F(0.1) * F(0.04000002145767212))}


def test_negative_rate_trains_only_beyond_delay_twelve():
    syn = core.CausalSynapses(14)
    history = [[1]] * 15
    syn.train_step(history, 9, -0.5)
    expected = {(d, 1, 9): float(F(-0.5) * scale(d)) for d in (13, 14)}
    assert weights_of(syn, 14, [1]) == scaled(expected)


@pytest.mark.parametrize(
    "max_delay, history, fan_in",
    [
        (0, [[1], [2]], {5: 0.5}),  # elements beyond max_delay are ignored
        (2, [[1], [2], [3], [4]], {5: float(F(0.5) + F(0.46) + F(0.42))}),
        (3, [], {}),
        (3, [[], [], []], {}),
    ],
)
def test_history_walk_stops_at_max_delay(max_delay, history, fan_in):
    syn = core.CausalSynapses(max_delay)
    syn.train_step(history, 5, 0.5)
    assert syn.get_token_fan_in() == pytest.approx(fan_in, rel=1e-7)
    assert syn.calculate_potentials([[], [], [], [], [1, 2, 3, 4]]) == {}


@pytest.mark.parametrize("lr", [0.0, -0.5, -1e30])
def test_non_positive_rate_changes_nothing_up_to_delay_twelve(lr):
    syn = core.CausalSynapses(12)
    syn.train_step([[1], [2]], 5, 0.5)
    before = syn.get_token_fan_in()
    syn.train_step([[1]] * 13, 6, lr)
    assert syn.predict_and_learn([[1]] * 13, [7], lr, 0.0) == ([7], 1.0)
    assert syn.get_token_fan_in() == before


def test_predict_and_learn_strengthens_only_missed_tokens():
    syn = core.CausalSynapses(0)
    syn.train_step([[1]], 4, 0.9)
    syn.train_step([[1]], 5, 0.2)
    assert syn.calculate_potentials([[1]]) == {4: 0.8981999754905701, 5: 0.20000000298023224}
    missed, rate = syn.predict_and_learn([[1]], [4, 5, 6, 6], 0.5, 0.5)
    assert sorted(missed) == [5, 6] and len(missed) == 2
    assert rate == 0.6666666865348816
    assert syn.calculate_potentials([[1]]) == {4: 0.8981999754905701, 5: 0.6000000238418579, 6: 0.5}


@pytest.mark.parametrize(
    "history, actual, threshold, missed, rate",
    [
        ([[1]], [], 0.5, [], 0.0),          # nothing actual: nothing missed
        ([[1]], [5], 0.1, [], 0.0),         # all predicted, 4 wrongly predicted too
        ([[1]], [4, 4, 5], 0.1, [], 0.0),
        ([], [4, 5], 0.0, [4, 5], 1.0),     # no history, no learning
        ([[]], [4], -1.0, [4], 1.0),
        ([[2]], [4], -1.0, [4], 1.0),       # learned toward 4 from token 2
        ([[1]], [9], -1.0, [9], 1.0),       # unreachable token missed even at a negative threshold
        ([[1]], [4, 9], NAN, [4, 9], 1.0),  # a NaN threshold predicts nothing
        ([[1]], [5, 6, 9], 0.5, [6, 9], 0.6666666865348816),
    ],
)
def test_predict_and_learn_cases(history, actual, threshold, missed, rate):
    syn = core.CausalSynapses(1)
    syn.train_step([[1]], 4, 0.5)
    syn.train_step([[1]], 5, 0.9)
    twin = Twin(1)
    twin.train_step([[1]], 4, 0.5)
    twin.train_step([[1]], 5, 0.9)
    result = syn.predict_and_learn(history, actual, 0.5, threshold)
    assert type(result) is tuple and type(result[0]) is list
    assert sorted(result[0]) == missed and result[1] == rate
    twin.predict_and_learn(history, actual, 0.5, threshold)
    tokens = [1, 2]
    assert weights_of(syn, 1, tokens) == scaled(twin.weights())


def test_predict_uses_potentials_from_before_the_call():
    # Token 1 twice: learning toward 7 from the first occurrence must not
    # make the second count as a prediction.
    syn = core.CausalSynapses(0)
    missed, rate = syn.predict_and_learn([[1, 1]], [7], 1.0, 0.5)
    assert (missed, rate) == ([7], 1.0)
    assert syn.calculate_potentials([[1]]) == {7: 1.0}


def test_nan_learning_rate_spreads_nan_without_crash():
    syn = core.CausalSynapses(1)
    syn.train_step([[1], [2]], 5, 0.5)
    syn.train_step([[1], [2]], 6, NAN)  # the rival 5 decays by a NaN factor
    assert all(math.isnan(w) for w in syn.get_token_fan_in().values())
    syn2 = core.CausalSynapses(0)
    missed, rate = syn2.predict_and_learn([[3]], [8], NAN, 0.0)
    assert (missed, rate) == ([8], 1.0)
    assert math.isnan(syn2.get_token_fan_in()[8])


def test_infinite_learning_rate():
    syn = core.CausalSynapses(0)
    syn.train_step([[1]], 5, math.inf)
    syn.train_step([[1]], 5, math.inf)
    (w,) = syn.get_token_fan_in().values()
    assert math.isnan(w)  # inf + inf * (1 - inf)


ops = st.lists(
    st.tuples(
        st.sampled_from(["train", "predict"]),
        st.lists(st.lists(st.integers(0, 4), max_size=3), max_size=15),
        st.lists(st.integers(0, 6), max_size=4),
        st.sampled_from([0.5, 1.0, 0.3, 0.9, 1.7, -0.2, 0.0, 0.07]),
        st.sampled_from([0.0, 0.3, 0.5, 0.9, -1.0, 2.0]),
    ),
    max_size=12,
)


@given(max_delay=st.integers(0, 14), operations=ops)
@settings(max_examples=150, deadline=None)
def test_matches_plain_python(max_delay, operations):
    syn = core.CausalSynapses(max_delay)
    twin = Twin(max_delay)
    for kind, history, tokens, lr, threshold in operations:
        if kind == "train" or not tokens:
            next_token = tokens[0] if tokens else 5
            syn.train_step(history, next_token, lr)
            twin.train_step(history, next_token, lr)
        else:
            missed, rate = syn.predict_and_learn(history, tokens, lr, threshold)
            twin_missed, twin_rate = twin.predict_and_learn(history, tokens, lr, threshold)
            assert sorted(missed) == sorted(twin_missed) and len(missed) == len(twin_missed)
            assert rate == twin_rate
        assert syn.calculate_potentials(history) == {q: float(p) for q, p in twin.calculate_potentials(history).items()}
    assert weights_of(syn, max_delay, range(5)) == scaled(twin.weights())


def test_fan_in_sums_every_table():
    syn = core.CausalSynapses(2)
    syn.train_step([[1], [2], [3]], 5, 0.5)
    syn.train_step([[4]], 6, 0.5)
    syn.train_step([[4]], 7, 0.3)
    fan_in = syn.get_token_fan_in()
    assert fan_in[5] == pytest.approx(0.5 + 0.46 + 0.42, rel=1e-6)
    assert fan_in[6] == float(F(0.5) * (F(0.3) * F(-0.01) + F(1.0)))
    assert fan_in[7] == float(F(0.3))


def test_potentials_keep_zero_sums():
    # A token reached with weight 0.0 is present with potential 0.0.
    syn = core.CausalSynapses(0)
    syn.train_step([[1]], 5, 1.0)
    for _ in range(2):
        syn.train_step([[1]], 6, 100.0)  # keep factor 0.0 for 5 (rate 100: 100 * -0.01 + 1 = 0)
    assert syn.calculate_potentials([[1]])[5] == 0.0


def post_token(k):
    """Distinct tokens for k = 0, 1, ...: sharing their low 32 bits, near 2**64, and small."""
    return ((k << 32) | 7, 2**64 - 1 - k, k)[k % 3]


def same_as_twin(syn, twin, max_delay, pres):
    assert weights_of(syn, max_delay, pres) == scaled(twin.weights())
    fan_in = syn.get_token_fan_in()  # summed in an unspecified order
    expected = {}
    for (_, _, q), w in twin.weights().items():
        expected[q] = expected.get(q, 0.0) + w
    assert fan_in == pytest.approx(expected, rel=1e-5)


@pytest.mark.parametrize("posts", [1, 4, 5, 13, 32, 33, 64, 65, 300])
@pytest.mark.parametrize("actual_size", [3, 80])
def test_long_post_maps_match_twin(posts, actual_size):
    # One pre token gathers `posts` synapses per delay: its post map moves to
    # larger blocks and, past 32 entries, is searched through an index.
    syn, twin = core.CausalSynapses(2), Twin(2)
    history = [[1], [1, 2**64 - 1], [2**64 - 1]]
    for lr in (0.3, 0.2):  # the second pass finds every synapse the first one made
        for k in range(posts):
            syn.train_step(history, post_token(k), lr)
            twin.train_step(history, post_token(k), lr)
    # Present, absent and repeated tokens, fewer or more than the map holds.
    step = max(1, posts // actual_size)
    actual = [post_token(k) for k in range(0, step * (actual_size - 2), step)] + [post_token(posts + 1), post_token(0)]
    for lr, threshold in ((0.4, 0.25), (0.2, 0.0)):
        missed, rate = syn.predict_and_learn(history, actual, lr, threshold)
        twin_missed, twin_rate = twin.predict_and_learn(history, actual, lr, threshold)
        assert sorted(missed) == sorted(twin_missed) and len(missed) == len(twin_missed)
        assert rate == twin_rate
        assert syn.calculate_potentials(history) == {q: float(p) for q, p in twin.calculate_potentials(history).items()}
    same_as_twin(syn, twin, 2, [1, 2**64 - 1])


@pytest.mark.parametrize("posts", [1, 2, 3, 4, 5, 7, 8, 9, 31, 32, 33, 40, 64, 65])
def test_single_actual_token_at_every_position_matches_twin(posts):
    # One actual token is looked up in every history row at once: a short
    # row is scanned four entries at a time, a long one probed through its
    # index. The token sits at each position in turn, or nowhere; a new pre
    # token given twice at a delay gets one row, strengthened twice.
    syn, twin = core.CausalSynapses(2), Twin(2)
    for k in range(posts):
        for obj in (syn, twin):
            obj.train_step([[1], [1, 2]], post_token(k), 0.3)
    for k in [*range(posts), posts + 5]:
        fresh = 1000 + k
        history = [[1], [2, 1], [fresh, fresh]]
        for threshold in (0.0, 2.0):  # predicted, or missed and learned
            missed, rate = syn.predict_and_learn(history, [post_token(k)], 0.5, threshold)
            twin_missed, twin_rate = twin.predict_and_learn(history, [post_token(k)], 0.5, threshold)
            assert (missed, rate) == (list(twin_missed), twin_rate)
    same_as_twin(syn, twin, 2, [1, 2, *range(1000, 1000 + posts + 6)])


def test_many_pre_tokens_match_twin():
    # Thousands of rows per delay: the delay tables rehash and move every row.
    syn, twin = core.CausalSynapses(3), Twin(3)
    pres = [post_token(k) for k in range(3000)]
    for step in range(0, 3000, 4):
        history = [pres[step:step + 2], pres[step + 2:step + 4], [], pres[step:step + 1]]
        syn.train_step(history, pres[(step * 7) % 3000], 0.5)
        twin.train_step(history, pres[(step * 7) % 3000], 0.5)
    missed, _ = syn.predict_and_learn([pres[:50], pres[50:60]], [5, pres[0]], 0.5, 0.9)
    twin_missed, _ = twin.predict_and_learn([pres[:50], pres[50:60]], [5, pres[0]], 0.5, 0.9)
    assert sorted(missed) == sorted(twin_missed)
    same_as_twin(syn, twin, 3, pres)


def test_predict_with_long_history_and_many_actual_tokens_matches_twin():
    # Enough (history token, actual token) pairs that learning looks every
    # token up again instead of remembering where pass one found it.
    syn, twin = core.CausalSynapses(1), Twin(1)
    pres = [post_token(k) for k in range(200)]
    for k in range(60):
        for obj in (syn, twin):
            obj.train_step([pres[k::60], pres[k::30]], post_token(1000 + k), 0.5)
    history = [pres + pres[:50], pres[::2]]  # repeats included
    actual = [post_token(1000 + k) for k in range(0, 300, 2)] + pres[:150]
    for threshold in (0.3, 2.0):
        missed, rate = syn.predict_and_learn(history, actual, 0.5, threshold)
        twin_missed, twin_rate = twin.predict_and_learn(history, actual, 0.5, threshold)
        assert sorted(missed) == sorted(twin_missed) and rate == twin_rate
    same_as_twin(syn, twin, 1, pres)


def test_mixed_learning_on_long_maps_matches_twin():
    # Few pre tokens, many posts: maps grow while both learning steps read and
    # extend them, across the sizes where the search changes.
    rng = np.random.default_rng(7)
    syn, twin = core.CausalSynapses(3), Twin(3)
    pres = [0, 2**63, 2**64 - 2]
    for _ in range(400):
        history = [[pres[i] for i in rng.integers(0, 3, size=rng.integers(0, 3))] for _ in range(rng.integers(0, 5))]
        tokens = [post_token(int(k)) for k in rng.integers(0, 150, size=rng.integers(1, 6))]
        lr = float(rng.choice([0.5, 0.05, 1.2]))
        if rng.integers(0, 2):
            syn.train_step(history, tokens[0], lr)
            twin.train_step(history, tokens[0], lr)
        else:
            missed, rate = syn.predict_and_learn(history, tokens, lr, 0.3)
            twin_missed, twin_rate = twin.predict_and_learn(history, tokens, lr, 0.3)
            assert sorted(missed) == sorted(twin_missed) and rate == twin_rate
        assert syn.calculate_potentials(history) == {q: float(p) for q, p in twin.calculate_potentials(history).items()}
    same_as_twin(syn, twin, 3, pres)


@pytest.mark.parametrize("max_delay", [2**64 - 1, 2**62, 2**60])
def test_unaddressable_max_delay_is_refused(InternalError, max_delay):
    with pytest.raises(InternalError, match="^capacity overflow$"):
        core.CausalSynapses(max_delay)


@needs_failing_allocator
def test_unobtainable_max_delay_raises_memory_error():
    with pytest.raises(MemoryError):
        core.CausalSynapses(2**50)


def test_internal_error_is_not_an_exception(InternalError):
    assert issubclass(InternalError, BaseException)
    assert not issubclass(InternalError, Exception)


@pytest.mark.parametrize(
    "method, args, error, message",
    [
        ("train_step", ("ab", 5, 0.5), TypeError, "argument 'spike_history': "),
        ("train_step", (["ab"], 5, 0.5), TypeError, "argument 'spike_history': "),
        ("train_step", ([[1], "ab"], 5, 0.5), TypeError, "argument 'spike_history': "),
        ("train_step", ([1], 5, 0.5), TypeError,
         "argument 'spike_history': 'int' object cannot be converted to 'Sequence'"),
        ("train_step", ([[1, -1]], 5, 0.5), OverflowError, ""),
        ("train_step", ([[1.0]], 5, 0.5), TypeError, "argument 'spike_history': "),
        ("train_step", ([[1]], -5, 0.5), OverflowError, ""),
        ("train_step", ([[1]], 5.0, 0.5), TypeError, "argument 'next_token': "),
        ("train_step", ([[1]], 5, "0.5"), TypeError, "argument 'learning_rate': "),
        ("calculate_potentials", ([[2**64]],), OverflowError, ""),
        ("predict_and_learn", ([[1]], "45", 0.5, 0.5), TypeError, "argument 'actual_next_spikes': "),
        ("predict_and_learn", ([[1]], [4, -5], 0.5, 0.5), OverflowError, ""),
        ("predict_and_learn", ([[1]], [4], 0.5, None), TypeError, "argument 'threshold': "),
    ],
)
def test_bad_arguments_leave_state_unchanged(method, args, error, message):
    syn = core.CausalSynapses(1)
    syn.train_step([[1], [2]], 5, 0.5)
    with pytest.raises(error) as info:
        getattr(syn, method)(*args)
    assert type(info.value) is error
    assert str(info.value).startswith(message)
    assert syn.get_token_fan_in() == {5: 0.9600000381469727}
    assert syn.calculate_potentials([[1]]) == {5: 0.5}


@pytest.mark.parametrize("bad", [-1, 2**64, 1.0, "1", None])
def test_bad_max_delay(bad):
    with pytest.raises((TypeError, OverflowError)):
        core.CausalSynapses(bad)


def test_accepts_tuples_ranges_and_numpy():
    syn = core.CausalSynapses(1)
    syn.train_step(((1,), range(2, 3)), np.uint64(5), np.float32(0.5))
    syn.train_step([np.array([1], dtype=np.int64), np.array([2], dtype=np.uint64)], 5, 0.5)
    assert syn.calculate_potentials(np.array([[1], [2]], dtype=np.uint64)) == pytest.approx({5: 0.75 + 0.92 * 0.7084})
    missed, rate = syn.predict_and_learn([(1,)], (5, 6), 0.5, 0.5)
    assert (missed, rate) == ([6], 0.5)
