"""Train and evaluate a character-level spiking next-character predictor.

    python -m orvela_engine.demo            # about a minute
    python -m orvela_engine.demo --quick    # a few seconds
    orvela-demo --corpus book.txt --plot curve.png
    orvela-demo --quick --save run.pkl      # keep the trained model
    orvela-demo --resume run.pkl            # evaluate it again, without training

The default corpus is the English help text that ships with every CPython
(``pydoc_data.topics``), so the demo needs no download and no file.

How the model sees text. Every character is a neuron. At each step the
character that was just read fires, together with a few *context neurons*,
one for each of the last 2..N characters taken as a whole, so that a spike
list says both "an 'e' fired" and "the sequence 'th' + 'e' fired". The model
predicts the next character from several sources of evidence:

- direct synapses: delayed character-to-character synapses built from the
  whole training text in one call (``build_direct_synapses``);
- causal synapses: delayed synapses from the last two spike lists onto the
  next character, learned step by step (``CausalSynapses.train_step``), then
  refined on what they still miss (``CausalSynapses.predict_and_learn``);
- context memory: the last six characters are encoded as an SDR
  (``batch_tokens_to_sdr``); a winner-take-all router (``SpikeWTARouter``)
  sends each context to one of a few experts, and each expert remembers the
  contexts it was sent (``ScalableSDRMemory``) and recalls the most similar
  ones, which vote for the character that followed them;
- spike engine: a spiking transition network (``SpikeEngine``) runs along
  the text, learns with STDP and is kept in balance by homeostatic scaling
  (``apply_homeostatic_scaling``); the characters that fire are its vote.

Each source's scores become probabilities, and the sources are mixed with
weights fitted on a validation slice; the mixture is compared with unigram
and bigram baselines on held-out text. Generation samples from the mixture,
while a leaky integrate-and-fire layer (``LIFNetwork``) tires characters that
repeat too fast.

Everything that decides an output is reproducible for a seed: candidates are
ranked by score and then by token, spike lists are used as sets, and sums
run in a fixed order, never in the order of a dict that the native core
returned (those orders differ from process to process).
"""

from __future__ import annotations

import argparse
import collections
import dataclasses
import hashlib
import math
import os
import pickle
import random
import sys
import time
from collections.abc import Iterable, Iterator, Mapping, Sequence
from pathlib import Path

from orvela_engine import _checkpoint
from orvela_engine import orvela_native_core as core

PROGRAM = "orvela-demo"
MIN_CORPUS_CHARS = 200
UNKNOWN = "\ufffd"  # stands for characters the training text never showed


class DemoError(Exception):
    """A problem with the input or the options, reported in one line."""


# ---------------------------------------------------------------- settings


@dataclasses.dataclass(frozen=True)
class Settings:
    """Sizes and rates of one run."""

    train_chars: int
    validation_chars: int
    test_chars: int
    experts: int
    memories: int  # training contexts kept in the experts' memories
    generate_chars: int
    context_orders: int = 6  # context neurons for the last 2..N characters
    history_steps: int = 2  # spike lists the causal synapses see
    direct_delays: int = 6  # character distances of the direct synapses
    sdr_slots: int = 6  # characters in a context SDR
    sdr_width: int = 1024  # SDR bits per character slot
    causal_rate: float = 0.2
    refine_rate: float = 0.2
    refine_threshold: float = 0.5  # predicted: at least this much per spike in the history
    refine_share: float = 0.1  # last part of the training text read again
    router_slots: int = 2  # the router sees the SDRs of the last two characters
    router_rate: float = 0.01
    router_decay_every: int = 50
    stdp_rate: float = 0.05
    engine_threshold: float = 0.5
    homeostasis_every: int = 5000
    curve_points: int = 10


QUICK = Settings(train_chars=20_000, validation_chars=500, test_chars=1_000,
                 experts=4, memories=4_000, generate_chars=120)
DEFAULT = Settings(train_chars=1_000_000, validation_chars=2_000, test_chars=5_000,
                   experts=8, memories=24_000, generate_chars=240)


# ------------------------------------------------------------------ corpus


def load_corpus(path: str | None) -> tuple[str, str]:
    """Return (description, text) of the chosen corpus."""
    if path is None:
        try:
            from pydoc_data.topics import topics
        except ImportError:
            raise DemoError("this Python has no help topics (pydoc_data); give a corpus with --corpus FILE") from None

        text = "\n\n".join(topics[key] for key in sorted(topics))
        version = ".".join(map(str, sys.version_info[:2]))
        return f"Python {version} help topics", text
    try:
        text = Path(path).read_text(encoding="utf-8")
    except FileNotFoundError:
        raise DemoError(f"corpus file not found: {path}") from None
    except IsADirectoryError:
        raise DemoError(f"corpus is a directory, not a file: {path}") from None
    except UnicodeDecodeError as exc:
        raise DemoError(f"corpus is not UTF-8 text: {path} (bad byte at offset {exc.start})") from None
    except OSError as exc:
        raise DemoError(f"cannot read corpus {path}: {exc.strerror}") from None
    return path, text


def split_corpus(text: str, settings: Settings) -> tuple[str, str, str]:
    """Cut the text into training, validation and test parts, in text order."""
    if not text:
        raise DemoError("corpus is empty")
    if len(text) < MIN_CORPUS_CHARS:
        raise DemoError(f"corpus too small: {len(text)} characters (need at least {MIN_CORPUS_CHARS})")
    test = min(settings.test_chars, len(text) // 10)
    validation = min(settings.validation_chars, len(text) // 10)
    train = min(settings.train_chars, len(text) - test - validation)
    end = len(text)
    return (text[:train], text[end - test - validation:end - test], text[end - test:])


# ---------------------------------------------------------------- progress


def progress(items: Iterable, total: int, label: str) -> Iterable:
    """Wrap a long loop in a progress bar on stderr (tqdm when installed)."""
    try:
        from tqdm import tqdm
    except ImportError:
        return _plain_progress(items, total, label)
    return tqdm(items, total=total, desc=label, unit="char", unit_scale=True,
                leave=False, disable=None, file=sys.stderr)


def _plain_progress(items: Iterable, total: int, label: str) -> Iterator:
    """A minimal stand-in for tqdm: a percentage on an interactive stderr."""
    if not sys.stderr.isatty():
        yield from items
        return
    step = max(total // 100, 1)
    for done, item in enumerate(items):
        if done % step == 0:
            print(f"\r{label}: {100 * done // max(total, 1):3d}%", end="", file=sys.stderr, flush=True)
        yield item
    print(f"\r{label}: done{' ' * 8}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- encoding


class Vocabulary:
    """Characters of the training text as token ids, the most frequent first."""

    def __init__(self, text: str) -> None:
        counts = collections.Counter(text)
        ordered = sorted(counts, key=lambda char: (-counts[char], char))
        self.chars = [UNKNOWN, *ordered]
        self.ids = {char: token for token, char in enumerate(self.chars)}

    def __len__(self) -> int:
        return len(self.chars)

    def encode(self, text: str) -> list[int]:
        """Token ids of a text; unseen characters become the unknown token."""
        get = self.ids.get
        return [get(char, 0) for char in text]

    def decode(self, tokens: Iterable[int]) -> str:
        return "".join(self.chars[token] for token in tokens)


class SpikeCoder:
    """Turns the recent characters into spike lists and context SDRs."""

    def __init__(self, vocab_size: int, settings: Settings, seed: int) -> None:
        self.vocab_size = vocab_size
        self.orders = settings.context_orders
        self.sdr_width = settings.sdr_width
        # One SDR per character and slot; recent slots get denser codes so that
        # they weigh more in the overlap of two contexts.
        chars = [list(range(vocab_size))]
        self.slot_sdrs = []
        for slot in range(settings.sdr_slots):
            density = 0.03 / (1.0 + 0.4 * slot)
            (codes,) = core.batch_tokens_to_sdr(chars, self.sdr_width, density, seed + slot)
            offset = slot * self.sdr_width
            self.slot_sdrs.append([[offset + bit for bit in code] for code in codes])

    def spikes(self, recent: Sequence[int]) -> list[int]:
        """The neurons that fire after reading `recent` (newest last).

        The character's own neuron, then one context neuron per order n,
        standing for the last n characters; context neurons are numbered
        above the character neurons.
        """
        base = self.vocab_size + 1
        fired = [recent[-1]]
        code = recent[-1] + 1
        for back in range(2, min(self.orders, len(recent)) + 1):
            code = code * base + recent[-back] + 1
            fired.append(self.vocab_size + code % (1 << 62))
        return fired

    def context_sdr(self, recent: Sequence[int]) -> list[int]:
        """The SDR of the last few characters, one slot per position."""
        bits: list[int] = []
        for slot, codes in enumerate(self.slot_sdrs[:len(recent)]):
            bits.extend(codes[recent[-1 - slot]])
        return bits


def sdr_separation(coder: SpikeCoder, vocab_size: int) -> float:
    """Mean overlap between the SDRs of different characters in slot 0."""
    codes = coder.slot_sdrs[0][:min(vocab_size, 24)]
    pairs = [(a, b) for a in range(len(codes)) for b in range(a + 1, len(codes))]
    if not pairs:
        return 0.0
    return sum(core.calculate_sdr_overlap(codes[a], codes[b]) for a, b in pairs) / len(pairs)


# ------------------------------------------------------------------- model

SOURCES = ("direct synapses", "causal synapses", "context memory", "spike engine")
KEEP = 16  # candidates each source passes on to the mixture


class Reader:
    """The model's view of a text read one character at a time."""

    def __init__(self, coder: SpikeCoder, steps: int) -> None:
        self.coder = coder
        self.recent: collections.deque[int] = collections.deque(
            maxlen=max(coder.orders, len(coder.slot_sdrs)))
        self.history: collections.deque[list[int]] = collections.deque(maxlen=steps)
        self.sdr: list[int] = []
        self.fired: list[int] = []  # what the spike engine fired at the last character

    def read(self, token: int) -> None:
        self.recent.append(token)
        self.history.appendleft(self.coder.spikes(self.recent))
        self.sdr = self.coder.context_sdr(self.recent)

    @property
    def spike_history(self) -> list[list[int]]:
        """Spike lists, the most recent first, as the causal synapses take them."""
        return list(self.history)


class SpikingCharModel:
    """Several spiking sources of evidence about the next character."""

    def __init__(self, vocab: Vocabulary, settings: Settings, seed: int) -> None:
        self.vocab = vocab
        self.settings = settings
        self.coder = SpikeCoder(len(vocab), settings, seed)
        self.causal = core.CausalSynapses(settings.history_steps - 1)
        # Two winners: contexts are stored with the first, recalled from both.
        self.router_bits = settings.router_slots * settings.sdr_width
        self.router = core.SpikeWTARouter(self.router_bits, settings.experts, 2)
        self.memories = [core.ScalableSDRMemory(0.5) for _ in range(settings.experts)]
        self.engine = core.SpikeEngine(0.5)
        self.direct: dict[int, dict[int, dict[int, float]]] = {}
        self.memory_next: dict[int, int] = {}  # memory id -> character that followed
        self.expert_usage = [0] * settings.experts
        self.unigram = [1.0] * len(vocab)

    def reader(self) -> Reader:
        return Reader(self.coder, self.settings.history_steps)

    def read(self, reader: Reader, token: int) -> None:
        """Move the reader and the spike engine on by one character."""
        reader.read(token)
        reader.fired = self.engine.propagate([token], self.settings.engine_threshold, len(self.vocab))

    def router_input(self, reader: Reader) -> list[int]:
        """The router's active input lines: the SDR bits of the last characters."""
        return [bit for bit in reader.sdr if bit < self.router_bits]

    # -- training

    def build_direct(self, tokens: list[int]) -> int:
        """Direct synapses of the whole training text; returns their number."""
        self.direct = core.build_direct_synapses(tokens, self.settings.direct_delays)
        counts = collections.Counter(tokens)
        self.unigram = [counts[token] + 0.5 for token in range(len(self.vocab))]
        # The transition network starts from the adjacent-character synapses.
        adjacent = self.direct.get(1, {})
        self.engine.set_weights([adjacent.get(token, {}) for token in range(len(self.vocab))])
        return sum(len(row) for table in self.direct.values() for row in table.values())

    def train(self, tokens: list[int]) -> list[tuple[int, float]]:
        """One pass over the training text; returns the learning curve.

        The curve holds (characters read, top-1 accuracy of the causal
        synapses), each accuracy measured on its stretch of text before the
        synapses learned from it.
        """
        settings = self.settings
        vocab_size = len(self.vocab)
        steps = len(tokens) - 1
        memory_every = max(steps // max(settings.memories, 1), 1)
        ends = stretch_ends(steps, settings.curve_points, doubling=True)
        curve: list[tuple[int, float]] = []
        hits = tried = 0
        fire_counts = [0] * vocab_size
        reader = self.reader()
        for t in progress(range(steps), steps, "training"):
            token, following = tokens[t], tokens[t + 1]
            self.read(reader, token)
            history = reader.spike_history
            if t % 4 == 0 or t < 4096:  # later on, a sample of the steps is enough
                tried += 1
                hits += best_token(self.causal.calculate_potentials(history)) == following
            self.causal.train_step(history, following, settings.causal_rate)

            lines = self.router_input(reader)
            expert = self.router.route(lines, True)[0]
            self.router.update_weights(lines, [expert], settings.router_rate)
            if (t + 1) % settings.router_decay_every == 0:
                self.router.decay_weights(0.9)
            self.expert_usage[expert] += 1
            if t % memory_every == 0:
                self.memories[expert].add_memory(t, reader.sdr)
                self.memory_next[t] = following

            for neuron in reader.fired:
                fire_counts[neuron] += 1
            self.engine.apply_stdp([token], [following], settings.stdp_rate)
            if (t + 1) % settings.homeostasis_every == 0:
                self._rebalance(fire_counts, settings.homeostasis_every)
                fire_counts = [0] * vocab_size

            if t + 1 == ends[len(curve)]:
                curve.append((t + 1, hits / max(tried, 1)))
                hits = tried = 0
        return curve

    def _rebalance(self, fire_counts: list[int], steps: int) -> None:
        """Homeostasis: damp the outgoing synapses of neurons that fire too often."""
        rates = [count / steps for count in fire_counts]
        active = [rate for rate in rates if rate > 0.0]
        target = sum(active) / len(active) if active else 0.0
        scaled = core.apply_homeostatic_scaling(self.engine.get_weights(), rates, target, 0.5)
        self.engine.set_weights(scaled)
        self.engine.normalize_weights(2.0)

    def refine(self, tokens: list[int]) -> list[tuple[int, float]]:
        """Read text again and strengthen the synapses toward what was missed.

        A character counts as predicted when its potential reaches
        `refine_threshold` per spike of the history. Returns (characters
        read, miss rate) per stretch.
        """
        settings = self.settings
        steps = len(tokens) - 1
        ends = stretch_ends(steps, settings.curve_points)
        curve: list[tuple[int, float]] = []
        missed = 0.0
        begin = 0
        reader = self.reader()
        for t in progress(range(steps), steps, "refining"):
            reader.read(tokens[t])
            history = reader.spike_history
            threshold = settings.refine_threshold * sum(map(len, history))
            _, rate = self.causal.predict_and_learn(history, [tokens[t + 1]], settings.refine_rate, threshold)
            missed += rate
            if t + 1 == ends[len(curve)]:
                curve.append((t + 1, missed / (t + 1 - begin)))
                missed, begin = 0.0, t + 1
        return curve

    # -- prediction

    def evidence(self, reader: Reader) -> dict[str, list[tuple[int, float]]]:
        """The best few candidates for the next character per source, best first."""
        history = reader.spike_history
        scores = {
            "direct synapses": self._direct_scores(reader.recent),
            "causal synapses": self.causal.calculate_potentials(history),
            "context memory": self._recall(self.router.route(self.router_input(reader), False), reader.sdr),
            "spike engine": dict.fromkeys(reader.fired, 1.0),
        }
        return {name: top_scores(found, KEEP) for name, found in scores.items()}

    def _direct_scores(self, recent: Sequence[int]) -> dict[int, float]:
        """Direct synapses from the last few characters, nearer ones weighing more."""
        scores: dict[int, float] = collections.defaultdict(float)
        for delay in range(1, min(self.settings.direct_delays, len(recent)) + 1):
            row = self.direct.get(delay, {}).get(recent[-delay])
            if row:
                weight = 0.5 ** (delay - 1)
                for token, synapse in row.items():  # per token the sum runs in delay order
                    scores[token] += weight * synapse
        return scores

    def _recall(self, experts: list[int], sdr: list[int]) -> dict[int, float]:
        """Votes of the most similar stored contexts for what followed them."""
        votes: dict[int, float] = collections.defaultdict(float)
        for expert in experts:
            for memory_id, score in self.memories[expert].search(sdr, 32):
                votes[self.memory_next[memory_id]] += score ** 8
        return votes


def stretch_ends(steps: int, points: int, doubling: bool = False) -> list[int]:
    """Ends of `points` stretches of `steps` steps (fewer for short runs).

    The stretches are equal, or with `doubling` each twice the one before, so
    that the start of learning is seen in detail.
    """
    if doubling:
        ends = {steps >> (points - 1 - i) for i in range(points)}
    else:
        ends = {steps * (i + 1) // points for i in range(points)}
    return sorted(ends - {0}) + [-1]  # a sentinel no step reaches


def top_scores(scores: Mapping[int, float], k: int) -> list[tuple[int, float]]:
    """The k best (token, score) pairs, the smaller token first on ties."""
    return sorted(scores.items(), key=lambda item: (-item[1], item[0]))[:k]


def best_token(scores: Mapping[int, float]) -> int:
    """The highest-scoring token, the smaller one on ties; -1 when there is none."""
    best = top_scores(scores, 1)
    return best[0][0] if best else -1


# ----------------------------------------------------------------- mixture

Sample = tuple[dict[str, list[tuple[int, float]]], int]  # evidence, the character that came


class Mixture:
    """Turns each source's scores into probabilities and mixes them.

    A source's scores become a softmax whose sharpness is fitted on
    validation text; the mixture weights of the sources and of a unigram
    floor are then fitted there by expectation-maximisation.
    """

    SHARPNESS = (0.25, 0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 32.0)

    def __init__(self, unigram: list[float]) -> None:
        total = sum(unigram)
        self.unigram = [count / total for count in unigram]
        self.sharpness = dict.fromkeys(SOURCES, 1.0)
        self.weights = {name: 1.0 / (len(SOURCES) + 1) for name in ("unigram", *SOURCES)}

    def distribution(self, name: str, candidates: list[tuple[int, float]]) -> dict[int, float]:
        """The softmax of a source's candidates."""
        if not candidates:
            return {}
        beta, top = self.sharpness[name], candidates[0][1]
        raw = {token: math.exp(beta * (score - top)) for token, score in candidates}
        total = sum(raw.values())
        return {token: value / total for token, value in raw.items()}

    def fit(self, samples: list[Sample], rounds: int = 40) -> None:
        """Fit sharpness and weights to validation samples."""
        if not samples:
            return
        for name in SOURCES:
            self.sharpness[name] = max(self.SHARPNESS, key=lambda beta: self._likelihood(name, beta, samples))
        table = [({name: self.distribution(name, found[name]) for name in SOURCES}, target)
                 for found, target in samples]
        names = list(self.weights)
        for _ in range(rounds):
            totals = dict.fromkeys(names, 0.0)
            for distributions, target in table:
                shares = {name: self.weights[name] * (self.unigram[target] if name == "unigram"
                                                      else distributions[name].get(target, 0.0))
                          for name in names}
                norm = sum(shares.values())
                for name in names:
                    totals[name] += shares[name] / norm
            self.weights = {name: totals[name] / len(table) for name in names}

    def _likelihood(self, name: str, beta: float, samples: list[Sample]) -> float:
        """Log-likelihood of one source at one sharpness, with a unigram floor."""
        self.sharpness[name] = beta
        total = 0.0
        for found, target in samples:
            p = self.distribution(name, found[name]).get(target, 0.0)
            total += math.log(0.8 * p + 0.2 * self.unigram[target])
        return total

    def combine(self, found: dict[str, list[tuple[int, float]]]) -> list[float]:
        """Probabilities of every token under the mixture."""
        floor = self.weights["unigram"]
        mixed = [floor * p for p in self.unigram]
        for name in SOURCES:
            weight = self.weights[name]
            for token, p in self.distribution(name, found[name]).items():
                mixed[token] += weight * p
        return mixed


def ranking(probabilities: Sequence[float], k: int) -> list[int]:
    """The k likeliest tokens, the smaller token first on ties."""
    return sorted(range(len(probabilities)), key=lambda token: (-probabilities[token], token))[:k]


# -------------------------------------------------------------- evaluation


@dataclasses.dataclass
class Score:
    """Top-1 and top-5 hits of one predictor."""

    top1: int = 0
    top5: int = 0
    count: int = 0

    def add(self, ranked: Sequence[int], target: int) -> None:
        self.count += 1
        self.top1 += bool(ranked) and ranked[0] == target
        self.top5 += target in ranked[:5]

    def percent(self) -> tuple[float, float]:
        return 100.0 * self.top1 / max(self.count, 1), 100.0 * self.top5 / max(self.count, 1)


class Baselines:
    """Unigram and bigram predictors counted on the training text."""

    def __init__(self, train: list[int]) -> None:
        counts = collections.Counter(train)
        self.unigram = [token for token, _ in top_scores(counts, 5)]
        following: dict[int, collections.Counter[int]] = collections.defaultdict(collections.Counter)
        for previous, token in zip(train, train[1:]):
            following[previous][token] += 1
        self.bigram = {previous: [token for token, _ in top_scores(after, 5)]
                       for previous, after in following.items()}

    def after(self, previous: int) -> list[int]:
        return self.bigram.get(previous, self.unigram)


# -------------------------------------------------------------- generation


def generate(model: SpikingCharModel, mixture: Mixture, prompt: str, length: int, seed: int) -> str:
    """Continue a prompt by sampling from the sharpened mixture.

    A leaky integrate-and-fire layer sees every character produced; one that
    repeats fast enough to make its neuron fire is left out of the next step.
    """
    rng = random.Random(seed)
    reader = model.reader()
    fatigue = core.LIFNetwork(0.7, 2.5)  # fires at the fourth repeat in a row
    model.engine.reset_potentials()
    for token in model.vocab.encode(prompt):
        model.read(reader, token)
        fatigue.forward([token])
    produced: list[int] = []
    tired: set[int] = set()
    tokens = range(len(model.vocab))
    for _ in range(length):
        mixed = mixture.combine(model.evidence(reader))
        weights = [0.0 if token == 0 or token in tired else p ** 3 for token, p in zip(tokens, mixed)]
        if not any(weights):  # everything likely is tired: take the mixture as it is
            weights = mixed
        token = rng.choices(tokens, weights=weights)[0]
        produced.append(token)
        model.read(reader, token)
        tired = set(fatigue.forward([token]))
    return model.vocab.decode(produced)


# --------------------------------------------------------- saved runs

SAVED_FORMAT = "orvela-demo trained model 1"


@dataclasses.dataclass
class TrainedRun:
    """Everything evaluation needs from a training run; saved with --save."""

    corpus: str
    corpus_digest: str
    seed: int
    model: SpikingCharModel
    synapse_count: int
    curve: list[tuple[int, float]]
    refine_curve: list[tuple[int, float]]
    train_speed: float


def corpus_digest(text: str) -> str:
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def save_run(path: str, run: TrainedRun) -> None:
    """Pickle the run (its native instances as exact checkpoints), replacing the file atomically."""
    data = pickle.dumps({"format": SAVED_FORMAT, "run": run}, protocol=pickle.HIGHEST_PROTOCOL)
    try:
        _checkpoint.replace_file(path, data)
    except OSError as exc:
        raise DemoError(f"cannot save to {path}: {exc.strerror or exc}") from None


def load_run(path: str) -> TrainedRun:
    """The run saved at `path` by --save. Only load files you wrote: they are pickles."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as exc:
        raise DemoError(f"cannot resume from {path}: {exc.strerror or exc}") from None
    try:
        saved = pickle.loads(data)
    except Exception as exc:  # noqa: BLE001 - any damage to the file is reported alike
        raise DemoError(f"cannot resume from {path}: not a saved run ({type(exc).__name__}: {exc})") from None
    if not isinstance(saved, dict) or saved.get("format") != SAVED_FORMAT or not isinstance(
            saved.get("run"), TrainedRun):
        raise DemoError(f"cannot resume from {path}: not a run saved by this demo")
    return saved["run"]


# ------------------------------------------------------------------ report


def save_plot(path: str, curve: list[tuple[int, float]], refine_curve: list[tuple[int, float]]) -> None:
    """Save the learning curve and the refinement's miss rate as an image."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (learning, refining) = plt.subplots(1, 2, figsize=(10, 4))
    learning.plot([x for x, _ in curve], [100 * y for _, y in curve], marker="o")
    learning.set_xscale("log")
    learning.set_xlabel("training characters read")
    learning.set_ylabel("top-1 accuracy before learning (%)")
    learning.set_title("causal synapses, first pass")
    refining.plot([x for x, _ in refine_curve], [100 * y for _, y in refine_curve], marker="s", color="C1")
    refining.set_xlabel("characters read again")
    refining.set_ylabel("missed at the threshold (%)")
    refining.set_title("refinement with predict_and_learn")
    for axes in (learning, refining):
        axes.grid(alpha=0.3)
    figure.tight_layout()
    try:
        figure.savefig(path)
    except OSError as exc:
        raise DemoError(f"cannot write plot {path}: {exc.strerror or exc}") from None
    finally:
        plt.close(figure)


def short(count: int) -> str:
    """A count in a few characters: 780, 1.6k, 400k."""
    if count < 1000:
        return str(count)
    return f"{count / 1000:.1f}k" if count < 10_000 else f"{count // 1000}k"


def bounded(low: int, high: int):
    """An argparse type for an integer from low to high."""

    def convert(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be from {low:,} to {high:,}: {text}")
        return value

    return convert


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    def prompt(text: str) -> str:
        if not text:
            raise argparse.ArgumentTypeError("must not be empty")
        return text

    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Train and evaluate a character-level spiking next-character predictor.")
    parser.add_argument("--corpus", metavar="FILE", help="UTF-8 text to learn from (default: Python's help topics)")
    parser.add_argument("--quick", action="store_true", help="a small run of a few seconds")
    parser.add_argument("--seed", type=bounded(0, 2**63 - 1),
                        help="seed of every random choice (default 0)")
    parser.add_argument("--plot", metavar="FILE.png", help="save the learning curve (needs matplotlib)")
    parser.add_argument("--train-chars", type=bounded(1, 10**9), metavar="N", help="characters to train on")
    parser.add_argument("--test-chars", type=bounded(1, 10**9), metavar="N",
                        help="held-out characters to evaluate on")
    parser.add_argument("--experts", type=bounded(1, 64), metavar="N", help="number of experts")
    parser.add_argument("--generate", type=bounded(0, 10_000), metavar="N", help="characters to generate")
    parser.add_argument("--prompt", type=prompt, default="The ", help='text to continue (default "The ")')
    parser.add_argument("--save", metavar="FILE", help="save the trained model (a pickle) before evaluating it")
    parser.add_argument("--resume", metavar="FILE",
                        help="evaluate a model saved with --save instead of training one (same corpus; "
                             "only load files you wrote)")
    return parser.parse_args(argv)


def evaluate(model: SpikingCharModel, train: list[int], validation: list[int],
             test: list[int]) -> tuple[dict[str, Score], Mixture, float]:
    """Fit the mixture on the validation text, then score every predictor on the test text.

    Both are read as one stream, in text order, so the spiking state carries
    over. Returns the scores, the mixture and the characters read per second.
    """
    held_out = validation + test
    baselines = Baselines(train)
    mixture = Mixture(model.unigram)
    scores = {name: Score() for name in ("unigram baseline", "bigram baseline", *SOURCES, "combined model")}
    samples: list[Sample] = []
    reader = model.reader()
    model.engine.reset_potentials()
    started = time.perf_counter()
    for t in progress(range(len(held_out) - 1), len(held_out) - 1, "evaluating"):
        model.read(reader, held_out[t])
        found, target = model.evidence(reader), held_out[t + 1]
        if t < len(validation):
            samples.append((found, target))
            continue
        if samples:
            mixture.fit(samples)
            samples = []
        scores["unigram baseline"].add(baselines.unigram, target)
        scores["bigram baseline"].add(baselines.after(held_out[t]), target)
        for name in SOURCES:
            scores[name].add([token for token, _ in found[name][:5]], target)
        scores["combined model"].add(ranking(mixture.combine(found), 5), target)
    speed = (len(held_out) - 1) / max(time.perf_counter() - started, 1e-9)
    return scores, mixture, speed


def run(args: argparse.Namespace) -> None:
    """Train (or resume), evaluate and report."""
    settings = QUICK if args.quick else DEFAULT
    overrides = {"train_chars": args.train_chars, "test_chars": args.test_chars,
                 "experts": args.experts, "generate_chars": args.generate}
    if args.resume:
        fixed = [option for option, value in (("--quick", args.quick), ("--seed", args.seed),
                                              ("--train-chars", args.train_chars),
                                              ("--test-chars", args.test_chars), ("--experts", args.experts),
                                              ("--save", args.save)) if value is not None and value is not False]
        if fixed:
            raise DemoError(f"--resume keeps the saved run's settings: drop {', '.join(fixed)}")
    settings = dataclasses.replace(settings, **{k: v for k, v in overrides.items() if v is not None})
    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise DemoError("--plot needs matplotlib, which is not installed") from None
        if not Path(args.plot).resolve().parent.is_dir():
            raise DemoError(f"cannot write plot {args.plot}: no such directory")
    if args.save and not Path(args.save).resolve().parent.is_dir():
        raise DemoError(f"cannot save to {args.save}: no such directory")

    name, text = load_corpus(args.corpus)
    saved = load_run(args.resume) if args.resume else None
    if saved is not None:
        if saved.corpus_digest != corpus_digest(text):
            raise DemoError(f"{args.resume} was trained on another corpus ({saved.corpus}); "
                            "give that one with --corpus")
        settings = dataclasses.replace(saved.model.settings, **(
            {"generate_chars": args.generate} if args.generate is not None else {}))
    seed = saved.seed if saved is not None else (args.seed or 0)
    train_text, validation_text, test_text = split_corpus(text, settings)
    vocab = Vocabulary(train_text) if saved is None else saved.model.vocab
    train = vocab.encode(train_text)
    refine_from = len(train) - max(int(len(train) * settings.refine_share), 2)
    print(f"{PROGRAM}: a character-level spiking next-character predictor")
    print(f"corpus: {name}, {len(text):,} characters, {len(vocab) - 1} distinct in training")
    print(f"split: train {len(train_text):,}, validation {len(validation_text):,}, "
          f"test {len(test_text):,} characters; seed {seed}")

    if saved is None:
        started = time.perf_counter()
        model = SpikingCharModel(vocab, settings, seed)
        synapse_count = model.build_direct(train)
        curve = model.train(train)
        refine_curve = model.refine(train[refine_from:])
        train_speed = len(train) / max(time.perf_counter() - started, 1e-9)
        if args.save:
            save_run(args.save, TrainedRun(name, corpus_digest(text), seed, model, synapse_count, curve,
                                           refine_curve, train_speed))
            print(f"trained model saved to {args.save}")
    else:
        model, synapse_count = saved.model, saved.synapse_count
        curve, refine_curve, train_speed = saved.curve, saved.refine_curve, saved.train_speed
        print(f"trained model resumed from {args.resume}")

    print("\n[model]")
    print(f"  SDR codes: {len(model.coder.slot_sdrs)} slots of {settings.sdr_width} bits, "
          f"mean overlap of two characters {sdr_separation(model.coder, len(vocab)):.3f}")
    print(f"  direct synapses: {synapse_count:,} over delays 1-{settings.direct_delays}")
    print(f"  spike lists: a character and {settings.context_orders - 1} context neurons; "
          f"causal synapses over {settings.history_steps} steps")
    stored = sum(memory.memory_count() for memory in model.memories)
    print(f"  experts: {settings.experts}, {stored:,} contexts in their memories")

    print("\n[learning curve] top-1 of the causal synapses up to N characters, before learning them")
    print("  " + "  ".join(f"{short(x)}:{100 * y:.0f}%" for x, y in curve))
    print(f"  refinement of the last {len(train) - refine_from:,} characters, miss rate: "
          + "  ".join(f"{100 * y:.0f}%" for _, y in refine_curve))

    scores, mixture, predict_speed = evaluate(
        model, train, vocab.encode(validation_text), vocab.encode(test_text))
    print(f"\n[accuracy] next character at {scores['combined model'].count:,} held-out positions")
    print(f"  {'predictor':<18} {'top-1':>7} {'top-5':>7}  {'weight':>6}")
    for label, score in scores.items():
        top1, top5 = score.percent()
        weight = mixture.weights.get(label)
        print(f"  {label:<18} {top1:6.1f}% {top5:6.1f}%" + (f"  {weight:6.3f}" if weight is not None else ""))

    total = sum(model.expert_usage) or 1
    print("\n[experts] share of the training contexts routed to each expert")
    print("  " + "  ".join(f"#{index}:{100 * used / total:.0f}%" for index, used in enumerate(model.expert_usage)))

    if settings.generate_chars:
        continuation = generate(model, mixture, args.prompt, settings.generate_chars, seed)
        print(f"\n[generation] {args.prompt!r} continued")
        print("  " + repr(args.prompt + continuation))

    print("\n[speed]")
    print(f"  training: {train_speed:,.0f} tokens/s" + (" (when it was saved)" if saved is not None else ""))
    print(f"  prediction: {predict_speed:,.0f} tokens/s")

    if args.plot:
        save_plot(args.plot, curve, refine_curve)
        print(f"\nlearning curve saved to {args.plot}")


def main(argv: Sequence[str] | None = None) -> int:
    """Console entry point; returns the exit status."""
    args = parse_arguments(argv)
    try:
        run(args)
    except DemoError as exc:
        print(f"{PROGRAM}: error: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:  # the reader of our output went away (`| head`)
        sys.stdout = open(os.devnull, "w")  # noqa: SIM115 - keeps the exit flush quiet
        return 1
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
