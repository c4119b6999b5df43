"""SpikeEngine: leaky propagation, strongest-first firing, STDP and weight capping."""

import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import INF, NAN, f32, r32
from orvela_engine.orvela_native_core import SpikeEngine



def above(x):
    """The next 32-bit float above r32(x)."""
    return float(np.nextafter(f32(x), f32(INF)))


def engine(rows, decay=None):
    e = SpikeEngine() if decay is None else SpikeEngine(decay)
    e.set_weights(rows)
    return e


def same_rows(actual, expected):
    """Row-by-row equality with the expected weights rounded to 32 bits,
    where NaN equals NaN."""
    assert len(actual) == len(expected)
    for got, want in zip(actual, expected):
        assert got.keys() == want.keys()
        for k in want:
            if math.isnan(want[k]):
                assert math.isnan(got[k])
            else:
                assert got[k] == r32(want[k]), (k, got[k], want[k])


# --- propagate --------------------------------------------------------------

@pytest.mark.parametrize("decay, rows, steps", [
    # neuron 1 reaches 1.1 and fires; neuron 2 stays below
    (0.9, [{1: 0.6, 2: 0.3}, {1: 0.5}],
     [(([0, 1], 1.0, 10), [1]), (([], 1.0, 10), [])]),
    # strongest first, cut at 2; neuron 3 keeps 1.5 and leaks to 1.35
    (None, [{1: 2.0, 2: 3.0, 3: 1.5}],
     [(([0], 1.0, 2), [2, 1]), (([], 1.0, 2), [3])]),
    # max_spikes 0 fires nothing but leak and input still happen
    (None, [{1: 2.0, 2: 3.0, 3: 1.5}],
     [(([0], 1.0, 0), []), (([], 1.0, 10), [2, 1, 3]), (([], 0.5, 10), [])]),
    # a source listed twice adds its row twice
    (1.0, [{4: 0.6}], [(([0], 1.0, 5), []), (([0, 0], 1.5, 5), [4])]),
    # sources beyond the rows are skipped
    (0.9, [{1: 5.0}], [(([1, 2**64 - 1], 0.0, 5), []), (([0, 7], 5.0, 5), [1])]),
    # a weight of 0.0 still creates the entry, which then reaches threshold 0.0 every step
    (0.9, [{1: 0.0}], [(([0], 0.0, 5), [1]), (([], 0.0, 5), [1]), (([], 1e-30, 5), [])]),
    # a negative threshold selects only stored neurons
    (0.9, [{1: -1.0, 2: 0.5}], [(([], -5.0, 5), []), (([0], -2.0, 5), [2, 1])]),
    # NaN threshold selects nothing; NaN potential is never selected
    (0.9, [{1: 1.0}], [(([0], NAN, 5), []), (([], 0.5, 5), [1])]),
    (0.9, [{1: NAN, 2: 1.0}], [(([0], -INF, 5), [2]), (([], -INF, 5), [2])]),
    # infinite weights order above every finite one
    (0.9, [{1: INF, 2: 1e30, 3: -INF}], [(([0], -INF, 5), [1, 2, 3])]),
    # decay above one lets a neuron fire without input
    (2.0, [{1: 0.6}], [(([0], 1.0, 5), []), (([], 1.0, 5), [1])]),
])
def test_propagate_sequences(decay, rows, steps):
    e = engine(rows, decay)
    for (active, threshold, max_spikes), expected in steps:
        assert e.propagate(active, threshold, max_spikes) == expected


@pytest.mark.parametrize("make", [
    lambda: SpikeEngine(), lambda: SpikeEngine(0.9), lambda: SpikeEngine(decay_rate=0.9),
])
def test_default_decay_is_0_9(make):
    e = make()
    e.set_weights([{1: 2.0, 2: 3.0, 3: 1.5}])
    assert e.propagate([0], 1.0, 2) == [2, 1]
    assert e.propagate([], 1.0, 2) == [3]


def test_explicit_none_decay_is_refused():
    with pytest.raises(TypeError, match="^argument 'decay_rate': "):
        SpikeEngine(None)


def test_new_engine_fires_nothing():
    e = SpikeEngine()
    assert e.propagate([0, 1, 2], -1.0, 10) == []
    assert e.get_weights() == []


@pytest.mark.parametrize("decay, rows, steps, probe, neuron, exact", [
    # 0.27 after one leak, pinned through the next leak (0.9 * 0.27 in 32 bits)
    (0.9, [{1: 0.6, 2: 0.3}, {1: 0.5}], [([0, 1], 1.0, 10), ([], 1.0, 10)], [],
     2, f32(0.9) * (f32(0.9) * f32(0.3))),
    # 32-bit sums in source order differ from a 64-bit sum rounded once
    (1.0, [{5: 0.65}, {5: 0.79}, {5: 0.09}], [], [0, 1, 2],
     5, (f32(0.65) + f32(0.79)) + f32(0.09)),
    # the default decay is the 32-bit value nearest to 0.9
    (None, [{3: 1.5}], [([0], 10.0, 1)], [], 3, f32(0.9) * f32(1.5)),
    # leak comes before the input of the same step
    (0.5, [{3: 0.7}], [([0], 10.0, 1)], [0], 3, f32(0.5) * f32(0.7) + f32(0.7)),
])
def test_potential_is_exact_32bit(decay, rows, steps, probe, neuron, exact):
    """After `steps`, the `probe` step fires `neuron` at exactly `exact` and
    not at one ulp above it."""
    for threshold, expected in [(above(exact), []), (float(exact), [neuron])]:
        e = engine(rows, decay)
        for args in steps:
            e.propagate(*args)
        assert e.propagate(probe, threshold, 10) == expected


def test_fired_neurons_are_reset_and_the_rest_kept():
    e = engine([{1: 1.0, 2: 2.0, 3: 3.0, 4: 4.0}], 1.0)
    assert e.propagate([0], 0.5, 2) == [4, 3]
    # 4 and 3 are at 0.0 now; 2 and 1 kept their potential
    assert e.propagate([], 0.5, 10) == [2, 1]
    assert sorted(e.propagate([], 0.0, 10)) == [1, 2, 3, 4]


def test_cut_is_a_prefix_of_the_stable_ranking():
    """Equal potentials rank in collection order, and every cut keeps a
    prefix of the full strongest-first ranking.

    Row 1 reaches every target with the same weight, so one full firing shows
    the collection order; row 0 gives the same targets grouped values. Keys
    never change afterwards, so the collection order stays the same.
    """
    targets = range(300)
    value = {t: [1.0, 2.0, 3.0, 0.25 * t][t % 4] for t in targets}
    e = engine([value, {t: 1.0 for t in targets}], 1.0)
    e.propagate([1], 0.5, 0)
    order = e.propagate([], 0.5, 1000)
    assert sorted(order) == list(targets)
    ranking = e.propagate([0], 0.5, 1000)
    assert ranking == sorted([t for t in order if value[t] >= 0.5],
                             key=lambda t: -value[t])
    for k in (0, 1, 2, 50, 74, 75, 76, 150, 224, 290, 299):
        e.propagate([], -1.0, 1000)  # back to all 0.0
        assert e.propagate([0], 0.5, k) == ranking[:k]


@pytest.mark.parametrize("count", [1, 63, 64, 65, 130])
def test_ranking_either_side_of_the_radix_switch(count):
    """Few candidates are ranked by comparison, many by a radix sort: both
    give the stable strongest-first order, ties (0.0 and -0.0 among them) in
    collection order, for every cut."""
    targets = range(count)
    pool = [0.0, -0.0, 1.5, -2.0, INF, -INF, 1e-45, 3.0e38, 1.5]
    value = {t: pool[t * 7 % len(pool)] for t in targets}
    e = engine([value, {t: 1.0 for t in targets}], 1.0)
    e.propagate([1], 0.5, 0)
    order = e.propagate([], 0.5, 1000)  # the collection order, all at 1.0
    assert sorted(order) == list(targets)
    ranking = sorted(order, key=lambda t: -value[t])  # stable, -0.0 == 0.0
    for k in sorted({0, 1, count // 2, count - 1, count, count + 3}):
        e.propagate([], -INF, 1000)  # back to all 0.0
        assert e.propagate([0], -INF, k) == ranking[:k]


def test_set_weights_keeps_potentials_and_reset_clears_them():
    e = engine([{1: 0.6}], 1.0)
    assert e.propagate([0], 1.0, 5) == []
    e.set_weights([{}])
    assert e.propagate([0], 0.6, 5) == [1]  # 0.6 carried over, no new input
    e.propagate([0], 0.0, 5)
    e.reset_potentials()
    assert e.propagate([], -1.0, 5) == []
    assert e.get_weights() == [{}]


def test_failed_conversion_leaves_engine_unchanged():
    e = engine([{1: 0.5}], 1.0)
    with pytest.raises(TypeError):
        e.set_weights([{2: 1.0}, "not a dict"])
    with pytest.raises(OverflowError):
        e.propagate([0], 0.1, -1)
    assert e.get_weights() == [{1: 0.5}]
    assert e.propagate([], 0.0, 5) == []  # the failed call added no input


# --- apply_stdp -------------------------------------------------------------

@pytest.mark.parametrize("rows, pre, post, lr, expected", [
    # potentiate 0->1, depress and prune 0->2 (0.006 < 0.01), grow 0->3
    ([{1: 0.5, 2: 0.011}], [0], [1, 3], 0.1, [{1: r32(f32(0.5) + f32(0.1)), 3: r32(0.2)}]),
    # potentiation stops at exactly 3.0
    ([{1: 2.95}], [0], [1], 0.1, [{1: 3.0}]),
    # a loaded weight above the ceiling drops to it only when potentiated
    ([{1: 5.0, 2: 5.0}], [0], [1], 0.1, [{1: 3.0, 2: r32(f32(5.0) - f32(0.1) * f32(0.05))}]),
    # the second pass of a duplicated pre sees the synapse the first one grew
    ([{}], [0, 0], [5], 0.1, [{5: r32(f32(0.2) + f32(0.1))}]),
    # duplicates in post are one member of the set
    ([{}], [0], [5, 5, 5], 0.1, [{5: r32(0.2)}]),
    # no post: only depression
    ([{1: 0.5}], [0], [], 0.1, [{1: r32(f32(0.5) - f32(0.1) * f32(0.05))}]),
    # empty pre or pre beyond the rows: nothing changes, no row is added
    ([{1: 0.5}], [], [1], 0.1, [{1: 0.5}]),
    ([{1: 0.5}], [1, 2**64 - 1], [1, 2], 0.1, [{1: 0.5}]),
    # a neuron in both lists gets a synapse onto itself
    ([{}, {}], [1], [1], 0.1, [{}, {1: r32(0.2)}]),
    # pruning bound: exactly 0.01 stays, below it goes
    ([{1: 0.015, 2: 0.0149}], [0], [], 0.1, [{1: r32(0.01)}]),
    # NaN sums become 3.0; NaN differences become 0.0 and are removed
    ([{1: NAN, 2: NAN, 3: 1.0}], [0], [1], 0.1,
     [{1: 3.0, 3: r32(f32(1.0) - f32(0.1) * f32(0.05))}]),
    ([{1: 1.0, 2: 1.0}], [0], [1, 4], NAN, [{1: 3.0, 4: r32(0.2)}]),
    # infinite lr: potentiated to the ceiling, depressed to 0.0 and removed
    ([{1: 1.0, 2: 1.0}], [0], [1], INF, [{1: 3.0}]),
    # negative lr: depression raises, potentiation lowers without pruning
    ([{1: 0.05, 2: 0.5}], [0], [1], -0.1,
     [{1: r32(f32(0.05) - f32(0.1)), 2: r32(f32(0.5) - f32(-0.1) * f32(0.05))}]),
    # rows not listed in pre are untouched
    ([{1: 0.5}, {1: 0.5}], [1], [], 0.2, [{1: 0.5}, {1: r32(f32(0.5) - f32(0.2) * f32(0.05))}]),
])
def test_apply_stdp(rows, pre, post, lr, expected):
    e = engine(rows)
    assert e.apply_stdp(pre, post, lr) is None
    same_rows(e.get_weights(), expected)


def test_apply_stdp_leaves_potentials():
    e = engine([{1: 0.6}], 1.0)
    e.propagate([0], 10.0, 5)
    e.apply_stdp([0], [2], 0.1)
    e.set_weights([])
    assert e.propagate([], 0.6, 5) == [1]


# --- normalize_weights ------------------------------------------------------

@pytest.mark.parametrize("rows, max_weight, expected", [
    ([{1: 2.5, 2: 0.4, 3: -1.0}], 1.0, [{1: 1.0, 2: 0.4, 3: -1.0}]),
    ([{1: 2.5}, {}, {7: 0.5}], 0.5, [{1: 0.5}, {}, {7: 0.5}]),
    ([{1: 2.5, 2: NAN}], NAN, [{1: 2.5, 2: NAN}]),
    ([{1: 2.5, 2: NAN}], 1.0, [{1: 1.0, 2: NAN}]),
    ([{1: INF, 2: 0.0}], -1.0, [{1: -1.0, 2: -1.0}]),
    ([{1: 0.1}], 0.1, [{1: r32(0.1)}]),
    ([], 1.0, []),
])
def test_normalize_weights(rows, max_weight, expected):
    e = engine(rows)
    assert e.normalize_weights(max_weight) is None
    same_rows(e.get_weights(), expected)


# --- weight exchange --------------------------------------------------------

def test_get_weights_is_a_rounded_copy():
    e = SpikeEngine()
    source = ({0: 0.1, 2**64 - 1: 1e40}, {}, {3: -2.5})
    e.set_weights(source)
    got = e.get_weights()
    assert got == [{0: r32(0.1), 2**64 - 1: INF}, {}, {3: -2.5}]
    got[0][5] = 1.0
    got.append({})
    assert e.get_weights() == [{0: r32(0.1), 2**64 - 1: INF}, {}, {3: -2.5}]
    assert e.get_weights() is not e.get_weights()


# --- a pure-Python twin ------------------------------------------------------

class TwinEngine:
    """Dicts and numpy.float32 scalars, written straight from the rules."""

    def __init__(self, decay):
        self.decay = f32(decay)
        self.rows = []
        self.pot = {}

    def set_weights(self, rows):
        self.rows = [{k: f32(v) for k, v in r.items()} for r in rows]

    def step(self, active, threshold):
        """Leak, accumulate and return the candidates as {neuron: potential}."""
        threshold = f32(threshold)
        with np.errstate(all="ignore"):
            for k in self.pot:
                self.pot[k] = self.decay * self.pot[k]
            for s in active:
                if s < len(self.rows):
                    for t, w in self.rows[s].items():
                        self.pot[t] = self.pot.get(t, f32(0.0)) + w
        return {k: p for k, p in self.pot.items() if p >= threshold}

    def fire(self, fired):
        for k in fired:
            self.pot[k] = f32(0.0)

    def apply_stdp(self, pre, post, lr):
        lr = f32(lr)
        P = set(post)
        with np.errstate(all="ignore"):
            d = lr * f32(0.05)
            for p in pre:
                if p >= len(self.rows):
                    continue
                row = self.rows[p]
                for t in list(row):
                    w = row[t]
                    if t in P:
                        s = w + lr
                        row[t] = f32(3.0) if math.isnan(s) else min(s, f32(3.0))
                    else:
                        s = w - d
                        row[t] = f32(0.0) if math.isnan(s) else max(s, f32(0.0))
                        if row[t] < f32(0.01):
                            del row[t]
                for t in P:
                    row.setdefault(t, f32(0.2))

    def normalize(self, m):
        m = f32(m)
        for row in self.rows:
            for t in row:
                if row[t] > m:
                    row[t] = m


weights_st = st.floats(-2.0, 4.0, width=32) | st.sampled_from([0.0, 0.01, 2.95, NAN, INF])
# mostly small targets, plus some beyond the engine's direct tables and
# bitmaps, which take its hashed paths
targets_st = st.integers(0, 12) | st.sampled_from([700, 2**22 - 1, 2**22, 2**40, 2**64 - 1])
rows_st = st.lists(st.dictionaries(targets_st, weights_st, max_size=6), max_size=5)
spikes_st = st.lists(st.integers(0, 6), max_size=6)
op_st = st.one_of(
    st.tuples(st.just("propagate"), spikes_st, st.floats(-1.0, 3.0, width=32) | st.just(NAN),
              st.integers(0, 8)),
    st.tuples(st.just("stdp"), spikes_st, st.lists(targets_st, max_size=5),
              st.floats(-0.5, 1.0, width=32) | st.just(NAN)),
    st.tuples(st.just("normalize"), st.floats(-1.0, 3.0, width=32)),
    st.tuples(st.just("reset")),
)


@settings(max_examples=300, deadline=None)
@given(decay=st.floats(-1.5, 1.5, width=32), rows=rows_st, ops=st.lists(op_st, max_size=12))
def test_matches_twin(decay, rows, ops):
    e, twin = SpikeEngine(decay), TwinEngine(decay)
    e.set_weights(rows)
    twin.set_weights(rows)
    for op in ops:
        if op[0] == "propagate":
            _, active, threshold, k = op
            cands = twin.step(active, threshold)
            got = e.propagate(active, threshold, k)
            # Ties may rank in any collection order, so check the ranking
            # through the potentials: strongest first, and the strongest k.
            assert len(got) == len(set(got)) == min(k, len(cands))
            assert set(got) <= cands.keys()
            values = [float(cands[n]) for n in got]
            assert values == sorted(values, reverse=True)
            assert values == sorted((float(v) for v in cands.values()), reverse=True)[:len(got)]
            twin.fire(got)
        elif op[0] == "stdp":
            e.apply_stdp(op[1], op[2], op[3])
            twin.apply_stdp(op[1], op[2], op[3])
        elif op[0] == "normalize":
            e.normalize_weights(op[1])
            twin.normalize(op[1])
        else:
            e.reset_potentials()
            twin.pot.clear()
        same_rows(e.get_weights(), [{k: float(v) for k, v in r.items()} for r in twin.rows])


def test_propagate_over_many_targets():
    # a thousand potentials: the threshold test runs over several chunks and
    # whole vector lanes; every one at or above 1.5 fires, strongest first
    weights = {t: f32(1.0 + (t * 37 % 101) / 100.0) for t in range(1000)}
    e = SpikeEngine(0.5)
    e.set_weights([{t: float(w) for t, w in weights.items()}])
    got = e.propagate([0], 1.5, 5000)
    expected = {t for t, w in weights.items() if w >= f32(1.5)}
    assert set(got) == expected and len(got) == len(expected)
    assert [float(weights[t]) for t in got] == sorted((float(weights[t]) for t in got), reverse=True)
    # next step, no input: the rest leak to half and all reach 0.5
    rest = e.propagate([], 0.5, 5000)
    assert set(rest) == weights.keys() - expected and len(rest) == 1000 - len(expected)
