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


if __name__ == "__main__":
    main()
