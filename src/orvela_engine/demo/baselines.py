"""The baselines the model is measured against, counted on the training text.

- the unigram: every character at its training frequency;
- character n-grams with interpolated Kneser-Ney smoothing, one for each
  order k = 1 .. 8, where order k means k characters of context. The
  highest order uses raw counts, every lower order the number of distinct
  characters seen before the n-gram (continuation counts); each order has
  its own discount D = n1 / (n1 + 2 n2) from its count-of-counts, and the
  chain ends in the uniform distribution over the vocabulary.

Only the contexts that occur in the held-out text are kept after counting,
so the tables stay small whatever the size of the training text.

Beside them, general-purpose compressors measured on the same bytes
(`compressors`): xz and bz2 from the standard library, PPMd (7-Zip's
variant H, through `pyppmd`, in the `demo` extra) and zpaq's strongest
method when a `zpaq` command is on PATH. A compressor's conditional cost of
the test text is the size of compress(context + test) minus the size of
compress(context), in bits per test character.
"""

from __future__ import annotations

import bz2
import collections
import lzma
import os
import shutil
import subprocess
import tempfile
from collections.abc import Callable, Sequence

MAX_ORDER = 8


def as_text(tokens: Sequence[int]) -> str:
    """Tokens as a string, one character per token, for fast slicing and counting."""
    return "".join(map(chr, tokens))


def discount(counts: collections.Counter) -> float:
    """Kneser-Ney's estimate of the absolute discount from the count-of-counts."""
    n1 = n2 = 0
    for count in counts.values():
        if count == 1:
            n1 += 1
        elif count == 2:
            n2 += 1
    return n1 / (n1 + 2 * n2) if n1 else 0.5


class Table:
    """Counts of one order, for the contexts that matter: context -> (total, discount mass, followers)."""

    def __init__(self, grams: collections.Counter, needed: set[str]) -> None:
        self.discount = discount(grams)
        followers: dict[str, dict[int, int]] = collections.defaultdict(dict)
        for gram, count in grams.items():
            context = gram[:-1]
            if context in needed:
                followers[context][ord(gram[-1])] = count
        self.rows = {}
        for context, row in followers.items():
            total = sum(row.values())
            self.rows[context] = (total, self.discount * len(row) / total,
                                  [(token, (count - self.discount) / total) for token, count in sorted(row.items())])

    def step(self, context: str, lower: list[float]) -> list[float]:
        """This order's distribution in `context`, interpolated with the lower order's."""
        row = self.rows.get(context)
        if row is None:
            return lower
        _, gamma, share = row
        out = [gamma * p for p in lower]
        for token, value in share:
            out[token] += value
        return out


class NGramBaselines:
    """The unigram and the Kneser-Ney n-grams of orders 1 .. `max_order`."""

    def __init__(self, train: Sequence[int], held_out: Sequence[int], vocab_size: int,
                 max_order: int = MAX_ORDER) -> None:
        self.vocab_size = vocab_size
        self.max_order = max_order
        text, stream = as_text(train), as_text(held_out)
        needed = [{stream[i - k:i] for i in range(k, len(stream) + 1)} for k in range(max_order + 1)]
        counts = collections.Counter(train)
        total = max(len(train), 1)
        self.unigram = [counts[token] / total for token in range(vocab_size)]
        self.raw: list[Table] = []
        self.continuation: list[Table] = []
        previous = None
        for k in range(max_order + 1):
            grams = collections.Counter(text[i:i + k + 1] for i in range(len(text) - k))
            self.raw.append(Table(grams, needed[k]))
            if previous is not None:  # continuation counts of order k - 1 from the distinct (k + 1)-grams
                self.continuation.append(Table(collections.Counter(gram[1:] for gram in grams), needed[k - 1]))
            previous = grams
        del previous

    def names(self) -> list[str]:
        return ["unigram", *(f"{k}-gram KN" for k in range(1, self.max_order + 1))]

    def distributions(self, history: str) -> list[list[float]]:
        """Every baseline's distribution of the next token after `history` (its tail is used)."""
        uniform = [1.0 / self.vocab_size] * self.vocab_size
        found = [self.unigram]
        lower = self.continuation[0].step("", uniform)
        for k in range(1, self.max_order + 1):
            context = history[len(history) - k:] if len(history) >= k else None
            if context is None:  # too little history for this order: the order below decides
                found.append(found[-1])
                continue
            found.append(self.raw[k].step(context, lower))
            if k < self.max_order:
                lower = self.continuation[k].step(context, lower)
        return found


# ------------------------------------------------------------- compressors

PPMD_MEMORY = 1 << 28
ZPAQ_TIMEOUT = 3600.0


def xz_size(data: bytes) -> int:
    return len(lzma.compress(data, preset=9 | lzma.PRESET_EXTREME))


def bz2_size(data: bytes) -> int:
    return len(bz2.compress(data, 9))


def ppmd_size(order: int) -> Callable[[bytes], int]:
    import pyppmd

    def size(data: bytes) -> int:
        return len(pyppmd.compress(data, max_order=order, mem_size=PPMD_MEMORY, variant="H"))

    return size


def zpaq_size(data: bytes) -> int:
    """Bytes of a zpaq archive holding `data` as one file, method 5, one thread."""
    command = shutil.which("zpaq")
    if command is None:
        raise FileNotFoundError("zpaq")
    with tempfile.TemporaryDirectory(prefix="orvela-zpaq-") as folder:
        with open(os.path.join(folder, "text"), "wb") as file:
            file.write(data)
        subprocess.run([command, "a", "archive.zpaq", "text", "-m5", "-t1", "-noattributes"], cwd=folder,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=ZPAQ_TIMEOUT)
        return os.path.getsize(os.path.join(folder, "archive.zpaq"))


def compressors() -> tuple[dict[str, Callable[[bytes], int]], list[str]]:
    """The compressors this machine has, strongest first, and a note for each one it lacks."""
    found: dict[str, Callable[[bytes], int]] = {}
    missing = []
    if shutil.which("zpaq"):
        found["zpaq -m5"] = zpaq_size
    else:
        missing.append("zpaq -m5 (no zpaq command on PATH; Debian's zpaq package)")
    try:
        import pyppmd  # noqa: F401
    except ImportError:
        missing.append("PPMd (pyppmd is not installed: pip install orvela_engine[demo])")
    else:
        found["PPMd order 16"] = ppmd_size(16)
        found["PPMd order 8"] = ppmd_size(8)
    found["xz -9e"] = xz_size
    found["bz2 -9"] = bz2_size
    return found, missing


def prefix_sizes(size: Callable[[bytes], int], data: bytes, ends: Sequence[int]) -> list[int]:
    """Compressed sizes of data[:end] for every end (byte offsets)."""
    return [size(data[:end]) for end in ends]
