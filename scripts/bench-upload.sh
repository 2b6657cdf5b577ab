#!/usr/bin/env bash
# Uploads under Wine, against the local peer, as a user meets them: the product
# executable as the foreground service with 1,000 files of mixed sizes (up to 1 MiB)
# per step renamed into its watched folder, beside three parallel curl clients and a bare
# WinHTTP client (the platform's ceiling) sending the same files, at a series of fixed
# rates and as fast as possible (bench/upload_compare.py). Builds what it needs in a
# build tree of its own whose test address is the bench peer's port, makes the
# certificates, trusts the test CA in that tree's Wine prefix, starts the peer (several
# processes on one port, so that the peer is not what limits a fast client), runs,
# stops the peer. Then what one uploaded file costs, in wineserver requests and CPU, the
# product beside the bare client (bench/per_file_cost.py). Prints FIGURE lines.
#   bash scripts/bench-upload.sh
# Environment: KFW_BENCH_BUILD_DIR (default build/bench-win), KFW_BENCH_PORT (default
# 18453), KFW_BENCH_ROUNDS (default 3), KFW_BENCH_CSV (the product's latencies),
# KFW_BENCH_MODES (default "normal,quickack": "quickack" is the diagnostic where the
# peer acknowledges every segment at once, which hides the delayed-ACK wait of a
# client that does not set TCP_NODELAY), KFW_BENCH_PEER_PROCESSES (default 16),
# KFW_BENCH_RATES (the fixed rates, as factors of the bare client's own rate; default
# 0.7,0.85,1.0,1.15,1.3), KFW_BENCH_EXE (another local-peer executable to measure, built for the same port: a
# before-and-after comparison).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
b=${KFW_BENCH_BUILD_DIR:-build/bench-win}
port=${KFW_BENCH_PORT:-18453}
cmake --preset windows -B "$b" -DKFW_UPLOAD_TEST_PORT="$port" >/dev/null
cmake --build "$b" -j "$(nproc)" --target KorrindaleFileWatcher_localpeer winhttp_bench trust_ca \
  >/dev/null

work=$b/upload-bench
rm -rf "$work"
mkdir -p "$work/records"
sh tests/peer/peer.sh certs "$b/upload-peer/certs"
certs=$(cd "$b/upload-peer/certs" && pwd)

"$b/wine-prefix.sh" start
"$b/wine-run.sh" "$b/tests/trust_ca.exe" "$certs/ca.pem" >/dev/null
export KFW_PYTHON=/usr/bin/python3
# The peer acknowledges at once while this file exists (the quickack mode's steps).
quickack=$(cd "$work" && pwd)/quickack
sh tests/peer/peer.sh start "$work/peer" upload_peer.py --port "$port" \
  --cert "$certs/server.pem" --key "$certs/server.key" --mode ok \
  --record-dir "$work/records" --record-meta --quickack-file "$quickack" \
  --processes "${KFW_BENCH_PEER_PROCESSES:-16}"
cleanup() {
  sh tests/peer/peer.sh stop "$work/peer" || true
  [ -n "${KFW_BENCH_KEEP_PREFIX:-}" ] || "$b/wine-prefix.sh" stop || true
}
trap cleanup EXIT

csv=()
[ -n "${KFW_BENCH_CSV:-}" ] && csv=(--csv "$KFW_BENCH_CSV")
/usr/bin/python3 bench/upload_compare.py --wine-run "$b/wine-run.sh" \
  --exe "${KFW_BENCH_EXE:-$b/localpeer/KorrindaleFileWatcher.exe}" --winhttp-bench "$b/winhttp_bench.exe" \
  --port "$port" --ca "$certs/ca.pem" --records "$work/records" --work "$work" \
  --peer-pid-file "$work/peer/ready" --quickack-file "$quickack" \
  --modes "${KFW_BENCH_MODES:-normal,quickack}" --rates "${KFW_BENCH_RATES:-0.7,0.85,1.0,1.15,1.3}" --rounds "${KFW_BENCH_ROUNDS:-3}" "${csv[@]}"

# What one file costs: wineserver requests and CPU, the product beside the bare client on
# the same peer (normal mode), in a work folder of its own.
rm -f "$quickack"
/usr/bin/python3 bench/per_file_cost.py --wine-run "$b/wine-run.sh" \
  --exe "${KFW_BENCH_EXE:-$b/localpeer/KorrindaleFileWatcher.exe}" --winhttp-bench "$b/winhttp_bench.exe" \
  --port "$port" --records "$work/records" --work "$work/per-file" --rounds "${KFW_BENCH_ROUNDS:-3}"
