#!/usr/bin/env bash
# Upload throughput: 200 files of mixed sizes (up to 1 MiB) posted to the local
# upload peer by 3 threads through one Uploader (under Wine), and the same files by
# 3 parallel curl processes in the same run. Builds, makes the certificates, trusts
# the test CA in the build tree's Wine prefix, starts the peer, runs, stops the peer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)" --target upload_bench trust_ca >/dev/null

b=build/windows
work=$b/upload-bench
port=${KFW_BENCH_PORT:-18453}
threads=3
rounds=${KFW_BENCH_ROUNDS:-2}
mkdir -p "$work"
sh tests/peer/make_certs.sh "$b/upload-peer/certs"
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

winfiles="Z:$(cd "$work/files" && pwd | sed 's|/|\\|g')"
bench_rounds() {
  for r in $(seq 1 "$rounds"); do
    echo "-- round $r"
    secs=$(run_curl)
    "$b/wine-run.sh" "$b/upload_bench.exe" --port "$port" --dir "$winfiles" \
      --threads "$threads" --curl-seconds "$secs"
  done
}

echo "== peer as a production server: TCP_NODELAY, the system's delayed ACKs"
start_peer
bench_rounds
# Wine's winhttp writes request headers and body in two writes without TCP_NODELAY,
# so each request waits for the peer's delayed ACK of its headers (about 40 ms on
# Linux). This round shows the figures without that wait.
echo "== diagnostic: the peer acknowledges every segment at once (TCP_QUICKACK)"
start_peer --quickack
bench_rounds
