#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine, then runs one job.
#
#   scripts/dev.sh demo [args]   build, install and run the demo program
#   scripts/dev.sh test [args]   build, install and run the full test suite
#   scripts/dev.sh bench [args]  build, install and run the benchmark suite
#   scripts/dev.sh fuzz [args]   build the fuzz targets and run them (fuzz/run.sh)
#
# Environment: PYTHON (interpreter used for the venv, default python3),
# VENV (venv directory, default .venv), PACKAGE (what to install: the source
# tree `.` by default, built in the venv; or a wheel or sdist file),
# NATIVE_TESTS=0 (test: skip the GoogleTest suites).
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
VENV=${VENV:-.venv}
PACKAGE=${PACKAGE:-.}
NATIVE_TESTS=${NATIVE_TESTS:-1}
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
    local fuzzing=()
    if [ "$job" = fuzz ]; then
        fuzzing=(clang libclang-rt-dev)
        command -v clang++ >/dev/null || missing+=(clang)
        compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null \
            || missing+=(libclang-rt-dev)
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
        "$boost" g++ pkg-config libgtest-dev libbenchmark-dev binutils "${fuzzing[@]}" >/dev/null
}

pip() { "$VENV/bin/python" -m pip -q --disable-pip-version-check "$@"; }

build_tools() {  # a venv with the build tools (meson-python, meson, ninja)
    if [ ! -x "$VENV/bin/python" ]; then
        say "creating $VENV with $PYTHON"
        "$PYTHON" -m venv "$VENV"
    fi
    pip install --upgrade pip
    pip install meson-python meson ninja
}

python_env() {  # $1: the package extras to install
    if [ "$PACKAGE" = . ]; then
        build_tools
        say "building and installing orvela_engine into $VENV"
        pip install --no-build-isolation ".[$1]"
    else
        if [ ! -x "$VENV/bin/python" ]; then
            say "creating $VENV with $PYTHON"
            "$PYTHON" -m venv "$VENV"
        fi
        say "installing $PACKAGE into $VENV"
        pip install --upgrade pip
        pip install "$PACKAGE[$1]"
    fi
}

native_tests() {
    say "native tests"
    local build="build/native-$(basename "$VENV")"
    [ -x "$VENV/bin/meson" ] || pip install meson ninja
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
        [ "$NATIVE_TESTS" = 0 ] || native_tests
        say "python tests ($("$VENV/bin/python" -V))"
        (cd tests && "../$VENV/bin/python" -m pytest -q -p no:cacheprovider "$@")
        ;;
    bench)
        system_packages
        python_env test
        "$VENV/bin/python" bench/run.py "$@"
        ;;
    fuzz)
        system_packages
        build_tools
        say "fuzz targets"
        MESON="$VENV/bin/meson" PYTHON="$VENV/bin/python" fuzz/run.sh "$@"
        ;;
    *)
        echo "usage: scripts/dev.sh demo|test|bench|fuzz [args]" >&2
        exit 2
        ;;
esac
