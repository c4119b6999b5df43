"""Synaptic learning against plain-Python and numpy equivalents doing the same work.

- build_direct_synapses on a Zipf corpus (1M tokens, vocabulary 32768, window 8)
  against a dict-of-Counter builder, a numpy builder (np.unique over packed
  pairs per delay) and a floor that only builds the same nested dicts from
  prepared int lists and float32 arrays; then the peak memory of one call,
  measured in a subprocess.
- CausalSynapses.train_step and predict_and_learn over 50k steps of a 12-delay
  spike history against a dict implementation of the same rule.
- RewardModulatedSTDP update_trace + apply_reward steps against a dict
  implementation.

Run: python bench/bench_synapses.py
"""

from __future__ import annotations

import math
import os
import subprocess
import sys
import textwrap
from array import array
from collections import Counter

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import compare  # noqa: E402

from orvela_engine import orvela_native_core as core  # noqa: E402

CORPUS = 1_000_000
VOCAB = 32768
WINDOW = 8

STEPS = 50_000
DELAYS = 12
STEP_VOCAB = 4096
SPIKES_PER_STEP = 2

STDP_INPUTS = 1024
STDP_STEPS = 20_000
STDP_PRE = 20
STDP_POST = 8


def zipf_tokens(n: int, vocab: int, seed: int) -> np.ndarray:
    """Token ids with Zipf frequencies (rank r drawn with weight 1 / r)."""
    rng = np.random.default_rng(seed)
    p = 1.0 / np.arange(1, vocab + 1)
    return rng.choice(vocab, size=n, p=p / p.sum()).astype(np.uint64)


# --- build_direct_synapses -------------------------------------------------

def python_direct(tokens: list[int], window: int) -> dict:
    occurrences = Counter(tokens)
    result = {}
    for d in range(1, min(window, len(tokens) - 1) + 1):
        table: dict[int, dict[int, float]] = {}
        for (pre, post), c in Counter(zip(tokens, tokens[d:])).items():
            posts = table.get(pre)
            if posts is None:
                posts = table[pre] = {}
            posts[post] = c / math.sqrt(occurrences[pre] * occurrences[post])
        result[d] = table
    return result


def numpy_direct_tables(tokens: np.ndarray, window: int):
    """Per delay: sorted unique (pre, post) pairs, group bounds and float32 weights."""
    uniq_tokens, ids, counts = np.unique(tokens, return_inverse=True, return_counts=True)
    ids = ids.astype(np.uint64)
    vocab = np.uint64(len(uniq_tokens))
    occurrences = counts.astype(np.float64)
    tables = []
    for d in range(1, min(window, len(tokens) - 1) + 1):
        keys, pair_counts = np.unique(ids[:-d] * vocab + ids[d:], return_counts=True)
        pre, post = keys // vocab, keys % vocab
        weights = (pair_counts / np.sqrt(occurrences[pre] * occurrences[post])).astype(np.float32)
        starts = np.flatnonzero(np.r_[True, pre[1:] != pre[:-1]])
        tables.append((d, uniq_tokens[pre[starts]], starts, uniq_tokens[post], weights))
    return tables


def numpy_direct(tokens: np.ndarray, window: int) -> dict:
    result = {}
    for d, pres, starts, posts, weights in numpy_direct_tables(tokens, window):
        pres, bounds = pres.tolist(), starts.tolist() + [len(posts)]
        posts, weights = posts.tolist(), weights.tolist()
        result[d] = {
            pre: dict(zip(posts[bounds[k]:bounds[k + 1]], weights[bounds[k]:bounds[k + 1]]))
            for k, pre in enumerate(pres)
        }
    return result


def prepared_groups(tokens: np.ndarray, window: int):
    """The result as (pre, posts, weights) groups per delay, for the floor:
    posts a list of ready ints, weights an array('f') of the float32 values."""
    prepared = []
    for d, pres, starts, posts, weights in numpy_direct_tables(tokens, window):
        bounds = starts.tolist() + [len(posts)]
        posts = posts.tolist()
        groups = [(pre, posts[bounds[k]:bounds[k + 1]], array("f", weights[bounds[k]:bounds[k + 1]].tobytes()))
                  for k, pre in enumerate(pres.tolist())]
        prepared.append((d, groups))
    return prepared


def floor_direct(prepared) -> dict:
    # The weights are created here, as the cheapest builtin makes floats from
    # 32-bit values (array.tolist()): the module has to create them too, so a
    # floor holding ready-made float objects would not be a floor. (The module
    # lets equal weights share one float, which no builtin does, and can come
    # in under this floor.)
    return {d: {pre: dict(zip(posts, weights.tolist())) for pre, posts, weights in groups}
            for d, groups in prepared}


# Runs one call in a fresh interpreter; the high-water mark of its resident
# memory is reset just before the call, so the peak is the call's own.
MEMORY_PROBE = textwrap.dedent("""
    import ctypes, sys
    sys.path.insert(0, {bench_dir!r})
    from bench_synapses import zipf_tokens, numpy_direct, python_direct
    from orvela_engine import orvela_native_core as core
    tokens = zipf_tokens({n}, {vocab}, 1){convert}
    def status_kib(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kib("VmRSS")
    result = {fn}(tokens, {window})
    ctypes.CDLL("libc.so.6").malloc_trim(0)  # give freed working memory back first
    print(status_kib("VmHWM") - before, status_kib("VmRSS") - before)
""")


def call_memory(fn: str, convert: str) -> tuple[int, int]:
    """(peak, retained) KiB growth of one call in a fresh interpreter."""
    code = MEMORY_PROBE.format(bench_dir=os.path.dirname(os.path.abspath(__file__)), n=CORPUS,
                               vocab=VOCAB, window=WINDOW, fn=fn, convert=convert)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    peak, retained = out.stdout.split()
    return int(peak), int(retained)


def bench_direct() -> None:
    tokens_array = zipf_tokens(CORPUS, VOCAB, 1)
    tokens = tokens_array.tolist()
    prepared = prepared_groups(tokens_array, WINDOW)
    triples = sum(len(posts) for _, groups in prepared for _, posts, _ in groups)
    compare(
        f"build_direct_synapses: {CORPUS} Zipf tokens, vocabulary {VOCAB}, window {WINDOW} "
        f"({triples} synapses)",
        {
            "module": lambda: core.build_direct_synapses(tokens, WINDOW),
            "python": lambda: python_direct(tokens, WINDOW),
            "numpy": lambda: numpy_direct(tokens_array, WINDOW),
            "floor (dicts, new floats)": lambda: floor_direct(prepared),
        },
        rounds=3,
        targets={"python": ("speedup", 5.0), "numpy": ("speedup", 2.5),
                 "floor (dicts, new floats)": ("floor", 1.3)},
    )
    print("  memory of one call, in a fresh process (the peak includes the returned dicts):")
    for name, fn, convert in (("module", "core.build_direct_synapses", ".tolist()"),
                              ("python", "python_direct", ".tolist()"),
                              ("numpy", "numpy_direct", "")):
        peak, retained = call_memory(fn, convert)
        print(f"    {name:<8} peak +{peak / 1024:6.1f} MiB, returned dicts {retained / 1024:6.1f} MiB, "
              f"counting and conversion beyond them {max(peak - retained, 0) / 1024:6.1f} MiB")


# --- CausalSynapses ----------------------------------------------------------

def scale(d: int) -> float:
    return d * -0.08 + 1.0


class PythonCausal:
    """The same rule over dicts of dicts, in Python floats."""

    def __init__(self, max_delay: int) -> None:
        self.tables: list[dict[int, dict[int, float]]] = [{} for _ in range(max_delay + 1)]

    def train_step(self, history, next_token, lr):
        for d, (spikes, table) in enumerate(zip(history, self.tables)):
            eff = lr * scale(d)
            if eff <= 0.0:
                continue
            keep = eff * -0.01 + 1.0
            for pre in spikes:
                posts = table.get(pre)
                if posts is None:
                    posts = table[pre] = {}
                for post in posts:
                    if post != next_token:
                        posts[post] *= keep
                w = posts.get(next_token, 0.0)
                posts[next_token] = w + eff * (1.0 - w)

    def calculate_potentials(self, history):
        potentials: dict[int, float] = {}
        for d, (spikes, table) in enumerate(zip(history, self.tables)):
            if not spikes or not table:
                continue
            f = max(scale(d), 0.1)
            for pre in spikes:
                posts = table.get(pre)
                if posts:
                    for post, w in posts.items():
                        potentials[post] = potentials.get(post, 0.0) + f * w
        return potentials

    def learn_missed(self, history, missed, lr):
        if not missed:
            return
        for d, (spikes, table) in enumerate(zip(history, self.tables)):
            eff = lr * scale(d)
            if eff <= 0.0:
                continue
            for pre in spikes:
                posts = table.setdefault(pre, {})
                for m in missed:
                    w = posts.get(m, 0.0)
                    posts[m] = w + eff * (1.0 - w)

    def predict_and_learn(self, history, actual, lr, threshold):
        potentials = self.calculate_potentials(history)
        actual = set(actual)
        missed = [t for t in actual if not potentials.get(t, -math.inf) >= threshold]
        rate = len(missed) / len(actual) if actual else 0.0
        self.learn_missed(history, missed, lr)
        return missed, rate


class PythonCausalActualOnly(PythonCausal):
    """predict_and_learn summing only the actual tokens' potentials, as the module does."""

    def predict_and_learn(self, history, actual, lr, threshold):
        potentials = dict.fromkeys(set(actual), None)
        for d, (spikes, table) in enumerate(zip(history, self.tables)):
            if not spikes or not table:
                continue
            f = max(scale(d), 0.1)
            for pre in spikes:
                posts = table.get(pre)
                if posts:
                    for token, p in potentials.items():
                        w = posts.get(token)
                        if w is not None:
                            potentials[token] = (p or 0.0) + f * w
        missed = [t for t, p in potentials.items() if not (p is not None and p >= threshold)]
        rate = len(missed) / len(potentials) if potentials else 0.0
        self.learn_missed(history, missed, lr)
        return missed, rate


def histories():
    """(history, next spikes) per step: each step spikes a few Zipf tokens."""
    stream = zipf_tokens((STEPS + DELAYS) * SPIKES_PER_STEP, STEP_VOCAB, 2).tolist()
    spikes = [stream[i:i + SPIKES_PER_STEP] for i in range(0, len(stream), SPIKES_PER_STEP)]
    return [(spikes[t - DELAYS:t][::-1], spikes[t]) for t in range(DELAYS, DELAYS + STEPS)]


def run_train(make, steps):
    syn = make(DELAYS - 1)
    for history, nxt in steps:
        syn.train_step(history, nxt[0], 0.5)
    return syn


def run_predict(make, steps):
    syn = make(DELAYS - 1)
    for history, nxt in steps:
        syn.predict_and_learn(history, nxt, 0.5, 0.5)
    return syn


def bench_causal() -> None:
    steps = histories()
    compare(
        f"CausalSynapses.train_step: {STEPS} steps, {DELAYS}-delay history, "
        f"{SPIKES_PER_STEP} spikes per step, vocabulary {STEP_VOCAB}",
        {
            "module": lambda: run_train(core.CausalSynapses, steps),
            "python": lambda: run_train(PythonCausal, steps),
        },
        rounds=3,
        targets={"python": ("speedup", 10.0)},
    )
    compare(
        f"CausalSynapses.predict_and_learn: the same {STEPS} steps, threshold 0.5",
        {
            "module": lambda: run_predict(core.CausalSynapses, steps),
            "python": lambda: run_predict(PythonCausal, steps),
            "python (actual tokens only)": lambda: run_predict(PythonCausalActualOnly, steps),
        },
        rounds=1,
        targets={"python": ("speedup", 10.0), "python (actual tokens only)": ("speedup", 10.0)},
    )


# --- RewardModulatedSTDP -------------------------------------------------------

class PythonRewardSTDP:
    def __init__(self, input_dim: int, trace_decay: float) -> None:
        self.weights: list[dict[int, float]] = [{} for _ in range(input_dim)]
        self.traces: list[dict[int, float]] = [{} for _ in range(input_dim)]
        self.decay = trace_decay

    def update_trace(self, pre_spikes, post_spikes):
        posts = set(post_spikes)
        for p in pre_spikes:
            if p < len(self.traces):
                row = self.traces[p]
                for q in posts:
                    row[q] = row.get(q, 0.0) + 1.0
        decay = self.decay
        for row in self.traces:
            if row:
                for q, t in list(row.items()):
                    t *= decay
                    if t < 0.01:
                        del row[q]
                    else:
                        row[q] = t

    def apply_reward(self, reward, learning_rate):
        g = reward * learning_rate
        for weights, traces in zip(self.weights, self.traces):
            for q, t in traces.items():
                w = weights.get(q, 0.1) + g * t
                weights[q] = 0.0 if w < 0.0 else 5.0 if w > 5.0 else w


def stdp_steps():
    rng = np.random.default_rng(3)
    pre = rng.integers(0, STDP_INPUTS, size=(STDP_STEPS, STDP_PRE)).tolist()
    post = rng.integers(0, 256, size=(STDP_STEPS, STDP_POST)).tolist()
    reward = rng.normal(size=STDP_STEPS).tolist()
    return list(zip(pre, post, reward))


def run_stdp(make, steps):
    stdp = make(STDP_INPUTS, 0.8)
    for pre, post, reward in steps:
        stdp.update_trace(pre, post)
        stdp.apply_reward(reward, 0.01)
    return stdp


def bench_stdp() -> None:
    steps = stdp_steps()
    compare(
        f"RewardModulatedSTDP: {STDP_STEPS} steps of update_trace({STDP_PRE} pre, {STDP_POST} post) "
        f"+ apply_reward, {STDP_INPUTS} inputs, decay 0.8",
        {
            "module": lambda: run_stdp(core.RewardModulatedSTDP, steps),
            "python": lambda: run_stdp(PythonRewardSTDP, steps),
        },
        rounds=3,
        targets={"python": ("speedup", 10.0)},
    )


def main() -> None:
    bench_direct()
    bench_causal()
    bench_stdp()


if __name__ == "__main__":
    main()
