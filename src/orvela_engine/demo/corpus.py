"""The text the demo learns from: presets, safe reading of a file, the split, the vocabulary."""

from __future__ import annotations

import collections
import errno
import os
import stat
import sys
import sysconfig
from collections.abc import Iterable

MIN_CORPUS_CHARS = 200
DEFAULT_MAX_CORPUS_BYTES = 64 * 1024 * 1024
CHUNK_BYTES = 1 << 20
UNKNOWN = "\ufffd"  # stands for every character the training text never showed

# Standard-library modules of the `stdlib` preset, read in this order; the
# held-out text is the end of the last one.
STDLIB_MODULES = ("textwrap.py", "functools.py", "dataclasses.py", "argparse.py",
                  "difflib.py", "enum.py", "inspect.py")
PRESETS = ("help", "stdlib")


class DemoError(Exception):
    """A problem with the input or the options, reported in one line."""


def describe_mode(mode: int) -> str:
    """What kind of file a mode is, for the error message."""
    kinds = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
             (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"))
    for test, kind in kinds:
        if test(mode):
            return kind
    return "not a regular file"


def read_regular_file(path: str, max_bytes: int, what: str = "corpus") -> bytes:
    """The bytes of a regular file no larger than `max_bytes` (`what` names it in messages).

    The kind and the size are checked before the file is opened (so that a
    FIFO without a writer cannot block the open), and again on the opened
    descriptor, which is what is then read (so that a file swapped in between
    is caught). Reading stops past the limit: a file that grows meanwhile
    is refused rather than read without end.
    """
    try:
        before = os.stat(path)
    except FileNotFoundError:
        raise DemoError(f"{what} file not found: {path}") from None
    except OSError as exc:
        raise DemoError(f"cannot read {what} {path}: {exc.strerror}") from None
    check_regular(path, before, max_bytes, what)
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0)
    try:
        descriptor = os.open(path, flags)
    except OSError as exc:
        if exc.errno == errno.ENOENT:
            raise DemoError(f"{what} file not found: {path}") from None
        raise DemoError(f"cannot read {what} {path}: {exc.strerror}") from None
    with os.fdopen(descriptor, "rb") as file:
        check_regular(path, os.fstat(descriptor), max_bytes, what)
        chunks, size = [], 0
        try:
            while size <= max_bytes:  # in chunks: a file that grows is cut one chunk past the limit
                chunk = file.read(min(CHUNK_BYTES, max_bytes + 1 - size))
                if not chunk:
                    break
                chunks.append(chunk)
                size += len(chunk)
        except OSError as exc:
            raise DemoError(f"cannot read {what} {path}: {exc.strerror}") from None
    data = b"".join(chunks)
    if len(data) > max_bytes:
        raise DemoError(f"{what} too large: {path} grew beyond the limit of {max_bytes:,} bytes")
    return data


def check_regular(path: str, status: os.stat_result, max_bytes: int, what: str) -> None:
    """Refuse anything but a regular file of at most `max_bytes` bytes."""
    if not stat.S_ISREG(status.st_mode):
        raise DemoError(f"{what} must be a regular file: {path} is {describe_mode(status.st_mode)}")
    if status.st_size > max_bytes:
        hint = ", see --max-corpus-bytes" if what == "corpus" else ""
        raise DemoError(f"{what} too large: {path} has {status.st_size:,} bytes "
                        f"(the limit is {max_bytes:,}{hint})")


def decode(path: str, data: bytes) -> str:
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise DemoError(f"corpus is not UTF-8 text: {path} (bad byte at offset {exc.start})") from None


def load_corpus(path: str | None, preset: str, max_bytes: int) -> tuple[str, str]:
    """Return (description, text) of the chosen corpus: a file, or a preset."""
    if path is not None:
        return path, decode(path, read_regular_file(path, max_bytes))
    version = ".".join(map(str, sys.version_info[:2]))
    if preset == "stdlib":
        folder = sysconfig.get_path("stdlib")
        parts = []
        for name in STDLIB_MODULES:
            module = os.path.join(folder, name)
            parts.append(decode(module, read_regular_file(module, max_bytes)))
        return f"Python {version} standard-library source ({', '.join(STDLIB_MODULES)})", "\n\n".join(parts)
    try:
        from pydoc_data.topics import topics
    except ImportError:
        raise DemoError("this Python has no help topics (pydoc_data); give a corpus with --corpus FILE") from None
    return f"Python {version} help topics", "\n\n".join(topics[key] for key in sorted(topics))


def split_corpus(text: str, train_chars: int, validation_chars: int,
                 test_chars: int) -> tuple[str, str, str]:
    """Cut the text into training, validation and test parts, in text order.

    The held-out parts are the end of the text; training takes up to
    `train_chars` characters right before them, so the model is always
    tested on text that follows what it read.
    """
    if not text:
        raise DemoError("corpus is empty")
    if len(text) < MIN_CORPUS_CHARS:
        raise DemoError(f"corpus too small: {len(text)} characters (need at least {MIN_CORPUS_CHARS})")
    test = min(test_chars, len(text) // 10)
    validation = min(validation_chars, len(text) // 10)
    end = len(text)
    held_out = end - test - validation
    train = min(train_chars, held_out)
    return text[held_out - train:held_out], text[held_out:end - test], text[end - test:]


class Vocabulary:
    """Characters of the training text as token ids, the most frequent first.

    Token 0 is the unknown character: every character that the training
    text never showed is read as it, and so is every character beyond the
    `limit` most frequent ones when a limit is given.
    """

    def __init__(self, text: str, limit: int | None = None) -> None:
        counts = collections.Counter(text)
        ordered = sorted(counts, key=lambda char: (-counts[char], char))
        self.distinct = len(ordered)  # distinct characters of the text, modelled or not
        self.chars = [UNKNOWN, *ordered[:limit]]
        self.ids = {char: token for token, char in enumerate(self.chars)}

    def __len__(self) -> int:
        return len(self.chars)

    def encode(self, text: str) -> list[int]:
        get = self.ids.get
        return [get(char, 0) for char in text]

    def decode(self, tokens: Iterable[int]) -> str:
        return "".join(self.chars[token] for token in tokens)
