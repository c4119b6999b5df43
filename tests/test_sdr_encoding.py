"""batch_tokens_to_sdr: reproducible SDRs drawn from the seeded generator.

The module is checked against two independent twins of the generator written
here: a plain-Python one that follows the word-by-word description (for random
small cases) and a numpy one that computes many blocks at once (for draw counts
too large for plain Python). The numpy twin is itself checked against the
plain one.
"""

import math
import struct

import pytest
from hypothesis import assume, given, settings, strategies as st

from conftest import needs_failing_allocator
from orvela_engine import orvela_native_core as core

np = pytest.importorskip("numpy")

encode = core.batch_tokens_to_sdr

MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF
SIGMA = (0x61707865, 0x3320646E, 0x79622D32, 0x6B206574)


# ---------------------------------------------------------------- plain twin


def key_words(seed):
    """Eight PCG32 (XSH-RR) outputs; the state steps before each one."""
    s, key = seed, []
    for _ in range(8):
        s = (s * 0x5851F42D4C957F2D + 0xA17654E46FBE17F3) & MASK64
        x = (((s >> 18) ^ s) >> 27) & MASK32
        r = s >> 59
        key.append(((x >> r) | (x << (32 - r))) & MASK32)
    return key


def rotl(v, n):
    return ((v << n) | (v >> (32 - n))) & MASK32


def chacha12_block(key, counter):
    state = [*SIGMA, *key, counter & MASK32, counter >> 32, 0, 0]
    x = list(state)

    def quarter(a, b, c, d):
        x[a] = (x[a] + x[b]) & MASK32; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & MASK32; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & MASK32; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & MASK32; x[b] = rotl(x[b] ^ x[c], 7)

    for _ in range(6):
        quarter(0, 4, 8, 12); quarter(1, 5, 9, 13); quarter(2, 6, 10, 14); quarter(3, 7, 11, 15)
        quarter(0, 5, 10, 15); quarter(1, 6, 11, 12); quarter(2, 7, 8, 13); quarter(3, 4, 9, 14)
    return [(a + b) & MASK32 for a, b in zip(x, state)]


def u64_stream(seed):
    """64-bit draws: consecutive word pairs of consecutive blocks, low word first."""
    key = key_words(seed)
    counter = 0
    while True:
        words = chacha12_block(key, counter)
        counter += 1
        for i in range(0, 16, 2):
            yield words[i] | (words[i + 1] << 32)


def draws_below(seed, bound, count):
    """`count` values below `bound` by widening multiply with rejection."""
    zone = ((bound << (64 - bound.bit_length())) & MASK64) - 1
    stream = u64_stream(seed)
    out = []
    while len(out) < count:
        product = next(stream) * bound
        if product & MASK64 <= zone:
            out.append(product >> 64)
    return out


def f32(x):
    """Nearest 32-bit float of a Python float."""
    return struct.unpack("f", struct.pack("f", x))[0]


def int_to_f32(v):
    """Nearest 32-bit float of a non-negative int, rounded once (ties to even)."""
    if v < 1 << 24:
        return float(v)
    shift = v.bit_length() - 24
    q, r = divmod(v, 1 << shift)
    half = 1 << (shift - 1)
    if r > half or (r == half and q & 1):
        q += 1
    return float(q << shift)


def draw_count(vocab_size, density):
    product = np.float32(int_to_f32(vocab_size)) * np.float32(density)
    c = float(np.ceil(product))
    if math.isnan(c) or c <= 0:
        n = 0
    elif c >= 2.0**64:
        n = MASK64
    else:
        n = int(c)
    return max(n, 1)


def twin_sdr(token, vocab_size, density, seed):
    return sorted(set(draws_below(seed ^ token, vocab_size, draw_count(vocab_size, density))))


# ---------------------------------------------------------------- numpy twin


def numpy_blocks(key, first, count):
    """Words of blocks first .. first+count-1, shape (count, 16), all computed at once."""
    with np.errstate(over="ignore"):
        counters = np.arange(first, first + count, dtype=np.uint64)
        state = [np.full(count, w, dtype=np.uint32) for w in (*SIGMA, *key)]
        state += [(counters & MASK32).astype(np.uint32), (counters >> np.uint64(32)).astype(np.uint32),
                  np.zeros(count, np.uint32), np.zeros(count, np.uint32)]
        x = [w.copy() for w in state]

        def r(v, n):
            return (v << np.uint32(n)) | (v >> np.uint32(32 - n))

        def quarter(a, b, c, d):
            x[a] += x[b]; x[d] = r(x[d] ^ x[a], 16)
            x[c] += x[d]; x[b] = r(x[b] ^ x[c], 12)
            x[a] += x[b]; x[d] = r(x[d] ^ x[a], 8)
            x[c] += x[d]; x[b] = r(x[b] ^ x[c], 7)

        for _ in range(6):
            quarter(0, 4, 8, 12); quarter(1, 5, 9, 13); quarter(2, 6, 10, 14); quarter(3, 7, 11, 15)
            quarter(0, 5, 10, 15); quarter(1, 6, 11, 12); quarter(2, 7, 8, 13); quarter(3, 4, 9, 14)
        return np.stack([a + b for a, b in zip(x, state)], axis=1)


def numpy_draws_below(seed, bound, count, chunk=1 << 14):
    """Same values as draws_below, for bounds below 2^32."""
    assert 0 < bound < 1 << 32
    key = key_words(seed)
    zone = np.uint64(((bound << (64 - bound.bit_length())) & MASK64) - 1)
    b = np.uint64(bound)
    out, have, block = [], 0, 0
    with np.errstate(over="ignore"):
        while have < count:
            words = numpy_blocks(key, block, chunk).reshape(-1, 2).astype(np.uint64)
            block += chunk
            lo, hi = words[:, 0], words[:, 1]
            # v * bound = hi*b*2^32 + lo*b with both partial products below 2^64.
            ph, pl = hi * b, lo * b
            low = pl + (ph << np.uint64(32))
            high = (ph + (pl >> np.uint64(32))) >> np.uint64(32)
            accepted = high[low <= zone]
            out.append(accepted[: count - have])
            have += len(out[-1])
    return np.concatenate(out)


def test_numpy_twin_agrees_with_plain_twin():
    for seed, bound in [(0, 100), (5, 16777217), (2**64 - 1, 3), (9, 2**31)]:
        assert numpy_draws_below(seed, bound, 300, chunk=7).tolist() == draws_below(seed, bound, 300)


# ---------------------------------------------------------------- examples


@pytest.mark.parametrize(
    "batch, vocab_size, density, seed, expected",
    [
        ([[0, 1]], 100, 0.05, 0, [[[2, 26, 58, 73, 77], [17, 25, 69, 96, 97]]]),
        ([[3, 3, 7], []], 16, 0.25, 42, [[[0, 4, 7], [0, 4, 7], [2, 7, 8, 14]], []]),
        ([[0]], 10, 1.0, 0, [[[0, 1, 2, 4, 7]]]),
        ([], 100, 0.05, 0, []),
        ([[], []], 0, 0.5, 1, [[], []]),
        ([[], []], 10, math.inf, 1, [[], []]),  # no token: the count is never reserved
        ([[0, 5, 2**64 - 1]], 1, 0.5, 9, [[[0], [0], [0]]]),
        ([[0]], 100, 0.05, 1, [[[17, 25, 69, 96, 97]]]),  # seed ^ token: as token 1 under seed 0
    ],
)
def test_examples(batch, vocab_size, density, seed, expected):
    assert encode(batch, vocab_size, density, seed) == expected


@pytest.mark.parametrize(
    "vocab_size, density, draws",
    [
        (100, 0.15, 16),  # the 32-bit product is just above 15
        (16777217, 2.0**-20, 16),  # the vocabulary enters as 2^24: 16, not 17
        (1000, 0.0, 1),
        (1000, -0.0, 1),
        (1000, -3.5, 1),
        (1000, math.nan, 1),
        (1000, -math.inf, 1),
        (1000, 1e-30, 1),
    ],
)
def test_draw_count(vocab_size, density, draws):
    assert draw_count(vocab_size, density) == draws
    for token, seed in [(0, 0), (7, 123), (2**64 - 1, 2**63)]:
        assert encode([[token]], vocab_size, density, seed) == [[twin_sdr(token, vocab_size, density, seed)]]
    # The count matters: one draw fewer gives a different SDR for some token.
    fewer = [sorted(set(draws_below(s, vocab_size, draws - 1))) for s in range(8)]
    assert draws == 1 or any(
        encode([[s]], vocab_size, density, 0)[0][0] != f for s, f in enumerate(fewer)
    )


def test_large_vocabulary_enters_as_its_32_bit_float():
    # 16777217 * 1.0 counts 2^24 draws, not 2^24 + 1.
    (sdr,), = encode([[5]], 16777217, 1.0, 11)
    draws = numpy_draws_below(11 ^ 5, 16777217, 2**24 + 1)
    seen = np.zeros(16777217, dtype=bool)
    seen[draws[:-1]] = True
    assert not seen[draws[-1]]  # one draw more would add a position
    expected = np.flatnonzero(seen)
    assert len(sdr) == len(expected)
    assert np.array_equal(np.fromiter(sdr, dtype=np.uint64, count=len(sdr)), expected)


def test_repeated_tokens_get_equal_but_separate_lists():
    batch = [[5, 6, 5], [6, 5]]
    result = encode(batch, 1000, 0.02, 77)
    assert result[0][0] == result[0][2] == result[1][1]
    assert result[0][1] == result[1][0]
    assert result[0][0] is not result[0][2]
    result[0][0].append(-1)
    assert result[0][2] != result[0][0]


def test_sdrs_do_not_depend_on_batch_context():
    alone = encode([[9]], 5000, 0.01, 3)[0][0]
    assert encode([[1, 2, 3], [4, 9, 9]], 5000, 0.01, 3)[1][1] == alone
    assert encode([[9]], 5000, 0.01, 3)[0][0] == alone


@pytest.mark.parametrize(
    "vocab_size, density",
    [
        (64, 30.0),  # dense draws: positions found through a bitmap
        (2**40, 1e-9),  # sparse draws: positions sorted
        (2**64 - 1, 2.0**-59),  # rejection near one half
        (2**63 + 1, 2.0**-58),
    ],
)
def test_sdrs_are_ascending_distinct_and_in_range(vocab_size, density):
    result = encode([[0, 1, 2, 3]], vocab_size, density, 5)
    for token, sdr in enumerate(result[0]):
        assert sdr == sorted(set(sdr))
        assert all(0 <= p < vocab_size for p in sdr)
        assert sdr == twin_sdr(token, vocab_size, density, 5)


@settings(max_examples=60, deadline=None)
@given(
    batch=st.lists(st.lists(st.integers(0, 2**64 - 1), max_size=3), max_size=3),
    vocab_size=st.one_of(st.integers(1, 300), st.integers(2**24, 2**64 - 1)),
    target=st.integers(0, 48),
    density=st.one_of(st.none(), st.sampled_from([0.0, -1.0, math.nan, 1e-45, 2.0, -math.inf])),
    seed=st.integers(0, 2**64 - 1),
)
def test_matches_plain_twin(batch, vocab_size, target, density, seed):
    if density is None:
        density = f32(target / vocab_size)
    assume(draw_count(vocab_size, density) <= 64)
    expected = [[twin_sdr(t, vocab_size, density, seed) for t in entry] for entry in batch]
    assert encode(batch, vocab_size, density, seed) == expected


# ---------------------------------------------------------------- errors


@pytest.mark.parametrize(
    "batch, vocab_size, density",
    [
        ([[0]], 0, 0.5),
        ([[], [7, 8]], 0, 0.0),
        ([[1]], 0, math.inf),  # 0 * inf is NaN: one draw, from an empty range
    ],
)
def test_empty_range(batch, vocab_size, density, InternalError):
    with pytest.raises(InternalError) as info:
        encode(batch, vocab_size, density, 0)
    assert str(info.value) == "cannot sample empty range"


@pytest.mark.parametrize(
    "vocab_size, density",
    [
        (10, math.inf),
        (10, 1e40),  # becomes +inf on conversion
        (2**64 - 1, 1.0),  # saturates at 2^64 - 1 draws
        (2**40, 2.0**20),  # exactly 2^60 draws
    ],
)
def test_draw_count_too_large_to_hold(vocab_size, density, InternalError):
    with pytest.raises(InternalError) as info:
        encode([[], [3]], vocab_size, density, 0)
    assert issubclass(InternalError, BaseException) and not issubclass(InternalError, Exception)
    assert str(info.value) == "capacity overflow"


@needs_failing_allocator
def test_draw_count_beyond_memory_raises_memory_error():
    # About 3.3e16 draws: below the hard limit, but no machine holds them.
    with pytest.raises(MemoryError):
        encode([[1]], 32768, 1e12, 0)


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (("abc", 10, 0.5, 0), TypeError, "argument 'batch_tokens': Can't extract `str` to `Vec`"),
        ((["abc"], 10, 0.5, 0), TypeError, "argument 'batch_tokens': Can't extract `str` to `Vec`"),
        (([[1], "ab"], 10, 0.5, 0), TypeError, "argument 'batch_tokens': Can't extract `str` to `Vec`"),
        (([1], 10, 0.5, 0), TypeError, "argument 'batch_tokens': 'int' object cannot be converted to 'Sequence'"),
        (([[1.0]], 10, 0.5, 0), TypeError, "argument 'batch_tokens': 'float' object cannot be interpreted"),
        (([[-1]], 10, 0.5, 0), OverflowError, ""),
        (([[1]], -1, 0.5, 0), OverflowError, ""),
        (([[1]], 10, "x", 0), TypeError, "argument 'sdr_density': must be real number"),
        (([[1]], 10, 0.5, 2**64), OverflowError, ""),
        (([[1]], 10.0, 0.5, 0), TypeError, "argument 'vocab_size': 'float' object cannot be interpreted"),
    ],
)
def test_argument_errors(args, exc, message):
    with pytest.raises(exc) as info:
        encode(*args)
    assert type(info.value) is exc
    assert str(info.value).startswith(message)
    if exc is OverflowError:
        assert not str(info.value).startswith("argument")
