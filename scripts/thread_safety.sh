#!/usr/bin/env bash
# Checks the engine's lock annotations (src/common/thread_annotations.h) with
# clang's thread-safety analysis: the engine's objects are compiled by clang
# in a tree of their own (build/tsa, no tests, no benchmarks), and any
# finding fails the compile. The modules below the engine are not built;
# their headers are read where the engine includes them.
# Usage: scripts/thread_safety.sh [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
cmake -S . -B build/tsa -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g0 \
  -DVELMAR_TESTS=OFF -DVELMAR_BENCH=OFF -DVELMAR_THREAD_SAFETY=ON >/dev/null
mapfile -t objs < <(ninja -C build/tsa -t targets all | grep -o '^src/engine/CMakeFiles/[^:]*\.o')
ninja -C build/tsa -j "$jobs" "${objs[@]}"
