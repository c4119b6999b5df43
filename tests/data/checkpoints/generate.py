"""Writes the committed checkpoints of this directory and what they must do.

    python tests/data/checkpoints/generate.py

For each class: <class>.ckpt, a small trained instance saved by the first
format version, and <class>.json with the calls to make after loading it,
their results and the state they leave (floats as hex strings). Later
versions must load the files and reproduce the results. The scenarios avoid
the orders the classes leave unspecified (ties between neurons reached
through one weight row, fan-in sums of three or more terms), so the
recorded results are the same in every process. Rewriting the files is for
a new format version only; old ones stay.
"""

from __future__ import annotations

import json
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent))

import orvela_engine as oe  # noqa: E402
from checkpoint_records import jsonable, parse  # noqa: E402
from orvela_engine import orvela_native_core as core  # noqa: E402


def spike_engine():
    e = core.SpikeEngine(0.9)
    e.set_weights([{1: 0.6, 2: 0.3}, {1: 0.5}, {3: 2.0, 5: 1.25}])
    e.propagate([0, 1], 1.0, 10)
    e.apply_stdp([0], [1, 3], 0.1)
    e.propagate([2], 1.5, 10)
    return e, [["propagate", [0, 2], 1.0, 1], ["get_weights"], ["propagate", [], 0.1, 10],
               ["apply_stdp", [2], [5], 0.5], ["normalize_weights", 1.5], ["get_weights"],
               ["propagate", [2, 2], 0.5, 3]]


def router():
    r = core.SpikeWTARouter(4, 3, 2)
    r.route([0], True)
    r.route([0], True)
    r.update_weights([0, 1], [1], 0.5)
    return r, [["route", [0, 1], False], ["route", [1, 2], True], ["get_thresholds"], ["get_weights"],
               ["update_weights", [1], [0, 2], 0.25], ["decay_weights", 0.5], ["get_weights"],
               ["route", [0, 1, 3], True], ["get_thresholds"]]


def lif_network():
    layer = core.LIFNetwork(0.5, 1.5)
    layer.forward([3])
    layer.forward([3, 7, 2**40])
    return layer, [["forward", [3]], ["forward", [7, 7]], ["forward", []], ["forward", [2**40]],
                   ["reset"], ["forward", [1]]]


def causal_synapses():
    c = core.CausalSynapses(2)
    c.train_step([[1], [2]], 5, 0.5)
    c.train_step([[1], [2]], 6, 0.5)
    c.predict_and_learn([[1]], [4, 5, 6, 6], 0.5, 0.5)
    return c, [["calculate_potentials", [[1], [2]]], ["get_token_fan_in"], ["train_step", [[2], [1]], 4, 0.3],
               ["predict_and_learn", [[1], [2]], [5, 9], 0.2, 0.9], ["calculate_potentials", [[2], [1], [7]]]]


def sdr_memory():
    m = core.ScalableSDRMemory(0.1)
    m.add_memory(1, [1, 2, 3, 4])
    m.add_memory(2, [3, 4, 5])
    m.add_memory(3, [])
    m.add_memory(1, [9, 2**63])
    return m, [["search", [3, 4, 5, 6], 5], ["search", [1, 9], 10], ["memory_count"],
               ["add_memory", 4, [3, 4, 5, 6]], ["search", [3, 4, 5, 6], 5], ["clear"], ["memory_count"],
               ["search", [3], 5]]


def reward_stdp():
    r = core.RewardModulatedSTDP(4, 0.5)
    r.update_trace([0], [3])
    r.apply_reward(1.0, 0.2)
    r.update_trace([0, 1], [3, 2])
    return r, [["apply_reward", 2.0, 0.5], ["update_trace", [2], [1]], ["apply_reward", -1.0, 0.5],
               ["update_trace", [], []]]


SCENARIOS = {"SpikeEngine": spike_engine, "SpikeWTARouter": router, "LIFNetwork": lif_network,
             "CausalSynapses": causal_synapses, "ScalableSDRMemory": sdr_memory,
             "RewardModulatedSTDP": reward_stdp}


def final_state(obj) -> object:
    name, state = parse(oe.dumps(obj))
    if name == "SpikeEngine":
        state["potentials"] = sorted(state["potentials"])  # neurons of one row come into being in its hash order
    if name == "CausalSynapses":
        state["tables"] = [sorted(table.items()) for table in state["tables"]]
    return jsonable(state)


def run(obj, calls) -> list:
    return [jsonable(getattr(obj, name)(*args)) for name, *args in calls]


def main() -> None:
    for name, scenario in SCENARIOS.items():
        obj, calls = scenario()
        oe.save(obj, HERE / f"{name}.ckpt")
        restored = oe.load(HERE / f"{name}.ckpt")
        expected = {"calls": calls, "results": run(restored, calls), "state": final_state(restored)}
        (HERE / f"{name}.json").write_text(json.dumps(expected, indent=1) + "\n")


if __name__ == "__main__":
    main()
