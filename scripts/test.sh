#!/usr/bin/env bash
# Installs what is missing, checks that includes point down the layers,
# checks the engine's lock annotations with clang, builds with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs every test, then
# builds the engine, TCP and real-process tests with ThreadSanitizer and runs
# them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/check_layers.sh
jobs=$(nproc)
# First: a few minutes, and a lock fault fails before the long builds.
scripts/thread_safety.sh "$jobs"
# Kept short for a 2-core machine: line tables only (enough for the
# sanitizers' stack traces), precompiled standard and GoogleTest headers and
# the lld linker. The Google Benchmark programs are built in the first tree
# only, so a change that breaks one fails here rather than in the run
# command's Release build. Any warning fails the build.
ci=(-G Ninja -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DVELMAR_PCH=ON)
cmake -S . -B build/asan "${ci[@]}" -DCMAKE_BUILD_TYPE=Debug -DVELMAR_SANITIZE=ON -DVELMAR_WERROR=ON
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Scratch folders of the tests: never the build tree, which may lie under /tmp.
export VELMAR_TEST_ROOT=${VELMAR_TEST_ROOT:-/opt/velmar-test}
mkdir -p "$VELMAR_TEST_ROOT"
ctest --test-dir build/asan -j "$jobs" --output-on-failure

# Only the executables the run needs; the tests of the executables not
# built are left out by name.
cmake -S . -B build/tsan "${ci[@]}" -DCMAKE_BUILD_TYPE=Debug -DVELMAR_TSAN=ON -DVELMAR_BENCH=OFF
cmake --build build/tsan -j "$jobs" --target velmar_engine_test velmar_tcp_test velmar_process_test
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/scripts/tsan.supp:halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir build/tsan -j "$jobs" --output-on-failure -E '_NOT_BUILT$'
