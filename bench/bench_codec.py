"""The whole compress and decompress commands against zpaq -m5, on the same file, in one run.

    python bench/bench_codec.py                 # a few MB of Python's help text and library source
    python bench/bench_codec.py --size 2        # MB of that text
    python bench/bench_codec.py --file FILE     # any file
    python bench/bench_codec.py --rounds 3

Each round runs, in turn, `orvela-demo compress`, `orvela-demo decompress`
(each in a fresh interpreter, as a user runs them: start-up, container,
CRC-32C and file writes included), the model alone coding and decoding the same
bytes (bench_compress.run_model, in its own process: what the commands add to
it), and zpaq's `a -m5 -t1` and
`x -t1`.
Medians of the rounds give MB/s of each, and the bars are read as ratios
within the run: compress at least 2x zpaq -m5's speed, decompress within
1.2x compress time. The CRC-32C line gives its time per MB on its own (the
commands compute it while the model codes the chunk before).
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

from orvela_engine.demo import container
from orvela_engine.demo.corpus import load_corpus

HERE = pathlib.Path(__file__).resolve().parent
COMPRESS_SPEEDUP = 2.0  # compress MB/s at least this many times zpaq -m5's
DECOMPRESS_RATIO = 1.2  # decompress time at most this many times compress time


def bench_text(megabytes: float) -> bytes:
    """The help text, then standard-library modules in name order, cut at `megabytes`."""
    limit = int(megabytes * 1e6)
    _, text = load_corpus(None, "help", 1 << 30)
    parts, size = [text.encode("utf-8")], 0
    size = len(parts[0])
    for path in sorted(pathlib.Path(sysconfig.get_path("stdlib")).glob("*.py")):
        if size >= limit:
            break
        data = path.read_bytes()
        parts.append(data)
        size += len(data)
    return b"\n".join(parts)[:limit]


def timed(command: list[str], cwd: str) -> float:
    started = time.perf_counter()
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return time.perf_counter() - started


def model_alone(folder: str, level: int | None) -> dict[str, float]:
    """bench_compress.run_model on IN, in a fresh process: this one stays small, so the commands' peak
    memory (which a child inherits from its parent on Linux) is their own."""
    code = ("import json, sys; sys.path.insert(0, sys.argv[1]); from bench_compress import codec, run_model; "
            "data = open('in', 'rb').read(); level = codec.DEFAULT_LEVEL if sys.argv[2] == '' else int(sys.argv[2]); "
            "print(json.dumps(run_model(data, level, codec.memory_for(len(data), codec.DEFAULT_MEMORY))))")
    done = subprocess.run([sys.executable, "-c", code, str(HERE), "" if level is None else str(level)], cwd=folder,
                          check=True, capture_output=True, text=True)
    return json.loads(done.stdout)


def crc_ms_per_mb(data: bytes) -> dict[str, float]:
    found = {}
    for name, function in ((container.CRC_IMPLEMENTATION, container.crc32c),
                           ("Python table", container._crc32c_python)):
        if name in found:
            continue
        sample = data if name != "Python table" else data[:2_000_000]
        started = time.perf_counter()
        function(sample)
        found[name] = (time.perf_counter() - started) * 1e3 / (len(sample) / 1e6)
    return found


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--file", help="the file to compress (default: a few MB of Python's text)")
    parser.add_argument("--size", type=float, default=3.0, help="MB of the default text (default 3)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--level", type=int)
    args = parser.parse_args([] if argv is None else argv)  # bench/run.py calls main() alone
    data = pathlib.Path(args.file).read_bytes() if args.file else bench_text(args.size)
    zpaq = shutil.which("zpaq")
    demo = [sys.executable, "-m", "orvela_engine.demo"]
    level = ["--level", str(args.level)] if args.level is not None else []
    times: dict[str, list[float]] = {"compress": [], "decompress": [], "model alone, coding": [],
                                     "model alone, decoding": [], "zpaq -m5 a": [], "zpaq -m5 x": []}
    with tempfile.TemporaryDirectory(prefix="orvela-bench-") as folder:
        (pathlib.Path(folder) / "in").write_bytes(data)
        for _ in range(args.rounds):
            times["compress"].append(timed([*demo, "compress", "in", "packed", "--quiet", *level,
                                            "--report", "report.json"], folder))
            times["decompress"].append(timed([*demo, "decompress", "packed", "out", "--quiet"], folder))
            if (pathlib.Path(folder) / "out").read_bytes() != data:
                raise SystemExit("decompress did not restore the file")
            os.unlink(os.path.join(folder, "out"))
            alone = model_alone(folder, args.level)
            times["model alone, coding"].append(alone["seconds"])
            times["model alone, decoding"].append(alone["decode_seconds"])
            if zpaq:
                archive = os.path.join(folder, "archive.zpaq")
                if os.path.exists(archive):
                    os.unlink(archive)
                times["zpaq -m5 a"].append(timed([zpaq, "a", "archive.zpaq", "in", "-m5", "-t1",
                                                  "-noattributes"], folder))
                shutil.rmtree(os.path.join(folder, "x"), ignore_errors=True)
                times["zpaq -m5 x"].append(timed([zpaq, "x", "archive.zpaq", "-to", "x", "-t1"], folder))
        report = json.loads((pathlib.Path(folder) / "report.json").read_text())
        sizes = {"compress": os.path.getsize(os.path.join(folder, "packed"))}
        if zpaq:
            sizes["zpaq -m5 a"] = os.path.getsize(os.path.join(folder, "archive.zpaq"))

    megabytes = len(data) / 1e6
    characters = report["characters"]
    medians = {name: statistics.median(values) for name, values in times.items() if values}
    print(f"file: {args.file or 'Python help text + library source'}, {len(data):,} bytes"
          + (f", {characters:,} characters" if characters else "")
          + f"; {args.rounds} rounds, medians; model level {report['level']}, memory {report['memory']:,}")
    print(f"  {'command':<22} {'seconds':>8} {'MB/s':>7} {'bytes out':>11} {'bits/char':>9}")
    for name, seconds in medians.items():
        size = sizes.get(name)
        bits = f"{8 * size / characters:9.4f}" if size and characters else " " * 9
        print(f"  {name:<22} {seconds:8.2f} {megabytes / seconds:7.3f} "
              f"{size if size else '':>11} {bits}")
    print(f"  peak memory of compress: {report['peak_memory_bytes'] / 2**20:,.0f} MiB "
          f"(model tables {report['model_bytes'] / 2**20:,.0f} MiB)")
    if "zpaq -m5 a" in medians:
        speedup = medians["zpaq -m5 a"] / medians["compress"]
        verdict = "met" if speedup >= COMPRESS_SPEEDUP else "NOT met"
        print(f"  compress speed / zpaq -m5 speed: {speedup:.2f}x (bar >= {COMPRESS_SPEEDUP}x: {verdict})")
        print(f"  decompress speed / zpaq -m5 extract speed: {medians['zpaq -m5 x'] / medians['decompress']:.2f}x")
    else:
        print("  zpaq: no zpaq command on PATH, not compared")
    print(f"  command time / model alone: compress {medians['compress'] / medians['model alone, coding']:.2f}, "
          f"decompress {medians['decompress'] / medians['model alone, decoding']:.2f} "
          "(start-up, container, CRC-32C, reading and writing)")
    ratio = medians["decompress"] / medians["compress"]
    print(f"  decompress time / compress time: {ratio:.2f} "
          f"(bar <= {DECOMPRESS_RATIO}: {'met' if ratio <= DECOMPRESS_RATIO else 'NOT met'})")
    for name, value in crc_ms_per_mb(data).items():
        print(f"  CRC-32C, {name}: {value:.3f} ms per MB")
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
