"""Folders of results: their JSON manifest, the files it names, and who may write there.

A result folder (the synapse job's output, a memory checkpoint) holds one
``manifest.json`` naming the folder's files. The rules shared by every
folder kind live here:

- a name in a manifest is a plain file name inside the folder: no path
  separator, not ``.`` or ``..``; the file opened for it is a regular file,
  and if the name is a symbolic link, its target lies in the folder too;
- every malformed manifest raises ``ValueError`` naming the manifest;
- one job at a time writes into a folder: :class:`FolderLock` holds the
  folder's lock file for the job's whole run, across processes, and a job
  that dies frees it with its process.
"""

from __future__ import annotations

import fcntl
import json
import os
import socket
import stat
import threading
from typing import Any, BinaryIO

MANIFEST = "manifest.json"
LOCK_NAME = ".orvela-engine.lock"
MAX_U64 = 2**64 - 1


def is_int(value: Any, low: int = 0, high: int = MAX_U64) -> bool:
    """``value`` is a JSON integer (not a boolean) in ``[low, high]``."""
    return type(value) is int and low <= value <= high


def plain_name(value: Any) -> bool:
    """``value`` names a file directly inside a folder (and not the folder's own files)."""
    return (isinstance(value, str) and value not in ("", ".", "..", MANIFEST, LOCK_NAME)
            and "\0" not in value and os.sep not in value
            and (os.altsep is None or os.altsep not in value))


def entries(manifest: dict, path: str, key: str, fields: dict[str, tuple[int, int]]) -> list[dict]:
    """``manifest[key]``: a list of ``{"file": name, field: int, ...}``, each name once.

    ``fields`` gives the integer fields of an entry and their (low, high)
    bounds. Anything else raises ``ValueError`` "<path>: ...".
    """
    listed = manifest.get(key)
    if not isinstance(listed, list):
        raise ValueError(f"{path}: '{key}' must be a list of entries")
    seen: set[str] = set()
    for i, item in enumerate(listed):
        if not isinstance(item, dict):
            raise ValueError(f"{path}: '{key}' entry {i} is not an object")
        name = item.get("file")
        if not plain_name(name):
            raise ValueError(f"{path}: '{key}' entry {i}: 'file' must be a plain file name "
                             f"inside the folder, got {name!r}")
        if name in seen:
            raise ValueError(f"{path}: {name!r} is listed twice")
        seen.add(str(name))
        for field, (low, high) in fields.items():
            if not is_int(item.get(field, None), low, high):
                raise ValueError(f"{path}: '{key}' entry {i}: '{field}' must be an integer "
                                 f"from {low} to {high}, got {item.get(field)!r}")
    return listed


def open_entry(folder: str, name: str) -> BinaryIO:
    """The regular file ``name`` of ``folder``, opened for reading.

    A symbolic link is followed only to a file inside the folder. Raises
    ``FileNotFoundError`` for a missing file and ``ValueError`` "<path>: ..."
    for anything that is not a regular file of the folder.
    """
    path = os.path.join(folder, name)
    target = os.path.realpath(path)
    if os.path.dirname(target) != os.path.realpath(folder):
        raise ValueError(f"{path}: a link to {target}, outside the folder")
    # No link is left to follow in the resolved name; O_NONBLOCK keeps a FIFO from
    # blocking the open, which the check below then refuses.
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    try:
        fd = os.open(target, flags)
    except FileNotFoundError:
        raise FileNotFoundError(f"{path}: listed in the manifest, but missing") from None
    except OSError as exc:
        raise ValueError(f"{path}: cannot be opened ({exc.strerror})") from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError(f"{path}: not a regular file")
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def read_manifest(folder: str, *, format: str, version: int, missing: str, foreign: str,
                  version_name: str) -> dict:
    """The manifest of ``folder``, checked to be of ``format`` and ``version``.

    A missing file raises ``FileNotFoundError`` "<path>: <missing>"; an
    unreadable one, one of another format ("<path>: <foreign>") or of another
    version ("<path>: <version_name> N is not supported ...") ``ValueError``.
    """
    return read_manifest_file(folder, format=format, version=version, missing=missing,
                              foreign=foreign, version_name=version_name)[0]


def read_manifest_file(folder: str, *, format: str, version: int, missing: str, foreign: str,
                       version_name: str) -> tuple[dict, tuple[int, ...]]:
    """``read_manifest`` and the identity of the file read (see :func:`unchanged`)."""
    path = os.path.join(folder, MANIFEST)
    try:
        fh = open_entry(folder, MANIFEST)
    except FileNotFoundError:
        raise FileNotFoundError(f"{path}: {missing}") from None
    try:
        with fh:
            identity = _identity(os.fstat(fh.fileno()))
            manifest = json.load(fh)
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise ValueError(f"{path}: unreadable manifest ({exc})") from None
    if not isinstance(manifest, dict) or manifest.get("format") != format:
        raise ValueError(f"{path}: {foreign}")
    if manifest.get("version") != version:
        raise ValueError(f"{path}: {version_name} {manifest.get('version')!r} is not supported "
                         f"(this version reads {version})")
    return manifest, identity


def _identity(st: os.stat_result) -> tuple[int, ...]:
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def unchanged(folder: str, identity: tuple[int, ...]) -> bool:
    """The folder's manifest is still the file ``read_manifest_file`` read.

    A job replacing a result removes its manifest before it touches any file
    the manifest lists, and writes the new one as a new file: files read
    while the manifest stayed the same belong to it.
    """
    try:
        return _identity(os.stat(os.path.join(folder, MANIFEST), follow_symlinks=False)) == identity
    except FileNotFoundError:
        return False


def manifest_format(folder: str) -> Any:
    """The ``format`` a folder's manifest names; None without a manifest, "" if unreadable."""
    try:
        with open_entry(folder, MANIFEST) as fh:
            manifest = json.load(fh)
    except FileNotFoundError:
        return None
    except (ValueError, UnicodeDecodeError):
        return ""
    return manifest.get("format", "") if isinstance(manifest, dict) else ""


def sync_folder(folder: str) -> None:
    """Flushes a folder's entries (renames, removals) to disk where the file system allows."""
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def write_json(path: str, value: Any, temp: str) -> None:
    """Writes ``value`` as JSON to ``path`` atomically, through the file ``temp``.

    ``temp`` is a name of the writer's own (in its work folder, or carrying
    its job's tag) on the same file system, so no other writer uses it.
    """
    try:
        with open(temp, "x") as fh:
            json.dump(value, fh, indent=1)
            fh.flush()
            os.fsync(fh.fileno())
        os.replace(temp, path)
    finally:
        remove(temp)


def remove(path: str) -> None:
    """Removes a file (or a link) if it is there."""
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


# Folders this process holds: a lock on a network file system may be one per
# process rather than one per open file, so two jobs of one process are
# kept apart here as well.
_held: set[str] = set()
_held_guard = threading.Lock()


class FolderLock:
    """The right to write into ``folder``, held until :meth:`release`.

    The lock is ``flock`` on the folder's lock file ``.orvela-engine.lock``,
    which holds the holder's description for the error of whoever comes
    second. The operating system drops the lock when the holder's process
    ends, however it ends, so a crashed job leaves no folder locked; the next
    job takes the leftover file over. Raises ``BlockingIOError`` "<folder>:
    in use by another job (...)" while another job holds it.
    """

    def __init__(self, folder: str, holder: str) -> None:
        self.folder = folder
        self.path = os.path.join(folder, LOCK_NAME)
        self._key = os.path.realpath(folder)
        self._fd: int | None = None
        with _held_guard:
            if self._key in _held:
                raise self._busy("another job of this process")
            _held.add(self._key)
        try:
            self._fd = self._acquire()
            record = f"{holder}, process {os.getpid()} on {socket.gethostname()}\n".encode()
            os.ftruncate(self._fd, 0)
            os.pwrite(self._fd, record, 0)
        except BaseException:
            self.release()
            raise

    def _busy(self, holder: str) -> BlockingIOError:
        return BlockingIOError(f"{self.folder}: in use by another job ({holder}); "
                               "wait for it to end or choose another folder")

    def _acquire(self) -> int:
        while True:
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                try:
                    holder = os.pread(fd, 4096, 0).decode(errors="replace").strip()
                finally:
                    os.close(fd)
                raise self._busy(holder or "starting") from None
            except BaseException:
                os.close(fd)
                raise
            # A holder removes the file before it unlocks: the file locked must
            # still be the one under the name, or the lock guards nothing.
            try:
                current = os.stat(self.path, follow_symlinks=False)
            except FileNotFoundError:
                current = None
            mine = os.fstat(fd)
            if current is not None and (current.st_dev, current.st_ino) == (mine.st_dev,
                                                                            mine.st_ino):
                return fd
            os.close(fd)

    def release(self) -> None:
        """Gives the folder up (a second call does nothing)."""
        fd, self._fd = self._fd, None
        if fd is not None:
            try:
                remove(self.path)
            finally:
                os.close(fd)
        with _held_guard:
            _held.discard(self._key)

    def __enter__(self) -> "FolderLock":
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()
