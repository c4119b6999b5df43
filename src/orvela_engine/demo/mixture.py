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
Component = tuple[int, dict[int, float], float]  # slot, counts (up to a factor), their sum


def reading(potentials: dict[int, float]) -> tuple[dict[int, float], float]:
    """Synapse weights read as counts (up to a common factor), and their sum.

    A weight w that a counting synapse reached by c strengthenings at rate r
    is 1 - (1 - r)^c, so c = log(1 - w) / log(1 - r). The factor 1 / log(1 - r)
    cancels in every probability; the sums are exact (fsum), so nothing
    depends on the order in which the engine hands the synapses over.
    """
    logs = {token: math.log1p(-weight) for token, weight in potentials.items()}
    return logs, math.fsum(logs.values())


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
                   extra: Sequence[dict[int, float]] = ()) -> tuple[tuple[int, int], list[Component]]:
        """The step's gate and its components, from the synapses' raw potentials."""
        context = len(frequency) - 2
        found: list[Component] = []
        gate = (0, 0)
        for order in range(context):
            logs, total = reading(frequency[order])
            if logs:
                found.append((order, logs, total))
                gate = (order, min(int(total / self.log_keep + 0.5).bit_length(), COUNT_BUCKETS))
        for order in range(min(len(surprise), self.orders)):
            logs, total = reading(surprise[order])
            if logs:
                found.append((self.orders + 1 + order, logs, total))
        base = 2 * self.orders + 1
        for slot, potentials in enumerate((frequency[-2], frequency[-1], *extra), start=base):
            logs, total = reading(potentials)
            if logs:
                found.append((slot, logs, total))
        found.append((self.size - 1, {}, 1.0))  # the uniform distribution, always present
        return gate, found

    def weights(self, gate: tuple[int, int], found: list[Component]) -> list[float]:
        theta = self.parameters.get(gate)
        if theta is None:
            theta = self.parameters[gate] = [0.0] * self.size
        raw = [math.exp(theta[slot]) for slot, _, _ in found]
        total = math.fsum(raw)
        return [value / total for value in raw]

    def distribution(self, found: list[Component], weights: list[float]) -> list[float]:
        """The mixture's probability of every token."""
        mixed = [weights[-1] / self.vocab_size] * self.vocab_size
        for (_, logs, total), weight in zip(found, weights):
            scale = weight / total
            for token, value in logs.items():
                mixed[token] += scale * value
        return mixed

    def learn(self, gate: tuple[int, int], found: list[Component], weights: list[float], token: int) -> None:
        """One gradient step on the log probability of the token that came."""
        uniform = 1.0 / self.vocab_size
        each = [logs.get(token, 0.0) / total for _, logs, total in found]
        each[-1] = uniform
        mixed = math.fsum(w * p for w, p in zip(weights, each))
        theta = self.parameters[gate]
        for (slot, _, _), weight, p in zip(found, weights, each):
            theta[slot] += self.rate * weight * (p / mixed - 1.0)
