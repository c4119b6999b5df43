"""`orvela-demo compress IN OUT` and `orvela-demo decompress IN OUT`: the model as a lossless compressor.

The native model (`orvela_engine._codec`) predicts the input as it reads it
and an arithmetic coder turns those predictions into the payload; the file
starts with the header of `container` (see docs/compress-format.md).
Both commands stream in chunks of CHUNK_BYTES, so memory stays bounded by
the model's tables (`--memory`) plus the payload, and write OUT atomically:
into a temporary file beside it, flushed to disk, then renamed over OUT.
A failure at any point leaves OUT as it was and removes the temporary file.
decompress checks the length and the CRC-32C of what it produced before
the rename. Every failure is one line on stderr and exit status 2.
"""

from __future__ import annotations

import argparse
import codecs
import concurrent.futures
import json
import os
import re
import secrets
import stat
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from types import ModuleType
from typing import Any, BinaryIO

from orvela_engine.demo import container
from orvela_engine.demo.container import HEADER_SIZE, ContainerError, Header, crc32c

PROGRAM = "orvela-demo"
COMMANDS = ("compress", "decompress")
EPILOG = ("commands: 'compress IN OUT' and 'decompress IN OUT' run the model as a lossless compressor "
          f"(see {PROGRAM} compress --help)")
CHUNK_BYTES = 1 << 20
REPORT_VERSION = 1
EXIT_FAILURE = 2
PROGRESS_DELAY = 2.0  # seconds before a progress bar appears
_CONTINUATION = bytes(range(0x80, 0xC0))  # UTF-8 continuation bytes: every other byte starts a character


class CommandError(Exception):
    """A failure of compress or decompress, reported in one line."""


# ------------------------------------------------------------------ options

_SIZE = re.compile(r"(\d+(?:\.\d+)?)\s*([kmgt]?)(?:i?b)?", re.IGNORECASE)


def memory_size(text: str) -> int:
    """A byte count such as 1073741824, 512M, 1G or 1.5GiB (K, M, G, T are powers of 1024)."""
    match = _SIZE.fullmatch(text.strip())
    if not match:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (examples: 512M, 1G, 268435456)")
    number, unit = match.groups()
    scale = 1024 ** ("kmgt".index(unit.lower()) + 1) if unit else 1
    return int(float(number) * scale) if "." in number else int(number) * scale


def parse_arguments(argv: Sequence[str], codec: ModuleType) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog=PROGRAM, description="The native model as a lossless compressor.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="{compress,decompress}")
    for name, what, source, target in (
            ("compress", "compress IN into OUT", "any regular file", "the compressed file to write"),
            ("decompress", "restore the original of IN into OUT", "a file written by compress",
             "the restored file to write")):
        command = commands.add_parser(name, help=what, description=what[0].upper() + what[1:] + ".")
        command.add_argument("input", metavar="IN", help=source)
        command.add_argument("output", metavar="OUT", help=target + " (replaced atomically; never IN itself)")
        if name == "compress":
            command.add_argument("--level", type=int, choices=codec.LEVELS, default=codec.DEFAULT_LEVEL,
                                 help=f"model level (default {codec.DEFAULT_LEVEL})")
            command.add_argument("--memory", type=memory_size, default=codec.DEFAULT_MEMORY, metavar="SIZE",
                                 help="cap of the model's tables, e.g. 512M or 1G "
                                      f"(default {format_size(codec.DEFAULT_MEMORY)}; decompress uses the same)")
        command.add_argument("--report", metavar="FILE.json", help="write sizes, bits per character, speed and "
                                                                   "peak memory as JSON")
        command.add_argument("--quiet", action="store_true", help="print nothing but errors")
    return parser.parse_args(argv)


def format_size(size: int) -> str:
    for unit, scale in (("G", 1 << 30), ("M", 1 << 20), ("K", 1 << 10)):
        if size >= scale and size % scale == 0:
            return f"{size // scale}{unit}"
    return str(size)


def load_codec() -> ModuleType:
    try:
        from orvela_engine import _codec
    except ImportError as exc:
        raise CommandError(f"the native model is not available ({exc}); build and install the package") from None
    return _codec


def check_settings(codec: ModuleType, level: int, memory: int) -> None:
    """Refuse a level the model does not have and a budget outside what it and this machine can give."""
    if level not in codec.LEVELS:
        raise CommandError(f"level {level} is not one of the model's levels {', '.join(map(str, codec.LEVELS))}")
    if memory < codec.MIN_MEMORY:
        raise CommandError(f"memory {memory:,} bytes is below the model's minimum of {codec.MIN_MEMORY:,}")
    physical = physical_memory()
    if physical is not None and memory > physical:
        raise CommandError(f"memory {memory:,} bytes is more than this machine has ({physical:,} bytes)")


def physical_memory() -> int | None:
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, ValueError, OSError):
        return None


# -------------------------------------------------------------------- files


def describe_mode(mode: int) -> str:
    kinds = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
             (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"))
    return next((kind for test, kind in kinds if test(mode)), "not a regular file")


def open_input(path: str) -> BinaryIO:
    """IN opened for reading; only a regular file (checked before the open, so a FIFO cannot block it)."""
    try:
        if not stat.S_ISREG(mode := os.stat(path).st_mode):
            raise CommandError(f"{path} is {describe_mode(mode)}, not a regular file")
        descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NOCTTY", 0) | getattr(os, "O_BINARY", 0))
    except FileNotFoundError:
        raise CommandError(f"{path}: no such file") from None
    except OSError as exc:
        raise CommandError(f"cannot read {path}: {exc.strerror}") from None
    file = os.fdopen(descriptor, "rb", buffering=0)
    if not stat.S_ISREG(os.fstat(descriptor).st_mode):  # swapped after the check
        file.close()
        raise CommandError(f"{path} is not a regular file")
    return file


def read_chunks(file: BinaryIO, path: str) -> Iterator[bytes]:
    while True:
        try:
            chunk = file.read(CHUNK_BYTES)
        except OSError as exc:
            raise CommandError(f"cannot read {path}: {exc.strerror}") from None
        if not chunk:
            return
        yield chunk


class AtomicOutput:
    """A new file beside `path` that replaces it on commit(); removed on every failure.

    A symbolic link OUT is followed: its target is what gets replaced. An
    existing OUT must be a regular file, other than IN; it keeps its
    permission bits.
    """

    def __init__(self, path: str, source: os.stat_result) -> None:
        self.path = path
        self.target = os.path.realpath(path)
        folder = os.path.dirname(self.target)
        try:
            existing: os.stat_result | None = os.stat(self.target)
        except FileNotFoundError:
            existing = None
        except OSError as exc:
            raise CommandError(f"cannot write {path}: {exc.strerror}") from None
        if existing is not None:
            if not stat.S_ISREG(existing.st_mode):
                raise CommandError(f"{path} is {describe_mode(existing.st_mode)}; it is not replaced")
            if (existing.st_dev, existing.st_ino) == (source.st_dev, source.st_ino):
                raise CommandError(f"{path} is the input file itself; give another OUT")
        if not os.path.isdir(folder):
            raise CommandError(f"cannot write {path}: no such directory")
        self.temp = os.path.join(folder, f".{os.path.basename(self.target)}.{secrets.token_hex(6)}.tmp")
        try:
            self.descriptor = os.open(self.temp, os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0),
                                      0o666)
        except OSError as exc:
            raise CommandError(f"cannot write {path}: {exc.strerror}") from None
        if existing is not None:
            try:
                os.chmod(self.temp, stat.S_IMODE(existing.st_mode))
            except OSError:
                pass
        self.file = os.fdopen(self.descriptor, "r+b")
        self.done = False

    def write(self, data: bytes) -> None:
        try:
            self.file.write(data)
        except OSError as exc:
            raise CommandError(f"cannot write {self.path}: {exc.strerror}") from None

    def write_at(self, offset: int, data: bytes) -> None:
        try:
            self.file.flush()
            os.pwrite(self.descriptor, data, offset)
        except OSError as exc:
            raise CommandError(f"cannot write {self.path}: {exc.strerror}") from None

    def commit(self) -> int:
        """Flush, sync and rename over OUT; returns the size written."""
        try:
            self.file.flush()
            os.fsync(self.descriptor)
            size = os.fstat(self.descriptor).st_size
            self.file.close()
            os.replace(self.temp, self.target)
        except OSError as exc:
            raise CommandError(f"cannot write {self.path}: {exc.strerror}") from None
        self.done = True
        sync_folder(os.path.dirname(self.target))
        return size

    def discard(self) -> None:
        if self.done:
            return
        self.done = True
        try:
            self.file.close()
        except OSError:
            pass
        try:
            os.unlink(self.temp)
        except OSError:
            pass

    def __enter__(self) -> AtomicOutput:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.discard()


def sync_folder(folder: str) -> None:
    """Flush a folder's entries (the rename) to disk where the OS allows it."""
    try:
        descriptor = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return
    try:
        os.fsync(descriptor)
    except OSError:
        pass
    finally:
        os.close(descriptor)


def check_space(folder: str, size: int, path: str) -> None:
    """Refuse at once an output that cannot fit on its file system."""
    try:
        status = os.statvfs(folder)
    except (AttributeError, OSError):
        return
    free = status.f_bavail * status.f_frsize
    if size > free:
        raise CommandError(f"cannot write {path}: it needs {size:,} bytes and its file system has {free:,} free")


# ----------------------------------------------------------------- progress


class Progress:
    """MB done, MB/s and time left on stderr, once a run has taken PROGRESS_DELAY seconds.

    tqdm draws it when installed (the `demo` extra); otherwise one plain
    line is rewritten in place. Off with --quiet and when stderr is not a
    terminal.
    """

    def __init__(self, total: int, label: str, enabled: bool) -> None:
        self.total, self.label, self.done = total, label, 0
        self.enabled = enabled
        self.started = time.monotonic()
        self.shown = float("-inf")  # when the plain line was last drawn
        self.bar: Any = None
        self.drawn = False
        if not enabled:
            return
        try:
            from tqdm import tqdm  # type: ignore[import-untyped]
        except ImportError:
            return
        self.bar = tqdm(total=total, desc=label, unit="B", unit_scale=True, unit_divisor=1000,
                        delay=PROGRESS_DELAY, leave=False, file=sys.stderr, dynamic_ncols=True)

    def update(self, count: int) -> None:
        self.done += count
        if not self.enabled:
            return
        if self.bar is not None:
            self.bar.update(count)
            return
        now = time.monotonic()
        if now - self.started < PROGRESS_DELAY or now - self.shown < 0.25:
            return
        self.shown = now
        rate = self.done / max(now - self.started, 1e-9)
        left = (self.total - self.done) / rate if rate > 0 else 0.0
        minutes, seconds = divmod(int(left + 0.5), 60)
        sys.stderr.write(f"\r{self.label}: {self.done / 1e6:.1f} of {self.total / 1e6:.1f} MB, "
                         f"{rate / 1e6:.2f} MB/s, {minutes}:{seconds:02d} left ")
        sys.stderr.flush()
        self.drawn = True

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
        elif self.drawn:
            sys.stderr.write("\r" + " " * 72 + "\r")
            sys.stderr.flush()


# --------------------------------------------------------------- the runs


class TextCount:
    """Characters of a byte stream read as UTF-8, and whether it is valid UTF-8 at all."""

    def __init__(self) -> None:
        self.decoder = codecs.getincrementaldecoder("utf-8")()
        self.valid = True
        self.characters = 0

    def add(self, chunk: bytes) -> None:
        self.characters += len(chunk.translate(None, delete=_CONTINUATION))
        if self.valid:
            try:
                self.decoder.decode(chunk)
            except UnicodeDecodeError:
                self.valid = False

    def finish(self) -> int | None:
        if self.valid:
            try:
                self.decoder.decode(b"", final=True)
            except UnicodeDecodeError:
                self.valid = False
        return self.characters if self.valid else None


def ahead(pool: concurrent.futures.Executor, function: Callable[[int], bytes],
          sizes: Sequence[int]) -> Iterator[bytes]:
    """function(size) for every size in turn, each one computed while the caller handles the one before."""
    pending = None
    for size in sizes:
        submitted = pool.submit(function, size)
        if pending is not None:
            yield pending.result()
        pending = submitted
    if pending is not None:
        yield pending.result()


def compress(args: argparse.Namespace, codec: ModuleType) -> dict[str, Any]:
    check_settings(codec, args.level, args.memory)
    started = time.perf_counter()
    with open_input(args.input) as source:
        status = os.fstat(source.fileno())
        # A small input gets small tables (they would stay mostly empty); the header records the budget used.
        memory = codec.memory_for(status.st_size, args.memory)
        with AtomicOutput(args.output, status) as out:
            try:
                encoder = codec.Encoder(args.level, memory)
            except (ValueError, MemoryError) as exc:
                raise CommandError(f"the model cannot start: {exc}") from None
            out.write(bytes(HEADER_SIZE))  # the header is written last, once lengths and CRC are known
            crc = length = payload = 0
            text = TextCount()
            progress = Progress(status.st_size, "compress", not args.quiet and sys.stderr.isatty())
            try:
                with concurrent.futures.ThreadPoolExecutor(1) as pool:
                    for chunk in read_chunks(source, args.input):
                        coding = pool.submit(encoder.encode, chunk)  # the model runs without the GIL meanwhile
                        crc = crc32c(chunk, crc)
                        text.add(chunk)
                        length += len(chunk)
                        coded = coding.result()
                        out.write(coded)
                        payload += len(coded)
                        progress.update(len(chunk))
                coded = encoder.finish()
                out.write(coded)
                payload += len(coded)
            finally:
                progress.close()
            header = Header(codec.MODEL_VERSION, args.level, memory, length, crc, payload)
            out.write_at(0, header.pack())
            size = out.commit()
    seconds = time.perf_counter() - started
    return {**summary("compress", args, codec, header, text.finish(), size, seconds, encoder.bits),
            "memory_cap": args.memory}


def decompress(args: argparse.Namespace, codec: ModuleType) -> dict[str, Any]:
    started = time.perf_counter()
    with open_input(args.input) as source:
        status = os.fstat(source.fileno())
        try:
            start = source.read(HEADER_SIZE)
        except OSError as exc:
            raise CommandError(f"cannot read {args.input}: {exc.strerror}") from None
        try:
            header = container.unpack(start, status.st_size)
        except ContainerError as exc:
            raise CommandError(f"{args.input}: {exc}") from None
        if header.model_version != codec.MODEL_VERSION:
            raise CommandError(f"{args.input} was made by model version {header.model_version}; this program "
                               f"has model version {codec.MODEL_VERSION} and cannot decode it")
        try:
            check_settings(codec, header.level, header.memory)
        except CommandError as exc:
            raise CommandError(f"{args.input}: {exc}") from None
        with AtomicOutput(args.output, status) as out:
            check_space(os.path.dirname(out.target), header.length, args.output)
            try:
                payload = source.read(header.payload_length + 1)
            except OSError as exc:
                raise CommandError(f"cannot read {args.input}: {exc.strerror}") from None
            if len(payload) != header.payload_length:
                raise CommandError(f"{args.input}: changed while it was read")
            try:
                decoder = codec.Decoder(header.level, header.memory, payload)
            except (ValueError, MemoryError) as exc:
                raise CommandError(f"the model cannot start: {exc}") from None
            del payload  # the decoder keeps its own copy
            crc = 0
            text = TextCount()
            progress = Progress(header.length, "decompress", not args.quiet and sys.stderr.isatty())
            try:
                with concurrent.futures.ThreadPoolExecutor(1) as pool:
                    sizes = [min(CHUNK_BYTES, header.length - offset)
                             for offset in range(0, header.length, CHUNK_BYTES)]
                    restored = 0
                    for size, chunk in zip(sizes, ahead(pool, decoder.decode, sizes)):
                        restored += len(chunk)
                        if len(chunk) != size:
                            # The coded bytes hold no more bits: the header's length is not the original's.
                            raise CommandError(f"{args.input}: corrupted: the coded data ends after "
                                               f"{restored:,} of the {header.length:,} bytes "
                                               "its header announces")
                        crc = crc32c(chunk, crc)
                        text.add(chunk)
                        out.write(chunk)
                        progress.update(len(chunk))
            finally:
                progress.close()
            if crc != header.crc:
                raise CommandError(f"{args.input}: corrupted: the CRC-32C of the restored data is {crc:08x}, "
                                   f"the header says {header.crc:08x}")
            out.commit()
    seconds = time.perf_counter() - started
    return summary("decompress", args, codec, header, text.finish(), status.st_size, seconds, None)


def summary(command: str, args: argparse.Namespace, codec: ModuleType, header: Header, characters: int | None,
            compressed: int, seconds: float, prequential_bits: float | None) -> dict[str, Any]:
    """The report of one run: sizes, bits per byte and character, speed and peak memory."""
    length = header.length

    def per(bits: float | None, count: int | None) -> float | None:
        return round(bits / count, 6) if bits is not None and count else None

    coded_bits = 8.0 * compressed
    return {
        "program": PROGRAM,
        "command": command,
        "report_version": REPORT_VERSION,
        "input": args.input,
        "output": args.output,
        "bytes": length,
        "characters": characters,  # UTF-8 characters; null when the data is not valid UTF-8
        "compressed_bytes": compressed,
        "payload_bytes": header.payload_length,
        "header_bytes": HEADER_SIZE,
        "bits_per_byte": per(coded_bits, length),
        "bits_per_char": per(coded_bits, characters),
        "prequential_bits": None if prequential_bits is None else round(prequential_bits, 3),
        "prequential_bits_per_byte": per(prequential_bits, length),
        "prequential_bits_per_char": per(prequential_bits, characters),
        "seconds": round(seconds, 4),
        "mb_per_second": round(length / 1e6 / max(seconds, 1e-9), 4),
        "peak_memory_bytes": peak_memory(),
        "level": header.level,
        "memory": header.memory,
        "model_bytes": codec.model_bytes(header.level, header.memory),
        "model_version": header.model_version,
        "format_version": container.FORMAT_VERSION,
        "crc32c": f"{header.crc:08x}",
        "crc_implementation": container.CRC_IMPLEMENTATION,
    }


def peak_memory() -> int | None:
    """The process's peak resident set, in bytes."""
    try:
        import resource
    except ImportError:
        return None
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak if sys.platform == "darwin" else peak * 1024  # bytes on macOS, KiB elsewhere


def write_report(path: str, report: dict[str, Any]) -> None:
    from orvela_engine._checkpoint import replace_file

    try:
        replace_file(path, [(json.dumps(report, indent=2) + "\n").encode("utf-8")])
    except OSError as exc:
        raise CommandError(f"cannot write report {path}: {exc.strerror}") from None


def print_summary(report: dict[str, Any]) -> None:
    sizes = (report["bytes"], report["compressed_bytes"])
    before, after = sizes if report["command"] == "compress" else sizes[::-1]
    rates = "" if report["bits_per_byte"] is None else f", {report['bits_per_byte']:.3f} bits/byte"
    if report["bits_per_char"] is not None:
        rates += f", {report['bits_per_char']:.3f} bits/char"
    print(f"{report['input']} -> {report['output']}: {before:,} -> {after:,} bytes{rates}; "
          f"{report['seconds']:.2f} s, {report['mb_per_second']:.2f} MB/s")


def main(argv: Sequence[str]) -> int:
    """`compress IN OUT` / `decompress IN OUT`; returns the exit status."""
    try:
        codec = load_codec()
        args = parse_arguments(argv, codec)
        if args.report:
            folder = os.path.dirname(os.path.abspath(args.report))
            if not os.path.isdir(folder):
                raise CommandError(f"cannot write report {args.report}: no such directory")
        report = (compress if args.command == "compress" else decompress)(args, codec)
        if args.report:
            write_report(args.report, report)
        if not args.quiet:
            print_summary(report)
        return 0
    except CommandError as exc:
        print(f"{PROGRAM}: error: {exc}", file=sys.stderr)
        return EXIT_FAILURE
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        return 130
