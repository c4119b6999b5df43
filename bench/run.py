"""Runs every benchmark of the suite: `python bench/run.py [name ...]`.

Each bench_<name>.py module times the native core against plain Python, a
numpy equivalent and, for conversion-bound calls, a floor made of the
cheapest C-implemented builtins touching the same objects. Only ratios are
printed.
"""

from __future__ import annotations

import os

# numpy's BLAS threads spin between calls and steal the second core from
# whatever runs next; none of the peers here needs them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent


def main(argv: list[str]) -> int:
    sys.path.insert(0, str(HERE))
    names = argv or sorted(p.stem[len("bench_"):] for p in HERE.glob("bench_*.py"))
    for name in names:
        print(f"\n######## {name}")
        importlib.import_module(f"bench_{name}").main()
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
