#!/bin/sh
# Starts or stops one helper server (upload_peer.py, connect_proxy.py) in the
# background, fully detached (its standard streams go to files: a child holding
# ctest's pipe would keep ctest waiting).
#   peer.sh start STATE_DIR SCRIPT [SCRIPT's options]   (--ready-file is added)
#   peer.sh stop STATE_DIR
# STATE_DIR receives peer.pid and peer.log.
#   peer.sh certs CERT_DIR                 the throwaway CAs and certificates (make_certs.sh)
#   peer.sh start-tests PEER_DIR PORT      the servers the upload tests use, in PEER_DIR:
#                                          the trusted peer on PORT, the peer with an untrusted
#                                          certificate on PORT+1, the CONNECT proxy on PORT+2
#                                          (certificates from PEER_DIR/certs)
#   peer.sh stop-tests PEER_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
python=${KFW_PYTHON:-python3}
cmd=${1:-}
state=${2:?usage: peer.sh start|stop|certs|start-tests|stop-tests DIR ...}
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
  certs)
    exec sh "$here/make_certs.sh" "$state"
    ;;
  start-tests)
    port=${3:?port}
    peer=$state
    certs=$peer/certs
    rm -rf "$peer/records" "$peer/control" "$peer/proxy.log"
    mkdir -p "$peer/records" "$peer/control"
    touch "$peer/proxy.log"
    sh "$0" start "$peer/trusted" upload_peer.py --port "$port" \
      --cert "$certs/server.pem" --key "$certs/server.key" \
      --record-dir "$peer/records" --control-dir "$peer/control"
    sh "$0" start "$peer/untrusted" upload_peer.py --port $((port + 1)) \
      --cert "$certs/untrusted.pem" --key "$certs/untrusted.key" \
      --handshake-rule "$peer/control/handshake.json" \
      --legacy-cert "$certs/server.pem" --legacy-key "$certs/server.key" \
      --record-dir "$peer/records" --control-dir "$peer/control"
    sh "$0" start "$peer/proxy" connect_proxy.py --port $((port + 2)) --log "$peer/proxy.log"
    ;;
  stop-tests)
    for p in trusted untrusted proxy; do sh "$0" stop "$state/$p"; done
    ;;
  *)
    echo "usage: peer.sh start|stop|certs|start-tests|stop-tests DIR ..." >&2
    exit 2
    ;;
esac
