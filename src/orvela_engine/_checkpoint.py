"""Checkpoints of the six native classes: exact state as bytes and files.

`dumps` reads an instance's complete state (under its shared access, so a
save never sees a half-done update) into one checksummed record; `loads`
checks the record and builds a new instance that continues bit for bit.
`save` and `load` put the record in a file, replacing it atomically. The
record format is described in docs/checkpoint-format.md.

Importing this module registers `copyreg` reducers, so `pickle`, `copy.copy`
and `copy.deepcopy` work for all six classes and give independent instances.
"""

from __future__ import annotations

import copyreg
import os
import secrets
from typing import Callable, Optional, Union

from orvela_engine import _state
from orvela_engine import orvela_native_core as _core

__all__ = ["CheckpointError", "dumps", "loads", "save", "load"]

StrPath = Union[str, "os.PathLike[str]"]

_CLASSES = (
    _core.SpikeEngine,
    _core.SpikeWTARouter,
    _core.LIFNetwork,
    _core.CausalSynapses,
    _core.ScalableSDRMemory,
    _core.RewardModulatedSTDP,
)


class CheckpointError(ValueError):
    """The data is not a checkpoint this version can read: truncated,
    corrupted, written by a newer version, or holding an impossible state."""


def dumps(obj: object) -> bytes:
    """The checkpoint record of `obj`, one of the six native classes."""
    if not isinstance(obj, _CLASSES):  # the classes cannot be subclassed: exact types
        raise TypeError(f"cannot checkpoint a {type(obj).__name__!r} object")
    return _state.export_state(obj)


def loads(data: object, *, max_memory: Optional[int] = None) -> object:
    """A new instance rebuilt from a checkpoint record (any bytes-like object).

    `max_memory` (bytes) refuses, before anything is built, a record whose
    instance could take more memory than that: the record's size times its
    class's factor in docs/checkpoint-format.md. Pass it for untrusted data.
    """
    try:
        view = memoryview(data)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"a bytes-like object is required, not {type(data).__name__!r}") from None
    if not view.c_contiguous:
        view = memoryview(view.tobytes())
    with view:
        if max_memory is not None:
            bound = _state.memory_bound(view)
            if bound > max_memory:
                raise CheckpointError(f"loading this record may take up to {bound} bytes, "
                                      f"more than max_memory={max_memory}")
        try:
            return _state.import_state(view)
        except ValueError as exc:
            raise CheckpointError(str(exc)) from None


# The one call that writes file data; a seam for tests that simulate a full disk.
_write = os.write


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        written = _write(fd, view)
        view = view[written:]


def save(obj: object, path: StrPath) -> None:
    """Writes the checkpoint of `obj` to `path`, atomically.

    The record goes to a new file in the same folder, which is flushed to
    disk and then renamed over `path`: a crash or a full disk leaves the
    previous file as it was. The folder is synced so the rename persists.
    """
    replace_file(path, dumps(obj))


def replace_file(path: StrPath, data: bytes) -> None:
    """Replaces the file at `path` by `data` as save() does (for the package's own files)."""
    target = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(target))
    temp = os.path.join(folder, f".{os.path.basename(target)}.{secrets.token_hex(6)}.tmp")
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o666)
    try:
        try:
            _write_all(fd, data)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(temp, target)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
    _sync_folder(folder)


def _sync_folder(folder: str) -> None:
    """Flushes a folder's entries (the rename) to disk where the OS allows it."""
    flags = os.O_RDONLY | getattr(os, "O_DIRECTORY", 0)
    try:
        fd = os.open(folder, flags)
    except OSError:
        return  # folders cannot be opened on every platform
    try:
        os.fsync(fd)
    except OSError:
        pass  # some file systems refuse fsync on folders
    finally:
        os.close(fd)


def load(path: StrPath) -> object:
    """The instance saved at `path`; OSError if it cannot be read."""
    with open(path, "rb") as f:
        data = f.read()
    return loads(data)


def _reduce(obj: object) -> tuple[Callable[[object], object], tuple[bytes]]:
    """Pickles and copies an instance as its checkpoint record (restored by loads)."""
    return loads, (dumps(obj),)


for _cls in _CLASSES:
    copyreg.pickle(_cls, _reduce)
del _cls
