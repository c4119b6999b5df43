"""SpikeWTARouter against plain-Python and numpy routers doing the same work.

A training loop routes every token and then applies the Hebbian update to the
winners: 1024 input lines, 64 experts, top_k 2, about 2% of the lines active
per token. The numpy router keeps a dense float32 matrix and a threshold array
and ranks with a stable argsort, as a numpy user would write it; the Python
router keeps one dict per line.

Run: python bench/bench_routing.py
"""

from __future__ import annotations

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import compare  # noqa: E402

from orvela_engine.orvela_native_core import SpikeWTARouter  # noqa: E402

INPUT_DIM = 1024
NUM_EXPERTS = 64
TOP_K = 2
ACTIVE = 0.02
TOKENS = 200
LR = 0.05
LINE_FANOUT = 8  # initial experts per line


def make_workload(seed: int = 1):
    rng = np.random.default_rng(seed)
    weights = []
    for _ in range(INPUT_DIM):
        experts = rng.choice(NUM_EXPERTS, LINE_FANOUT, replace=False)
        values = rng.uniform(0.05, 1.0, LINE_FANOUT).astype(np.float32)
        weights.append({int(e): float(v) for e, v in zip(experts, values)})
    per_token = max(1, round(INPUT_DIM * ACTIVE))
    tokens = [sorted(int(i) for i in rng.choice(INPUT_DIM, per_token, replace=False))
              for _ in range(TOKENS)]
    return weights, tokens


class PythonRouter:
    """One dict per input line, a list of thresholds."""

    def __init__(self, weights):
        self.weights = [dict(line) for line in weights]
        self.thresholds = [0.0] * NUM_EXPERTS

    def route(self, spikes, learning):
        scores = [0.0] * NUM_EXPERTS
        for i in spikes:
            if i < len(self.weights):
                for e, w in self.weights[i].items():
                    if e < NUM_EXPERTS:
                        scores[e] = w + scores[e]
        th = self.thresholds
        adjusted = [scores[j] - th[j] for j in range(NUM_EXPERTS)]
        winners = sorted(range(NUM_EXPERTS), key=adjusted.__getitem__, reverse=True)[:TOP_K]
        if learning:
            self.thresholds = th = [t * 0.95 for t in th]
            for w in winners:
                th[w] += 2.0
        return winners

    def update_weights(self, spikes, winners, lr):
        winners = set(winners)
        d = lr * 0.1
        for i in spikes:
            if i >= len(self.weights):
                continue
            line = self.weights[i]
            for e, w in list(line.items()):
                if e in winners:
                    line[e] = min(lr + w, 3.0)
                else:
                    w = max(w - d, 0.0)
                    if w < 0.05:
                        del line[e]
                    else:
                        line[e] = w
            for e in winners:
                if e not in line:
                    line[e] = 0.1


class NumpyRouter:
    """A dense float32 weight matrix (0.0 = no weight) and a threshold array."""

    def __init__(self, weights):
        self.weights = np.zeros((INPUT_DIM, NUM_EXPERTS), dtype=np.float32)
        for i, line in enumerate(weights):
            for e, w in line.items():
                self.weights[i, e] = w
        self.thresholds = np.zeros(NUM_EXPERTS, dtype=np.float32)

    def route(self, spikes, learning):
        adjusted = self.weights[spikes].sum(axis=0) - self.thresholds
        winners = np.argsort(-adjusted, kind="stable")[:TOP_K]
        if learning:
            self.thresholds *= np.float32(0.95)
            self.thresholds[winners] += np.float32(2.0)
        return winners

    def update_weights(self, spikes, winners, lr):
        lr = np.float32(lr)
        rows = self.weights[spikes]
        new = np.maximum(rows - lr * np.float32(0.1), np.float32(0.0))
        new[new < np.float32(0.05)] = 0.0
        won = rows[:, winners]
        new[:, winners] = np.where(won != 0.0, np.minimum(won + lr, np.float32(3.0)),
                                   np.float32(0.1))
        self.weights[spikes] = new


def train_loop(router, tokens):
    def run():
        for spikes in tokens:
            router.update_weights(spikes, router.route(spikes, True), LR)
    return run


def infer_loop(router, tokens):
    def run():
        for spikes in tokens:
            router.route(spikes, False)
    return run


def decay_loop(router_decay):
    def run():
        for _ in range(20):
            router_decay(1.0)  # prunes nothing, so the state stays the same
    return run


def agreement(weights, tokens) -> float:
    """Share of tokens on which the module and numpy routers pick the same winners."""
    module, numpy_router = SpikeWTARouter(INPUT_DIM, NUM_EXPERTS, TOP_K), NumpyRouter(weights)
    module.set_weights(weights)
    same = 0
    for spikes in tokens:
        a = module.route(spikes, True)
        b = numpy_router.route(np.asarray(spikes), True).tolist()
        same += a == b
        module.update_weights(spikes, a, LR)
        numpy_router.update_weights(np.asarray(spikes), np.asarray(a), LR)
    return same / len(tokens)


def main() -> None:
    weights, tokens = make_workload()
    array_tokens = [np.asarray(t, dtype=np.intp) for t in tokens]
    print(f"{INPUT_DIM} lines x {NUM_EXPERTS} experts, top_k {TOP_K}, "
          f"{len(tokens[0])} active lines per token, {TOKENS} tokens per run")
    print(f"module and numpy pick the same winners on {agreement(weights, tokens):.0%} of tokens")

    module = SpikeWTARouter(INPUT_DIM, NUM_EXPERTS, TOP_K)
    module.set_weights(weights)
    python_router, numpy_router = PythonRouter(weights), NumpyRouter(weights)
    compare("route + update_weights per token (training)", {
        "module": train_loop(module, tokens),
        "python": train_loop(python_router, tokens),
        "numpy": train_loop(numpy_router, array_tokens),
    }, targets={"python": ("speedup", 10.0), "numpy": ("speedup", 10.0)})

    targets = {"python": ("speedup", 5.0), "numpy": ("speedup", 2.0)}

    compare("route per token (inference)", {
        "module": infer_loop(module, tokens),
        "python": infer_loop(python_router, tokens),
        "numpy": infer_loop(numpy_router, array_tokens),
    }, targets=targets)

    def numpy_decay(rate):
        w = numpy_router.weights
        w *= np.float32(rate)
        w[w < np.float32(0.05)] = 0.0

    def python_decay(rate):
        for line in python_router.weights:
            for e, w in list(line.items()):
                w = rate * w
                if w < 0.05:
                    del line[e]
                else:
                    line[e] = w

    compare("decay_weights over every line", {
        "module": decay_loop(module.decay_weights),
        "python": decay_loop(python_decay),
        "numpy": decay_loop(numpy_decay),
    }, targets=targets)


if __name__ == "__main__":
    main()
