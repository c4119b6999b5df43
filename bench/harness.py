"""Interleaved timing of equivalent implementations in one process.

Every benchmark names a baseline ("module") and its peers; each round runs
every candidate once, in turn, so machine noise hits all of them alike. The
report gives ratios of medians, never a bare time as a verdict.
"""

from __future__ import annotations

import os

# numpy's BLAS threads spin between calls and steal the second core from
# whatever runs next; none of the peers here needs them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import gc
import statistics
import time
from typing import Callable

ROUNDS = 7


def compare(title: str, candidates: dict[str, Callable[[], object]],
            baseline: str = "module", rounds: int | None = None,
            targets: dict[str, tuple[str, float]] | None = None) -> dict[str, float]:
    """Time each candidate `rounds` times, interleaved, and print ratios.

    `targets` maps a peer name to ("speedup", minimum) or ("floor", maximum):
    speedup = peer / module, floor ratio = module / floor.
    Returns the median seconds per candidate.
    """
    rounds = rounds or ROUNDS
    samples: dict[str, list[float]] = {name: [] for name in candidates}
    for fn in candidates.values():  # warm-up, also checks that each one runs
        fn()
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(rounds):
            for name, fn in candidates.items():
                start = time.perf_counter()
                fn()
                samples[name].append(time.perf_counter() - start)
    finally:
        if gc_was_enabled:
            gc.enable()
    medians = {name: statistics.median(s) for name, s in samples.items()}
    base = medians[baseline]
    print(f"\n{title}")
    for name, med in medians.items():
        if name == baseline:
            print(f"  {name:<28} 1.00 (baseline)")
            continue
        line = f"  {name:<28} module is {med / base:7.2f}x faster  (module/{name} = {base / med:.3f})"
        if targets and name in targets:
            kind, bound = targets[name]
            if kind == "speedup":
                ok = med / base >= bound
                line += f"   target speedup >= {bound}: {'met' if ok else 'NOT met'}"
            else:
                ok = base / med <= bound
                line += f"   target floor ratio <= {bound}: {'met' if ok else 'NOT met'}"
        print(line)
    return medians
