"""Token corpora on disk: validation up front, shards read by memory mapping.

A corpus is an ordered list of token files that together form one token
stream, exactly as if the files were concatenated: pairs cross file
boundaries. Two file kinds are read:

- ``.npy`` files (numpy's own format) holding a 1-D array of an unsigned
  integer dtype; the dtype comes from the file's header;
- raw files of little-endian ``uint32`` or ``uint64`` tokens with no header,
  whose dtype the caller names (``dtype="uint32"`` or ``dtype="uint64"``).

Every file is checked before any task runs (exists, is a regular file, a size
that is a whole number of tokens, a readable ``.npy`` header), so a bad corpus
fails at once in the caller's process with :class:`CorpusError`. Workers open
the same paths, so the files must be visible under the same names on every
worker (a shared file system, or one machine).
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Iterable, Sequence, Union

import numpy as np

PathLike = Union[str, "os.PathLike[str]"]

RAW_DTYPES: dict[str, np.dtype] = {"uint32": np.dtype("<u4"), "uint64": np.dtype("<u8")}


class CorpusError(ValueError):
    """A corpus that cannot be read as a token stream (raised before any task)."""


@dataclass(frozen=True)
class TokenFile:
    """One validated token file: where its tokens start and how to map them."""

    path: str
    dtype: str          # numpy dtype string of the stored tokens, e.g. "<u4"
    offset: int         # byte offset of the first token
    count: int          # number of tokens in the file


@dataclass(frozen=True)
class Corpus:
    """A validated, ordered list of token files forming one token stream."""

    files: tuple[TokenFile, ...]

    @property
    def total(self) -> int:
        """Number of tokens in the whole stream."""
        return sum(f.count for f in self.files)

    def read(self, start: int, stop: int) -> np.ndarray:
        """Tokens ``[start, stop)`` of the stream as a new uint64 array."""
        out = np.empty(max(0, stop - start), dtype=np.uint64)
        filled = 0
        base = 0
        for f in self.files:
            lo, hi = max(start, base), min(stop, base + f.count)
            if lo < hi:
                mapped = np.memmap(f.path, dtype=np.dtype(f.dtype), mode="r",
                                   offset=f.offset + (lo - base) * np.dtype(f.dtype).itemsize,
                                   shape=(hi - lo,))
                out[filled:filled + hi - lo] = mapped
                filled += hi - lo
                del mapped
            base += f.count
            if base >= stop:
                break
        return out


def _npy_header(path: str) -> tuple[np.dtype, int, int]:
    """(dtype, token count, data offset) of a .npy file, checked against its size."""
    try:
        with open(path, "rb") as fh:
            version = np.lib.format.read_magic(fh)
            if version == (1, 0):
                shape, fortran, dtype = np.lib.format.read_array_header_1_0(fh)
            elif version in ((2, 0), (3, 0)):
                shape, fortran, dtype = np.lib.format.read_array_header_2_0(fh)
            else:
                raise CorpusError(f"{path}: unsupported .npy version {version}")
            offset = fh.tell()
    except CorpusError:
        raise
    except (ValueError, EOFError) as exc:
        raise CorpusError(f"{path}: not a readable .npy file ({exc})") from None
    if len(shape) != 1:
        raise CorpusError(f"{path}: a token file holds a 1-D array, found shape {shape}")
    if dtype.kind != "u":
        raise CorpusError(f"{path}: tokens must be an unsigned integer dtype, found {dtype}")
    count = shape[0]
    expected = offset + count * dtype.itemsize
    size = os.path.getsize(path)
    if size != expected:
        raise CorpusError(f"{path}: the header announces {count} tokens ({expected} bytes) "
                          f"but the file holds {size} bytes")
    return dtype, count, offset


def open_corpus(corpus: PathLike | Sequence[PathLike], dtype: str | None = None) -> Corpus:
    """Validate a list of token files and return the stream they form.

    ``dtype`` ("uint32" or "uint64", little-endian) is required when the list
    holds raw files and ignored for ``.npy`` files. Raises :class:`CorpusError`
    for a missing or unreadable file, a raw file whose size is not a whole
    number of tokens, a ``.npy`` file that is not a 1-D unsigned array, or an
    empty list.
    """
    if isinstance(corpus, (str, bytes, os.PathLike)):
        paths: Iterable[PathLike] = [corpus]
    else:
        try:
            paths = list(corpus)
        except TypeError:
            raise TypeError("corpus must be a token file path or a list of them") from None
    raw_dtype = None
    if dtype is not None:
        if str(dtype) not in RAW_DTYPES:
            raise CorpusError(f"dtype must be 'uint32' or 'uint64' for raw token files, got {dtype!r}")
        raw_dtype = RAW_DTYPES[str(dtype)]
    files = []
    for entry in paths:
        path = os.fspath(entry)
        if isinstance(path, bytes):
            path = os.fsdecode(path)
        if not os.path.exists(path):
            raise CorpusError(f"{path}: no such token file")
        if not os.path.isfile(path):
            raise CorpusError(f"{path}: not a regular file")
        if not os.access(path, os.R_OK):
            raise CorpusError(f"{path}: not readable")
        if path.endswith(".npy"):
            ftype, count, offset = _npy_header(path)
        else:
            if raw_dtype is None:
                raise CorpusError(f"{path}: a raw token file needs dtype='uint32' or 'uint64'")
            size = os.path.getsize(path)
            if size % raw_dtype.itemsize:
                raise CorpusError(f"{path}: {size} bytes is not a whole number of "
                                  f"{raw_dtype.itemsize}-byte tokens")
            ftype, count, offset = raw_dtype, size // raw_dtype.itemsize, 0
        if count:
            files.append(TokenFile(os.path.abspath(path), ftype.str, offset, count))
    if not paths:
        raise CorpusError("the corpus lists no token file")
    return Corpus(tuple(files))
