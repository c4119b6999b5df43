"""The spiking model's parts: context neurons, their synapses, and what they predict.

How the model sees text. Every character read makes a few *context
neurons* fire: one per order n = 0 .. N standing for the last n characters
taken as a whole (order 0 fires at every step), and two word neurons
standing for the word being read (with the character just read) and for
the previous word together with it. Context neurons are numbers far above
the characters, computed from the characters by a fixed hash, so the same
context always makes the same neuron fire.

Two sets of synapses of the engine (``CausalSynapses``) learn from them:

- frequency synapses: every context neuron that fired grows a synapse to
  the character that came next (``train_step`` with a tiny rate, so that a
  synapse's weight w says how often that happened: it is 1 - (1 - r)^c after
  c strengthenings, and no rival is ever weakened at that rate);
- surprise synapses: when a context neuron of order n had no synapse yet to
  the character that came (the order-n context meets a character it has
  never seen before), the order n - 1 neuron grows a synapse to that
  character instead. These synapses count in how many different contexts a
  character was new, which predicts a character in a context that was
  never seen better than how often it came.

The model's prediction at every step comes from these synapses alone
(``calculate_potentials`` of each neuron that fired); the mixture
(`mixture.py`) turns their potentials into distributions and mixes them.
"""

from __future__ import annotations

import math
import random
from collections.abc import Sequence

from orvela_engine import orvela_native_core as core
from orvela_engine.demo.mixture import Mixture

RATE = 2.0 ** -20  # learning rate of the counting synapses
LOG_KEEP = math.log1p(-RATE)
HASH_MULTIPLIER = 0x9E3779B97F4A7C15
CODE_BITS = 56
CODE_MASK = (1 << CODE_BITS) - 1
WORD_ORDER = 62  # order tags of the two word neurons
WORD, SPACE, NEWLINE, OTHER = range(4)  # kinds of characters
PAIR_ORDER = 63


def neuron(order: int, code: int) -> int:
    """The context neuron of a hashed context: its order in the top bits."""
    return (order << CODE_BITS) | (code & CODE_MASK)


def mix_code(code: int, token: int) -> int:
    """The hash of a context extended by one token (deterministic in every process)."""
    return ((code ^ (token + 1)) * HASH_MULTIPLIER + 0x632BE59BD9B4E019) & ((1 << 64) - 1)


class Reader:
    """The recent text as the model sees it: the last characters and the words.

    Plain Python state, saved in checkpoints with the model.
    """

    def __init__(self, orders: int) -> None:
        self.orders = orders
        self.recent: list[int] = []
        self.word = 0  # hash of the word being read, 0 between words
        self.previous_word = 0
        self.word_length = 0
        self.column = 0
        self.last_kind = NEWLINE

    def read(self, token: int, kinds: Sequence[int]) -> None:
        """Read one token; `kinds` gives each token's kind (WORD, SPACE, NEWLINE, OTHER)."""
        self.recent.append(token)
        if len(self.recent) > self.orders:
            del self.recent[0]
        kind = self.last_kind = kinds[token]
        if kind == WORD:
            self.word = mix_code(self.word or 1, token)
            self.word_length += 1
        else:
            if self.word:
                self.previous_word, self.word = self.word, 0
            self.word_length = 0
        self.column = 0 if kind == NEWLINE else self.column + 1

    def situation(self) -> tuple[int, int, int]:
        """Where the reader stands: the kind of the last character, the word's length, the column (bucketed)."""
        return self.last_kind, min(self.word_length, 5), min(self.column.bit_length(), 5)

    def neurons(self) -> list[int]:
        """The context neurons firing now: orders 0 .. N (as far as the text reaches), then the word neurons."""
        fired = [neuron(0, 0)]
        code = 0
        for order, token in enumerate(reversed(self.recent), start=1):
            code = mix_code(code, token)
            fired.append(neuron(order, code))
        last = self.recent[-1] if self.recent else 0
        word = mix_code(self.word, last)
        fired.append(neuron(WORD_ORDER, word))
        fired.append(neuron(PAIR_ORDER, mix_code(self.previous_word, word)))
        return fired


class Synapses:
    """The frequency and surprise synapses of the context neurons."""

    def __init__(self) -> None:
        self.frequency = core.CausalSynapses(0)
        self.surprise = core.CausalSynapses(0)

    def learn(self, fired: Sequence[int], token: int,
              seen: Sequence[dict[int, float]] | None = None) -> None:
        """Learn that `token` followed the context neurons `fired`.

        `seen` holds the frequency potentials of the context orders 0 .. N
        before this step, when the caller has them; otherwise they are read.
        """
        context = len(fired) - 2  # the context-order neurons, without the two word neurons
        surprised = []
        for order in range(1, context):
            row = seen[order] if seen is not None else self.frequency.calculate_potentials([[fired[order]]])
            if token not in row:
                surprised.append(fired[order - 1])
        if surprised:
            self.surprise.train_step([surprised], token, RATE)
        self.frequency.train_step([fired], token, RATE)

    def potentials(self, fired: Sequence[int]) -> tuple[list[dict[int, float]], list[dict[int, float]]]:
        """Frequency potentials of every neuron that fired and surprise potentials of the context orders."""
        frequency = [self.frequency.calculate_potentials([[unit]]) for unit in fired]
        surprise = [self.surprise.calculate_potentials([[unit]]) for unit in fired[:len(fired) - 2]]
        return frequency, surprise


class SpikingModel:
    """The context neurons' synapses, the optional context memory and the mixture, trained together.

    Training reads the text one character at a time: at a step where the
    mixture learns, the synapses first predict the character (their state
    then holds only the text before it) and the mixture takes one gradient
    step; then the synapses learn the character.
    """

    def __init__(self, vocabulary: Sequence[str], orders: int, mix_rate: float, mix_every: int) -> None:
        self.vocab_size = len(vocabulary)
        self.orders = orders
        self.mix_every = mix_every
        self.kinds = [WORD if char.isalnum() or char == "_" else
                      NEWLINE if char == "\n" else SPACE if char.isspace() else OTHER for char in vocabulary]
        self.synapses = Synapses()
        self.mixture = Mixture(orders, self.vocab_size, mix_rate, LOG_KEEP)
        self.reader = Reader(orders)  # where training stands
        self.read = 0  # training characters read

    def predict(self, reader: Reader) -> tuple[tuple, list, list[float], list[int],
                                               list[dict[int, float]]]:
        """The gate, components and weights of the mixture for the next character."""
        fired = reader.neurons()
        frequency, surprise = self.synapses.potentials(fired)
        gate, found = self.mixture.components(frequency, surprise, reader.situation())
        return gate, found, self.mixture.weights(gate, found), fired, frequency

    def train(self, tokens: Sequence[int], end: int) -> None:
        """Read training tokens up to index `end` (exclusive), from where training stands."""
        kinds, mixture, synapses, reader = self.kinds, self.mixture, self.synapses, self.reader
        for t in range(self.read, end):
            token = tokens[t]
            if t and t % self.mix_every == 0:
                gate, found, weights, fired, frequency = self.predict(reader)
                mixture.learn(gate, found, weights, token)
                synapses.learn(fired, token, frequency)
            elif t:
                synapses.learn(reader.neurons(), token)
            reader.read(token, kinds)
        self.read = max(self.read, end)

    def distributions(self, stream: Sequence[int], score_from: int, tune_until: int,
                      usage: list[float] | None = None):
        """Yield (position, probabilities) over a held-out stream, from `score_from` on.

        The synapses learn nothing here; the mixture keeps learning on the
        positions before `tune_until` (the validation text) and is frozen
        after them.
        """
        reader = Reader(self.orders)
        for t, token in enumerate(stream):
            if t:
                gate, found, weights, _, _ = self.predict(reader)
                if t < tune_until:
                    self.mixture.learn(gate, found, weights, token)
                if t >= score_from:
                    if usage is not None:
                        for (slot, _, _), weight in zip(found, weights):
                            usage[slot] += weight
                    yield t, self.mixture.distribution(found, weights)
            reader.read(token, self.kinds)

    def generate(self, prompt: Sequence[int], length: int, seed: int) -> list[int]:
        """Continue a prompt by sampling from the sharpened mixture.

        A leaky integrate-and-fire layer (``LIFNetwork``) sees every character
        produced; one that repeats fast enough to make its neuron fire is left
        out of the next step. Nothing is learned.
        """
        rng = random.Random(seed)
        reader = Reader(self.orders)
        fatigue = core.LIFNetwork(0.7, 2.5)  # fires at the fourth repeat in a row
        for token in prompt:
            reader.read(token, self.kinds)
            fatigue.forward([token])
        produced: list[int] = []
        tired: set[int] = set()
        tokens = range(self.vocab_size)
        for _ in range(length):
            _, found, weights, _, _ = self.predict(reader)
            mixed = self.mixture.distribution(found, weights)
            sharpened = [0.0 if token == 0 or token in tired else p ** 3 for token, p in zip(tokens, mixed)]
            token = rng.choices(tokens, weights=sharpened if any(sharpened) else mixed)[0]
            produced.append(token)
            reader.read(token, self.kinds)
            tired = set(fatigue.forward([token]))
        return produced
