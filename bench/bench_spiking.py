"""Spiking kernels against plain-Python and numpy code doing the same work.

- SpikeEngine: propagate + apply_stdp per step on 10k rows of 100 synapses
  (10k targets), 2% of the sources active. The numpy engine keeps a dense
  float32 matrix (0.0 = no synapse), as a numpy user would for 10k neurons.
- sparse_propagate_threshold: 10k Python rows of each shape (dicts and pair
  lists of 100 synapses over 10k targets, dense lists of 1,000 weights),
  2% of the sources active. The floor walks the same active rows with the
  cheapest C builtins (sum over their keys and values).
- apply_homeostatic_scaling: 10k dicts of 100 weights. The floor rebuilds
  every dict with dict(zip(...)), which any dict-in/dict-out call must match.
- LIFNetwork(0.9, 1.0).forward: 2% of 100k neurons active per step.

Only ratios are printed. Run: python bench/bench_spiking.py
"""

from __future__ import annotations

import array
import itertools
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import compare  # noqa: E402

from orvela_engine.orvela_native_core import (  # noqa: E402
    LIFNetwork,
    SpikeEngine,
    apply_homeostatic_scaling,
    sparse_propagate_threshold,
)

ROWS = 10_000
FANOUT = 100
TARGETS = 10_000
ACTIVE = 0.02
STEPS = 10
DENSE_WIDTH = 1_000
LIF_NEURONS = 100_000

# Kernel-bound calls must beat plain Python and numpy clearly; calls bound by
# reading and building Python objects are held to the floor instead.
SPEEDUPS = {"python": ("speedup", 20.0), "numpy": ("speedup", 3.0)}
CONVERSION_BOUND = {"python": ("speedup", 1.0), "numpy": ("speedup", 1.0), "floor": ("floor", 1.3)}


def random_rows(rng, rows=ROWS, fanout=FANOUT, targets=TARGETS):
    """Rows of distinct targets with 32-bit-exact weights in [0.05, 1.0)."""
    out = []
    for _ in range(rows):
        t = rng.choice(targets, fanout, replace=False).tolist()
        w = rng.uniform(0.05, 1.0, fanout).astype(np.float32).tolist()
        out.append(dict(zip(t, w)))
    return out


def active_steps(rng, steps=STEPS, rows=ROWS):
    k = max(1, round(rows * ACTIVE))
    return [rng.choice(rows, k, replace=False).tolist() for _ in range(steps)]


# --- SpikeEngine ---------------------------------------------------------------

class PythonEngine:
    """Dict rows and a dict of potentials."""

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
        cands.sort(key=lambda c: c[1], reverse=True)  # stable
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


class NumpyEngine:
    """A dense float32 synapse matrix and a dense potential vector."""

    def __init__(self, rows, decay):
        self.w = np.zeros((len(rows), TARGETS), dtype=np.float32)
        for i, r in enumerate(rows):
            self.w[i, list(r.keys())] = list(r.values())
        self.pot = np.zeros(TARGETS, dtype=np.float32)
        self.decay = np.float32(decay)

    def propagate(self, active, threshold, max_spikes):
        pot = self.pot
        pot *= self.decay
        pot += self.w[active].sum(axis=0)
        cand = np.flatnonzero(pot >= np.float32(threshold))
        fired = cand[np.argsort(-pot[cand], kind="stable")[:max_spikes]]
        pot[fired] = 0.0
        return fired

    def apply_stdp(self, pre, post, lr):
        lr = np.float32(lr)
        rows = self.w[pre]
        exists = rows != 0.0
        in_post = np.zeros(TARGETS, dtype=bool)
        in_post[post] = True
        up = np.minimum(rows + lr, np.float32(3.0))
        down = np.maximum(rows - lr * np.float32(0.05), np.float32(0.0))
        down[down < np.float32(0.01)] = 0.0
        self.w[pre] = np.where(in_post, np.where(exists, up, np.float32(0.2)),
                               np.where(exists, down, np.float32(0.0)))


def engine_loop(engine, steps, as_array=False):
    def run():
        for active in steps:
            fired = engine.propagate(active, 1.5, 100)
            engine.apply_stdp(active, fired, 0.01)
    if as_array:
        steps = [np.asarray(a, dtype=np.intp) for a in steps]
    return run


# --- sparse_propagate_threshold ------------------------------------------------------

def python_sparse(active, weights, out_size, threshold):
    pot = [0.0] * out_size
    n = len(weights)
    for s in active:
        if s >= n:
            continue
        row = weights[s]
        if isinstance(row, dict):
            items = row.items()
        elif isinstance(row, list) and row:
            items = ((it[0], it[1]) for it in row) if isinstance(row[0], tuple) else enumerate(row)
        else:
            continue
        for t, w in items:
            if t < out_size:
                pot[t] += w
    return [j for j in range(out_size) if pot[j] >= threshold]


def numpy_sparse(shape):
    """What a numpy user writes for one known row shape."""
    if shape == "dense":
        def run(active, weights, out_size, threshold):
            pot = np.asarray([weights[s] for s in active], dtype=np.float32).sum(axis=0)
            return np.flatnonzero(pot[:out_size] >= np.float32(threshold)).tolist()
        return run

    def run(active, weights, out_size, threshold):
        if shape == "dict":
            t = np.fromiter(itertools.chain.from_iterable(weights[s].keys() for s in active),
                            dtype=np.int64)
            w = np.fromiter(itertools.chain.from_iterable(weights[s].values() for s in active),
                            dtype=np.float32)
        else:
            pairs = np.asarray(list(itertools.chain.from_iterable(weights[s] for s in active)))
            t, w = pairs[:, 0].astype(np.int64), pairs[:, 1].astype(np.float32)
        keep = t < out_size
        pot = np.zeros(out_size, dtype=np.float32)
        np.add.at(pot, t[keep], w[keep])
        return np.flatnonzero(pot >= np.float32(threshold)).tolist()
    return run


def floor_sparse(shape):
    """The same rows touched by C builtins alone."""
    def run(active, weights, out_size, threshold):
        total = 0.0
        for s in active:
            row = weights[s]
            if shape == "dict":
                total += sum(row) + sum(row.values())
            elif shape == "pairs":
                total += sum(map(sum, row))
            else:
                total += sum(row)
        return total
    return run


def sparse_loop(fn, steps, weights, out_size):
    def run():
        for active in steps:
            fn(active, weights, out_size, 1.0)
    return run


# --- homeostatic scaling -----------------------------------------------------

def python_scaling(weights, rates, target, lr):
    out = []
    for i, row in enumerate(weights):
        if i < len(rates) and row:
            f = lr * (target - rates[i]) + 1.0
            out.append({k: min(max(f * w, 0.0), 5.0) for k, w in row.items()})
        else:
            out.append(dict(row))
    return out


def numpy_scaling(weights, rates, target, lr):
    factors = (np.float32(lr) * (np.float32(target) - np.asarray(rates, dtype=np.float32))
               + np.float32(1.0))
    out = []
    for row, f in zip(weights, factors):
        w = np.fromiter(row.values(), dtype=np.float32, count=len(row))
        out.append(dict(zip(row.keys(), np.clip(w * f, 0.0, 5.0).tolist())))
    return out


def floor_scaling(weights, rates, target, lr):
    # New dicts holding new float objects (the result's values are new), the
    # keys reused: the least any implementation must build.
    return [dict(zip(row, array.array("f", row.values()).tolist())) for row in weights]


# --- LIF layer ----------------------------------------------------------------

class PythonLIF:
    def __init__(self, decay, threshold):
        self.pot, self.decay, self.threshold = {}, decay, threshold

    def forward(self, spikes):
        d, th = self.decay, self.threshold
        pot = {n: d * p for n, p in self.pot.items()}
        for i in spikes:
            pot[i] = pot.get(i, 0.0) + 1.0
        fired = [n for n, p in pot.items() if p >= th]
        for n in fired:
            pot[n] = 0.0
        self.pot = pot
        return fired


class NumpyLIF:
    def __init__(self, decay, threshold):
        self.pot = np.zeros(LIF_NEURONS, dtype=np.float32)
        self.decay, self.threshold = np.float32(decay), np.float32(threshold)

    def forward(self, spikes):
        pot = self.pot
        pot *= self.decay
        np.add.at(pot, spikes, np.float32(1.0))
        fired = np.flatnonzero(pot >= self.threshold)
        pot[fired] = 0.0
        return fired


def lif_loop(layer, steps):
    def run():
        for spikes in steps:
            layer.forward(spikes)
    return run


def main() -> None:
    rng = np.random.default_rng(7)
    rows = random_rows(rng)
    steps = active_steps(rng)
    print(f"{ROWS} rows x {FANOUT} synapses over {TARGETS} targets, "
          f"{len(steps[0])} active sources per step, {STEPS} steps per run")

    module = SpikeEngine(0.9)
    module.set_weights(rows)
    compare("SpikeEngine: propagate + apply_stdp per step", {
        "module": engine_loop(module, steps),
        "python": engine_loop(PythonEngine(rows, 0.9), steps),
        "numpy": engine_loop(NumpyEngine(rows, 0.9), steps, as_array=True),
    }, targets=SPEEDUPS)

    pair_rows = [list(r.items()) for r in rows]
    pool = rng.uniform(0.0, 0.05, DENSE_WIDTH).astype(np.float32).tolist()
    dense_rows = [[pool[j] for j in rng.permutation(DENSE_WIDTH)] for _ in range(ROWS)]
    for shape, weights, out_size in [("dict", rows, TARGETS), ("pairs", pair_rows, TARGETS),
                                     ("dense", dense_rows, DENSE_WIDTH)]:
        compare(f"sparse_propagate_threshold, {shape} rows", {
            "module": sparse_loop(sparse_propagate_threshold, steps, weights, out_size),
            "python": sparse_loop(python_sparse, steps, weights, out_size),
            "numpy": sparse_loop(numpy_sparse(shape), steps, weights, out_size),
            "floor": sparse_loop(floor_sparse(shape), steps, weights, out_size),
        }, targets=CONVERSION_BOUND)

    rates = rng.uniform(0.0, 2.0, ROWS).tolist()
    compare("apply_homeostatic_scaling, all rows", {
        "module": lambda: apply_homeostatic_scaling(rows, rates, 1.0, 0.1),
        "python": lambda: python_scaling(rows, rates, 1.0, 0.1),
        "numpy": lambda: numpy_scaling(rows, rates, 1.0, 0.1),
        "floor": lambda: floor_scaling(rows, rates, 1.0, 0.1),
    }, targets=CONVERSION_BOUND)

    per_step = round(LIF_NEURONS * ACTIVE)
    lif_steps = [rng.choice(LIF_NEURONS, per_step, replace=False).tolist() for _ in range(50)]
    lif_arrays = [np.asarray(s, dtype=np.intp) for s in lif_steps]
    module_lif, module_lif_arrays, python_lif, numpy_lif, numpy_lif_lists = (
        LIFNetwork(0.9, 1.0), LIFNetwork(0.9, 1.0), PythonLIF(0.9, 1.0), NumpyLIF(0.9, 1.0),
        NumpyLIF(0.9, 1.0))
    runs = [(module_lif, lif_steps), (module_lif_arrays, lif_arrays), (python_lif, lif_steps),
            (numpy_lif, lif_arrays), (numpy_lif_lists, lif_steps)]
    for layer, s in runs:
        lif_loop(layer, s * 20)()  # reach the steady state: most neurons stored
    # Spikes arrive as lists from the layer before; numpy is also given them
    # as ready-made arrays, its best case.
    compare(f"LIFNetwork.forward, {per_step} of {LIF_NEURONS} neurons per step, 50 steps", {
        "module": lif_loop(module_lif, lif_steps),
        "python": lif_loop(python_lif, lif_steps),
        "numpy (list spikes)": lif_loop(numpy_lif_lists, lif_steps),
        "numpy (array spikes)": lif_loop(numpy_lif, lif_arrays),
        "module (array spikes)": lif_loop(module_lif_arrays, lif_arrays),
    }, targets={"python": ("speedup", 20.0), "numpy (list spikes)": ("speedup", 3.0)})


if __name__ == "__main__":
    main()
