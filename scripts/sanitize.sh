#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the whole pytest suite against it. Any sanitizer report in our
# code fails the run; leak detection of the interpreter itself is off.
# The symbol tables stay in, for readable reports.
#
#   scripts/sanitize.sh [pytest args]
# Environment: PYTHON (default python3), VENV (default .venv-sanitize).
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
VENV=${VENV:-.venv-sanitize}

if [ ! -x "$VENV/bin/python" ]; then
    "$PYTHON" -m venv "$VENV"
fi
"$VENV/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip meson-python meson ninja
"$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation ".[test,distributed]" \
    -Cbuild-dir=build/sanitize \
    -Csetup-args=-Dbuildtype=debugoptimized \
    -Csetup-args=-Db_sanitize=address,undefined \
    -Csetup-args=-Dstrip=false \
    -Csetup-args=-Db_lundef=false \
    -Csetup-args=-Dcpp_args=-fno-sanitize-recover=all

asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
export LD_PRELOAD="$asan $ubsan"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export PYTHONMALLOC=malloc
(cd tests && "../$VENV/bin/python" -m pytest -q -p no:cacheprovider "$@")
