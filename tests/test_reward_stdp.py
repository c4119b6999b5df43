"""RewardModulatedSTDP from Python: its tables have no getter, so this covers the
calls, their arguments and the constructor's limits (the arithmetic is pinned
by the native test)."""

import math

import pytest

from conftest import needs_failing_allocator
from orvela_engine import orvela_native_core as core


def test_learning_cycle_returns_none():
    stdp = core.RewardModulatedSTDP(4, 0.5)
    assert stdp.update_trace([0, 1, 1], [3, 3, 7]) is None
    assert stdp.apply_reward(1.0, 0.2) is None
    assert stdp.apply_reward(-1e30, 1e30) is None
    assert stdp.update_trace([], []) is None
    assert stdp.update_trace(pre_spikes=(2,), post_spikes=range(3)) is None
    assert stdp.apply_reward(learning_rate=0.1, reward=2.0) is None


@pytest.mark.parametrize(
    "input_dim, decay, pre, post",
    [
        (0, 0.5, [0, 1, 2**64 - 1], [0, 1]),  # no rows: every pre index is skipped
        (4, 0.5, [4, 5, 2**64 - 1], [1]),
        (3, math.nan, [0, 1, 2], [2**64 - 1, 0]),
        (3, math.inf, [0, 0, 0], [1]),
        (3, -2.0, [1], [1]),
        (3, 0.001, [0], [1]),
        (2**16, 0.9, list(range(0, 2**16, 97)), [5, 9, 5]),
    ],
)
def test_any_values_are_accepted(input_dim, decay, pre, post):
    stdp = core.RewardModulatedSTDP(input_dim, decay)
    for reward in (1.0, math.nan, -math.inf, 0.0):
        stdp.update_trace(pre, post)
        stdp.apply_reward(reward, 0.5)
        stdp.apply_reward(1e38, 1e38)


@pytest.mark.parametrize("decay, reward_every", [(0.5, 3), (0.9, 1), (0.3, 0)])
def test_long_rows_with_dying_traces(decay, reward_every):
    # Rows grow past the sizes where they gain an index, with posts at both
    # ends of the 64-bit range; bursts alternate with silence, so traces die
    # (with or without a weight), rows empty out and refill. The tables have
    # no getter: this drives the storage for the sanitizer build, and the
    # native tests compare the same paths with a model.
    stdp = core.RewardModulatedSTDP(3, decay)
    posts = [2**64 - 1 - k for k in range(100)] + [k << 32 for k in range(100)] + list(range(100))
    for step in range(300):
        burst = posts[step % 260:step % 260 + 40] if step % 30 < 15 else []
        assert stdp.update_trace([0, step % 3, 2, 2, 7], burst) is None
        if reward_every and step % reward_every == 0:
            assert stdp.apply_reward(1.0, 0.3) is None


def test_numpy_arguments():
    np = pytest.importorskip("numpy")
    stdp = core.RewardModulatedSTDP(np.uint64(8), np.float32(0.5))
    stdp.update_trace(np.array([1, 2], dtype=np.int64), np.array([3], dtype=np.uint64))
    stdp.apply_reward(np.float64(1.0), np.float32(0.1))


@pytest.mark.parametrize("input_dim", [2**64 - 1, 2**62, 2**59])
def test_unaddressable_input_dim_is_refused(InternalError, input_dim):
    with pytest.raises(InternalError, match="^capacity overflow$"):
        core.RewardModulatedSTDP(input_dim, 0.5)


@needs_failing_allocator
def test_unobtainable_input_dim_raises_memory_error():
    with pytest.raises(MemoryError):
        core.RewardModulatedSTDP(2**50, 0.5)


@pytest.mark.parametrize(
    "args, error, message",
    [
        # both arguments are converted before anything is allocated
        ((2**62, "0.5"), TypeError, "argument 'trace_decay': "),
        ((2**50, None), TypeError, "argument 'trace_decay': "),
        ((-1, 0.5), OverflowError, ""),
        ((2**64, 0.5), OverflowError, ""),
        ((4.0, 0.5), TypeError, "argument 'input_dim': "),
        ((4, 10**400), OverflowError, ""),
        ((4,), TypeError, "RewardModulatedSTDP.__new__() missing 1 required positional argument: 'trace_decay'"),
    ],
)
def test_bad_constructor_arguments(args, error, message):
    with pytest.raises(error) as info:
        core.RewardModulatedSTDP(*args)
    assert type(info.value) is error
    assert str(info.value).startswith(message)


@pytest.mark.parametrize(
    "method, args, error, message",
    [
        ("update_trace", ("01", [1]), TypeError, "argument 'pre_spikes': "),
        ("update_trace", ([0], "1"), TypeError, "argument 'post_spikes': "),
        ("update_trace", ([0], {1: 1}), TypeError,
         "argument 'post_spikes': 'dict' object cannot be converted to 'Sequence'"),
        ("update_trace", ([0, -1], [1]), OverflowError, ""),
        ("update_trace", ([0], [1.5]), TypeError, "argument 'post_spikes': "),
        ("update_trace", ([0],), TypeError,
         "RewardModulatedSTDP.update_trace() missing 1 required positional argument: 'post_spikes'"),
        ("apply_reward", ("1", 0.1), TypeError, "argument 'reward': "),
        ("apply_reward", (1.0, None), TypeError, "argument 'learning_rate': "),
        ("apply_reward", (1.0, 0.1, 2), TypeError,
         "RewardModulatedSTDP.apply_reward() takes 2 positional arguments but 3 were given"),
    ],
)
def test_bad_method_arguments(method, args, error, message):
    stdp = core.RewardModulatedSTDP(4, 0.5)
    stdp.update_trace([0], [1])
    with pytest.raises(error) as info:
        getattr(stdp, method)(*args)
    assert type(info.value) is error
    assert str(info.value).startswith(message)
    stdp.update_trace([0], [1])  # the instance stays usable
    stdp.apply_reward(1.0, 0.1)
