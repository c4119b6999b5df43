"""Argument binding and conversion at the module boundary."""

import array
import math

import pytest

from hostile_objects import Index
from orvela_engine import orvela_native_core as core

overlap = core.calculate_sdr_overlap


# ---------------------------------------------------------------- binding


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: overlap([1]), "calculate_sdr_overlap() missing 1 required positional argument: 'sdr_b'"),
        (lambda: overlap(), "calculate_sdr_overlap() missing 2 required positional arguments: 'sdr_a' and 'sdr_b'"),
        (lambda: core.batch_tokens_to_sdr([[1]]),
         "batch_tokens_to_sdr() missing 3 required positional arguments: 'vocab_size', 'sdr_density', and 'seed'"),
        (lambda: overlap([1], [2], [3]), "calculate_sdr_overlap() takes 2 positional arguments but 3 were given"),
        (lambda: overlap([1], [2], [3], x=1), "calculate_sdr_overlap() takes 2 positional arguments but 3 were given"),
        (lambda: core.SpikeEngine(0.5, 0.6), "SpikeEngine.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: core.LIFNetwork(1, 2, 3), "LIFNetwork.__new__() takes 2 positional arguments but 3 were given"),
        (lambda: core.LIFNetwork(1, 2).forward([1], [2]), "LIFNetwork.forward() takes 1 positional arguments but 2 were given"),
        (lambda: core.CausalSynapses(1).train_step([[1]], 1, 1.0, 1),
         "CausalSynapses.train_step() takes 3 positional arguments but 4 were given"),
        (lambda: overlap([1], sdr_a=[2]), "calculate_sdr_overlap() got multiple values for argument 'sdr_a'"),
        (lambda: overlap([1], [2], x=1), "calculate_sdr_overlap() got an unexpected keyword argument 'x'"),
        (lambda: core.SpikeEngine(decay=1.0), "SpikeEngine.__new__() got an unexpected keyword argument 'decay'"),
        (lambda: core.LIFNetwork(threshold=1.0), "LIFNetwork.__new__() missing 1 required positional argument: 'decay_rate'"),
        (lambda: core.ScalableSDRMemory().search([1]),
         "ScalableSDRMemory.search() missing 1 required positional argument: 'top_k'"),
    ],
)
def test_binding_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keywords_bind_in_any_order():
    assert overlap(sdr_b=[1, 2], sdr_a=[2]) == 0.5
    net = core.LIFNetwork(threshold=2.0, decay_rate=1.0)
    assert net.forward(input_spikes=[4]) == []
    assert net.forward(input_spikes=[4]) == [4]


def test_one_positional_argument_reads_was():
    with pytest.raises(TypeError, match=r"takes from 0 to 1 positional arguments but 2 were given"):
        core.ScalableSDRMemory(1, 2)
    with pytest.raises(TypeError, match=r"^CausalSynapses.get_token_fan_in\(\) takes no arguments"):
        core.CausalSynapses(1).get_token_fan_in(1)


# ---------------------------------------------------------------- converters

STR_REFUSAL = "argument 'sdr_a': Can't extract `str` to `Vec`"


class Seq:
    """A minimal sequence (not a list) with a configurable __len__."""

    def __init__(self, items, length=None):
        self.items = list(items)
        self.length = len(self.items) if length is None else length

    def __len__(self):
        if isinstance(self.length, Exception):
            raise self.length
        return self.length

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize(
    "sdr_a",
    [
        [1, 2, 3],
        (1, 2, 3),
        range(1, 4),
        bytes([1, 2, 3]),
        bytearray([3, 2, 1]),
        array.array("Q", [1, 2, 3]),
        [True, 2, 3],
        [Index(1), Index(2), 3],
        Seq([1, 2, 3]),
        Seq([1, 2, 3], length=2**62),
        Seq([1, 2, 3], length=ValueError("no length")),
    ],
    ids=lambda v: type(v).__name__,
)
def test_index_list_accepts_sequences(sdr_a):
    assert overlap(sdr_a, [1, 2, 3]) == 1.0


@pytest.mark.parametrize(
    "sdr_a, exc, message",
    [
        ("abc", TypeError, STR_REFUSAL),
        (type("S", (str,), {})("x"), TypeError, STR_REFUSAL),
        (5, TypeError, "argument 'sdr_a': 'int' object cannot be converted to 'Sequence'"),
        (None, TypeError, "argument 'sdr_a': 'NoneType' object cannot be converted to 'Sequence'"),
        ({1: 2}, TypeError, "argument 'sdr_a': 'dict' object cannot be converted to 'Sequence'"),
        ({1, 2}, TypeError, "argument 'sdr_a': 'set' object cannot be converted to 'Sequence'"),
        ((i for i in [1]), TypeError, "argument 'sdr_a': 'generator' object cannot be converted to 'Sequence'"),
        ([1.5], TypeError, "argument 'sdr_a': 'float' object cannot be interpreted as an integer"),
        ([1, "2"], TypeError, "argument 'sdr_a': 'str' object cannot be interpreted as an integer"),
        ([-1], OverflowError, "can't convert negative int to unsigned"),
        ([2**64], OverflowError, "int too big to convert"),
        ((1, -5), OverflowError, "can't convert negative int to unsigned"),
    ],
)
def test_index_list_failures(sdr_a, exc, message):
    with pytest.raises(exc) as info:
        overlap(sdr_a, [1])
    assert type(info.value) is exc
    assert str(info.value).startswith(message)


def test_first_bad_argument_is_reported():
    with pytest.raises(TypeError, match="^argument 'sdr_a'"):
        overlap("a", "b")
    with pytest.raises(TypeError, match="^argument 'sdr_b'"):
        overlap([1], "b")


def test_index_bounds():
    top = 2**64 - 1
    assert overlap([top, 0], [top]) == 0.5


def raising_index(exc):
    """An index whose __index__ raises `exc` itself."""
    return Index(0, raises=lambda: exc)


class TypeErrorSubclass(TypeError):
    pass


def test_prefix_rule_keeps_cause_and_spares_other_types():
    cause = KeyError("root")
    err = TypeError("inner")
    err.__cause__ = cause
    with pytest.raises(TypeError) as info:
        overlap([raising_index(err)], [])
    assert str(info.value) == "argument 'sdr_a': inner"
    assert info.value.__cause__ is cause

    with pytest.raises(TypeErrorSubclass, match="^sub$"):
        overlap([raising_index(TypeErrorSubclass("sub"))], [])
    with pytest.raises(ValueError, match="^plain$"):
        overlap([raising_index(ValueError("plain"))], [])


@pytest.mark.parametrize(
    "value, expected",
    [
        (0.1, 0.10000000149011612),
        (3, 3.0),
        (True, 1.0),
        (1e40, math.inf),
        (-1e40, -math.inf),
        (Index(2), 2.0),
        (type("F", (), {"__float__": lambda self: 0.5})(), 0.5),
    ],
)
def test_float_conversion_rounds_to_32_bit(value, expected):
    weights = core.apply_homeostatic_scaling([{0: value}], [], 0.0, 0.0)
    assert weights == [{0: expected}]


@pytest.mark.parametrize(
    "value, exc, message",
    [
        ("1.0", TypeError, "argument 'threshold': must be real number, not str"),
        (None, TypeError, "argument 'threshold': must be real number, not NoneType"),
        (10**400, OverflowError, "int too large to convert to float"),
    ],
)
def test_float_conversion_failures(value, exc, message):
    with pytest.raises(exc) as info:
        core.LIFNetwork(0.5, value)
    assert type(info.value) is exc and str(info.value) == message


def test_float_nan_stays_nan():
    out = core.apply_homeostatic_scaling([{1: float("nan")}], [], 0.0, 0.0)
    assert math.isnan(out[0][1])


@pytest.mark.parametrize("weights, message", [
    ([[1.0]], "argument 'weights': 'list' object cannot be converted to 'PyDict'"),
    ([None], "argument 'weights': 'NoneType' object cannot be converted to 'PyDict'"),
    ([{"a": 1.0}], "argument 'weights': 'str' object cannot be interpreted as an integer"),
    ([{1: "x"}], "argument 'weights': must be real number, not str"),
    ("ab", "argument 'weights': Can't extract `str` to `Vec`"),
])
def test_weight_map_failures(weights, message):
    with pytest.raises(TypeError) as info:
        core.apply_homeostatic_scaling(weights, [], 0.0, 0.0)
    assert str(info.value).startswith(message)


def test_weight_map_later_duplicate_key_wins():
    out = core.apply_homeostatic_scaling([{7: 1.0, Index(7): 2.0}], [], 0.0, 0.0)
    assert out == [{7: 2.0}]


def test_weight_map_accepts_dict_subclass_storage_order():
    class D(dict):
        def items(self):
            raise AssertionError("storage is walked directly")

    assert core.apply_homeostatic_scaling([D({1: 0.5})], [], 0.0, 0.0) == [{1: 0.5}]


@pytest.mark.parametrize("mutation, message", [
    ("grow", "dictionary changed size during iteration"),
    ("shrink", "dictionary changed size during iteration"),
    ("swap", "dictionary keys changed during iteration"),
])
def test_weight_map_mutated_during_walk(mutation, message, InternalError):
    d = {}

    def mutate():
        if mutation == "grow":
            d[100] = 1.0
        elif mutation == "shrink":
            d.pop(1, None)
        else:
            d.pop(1, None)
            d[200] = 1.0

    d[1] = 2.0
    d[Index(0, mutate)] = 1.0  # last, so the walk has seen every original entry
    with pytest.raises(BaseException) as info:
        core.apply_homeostatic_scaling([d], [], 0.0, 0.0)
    assert type(info.value) is InternalError
    assert str(info.value) == message


def test_internal_error_type(InternalError):
    assert issubclass(InternalError, BaseException)
    assert not issubclass(InternalError, Exception)
    assert not hasattr(core, InternalError.__name__)
    assert InternalError is type(InternalError("x"))
    assert InternalError.__doc__


def test_element_index_mutating_the_list_being_converted():
    items = []
    items.extend([Index(1, lambda: items.clear()), 2, 3])
    # The list iterator stops once the list is shorter than its position.
    assert overlap(items, [1]) == 1.0

    items = []
    items.extend([Index(1, lambda: items.append(9)), 2])
    assert overlap(items, [1, 2, 9]) == 1.0


def test_nested_lists_refuse_str_at_both_levels():
    with pytest.raises(TypeError, match="^argument 'spike_history': Can't extract `str` to `Vec`"):
        core.CausalSynapses(2).calculate_potentials([[1], "ab"])
    with pytest.raises(TypeError, match="^argument 'spike_history': Can't extract `str` to `Vec`"):
        core.CausalSynapses(2).calculate_potentials("ab")


@pytest.mark.parametrize("value, message", [
    (1, "argument 'learning': 'int' object cannot be converted to 'PyBool'"),
    (0, "argument 'learning': 'int' object cannot be converted to 'PyBool'"),
    (None, "argument 'learning': 'NoneType' object cannot be converted to 'PyBool'"),
])
def test_flag_accepts_only_bool(value, message):
    with pytest.raises(TypeError) as info:
        core.SpikeWTARouter(2, 2, 1).route([0], value)
    assert str(info.value) == message


# ---------------------------------------------------------------- numpy

np = pytest.importorskip("numpy")


@pytest.mark.parametrize("dtype", ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"])
def test_numpy_integer_arrays(dtype):
    values = np.array([1, 2, 3, 5], dtype=dtype)
    assert overlap(values, [1, 2, 3, 5]) == 1.0
    assert overlap(values[::2], [1, 3]) == 1.0  # strided view
    assert overlap(values[::-1], [5]) == 0.25


def test_numpy_scalars_and_errors():
    assert overlap([np.int64(3), np.uint64(2**64 - 1)], [3, 2**64 - 1]) == 1.0
    with pytest.raises(OverflowError, match="can't convert negative int to unsigned"):
        overlap(np.array([1, -1]), [1])
    with pytest.raises(TypeError, match="^argument 'sdr_a': "):
        overlap(np.array([1.0, 2.0]), [1])
    with pytest.raises(TypeError, match="^argument 'sdr_a': "):
        overlap(np.array(3), [1])
    assert overlap(np.array([[1, 2], [3, 4]]).ravel(), [1, 2, 3, 4]) == 1.0


@pytest.mark.parametrize("dtype", ["float32", "float64", "int64", "uint64", "int8"])
def test_numpy_float_lists(dtype):
    rates = np.array([0.5, 3.0], dtype=dtype) if dtype.startswith("float") else np.array([0, 3], dtype=dtype)
    out = core.apply_homeostatic_scaling([{0: 1.0}, {0: 1.0}], rates, 1.0, 0.1)
    expected = core.apply_homeostatic_scaling([{0: 1.0}, {0: 1.0}], [float(r) for r in rates], 1.0, 0.1)
    assert out == expected


def test_numpy_2d_batch_and_bool():
    hist = np.array([[1, 2], [3, 4]], dtype=np.int64)
    syn = core.CausalSynapses(3)
    syn.train_step(hist, 7, 0.5)
    syn2 = core.CausalSynapses(3)
    syn2.train_step([[1, 2], [3, 4]], 7, 0.5)
    assert syn.get_token_fan_in() == syn2.get_token_fan_in()
    with pytest.raises(TypeError, match="cannot be converted to 'PyBool'"):
        core.SpikeWTARouter(2, 2, 1).route([0], np.bool_(True))
