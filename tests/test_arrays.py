"""orvela_engine.arrays: every array call equals the list API, on any thread count."""

import pickle
import subprocess
import sys
import threading

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from orvela_engine import arrays
from orvela_engine import orvela_native_core as core

U64 = 2**64 - 1
SETTINGS = settings(max_examples=60, deadline=None)

small_tokens = st.lists(st.integers(0, 12), max_size=60)
any_tokens = st.lists(st.one_of(st.integers(0, 12), st.integers(0, U64)), max_size=40)
spike_lists = st.lists(st.lists(st.integers(0, 30), max_size=8), max_size=40)


def ragged(lists):
    """Lists of ints as (offsets, values) arrays."""
    offsets = np.zeros(len(lists) + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(x) for x in lists], dtype=np.int64)
    values = np.array([v for x in lists for v in x], dtype=np.uint64)
    return offsets, values


def split(offsets, values):
    return [values[offsets[i]:offsets[i + 1]].tolist() for i in range(len(offsets) - 1)]


def synapse_rows(table):
    """build_direct_synapses' dicts as rows sorted by (delay, pre, post)."""
    rows = sorted((d, p, q, w) for d, pres in table.items() for p, posts in pres.items()
                  for q, w in posts.items())
    delay, pre, post, weight = zip(*rows) if rows else ((), (), (), ())
    return (np.array(delay, dtype=np.uint64), np.array(pre, dtype=np.uint64),
            np.array(post, dtype=np.uint64), np.array(weight, dtype=np.float32))


def assert_rows_equal(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.dtype == w.dtype
        np.testing.assert_array_equal(g, w)


@pytest.fixture(params=[1, 2, 7], ids=lambda n: f"{n}threads")
def threads(request):
    before = arrays.get_threads()
    arrays.set_threads(request.param)
    yield request.param
    arrays.set_threads(before)


# ---------------------------------------------------------------- equality with the list API


@SETTINGS
@given(tokens=any_tokens, vocab_size=st.integers(1, 300),
       density=st.sampled_from([0.0, 0.02, 0.05, 0.3, 1.0, 2.5, float("nan"), -1.0]),
       seed=st.integers(0, U64))
def test_encode_tokens_equals_batch_encoding(tokens, vocab_size, density, seed):
    offsets, positions = arrays.encode_tokens(tokens, vocab_size, density, seed)
    assert offsets.dtype == np.int64 and positions.dtype == np.uint64
    assert split(offsets, positions) == core.batch_tokens_to_sdr([tokens], vocab_size, density, seed)[0]


@SETTINGS
@given(tokens=st.one_of(small_tokens, any_tokens), window=st.integers(0, 6))
def test_direct_synapse_arrays_equal_build_direct_synapses(tokens, window):
    got = arrays.direct_synapse_arrays(tokens, window)
    assert_rows_equal(got, synapse_rows(core.build_direct_synapses(tokens, window)))


@SETTINGS
@given(data=st.data(), tokens=small_tokens, window=st.integers(0, 5))
def test_sharded_counts_merge_to_the_one_call_result(data, tokens, window):
    cuts = sorted(data.draw(st.lists(st.integers(0, len(tokens)), max_size=5)))
    bounds = [0, *cuts, len(tokens)]
    shards = [arrays.count_direct_pairs(tokens[a:b], window, tokens[b:b + window])
              for a, b in zip(bounds, bounds[1:])]
    merged = arrays.merge_direct_counts(*shards)
    assert merged == arrays.count_direct_pairs(tokens, window)
    assert_rows_equal(arrays.direct_weights(merged), arrays.direct_synapse_arrays(tokens, window))
    assert_rows_equal(arrays.direct_weights(merged), synapse_rows(core.build_direct_synapses(tokens, window)))


@SETTINGS
@given(stored=st.lists(st.tuples(st.integers(0, 9), st.lists(st.integers(0, 30), max_size=8)), max_size=30),
       queries=spike_lists, top_k=st.integers(0, 6),
       threshold=st.sampled_from([0.0, 0.1, 0.5, 1.0]))
def test_search_many_equals_search(stored, queries, top_k, threshold):
    memory = core.ScalableSDRMemory(threshold)
    for mem_id, sdr in stored:
        memory.add_memory(mem_id, sdr)
    result_offsets, ids, scores = arrays.search_many(memory, *ragged(queries), top_k)
    assert ids.dtype == np.uint64 and scores.dtype == np.float32
    got = [list(zip(i, s)) for i, s in zip(split(result_offsets, ids), split(result_offsets, scores))]
    assert got == [memory.search(q, top_k) for q in queries]


@SETTINGS
@given(steps=spike_lists, decay=st.sampled_from([0.5, 0.9, 1.2]), threshold=st.sampled_from([0.0, 1.0, 1.5, 2.5]))
def test_lif_run_equals_forward_steps(steps, decay, threshold):
    layer, twin = core.LIFNetwork(decay, threshold), core.LIFNetwork(decay, threshold)
    fired_offsets, fired = arrays.lif_run(layer, *ragged(steps))
    assert split(fired_offsets, fired) == [twin.forward(x) for x in steps]
    probe = [0, 1, 2, 3, 5, 8, 13, 21]
    assert layer.forward(probe) == twin.forward(probe)


@SETTINGS
@given(steps=spike_lists, experts=st.integers(0, 6), top_k=st.integers(0, 3),
       lr=st.sampled_from([0.5, 0.05, -0.2]))
def test_route_and_update_many_equals_route_then_update(steps, experts, top_k, lr):
    router, twin = core.SpikeWTARouter(31, experts, top_k), core.SpikeWTARouter(31, experts, top_k)
    winner_offsets, winners = arrays.route_and_update_many(router, *ragged(steps), lr)
    expected = []
    for x in steps:
        w = twin.route(x, True)
        twin.update_weights(x, w, lr)
        expected.append(w)
    assert split(winner_offsets, winners) == expected
    assert router.get_thresholds() == twin.get_thresholds()
    assert [sorted(d.items()) for d in router.get_weights()] == [sorted(d.items()) for d in twin.get_weights()]


def causal_state(synapses, probes):
    return [sorted(synapses.calculate_potentials(h).items()) for h in probes]


@SETTINGS
@given(data=st.data(), stream=spike_lists, max_delay=st.integers(0, 14),
       depth=st.one_of(st.none(), st.integers(0, 16)), lr=st.sampled_from([0.5, 1.0, -0.3]))
def test_causal_train_many_equals_train_steps(data, stream, max_delay, depth, lr):
    next_tokens = data.draw(st.lists(st.integers(0, 30), max_size=len(stream)))
    synapses, twin = core.CausalSynapses(max_delay), core.CausalSynapses(max_delay)
    arrays.causal_train_many(synapses, *ragged(stream), next_tokens, lr, depth)
    bound = len(stream) if depth is None else depth
    for k, token in enumerate(next_tokens):
        twin.train_step([stream[j] for j in range(k, max(-1, k - bound), -1)], token, lr)
    probes = [stream[::-1][:16], [list(range(31))] * 16, [[1], [2, 3]]]
    assert causal_state(synapses, probes) == causal_state(twin, probes)


def test_causal_train_many_on_a_token_stream():
    tokens = [3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5]
    synapses, twin = core.CausalSynapses(3), core.CausalSynapses(3)
    arrays.causal_train_many(synapses, None, np.array(tokens), tokens[1:], 0.5)
    for k in range(len(tokens) - 1):
        twin.train_step([[tokens[j]] for j in range(k, -1, -1)], tokens[k + 1], 0.5)
    probes = [[[t] for t in tokens[::-1]], [[5], [3]]]
    assert causal_state(synapses, probes) == causal_state(twin, probes)


# ---------------------------------------------------------------- threads


def zipf(n, vocab, seed):
    rng = np.random.default_rng(seed)
    return ((rng.zipf(1.3, n) - 1) % vocab).astype(np.uint64)


@pytest.fixture(scope="module")
def reference():
    """Results computed on one thread, to compare every thread count with."""
    before = arrays.get_threads()
    arrays.set_threads(1)
    tokens = zipf(60_000, 3000, 1)
    queries = ragged([list(map(int, zipf(12, 400, s))) for s in range(300)])
    out = {
        "tokens": tokens,
        "queries": queries,
        "encode": arrays.encode_tokens(tokens[:3000], 4096, 0.05, 9),
        "direct": arrays.direct_synapse_arrays(tokens, 6),
        "counts": arrays.count_direct_pairs(tokens[:40_000], 6, tokens[40_000:40_006]),
        "merged": merged_shards(tokens),
        "search": arrays.search_many(filled_memory(), *queries, 5),
        "causal": trained_causal(tokens[:20_000]),
    }
    arrays.set_threads(before)
    return out


def merged_shards(tokens):
    """Shards that share many keys, merged in several pieces."""
    bounds = [0, 7_000, 30_000, 31_000, 60_000]
    return arrays.merge_direct_counts(*(arrays.count_direct_pairs(tokens[a:b], 6, tokens[b:b + 6])
                                        for a, b in zip(bounds, bounds[1:])))


def filled_memory():
    memory = core.ScalableSDRMemory(0.1)
    for i in range(2000):
        memory.add_memory(i % 700, list(map(int, zipf(10, 400, 1000 + i))))
    return memory


def trained_causal(tokens):
    synapses = core.CausalSynapses(13)
    arrays.causal_train_many(synapses, None, tokens, tokens[1:], 0.4)
    return causal_state(synapses, [[[int(t)] for t in tokens[:-15:-1]], [[0, 1, 2]] * 14])


def test_results_do_not_depend_on_the_thread_count(threads, reference):
    tokens, queries = reference["tokens"], reference["queries"]
    assert_rows_equal(arrays.encode_tokens(tokens[:3000], 4096, 0.05, 9), reference["encode"])
    assert_rows_equal(arrays.direct_synapse_arrays(tokens, 6), reference["direct"])
    assert arrays.count_direct_pairs(tokens[:40_000], 6, tokens[40_000:40_006]) == reference["counts"]
    assert merged_shards(tokens) == reference["merged"] == arrays.count_direct_pairs(tokens, 6)
    assert_rows_equal(arrays.search_many(filled_memory(), *queries, 5), reference["search"])
    assert trained_causal(tokens[:20_000]) == reference["causal"]


def counted_pairs(tokens, window):
    """Pair counts of a whole corpus by numpy: (delay, pre, post, count) rows, ascending."""
    keys = np.concatenate([np.stack([np.full(tokens.size - d, d, np.uint64), tokens[:-d], tokens[d:]])
                           for d in range(1, window + 1)], axis=1)
    rows, count = np.unique(keys, axis=1, return_counts=True)
    return [*rows, count.astype(np.uint64)]


@pytest.fixture(scope="module")
def large_vocabulary():
    # 300k distinct tokens (past what one dense counter row per thread may
    # hold), a token at a quarter of the positions and some of middling
    # frequency: pre tokens counted in dense rows and by sorting, side by side.
    rng = np.random.default_rng(5)
    tokens = rng.choice(10**12, 600_000).astype(np.uint64)
    tokens[rng.random(tokens.size) < 0.25] = 7
    middling = rng.random(tokens.size) < 0.1
    tokens[middling] = rng.integers(0, 300, middling.sum())
    return tokens, counted_pairs(tokens, 3)


def test_pairs_of_a_large_vocabulary_are_exact(threads, large_vocabulary):
    tokens, expected = large_vocabulary
    counts = arrays.count_direct_pairs(tokens, 3)
    assert counts.tokens.size > 2**18
    got = [counts.delay, counts.pre, counts.post, counts.count]
    assert all(np.array_equal(a, b) for a, b in zip(got, expected))
    delay, pre, post, weight = arrays.direct_synapse_arrays(tokens, 3)
    assert all(np.array_equal(a, b) for a, b in zip((delay, pre, post), expected))
    assert np.array_equal(weight, arrays.direct_weights(counts)[3])


@pytest.mark.parametrize("n, error", [(0, ValueError), (1025, ValueError), (1.5, TypeError)])
def test_set_threads_refuses_counts_out_of_range(n, error):
    with pytest.raises(error):
        arrays.set_threads(n)


def forked_encoding(queue):
    queue.put(arrays.encode_tokens(np.arange(500, dtype=np.uint64), 4096, 0.05, 3)[1].tolist())


@pytest.mark.skipif(sys.platform != "linux", reason="fork start method")
# Forking beside the pool's threads is the point of the test.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_gets_a_working_pool(threads):
    import multiprocessing

    expected = arrays.encode_tokens(np.arange(500, dtype=np.uint64), 4096, 0.05, 3)[1].tolist()
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=forked_encoding, args=(queue,))
    child.start()
    got = queue.get(timeout=120)
    child.join(timeout=120)
    assert child.exitcode == 0 and got == expected


# ---------------------------------------------------------------- results


def unaligned(values, dtype):
    """`values` as a C-contiguous array one byte off its dtype's alignment."""
    items = np.asarray(values, dtype=dtype)
    raw = bytearray(items.nbytes + 1)
    array = np.frombuffer(raw, dtype=dtype, offset=1, count=items.size)
    array[...] = items
    assert not array.flags.aligned and array.flags.c_contiguous
    return array


@pytest.mark.parametrize("dtype", [np.uint64, np.int64])
def test_unaligned_arrays_give_the_aligned_result(dtype):
    # Arrays that arrive inside a message can sit at any byte offset; the
    # kernels read whole elements (the sanitizer build flags a misaligned read).
    memory = core.ScalableSDRMemory(0.1)
    memory.add_memory(7, [3, 17, 40])
    memory.add_memory(8, [17, 41])
    queries = [3, 17, 17, 41, 40]
    offsets = [0, 2, 4, 5]
    want = arrays.search_many(memory, np.array(offsets), np.array(queries, dtype=np.uint64), 2)
    got = arrays.search_many(memory, unaligned(offsets, np.int64), unaligned(queries, dtype), 2)
    for a, b in zip(got, want):
        assert np.array_equal(a, b)
    tokens = [5, 7, 5, 9, 7, 5]
    for a, b in zip(arrays.direct_synapse_arrays(unaligned(tokens, dtype), 2),
                    arrays.direct_synapse_arrays(np.array(tokens, dtype=dtype), 2)):
        assert np.array_equal(a, b)


def test_results_are_native_buffers_wrapped_without_copy():
    offsets, positions = arrays.encode_tokens([1, 2, 3], 1000, 0.1, 0)
    for a in (offsets, positions):
        assert not a.flags.owndata and a.base is not None
        assert a.flags.c_contiguous and a.flags.writeable
    view = np.asarray(positions.base)
    assert np.shares_memory(view, positions)
    positions[0] = 7  # the memory is the caller's to change
    assert positions[0] == 7


def test_counts_pickle_and_stay_read_only():
    counts = arrays.count_direct_pairs([1, 2, 1, 2, 3], 2, [4])
    again = pickle.loads(pickle.dumps(counts))
    assert again == counts and again.context_window == 2
    assert counts.tokens.tolist() == [1, 2, 3] and counts.occurrences.tolist() == [2, 2, 1]
    rows = list(zip(*(a.tolist() for a in (counts.delay, counts.pre, counts.post, counts.count))))
    assert rows == [(1, 1, 2, 2), (1, 2, 1, 1), (1, 2, 3, 1), (1, 3, 4, 1),
                    (2, 1, 1, 1), (2, 1, 3, 1), (2, 2, 2, 1), (2, 2, 4, 1)]
    for array in (again.tokens, again.delay, again.count):
        assert not array.flags.writeable
        with pytest.raises(ValueError):
            array[0] = 0


def test_importing_the_core_does_not_import_numpy():
    code = "import sys, orvela_engine, orvela_engine.orvela_native_core; assert 'numpy' not in sys.modules"
    subprocess.run([sys.executable, "-c", code], check=True)


# ---------------------------------------------------------------- the guard across a released lock


def run_while(call, conflict, grow):
    """Runs `call(size)` on a thread and `conflict()` from this one meanwhile.

    Returns the error `conflict` raised while the call ran; the size grows
    until the call is long enough to be caught running.
    """
    for size in grow:
        started = threading.Event()
        errors = []

        def worker():
            started.set()
            call(size)

        thread = threading.Thread(target=worker)
        thread.start()
        started.wait()
        while thread.is_alive():
            try:
                conflict()
            except RuntimeError as exc:
                errors.append(exc)
                break
        thread.join()
        if errors:
            return errors[0]
    pytest.fail("the call never ran long enough to meet the conflicting call")


def test_exclusive_call_keeps_its_access_while_the_lock_is_released():
    layer = core.LIFNetwork(0.9, 2.0)
    rng = np.random.default_rng(0)

    def call(steps):
        arrays.lif_run(layer, np.arange(steps + 1, dtype=np.int64) * 500,
                       rng.integers(0, 50_000, steps * 500, dtype=np.uint64))

    error = run_while(call, lambda: layer.forward([1]), (200, 2000, 20000))
    assert str(error) == "Already borrowed"
    layer.forward([1])  # free again afterwards


def test_shared_call_admits_readers_and_refuses_writers_meanwhile():
    memory = filled_memory()
    queries = ragged([list(map(int, zipf(12, 400, s))) for s in range(200)])
    reads = []
    added = []

    def reader_then_writer():
        reads.append(memory.memory_count())  # shared beside shared: allowed
        memory.add_memory(1, [1])  # succeeds only before or after the call
        added.append(1)

    def call(repeat):
        for _ in range(repeat):
            arrays.search_many(memory, *queries, 5)

    error = run_while(call, reader_then_writer, (1, 10, 100))
    assert str(error) == "Already borrowed"
    assert reads and reads[-1] == 2000 + len(added)


# ---------------------------------------------------------------- bad input


@pytest.mark.parametrize("tokens, error, message", [
    (np.zeros((2, 2), dtype=np.uint64), ValueError, "1-D"),
    (np.array([1.0, 2.0]), TypeError, "integers, not float64"),
    (np.array([True]), TypeError, "integers, not bool"),
    (np.array([1, -1]), ValueError, "negative"),
    ("abc", TypeError, "not str"),
    (5, TypeError, "not int"),
    ([1, 2.5], TypeError, "tokens"),
    ([1, -1], OverflowError, "negative"),
])
def test_bad_token_arrays_are_refused(tokens, error, message):
    with pytest.raises(error, match=message):
        arrays.encode_tokens(tokens, 100, 0.1, 0)
    with pytest.raises(error, match=message):
        arrays.direct_synapse_arrays(tokens, 2)


@pytest.mark.parametrize("offsets, error, message", [
    (np.array([], dtype=np.int64), ValueError, "at least one entry"),
    (np.array([0, 2, 1, 3]), ValueError, "non-decreasing"),
    (np.array([0, 4]), ValueError, "overrun"),
    (np.array([-1, 0]), ValueError, "negative"),
    (np.array([[0, 1]]), ValueError, "1-D"),
    (np.array([0.0, 1.0]), TypeError, "integers"),
    (np.array([0, 2**63], dtype=np.uint64), ValueError, "overrun"),
    ([0, 1, 2**70], ValueError, "overrun"),
])
def test_bad_offsets_are_refused(offsets, error, message):
    spikes = np.array([1, 2, 3], dtype=np.uint64)
    memory = core.ScalableSDRMemory()
    layer = core.LIFNetwork(0.9, 1.0)
    router = core.SpikeWTARouter(4, 2, 1)
    with pytest.raises(error, match=message):
        arrays.search_many(memory, offsets, spikes, 3)
    with pytest.raises(error, match=message):
        arrays.lif_run(layer, offsets, spikes)
    with pytest.raises(error, match=message):
        arrays.route_and_update_many(router, offsets, spikes, 0.1)
    with pytest.raises(error, match=message):
        arrays.causal_train_many(core.CausalSynapses(2), offsets, spikes, [], 0.1)
    assert layer.forward([0]) == [0]  # untouched, and free


def test_instances_of_other_types_are_refused():
    with pytest.raises(TypeError):
        arrays.lif_run(core.SpikeWTARouter(1, 1, 1), [0, 1], [0])
    with pytest.raises(TypeError):
        arrays.search_many(object(), [0], [], 1)
    with pytest.raises(TypeError):
        arrays.causal_train_many(core.LIFNetwork(1.0, 1.0), None, [1, 2], [2], 0.1)


def test_kernel_errors_match_the_list_call(InternalError):
    with pytest.raises(InternalError, match="cannot sample empty range"):
        arrays.encode_tokens([1], 0, 0.1, 0)
    assert arrays.encode_tokens([], 0, 0.1, 0)[0].tolist() == [0]
    with pytest.raises(InternalError, match="capacity overflow"):
        arrays.encode_tokens([1], 100, float("inf"), 0)
    router = core.SpikeWTARouter(3, 4, 2)
    router.set_thresholds([1.0])
    with pytest.raises(InternalError, match="index out of bounds"):
        arrays.route_and_update_many(router, [0, 1, 2], [0, 1], 0.5)
    assert router.get_thresholds() == [1.0] and router.get_weights() == [{}, {}, {}]


@pytest.mark.parametrize("tokens, lookahead", [
    ([1, 2, 3], [4, 5]),                    # the missing token above every counted one
    ([5, 1, 5], [3]),                       # ... and between counted ones
    ([2**40, 7, 2**40], [2**40 + 1]),       # ids too spread for a dense table
    ([2**64 - 1, 0], [2**63]),
])
def test_weights_need_an_occurrence_count_for_every_token(tokens, lookahead):
    with pytest.raises(ValueError, match=f"token {lookahead[0]} has no occurrence count"):
        arrays.direct_weights(arrays.count_direct_pairs(tokens, 1, lookahead))
    assert_rows_equal(arrays.direct_weights(arrays.count_direct_pairs(tokens + lookahead, 2)),
                      synapse_rows(core.build_direct_synapses(tokens + lookahead, 2)))


@pytest.mark.parametrize("tokens", [
    [3, 1, 3, 2, 1, 3, 3, 0, 2, 1],
    [2**31, 5, 2**31, 2**31 + 1, 5, 2**31],       # keys that still fit one word
    [2**40, 7, 2**40, 2**40 + 1, 7, 2**40],       # ... and that do not
    [2**64 - 1, 0, 2**64 - 1, 2**63, 0, 2**64 - 1],
])
def test_merged_shards_equal_the_one_call_for_any_token_width(tokens):
    for cuts in ([3], [1, 2, 5], [0, 6]):
        bounds = [0, *cuts, len(tokens)]
        merged = arrays.merge_direct_counts(*(arrays.count_direct_pairs(tokens[a:b], 3, tokens[b:b + 3])
                                              for a, b in zip(bounds, bounds[1:])))
        assert merged == arrays.count_direct_pairs(tokens, 3)


def test_counts_that_do_not_belong_together_are_refused():
    shard = arrays.count_direct_pairs([1, 2, 3], 2, [4, 5])
    with pytest.raises(ValueError, match="no occurrence count"):
        arrays.direct_weights(shard)
    with pytest.raises(ValueError, match="different context windows"):
        arrays.merge_direct_counts(shard, arrays.count_direct_pairs([4, 5], 3))
    with pytest.raises(TypeError):
        arrays.merge_direct_counts(shard, "counts")
    unsorted = arrays.DirectCounts(2, [1, 2], [1, 1], [1, 1], [2, 1], [1, 2], [1, 1])
    with pytest.raises(ValueError, match="ascending"):
        arrays.direct_weights(unsorted)
    with pytest.raises(ValueError, match="differ in length"):
        arrays.DirectCounts(2, [1, 2], [1], [], [], [], [])
    with pytest.raises(ValueError, match="outnumber"):
        arrays.causal_train_many(core.CausalSynapses(2), None, [1, 2], [2, 3, 4], 0.1)


TOP = 2**64 - 1


@pytest.mark.parametrize("occurrences, counts", [
    ([TOP, 1], [1, 1]),    # a token's occurrences
    ([1, 1], [TOP, 1]),    # a pair's count (through the packed and the plain merge)
    ([1, 1], [1, TOP]),
], ids=["occurrences", "count first", "count second"])
@pytest.mark.parametrize("token", [2, 2**40])
def test_merged_counts_past_64_bits_are_refused(occurrences, counts, token):
    # Summing wraps nothing: a sum past 2**64 - 1 fails the merge.
    part = lambda occ, count: arrays.DirectCounts(1, [1, token], [occ, 1], [1], [1], [token], [count])
    a, b = part(occurrences[0], counts[0]), part(occurrences[1], counts[1])
    with pytest.raises(ValueError, match=r"counts: summed counts exceed 2\*\*64 - 1"):
        arrays.merge_direct_counts(a, b)
    at_the_top = arrays.merge_direct_counts(part(TOP - 1, TOP - 1), part(1, 1))
    assert (at_the_top.occurrences.tolist(), at_the_top.count.tolist()) == ([TOP, 2], [TOP])


# ---------------------------------------------------------------- memory


def allocated_bytes():
    import ctypes

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                     "fordblks", "keepcost")]

    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        pytest.skip("needs glibc's mallinfo2")
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def every_array_call():
    """Each array call once, on its success and its error paths."""
    tokens = np.array([1, 2, 1, 3, 2, 1], dtype=np.uint64)
    memory = core.ScalableSDRMemory(0.1)
    memory.add_memory(1, [1, 2])
    offsets, values = np.array([0, 2, 3]), np.array([1, 2, 1], dtype=np.uint64)
    arrays.encode_tokens(tokens, 64, 0.1, 1)
    arrays.direct_synapse_arrays(tokens, 2)
    shard = arrays.count_direct_pairs(tokens[:3], 2, tokens[3:5])
    counts = arrays.merge_direct_counts(shard, arrays.count_direct_pairs(tokens[3:], 2))
    arrays.direct_weights(counts)
    arrays.search_many(memory, offsets, values, 3)
    arrays.lif_run(core.LIFNetwork(0.9, 1.0), offsets, values)
    arrays.route_and_update_many(core.SpikeWTARouter(4, 3, 1), offsets, values, 0.1)
    arrays.causal_train_many(core.CausalSynapses(2), None, tokens, tokens[1:], 0.5)
    from orvela_engine import _arrays
    for call in (lambda: arrays.direct_weights(shard),
                 lambda: arrays.encode_tokens([1], 0, 0.1, 0),
                 lambda: _arrays.encode_tokens(np.zeros(3, dtype=np.int32), 8, 0.1, 0),
                 lambda: _arrays.lif_run(memory, offsets, values)):
        try:
            call()
        except BaseException:  # noqa: BLE001 - every error path is exercised
            pass


def test_repeated_calls_do_not_grow_the_process():
    for _ in range(20):
        every_array_call()
    before = allocated_bytes()
    for _ in range(300):
        every_array_call()
    assert allocated_bytes() - before < 64 * 1024
