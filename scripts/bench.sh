#!/usr/bin/env bash
# Builds the native benchmarks (release, no sanitizers) and prints their figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)"
build/bench/watcher_bench
