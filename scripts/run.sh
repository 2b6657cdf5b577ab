#!/usr/bin/env bash
# Builds KorrindaleFileWatcher.exe and runs it under Wine with the given arguments
# (default: -h, which prints the usage text).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/build.sh
[ $# -gt 0 ] || set -- -h
exec build/windows/wine-run.sh build/windows/bin/KorrindaleFileWatcher.exe "$@"
