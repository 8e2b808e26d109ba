#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, builds the utility and its
# tests with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every
# test with ctest.
set -euo pipefail
cd "$(dirname "$0")"

./tools/install-deps.sh

build=build-test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
