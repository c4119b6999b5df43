"""Checkpoints: the whole state of a run in one file, replaced atomically.

The state of a run (`RunState`) is the engine's instances (the model's
synapses) and plain Python values. A checkpoint stores the instances as
the engine's own checkpoint records and everything else as JSON, so that
reading one never runs code from the file. The layout:

    magic          23 bytes  b"orvela-demo checkpoint\\n"
    version        u32       2 (version 1 was a pickle; it is not read)
    state length   u64       J
    record lengths u64 x 2   F, S: the frequency and surprise synapses
    state          J bytes   UTF-8 JSON, see `state_document`
    records        F + S bytes
    checksum       u32       CRC-32 (zlib) of every byte before it

All integers little-endian. A checkpoint remembers the corpus (a digest of
its text), the options that decide the results and the seed, and is
refused for a run whose corpus or options differ, so that a resumed run
finishes exactly as the uninterrupted one would have.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import struct
import zlib
from typing import Any

import orvela_engine
from orvela_engine import _checkpoint
from orvela_engine.demo.corpus import DemoError, check_regular
from orvela_engine.demo.mixture import Mixture
from orvela_engine.demo.model import NEWLINE, OTHER, SpikingModel

MAGIC = b"orvela-demo checkpoint\n"
VERSION = 2
HEADER = struct.Struct("<IQQQ")  # version, state length, the two record lengths
HEADER_BYTES = len(MAGIC) + HEADER.size
MAX_CHECKPOINT_BYTES = 1 << 40
PICKLE_START = b"\x80"  # how every pickle of protocol 2 or later begins (version 1 was one)


@dataclasses.dataclass
class RunState:
    """Everything a run has learned so far and where it stands."""

    corpus_digest: str
    settings: dict[str, Any]
    seed: int
    vocabulary: list[str]
    model: SpikingModel
    position: int = 0  # training characters read
    curve: list[dict[str, Any]] = dataclasses.field(default_factory=list)
    train_seconds: float = 0.0


def corpus_digest(text: str) -> str:
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()


# ------------------------------------------------------------------ writing


def state_document(state: RunState) -> dict[str, Any]:
    """The run's Python state as plain JSON values (the synapses go beside it as records)."""
    model = state.model
    reader = model.reader
    return {
        "corpus_digest": state.corpus_digest,
        "settings": state.settings,
        "seed": state.seed,
        "vocabulary": state.vocabulary,
        "position": state.position,
        "curve": state.curve,
        "train_seconds": state.train_seconds,
        "read": model.read,
        "reader": {"recent": reader.recent, "word": reader.word, "previous_word": reader.previous_word,
                   "word_length": reader.word_length, "column": reader.column, "last_kind": reader.last_kind},
        "gates": [[list(key), theta] for key, theta in model.mixture.parameters.items()],
        "discounts": [[kind, order, value] for (kind, order), value in model.mixture.chain.parameters.items()],
    }


def save(path: str, state: RunState) -> None:
    """Write the state to `path` atomically (as `orvela_engine.save` writes a file)."""
    document = json.dumps(state_document(state), separators=(",", ":")).encode("ascii")
    records = [orvela_engine.dumps(state.model.synapses.frequency), orvela_engine.dumps(state.model.synapses.surprise)]
    head = MAGIC + HEADER.pack(VERSION, len(document), *map(len, records))
    checksum = 0
    for part in (head, document, *records):
        checksum = zlib.crc32(part, checksum)
    try:
        _checkpoint.replace_file(path, [head, document, *records, struct.pack("<I", checksum)])
    except OSError as exc:
        raise DemoError(f"cannot write checkpoint {path}: {exc.strerror or exc}") from None


# ------------------------------------------------------------------ reading


def read_checkpoint_file(path: str) -> bytes:
    """The bytes of a checkpoint file, read only as far as its header announces."""
    try:
        check_regular(path, os.stat(path), MAX_CHECKPOINT_BYTES, "checkpoint")
        descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0))
    except FileNotFoundError:
        raise DemoError(f"checkpoint file not found: {path}") from None
    except OSError as exc:
        raise DemoError(f"cannot read checkpoint {path}: {exc.strerror}") from None
    with os.fdopen(descriptor, "rb") as file:
        status = os.fstat(descriptor)
        check_regular(path, status, MAX_CHECKPOINT_BYTES, "checkpoint")
        os.set_blocking(descriptor, True)
        try:
            head = file.read(HEADER_BYTES)
            if not head.startswith(MAGIC) or len(head) < HEADER_BYTES:
                refuse_foreign(path, head)
            version, *lengths = HEADER.unpack_from(head, len(MAGIC))
            if version != VERSION:
                raise DemoError(f"checkpoint {path} has format version {version}; this program reads "
                                f"version {VERSION}")
            size = HEADER_BYTES + sum(lengths) + 4
            if status.st_size != size:
                raise DemoError(f"not a checkpoint of this program: {path} has {status.st_size:,} bytes, "
                                f"its header announces {size:,}")
            data = head + file.read(size - HEADER_BYTES + 1)
        except OSError as exc:
            raise DemoError(f"cannot read checkpoint {path}: {exc.strerror}") from None
    if len(data) != size:
        raise DemoError(f"checkpoint {path} changed while it was read")
    return data


def refuse_foreign(path: str, head: bytes) -> None:
    if head.startswith(PICKLE_START):
        raise DemoError(f"{path} is a checkpoint of an earlier version of this program (a pickle, which is not "
                        "read: loading one can run code); train again to make a new one")
    raise DemoError(f"not a checkpoint of this program: {path}")


def load(path: str) -> RunState:
    """Read a checkpoint written by `save`; anything else gives a one-line DemoError."""
    data = memoryview(read_checkpoint_file(path))
    _, length, frequency, surprise = HEADER.unpack_from(data, len(MAGIC))
    (stored,) = struct.unpack_from("<I", data, len(data) - 4)
    if zlib.crc32(data[:-4]) != stored:
        raise DemoError(f"checkpoint {path} is corrupted (checksum mismatch)")
    at = HEADER_BYTES
    try:
        document = json.loads(bytes(data[at:at + length]))
        at += length
        records = [orvela_engine.loads(data[at:at + frequency], orvela_engine.CausalSynapses),
                   orvela_engine.loads(data[at + frequency:at + frequency + surprise], orvela_engine.CausalSynapses)]
        return restore(document, records)
    except (ValueError, TypeError, KeyError, IndexError, RecursionError) as exc:
        raise DemoError(f"not a checkpoint of this program: {path} ({exc})") from None


def whole(value: Any, low: int, high: int, what: str) -> int:
    if type(value) is not int or not low <= value <= high:
        raise ValueError(f"{what} must be an integer from {low} to {high}")
    return value


def real(value: Any, what: str) -> float:
    if type(value) is not float:
        raise ValueError(f"{what} must be a number")
    return value


def restore(document: Any, records: list[orvela_engine.CausalSynapses]) -> RunState:
    """The run state a checkpoint's JSON and records describe; ValueError for anything a run cannot hold."""
    if not isinstance(document, dict):
        raise ValueError("the state is not a JSON object")
    settings = document["settings"]
    if not isinstance(settings, dict):
        raise ValueError("settings must be an object")
    orders = whole(settings["orders"], 1, 16, "orders")
    mix_rate = real(settings["mix_rate"], "mix_rate")
    mix_every = whole(settings["mix_every"], 1, 2**62, "mix_every")
    vocabulary = document["vocabulary"]
    if (not isinstance(vocabulary, list) or not vocabulary
            or not all(isinstance(char, str) and len(char) == 1 for char in vocabulary)
            or len(set(vocabulary)) != len(vocabulary)):
        raise ValueError("the vocabulary must be a list of distinct characters")
    model = SpikingModel(vocabulary, orders, mix_rate, mix_every)
    model.synapses.frequency, model.synapses.surprise = records
    model.read = whole(document["read"], 0, 2**62, "read")
    restore_reader(model, document["reader"])
    restore_mixture(model.mixture, document["gates"], document["discounts"])
    curve = document["curve"]
    if not isinstance(curve, list):
        raise ValueError("the learning curve must be a list")
    for point in curve:
        if not isinstance(point, dict) or set(point) != {"chars", "top1", "top5", "bits_per_char", "positions"}:
            raise ValueError("a learning-curve point has other fields")
        whole(point["chars"], 0, 2**62, "a curve point's chars")
        whole(point["positions"], 0, 2**62, "a curve point's positions")
        for key in ("top1", "top5", "bits_per_char"):
            real(point[key], f"a curve point's {key}")
    seconds = real(document["train_seconds"], "train_seconds")
    digest = document["corpus_digest"]
    if not isinstance(digest, str):
        raise ValueError("corpus_digest must be a string")
    return RunState(corpus_digest=digest, settings=settings, seed=whole(document["seed"], 0, 2**63 - 1, "seed"),
                    vocabulary=vocabulary, model=model, position=whole(document["position"], 0, 2**62, "position"),
                    curve=curve, train_seconds=seconds)


def restore_reader(model: SpikingModel, saved: Any) -> None:
    reader = model.reader
    recent = saved["recent"]
    if not isinstance(recent, list) or len(recent) > model.orders:
        raise ValueError("the reader's recent characters must be a list of at most `orders` tokens")
    reader.recent = [whole(token, 0, model.vocab_size - 1, "a recent token") for token in recent]
    reader.word = whole(saved["word"], 0, 2**64 - 1, "word")
    reader.previous_word = whole(saved["previous_word"], 0, 2**64 - 1, "previous_word")
    reader.word_length = whole(saved["word_length"], 0, 2**62, "word_length")
    reader.column = whole(saved["column"], 0, 2**62, "column")
    reader.last_kind = whole(saved["last_kind"], 0, max(NEWLINE, OTHER), "last_kind")


def restore_mixture(mixture: Mixture, gates: Any, discounts: Any) -> None:
    if not isinstance(gates, list) or not isinstance(discounts, list):
        raise ValueError("the mixture's parameters must be lists")
    for key, theta in gates:
        if not isinstance(key, list) or not isinstance(theta, list) or len(theta) != mixture.size:
            raise ValueError("a gate's parameters do not fit the mixture")
        gate = tuple(whole(part, 0, 2**62, "a gate") for part in key)
        mixture.parameters[gate] = [real(value, "a mixture parameter") for value in theta]
    for kind, order, value in discounts:
        key = (whole(kind, 0, 1, "a discount's kind"), whole(order, 0, mixture.orders, "a discount's order"))
        mixture.chain.parameters[key] = real(value, "a discount")
