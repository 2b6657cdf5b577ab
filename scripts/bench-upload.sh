#!/usr/bin/env bash
# Upload throughput: 200 files of mixed sizes (up to 1 MiB) posted to the local
# upload peer by 3 threads through one Uploader (under Wine), and the same files by
# 3 parallel curl processes in the same run.
# Pipeline latency: files renamed one by one into a folder that the watcher watches,
# from each rename to its request at the peer, minus the debounce delay.
# Builds, makes the certificates, trusts the test CA in the build tree's Wine prefix,
# starts the peer, runs, stops the peer.
#   bash scripts/bench-upload.sh
# Environment: KFW_BENCH_BUILD_DIR (default build/windows), KFW_BENCH_PORT (default
# 18453), KFW_BENCH_ROUNDS (throughput rounds, default 2), KFW_BENCH_LATENCY_FILES
# (default 60).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
b=${KFW_BENCH_BUILD_DIR:-build/windows}
cmake --preset windows -B "$b" >/dev/null
cmake --build "$b" -j "$(nproc)" --target upload_bench pipeline_bench trust_ca >/dev/null

work=$b/upload-bench
port=${KFW_BENCH_PORT:-18453}
threads=3
rounds=${KFW_BENCH_ROUNDS:-2}
mkdir -p "$work"
sh tests/peer/peer.sh certs "$b/upload-peer/certs"
certs=$(cd "$b/upload-peer/certs" && pwd)

# The same files for both clients, made once per run from a fixed seed.
rm -rf "$work/files"
mkdir -p "$work/files"
/usr/bin/python3 - "$work/files" <<'PY'
import os, random, sys
rnd = random.Random(20240229)
d = sys.argv[1]
for i in range(200):
    r = rnd.random()
    if r < 0.4:
        size = rnd.randint(1, 16 * 1024)
    elif r < 0.8:
        size = rnd.randint(16 * 1024, 256 * 1024)
    else:
        size = rnd.randint(256 * 1024, 1024 * 1024)
    with open(os.path.join(d, "f%03d.air" % i), "wb") as f:
        f.write(rnd.randbytes(size))
PY

"$b/wine-prefix.sh" start
"$b/wine-run.sh" "$b/tests/trust_ca.exe" "$certs/ca.pem"
export KFW_PYTHON=/usr/bin/python3
start_peer() {
  sh tests/peer/peer.sh start "$work/peer" upload_peer.py --port "$port" \
    --cert "$certs/server.pem" --key "$certs/server.key" --mode ok "$@"
}
cleanup() {
  sh tests/peer/peer.sh stop "$work/peer" || true
  "$b/wine-prefix.sh" stop || true
}
trap cleanup EXIT

# curl: one process per third of the files, each reusing its connection ("next").
for w in $(seq 0 $((threads - 1))); do
  cfg="$work/curl-$w.cfg"
  : >"$cfg"
  i=0
  for f in "$work"/files/*; do
    if [ $((i % threads)) -eq "$w" ]; then
      {
        # "next" starts a new transfer with options reset, on the same connection.
        [ -s "$cfg" ] && echo "next"
        echo "url = \"https://localhost:$port/webservices/ir/?id=bench-key\""
        echo "cacert = \"$certs/ca.pem\""
        echo "fail"
        echo "form = \"id=bench-key\""
        echo "form = \"file=@$(cd "$(dirname "$f")" && pwd)/$(basename "$f")\""
        echo "output = \"/dev/null\""
      } >>"$cfg"
    fi
    i=$((i + 1))
  done
done

run_curl() {
  local start end pids=()
  start=$(date +%s.%N)
  for w in $(seq 0 $((threads - 1))); do
    curl -sS -K "$work/curl-$w.cfg" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || { echo "curl failed" >&2; exit 1; }; done
  end=$(date +%s.%N)
  /usr/bin/python3 -c "print($end - $start)"
}

winpath() { echo "Z:$(cd "$1" && pwd | sed 's|/|\\|g')"; }
winfiles=$(winpath "$work/files")
bench_rounds() {
  for r in $(seq 1 "$rounds"); do
    echo "-- round $r"
    secs=$(run_curl)
    "$b/wine-run.sh" "$b/upload_bench.exe" --port "$port" --dir "$winfiles" \
      --threads "$threads" --curl-seconds "$secs"
  done
}

# The peer records every request (with its arrival time) only for this part: the
# records would slow the throughput rounds.
latency() {
  rm -rf "$work/latency-records" "$work/latency"
  mkdir -p "$work/latency-records" "$work/latency"
  start_peer --record-dir "$work/latency-records" "$@"
  echo "-- latency"
  "$b/wine-run.sh" "$b/pipeline_bench.exe" --port "$port" \
    --records "$(winpath "$work/latency-records")" --work "$(winpath "$work/latency")" \
    --files "${KFW_BENCH_LATENCY_FILES:-60}"
}

echo "== peer as a production server: TCP_NODELAY, the system's delayed ACKs"
start_peer
bench_rounds
latency
# Wine's winhttp writes request headers and body in two writes without TCP_NODELAY,
# so each request waits for the peer's delayed ACK of its headers (about 40 ms on
# Linux). This round shows the figures without that wait.
echo "== diagnostic: the peer acknowledges every segment at once (TCP_QUICKACK)"
start_peer --quickack
bench_rounds
latency --quickack
