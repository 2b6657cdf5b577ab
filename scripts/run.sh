#!/usr/bin/env bash
# Builds KorrindaleFileWatcher.exe and runs it under Wine.
#
#   scripts/run.sh            the demo: the service in the foreground, watching demo/inbox in
#                             the checkout and uploading to a local HTTPS upload peer; the log
#                             is shown as it grows; Ctrl+C stops it all
#   scripts/run.sh ARGS...    the release executable with these arguments (e.g. -h)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/build.sh
build="$root/build/windows"

if [ $# -gt 0 ]; then
  exec "$build/wine-run.sh" "$build/bin/KorrindaleFileWatcher.exe" "$@"
fi

port=$(sed -n 's/^KFW_UPLOAD_TEST_PORT:STRING=//p' "$build/CMakeCache.txt")
peer="$build/upload-peer"

# Whether something already listens on localhost:$1, or holds it so that the peer
# cannot listen there (it binds 127.0.0.1 with SO_REUSEADDR, as checked here).
port_taken() {
  python3 - "$1" <<'PY'
import socket, sys
port = int(sys.argv[1])
for family, addr in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
    try:
        s = socket.socket(family, socket.SOCK_STREAM)
    except OSError:
        continue
    s.settimeout(1)
    try:
        if s.connect_ex((addr, port)) == 0:
            sys.exit(0)
    finally:
        s.close()
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", port))
except OSError:
    sys.exit(0)
finally:
    s.close()
sys.exit(1)
PY
}
port_in_use() {
  echo "run.sh: port $port on localhost is already in use, and the demo's upload peer needs it." >&2
  echo "run.sh: something else listens there (another demo, the upload tests, or another program;" >&2
  echo "run.sh: 'ss -ltnp sport = :$port' shows what). Stop it and run the demo again." >&2
  exit 1
}
# Before anything starts: a demo whose uploads go to some other program is no demo.
if port_taken "$port"; then port_in_use; fi
demo="$root/demo"
mkdir -p "$demo/inbox"

# The release build sends to the built-in upload server; the demo uses the build that
# differs only in its address (https://localhost:$port), and a CA trusted in the build
# tree's Wine prefix only.
sh tests/peer/peer.sh certs "$peer/certs"
"$build/wine-prefix.sh" start
"$build/wine-run.sh" "$build/tests/trust_ca.exe" "$peer/certs/ca.pem" >/dev/null
cp "$build/localpeer/KorrindaleFileWatcher.exe" "$demo/KorrindaleFileWatcher.exe"
winpath() { printf 'Z:%s' "$1" | sed 's|/|\\\\|g'; }
if [ ! -f "$demo/config.json" ]; then
  printf '{\n  "api_key": "demo-key",\n  "watch_folders": [\n    "%s"\n  ]\n}' \
    "$(winpath "$demo/inbox")" >"$demo/config.json"
fi

peer_pid=
tail_pid=
cleanup() {
  for pid in $peer_pid $tail_pid; do kill "$pid" 2>/dev/null || true; done
  "$build/wine-prefix.sh" stop
}
trap cleanup EXIT

mkdir -p "$peer/demo-records"
rm -f "$peer/demo-ready"
python3 tests/peer/upload_peer.py --port "$port" --cert "$peer/certs/server.pem" \
  --key "$peer/certs/server.key" --record-dir "$peer/demo-records" --print \
  --ready-file "$peer/demo-ready" &
peer_pid=$!
# The peer is listening once it wrote its ready file; if it ended first (the port was
# taken in the meantime), the demo stops here.
for _ in $(seq 100); do
  [ -f "$peer/demo-ready" ] && break
  kill -0 "$peer_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -f "$peer/demo-ready" ]; then
  if ! kill -0 "$peer_pid" 2>/dev/null && port_taken "$port"; then port_in_use; fi
  echo "run.sh: the demo's upload peer did not start (see its output above)" >&2
  exit 1
fi
touch "$demo/kdwatcher.log"
tail -n 0 -f "$demo/kdwatcher.log" &
tail_pid=$!

cat <<EOT
== Demo: the service runs in the foreground (Ctrl+C stops it).
   Drop a file in:    cp some.air demo/inbox/     (or: echo hello > demo/inbox/sample.air)
   Change settings:   edit demo/config.json (api_key, watch_folders) and save
   Uploads arrive at the local peer and are printed below, beside the service's log.
EOT
# Ctrl+C reaches the service as a console interrupt: it stops cleanly and exits 0.
set +e
"$build/wine-run.sh" "$demo/KorrindaleFileWatcher.exe" --service run
status=$?
sleep 0.3
echo "== service ended with status $status"
exit "$status"
