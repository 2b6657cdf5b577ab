#!/usr/bin/env bash
# Installs what is missing and builds the Windows executable (and its Windows tests).
# The executable lands in build/windows/bin/KorrindaleFileWatcher.exe.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)"
