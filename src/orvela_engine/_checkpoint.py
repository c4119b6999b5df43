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
import errno
import io
import os
import secrets
import stat
from collections.abc import Iterable
from typing import Any, Callable, Optional, TypeVar, Union, overload

from orvela_engine import _state
from orvela_engine import orvela_native_core as _core
from orvela_engine.orvela_native_core import (
    CausalSynapses,
    LIFNetwork,
    RewardModulatedSTDP,
    ScalableSDRMemory,
    SpikeEngine,
    SpikeWTARouter,
)

__all__ = ["CheckpointError", "dumps", "loads", "save", "load"]

StrPath = Union[str, "os.PathLike[str]"]
AnyPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

Checkpointable = Union[SpikeEngine, SpikeWTARouter, LIFNetwork, CausalSynapses, ScalableSDRMemory,
                       RewardModulatedSTDP]
"""The classes whose instances have a checkpoint record."""

_T = TypeVar("_T", SpikeEngine, SpikeWTARouter, LIFNetwork, CausalSynapses, ScalableSDRMemory,
             RewardModulatedSTDP)

_CLASSES = (
    _core.SpikeEngine,
    _core.SpikeWTARouter,
    _core.LIFNetwork,
    _core.CausalSynapses,
    _core.ScalableSDRMemory,
    _core.RewardModulatedSTDP,
)

# The envelope (docs/checkpoint-format.md): a 24-byte header whose last field
# is the body length, the body, a 4-byte checksum.
_HEADER_BYTES = 24
_TRAILER_BYTES = 4
_ENVELOPE_BYTES = _HEADER_BYTES + _TRAILER_BYTES


class CheckpointError(ValueError):
    """The data is not a checkpoint this version can read: truncated,
    corrupted, written by a newer version, or holding an impossible state."""


def dumps(obj: Checkpointable) -> bytes:
    """The checkpoint record of `obj`, one of the six native classes."""
    if not isinstance(obj, _CLASSES):  # the classes cannot be subclassed: exact types
        raise TypeError(f"cannot checkpoint a {type(obj).__name__!r} object")
    return _state.export_state(obj)


def _check_class(cls: object) -> None:
    if cls is not None and cls not in _CLASSES:
        name = cls.__name__ if isinstance(cls, type) else type(cls).__name__
        raise TypeError(f"cls must be None or one of the six checkpoint classes, not {name!r}")


@overload
def loads(data: object, cls: None = None, *, max_memory: Optional[int] = None) -> Checkpointable: ...
@overload
def loads(data: object, cls: type[_T], *, max_memory: Optional[int] = None) -> _T: ...
def loads(data: object, cls: type | None = None, *, max_memory: Optional[int] = None) -> Checkpointable:
    """A new instance rebuilt from a checkpoint record (any bytes-like object).

    With `cls`, the record must hold an instance of that class; a record of
    another class raises CheckpointError. `max_memory` (bytes) refuses,
    before anything is built, a record whose instance could take more memory
    than that: the record's size times its class's factor in
    docs/checkpoint-format.md. Pass it for untrusted data.
    """
    _check_class(cls)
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
            obj = _state.import_state(view)
        except ValueError as exc:
            raise CheckpointError(str(exc)) from None
    if cls is not None and type(obj) is not cls:
        raise CheckpointError(f"checkpoint: the record holds a {type(obj).__name__}, not a {cls.__name__}")
    return obj


# The one call that writes file data; a seam for tests that simulate a full disk.
_write = os.write


def _write_all(fd: int, chunks: Iterable[bytes | bytearray | memoryview]) -> None:
    for chunk in chunks:
        with memoryview(chunk) as whole:
            view = whole.cast("B")
            while view:
                written = _write(fd, view)
                view = view[written:]


def save(obj: Checkpointable, path: AnyPath) -> None:
    """Writes the checkpoint of `obj` to `path`, atomically.

    The record goes to a new file in the same folder, which is flushed to
    disk and then renamed over `path`: a crash or a full disk leaves the
    previous file as it was. The folder is synced so the rename persists.
    A regular file that is replaced keeps its permission bits; a symlink is
    written through (its target is replaced); anything else that exists at
    `path` (a folder, FIFO, device or socket) is refused.
    """
    replace_file(path, [dumps(obj)])


_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
          (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"))


def _kind(mode: int) -> str:
    for test, kind in _KINDS:
        if test(mode):
            return kind
    return "not a regular file"


def _resolve_target(target: str) -> tuple[str, os.stat_result | None]:
    """Where a save to `target` writes: the path to replace and what is there now.

    A symlink is written through: the result is the file it names. That file
    must exist, and be reachable from `target` by the system's own lookup
    (which applies its rules on links in shared folders).
    """
    try:
        here = os.lstat(target)
    except FileNotFoundError:
        return target, None  # a new file (the folder is checked when it is created)
    if stat.S_ISLNK(here.st_mode):
        try:
            named = os.stat(target)
        except FileNotFoundError:
            raise FileNotFoundError(errno.ENOENT, "symlink to a missing file (save writes through "
                                    "symlinks to existing files only)", target) from None
        resolved = os.path.realpath(target)
        there = os.lstat(resolved)
        if (there.st_dev, there.st_ino) != (named.st_dev, named.st_ino):
            raise OSError(errno.EAGAIN, "symlink changed while it was read", target)
        here = there
    else:
        resolved = target
    if stat.S_ISDIR(here.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), target)
    if not stat.S_ISREG(here.st_mode):
        raise FileExistsError(errno.EEXIST, f"exists and is {_kind(here.st_mode)}; only a regular file is "
                              "replaced", target)
    return resolved, here


def _temporary_name() -> str:
    # Short whatever the target's name: a name of 255 bytes must stay savable.
    return f".orvela-{secrets.token_hex(6)}.tmp"


def replace_file(path: AnyPath, chunks: Iterable[bytes | bytearray | memoryview]) -> None:
    """Replaces the file at `path` by the bytes of `chunks` as save() does (for the package's own files).

    Every OSError names `path`, never the temporary file, which is removed
    on every failure.
    """
    target = os.fspath(path)
    try:
        resolved, existing = _resolve_target(os.fsdecode(target))
        folder = os.path.dirname(os.path.abspath(resolved))
        for _ in range(16):
            temp = os.path.join(folder, _temporary_name())
            try:
                fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
                             | getattr(os, "O_CLOEXEC", 0), 0o666)
                break
            except FileExistsError:
                continue
        else:
            raise FileExistsError(errno.EEXIST, "no free temporary name in the folder", target)
    except OSError as exc:
        raise _naming(exc, target) from None
    try:
        try:
            if existing is not None and hasattr(os, "fchmod"):
                os.fchmod(fd, stat.S_IMODE(existing.st_mode))  # the replaced file's permissions
            _write_all(fd, chunks)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(temp, resolved)
    except BaseException as exc:
        try:
            os.unlink(temp)
        except OSError:
            pass
        if isinstance(exc, OSError):
            raise _naming(exc, target) from None
        raise
    _sync_folder(folder)


def _naming(exc: OSError, target: str | bytes) -> OSError:
    """The same error, naming the path the caller gave."""
    exc.filename = target
    exc.filename2 = None
    return exc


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


def _read_into(fd: int, view: memoryview) -> int:
    """Fills `view` from `fd` as far as the file goes; the number of bytes read."""
    reader = io.FileIO(fd, "rb", closefd=False)
    at = 0
    while at < len(view):
        with view[at:] as rest:
            got = reader.readinto(rest)
        if not got:
            break
        at += got
    return at


@overload
def load(path: AnyPath, cls: None = None, *, max_memory: Optional[int] = None) -> Checkpointable: ...
@overload
def load(path: AnyPath, cls: type[_T], *, max_memory: Optional[int] = None) -> _T: ...
def load(path: AnyPath, cls: type | None = None, *, max_memory: Optional[int] = None) -> Checkpointable:
    """The instance saved at `path`; OSError if it cannot be read.

    Only a regular file is read (a FIFO, device or socket raises
    CheckpointError without blocking), and only as many bytes as its header
    announces: a file of another size is refused before its body is read.
    With `cls`, the record must hold an instance of that class; `max_memory`
    bounds what loading it may take, as for `loads`.
    """
    _check_class(cls)
    _check_readable(path, os.stat(path))  # before the open: opening a device can act on it
    flags = os.O_RDONLY | getattr(os, "O_BINARY", 0) | getattr(os, "O_CLOEXEC", 0) \
        | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0)
    fd = os.open(path, flags)  # non-blocking: a FIFO swapped in meanwhile cannot block the open
    try:
        status = os.fstat(fd)
        _check_readable(path, status)  # what was opened is what is read
        if hasattr(os, "set_blocking"):
            os.set_blocking(fd, True)
        header = bytearray(_HEADER_BYTES)
        with memoryview(header) as view:
            got = _read_into(fd, view)
        if got < _HEADER_BYTES or status.st_size < _ENVELOPE_BYTES:
            # Too short for a record: the reader says what is wrong with the few bytes there are.
            data = header[:got] + (os.read(fd, _ENVELOPE_BYTES) if got == _HEADER_BYTES else b"")
        else:
            announced = int.from_bytes(header[16:24], "little")
            if status.st_size - _ENVELOPE_BYTES != announced:
                _refuse_size(header, announced, status.st_size)
            # One byte more than announced, so that a file that grew meanwhile is seen as such.
            data = bytearray(_ENVELOPE_BYTES + announced + 1)
            data[:_HEADER_BYTES] = header
            with memoryview(data) as view, view[_HEADER_BYTES:] as body:
                got = _HEADER_BYTES + _read_into(fd, body)
            del data[got:]
    finally:
        os.close(fd)
    return loads(data, cls, max_memory=max_memory)


def _check_readable(path: AnyPath, status: os.stat_result) -> None:
    if stat.S_ISDIR(status.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if not stat.S_ISREG(status.st_mode):
        raise CheckpointError(f"checkpoint: {os.fsdecode(path)} is {_kind(status.st_mode)}, not a regular file")


def _refuse_size(header: bytearray, announced: int, size: int) -> None:
    """Raises the reader's verdict on a file whose size is not the one its header announces.

    The header's other fields (magic number, version, class tag, reserved
    field) come first, as in the reader: they are checked by handing it the
    header alone, announcing one body byte, so that only the length is left
    for it to find wrong.
    """
    probe = bytes(header[:16]) + (1).to_bytes(8, "little") + bytes(_TRAILER_BYTES)
    try:
        _state.import_state(probe)
    except ValueError as exc:
        if "truncated: the header announces" not in str(exc):
            raise CheckpointError(str(exc)) from None
    present = size - _ENVELOPE_BYTES
    if announced > present:
        raise CheckpointError(f"checkpoint: truncated: the header announces {announced} body bytes, "
                              f"{present} are present")
    raise CheckpointError(f"checkpoint: {present - announced} unexpected bytes after the record")


def _reduce(obj: Any) -> tuple[Callable[[bytes], Checkpointable], tuple[bytes]]:
    """Pickles and copies an instance as its checkpoint record (restored by loads)."""
    return loads, (dumps(obj),)


for _cls in _CLASSES:
    copyreg.pickle(_cls, _reduce)
del _cls
