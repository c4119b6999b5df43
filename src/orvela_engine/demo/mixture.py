"""The mixture: turns the synapses' potentials into one distribution, and learns how.

Each component is the distribution that one neuron's synapses give (their
weights read as counts and normalised): the frequency synapses of every
context order and of the two word neurons, the surprise synapses of the
context orders, a chain of the orders with learned discounts (`Chain`),
and the uniform distribution. The mixture is a weighted sum of the
components present at a step. Its weights are the mean of two softmaxes of
parameters, each chosen by a gate: one by the step's confidence (the
highest context order whose neuron has synapses, and how many
strengthenings its synapses hold, in power-of-two buckets), one by where
the reader stands (the kind of the last character, the length of the word,
the column). It starts out trusting the chain, and the parameters follow
the gradient of the log probability of each character that comes (online,
as in context mixing).
"""

from __future__ import annotations

import math
from collections.abc import Sequence


COUNT_BUCKETS = 8
CHAIN_RATE = 0.02
START = math.log(3.0)  # logistic(log 3) = 0.75
CHAIN_START = 3.0  # the mixture starts out trusting the chain (about half the weight)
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


def sigmoid(value: float) -> float:
    return 1.0 / (1.0 + math.exp(-value))


def bucket(total: float, distinct: int) -> tuple[int, int]:
    """How sure a neuron's synapses are: a power-of-two bucket of their count, and of their number."""
    return min(int(total + 0.5).bit_length(), COUNT_BUCKETS), min(distinct, 4)


class Chain:
    """The context orders as one chain, each order falling back on the one below.

    From the uniform distribution up to the highest order whose context was
    seen, every order's surprise synapses (the frequency synapses where an
    order has none, as the longest order always) give each character they know its count c less a discount D, and pass
    the rest, D u / C of the mass (C the sum of the counts, u their number),
    to the order below: p(x) = max(c(x) - D, 0) / C + (D u / C) p_below(x).
    Each order and kind of synapse has its own discount, D = logistic(d),
    which starts at 0.75 and follows the gradient of the log probability of
    each character that comes.
    """

    def __init__(self, vocab_size: int, rate: float) -> None:
        self.vocab_size = vocab_size
        self.rate = rate
        self.parameters: dict[tuple[int, int], float] = {}

    def levels(self, top: int, frequency: Component, surprise: dict[int, Component], log_keep: float) -> list:
        """(key, discount, counts, count sum, escape share) of every level, bottom first."""
        levels = []
        chosen = [(1, order, surprise[order]) for order in range(top + 1) if order in surprise]
        if top not in surprise:  # the top order (or a context never extended): the frequency synapses
            chosen.append((0, top, frequency))
        for kind, order, (_, logs, total) in chosen:
            key = (kind, order)
            discount = sigmoid(self.parameters.get(key, START))
            scale = 1.0 / log_keep
            counts = {token: value * scale for token, value in logs.items()}
            count = total * scale
            levels.append((key, discount, counts, count, discount * len(counts) / count))
        return levels

    def probability(self, levels, token: int) -> tuple[float, list[float]]:
        """The chain's probability of `token`, and the probability below each level."""
        value = 1.0 / self.vocab_size
        below = []
        for _, discount, counts, count, escape in levels:
            below.append(value)
            value = max(counts.get(token, 0.0) - discount, 0.0) / count + escape * value
        return value, below

    def distribution(self, levels) -> list[float]:
        out = [1.0 / self.vocab_size] * self.vocab_size
        for _, discount, counts, count, escape in levels:
            out = [escape * p for p in out]
            for token, value in counts.items():
                out[token] += max(value - discount, 0.0) / count
        return out

    def learn(self, levels, token: int) -> None:
        """One gradient step of every discount on the log probability of `token`."""
        value, below = self.probability(levels, token)
        if not value > 0.0:
            return
        through = 1.0 / value
        for (key, discount, counts, count, escape), lower in zip(reversed(levels), reversed(below)):
            seen = counts.get(token, 0.0) > discount
            slope = (len(counts) * lower - seen) / count  # d p / d discount
            step = self.rate * through * slope * discount * (1.0 - discount)
            self.parameters[key] = self.parameters.get(key, START) + step
            through *= escape


class Mixture:
    """A confidence-gated linear mixture of the synapses' distributions."""

    def __init__(self, orders: int, vocab_size: int, rate: float, log_keep: float) -> None:
        self.orders = orders
        self.vocab_size = vocab_size
        self.rate = rate
        self.log_keep = log_keep
        self.names = ([f"order {n} frequency" for n in range(orders + 1)]
                      + [f"order {n} surprise" for n in range(orders)]
                      + ["word", "word pair", "order chain", "uniform"])
        self.chain = Chain(vocab_size, CHAIN_RATE)
        self.size = len(self.names)
        self.chain_slot = self.size - 2
        self.parameters: dict[tuple[int, ...], list[float]] = {}

    def components(self, frequency: Sequence[dict[int, float]], surprise: Sequence[dict[int, float]],
                   situation: tuple[int, ...]) -> tuple[tuple[tuple[int, ...], ...], list[Component]]:
        """The step's two gates and its components, from the synapses' raw potentials.

        The first gate is the confidence of the longest context; the second,
        where the reader stands (`Reader.situation`).
        """
        context = len(frequency) - 2
        found: list[Component] = []
        gate: tuple[int, ...] = (0, 0, 0)
        top = None
        for order in range(context):
            logs, total = reading(frequency[order])
            if logs:
                top = (order, logs, total)
                found.append(top)
                gate = (0, order, min(int(total / self.log_keep + 0.5).bit_length(), COUNT_BUCKETS))
        lower = {}
        for order in range(min(len(surprise), self.orders)):
            logs, total = reading(surprise[order])
            if logs:
                lower[order] = (self.orders + 1 + order, logs, total)
                found.append(lower[order])
        base = 2 * self.orders + 1
        for slot, potentials in enumerate((frequency[-2], frequency[-1]), start=base):
            logs, total = reading(potentials)
            if logs:
                found.append((slot, logs, total))
        if top is not None:
            self.levels = self.chain.levels(top[0], top, lower, self.log_keep)
            found.append((self.chain_slot, {}, 1.0))  # stands for the chain, computed from `levels`
        found.append((self.size - 1, {}, 1.0))  # the uniform distribution, always present
        return (gate, (1, *situation)), found

    def own_weights(self, key: tuple[int, ...], found: list[Component]) -> list[float]:
        """The weights that one gate's parameters give the components present."""
        theta = self.parameters.get(key)
        if theta is None:
            theta = self.parameters[key] = [0.0] * self.size
            theta[self.chain_slot] = CHAIN_START
        raw = [math.exp(theta[slot]) for slot, _, _ in found]
        total = math.fsum(raw)
        return [value / total for value in raw]

    def weights(self, gates: tuple[tuple[int, ...], ...], found: list[Component]) -> list[float]:
        """The mixture's weights: the mean of the two gates' weights."""
        first, second = (self.own_weights(key, found) for key in gates)
        return [0.5 * (a + b) for a, b in zip(first, second)]

    def distribution(self, found: list[Component], weights: list[float]) -> list[float]:
        """The mixture's probability of every token."""
        mixed = [weights[-1] / self.vocab_size] * self.vocab_size
        for (slot, logs, total), weight in zip(found, weights):
            if slot == self.chain_slot:
                for token, value in enumerate(self.chain.distribution(self.levels)):
                    mixed[token] += weight * value
                continue
            scale = weight / total
            for token, value in logs.items():
                mixed[token] += scale * value
        return mixed

    def learn(self, gates: tuple[tuple[int, ...], ...], found: list[Component], weights: list[float],
              token: int) -> None:
        """One gradient step of both gates on the log probability of the token that came."""
        uniform = 1.0 / self.vocab_size
        each = [logs.get(token, 0.0) / total if slot != self.chain_slot
                else self.chain.probability(self.levels, token)[0] for slot, logs, total in found]
        each[-1] = uniform
        if len(found) > 1 and found[-2][0] == self.chain_slot:
            self.chain.learn(self.levels, token)
        step = 0.5 * self.rate / math.fsum(w * p for w, p in zip(weights, each))
        for key in gates:
            own = self.own_weights(key, found)
            own_mixed = math.fsum(w * p for w, p in zip(own, each))
            theta = self.parameters[key]
            for (slot, _, _), weight, p in zip(found, own, each):
                theta[slot] += step * weight * (p - own_mixed)
