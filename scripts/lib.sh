# shellcheck shell=bash
# What the demo (scripts/run.sh), its test (tests/run/run_sh_test.sh) and the benchmarks
# (scripts/bench.sh) share, sourced by bash scripts:
#
#   the ports      port_taken PORT, free_port PORT, port_in_use PORT ..., cached_port
#                  TREE, and the ports the tests and the benchmarks use
#   the prefix     prefix_init TREE, then enter_prefix / leave_prefix: a Wine prefix
#                  (TREE/run/prefix) with an X display of its own, shared by the runs
#                  that use it at the same time; wine ARG... runs Wine there
#   the peer       peer_start PORT: the local HTTPS upload peer, printing each upload

# The upload tests of a build tree use its port and the two after it (tests/peer/peer.sh
# start-tests); the benchmarks build a tree of their own for theirs (scripts/bench.sh).
default_tests_port=18443
default_bench_port=18453

# --- the ports ---

# The port a build tree's executables are built for (nothing when it is not configured).
cached_port() { sed -n 's/^KFW_UPLOAD_TEST_PORT:STRING=//p' "$1/CMakeCache.txt" 2>/dev/null || true; }

# Whether something already listens on localhost:$1, or holds it so that the peer
# cannot listen there (it binds 127.0.0.1 with SO_REUSEADDR, as checked here).
port_taken() {
  # Before the first set-up there may be no python3 yet; the check after the build counts.
  command -v python3 >/dev/null || return 1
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

# Prints port $1 as a number, or says that variable $3 of program $2 needs one and fails.
port_number() {
  if ! [[ $1 =~ ^[0-9]{1,5}$ ]] || [ $((10#$1)) -lt 1 ] || [ $((10#$1)) -gt 65535 ]; then
    echo "$2: $3 must be a TCP port number (1-65535), not '$1'" >&2
    return 1
  fi
  echo $((10#$1))
}

# Whether $1 is one of the ports the tests or the benchmarks start their peers on.
port_reserved() {
  local base
  for base in "$default_tests_port" "$default_bench_port"; do
    if [ "$1" -ge "$base" ] && [ "$1" -le $((base + 2)) ]; then return 0; fi
  done
  return 1
}

# Prints a free port to use instead of $1 (from $1 + 20 on, none that the tests or the
# benchmarks use), or nothing when there is none near.
free_port() {
  local p
  for p in $(seq $(($1 + 20)) $(($1 + 100))); do
    [ "$p" -le 65535 ] || return 0
    if ! port_reserved "$p" && ! port_taken "$p"; then
      echo "$p"
      return 0
    fi
  done
}

# Says that port $1 is taken and what to do: stop what holds it, or give COMMAND ($2)
# another port in the environment variable $3 (a free one is named). Standard error.
port_in_use() {
  local free
  free=$(free_port "$1")
  cat >&2 <<EOT
$2: port $1 on localhost is already in use, and the local upload peer needs it.
$2: Something else listens there (a demo, the upload tests, a benchmark, or another
$2: program; 'ss -ltnp sport = :$1' shows what). Stop it, or give it another port:
$2:     $3=${free:-<port>} bash scripts/$2${4:-}
EOT
}

# --- the prefix with its display ---

# The prefix of build tree $1: sets state (its run folder), prefix, wine64 and wineserver.
prefix_init() {
  state=$1/run
  prefix=$state/prefix
  wineserver=$(sed -n 's/^KFW_WINESERVER:FILEPATH=//p' "$1/CMakeCache.txt")
  wine64=$(sed -n 's/^KFW_WINE:FILEPATH=//p' "$1/CMakeCache.txt")
  mkdir -p "$state"
}

# The locks are held on file descriptors 7 (starting or stopping the prefix), 8 (the
# prefix's users) and 9 (the demo folder, scripts/run.sh); 5 and 6 keep the script's own
# standard output and error (scripts/run.sh). Every process that may outlive a moment
# is started without them, or it would hold a lock or the output on after the run (a
# function started in the background is a subshell, whose children neither ignore
# Ctrl+C nor have their pid in $!: background jobs close them themselves).
nolock() { "$@" 5>&- 6>&- 7>&- 8>&- 9>&-; }
# Wine's WinHTTP would pick up http_proxy.
noproxy=(-u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u no_proxy -u NO_PROXY
  -u all_proxy -u ALL_PROXY)
prefix_display=
# Wine in the prefix, on its display.
wine() {
  nolock env "${noproxy[@]}" WINEPREFIX="$prefix" WINEDEBUG=-all DISPLAY="$prefix_display" \
    "$wine64" "$@"
}
ws() { WINEPREFIX="$prefix" nolock "$wineserver" "$@" </dev/null >/dev/null 2>&1; }
server_running() { ws -k0; }

# Takes a share of the prefix for this run, starting its display and its Wine server
# when none runs (creating the prefix on first use, quietly). Each run holds a shared
# lock on prefix.users while it uses the prefix; starting and stopping happen under
# the exclusive lock of prefix.start. prefix.ours marks a server that one of these runs
# started: only such a server is ever stopped here, by the last run to leave.
in_prefix=
creating=
enter_prefix() {
  exec 8>"$prefix.users"
  flock -s 8
  in_prefix=1
  exec 7>"$prefix.start"
  flock -x 7
  if ! server_running; then
    if [ ! -f "$prefix/system.reg" ]; then
      # Without a display: wineboot's progress window has nowhere to go. A creation cut
      # short is removed on the way out (leave_prefix).
      echo "== creating the Wine prefix $prefix (once; up to a minute)"
      creating=1
      mkdir -p "$prefix"
      nolock env -u DISPLAY WINEPREFIX="$prefix" WINEDEBUG=-all "$wine64" wineboot -i \
        </dev/null >/dev/null 2>&1 || true
      ws -w || true
      creating=
    fi
    : >"$prefix.ours" # before the display: an interrupt from here on stops both
    start_display
    ws -p || rm -f "$prefix.ours" # something else started one meanwhile
  elif ! display_alive; then
    # A server without its display (its display was stopped, or something other than
    # these runs started the server): windows need one from now on.
    start_display
  fi
  prefix_display=$(cat "$state/display/display")
  wine cmd /c exit 0 </dev/null >/dev/null 2>&1
  exec 7>&-
}
display_alive() {
  local pid
  pid=$(cut -d' ' -f1 "$state/display/xvfb.pid" 2>/dev/null) && [ -n "$pid" ] &&
    kill -0 "$pid" 2>/dev/null && [ -s "$state/display/display" ]
}
# The prefix's display lives as long as its server (scripts/prefix-display.sh).
start_display() {
  rm -f "$state/display/display"
  setsid sh scripts/prefix-display.sh "$state/display" "$prefix" "$wineserver" \
    </dev/null >/dev/null 2>&1 5>&- 6>&- 7>&- 8>&- 9>&- &
  echo $! >"$state/display.keeper"
  for _ in $(seq 100); do
    [ -s "$state/display/display" ] && return 0
    sleep 0.1
  done
  echo "run.sh: the prefix's X display (Xvfb) did not start; see $state/display/xvfb.log" >&2
  exit 1
}
# Makes the prefix ready for windows drawn without a window manager (the symbols of
# the captions, 96 DPI; scripts/wine-gui-prefix.sh).
prefix_for_windows() {
  WINE64="$wine64" WINESERVER64="$wineserver" DISPLAY="$prefix_display" \
    nolock sh scripts/wine-gui-prefix.sh "$prefix" 96
}
# Says why a window could not open on display $1.
window_failure() {
  if ! DISPLAY=$1 xdotool getdisplaygeometry >/dev/null 2>&1; then
    echo "run.sh: the X display $1 does not answer; without DISPLAY the panel is shown on" >&2
    echo "run.sh: the prefix's own Xvfb display" >&2
  else
    echo "run.sh: the prefix's desktop could not show the window: a Wine process started in" >&2
    echo "run.sh: $prefix without a display may still be running; end it first" >&2
  fi
}
# Wine in the prefix in a session of its own, out of reach of the terminal's Ctrl+C.
# Only in the background ("wine_apart ... &"): it replaces the shell it runs in, so
# that $! is Wine's own process.
wine_apart() {
  exec setsid env "${noproxy[@]}" WINEPREFIX="$prefix" WINEDEBUG=-all DISPLAY="$prefix_display" \
    "$wine64" "$@"
}
# The state of service $1 in the prefix's service control manager (1 stopped,
# 2 starting, 3 stopping, 4 running); nothing when it is not installed.
service_state() {
  { wine sc query "$1" </dev/null 2>/dev/null || true; } |
    sed -n 's/^ *STATE *: *\([0-9]*\).*/\1/p' | tr -d '\r'
}

# The state of service $1 once it is neither starting nor stopping (at most 10 s).
settled_state() {
  local st
  for _ in $(seq 100); do
    st=$(service_state "$1")
    case $st in 2 | 3) sleep 0.1 ;; *) break ;; esac
  done
  echo "$st"
}

# Stops (when it runs) and uninstalls service $2 with its executable $1 and says what
# was cleaned up; fails when an action failed or it is still installed afterwards.
uninstall_service() {
  local st rc=0 what="the service was uninstalled (it was not running)"
  st=$(settled_state "$2") # starting or stopping, it takes no stop request
  if [ -z "$st" ]; then
    what="no service was installed"
  elif [ "$st" != 1 ]; then
    what="the service was stopped and uninstalled"
    wine "$1" --service=stop </dev/null || rc=$?
  fi
  [ -z "$(service_state "$2")" ] || wine "$1" --service=uninstall </dev/null || rc=$?
  sleep 0.3 # the log's last lines reach the terminal
  st=$(service_state "$2")
  if [ -n "$st" ]; then
    echo "run.sh: the service is still installed in $prefix (state $st)" >&2
    return 1
  fi
  echo "== cleaned up: $what"
  return "$rc"
}

# Gives up this run's share; the last run out stops a server that one of them started,
# and waits for its display to go, so that the next run starts afresh.
leave_prefix() {
  [ -n "$in_prefix" ] || return 0
  in_prefix=
  exec 7>"$prefix.start"
  flock -x 7
  if [ -n "$creating" ]; then
    ws -k || true
    ws -w || true
    rm -rf "$prefix"
  fi
  if flock -n -x 8 && [ -f "$prefix.ours" ]; then
    ws -k || true
    ws -w || true
    rm -f "$prefix.ours"
    local keeper
    keeper=$(cat "$state/display.keeper" 2>/dev/null || true)
    if [ -n "$keeper" ]; then
      for _ in $(seq 50); do
        kill -0 "$keeper" 2>/dev/null || break
        sleep 0.1
      done
      kill "$keeper" 2>/dev/null || true
    fi
    sh tests/gui/display.sh stop "$state/display" >/dev/null 2>&1 || true
  fi
  exec 8>&-
  exec 7>&-
}

# --- the executable's log: it reports only there ---

log_size() { stat -c %s "$1" 2>/dev/null || echo 0; }
# The lines appended to log $1 from byte $2 on.
log_since() { tail -c +"$(($2 + 1))" "$1" 2>/dev/null || true; }
# After a non-zero status $1, shows what was appended to log $2 (of size $3 before).
show_log_on_failure() {
  if [ "$1" != 0 ] && [ "$(log_size "$2")" -gt "$3" ]; then
    echo "== KorrindaleFileWatcher.exe ended with status $1; its log ($2) says:" >&2
    log_since "$2" "$3" >&2
  fi
}

# --- the peer ---

# Starts the upload peer on localhost:$1 in the background with the certificates of
# $2 (tests/peer/peer.sh certs), printing each upload with its key masked, and waits
# until it listens. Sets peer_pid (set before the wait, so that a clean-up finds it).
# Fails when the peer ended first.
peer_pid=
peer_start() {
  mkdir -p "$state/peer-records"
  rm -f "$state/peer-ready"
  # In the background it ignores Ctrl+C (a script's background jobs do): the clean-up
  # ends it after the service has stopped.
  python3 tests/peer/upload_peer.py --port "$1" --cert "$2/server.pem" --key "$2/server.key" \
    --record-dir "$state/peer-records" --print --ready-file "$state/peer-ready" 5>&- 6>&- 7>&- 8>&- 9>&- &
  peer_pid=$!
  for _ in $(seq 100); do
    [ -f "$state/peer-ready" ] && return 0
    kill -0 "$peer_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
