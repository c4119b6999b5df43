"""Hostile weights for sparse_propagate_threshold, which reads its weight
rows from Python as the walk goes: rows of every shape whose accessors
raise, rows and lists changed by a key or value while they are read, rows
that call the function again, and a list containing itself. See
hostile_harness.py for how the cases run.
"""

from __future__ import annotations

import copy

from hostile_harness import (
    Fails,
    InternalError,
    Raises,
    Scenario,
    Value,
    child_main,
    group_test,
    scenario_cases,
)
from hostile_objects import (
    HostileDict,
    HostileList,
    HostileTuple,
    Num,
    boom,
    fatal,
    type_error_with_cause,
)

import surface
from orvela_engine import orvela_native_core as core


def _weights():
    """The plain weights of the function's sample call: a dict row and a pair row."""
    return copy.deepcopy(surface.entry("sparse_propagate_threshold").sample[1])


def spt(active, weights, out_size=3, threshold=0.5):
    return lambda: core.sparse_propagate_threshold(active, weights, out_size, threshold)


def _self_clearing_rows():
    weights = []
    weights += [{Num(0, hook=lambda: weights.clear()): 1.0, 1: 1.0}, [1.0, 1.0, 1.0]]
    return weights


def _dense_row_clearing_itself():
    row = []
    row += [Num(1.0, hook=lambda: row.clear()), 1.0, 1.0]
    return [row]


def _dense_row_growing():
    row = []
    row += [Num(1.0, hook=lambda: row.extend([5.0] * 100)), 0.25, 0.25]
    return [row]


def _pair_row_spoiling_itself():
    row = []
    row += [(Num(0, hook=lambda: row.__setitem__(1, 5)), 1.0), (1, 1.0), (2, 1.0)]
    return [row]


def _row_replaced_while_read():
    weights = []
    weights.append({Num(0, hook=lambda: weights.__setitem__(0, [9.0, 9.0, 9.0])): 1.0, 1: 0.25})
    return weights


def _row_dict(mutation):
    d = {}
    key = Num(0, hook=lambda: mutation(d, key))
    d[1] = 0.5
    d[key] = 1.0
    return [d]


def _reentrant_rows():
    weights = [[0.25, 0.25, 0.25]]
    inner = Num(1.0, hook=lambda: core.sparse_propagate_threshold([0, 0], weights, 3, 0.5))
    weights.append([inner])
    return weights


def _recursive_rows():
    weights = []
    weights.append(weights)
    return weights


RAW_WEIGHTS = [
    Scenario("plain rows", spt([0, 1], _weights()), Value([0, 1, 2])),
    Scenario("list subclass whose accessors raise",
             spt([0, 1], HostileList(_weights())), Value([0, 1, 2])),
    Scenario("dict row whose accessors raise", spt([0], [HostileDict({0: 0.5, 2: 0.75})]), Value([0, 2])),
    Scenario("dense row whose accessors raise", spt([0], [HostileList([0.5, 0.25, 0.75])]), Value([0, 2])),
    Scenario("pair row of tuple subclasses whose accessors raise",
             spt([0], [[HostileTuple((1, 0.5)), HostileTuple((2, 0.25))]]), Value([1])),
    *[Scenario(f"{type(w).__name__} as weights", spt([0], w), Raises(TypeError, "weights must be a list"))
      for w in [tuple(_weights()), {0: {0: 1.0}}, None, HostileTuple(([1.0],))]],
    Scenario("weights refused only after out_size is converted",
             lambda: core.sparse_propagate_threshold([0], (), "x", 0.5),
             Raises(TypeError, "argument 'out_size': 'str' object cannot be interpreted as an integer")),
    Scenario("weights refused only after the potential vector is made",
             lambda: core.sparse_propagate_threshold([0], (), 2**62, 0.5), Fails()),
    Scenario("entries that raise are skipped, whatever they raise",
             spt([0], [{0: Num(1, raises=boom), 1: Num(1, raises=fatal), 2: Num(1, raises=KeyboardInterrupt),
                        Num(0, raises=type_error_with_cause): 1.0}]), Value([])),
    Scenario("key hook clears the weights list: the row is finished, later sources are gone",
             spt([0, 1], _self_clearing_rows()), Value([0, 1])),
    Scenario("dense row cleared by its own first item", spt([0], _dense_row_clearing_itself()), Value([0])),
    Scenario("dense row grown by its first item: only the original length is read",
             spt([0], _dense_row_growing(), 200, 0.5), Value([0])),
    Scenario("pair row whose first pair spoils the second", spt([0], _pair_row_spoiling_itself()), Value([0, 2])),
    Scenario("row replaced while it is read: the old row is finished, the new one read next time",
             spt([0, 0], _row_replaced_while_read(), 3, 9.5), Value([0])),
    Scenario("dict row deleting the entry being read", spt([0], _row_dict(lambda d, k: d.pop(k))),
             Raises(InternalError, "dictionary changed size during iteration")),
    Scenario("dict row adding an entry", spt([0], _row_dict(lambda d, k: d.__setitem__(5, 1.0))),
             Raises(InternalError, "dictionary changed size during iteration")),
    Scenario("dict row swapping a key", spt([0], _row_dict(lambda d, k: (d.pop(k), d.__setitem__(5, 1.0)))),
             Raises(InternalError, "dictionary keys changed during iteration")),
    Scenario("dict row replacing the value being read", spt([0], _row_dict(lambda d, k: d.__setitem__(k, 0.0))),
             Value([0, 1])),
    Scenario("row whose item calls the function again", spt([1], _reentrant_rows()), Value([0])),
    Scenario("weights list containing itself", spt([0, 0], _recursive_rows(), 3, -1.0), Value([0, 1, 2])),
    Scenario("pair row with short tuples and a dict", spt([0], [[(1,), (2, 1.0), {0: 1.0}, ()]]), Value([2])),
    Scenario("source index beyond the rows, and 2**64-1", spt([2, 2**64 - 1], _weights()),
             Value([])),
]


GROUPS = {"sparse_propagate_threshold weights": lambda: scenario_cases("weights", RAW_WEIGHTS)}

test_hostile_group = group_test(__file__, GROUPS)

if __name__ == "__main__":
    child_main(GROUPS)
