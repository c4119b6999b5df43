"""Compute-bound kernels against their plain-Python and numpy peers.

These calls cost their own work rather than argument conversion, so each row
also prints the kernel's limit: the memory it must touch per call and what
that costs on a machine like this one. Absolute times move with the load of
a shared machine; the ratios (interleaved runs) and the instruction counts of
`bench/callgrind.py` do not.

- SpikeEngine.propagate: 10k rows x 100 synapses (targets below 10k,
  weights U(0, 0.1)), 200 active sources per step, threshold 1.1, max 200,
  decay 0.9. Peers: dict rows with a dict of potentials; numpy ragged rows
  (flat targets and weights with row offsets) + bincount into a dense
  potential vector + a stable argsort of the candidates.
- SpikeEngine.apply_stdp: the same table, 200 pre x 20 post, lr 0.05.

Run: python bench/bench_kernels.py
"""

from __future__ import annotations

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import compare  # noqa: E402

from orvela_engine.orvela_native_core import SpikeEngine  # noqa: E402

ROWS = 10_000
FANOUT = 100
TARGETS = 10_000
ACTIVE = 200
STEPS = 20
THRESHOLD = 1.1
MAX_SPIKES = 200
DECAY = 0.9
POST = 20
LR = 0.05


def engine_rows(rng):
    """Rows of distinct targets below TARGETS, 32-bit weights in U(0, 0.1)."""
    rows = []
    for _ in range(ROWS):
        t = rng.choice(TARGETS, FANOUT, replace=False).tolist()
        w = rng.uniform(0.0, 0.1, FANOUT).astype(np.float32).tolist()
        rows.append(dict(zip(t, w)))
    return rows


class DictEngine:
    """Dict rows and a dict of potentials, as plain Python keeps them."""

    def __init__(self, rows, decay):
        self.rows = [dict(r) for r in rows]
        self.pot = {}
        self.decay = decay

    def propagate(self, active, threshold, max_spikes):
        d = self.decay
        pot = {n: d * p for n, p in self.pot.items()}
        rows, n_rows = self.rows, len(self.rows)
        get = pot.get
        for s in active:
            if s < n_rows:
                for t, w in rows[s].items():
                    pot[t] = get(t, 0.0) + w
        cands = [(n, p) for n, p in pot.items() if p >= threshold]
        cands.sort(key=lambda c: c[1], reverse=True)
        fired = [n for n, _ in cands[:max_spikes]]
        for n in fired:
            pot[n] = 0.0
        self.pot = pot
        return fired

    def apply_stdp(self, pre, post, lr):
        post = set(post)
        d = lr * 0.05
        rows, n_rows = self.rows, len(self.rows)
        for p in pre:
            if p >= n_rows:
                continue
            row = rows[p]
            for t, w in list(row.items()):
                if t in post:
                    row[t] = min(w + lr, 3.0)
                else:
                    w = max(w - d, 0.0)
                    if w < 0.01:
                        del row[t]
                    else:
                        row[t] = w
            for t in post:
                if t not in row:
                    row[t] = 0.2


class RaggedEngine:
    """numpy: ragged rows (flat arrays + offsets), bincount, stable argsort."""

    def __init__(self, rows, decay):
        lengths = np.fromiter((len(r) for r in rows), dtype=np.int64, count=len(rows))
        self.offsets = np.concatenate(([0], np.cumsum(lengths)))
        self.targets = np.fromiter((t for r in rows for t in r), dtype=np.int64)
        self.weights = np.fromiter((w for r in rows for w in r.values()), dtype=np.float32)
        self.pot = np.zeros(TARGETS, dtype=np.float32)
        self.decay = np.float32(decay)

    def propagate(self, active, threshold, max_spikes):
        pot = self.pot
        pot *= self.decay
        starts, ends = self.offsets[active], self.offsets[active + 1]
        lengths = ends - starts
        # Positions of every synapse of the active rows, row after row.
        idx = np.repeat(starts - np.cumsum(lengths) + lengths, lengths) + np.arange(lengths.sum())
        pot += np.bincount(self.targets[idx], self.weights[idx], minlength=TARGETS).astype(np.float32)
        cand = np.flatnonzero(pot >= np.float32(threshold))
        fired = cand[np.argsort(-pot[cand], kind="stable")[:max_spikes]]
        pot[fired] = 0.0
        return fired


def limit_line(text: str) -> None:
    print(f"  {'limit':<28} {text}")


def propagate_loop(engine, steps):
    def run():
        for active in steps:
            engine.propagate(active, THRESHOLD, MAX_SPIKES)
    return run


def main() -> None:
    rng = np.random.default_rng(17)
    rows = engine_rows(rng)
    steps = [rng.choice(ROWS, ACTIVE, replace=False).tolist() for _ in range(STEPS)]
    step_arrays = [np.asarray(s, dtype=np.int64) for s in steps]

    module = SpikeEngine(DECAY)
    module.set_weights(rows)
    dicts = DictEngine(rows, DECAY)
    ragged = RaggedEngine(rows, DECAY)
    for engine, s in ((module, steps), (dicts, steps), (ragged, step_arrays)):
        propagate_loop(engine, s * 3)()  # settle: every target holds a potential
    compare(f"SpikeEngine.propagate: {ROWS} rows x {FANOUT}, {ACTIVE} active, "
            f"threshold {THRESHOLD}, max {MAX_SPIKES}, {STEPS} steps", {
                "module": propagate_loop(module, steps),
                "dicts": propagate_loop(dicts, steps),
                "numpy ragged": propagate_loop(ragged, step_arrays),
            }, targets={"dicts": ("speedup", 40.0), "numpy ragged": ("speedup", 5.0)})
    adds = ACTIVE * FANOUT
    limit_line(f"{adds} scattered adds into {TARGETS * 4 // 1024} KiB of potentials (cache-resident) "
               f"+ {adds * 8 // 1024} KiB of rows streamed + 2 passes over the potentials, "
               f"about 1 ns per add: ~{adds / 1000 + 5:.0f} us per step")

    # apply_stdp, 200 pre x 20 post: fresh tables every round (learning
    # changes them), copied outside the timed region is not possible for
    # the module, so every candidate runs a fixed sequence of steps on its
    # own state, which keeps the rows' sizes alike.
    posts = [rng.choice(TARGETS, POST, replace=False).tolist() for _ in range(STEPS)]
    module_stdp = SpikeEngine(DECAY)
    module_stdp.set_weights(rows)
    dicts_stdp = DictEngine(rows, DECAY)

    def stdp_loop(engine):
        def run():
            for pre, post in zip(steps, posts):
                engine.apply_stdp(pre, post, LR)
        return run

    compare(f"SpikeEngine.apply_stdp: {ACTIVE} pre x {POST} post, lr {LR}, {STEPS} steps", {
        "module": stdp_loop(module_stdp),
        "dicts": stdp_loop(dicts_stdp),
    }, targets={"dicts": ("speedup", 25.0)})
    limit_line(f"{ACTIVE} rows of ~{FANOUT} synapses read and rewritten ({ACTIVE * FANOUT * 16 // 1024} KiB), "
               f"{ACTIVE * POST} set tests: ~{ACTIVE * FANOUT * 1.5 / 1000:.0f} us per step")


if __name__ == "__main__":
    main()
