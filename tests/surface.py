"""The module's surface, written once for every suite that walks it.

Each function, class and method appears here once: its parameters (name,
kind, default), the access a method takes, plain arguments valid for the
class's prepared instance (`sample`), plain arguments whose ints lie above
the interpreter's small-int cache so their reference counts can be tracked
(`tracked`), and how a result is normalised before two results are compared.
Each class adds how to build a prepared instance, an exclusive and a shared
call on it, and a reading of its observable state.

`test_module.py` checks this table against the built module (names, order,
text signatures), so a callable missing here fails there; the boundary,
hostile-input, access and leak suites take their callables from it. Adding
a callable is one row here.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Callable

from orvela_engine import orvela_native_core as core

# Parameter kinds: how the boundary converts an argument.
INDEX = "index"    # an index (__index__, never a float)
FLOAT = "float"    # a 32-bit float
FLAG = "flag"      # True or False only
ILIST = "ilist"    # an index list
FLIST = "flist"    # a float list
ILISTS = "ilists"  # a list of index lists
WMAPS = "wmaps"    # a weight-map list (one dict per row)
RAW = "raw"        # handed to the kernel as the Python object itself

# Access kinds of methods.
EXCLUSIVE = EXCL = "exclusive"
SHARED = "shared"

NO_DEFAULT = object()


@dataclass(frozen=True)
class Param:
    name: str
    kind: str
    default: object = NO_DEFAULT

    def signature(self):
        return self.name if self.default is NO_DEFAULT else f"{self.name}={self.default!r}"


def _identity(result):
    return result


@dataclass
class Entry:
    """A function ("name"), constructor ("Class.__new__") or method ("Class.method")."""

    name: str
    params: tuple
    sample: tuple = ()
    tracked: tuple = ()
    access: str | None = None
    normalize: Callable = _identity
    reset: Callable | None = None  # runs after each repeated call on an instance that grows by design

    @property
    def class_name(self):
        return self.name.split(".")[0] if "." in self.name else None

    @property
    def method(self):
        return self.name.split(".")[1] if "." in self.name else None

    @property
    def is_method(self):
        return self.class_name is not None and self.method != "__new__"

    @property
    def cls(self):
        return CLASS_BY_NAME.get(self.class_name)

    @property
    def kinds(self):
        return tuple(p.kind for p in self.params)

    def text_signature(self):
        names = [p.signature() for p in self.params]
        return "(" + ", ".join((["$self"] if self.is_method else []) + names) + ")"

    def bind(self, obj=None):
        """The Python callable: the function, the class, or the method of `obj`."""
        if self.class_name is None:
            return getattr(core, self.name)
        if self.method == "__new__":
            return getattr(core, self.class_name)
        return getattr(obj, self.method)


@dataclass
class Class:
    """A class: its constructor and methods in registration order, a prepared
    instance with its exclusive and shared calls and the reading of its
    observable state, and an instance whose contents are ints above 256."""

    name: str
    new: Entry
    methods: list
    make: Callable
    exclusive: Callable
    shared: Callable | None
    observe: Callable
    make_tracked: Callable
    entries: list = field(init=False)

    def __post_init__(self):
        self.new.name = f"{self.name}.__new__"
        for m in self.methods:
            m.name = f"{self.name}.{m.name}"
        self.entries = [self.new, *self.methods]

    @property
    def type(self):
        return getattr(core, self.name)


def P(name, kind, default=NO_DEFAULT):
    return Param(name, kind, default)


def fn(name, params, sample, tracked, **kw):
    return Entry(name, tuple(params), tuple(sample), tuple(tracked), **kw)


def new(params, sample, tracked):
    return Entry("__new__", tuple(params), tuple(sample), tuple(tracked))


def method(name, access, params=(), sample=(), tracked=(), **kw):
    return Entry(name, tuple(params), tuple(sample), tuple(tracked), access=access, **kw)


def _sorted_missed(result):
    missed, rate = result
    return sorted(missed), rate


# ================================================================ prepared instances


def _engine():
    e = core.SpikeEngine(0.5)
    e.set_weights([{1: 0.75, 2: 0.25}, {2: 0.5, 3: 2.0}])
    e.propagate([0], 10.0, 5)
    return e


def _router():
    r = core.SpikeWTARouter(3, 4, 2)
    r.set_weights([{0: 0.5, 1: 0.25}, {2: 1.0}, {}])
    r.set_thresholds([0.0, 0.125, 0.25, 0.5])
    return r


def _lif():
    n = core.LIFNetwork(0.5, 1.5)
    n.forward([3])
    return n


def _causal():
    c = core.CausalSynapses(2)
    c.train_step([[1], [2]], 5, 0.5)
    return c


def _memory():
    m = core.ScalableSDRMemory(0.1)
    m.add_memory(1, [1, 2, 3, 4])
    m.add_memory(2, [3, 4, 5])
    return m


def _stdp():
    s = core.RewardModulatedSTDP(4, 0.5)
    s.update_trace([0], [3])
    return s


def _tracked_engine():
    e = core.SpikeEngine(0.5)
    e.set_weights([{1001: 1.5}, {1002: 0.5, 1004: 0.25}])
    return e


def _tracked_router():
    r = core.SpikeWTARouter(3, 4, 2)
    r.set_weights([{0: 0.5}, {1: 0.75, 3: 0.25}])
    return r


def _tracked_causal():
    c = core.CausalSynapses(3)
    c.train_step([[1001], [1002]], 1005, 0.5)
    return c


def _tracked_memory():
    m = core.ScalableSDRMemory(0.25)
    m.add_memory(1001, [1001, 1002, 1003])
    return m


# ================================================================ the table


FUNCTIONS = [
    fn("calculate_sdr_overlap", [P("sdr_a", ILIST), P("sdr_b", ILIST)],
       ([1, 2, 3], [3, 4]), ([1001, 1002, 1003], [1003, 1004])),
    fn("sparse_propagate_threshold",
       [P("active_spikes", ILIST), P("weights", RAW), P("out_size", INDEX), P("threshold", FLOAT)],
       ([0, 1], [{0: 0.5, 2: 0.75}, [(1, 0.5), (2, 0.5)]], 3, 0.5),
       ([0, 1, 2, 0], [{0: 0.5, 1002: 0.75}, [(1, 0.5), (1001, 0.5)], [0.25, 0.5]], 1200, 0.5)),
    fn("build_direct_synapses", [P("tokens", ILIST), P("context_window", INDEX)],
       ([1, 2, 1, 2], 2), ([1001, 1002, 1001, 1002], 2)),
    fn("batch_tokens_to_sdr",
       [P("batch_tokens", ILISTS), P("vocab_size", INDEX), P("sdr_density", FLOAT), P("seed", INDEX)],
       ([[3, 3, 7], [5]], 16, 0.25, 42), ([[1003, 1003, 1007], [1005]], 1600, 0.25, 1042)),
    fn("apply_homeostatic_scaling",
       [P("weights", WMAPS), P("firing_rates", FLIST), P("target_rate", FLOAT), P("learning_rate", FLOAT)],
       ([{0: 1.0, 1: 2.0}, {3: 0.5}], [0.5, 3.0], 1.0, 0.1),
       ([{1000: 1.0, 1001: 2.0}, {1003: 0.5}], [0.5, 3.0], 1.0, 0.1)),
]

CLASSES = [
    Class(
        "SpikeEngine",
        new([P("decay_rate", FLOAT, 0.9)], (0.5,), (0.5,)),
        [
            method("set_weights", EXCL, [P("weights", WMAPS)],
                   ([{1: 1.5}, {2: 0.5, 4: 0.25}],), ([{1001: 1.5}, {1002: 0.5, 1004: 0.25}],)),
            method("get_weights", SHARED),
            method("reset_potentials", EXCL),
            method("propagate", EXCL, [P("active_spikes", ILIST), P("threshold", FLOAT), P("max_spikes", INDEX)],
                   ([0, 1], 0.5, 2), ([0, 1, 1001], 0.5, 1002)),
            method("apply_stdp", EXCL, [P("pre_spikes", ILIST), P("post_spikes", ILIST), P("lr", FLOAT)],
                   ([0, 1], [2, 5], 0.125), ([0, 1, 1001], [1002, 1005], 0.125)),
            method("normalize_weights", EXCL, [P("max_weight", FLOAT)], (0.5,), (0.5,)),
        ],
        make=_engine,
        exclusive=lambda e: e.reset_potentials(),
        shared=lambda e: e.get_weights(),
        observe=lambda e: (e.get_weights(), sorted(e.propagate([0, 1], 0.3, 100))),
        make_tracked=_tracked_engine,
    ),
    Class(
        "SpikeWTARouter",
        new([P("input_dim", INDEX), P("num_experts", INDEX), P("top_k", INDEX)], (3, 4, 2), (3, 4, 2)),
        [
            method("set_weights", EXCL, [P("weights", WMAPS)],
                   ([{0: 0.5}, {1: 0.75, 3: 0.25}],), ([{0: 0.5}, {1: 0.75, 1003: 0.25}],)),
            method("get_weights", SHARED),
            method("get_thresholds", SHARED),
            method("set_thresholds", EXCL, [P("thresholds", FLIST)],
                   ([0.5, 0.25, 0.0, 1.0],), ([0.5, 0.25, 0.0, 1.0],)),
            method("route", EXCL, [P("input_spikes", ILIST), P("learning", FLAG)],
                   ([0, 1], True), ([0, 1, 1001], True)),
            method("update_weights", EXCL, [P("input_spikes", ILIST), P("winners", ILIST), P("lr", FLOAT)],
                   ([0, 1], [1, 2], 0.5), ([0, 1, 1001], [1, 2, 1002], 0.5)),
            method("decay_weights", EXCL, [P("decay_rate", FLOAT)], (0.5,), (0.5,)),
        ],
        make=_router,
        exclusive=lambda r: r.set_thresholds([9.0, 9.0, 9.0, 9.0]),
        shared=lambda r: r.get_thresholds(),
        observe=lambda r: (r.get_weights(), r.get_thresholds(), r.route([0, 1, 2], False)),
        make_tracked=_tracked_router,
    ),
    Class(
        "LIFNetwork",
        new([P("decay_rate", FLOAT), P("threshold", FLOAT)], (0.5, 1.5), (0.5, 1.5)),
        [
            method("reset", EXCL),
            method("forward", EXCL, [P("input_spikes", ILIST)], ([3, 4, 4],), ([1003, 1004, 1004],),
                   normalize=sorted),
        ],
        make=_lif,
        exclusive=lambda n: n.reset(),
        shared=None,
        observe=lambda n: (sorted(n.forward([3, 5])), sorted(n.forward([5, 11]))),
        make_tracked=lambda: core.LIFNetwork(0.5, 1.5),
    ),
    Class(
        "CausalSynapses",
        new([P("max_delay", INDEX)], (3,), (1003,)),
        [
            method("train_step", EXCL,
                   [P("spike_history", ILISTS), P("next_token", INDEX), P("learning_rate", FLOAT)],
                   ([[1, 2], [3]], 5, 0.5), ([[1001, 1002], [1003]], 1005, 0.5)),
            method("calculate_potentials", SHARED, [P("spike_history", ILISTS)],
                   ([[1], [2]],), ([[1001], [1002]],)),
            method("get_token_fan_in", SHARED),
            method("predict_and_learn", EXCL,
                   [P("spike_history", ILISTS), P("actual_next_spikes", ILIST), P("learning_rate", FLOAT),
                    P("threshold", FLOAT)],
                   ([[1], [2]], [5, 6], 0.5, 0.25), ([[1001], [1002]], [1005, 1006], 0.5, 0.25),
                   normalize=_sorted_missed),
        ],
        make=_causal,
        exclusive=lambda c: c.train_step([[1]], 9, 0.5),
        shared=lambda c: c.get_token_fan_in(),
        # Fan-in totals are summed in hash-map order, so they are compared rounded.
        observe=lambda c: ({k: round(v, 5) for k, v in c.get_token_fan_in().items()},
                           c.calculate_potentials([[1, 2, 3, 11], [1, 2, 3, 11], [1, 2, 3, 11]])),
        make_tracked=_tracked_causal,
    ),
    Class(
        "ScalableSDRMemory",
        new([P("threshold", FLOAT, 0.1)], (0.25,), (0.25,)),
        [
            method("add_memory", EXCL, [P("mem_id", INDEX), P("sdr", ILIST)],
                   (7, [1, 2, 9]), (1007, [1001, 1002, 1009]), reset=lambda m: m.clear()),
            method("search", SHARED, [P("query_sdr", ILIST), P("top_k", INDEX)],
                   ([3, 4, 5, 6], 5), ([1001, 1003, 1005], 1005)),
            method("clear", EXCL),
            method("memory_count", SHARED),
        ],
        make=_memory,
        exclusive=lambda m: m.clear(),
        shared=lambda m: m.memory_count(),
        observe=lambda m: (m.memory_count(), m.search([1, 2, 3, 4, 5, 9, 11], 100)),
        make_tracked=_tracked_memory,
    ),
    Class(
        "RewardModulatedSTDP",
        new([P("input_dim", INDEX), P("trace_decay", FLOAT)], (4, 0.5), (1004, 0.5)),
        [
            method("update_trace", EXCL, [P("pre_spikes", ILIST), P("post_spikes", ILIST)],
                   ([0, 1], [2, 3]), ([0, 1, 1001], [1002, 1003])),
            method("apply_reward", EXCL, [P("reward", FLOAT), P("learning_rate", FLOAT)], (1.0, 0.5), (1.0, 0.5)),
        ],
        make=_stdp,
        exclusive=lambda s: s.update_trace([1], [2]),
        shared=None,  # it has no shared method
        # Nothing of its state is readable; only freedom and usability are checked.
        observe=lambda s: None,
        make_tracked=lambda: core.RewardModulatedSTDP(4, 0.5),
    ),
]

CLASS_BY_NAME = {c.name: c for c in CLASSES}

# Every callable: the functions, then per class its constructor and methods.
ENTRIES = [*FUNCTIONS, *(e for c in CLASSES for e in c.entries)]
ENTRY_BY_NAME = {e.name: e for e in ENTRIES}


def entry(name):
    """The row of "function", "Class.__new__" or "Class.method"."""
    return ENTRY_BY_NAME[name]


def no_arg_methods(cls):
    """The methods of `cls` (a Class) that take no argument, in registration order."""
    return [m for m in cls.methods if not m.params]


# ================================================================ re-entry


def refusal(outer_access, inner_access):
    """The message refusing a call with `inner_access` made while a call
    with `outer_access` holds the same instance, or None if it is allowed."""
    if inner_access == EXCLUSIVE:
        return "Already borrowed"
    if outer_access == EXCLUSIVE:
        return "Already mutably borrowed"
    return None


# (outer method, the parameter whose conversion runs the hook, inner method
# called from the hook on the same instance); the outcome follows from the
# two access kinds by `refusal`.
REENTRY = [
    ("SpikeEngine.propagate", 0, "SpikeEngine.get_weights"),
    ("SpikeEngine.propagate", 0, "SpikeEngine.reset_potentials"),
    ("SpikeEngine.apply_stdp", 0, "SpikeEngine.reset_potentials"),
    ("SpikeEngine.set_weights", 0, "SpikeEngine.normalize_weights"),
    ("SpikeWTARouter.route", 0, "SpikeWTARouter.set_thresholds"),
    ("SpikeWTARouter.route", 0, "SpikeWTARouter.get_thresholds"),
    ("SpikeWTARouter.route", 0, "SpikeWTARouter.get_weights"),
    ("SpikeWTARouter.route", 0, "SpikeWTARouter.route"),
    ("SpikeWTARouter.update_weights", 1, "SpikeWTARouter.get_thresholds"),
    ("SpikeWTARouter.set_weights", 0, "SpikeWTARouter.set_thresholds"),
    ("SpikeWTARouter.set_thresholds", 0, "SpikeWTARouter.get_weights"),
    ("SpikeWTARouter.decay_weights", 0, "SpikeWTARouter.decay_weights"),
    ("LIFNetwork.forward", 0, "LIFNetwork.reset"),
    ("CausalSynapses.train_step", 0, "CausalSynapses.get_token_fan_in"),
    ("CausalSynapses.calculate_potentials", 0, "CausalSynapses.get_token_fan_in"),
    ("CausalSynapses.calculate_potentials", 0, "CausalSynapses.train_step"),
    ("ScalableSDRMemory.add_memory", 0, "ScalableSDRMemory.memory_count"),
    ("ScalableSDRMemory.search", 0, "ScalableSDRMemory.memory_count"),
    ("ScalableSDRMemory.search", 0, "ScalableSDRMemory.clear"),
]
