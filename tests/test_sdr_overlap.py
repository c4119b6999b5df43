"""calculate_sdr_overlap: shared distinct indices over the larger distinct count."""

import pytest
from hypothesis import given, strategies as st

from orvela_engine import orvela_native_core as core

np = pytest.importorskip("numpy")


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([], [], 0.0),
        ([1], [], 0.0),
        ([], [1], 0.0),
        ([3, 1, 2], [1, 2, 3], 1.0),
        ([1, 1, 1], [1], 1.0),
        ([5, 5, 6], [5, 7, 8], 0.3333333432674408),
        ([1, 2, 3], [3, 4], 0.3333333432674408),
        ([1, 2], [2, 1, 5, 6], 0.5),
        ([2**64 - 1], [2**64 - 2, 2**64 - 1], 0.5),
    ],
)
def test_overlap_examples(a, b, expected):
    assert core.calculate_sdr_overlap(a, b) == expected
    assert core.calculate_sdr_overlap(b, a) == expected


def twin(a, b):
    sa, sb = set(a), set(b)
    if not sa or not sb:
        return 0.0
    return float(np.float32(len(sa & sb)) / np.float32(max(len(sa), len(sb))))


# Small positions take the bitmap path, far-apart ones the hash-set path.
POOLS = [st.integers(0, 40), st.sampled_from([0, 5, 2**40, 2**63 + 1, 2**64 - 1, 70_000])]


@pytest.mark.parametrize("pool", POOLS, ids=["small", "wide"])
@given(data=st.data())
def test_overlap_matches_twin(pool, data):
    a = data.draw(st.lists(pool))
    b = data.draw(st.lists(pool))
    assert core.calculate_sdr_overlap(a, b) == twin(a, b)


def test_overlap_above_float_precision():
    # 16777217 distinct indices would be needed to see rounding; a ratio with a
    # non-terminating 32-bit quotient shows the division happens in float.
    a = list(range(7))
    assert core.calculate_sdr_overlap(a, a[:3]) == float(np.float32(3) / np.float32(7))
