#!/usr/bin/env bash
# Builds KorrindaleFileWatcher.exe and runs it under Wine, in the build tree's Wine prefix.
#
#   scripts/run.sh            the demo: the service in the foreground, watching demo/inbox in
#                             the checkout and uploading to a local HTTPS upload peer; the log
#                             is shown as it grows; Ctrl+C stops it all
#   scripts/run.sh service    the same demo with the installed service: installs it in the
#                             prefix, starts it through the service control manager, shows the
#                             log and the uploads; Ctrl+C stops and uninstalls it
#   scripts/run.sh panel      the administration panel of the release executable, on $DISPLAY,
#                             or, without one, on an Xvfb display started for it; its
#                             config.json and kdwatcher.log are the ones beside it in
#                             build/windows/bin; closing the window ends it
#   scripts/run.sh ARGS...    the release executable with these arguments (e.g. -h); when it
#                             ends with a non-zero status, the log lines it wrote are shown
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/build.sh
build="$root/build/windows"
demo="$root/demo"
prefix=$(sed -n 's/^export WINEPREFIX="\(.*\)"$/\1/p' "$build/wine-prefix.sh")
wineserver=$(sed -n 's/^KFW_WINESERVER:FILEPATH=//p' "$build/CMakeCache.txt")
wine64=$(sed -n 's/^KFW_WINE:FILEPATH=//p' "$build/CMakeCache.txt")
wine() { "$build/wine-run.sh" "$@"; }

# Everything this script starts is stopped on the way out, whatever the moment of an
# interrupt: the traps are set before anything is started, and each step notes what it
# started before it starts it.
peer_pid=
tail_pid=
server_started=
service_installed=
display_dir=
# Stops and uninstalls the demo's service; fails when either action failed.
remove_service() {
  service_installed=
  echo "== stopping and uninstalling the service"
  local rc=0
  wine "$demo/KorrindaleFileWatcher.exe" --service=stop || rc=$?
  wine "$demo/KorrindaleFileWatcher.exe" --service=uninstall || rc=$?
  sleep 0.3 # the log's last lines reach the terminal
  return "$rc"
}
cleanup() {
  # A second Ctrl+C while this runs must not cut the stop short.
  trap '' INT TERM
  if [ -n "$service_installed" ]; then remove_service || true; fi
  for pid in $peer_pid $tail_pid; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$server_started" ]; then "$build/wine-prefix.sh" stop; fi
  if [ -n "$display_dir" ]; then sh tests/gui/display.sh stop "$display_dir" >/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts the prefix's Wine server (creating the prefix on first use, quietly) and keeps it
# alive. A server that already runs for this prefix (the tests, another run) is left
# running afterwards: only one started here is stopped.
start_prefix() {
  server_started=1
  if [ -f "$prefix/system.reg" ]; then
    local rc=0
    WINEPREFIX="$prefix" "$wineserver" -p </dev/null >/dev/null 2>&1 || rc=$?
    if [ "$rc" = 2 ]; then server_started=; fi # 2: a server runs for the prefix already
  fi
  "$build/wine-prefix.sh" start
}

if [ "${1:-}" = panel ]; then
  exe="$build/bin/KorrindaleFileWatcher.exe"
  start_prefix
  # Windows drawn without a window manager, the symbols of the captions, 96 DPI.
  WINE64="$wine64" WINESERVER64="$wineserver" sh scripts/wine-gui-prefix.sh "$prefix" 96
  if [ -z "${DISPLAY:-}" ]; then
    display_dir="$build/run-display"
    sh tests/gui/display.sh start "$display_dir" >/dev/null
    DISPLAY=$(cat "$display_dir/display")
    export DISPLAY
    echo "== no DISPLAY: the panel is shown on the Xvfb display $DISPLAY, started for this run"
    echo "   (a screenshot: import -display $DISPLAY -window root panel.png)"
  fi
  echo "== the panel of $exe; its config.json and kdwatcher.log are beside it"
  echo "   close its window (or Ctrl+C) to end"
  status=0
  wine "$exe" || status=$?
  exit "$status"
fi

if [ $# -gt 0 ] && [ "$1" != service ]; then
  exe="$build/bin/KorrindaleFileWatcher.exe"
  log="$build/bin/kdwatcher.log"
  start_prefix
  before=0
  if [ -f "$log" ]; then before=$(stat -c %s "$log"); fi
  # An interrupt reaches the executable too (a foreground --service run stops on it);
  # its status is reported below.
  trap : INT
  status=0
  wine "$exe" "$@" || status=$?
  trap 'exit 130' INT
  # The executable reports only to its log; show what this run wrote there.
  if [ "$status" != 0 ] && [ -f "$log" ] && [ "$(stat -c %s "$log")" -gt "$before" ]; then
    echo "== KorrindaleFileWatcher.exe ended with status $status; its log ($log) says:" >&2
    tail -c +"$((before + 1))" "$log" >&2
  fi
  exit "$status"
fi
mode=foreground
if [ $# -gt 0 ]; then mode=service; fi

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
mkdir -p "$demo/inbox"

# The release build sends to the built-in upload server; the demo uses the build that
# differs only in its address (https://localhost:$port), and a CA trusted in the build
# tree's Wine prefix only.
sh tests/peer/peer.sh certs "$peer/certs"
start_prefix
wine "$build/tests/trust_ca.exe" "$peer/certs/ca.pem" >/dev/null
winpath() { printf 'Z:%s' "$1" | sed 's|/|\\\\|g'; }
if [ ! -f "$demo/config.json" ]; then
  printf '{\n  "api_key": "demo-key",\n  "watch_folders": [\n    "%s"\n  ]\n}' \
    "$(winpath "$demo/inbox")" >"$demo/config.json"
fi

# Started in the background, the peer and the log's follower ignore Ctrl+C (a script's
# background jobs do); the clean-up ends them after the service has stopped.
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

if [ "$mode" = service ]; then
  # A service left installed by an earlier run that could not clean up (it starts with
  # the prefix, automatic start) is removed first, so that "install" finds none.
  if wine sc query KorrindaleFileWatcher >/dev/null 2>&1; then
    echo "== removing the service left installed by an earlier run"
    wine "$demo/KorrindaleFileWatcher.exe" --service=stop >/dev/null 2>&1 || true
    wine "$demo/KorrindaleFileWatcher.exe" --service=uninstall
  fi
fi
cp "$build/localpeer/KorrindaleFileWatcher.exe" "$demo/KorrindaleFileWatcher.exe"
touch "$demo/kdwatcher.log"
tail -n 0 -f "$demo/kdwatcher.log" &
tail_pid=$!

if [ "$mode" = foreground ]; then
  cat <<EOT
== Demo: the service runs in the foreground (Ctrl+C stops it).
   Drop a file in:    cp some.air demo/inbox/     (or: echo hello > demo/inbox/sample.air)
   Change settings:   edit demo/config.json (api_key, watch_folders) and save
   Uploads arrive at the local peer and are printed below, beside the service's log.
EOT
  # Ctrl+C reaches the service as a console interrupt: it stops cleanly and exits 0,
  # and that status is reported.
  trap : INT
  status=0
  wine "$demo/KorrindaleFileWatcher.exe" --service run || status=$?
  sleep 0.3
  echo "== service ended with status $status"
  exit "$status"
fi

echo "== installing and starting the service KorrindaleFileWatcher in $prefix"
service_installed=1
wine "$demo/KorrindaleFileWatcher.exe" --service=install
wine "$demo/KorrindaleFileWatcher.exe" --service=start
# "start" returns once the service control manager took the request; wait for RUNNING.
state=
for _ in $(seq 100); do
  state=$(wine sc query KorrindaleFileWatcher 2>/dev/null | sed -n 's/^ *STATE *: *//p' | tr -d '\r')
  case "$state" in 4*) break ;; 1*) break ;; esac
  sleep 0.1
done
echo "== the service control manager shows: STATE $state"
case "$state" in
  4*) ;;
  *)
    echo "run.sh: the service did not reach RUNNING (see the log above)" >&2
    exit 1
    ;;
esac
cat <<EOT
== Demo: the service runs under Wine's service control manager (Ctrl+C stops and uninstalls it).
   Drop a file in:    cp some.air demo/inbox/     (or: echo hello > demo/inbox/sample.air)
   Change settings:   edit demo/config.json (api_key, watch_folders) and save
   State:             WINEPREFIX=$prefix $wine64 sc query KorrindaleFileWatcher
   Uploads arrive at the local peer and are printed below, beside the service's log.
EOT
# Ctrl+C ends the wait; the service is then stopped and removed, and the demo ends with
# status 0 when both actions succeeded.
trap : INT
wait "$tail_pid" || true
trap '' INT TERM
status=0
remove_service || status=$?
echo "== service stopped and uninstalled (status $status)"
exit "$status"
