"""The boundary itself: converting arguments and building results.

Floors are the cheapest builtins that touch the same Python objects:
`array.array('Q', lst)` reads every int of a list, `sum` reads them too.
"""

from __future__ import annotations

import array
import random

import numpy as np

from harness import compare
from orvela_engine import orvela_native_core as core


def zipf_ids(n: int, vocab: int = 32768, seed: int = 1) -> list[int]:
    rng = np.random.default_rng(seed)
    ids = rng.zipf(1.2, size=n) % vocab
    return [int(x) for x in ids]


def main() -> None:
    lst = zipf_ids(100_000)
    # An empty router reads its input spikes and does nothing else with them.
    router = core.SpikeWTARouter(0, 0, 0)
    compare(
        "index list conversion, 100k ints (router.route on an empty router)",
        {
            "module": lambda: router.route(lst, False),
            "array('Q', lst)": lambda: array.array("Q", lst),
            "sum(lst)": lambda: sum(lst),
        },
        targets={"array('Q', lst)": ("floor", 1.3)},
    )

    arr = np.array(lst, dtype=np.int64)
    compare(
        "index list conversion from a numpy int64 array",
        {"module": lambda: router.route(arr, False), "array('Q', lst)": lambda: array.array("Q", lst)},
    )

    a = random.Random(3).sample(range(32768), 656)
    b = random.Random(4).sample(range(32768), 656)
    sa, sb = set(a), set(b)
    compare(
        "calculate_sdr_overlap, two SDRs of 656 positions",
        {
            "module": lambda: core.calculate_sdr_overlap(a, b),
            "python sets": lambda: len(set(a) & set(b)) / max(len(set(a)), len(set(b))),
            "numpy intersect1d": lambda: np.intersect1d(a, b).size / max(len(a), len(b)),
            "floor: array('Q') x2": lambda: (array.array("Q", a), array.array("Q", b)),
        },
        targets={"python sets": ("speedup", 1.0), "floor: array('Q') x2": ("floor", 1.3)},
    )
    del sa, sb

    # Weight tables: 10k rows x 100 synapses, targets in range(10000).
    rng = random.Random(5)
    rows = [{rng.randrange(10_000): rng.random() for _ in range(100)} for _ in range(10_000)]
    engine = core.SpikeEngine()
    engine.set_weights(rows)
    packed = [(array.array("Q", r), array.array("f", r.values())) for r in rows]
    compare(
        "SpikeEngine.get_weights, 10k rows x 100",
        {
            "module": engine.get_weights,
            "floor: dict(zip(ints, floats))": lambda: [dict(zip(k.tolist(), v.tolist())) for k, v in packed],
        },
        targets={"floor: dict(zip(ints, floats))": ("floor", 1.3)},
    )
    compare(
        "SpikeEngine.set_weights, 10k rows x 100",
        {
            "module": lambda: engine.set_weights(rows),
            "floor: array('Q', d), array('f', d.values())":
                lambda: [(array.array("Q", r), array.array("f", r.values())) for r in rows],
        },
        targets={"floor: array('Q', d), array('f', d.values())": ("floor", 1.3)},
    )

    causal = core.CausalSynapses(12)
    history = [[rng.randrange(4096) for _ in range(3)] for _ in range(13)]
    for _ in range(20_000):
        causal.train_step([[rng.randrange(4096)] for _ in range(13)], rng.randrange(4096), 0.5)
    potentials = causal.calculate_potentials(history)
    keys = array.array("Q", potentials)
    values = array.array("f", potentials.values())
    compare(
        f"CausalSynapses.calculate_potentials, 13 x 3 history tokens -> {len(potentials)} potentials",
        {
            "module": lambda: causal.calculate_potentials(history),
            "floor: dict(zip(ints, floats))": lambda: dict(zip(keys.tolist(), values.tolist())),
        },
        targets={"floor: dict(zip(ints, floats))": ("floor", 1.3)},
    )


if __name__ == "__main__":
    main()
