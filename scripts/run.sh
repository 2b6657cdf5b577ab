#!/usr/bin/env bash
# Builds KorrindaleFileWatcher.exe and runs it under Wine, in a Wine prefix of its own
# (<build tree>/run/prefix, never the tests' prefix), whose windows have an X display
# of their own from its first process on.
#
#   scripts/run.sh            the demo: the service in the foreground, watching demo/inbox in
#                             the checkout and uploading to a local HTTPS upload peer; the log
#                             and the uploads are shown as they come; Ctrl+C stops it all
#   scripts/run.sh service    the same demo with the installed service: installs it in the
#                             prefix, starts it through the service control manager, shows the
#                             log and the uploads; Ctrl+C stops and uninstalls it
#   scripts/run.sh panel      the administration panel: that of the demo's copy
#                             (demo/KorrindaleFileWatcher.exe, with demo/config.json) when there
#                             is one, else that of the release executable; on $DISPLAY, or
#                             without one on the prefix's own Xvfb display; closing the window
#                             ends it
#   scripts/run.sh ARGS...    the release executable with these arguments (e.g. -h); when it
#                             ends with a non-zero status, the log lines it wrote are shown.
#                             The service control actions (install, uninstall, start, stop)
#                             are refused with status 2: `run.sh service` is their demo
#
# Environment:
#   KFW_UPLOAD_TEST_PORT  the demo's upload peer port; the default is the build tree's
#                         (18443). Another port gets a build tree of its own,
#                         build/demo-<port>, configured and built on first use
#   KFW_RUN_BUILD_DIR     (for the tests) a Windows build tree that is already built, run
#                         from as it is: neither configured nor built here
#   KFW_DEMO_DIR          (for the tests) the demo folder instead of demo/ in the checkout
#
# Several runs may share the prefix (a panel beside a demo, say): the last one to end
# stops its Wine server, and only when a run of this script started it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/product-args.sh

form=demo
outcome=
if [ $# -gt 0 ]; then
  case $1 in
    service) form=service ;;
    panel) form=panel ;;
    *)
      form=args
      outcome=$(product_outcome "$@")
      ;;
  esac
fi

# Before anything is built or started: the control actions are not run from here. The
# prefix's Wine server ends with the last run of this script, which ends a service
# without its stop sequence; an installed service (automatic start) comes back at every
# boot of the prefix, before any later run; and the release executable's service
# uploads to the real upload server.
if [[ $outcome == action\ * ]]; then
  cat >&2 <<EOT
run.sh: '$*' is a service control action (${outcome#action }); run.sh does not run those.
run.sh: The installed service, with the local-peer build and a local upload peer, is the demo
run.sh:     bash scripts/run.sh service
run.sh: which installs, starts, stops and uninstalls it, and leaves nothing installed. To install
run.sh: the release executable's service by hand, see "The service by hand" in
run.sh: docs/wine.md.
EOT
  exit 2
fi
if [ "$form" = args ] && [ "$outcome" = panel ]; then
  echo "== '$*' names no service action: the executable opens its administration panel"
fi

port_env=${KFW_UPLOAD_TEST_PORT:-}
if [ -n "$port_env" ]; then
  if ! [[ $port_env =~ ^[0-9]{1,5}$ ]] || [ $((10#$port_env)) -lt 1 ] || [ $((10#$port_env)) -gt 65535 ]; then
    echo "run.sh: KFW_UPLOAD_TEST_PORT must be a TCP port number (1-65535), not '$port_env'" >&2
    exit 2
  fi
  port_env=$((10#$port_env))
fi
cached_port() { sed -n 's/^KFW_UPLOAD_TEST_PORT:STRING=//p' "$1/CMakeCache.txt" 2>/dev/null || true; }
demo_form() { [ "$form" = demo ] || [ "$form" = service ]; }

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
port_in_use() {
  local free='' p
  for p in $(seq $((port + 10)) $((port + 60))); do
    if [ "$p" -le 65535 ] && ! port_taken "$p"; then
      free=$p
      break
    fi
  done
  echo "run.sh: port $port on localhost is already in use, and the demo's upload peer needs it." >&2
  echo "run.sh: Something else listens there (another demo, the upload tests, or another program;" >&2
  echo "run.sh: 'ss -ltnp sport = :$port' shows what). Stop it, or give the demo another port:" >&2
  local again=
  [ "$form" = demo ] || again=" $form"
  echo "run.sh:     KFW_UPLOAD_TEST_PORT=${free:-<port>} bash scripts/run.sh$again" >&2
  echo "run.sh: (a port other than the build tree's builds build/demo-<port> on first use)." >&2
  exit 1
}

# The demo's port: that of its build tree (chosen below), or the default of a tree
# not configured yet. Before anything is built or started: a demo whose uploads go
# to some other program is no demo.
check_demo_port() {
  port=$(cached_port "$build")
  port=${port:-${port_env:-18443}}
  if port_taken "$port"; then port_in_use; fi
}

demo=${KFW_DEMO_DIR:-$root/demo}
# The build tree that the demo's copy of the executable came from (written below).
demo_tree=$(cat "$demo/.build-tree" 2>/dev/null || true)

if [ -n "${KFW_RUN_BUILD_DIR:-}" ]; then
  build=$(cd "$KFW_RUN_BUILD_DIR" && pwd)
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "run.sh: KFW_RUN_BUILD_DIR=$KFW_RUN_BUILD_DIR holds no build tree" >&2
    exit 2
  fi
  if demo_form && [ -n "$port_env" ] && [ "$port_env" != "$(cached_port "$build")" ]; then
    echo "run.sh: KFW_RUN_BUILD_DIR is built for port $(cached_port "$build"), not $port_env" >&2
    exit 2
  fi
  if demo_form; then check_demo_port; fi
elif [ "$form" = panel ] && [ -f "$demo/KorrindaleFileWatcher.exe" ] &&
  [ -n "$demo_tree" ] && [ -f "$demo_tree/CMakeCache.txt" ]; then
  # The panel of the demo's copy runs in that demo's prefix, where its service runs:
  # nothing to build for it.
  build=$demo_tree
else
  build=$root/build/windows
  # The demo's port is compiled into its executable: a port other than the build
  # tree's gets a tree of its own, and the tests' tree is never re-configured for it.
  if demo_form && [ -n "$port_env" ]; then
    main_port=$(cached_port "$build")
    if [ "$port_env" != "${main_port:-18443}" ]; then build=$root/build/demo-$port_env; fi
  fi
  if demo_form; then check_demo_port; fi
  if [ "$build" = "$root/build/windows" ]; then
    bash scripts/build.sh
  else
    bash scripts/setup.sh
    if [ ! -f "$build/CMakeCache.txt" ]; then
      echo "== the demo on port $port_env builds in a tree of its own, $build (first time: a few minutes)"
    fi
    cmake --preset windows -B "$build" -DKFW_UPLOAD_TEST_PORT="$port_env" >/dev/null
    cmake --build "$build" -j "$(nproc)" --target KorrindaleFileWatcher_localpeer trust_ca
  fi
fi
state=$build/run
prefix=$state/prefix
wineserver=$(sed -n 's/^KFW_WINESERVER:FILEPATH=//p' "$build/CMakeCache.txt")
wine64=$(sed -n 's/^KFW_WINE:FILEPATH=//p' "$build/CMakeCache.txt")
mkdir -p "$state"

# The locks below are held on file descriptors 7 (starting or stopping the prefix),
# 8 (the prefix's users) and 9 (the demo folder). Every process that may outlive a
# moment is started without them, or it would hold the lock on after this run
# (background jobs close them themselves: a function started in the background is a
# subshell, whose children neither ignore Ctrl+C nor have their pid in $!).
nolock() { "$@" 7>&- 8>&- 9>&-; }
# Wine in the prefix, on its display, without the proxy variables (Wine's WinHTTP
# would pick up http_proxy).
noproxy=(-u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u no_proxy -u NO_PROXY
  -u all_proxy -u ALL_PROXY)
wine() {
  nolock env "${noproxy[@]}" WINEPREFIX="$prefix" WINEDEBUG=-all DISPLAY="$prefix_display" \
    "$wine64" "$@"
}
ws() { WINEPREFIX="$prefix" nolock "$wineserver" "$@" </dev/null >/dev/null 2>&1; }
server_running() { ws -k0; }

# Everything this script starts is stopped on the way out, whatever the moment of an
# interrupt: the traps are set before anything is started, and each step notes what it
# started before it starts it.
peer_pid=
tail_pid=
announce_pid=
service_installed=
in_prefix=
prefix_display=
cleanup() {
  # A second Ctrl+C while this runs must not cut the stop short.
  trap '' INT TERM HUP
  if [ -n "$service_installed" ]; then remove_service || true; fi
  for pid in $announce_pid $peer_pid $tail_pid; do kill "$pid" 2>/dev/null || true; done
  leave_prefix
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Takes a share of the prefix for this run, starting its display and its Wine server
# when none runs (creating the prefix on first use, quietly). Each run holds a shared
# lock on prefix.users while it uses the prefix; starting and stopping happen under
# the exclusive lock of prefix.start. prefix.ours marks a server that a run of this
# script started: only such a server is ever stopped here, by the last run to leave.
enter_prefix() {
  exec 8>"$prefix.users"
  flock -s 8
  in_prefix=1
  exec 7>"$prefix.start"
  flock -x 7
  if ! server_running; then
    if [ ! -f "$prefix/system.reg" ]; then
      # Without a display: wineboot's progress window has nowhere to go.
      echo "== creating the Wine prefix $prefix (once; up to a minute)"
      mkdir -p "$prefix"
      nolock env -u DISPLAY WINEPREFIX="$prefix" WINEDEBUG=-all "$wine64" wineboot -i \
        </dev/null >/dev/null 2>&1 || true
      ws -w || true
    fi
    start_display
    : >"$prefix.ours"
    local rc=0
    ws -p || rc=$?
    if [ "$rc" != 0 ]; then rm -f "$prefix.ours"; fi # 2: something else started one meanwhile
  elif ! display_alive; then
    # A server without its display (its display was stopped, or something other than
    # this script started the server): windows need one from now on.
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
    </dev/null >/dev/null 2>&1 7>&- 8>&- 9>&- &
  echo $! >"$state/display.keeper"
  for _ in $(seq 100); do
    [ -s "$state/display/display" ] && return 0
    sleep 0.1
  done
  echo "run.sh: the prefix's X display (Xvfb) did not start; see $state/display/xvfb.log" >&2
  exit 1
}
leave_prefix() {
  [ -n "$in_prefix" ] || return 0
  in_prefix=
  exec 7>"$prefix.start"
  flock -x 7
  # Alone (no other run holds a share) and the server is this script's: stop it, and
  # wait for its display to go, so that the next run starts afresh.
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

log_size() { stat -c %s "$1" 2>/dev/null || echo 0; }
# The lines that this run appended to log $1 (from byte $2 on).
log_since() { tail -c +"$(($2 + 1))" "$1" 2>/dev/null || true; }
# The executable reports only to its log: when it ended with a non-zero status $1,
# show what this run wrote there ($2 the log, $3 its size before).
show_log_on_failure() {
  if [ "$1" != 0 ] && [ "$(log_size "$2")" -gt "$3" ]; then
    echo "== KorrindaleFileWatcher.exe ended with status $1; its log ($2) says:" >&2
    log_since "$2" "$3" >&2
  fi
}

# The administration panel of executable $1 (further arguments are passed on), on
# $DISPLAY or on the prefix's own display.
run_panel() {
  local exe=$1
  shift
  local log
  log=$(dirname "$exe")/kdwatcher.log
  local user_display=${DISPLAY:-}
  enter_prefix
  # Windows drawn without a window manager, the symbols of the captions, 96 DPI.
  WINE64="$wine64" WINESERVER64="$wineserver" DISPLAY="$prefix_display" \
    nolock sh scripts/wine-gui-prefix.sh "$prefix" 96
  local shown_on=${user_display:-$prefix_display}
  if [ -z "$user_display" ]; then
    echo "== no DISPLAY: the panel is shown on the prefix's Xvfb display $prefix_display"
    echo "   (a screenshot: import -display $prefix_display -window root panel.png)"
  else
    echo "== the panel is shown on DISPLAY=$user_display"
  fi
  echo "   close its window (or Ctrl+C) to end"
  local before status=0
  before=$(log_size "$log")
  prefix_display=$shown_on wine "$exe" "$@" || status=$?
  show_log_on_failure "$status" "$log" "$before"
  if [ "$status" != 0 ] && [[ $(log_since "$log" "$before") == *"gui: create window"* ]]; then
    if ! DISPLAY=$shown_on xdotool getdisplaygeometry >/dev/null 2>&1; then
      echo "run.sh: the X display $shown_on does not answer; without DISPLAY the panel is shown on" >&2
      echo "run.sh: the prefix's own Xvfb display" >&2
    else
      echo "run.sh: the prefix's desktop could not show the window: a Wine process started in" >&2
      echo "run.sh: $prefix without a display may still be running; end it first" >&2
    fi
  fi
  exit "$status"
}

# Runs the foreground service (wine arguments $2...) with log $1 until it ends, and
# says how it ended. It runs in a session of its own, out of reach of the terminal's
# Ctrl+C: this script hands the interrupt on once the service can take it (its
# "service: running" line; its console handler is set by then), so that the stop
# sequence runs however early the interrupt comes. Sets fg_status.
fg_status=0
run_foreground() {
  local log=$1
  shift
  local before interrupted='' forwarded='' pid st
  before=$(log_size "$log")
  trap 'interrupted=1' INT
  # A simple command, so that $! is Wine's own process.
  setsid env "${noproxy[@]}" WINEPREFIX="$prefix" WINEDEBUG=-all DISPLAY="$prefix_display" \
    "$wine64" "$@" </dev/null 7>&- 8>&- 9>&- &
  pid=$!
  announce "$log" "$before" 7>&- 8>&- 9>&- &
  announce_pid=$!
  while :; do
    if [ -n "$interrupted" ] && [ -z "$forwarded" ]; then
      if ! kill -0 "$pid" 2>/dev/null; then
        st=0
        wait "$pid" 2>/dev/null || st=$?
        break
      fi
      if [[ $(log_since "$log" "$before") == *": service: running"* ]]; then
        kill -INT "$pid" 2>/dev/null || true
        forwarded=1
      else
        [ "$interrupted" = 2 ] || echo "== Ctrl+C: the service is still starting; it stops as soon as it runs"
        interrupted=2
        sleep 0.1
      fi
      continue
    fi
    st=0
    wait "$pid" 2>/dev/null || st=$?
    # A Ctrl+C cuts the wait short (status 130) while the service runs on.
    if [ "$st" -gt 128 ] && kill -0 "$pid" 2>/dev/null; then continue; fi
    break
  done
  fg_status=$st
  trap 'exit 130' INT
  kill "$announce_pid" 2>/dev/null || true
  announce_pid=
  sleep 0.3 # the log's last lines reach the terminal
  local lines
  lines=$(log_since "$log" "$before")
  if [[ $lines == *": service: stopped"* ]]; then
    echo "== the service stopped cleanly (status $fg_status)"
  elif [[ $lines == *": service: running"* ]]; then
    echo "== the service ended without its stop sequence (status $fg_status)"
  elif [ "$fg_status" = 0 ]; then
    echo "== the service ended before it was running (status 0): it watched no folder and sent nothing"
  elif [ -n "$tail_pid" ]; then
    echo "== the service did not start (status $fg_status); its log lines are above" >&2
  else
    show_log_on_failure "$fg_status" "$log" "$before"
  fi
}
# Prints the banner ($banner) once the service reports running in log $1 after byte $2.
banner=
announce() {
  for _ in $(seq 1200); do
    if [[ $(log_since "$1" "$2") == *": service: running"* ]]; then
      printf '%s\n' "$banner"
      return 0
    fi
    sleep 0.1
  done
}

if [ "$form" = panel ]; then
  if [ -f "$demo/KorrindaleFileWatcher.exe" ]; then
    exe=$demo/KorrindaleFileWatcher.exe
    echo "== the panel of the demo's copy $exe: its config.json is the demo's, $demo/config.json,"
    echo "   which a running demo service applies as soon as the panel saves it"
  else
    exe=$build/bin/KorrindaleFileWatcher.exe
    echo "== the panel of $exe; its config.json and kdwatcher.log are beside it"
  fi
  run_panel "$exe"
fi

if [ "$form" = args ]; then
  exe=$build/bin/KorrindaleFileWatcher.exe
  log=$build/bin/kdwatcher.log
  if [ "$outcome" = panel ]; then run_panel "$exe" "$@"; fi
  enter_prefix
  if [ "$outcome" = run ]; then
    echo "== the release executable's service in the foreground: it uploads to the real upload server"
    echo "   (the demo with a local peer is 'bash scripts/run.sh'); Ctrl+C stops it"
    banner="== the service runs; Ctrl+C stops it"
    run_foreground "$log" "$exe" "$@"
    status=$fg_status
  else
    before=$(log_size "$log")
    status=0
    wine "$exe" "$@" </dev/null || status=$?
    show_log_on_failure "$status" "$log" "$before"
  fi
  exit "$status"
fi

# --- the demo, in the foreground or installed ---
mkdir -p "$demo"
exec 9>"$demo/.lock"
if ! flock -n 9; then
  echo "run.sh: another demo runs from $demo (only one at a time uses that folder); end it first" >&2
  exit 1
fi
peer="$build/upload-peer"

# Checked again: something may have taken it during the build.
if port_taken "$port"; then port_in_use; fi
mkdir -p "$demo/inbox"

# The release build sends to the built-in upload server; the demo uses the build that
# differs only in its address (https://localhost:$port), and a CA trusted in this
# prefix only.
sh tests/peer/peer.sh certs "$peer/certs"
enter_prefix
wine "$build/tests/trust_ca.exe" "$peer/certs/ca.pem" </dev/null >/dev/null
winpath() { printf 'Z:%s' "$1" | sed 's|/|\\\\|g'; }
if [ ! -f "$demo/config.json" ]; then
  printf '{\n  "api_key": "demo-key",\n  "watch_folders": [\n    "%s"\n  ]\n}' \
    "$(winpath "$demo/inbox")" >"$demo/config.json"
fi

# Started in the background, the peer and the log's follower ignore Ctrl+C (a script's
# background jobs do); the clean-up ends them after the service has stopped.
mkdir -p "$state/peer-records"
rm -f "$state/peer-ready"
python3 tests/peer/upload_peer.py --port "$port" --cert "$peer/certs/server.pem" \
  --key "$peer/certs/server.key" --record-dir "$state/peer-records" --print \
  --ready-file "$state/peer-ready" 7>&- 8>&- 9>&- &
peer_pid=$!
# The peer is listening once it wrote its ready file; if it ended first (the port was
# taken in the meantime), the demo stops here.
for _ in $(seq 100); do
  [ -f "$state/peer-ready" ] && break
  kill -0 "$peer_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -f "$state/peer-ready" ]; then
  if ! kill -0 "$peer_pid" 2>/dev/null && port_taken "$port"; then port_in_use; fi
  echo "run.sh: the demo's upload peer did not start (see its output above)" >&2
  exit 1
fi

svc_exe=$demo/KorrindaleFileWatcher.exe
# The service's state number in the service control manager (1 stopped, 2 starting,
# 3 stopping, 4 running); nothing when it is not installed.
service_state() {
  { wine sc query KorrindaleFileWatcher </dev/null 2>/dev/null || true; } |
    sed -n 's/^ *STATE *: *\([0-9]*\).*/\1/p' | tr -d '\r'
}
# Stops (when it runs) and uninstalls the demo's service, and says what was cleaned
# up; fails when it is still installed afterwards.
remove_service() {
  service_installed=
  local state rc=0
  state=$(service_state)
  if [ -z "$state" ]; then
    echo "== cleaned up: no service was installed"
    return 0
  fi
  # A service that is starting or stopping takes no stop request yet.
  for _ in $(seq 100); do
    case $state in 2 | 3) ;; *) break ;; esac
    sleep 0.1
    state=$(service_state)
  done
  local what="uninstalled (it was not running)"
  if [ -n "$state" ] && [ "$state" != 1 ]; then
    what="stopped and uninstalled"
    wine "$svc_exe" --service=stop </dev/null || rc=$?
  fi
  if [ -n "$(service_state)" ]; then wine "$svc_exe" --service=uninstall </dev/null || rc=$?; fi
  sleep 0.3 # the log's last lines reach the terminal
  state=$(service_state)
  if [ -n "$state" ]; then
    echo "run.sh: the service is still installed in $prefix (state $state)" >&2
    return 1
  fi
  echo "== cleaned up: the service was $what"
  return "$rc"
}

if [ "$form" = service ]; then
  # A service left installed by an earlier run that could not clean up (it started with
  # the prefix, automatic start) is removed first, so that "install" finds none.
  if [ -n "$(service_state)" ]; then
    echo "== removing the service left installed by an earlier run"
    remove_service
  fi
fi
# Replaced by a rename: a panel may be running the copy there.
cp "$build/localpeer/KorrindaleFileWatcher.exe" "$demo/.KorrindaleFileWatcher.exe.new"
mv -f "$demo/.KorrindaleFileWatcher.exe.new" "$svc_exe"
echo "$build" >"$demo/.build-tree"
touch "$demo/kdwatcher.log"
tail -n 0 -f "$demo/kdwatcher.log" 7>&- 8>&- 9>&- &
tail_pid=$!

if [ "$form" = demo ]; then
  echo "== starting the service in the foreground (upload peer: https://localhost:$port/)"
  banner=$(
    cat <<EOT
== Demo: the service runs in the foreground (Ctrl+C stops it).
   Drop a file in:    cp some.air demo/inbox/     (or: echo hello > demo/inbox/sample.air)
   Change settings:   edit demo/config.json (api_key, watch_folders) and save,
                      or change them in the panel: bash scripts/run.sh panel
   Uploads arrive at the local peer and are printed below (with the key masked),
   beside the service's log.
EOT
  )
  run_foreground "$demo/kdwatcher.log" "$svc_exe" --service run
  exit "$fg_status"
fi

echo "== installing and starting the service KorrindaleFileWatcher in $prefix"
service_installed=1
wine "$svc_exe" --service=install </dev/null
wine "$svc_exe" --service=start </dev/null
# "start" returns once the service control manager took the request; wait for RUNNING.
state=
for _ in $(seq 100); do
  state=$(service_state)
  case "$state" in 4 | 1) break ;; esac
  sleep 0.1
done
echo "== the service control manager shows: STATE $state"
if [ "$state" != 4 ]; then
  echo "run.sh: the service did not reach RUNNING (see the log above)" >&2
  exit 1
fi
cat <<EOT
== Demo: the service runs under Wine's service control manager (Ctrl+C stops and uninstalls it).
   Drop a file in:    cp some.air demo/inbox/     (or: echo hello > demo/inbox/sample.air)
   Change settings:   edit demo/config.json (api_key, watch_folders) and save,
                      or change them in the panel: bash scripts/run.sh panel
   State:             WINEPREFIX=$prefix $wine64 sc query KorrindaleFileWatcher
   Uploads arrive at the local peer and are printed below (with the key masked),
   beside the service's log.
EOT
# Ctrl+C ends the wait; the service is then stopped and removed, and the demo ends with
# status 0 when both actions succeeded.
trap : INT
wait "$tail_pid" || true
trap '' INT TERM
status=0
remove_service || status=$?
exit "$status"
