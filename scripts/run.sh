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
demo="$root/demo"
mkdir -p "$demo/inbox"

# The release build sends to the built-in upload server; the demo uses the build that
# differs only in its address (https://localhost:$port), and a CA trusted in the build
# tree's Wine prefix only.
sh tests/peer/make_certs.sh "$peer/certs"
"$build/wine-prefix.sh" start
"$build/wine-run.sh" "$build/tests/trust_ca.exe" "$peer/certs/ca.pem" >/dev/null
cp "$build/localpeer/KorrindaleFileWatcher.exe" "$demo/KorrindaleFileWatcher.exe"
winpath() { printf 'Z:%s' "$1" | sed 's|/|\\\\|g'; }
if [ ! -f "$demo/config.json" ]; then
  printf '{\n  "api_key": "demo-key",\n  "watch_folders": [\n    "%s"\n  ]\n}' \
    "$(winpath "$demo/inbox")" >"$demo/config.json"
fi

mkdir -p "$peer/demo-records"
python3 tests/peer/upload_peer.py --port "$port" --cert "$peer/certs/server.pem" \
  --key "$peer/certs/server.key" --record-dir "$peer/demo-records" --print &
peer_pid=$!
touch "$demo/kdwatcher.log"
tail -n 0 -f "$demo/kdwatcher.log" &
tail_pid=$!
cleanup() {
  kill "$peer_pid" "$tail_pid" 2>/dev/null || true
  "$build/wine-prefix.sh" stop
}
trap cleanup EXIT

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
