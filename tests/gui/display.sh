#!/bin/sh
# The X display of the GUI tests: one Xvfb server per test run, on a display number
# the server picks itself (-displayfd), so that runs side by side never collide.
#
#   display.sh start DIR   starts the server, records its display in DIR/display
#   display.sh stop DIR    stops exactly the server that start recorded
#
# The server also ends by itself when the process that ran "start" (ctest) ends,
# so an interrupted run leaves no server behind.
set -eu
cmd=${1:-}
dir=${2:-}
if [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi

# A process's start time: with its id it names one process, even after the id has
# been reused.
started() {
  sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20
}

# True when the process recorded in FILE (id and start time) still runs.
alive() {
  set -- $(cat "$1" 2>/dev/null || true)
  [ $# -eq 2 ] && [ "$(started "$1")" = "$2" ] &&
    [ "$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)" != Z ]
}

stop_server() {
  if alive "$dir/guard.pid"; then kill -TERM "$(cut -d' ' -f1 "$dir/guard.pid")" 2>/dev/null || true; fi
  if alive "$dir/xvfb.pid"; then
    pid=$(cut -d' ' -f1 "$dir/xvfb.pid")
    kill -TERM "$pid" 2>/dev/null || true
    i=0
    while alive "$dir/xvfb.pid" && [ $i -lt 50 ]; do
      sleep 0.1
      i=$((i + 1))
    done
    if alive "$dir/xvfb.pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  rm -f "$dir/xvfb.pid" "$dir/guard.pid" "$dir/display" "$dir/displayfd"
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    # A server left by an earlier, interrupted run of this build tree.
    stop_server
    # Standard streams go to a file: ctest waits for every holder of its pipes.
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp \
      3>"$dir/displayfd" </dev/null >"$dir/xvfb.log" 2>&1 &
    pid=$!
    echo "$pid $(started $pid)" >"$dir/xvfb.pid"
    # Xvfb writes the display number and a line feed once it accepts clients.
    i=0
    until grep -q '^[0-9][0-9]*$' "$dir/displayfd" 2>/dev/null; do
      i=$((i + 1))
      if [ $i -gt 100 ] || ! kill -0 $pid 2>/dev/null; then
        echo "display: Xvfb did not start" >&2
        cat "$dir/xvfb.log" >&2 || true
        stop_server
        exit 1
      fi
      sleep 0.1
    done
    echo ":$(cat "$dir/displayfd")" >"$dir/display"
    # The guard ends the server when the run that started it has gone.
    owner=$PPID
    sh -c 'while kill -0 "$1" 2>/dev/null && kill -0 "$2" 2>/dev/null; do sleep 1; done
           kill -TERM "$2" 2>/dev/null' display-guard "$owner" "$pid" \
      </dev/null >/dev/null 2>&1 &
    guard=$!
    echo "$guard $(started $guard)" >"$dir/guard.pid"
    echo "display: $(cat "$dir/display") (Xvfb $pid)"
    ;;
  stop)
    stop_server
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
