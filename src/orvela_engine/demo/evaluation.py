"""Scoring predictors on held-out text: top-1, top-5 and bits per character.

Every predictor hands over a probability for every token of the vocabulary
(token 0 standing for all characters the training text never showed). One
rule gives every predictor the same floor, so that no character ever costs
infinitely many bits: the distribution is mixed with the uniform one at
weight FLOOR_SHARE. Ranks break ties by the smaller token.

The headline is scored as compressors are (`compression_scores`): the
native model reads the text before the test part and then the test part,
predicting every byte before it learns it, and pays -log2 p for each bit of
the test part's UTF-8 bytes; the compressors of `baselines` pay the bytes
the test part adds to their output. Both are divided by the test part's
characters, and every character counts as it is (there is no pooled unknown
character and no floor).
"""

from __future__ import annotations

import dataclasses
import heapq
import math
import subprocess
from collections.abc import Callable, Sequence
from typing import Any

from orvela_engine.demo import baselines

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


NATIVE_MODEL = "native model"
CURVE_STRETCHES = 10


def prequential_bits(codec: Any, data: bytes, ends: Sequence[int], level: int, memory: int) -> list[float]:
    """The native model's cost in bits of data[:end] for every end (ascending byte offsets), in one read."""
    encoder = codec.Encoder(level, memory)
    found, start = [], 0
    for end in ends:
        encoder.encode(memoryview(data)[start:end])
        found.append(encoder.bits)
        start = end
    return found


def compression_scores(context: str, test: str, progress: Callable[[str], None] = lambda text: None,
                       level: int | None = None, memory: int | None = None) -> dict[str, Any]:
    """Bits per test character of the native model (prequential) and of each compressor (conditional).

    Also the curve of the whole read: cumulative bits per character at
    CURVE_STRETCHES even points along context + test (and at the test's
    start), from the model's running cost and the compressed sizes of
    the prefixes.
    """
    from orvela_engine import _codec as codec

    level = codec.DEFAULT_LEVEL if level is None else level
    memory = codec.DEFAULT_MEMORY if memory is None else memory
    text = context + test
    marks = sorted({len(context), *(len(text) * i // CURVE_STRETCHES for i in range(1, CURVE_STRETCHES + 1))} - {0})
    data = text.encode("utf-8")
    ends, position, offset = [], 0, 0
    for mark in marks:  # byte offsets of the character positions
        offset += len(text[position:mark].encode("utf-8"))
        ends.append(offset)
        position = mark
    at_test = marks.index(len(context)) if context else None
    test_chars = max(len(test), 1)

    def conditional(bits: list[float]) -> float:
        before = bits[at_test] if at_test is not None else 0.0
        return round((bits[-1] - before) / test_chars, 4)

    memory = codec.memory_for(len(data), memory)  # the budget compress gives a file of this text
    progress(f"{NATIVE_MODEL}: reading {len(data):,} bytes")
    model_bits = prequential_bits(codec, data, ends, level, memory)
    curve: dict[str, list[Any]] = {"chars": marks}
    curve[NATIVE_MODEL] = [round(bits / chars, 4) for bits, chars in zip(model_bits, marks)]
    scores = {}
    found, missing = baselines.compressors()
    for name, size in found.items():
        progress(f"{name}: compressing {len(ends)} prefixes")
        try:
            bits = [8.0 * value for value in baselines.prefix_sizes(size, data, ends)]
        except (OSError, subprocess.SubprocessError) as exc:  # an outside tool that fails costs its row only
            missing.append(f"{name} (it failed: {exc})")
            continue
        scores[name] = conditional(bits)
        curve[name] = [round(value / chars, 4) for value, chars in zip(bits, marks)]
    return {
        "context_chars": len(context), "test_chars": len(test),
        "test_bytes": len(data) - (ends[at_test] if at_test is not None else 0),
        "model": {"name": NATIVE_MODEL, "level": level, "memory": memory, "model_version": codec.MODEL_VERSION,
                  "bits_per_char": conditional(model_bits)},
        "compressors": scores, "missing": missing, "curve": curve,
    }
