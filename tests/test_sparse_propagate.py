"""sparse_propagate_threshold: one step through weights that stay in Python."""

import collections
import os

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import INF, NAN, f32
from hostile_objects import Fatal, Index, Num
from orvela_engine.orvela_native_core import sparse_propagate_threshold as propagate



def above(x):
    """The next 32-bit float above x."""
    return float(np.nextafter(f32(x), f32(INF)))


def raises_internal_error(message, fn, *args):
    """The internal-error exception: a BaseException that is not an Exception."""
    with pytest.raises(BaseException) as info:
        fn(*args)
    assert not isinstance(info.value, Exception), repr(info.value)
    assert info.value.args == (message,)


THREE_SHAPES = [{0: 0.6, 2: 0.5}, [(2, 0.5), (1, 2.0)], [0.1, 0.1, 0.1]]
P0 = f32(0.6) + f32(0.1)
P1 = f32(2.0) + f32(0.1)
P2 = (f32(0.5) + f32(0.5)) + f32(0.1)


@pytest.mark.parametrize("threshold, expected", [
    (0.6, [0, 1, 2]),
    (1.0, [1, 2]),
    # the 32-bit sums exactly, and one ulp above each
    (float(P0), [0, 1, 2]), (above(P0), [1, 2]),
    (float(P2), [1, 2]), (above(P2), [1]),
    (float(P1), [1]), (above(P1), []),
])
def test_three_row_shapes(threshold, expected):
    assert propagate([0, 1, 2], THREE_SHAPES, 3, threshold) == expected


def test_sums_are_32bit_in_source_order():
    rows = [{5: 0.65}, {5: 0.79}, {5: 0.09}]
    exact = (f32(0.65) + f32(0.79)) + f32(0.09)  # a 64-bit sum rounds to 1.53 instead
    assert propagate([0, 1, 2], rows, 6, float(exact)) == [5]
    assert propagate([0, 1, 2], rows, 6, above(exact)) == []


class Row(list):
    pass


class Pair(tuple):
    pass


class StrangeDict(dict):
    """Reports other items than it stores; storage order is what counts."""

    def items(self):
        return [(0, 100.0)]

    def __iter__(self):
        return iter([0])

    def __getitem__(self, key):
        return 100.0


@pytest.mark.parametrize("row, out_size, threshold, expected", [
    # mapping rows: bad keys and values skip only their entry
    ({-1: 5.0, "a": 5.0, 1: None, 3.5: 5.0, 2**64: 5.0, None: 5.0, 2: 0.7, 0: "x"}, 3, 0.5, [2]),
    ({5: 1.0, 0: 1.0, 2**64 - 1: 1.0}, 3, 1.0, [0]),
    ({True: True, 0: 2}, 3, 1.0, [0, 1]),
    ({np.int64(1): np.float32(0.75), 2: np.float64(0.25)}, 3, 0.5, [1]),
    (StrangeDict({1: 1.0}), 3, 1.0, [1]),
    # pair-list rows: non-tuples, short tuples and bad items are skipped; extra items ignored
    ([(0, 1.0), 5, [1, 1.0], (2,), (1, "x"), (2, 1.0, 99), ("a", 1.0), (-1, 1.0), (7, 1.0), None, ()],
     3, 1.0, [0, 2]),
    ([Pair((1, 1.0)), (1, 0.5), Pair((0, 2.0, "ignored"))], 2, 1.5, [0, 1]),
    ([(0, 1.0), (0, 1.0), (0, -0.5)], 1, 1.5, [0]),
    ([(0, 1.0), (0, 1.0), (0, -0.5)], 1, above(1.5), []),
    # dense rows: the position is the target; unreadable positions are skipped
    ([1.0, (1, 1.0), 1.0, "x", None, 1, True, np.float32(1.0)], 8, 1.0, [0, 2, 5, 6, 7]),
    ([0.5, 2.0, 3.0], 2, 1.0, [1]),
    (Row([(0, 1.0)]), 2, 1.0, [0]),
    (Row([0.0, 1.0]), 2, 1.0, [1]),
    # anything else is a row without synapses
    ((0.5, 0.5), 2, 0.5, []),
    ([], 2, 0.5, []),
    (None, 2, 0.5, []),
    (3, 2, 0.5, []),
    ("ab", 2, 0.5, []),
    ({0, 1}, 2, 0.5, []),
    (collections.OrderedDict([(1, 1.0)]), 2, 1.0, [1]),
])
def test_row_shapes_and_skipped_entries(row, out_size, threshold, expected):
    assert propagate([0], [row], out_size, threshold) == expected


@pytest.mark.parametrize("active, expected", [
    ([0], []),            # 0.6 each
    ([0, 0], [1, 2]),     # a repeated source adds its row twice
    ([0, 1, 2, 2**64 - 1], []),  # sources at or beyond len(weights) are skipped
    ([1, 0, 1, 0], [1, 2]),
])
def test_sources(active, expected):
    assert propagate(active, [{1: 0.6, 2: 0.6}], 3, 1.0) == expected


@pytest.mark.parametrize("active, weights, out_size, threshold, expected", [
    ([0], [[1.0, 1.0]], 0, -1.0, []),
    ([], [], 0, 0.0, []),
    ([], [], 4, 0.0, [0, 1, 2, 3]),         # "at least": untouched targets sit at 0.0
    ([], [], 4, -INF, [0, 1, 2, 3]),
    ([], [], 4, above(0.0), []),
    ([0], [[1.0, -1.0]], 3, 0.0, [0, 2]),
    ([0], [[1.0, 1.0]], 2, NAN, []),
    ([0], [[NAN, 1.0, INF, -INF]], 4, -INF, [1, 2, 3]),  # NaN potentials never pass
    ([0, 1], [[INF], [-INF]], 1, -INF, []),             # inf + -inf is NaN
    ([0], [[1e39]], 1, 1e40, [0]),                      # both round to 32-bit infinity
    ([0], [{0: 0.1}], 1, 0.1, [0]),
])
def test_edges(active, weights, out_size, threshold, expected):
    assert propagate(active, weights, out_size, threshold) == expected


class ShadowList(list):
    """A list subclass whose Python-level views lie; its storage is read."""

    def __getitem__(self, i):
        return {0: 100.0}

    def __len__(self):
        return 0


def test_list_subclass_weights_are_read_from_storage():
    weights = ShadowList([{1: 1.0}, [(2, 1.0)]])
    assert propagate([0, 1], weights, 3, 1.0) == [1, 2]


@pytest.mark.parametrize("weights", [
    tuple(THREE_SHAPES), {0: {0: 1.0}}, None, "abc", 5, range(3), np.zeros((3, 3)),
])
def test_weights_must_be_a_list(weights):
    with pytest.raises(TypeError) as info:
        propagate([0], weights, 3, 0.5)
    assert str(info.value) == "weights must be a list"


@pytest.mark.parametrize("args, error, pattern", [
    # argument errors come before the check of `weights`
    ((["a"], (), 3, 0.5), TypeError, "^argument 'active_spikes': "),
    (([0], (), -1, 0.5), OverflowError, None),
    (([0], (), 2**64, 0.5), OverflowError, None),
    (([0], (), 3.0, 0.5), TypeError, "^argument 'out_size': "),
    (([0], (), 3, "x"), TypeError, "^argument 'threshold': "),
    (([0], (), 3, None), TypeError, "^argument 'threshold': "),
])
def test_argument_errors_are_reported_first(args, error, pattern):
    with pytest.raises(error, match=pattern):
        propagate(*args)


@pytest.mark.parametrize("out_size", [2**62, 2**63, 2**64 - 1])
def test_unaddressable_out_size_is_an_internal_error(out_size):
    # checked before `weights`, which is not even a list here
    raises_internal_error("capacity overflow", propagate, [0], (), out_size, 0.5)


ASAN_ABORTS_ON_HUGE_ALLOCATIONS = (
    "asan" in os.environ.get("LD_PRELOAD", "")
    and "allocator_may_return_null=1" not in os.environ.get("ASAN_OPTIONS", ""))


@pytest.mark.skipif(ASAN_ABORTS_ON_HUGE_ALLOCATIONS,
                    reason="AddressSanitizer aborts on oversized allocations "
                           "unless allocator_may_return_null=1")
@pytest.mark.parametrize("weights", [(), [{0: 1.0}]])
def test_out_size_that_cannot_be_allocated_is_memory_error(weights):
    with pytest.raises(MemoryError):
        propagate([0], weights, 2**50, 0.5)


def test_keyword_arguments():
    assert propagate(threshold=1.0, out_size=3, weights=THREE_SHAPES, active_spikes=[1]) == [1]


# --- Python code running during the walk --------------------------------------

def key(value, action):
    """An index whose __index__ runs action(the index) first."""
    k = Index(value, hook=lambda: action(k))
    return k


def weight(value, action):
    """A number whose __float__ runs action(the number) first."""
    w = Num(value, hook=lambda: action(w))
    return w


def own_dict(change, via_value=False):
    """weights = [{0: 1.0, 1: 1.0}] where converting entry 0 runs change(row, obj)."""
    row = {}
    if via_value:
        row[0] = weight(1.0, lambda w: change(row, w))
    else:
        row[key(0, lambda k: change(row, k))] = 1.0
    row[1] = 1.0
    return [row]


@pytest.mark.parametrize("weights, message", [
    (own_dict(lambda row, k: row.__setitem__(5, 1.0)), "dictionary changed size during iteration"),
    (own_dict(lambda row, k: row.pop(1)), "dictionary changed size during iteration"),
    (own_dict(lambda row, k: row.pop(k)), "dictionary changed size during iteration"),
    (own_dict(lambda row, w: row.__setitem__(9, 1.0), via_value=True),
     "dictionary changed size during iteration"),
    # same size, other keys: the walk meets more entries than the row held
    (own_dict(lambda row, k: (row.pop(k), row.__setitem__(2, 1.0))),
     "dictionary keys changed during iteration"),
])
def test_dict_changed_during_walk(weights, message):
    raises_internal_error(message, propagate, [0], weights, 3, 0.5)


def test_replacing_a_value_keeps_the_walk_going():
    weights = own_dict(lambda row, k: row.__setitem__(1, 5.0))
    assert propagate([0], weights, 3, 2.0) == [1]


def outer_cleared():
    weights = []
    weights.append({key(0, lambda k: weights.clear()): 1.0, 1: 1.0})
    weights.append({2: 1.0})
    return [0, 1], weights, 1.0, [0, 1]


def outer_row_replaced():
    weights = []
    weights.append([(key(0, lambda k: weights.__setitem__(0, None)), 1.0), (1, 1.0)])
    return [0, 0], weights, 1.0, [0, 1]


def pair_row_cleared():
    row = []
    row.extend([(key(0, lambda k: row.clear()), 1.0), (1, 1.0)])
    return [0], [row], 1.0, [0]


def pair_row_grown():
    row = []
    row.extend([(key(0, lambda k: row.extend([(2, 1.0)] * 50)), 1.0), (1, 1.0)])
    return [0], [row], 1.0, [0, 1]


def dense_row_cleared():
    row = []
    row.extend([weight(1.0, lambda w: row.clear()), 1.0, 1.0])
    return [0], [row], 1.0, [0]


def dense_row_replaced_item():
    row = []
    row.extend([weight(1.0, lambda w: row.__setitem__(0, None)), 1.0])
    return [0, 0], [row], 1.5, [1]  # position 0 is read once, as 1.0


def dense_row_grown():
    row = []
    row.extend([weight(1.0, lambda w: row.append(1.0)), 1.0])
    return [0], [row], 1.0, [0, 1]


@pytest.mark.parametrize("case", [
    outer_cleared, outer_row_replaced, pair_row_cleared, pair_row_grown,
    dense_row_cleared, dense_row_replaced_item, dense_row_grown,
])
def test_lists_changed_during_walk(case):
    """The entry being read stays alive; later reads see the new lengths,
    and a row never walks past the length it had when its walk began."""
    active, weights, threshold, expected = case()
    assert propagate(active, weights, 5, threshold) == expected


def raise_(exc):
    def action(_):
        raise exc
    return action


@pytest.mark.parametrize("row", [
    {key(0, raise_(ValueError("bad"))): 5.0, 1: 1.0},
    {0: weight(5.0, raise_(Fatal())), 1: 1.0},
    {key(0, raise_(RuntimeError())): weight(5.0, raise_(KeyError())), 1: 1.0},
    [(key(0, raise_(Fatal())), 5.0), (1, 1.0)],
    [weight(5.0, raise_(ZeroDivisionError())), 1.0],
])
def test_errors_while_reading_are_discarded(row):
    assert propagate([0], [row], 2, 1.0) == [1]


def test_value_is_converted_even_when_the_key_fails():
    seen = []
    row = {key(0, raise_(ValueError())): weight(1.0, lambda w: seen.append("value")), 1: 1.0}
    assert propagate([0], [row], 2, 1.0) == [1]
    assert seen == ["value"]


# --- a pure-Python twin --------------------------------------------------------

def twin(active, weights, out_size, threshold):
    pot = np.zeros(out_size, dtype=np.float32)
    with np.errstate(all="ignore"):
        for s in active:
            if s >= len(weights):
                continue
            row = weights[s]
            if isinstance(row, dict):
                entries = list(row.items())
            elif isinstance(row, list) and row and isinstance(row[0], tuple):
                entries = [(item[0], item[1]) for item in row]
            elif isinstance(row, list):
                entries = list(enumerate(row))
            else:
                entries = []
            for t, w in entries:
                if t < out_size:
                    pot[t] = pot[t] + f32(w)
    return [j for j in range(out_size) if pot[j] >= f32(threshold)]


weight_st = st.floats(-2.0, 2.0, width=32) | st.sampled_from([NAN, INF, -INF, 0.1, 0.7])
target_st = st.integers(0, 12)
row_st = st.one_of(
    st.dictionaries(target_st, weight_st, max_size=8),
    st.lists(st.tuples(target_st, weight_st), max_size=8),
    st.lists(weight_st, max_size=12),
    st.none(),
)


@settings(max_examples=400, deadline=None)
@given(weights=st.lists(row_st, max_size=6), active=st.lists(st.integers(0, 7), max_size=10),
       out_size=st.integers(0, 12), threshold=st.floats(-1.0, 3.0, width=32) | st.just(NAN))
def test_matches_twin(weights, active, out_size, threshold):
    assert propagate(active, weights, out_size, threshold) == twin(active, weights, out_size, threshold)
