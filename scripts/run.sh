#!/usr/bin/env bash
# Installs what is missing, makes a Release build and starts the server on a
# local main folder (VELMAR_DB_ROOT, default /opt/velmar).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMAR_TESTS=OFF
cmake --build build/release -j "$(nproc)"
export VELMAR_DB_ROOT=${VELMAR_DB_ROOT:-/opt/velmar/}
mkdir -p "$VELMAR_DB_ROOT"
if [ -x build/release/src/velmar ]; then
  exec build/release/src/velmar "$@"
fi
echo "The server process is not built yet: the common services and their benchmarks are (build/release/bench)."
