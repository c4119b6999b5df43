"""Checkpoints: the whole state of a run, pickled and replaced atomically.

The state is one plain object (`RunState`) that holds the engine's own
instances as they are, next to Python lists, dicts and numbers; pickling
it relies on nothing but the engine instances being picklable themselves.
A checkpoint remembers the corpus (a digest of its text), the options that
decide the results and the seed, and is refused for a run whose corpus or
options differ, so that a resumed run finishes exactly as the uninterrupted
one would have.
"""

from __future__ import annotations

import dataclasses
import hashlib
import os
import pickle
import tempfile
from typing import Any

from orvela_engine.demo.corpus import DemoError, read_regular_file

FORMAT = "orvela-demo checkpoint 1"
MAX_CHECKPOINT_BYTES = 1 << 40


@dataclasses.dataclass
class RunState:
    """Everything a run has learned so far and where it stands."""

    corpus_digest: str
    settings: dict[str, Any]
    seed: int
    vocabulary: list[str]
    model: Any  # the engine instances and the mixture, see `cli.Model`
    position: int = 0  # training characters read
    curve: list[dict[str, Any]] = dataclasses.field(default_factory=list)
    train_seconds: float = 0.0
    format: str = FORMAT


def corpus_digest(text: str) -> str:
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()


def save(path: str, state: RunState) -> None:
    """Write the state to `path` atomically: a temporary file, flushed and synced, then renamed."""
    directory = os.path.dirname(os.path.abspath(path))
    try:
        data = pickle.dumps(state, protocol=pickle.HIGHEST_PROTOCOL)
    except (TypeError, pickle.PicklingError, AttributeError) as exc:
        raise DemoError(f"cannot save checkpoint: this engine cannot pickle its instances ({exc})") from None
    try:
        descriptor, temporary = tempfile.mkstemp(prefix=".checkpoint-", dir=directory)
    except OSError as exc:
        raise DemoError(f"cannot write checkpoint {path}: {exc.strerror}") from None
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except OSError as exc:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise DemoError(f"cannot write checkpoint {path}: {exc.strerror}") from None
    try:  # make the rename itself durable
        folder = os.open(directory, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(folder)
    except OSError:
        pass
    finally:
        os.close(folder)


def load(path: str) -> RunState:
    """Read a checkpoint written by `save` (pickle: load only checkpoints you wrote yourself)."""
    data = read_regular_file(path, MAX_CHECKPOINT_BYTES, "checkpoint")
    try:
        state = pickle.loads(data)
    except Exception as exc:  # noqa: BLE001 - any unpickling failure means: not a checkpoint of ours
        raise DemoError(f"not a checkpoint of this program: {path} ({type(exc).__name__})") from None
    if not isinstance(state, RunState) or getattr(state, "format", None) != FORMAT:
        raise DemoError(f"not a checkpoint of this program: {path}")
    return state
