#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine, then runs one job.
#
#   scripts/dev.sh demo [args]   build, install and run the demo program
#   scripts/dev.sh test          build, install and run the full test suite
#   scripts/dev.sh bench         build, install and run the benchmark suite
#
# Environment: PYTHON (interpreter used for the venv, default python3),
# VENV (venv directory, default .venv).
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
VENV=${VENV:-.venv}
job=${1:-}
[ $# -gt 0 ] && shift

say() { printf '\n== %s\n' "$*"; }

system_packages() {
    local missing=()
    [ -f /usr/include/boost/unordered/unordered_flat_map.hpp ] || missing+=(boost)
    command -v g++ >/dev/null || missing+=(g++)
    command -v pkg-config >/dev/null || missing+=(pkg-config)
    if [ "$job" = test ]; then
        [ -f /usr/include/gtest/gtest.h ] || missing+=(gtest)
        command -v nm >/dev/null || missing+=(binutils)
    fi
    [ ${#missing[@]} -eq 0 ] && return
    say "installing system packages (${missing[*]})"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    local boost=libboost1.81-dev
    . /etc/os-release
    [ "${VERSION_ID:-12}" = 12 ] || boost=libboost-dev
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
        "$boost" g++ pkg-config libgtest-dev libbenchmark-dev binutils >/dev/null
}

python_env() {  # $1: the package extras to install
    if [ ! -x "$VENV/bin/python" ]; then
        say "creating $VENV with $PYTHON"
        "$PYTHON" -m venv "$VENV"
    fi
    say "building and installing orvela_engine into $VENV"
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check meson-python meson ninja
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation ".[$1]"
}

native_tests() {
    say "native tests"
    local build="build/native-$(basename "$VENV")"
    if [ ! -f "$build/build.ninja" ]; then
        "$VENV/bin/meson" setup "$build" -Dextension=false >/dev/null
    fi
    "$VENV/bin/meson" test -C "$build" --print-errorlogs
}

case "$job" in
    demo)
        system_packages
        python_env demo
        say "demo"
        "$VENV/bin/python" -m orvela_engine.demo "$@"
        ;;
    test)
        system_packages
        python_env test
        native_tests
        say "python tests ($("$VENV/bin/python" -V))"
        (cd tests && "../$VENV/bin/python" -m pytest -q -p no:cacheprovider "$@")
        ;;
    bench)
        system_packages
        python_env test
        "$VENV/bin/python" bench/run.py "$@"
        ;;
    *)
        echo "usage: scripts/dev.sh demo|test|bench [args]" >&2
        exit 2
        ;;
esac
