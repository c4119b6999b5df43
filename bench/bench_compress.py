"""The text model as a compressor, beside zpaq -m5, 7-Zip's PPMd and xz -9e, in one run.

    python bench/bench_compress.py            # every corpus, the ablation and the trade tables
    python bench/bench_compress.py --quick    # the first 150 kB of each corpus, main table only

Corpora (built the same way on every run; a missing one is skipped):
  help     the demo's "help" preset: Python's help topics
  stdlib   the demo's "stdlib" preset: seven standard-library modules
  manpages documentation prose: manual pages rendered to plain text (man, col)
  logs     system logs: dpkg, alternatives and apt history logs
  dev      the development corpus the settings were chosen on (never scored):
           other standard-library modules and the rendered docs of six modules

Bits per character count the characters of the file read as UTF-8 with
errors="replace"; the model's figure is its prequential cost (the sum of
-log2 p over every coded bit; the coded size is within a few bytes of it),
the other tools' figure is their output file's size. Speeds are megabytes of
input per second of wall time on one thread, measured in this run.
"""

from __future__ import annotations

import argparse
import importlib
import os
import pathlib
import pydoc
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

from orvela_engine import _codec as codec

MAN_PAGES = ("bash", "tar", "find", "grep", "sed", "ls", "cp", "ssh", "git", "make", "gzip", "xz", "zpaq")
LOG_FILES = ("/var/log/dpkg.log", "/var/log/alternatives.log", "/var/log/apt/history.log")
DEV_MODULES = ("typing.py", "subprocess.py", "pathlib.py", "tarfile.py")
DEV_DOCS = ("collections", "itertools", "os", "re", "json", "string")
MAX_BYTES = 600_000


# ---------------------------------------------------------------- corpora

def demo_preset(name: str) -> bytes:
    from orvela_engine.demo.corpus import load_corpus
    return load_corpus(None, name, 64 << 20)[1].encode()


def man_pages() -> bytes:
    if shutil.which("man") is None or shutil.which("col") is None:
        return b""
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C")
    parts = []
    for page in MAN_PAGES:
        shown = subprocess.run(["man", "-E", "ascii", "-P", "cat", page], capture_output=True, env=env)
        if shown.returncode == 0 and shown.stdout:
            parts.append(subprocess.run(["col", "-bx"], input=shown.stdout, capture_output=True).stdout)
    return b"".join(parts)[:MAX_BYTES]


def logs() -> bytes:
    return b"".join(pathlib.Path(p).read_bytes() for p in LOG_FILES if os.path.isfile(p))[:MAX_BYTES]


def dev_corpus() -> bytes:
    folder = sysconfig.get_path("stdlib")
    code = "\n\n".join(pathlib.Path(folder, n).read_text(encoding="utf-8") for n in DEV_MODULES)
    docs = "\n\n".join(pydoc.render_doc(importlib.import_module(m), renderer=pydoc.plaintext) for m in DEV_DOCS)
    return (code + "\n\n" + docs).encode()


CORPORA = {"help": lambda: demo_preset("help"), "stdlib": lambda: demo_preset("stdlib"),
           "manpages": man_pages, "logs": logs, "dev": dev_corpus}


def characters(data: bytes) -> int:
    return len(data.decode("utf-8", errors="replace"))


# ---------------------------------------------------------------- compressors

def run_model(data: bytes, level: int, memory: int) -> dict:
    memory = codec.memory_for(len(data), memory)
    t0 = time.perf_counter()
    enc = codec.Encoder(level, memory)
    payload = enc.encode(data) + enc.finish()
    t1 = time.perf_counter()
    back = codec.Decoder(level, memory, payload).decode(len(data))
    t2 = time.perf_counter()
    if back != data:
        raise SystemExit(f"round trip failed at level {level}")
    return {"bits": enc.bits, "bytes": len(payload), "seconds": t1 - t0, "decode_seconds": t2 - t1}


def run_tool(command: list[str], output: pathlib.Path) -> tuple[int, float]:
    t0 = time.perf_counter()
    subprocess.run(command, check=True, capture_output=True)
    return output.stat().st_size, time.perf_counter() - t0


def run_tools(data: bytes, work: pathlib.Path) -> dict[str, dict]:
    source = work / "input.txt"
    source.write_bytes(data)
    results: dict[str, dict] = {}
    if shutil.which("zpaq"):
        out = work / "out.zpaq"
        out.unlink(missing_ok=True)
        size, seconds = run_tool(["zpaq", "a", str(out), str(source), "-m5", "-t1"], out)
        results["zpaq -m5"] = {"bytes": size, "seconds": seconds}
    if shutil.which("7z"):
        best = None
        for order in (8, 16):
            out = work / f"out{order}.7z"
            out.unlink(missing_ok=True)
            size, seconds = run_tool(["7z", "a", "-bd", "-mmt=1", f"-m0=PPMd:o={order}:mem=256m", str(out),
                                      str(source)], out)
            if best is None or size < best["bytes"]:
                best = {"bytes": size, "seconds": seconds, "order": order}
        results["PPMd"] = best
    if shutil.which("xz"):
        out = work / "input.txt.xz"
        out.unlink(missing_ok=True)
        size, seconds = run_tool(["xz", "-9e", "-k", "-T1", "-f", str(source)], out)
        results["xz -9e"] = {"bytes": size, "seconds": seconds}
    return results


# ---------------------------------------------------------------- tables

def ablation_cost(args: tuple[bytes, int, int, int]) -> float:
    data, level, memory, mask = args
    return codec.cost(data, level, codec.memory_for(len(data), memory), mask)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="150 kB of each corpus, main table only")
    parser.add_argument("--level", type=int, default=codec.DEFAULT_LEVEL)
    parser.add_argument("--memory", type=int, default=codec.DEFAULT_MEMORY)
    parser.add_argument("--corpora", nargs="*", default=list(CORPORA))
    parser.add_argument("--jobs", type=int, default=2, help="processes for the ablation runs")
    args = parser.parse_args(argv)

    corpora = {}
    for name in args.corpora:
        data = CORPORA[name]()
        if args.quick:
            data = data[:150_000]
        if not data:
            print(f"(skipped {name}: not on this machine)")
            continue
        corpora[name] = data

    print(f"model level {args.level}, version {codec.MODEL_VERSION}, memory at most {args.memory >> 20} MiB "
          "(each input gets memory_for(its size, that): 128 bytes of table per byte, a power of two)")
    print("bits per character (bits per byte); speed in MB/s of input on one thread\n")
    head = "| corpus | chars | model | zpaq -m5 | PPMd | xz -9e | model MB/s (dec) | zpaq MB/s | x zpaq | PPMd MB/s | xz MB/s |"
    print(head)
    print("|---" * (head.count("|") - 1) + "|")
    with tempfile.TemporaryDirectory() as tmp:
        for name, data in corpora.items():
            n = characters(data)
            # Interleaved, twice each: the faster run of each counts (the
            # machine may be shared; both sides get the same chances).
            runs, tool_runs = [], []
            for _ in range(2):
                runs.append(run_model(data, args.level, args.memory))
                tool_runs.append(run_tools(data, pathlib.Path(tmp)))
            model = min(runs, key=lambda r: r["seconds"])
            tools = {key: min((t[key] for t in tool_runs), key=lambda r: r["seconds"]) for key in tool_runs[0]}
            mb = len(data) / 1e6

            def bpc(bits: float) -> str:
                return f"{bits / n:.3f} ({bits / len(data):.3f})"

            def tool(key: str, field: str) -> str:
                r = tools.get(key)
                if r is None:
                    return "-"
                return bpc(8 * r["bytes"]) if field == "bpc" else f"{mb / r['seconds']:.2f}"

            speed = mb / model["seconds"]
            zpaq = tools.get("zpaq -m5")
            ratio = f"{speed / (mb / zpaq['seconds']):.2f}" if zpaq else "-"
            label = name + (" (dev)" if name == "dev" else "")
            print(f"| {label} | {n:,} | {bpc(model['bits'])} | {tool('zpaq -m5', 'bpc')} | {tool('PPMd', 'bpc')} | "
                  f"{tool('xz -9e', 'bpc')} | {speed:.2f} ({mb / model['decode_seconds']:.2f}) | "
                  f"{tool('zpaq -m5', 's')} | {ratio} | {tool('PPMd', 's')} | {tool('xz -9e', 's')} |", flush=True)

    if args.quick:
        return 0

    # Ablation: bits per character with one component switched off.
    components = codec.components(args.level)
    print(f"\nablation, level {args.level}: bits per character with one component removed\n")
    names = list(corpora)
    print("| removed | " + " | ".join(names) + " |")
    print("|---|" + "---|" * len(names))
    jobs = [(corpora[c], args.level, args.memory, mask) for _, mask in [("none", 0), *components] for c in names]
    with ProcessPoolExecutor(args.jobs) as pool:
        costs = list(pool.map(ablation_cost, jobs))
    base = costs[:len(names)]
    for row, (label, _) in enumerate([("nothing", 0), *components]):
        cells = []
        for j, c in enumerate(names):
            value = costs[row * len(names) + j] / characters(corpora[c])
            delta = value - base[j] / characters(corpora[c])
            cells.append(f"{value:.3f}" + (f" ({delta:+.3f})" if row else ""))
        print(f"| {label} | " + " | ".join(cells) + " |")

    # Trade: bits per character against speed for the levels.
    print("\nlevels: bits per character and MB/s (encode)\n")
    print("| level | " + " | ".join(names) + " |")
    print("|---|" + "---|" * len(names))
    for level in codec.LEVELS:
        cells = []
        for c in names:
            r = run_model(corpora[c], level, args.memory)
            cells.append(f"{r['bits'] / characters(corpora[c]):.3f} @ {len(corpora[c]) / 1e6 / r['seconds']:.2f}")
        print(f"| {level} | " + " | ".join(cells) + " |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
