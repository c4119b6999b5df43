"""The mixture: turns the synapses' potentials into one distribution, and learns how.

Each component is the distribution that one neuron's synapses give (their
weights read as counts and normalised): the frequency synapses of every
context order and of the two word neurons, the surprise synapses of the
context orders, and the uniform distribution. The mixture is a weighted
sum of the components present at a step. Its weights are a softmax of
parameters chosen by the step's confidence: the highest context order
whose neuron has synapses, and how many strengthenings its synapses hold
(a power-of-two bucket). The parameters follow the gradient of the log
probability of each character that comes (online, as in context mixing).
"""

from __future__ import annotations

import math
from collections.abc import Sequence


COUNT_BUCKETS = 8


def as_distribution(potentials: dict[int, float], log_keep: float) -> tuple[list[tuple[int, float]], float]:
    """Synapse weights read as counts, as (token, probability) pairs in token order, and their total.

    A weight w that a counting synapse reached by c strengthenings at rate r
    is 1 - (1 - r)^c, so c = log(1 - w) / log(1 - r); `log_keep` is log(1 - r).
    """
    counts = sorted((token, math.log1p(-weight) / log_keep) for token, weight in potentials.items())
    total = math.fsum(count for _, count in counts)
    if not total > 0.0:
        return [], 0.0
    return [(token, count / total) for token, count in counts], total


class Mixture:
    """A confidence-gated linear mixture of the synapses' distributions."""

    def __init__(self, orders: int, vocab_size: int, rate: float, log_keep: float,
                 extra: Sequence[str] = ()) -> None:
        self.orders = orders
        self.vocab_size = vocab_size
        self.rate = rate
        self.log_keep = log_keep
        self.names = ([f"order {n} frequency" for n in range(orders + 1)]
                      + [f"order {n} surprise" for n in range(orders)]
                      + ["word", "word pair", *extra, "uniform"])
        self.size = len(self.names)
        self.parameters: dict[tuple[int, int], list[float]] = {}
        self.usage = [0.0] * self.size  # summed weights, for the report

    def components(self, frequency: Sequence[dict[int, float]], surprise: Sequence[dict[int, float]],
                   extra: Sequence[dict[int, float]] = ()) -> tuple[tuple[int, int], list[tuple[int, dict[int, float]]]]:
        """The step's gate and its (slot, distribution) pairs, from the raw potentials."""
        context = len(frequency) - 2
        found: list[tuple[int, dict[int, float]]] = []
        gate = (0, 0)
        for order in range(context):
            pairs, total = as_distribution(frequency[order], self.log_keep)
            if pairs:
                found.append((order, dict(pairs)))
                gate = (order, min(int(total + 0.5).bit_length(), COUNT_BUCKETS))
        for order in range(min(len(surprise), self.orders)):
            pairs, _ = as_distribution(surprise[order], self.log_keep)
            if pairs:
                found.append((self.orders + 1 + order, dict(pairs)))
        base = 2 * self.orders + 1
        for slot, potentials in enumerate((frequency[-2], frequency[-1], *extra), start=base):
            pairs, _ = as_distribution(potentials, self.log_keep)
            if pairs:
                found.append((slot, dict(pairs)))
        found.append((self.size - 1, {}))  # the uniform distribution, always present
        return gate, found

    def weights(self, gate: tuple[int, int], found: list[tuple[int, dict[int, float]]]) -> list[float]:
        theta = self.parameters.get(gate)
        if theta is None:
            theta = self.parameters[gate] = [0.0] * self.size
        raw = [math.exp(theta[slot]) for slot, _ in found]
        total = math.fsum(raw)
        return [value / total for value in raw]

    def probability(self, found: list[tuple[int, dict[int, float]]], weights: list[float], token: int) -> list[float]:
        """Each component's probability of `token`."""
        uniform = 1.0 / self.vocab_size
        return [uniform if slot == self.size - 1 else distribution.get(token, 0.0)
                for slot, distribution in found]

    def distribution(self, found: list[tuple[int, dict[int, float]]], weights: list[float]) -> list[float]:
        """The mixture's probability of every token."""
        mixed = [weights[-1] / self.vocab_size] * self.vocab_size
        for (slot, distribution), weight in zip(found, weights):
            for token, p in distribution.items():
                mixed[token] += weight * p
        return mixed

    def learn(self, gate: tuple[int, int], found: list[tuple[int, dict[int, float]]],
              weights: list[float], token: int) -> None:
        """One gradient step on the log probability of the token that came."""
        each = self.probability(found, weights, token)
        total = math.fsum(w * p for w, p in zip(weights, each))
        theta = self.parameters[gate]
        for (slot, _), weight, p in zip(found, weights, each):
            theta[slot] += self.rate * weight * (p / total - 1.0)

    def note_usage(self, found: list[tuple[int, dict[int, float]]], weights: list[float]) -> None:
        for (slot, _), weight in zip(found, weights):
            self.usage[slot] += weight
