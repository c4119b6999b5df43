"""build_direct_synapses: delayed pair counts normalised by token counts."""

import gc
import math
import random
import struct
import sys
from collections import Counter

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import orvela_engine
from orvela_engine import orvela_native_core as core

U64_MAX = 2**64 - 1


def f32(x):
    """Round a Python float to the nearest 32-bit float."""
    return struct.unpack("f", struct.pack("f", x))[0]


def twin(tokens, window):
    """Plain-Python reference: count pairs per delay, then weight them.

    Its dicts fill in list order, so delays ascend, pre tokens come in the
    order they first occur and each pre token's posts in the order they first
    follow it at that delay: the module's key orders."""
    n = len(tokens)
    occurrences = Counter(tokens)
    pairs = {}
    for i, pre in enumerate(tokens):
        for j in range(i + 1, min(n, i + window + 1)):
            pairs.setdefault(j - i, {}).setdefault(pre, Counter())[tokens[j]] += 1
    return {
        d: {
            pre: {
                post: f32(float(c) / math.sqrt(float(occurrences[pre]) * float(occurrences[post])))
                for post, c in posts.items()
            }
            for pre, posts in pres.items()
        }
        for d, pres in pairs.items()
    }


@pytest.mark.parametrize(
    "tokens, window, expected",
    [
        ([1, 2, 1, 2], 1, {1: {1: {2: 1.0}, 2: {1: 0.5}}}),
        ([1, 2, 1, 2], 2, {1: {1: {2: 1.0}, 2: {1: 0.5}}, 2: {1: {1: 0.5}, 2: {2: 0.5}}}),
        ([5, 6, 6], 1, {1: {5: {6: 0.7071067690849304}, 6: {6: 0.5}}}),
        ([7, 7, 7], 2, {1: {7: {7: 0.6666666865348816}}, 2: {7: {7: 0.3333333432674408}}}),
        ([1, 2, 3], 10, {1: {1: {2: 1.0}, 2: {3: 1.0}}, 2: {1: {3: 1.0}}}),
        # pairs are directed: 3 -> 4 and 4 -> 3 are counted apart
        ([3, 4, 3], 1, {1: {3: {4: 0.7071067690849304}, 4: {3: 0.7071067690849304}}}),
        # 1 / sqrt(6) in double, rounded once: all-float arithmetic gives 0.40824827551841736
        ([9, 8, 8, 8, 8, 8, 8], 1, {1: {9: {8: 0.40824830532073975}, 8: {8: 0.8333333134651184}}}),
    ],
)
def test_examples(tokens, window, expected):
    result = core.build_direct_synapses(tokens, window)
    assert result == expected
    assert result == twin(tokens, window)


@pytest.mark.parametrize(
    "tokens, window",
    [([], 0), ([], 5), ([9], 5), ([9], U64_MAX), ([1, 2, 3], 0)],
)
def test_nothing_to_pair_gives_empty_dict(tokens, window):
    assert core.build_direct_synapses(tokens, window) == {}


@pytest.mark.parametrize("window", [4, 5, 6, 2**32, 2**63, U64_MAX - 1, U64_MAX])
def test_window_past_the_end_pairs_every_later_token(window):
    tokens = [3, 1, 3, 3, 2]
    assert core.build_direct_synapses(tokens, window) == twin(tokens, len(tokens))


def test_tokens_are_arbitrary_64_bit_keys():
    tokens = [U64_MAX, 0, U64_MAX, 2**63, 2**32, U64_MAX - 1, 0]
    result = core.build_direct_synapses(tokens, 3)
    assert result == twin(tokens, 3)
    assert result[2][U64_MAX] == {U64_MAX: 0.5, 2**32: 0.7071067690849304}


def ordered(table):
    """A nested dict as nested lists of items, so == compares key orders too."""
    if isinstance(table, dict):
        return [(key, ordered(value)) for key, value in table.items()]
    return table


@given(
    tokens=st.lists(st.one_of(st.integers(0, 6), st.sampled_from([2**40, U64_MAX])), max_size=60),
    window=st.one_of(st.integers(0, 12), st.just(U64_MAX)),
)
@settings(max_examples=300, deadline=None)
def test_matches_plain_python(tokens, window):
    result = core.build_direct_synapses(tokens, window)
    expected = twin(tokens, min(window, len(tokens)))
    assert result == expected
    assert ordered(result) == ordered(expected)


@pytest.mark.parametrize(
    "vocab, window",
    [
        (400, 3),  # thousands of distinct weights over ~270k synapses
        (3000, 3),  # few distinct weights, each shared by many rows and delays
        (50, 40),  # small rows, forty delays
    ],
)
def test_large_random_corpora_match_plain_python(vocab, window):
    # Hundreds of thousands of synapses: the conversion's table of shared
    # weights reaches its largest size, equal weights are shared across rows
    # and delays and distinct ones collide in it. Tokens mix small ints,
    # larger ones and ones above 2^63.
    rng = random.Random(vocab)
    tokens = [rng.randrange(vocab) + rng.choice((0, 0, 1000, 2**63)) for _ in range(100_000 // window * 3)]
    result = core.build_direct_synapses(tokens, window)
    assert ordered(result) == ordered(twin(tokens, window))


def test_keys_are_the_interpreters_small_ints_and_one_object_per_token():
    small = list(range(257))  # the interpreter's cached ints
    tokens = [3, 256, 257, 2**63 + 5, 3, 256, 257, 2**63 + 5, 0]
    result = core.build_direct_synapses(tokens, 2)
    keys = [key for pres in result.values() for pre, posts in pres.items() for key in (pre, *posts)]
    assert {key for key in keys if key < 257} == {0, 3, 256}
    assert all(key is small[key] for key in keys if key < 257)
    big = {}
    for key in keys:
        if key >= 257:
            assert big.setdefault(key, key) is key


def test_no_object_is_shared_between_calls():
    tokens = [1000, 2000, 1000, 2000, 3000]
    first = core.build_direct_synapses(tokens, 2)
    second = core.build_direct_synapses(tokens, 2)
    assert first == second
    assert first[1][1000][2000] is not second[1][1000][2000]
    assert next(iter(first[1])) is not next(iter(second[1]))


def test_large_vocabulary_with_long_window():
    # Enough distinct tokens that the delays are counted in several sweeps.
    rng = random.Random(5)
    tokens = list(range(4200)) + [rng.randrange(4200) for _ in range(1800)]
    rng.shuffle(tokens)
    assert core.build_direct_synapses(tokens, 64) == twin(tokens, 64)


def test_no_level_is_empty_and_weights_lie_in_unit_interval():
    rng = random.Random(11)
    tokens = [int(rng.paretovariate(1.2)) % 50 for _ in range(3000)]
    result = core.build_direct_synapses(tokens, 9)
    assert sorted(result) == list(range(1, 10))
    for pres in result.values():
        assert pres
        for posts in pres.values():
            assert posts
            assert all(0.0 < w <= 1.0 for w in posts.values())


@pytest.mark.parametrize(
    "tokens",
    [
        (1, 2, 1, 2),
        range(1, 5),
        bytes([1, 2, 1, 2]),
        [True, 2, True, 2],
    ],
)
def test_accepted_sequences(tokens):
    assert core.build_direct_synapses(tokens, 2) == twin([int(t) for t in tokens], 2)


def test_numpy_arrays_accepted():
    np = pytest.importorskip("numpy")
    tokens = [4, 8, 4, 4, 8, 15]
    for dtype in (np.uint64, np.int64, np.uint8):
        assert core.build_direct_synapses(np.array(tokens, dtype=dtype), np.uint64(3)) == twin(tokens, 3)


@pytest.mark.parametrize("enabled", [True, False])
def test_collector_state_is_kept(enabled):
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        core.build_direct_synapses([1000, 2000, 1000, 3000], 2)
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()


def test_failed_allocation_while_building_the_result_leaks_nothing(capsys):
    # Fails the k-th interpreter allocation of a call, for every k up to well
    # past the last one: each call fails cleanly or returns the full result,
    # and passes over all of them leave no block behind. Many small rows with
    # new weights put a fresh float just before many of the failures.
    testcapi = pytest.importorskip("_testcapi")
    rng = random.Random(3)
    tokens = [1000 + int(rng.paretovariate(1.0)) % 60 for _ in range(150)]
    expected = ordered(core.build_direct_synapses(tokens, 2))

    def fail_each_allocation():
        failures = 0
        for k in range(800):
            testcapi.set_nomemory(k, k + 1)
            try:
                result = core.build_direct_synapses(tokens, 2)
            except (orvela_engine.InternalError, MemoryError) as exc:
                result = exc
            finally:
                testcapi.remove_mem_hooks()
            if isinstance(result, BaseException):
                assert isinstance(result, MemoryError) or str(result) == "Python API call failed"
                failures += 1
            else:
                assert ordered(result) == expected
            assert gc.isenabled()
        assert not isinstance(result, BaseException)  # the last calls allocate unhindered
        return failures

    fail_each_allocation()
    gc.collect()
    blocks = sys.getallocatedblocks()
    failures = sum(fail_each_allocation() for _ in range(3))
    gc.collect()
    assert failures > 100
    # 3.13 itself keeps a block for some of the MemoryErrors the failing
    # calls print, whichever result converter fails; earlier versions keep none.
    if sys.version_info < (3, 13):
        assert sys.getallocatedblocks() - blocks < 6
    capsys.readouterr()


def test_each_call_returns_new_equal_dicts():
    tokens = [1, 2, 3, 1, 2, 3, 3]
    first = core.build_direct_synapses(tokens, 2)
    second = core.build_direct_synapses(tokens, 2)
    assert first == second
    assert first is not second and first[1] is not second[1] and first[1][1] is not second[1][1]


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("1212", 1), TypeError, "argument 'tokens': "),
        (([1, "2"], 1), TypeError, "argument 'tokens': "),
        (([1, 2.0], 1), TypeError, "argument 'tokens': "),
        ((None, 1), TypeError, "argument 'tokens': 'NoneType' object cannot be converted to 'Sequence'"),
        (({1: 2}, 1), TypeError, "argument 'tokens': 'dict' object cannot be converted to 'Sequence'"),
        (([1, 2], 1.0), TypeError, "argument 'context_window': "),
        (([1, 2], None), TypeError, "argument 'context_window': "),
        (([1, -2], 1), OverflowError, ""),
        (([1, 2**64], 1), OverflowError, ""),
        (([1, 2], -1), OverflowError, ""),
        (([1, 2], 2**64), OverflowError, ""),
    ],
)
def test_bad_arguments(args, error, message):
    with pytest.raises(error) as info:
        core.build_direct_synapses(*args)
    assert type(info.value) is error
    assert str(info.value).startswith(message)
    if error is OverflowError:
        assert not str(info.value).startswith("argument")
