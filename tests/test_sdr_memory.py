"""ScalableSDRMemory: identifiers of stored SDRs ranked by how much of a query they hold.

Searches are compared with a plain linear-scan twin written here, which scores
every entry in insertion order in 32-bit floats and ranks with a stable sort.
"""

import math
import random

import pytest
from hypothesis import given, settings, strategies as st

from orvela_engine import orvela_native_core as core

np = pytest.importorskip("numpy")

Memory = core.ScalableSDRMemory


def f32(x):
    with np.errstate(over="ignore"):
        return np.float32(x)


def twin_search(entries, threshold, query, top_k):
    """The linear scan: every entry in insertion order, 32-bit scores, stable ranking."""
    q = set(query)
    if not q:
        return []
    t = f32(threshold)
    hits = []
    for mem_id, sdr in entries:
        score = np.float32(len(q & set(sdr))) / np.float32(len(q))
        if score >= t:
            hits.append((mem_id, float(score)))
    hits.sort(key=lambda hit: -hit[1])
    return hits[:top_k]


def build(entries, threshold=0.1):
    memory = Memory(threshold)
    for mem_id, sdr in entries:
        memory.add_memory(mem_id, sdr)
    return memory


# ---------------------------------------------------------------- examples


@pytest.mark.parametrize(
    "threshold, entries, query, top_k, expected",
    [
        (0.1, [(1, [1, 2, 3, 4]), (2, [3, 4, 5])], [3, 4, 5, 6], 5, [(2, 0.75), (1, 0.5)]),
        (0.1, [(7, list(range(1, 101)))], [1, 2], 1, [(7, 1.0)]),
        (0.1, [(5, [1]), (3, [1])], [1], 10, [(5, 1.0), (3, 1.0)]),  # ties: insertion order
        (0.1, [(1, [1]), (1, [1])], [1], 10, [(1, 1.0), (1, 1.0)]),  # repeated identifiers
        (0.1, [(1, [3, 4, 9])], [3, 3, 4, 4, 8], 10, [(1, 0.6666666865348816)]),  # repeats collapse
        (0.1, [(4, [1, 2, 2, 2])], [1, 5, 6], 10, [(4, 0.3333333432674408)]),
        (0.1, [(1, [1])], [], 10, []),
        (0.1, [], [1], 10, []),
        (0.1, [(1, [1])], [1], 0, []),
        (0.5, [(1, [1]), (2, [1, 2])], [1, 2], 10, [(2, 1.0), (1, 0.5)]),  # equal to the threshold
        (0.7, [(1, list(range(7)))], list(range(10)), 10, [(1, 0.699999988079071)]),  # 32-bit threshold
        (0.7000001, [(1, list(range(7)))], list(range(10)), 10, []),
        (0.0, [(1, []), (2, [9]), (3, [1])], [1, 2], 10, [(3, 0.5), (1, 0.0), (2, 0.0)]),
        (-1.0, [(1, []), (2, [9])], [1], 1, [(1, 0.0)]),
        (-0.0, [(1, [5]), (2, [1])], [1], 10, [(2, 1.0), (1, 0.0)]),
        (math.nan, [(1, [1])], [1], 10, []),
        (math.inf, [(1, [1])], [1], 10, []),
        (1.0, [(1, [1, 2]), (2, [1])], [1, 2], 10, [(1, 1.0)]),
        (0.1, [(2**64 - 1, [2**64 - 1, 0])], [2**64 - 1], 3, [(2**64 - 1, 1.0)]),
    ],
)
def test_search_examples(threshold, entries, query, top_k, expected):
    memory = build(entries, threshold)
    assert memory.search(query, top_k) == expected
    assert twin_search(entries, threshold, query, top_k) == expected


def test_default_threshold_is_the_32_bit_tenth():
    # 1/10 in 32 bits equals the stored threshold exactly; 1/11 is below it.
    memory = Memory()
    memory.add_memory(1, [0])
    assert memory.search(list(range(10)), 5) == [(1, 0.10000000149011612)]
    assert memory.search(list(range(11)), 5) == []


def test_count_and_clear():
    memory = build([(1, [1]), (1, [1]), (2, [])])
    assert memory.memory_count() == 3
    assert memory.clear() is None
    assert memory.memory_count() == 0
    assert memory.search([1], 10) == []
    memory.add_memory(8, [1, 2])
    assert memory.search([2], 10) == [(8, 1.0)]
    assert memory.memory_count() == 1


def test_results_are_fresh_objects():
    memory = build([(3, [1])])
    first = memory.search([1], 1)
    first.append(None)
    assert memory.search([1], 1) == [(3, 1.0)]


# ---------------------------------------------------------------- errors


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda m: m.add_memory(1, "12"), TypeError, "argument 'sdr': Can't extract `str` to `Vec`"),
        (lambda m: m.add_memory(1, 5), TypeError, "argument 'sdr': 'int' object cannot be converted to 'Sequence'"),
        (lambda m: m.add_memory(1, [1, 2, -1]), OverflowError, ""),
        (lambda m: m.add_memory(-1, [1]), OverflowError, ""),
        (lambda m: m.add_memory(1.0, [1]), TypeError, "argument 'mem_id': 'float' object cannot be interpreted"),
        (lambda m: m.add_memory([1]), TypeError,
         "ScalableSDRMemory.add_memory() missing 1 required positional argument: 'sdr'"),
        (lambda m: m.search("1", 1), TypeError, "argument 'query_sdr': Can't extract `str` to `Vec`"),
        (lambda m: m.search([1], -1), OverflowError, ""),
        (lambda m: m.search([1], None), TypeError, "argument 'top_k': 'NoneType' object cannot be interpreted"),
        (lambda m: Memory(None), TypeError, "argument 'threshold': must be real number"),
        (lambda m: Memory("0.5"), TypeError, "argument 'threshold': must be real number"),
    ],
)
def test_argument_errors_leave_the_memory_unchanged(call, exc, message):
    memory = build([(1, [1, 2])])
    with pytest.raises(exc) as info:
        call(memory)
    assert type(info.value) is exc
    assert str(info.value).startswith(message)
    assert memory.memory_count() == 1
    assert memory.search([1, 2, 3], 5) == [(1, 0.6666666865348816)]


def test_threshold_keyword_and_conversions():
    assert build([(1, [1])], threshold=True).search([1, 2], 5) == []  # True is 1.0
    memory = Memory(threshold=1e40)  # rounds to +inf in 32 bits
    memory.add_memory(1, [1])
    assert memory.search([1], 5) == []


# ---------------------------------------------------------------- against the twin

sdr = st.lists(st.integers(0, 24), max_size=10)
thresholds = st.one_of(
    st.sampled_from([0.0, -0.0, -1.0, math.nan, 0.1, 0.5, 1.0, 1.5, -math.inf]),
    st.floats(-0.5, 1.5, allow_nan=False),
    st.fractions(0, 1, max_denominator=12).map(float),
)


@settings(max_examples=300, deadline=None)
@given(
    entries=st.lists(st.tuples(st.integers(0, 5), sdr), max_size=40),
    threshold=thresholds,
    queries=st.lists(sdr, min_size=1, max_size=4),
    top_k=st.one_of(st.integers(0, 6), st.just(2**64 - 1)),
)
def test_search_matches_linear_scan(entries, threshold, queries, top_k):
    memory = build(entries, threshold)
    for query in queries:
        assert memory.search(query, top_k) == twin_search(entries, threshold, query, top_k)


@pytest.fixture(scope="module")
def wide_memory():
    """Many entries over a wide bit range: most queries touch few entries."""
    rng = random.Random(20240611)
    entries = []
    for i in range(3000):
        size = rng.choice([0, 1, 3, 8, 20])
        entries.append((rng.randrange(50), [rng.randrange(400) for _ in range(size)]))
    queries = [[rng.randrange(400) for _ in range(rng.choice([1, 2, 5, 40, 200]))] for _ in range(12)]
    return entries, queries


@pytest.mark.parametrize("threshold", [0.0, -2.0, 0.01, 0.1, 0.3, 0.5, 1.0, math.nan])
@pytest.mark.parametrize("top_k", [0, 1, 3, 50, 2999, 3000, 2**64 - 1])
def test_wide_memory_matches_linear_scan(wide_memory, threshold, top_k):
    entries, queries = wide_memory
    memory = build(entries, threshold)
    for query in queries:
        assert memory.search(query, top_k) == twin_search(entries, threshold, query, top_k)


@pytest.fixture(scope="module")
def crowded_memory():
    """More entries than one pass of the search's counters covers, so counts
    run over several blocks of entries; queries from one bit (few postings)
    to 300 bits (counts beyond 255, most entries touched)."""
    rng = random.Random(5)
    entries = [(i % 97, [rng.randrange(400) for _ in range(rng.choice([0, 2, 8, 30]))])
               for i in range(40_000)]
    queries = [[rng.randrange(400) for _ in range(size)] for size in (1, 3, 40, 300, 400)]
    queries.append(sorted(set(entries[-1][1] + entries[20_000][1])))
    return entries, build_sets(entries), queries


def build_sets(entries):
    return [(mem_id, set(sdr)) for mem_id, sdr in entries]


@pytest.mark.parametrize("threshold", [0.0, 0.05, 0.3, 1.0])
def test_crowded_memory_matches_linear_scan(crowded_memory, threshold):
    entries, sets, queries = crowded_memory
    memory = build(entries, threshold)
    t = f32(threshold)
    for query in queries:
        q = set(query)
        hits = []
        for mem_id, bits in sets:
            score = np.float32(len(q & bits)) / np.float32(len(q))
            if score >= t:
                hits.append((mem_id, float(score)))
        hits.sort(key=lambda hit: -hit[1])
        for top_k in (1, 25, 40_000):
            assert memory.search(query, top_k) == hits[:top_k]


def test_memory_matches_linear_scan_as_it_grows():
    # Searches interleaved with additions and a clear see exactly the entries so far.
    rng = random.Random(7)
    memory = Memory(0.2)
    entries = []
    for step in range(600):
        if step == 300:
            memory.clear()
            entries = []
        entry = (step % 17, [rng.randrange(60) for _ in range(rng.randrange(6))])
        memory.add_memory(*entry)
        entries.append(entry)
        if step % 25 == 0:
            query = [rng.randrange(60) for _ in range(4)]
            assert memory.search(query, 10) == twin_search(entries, 0.2, query, 10)
    assert memory.memory_count() == len(entries)


@pytest.mark.parametrize("new_bits", [1, 200, 5000])
def test_additions_that_grow_the_index_midway(new_bits):
    # One SDR mixing bits already stored with many new ones: the index grows
    # while the SDR is being added, and both kinds must still record it once.
    old = list(range(0, 80, 2))
    entries = [(1, old), (2, old[:10])]
    mixed = []
    for k in range(new_bits):
        mixed.append(old[k % len(old)])
        mixed.append(10_000 + k)
    mixed += mixed[:7]  # repeats collapse
    entries.append((3, mixed))
    entries.append((4, [10_000, old[0], 10_000 + new_bits - 1]))
    memory = build(entries, 0.0)
    for query in (old, old[:3], [10_000, 10_001, old[5]], mixed[-40:], [10_000 + new_bits - 1, 99_999]):
        assert memory.search(query, 10) == twin_search(entries, 0.0, query, 10)
