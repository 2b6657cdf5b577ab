#!/bin/sh
# Starts or stops one helper server (upload_peer.py, connect_proxy.py) in the
# background, fully detached (its standard streams go to files: a child holding
# ctest's pipe would keep ctest waiting).
#   peer.sh start STATE_DIR SCRIPT [SCRIPT's options]   (--ready-file is added)
#   peer.sh stop STATE_DIR
# STATE_DIR receives peer.pid and peer.log.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
python=${KFW_PYTHON:-python3}
cmd=${1:-}
state=${2:?usage: peer.sh start|stop STATE_DIR ...}
mkdir -p "$state"

stop() {
  if [ -f "$state/peer.pid" ]; then
    pid=$(cat "$state/peer.pid")
    # Only the process this script started, and only while it still is the peer.
    if kill -0 "$pid" 2>/dev/null && grep -q '\.py' "/proc/$pid/cmdline" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      i=0
      # A zombie (State Z) has ended even while nobody has reaped it yet.
      while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ] &&
        ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; do
        sleep 0.1
        i=$((i + 1))
      done
    fi
    rm -f "$state/peer.pid"
  fi
}

case "$cmd" in
  start)
    script=${3:?script}
    shift 3
    stop
    rm -f "$state/ready"
    setsid "$python" "$here/$script" --ready-file "$state/ready" "$@" \
      </dev/null >"$state/peer.log" 2>&1 &
    echo $! >"$state/peer.pid"
    i=0
    while [ ! -f "$state/ready" ]; do
      if ! kill -0 "$(cat "$state/peer.pid")" 2>/dev/null || [ $i -ge 100 ]; then
        echo "$script did not start:" >&2
        cat "$state/peer.log" >&2
        exit 1
      fi
      sleep 0.1
      i=$((i + 1))
    done
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: peer.sh start|stop STATE_DIR ..." >&2
    exit 2
    ;;
esac
