"""Scoring predictors on held-out text: top-1, top-5 and bits per character.

Every predictor hands over a probability for every token of the vocabulary
(token 0 standing for all characters the training text never showed). One
rule gives every predictor the same floor, so that no character ever costs
infinitely many bits: the distribution is mixed with the uniform one at
weight FLOOR_SHARE. Ranks break ties by the smaller token.
"""

from __future__ import annotations

import dataclasses
import heapq
import math
from collections.abc import Sequence

FLOOR_SHARE = 2.0 ** -10


def floored(probabilities: Sequence[float], token: int) -> float:
    """The probability of `token` after the common floor: (1 - s) p / sum(p) + s / V."""
    total = math.fsum(probabilities)
    size = len(probabilities)
    if not total > 0.0:
        return 1.0 / size
    return (1.0 - FLOOR_SHARE) * probabilities[token] / total + FLOOR_SHARE / size


def top_tokens(probabilities: Sequence[float], k: int) -> list[int]:
    """The k likeliest tokens, the smaller token first on ties (the floor changes no rank)."""
    return heapq.nlargest(k, range(len(probabilities)), key=probabilities.__getitem__)


@dataclasses.dataclass
class Score:
    """Hits and the summed information content of one predictor."""

    top1: int = 0
    top5: int = 0
    bits: float = 0.0
    count: int = 0

    def add(self, probabilities: Sequence[float], target: int) -> None:
        best = top_tokens(probabilities, 5)
        self.count += 1
        self.top1 += best[0] == target
        self.top5 += target in best
        self.bits -= math.log2(floored(probabilities, target))

    def summary(self) -> dict[str, float]:
        count = max(self.count, 1)
        return {"top1": round(100.0 * self.top1 / count, 3), "top5": round(100.0 * self.top5 / count, 3),
                "bits_per_char": round(self.bits / count, 4), "positions": self.count}


def stretch_ends(steps: int, points: int) -> list[int]:
    """Ends of `points` stretches of `steps` steps, each twice the one before (fewer for short runs)."""
    return sorted({steps >> (points - 1 - i) for i in range(points)} - {0})
