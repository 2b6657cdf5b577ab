#!/usr/bin/env bash
# Builds KorrindaleFileWatcher.exe and runs it under Wine, in a Wine prefix of its own
# (<build tree>/run/prefix, never the tests') with an X display of its own (scripts/lib.sh).
#   run.sh          form_demo: the service in the foreground, watching demo/inbox, uploading
#                   to a local HTTPS peer; its log and the uploads are shown as they come
#   run.sh service  form_service: the same with the service installed in the prefix
#   run.sh panel    form_panel: the panel of the demo's copy (demo/KorrindaleFileWatcher.exe)
#                   if there is one, else the release executable's; on $DISPLAY or the prefix's
#   run.sh ARGS...  form_args: the release executable with ARGS (its log is shown when it
#                   fails); the control actions are refused with status 2 (see run.sh service)
# A form that runs the service (the demos, --service=run) ends on Ctrl+C, however early,
# with one closing line and status 0 when all is cleaned up; the others with 130.
# Environment: KFW_UPLOAD_TEST_PORT, the demo's peer port (default the build tree's, 18443;
# another one builds build/demo-<port> on first use); for the tests, KFW_RUN_BUILD_DIR (a
# built Windows tree, used as it is) and KFW_DEMO_DIR (the demo folder instead of demo/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/product-args.sh
. scripts/lib.sh

form=demo
outcome=
case ${1:-} in
  '') ;;
  service | panel) form=$1 ;;
  *) form=args outcome=$(product_outcome "$@") ;;
esac
demo_form() { [ "$form" = demo ] || [ "$form" = service ]; }
demo=${KFW_DEMO_DIR:-$root/demo}
svc_exe=$demo/KorrindaleFileWatcher.exe

# Everything this script starts is stopped on the way out, whatever the moment of an
# interrupt: the traps are set before anything starts, and each step notes what it
# started before it starts it.
tail_pid=
announce_pid=
service_installed=
closing=
# The script's own output, for the clean-up's lines: a trap runs where the interrupt
# finds the script, perhaps in a command whose output goes elsewhere.
exec 5>&1 6>&2
cleanup() {
  local rc=$?
  trap '' INT TERM HUP # a second Ctrl+C must not cut the clean-up short
  exec 1>&5 2>&6
  if [ -n "$service_installed" ]; then uninstall_service "$svc_exe" KorrindaleFileWatcher || rc=1; fi
  for pid in $announce_pid $peer_pid $tail_pid; do kill "$pid" 2>/dev/null || true; done
  leave_prefix
  [ -z "$closing" ] || echo "$closing"
  exit "$rc"
}
on_interrupt() {
  if demo_form || [ "$outcome" = run ]; then
    if [ "$form" = service ]; then
      [ -n "$service_installed" ] || # else uninstall_service says what it cleaned up
        closing="== Ctrl+C before the service was installed: nothing is left installed or running"
    else
      closing="== Ctrl+C before the service started: it never ran, and nothing is left running"
    fi
    exit 0
  fi
  exit 130
}
trap cleanup EXIT
trap on_interrupt INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Not run from here: the prefix's Wine server ends with the last run of this script,
# which ends a service without its stop sequence; an installed service (automatic start)
# comes back at every boot of the prefix; the release executable's service uploads to
# the real upload server.
if [[ $outcome == action\ * ]]; then
  cat >&2 <<EOT
run.sh: '$*' is a service control action (${outcome#action }); run.sh does not run those.
run.sh: Their demo, with the local-peer build and a local upload peer, installs, starts, stops
run.sh: and uninstalls the service and leaves nothing installed:   bash scripts/run.sh service
run.sh: (the release executable's by hand: "The service by hand" in docs/wine.md)
EOT
  exit 2
fi
[ "$outcome" != panel ] || echo "== '$*' names no service action: the executable opens its administration panel"

port_env=${KFW_UPLOAD_TEST_PORT:-}
[ -z "$port_env" ] || port_env=$(port_number "$port_env" run.sh KFW_UPLOAD_TEST_PORT) || exit 2

# One demo at a time uses the demo folder; a second one says so before anything is
# built or started.
if demo_form; then
  mkdir -p "$demo" && exec 9>"$demo/.lock"
  flock -n 9 || { echo "run.sh: another demo runs from $demo (only one at a time uses that folder); end it first" >&2 && exit 1; }
fi

# The demo's port is compiled into its executable: a demo whose uploads would go to
# some other program stops before it starts anything.
check_demo_port() {
  demo_form || return 0
  port=$(cached_port "$build")
  port=${port:-${port_env:-$default_tests_port}}
  port_taken "$port" || return 0
  local again=" $form"
  [ "$form" != demo ] || again=
  port_in_use "$port" run.sh KFW_UPLOAD_TEST_PORT "$again
run.sh: (a port other than the build tree's builds build/demo-<port> on first use)."
  exit 1
}

# The build tree: the tests' one as it is; the demo copy's for its panel (that demo's
# prefix, where its service runs); else build/windows, or build/demo-<port> for a demo
# on a port of its own (the tests' tree is never re-configured for it).
demo_tree=$(cat "$demo/.build-tree" 2>/dev/null || true)
if [ -n "${KFW_RUN_BUILD_DIR:-}" ]; then
  build=$(cd "$KFW_RUN_BUILD_DIR" && pwd)
  [ -f "$build/CMakeCache.txt" ] || { echo "run.sh: KFW_RUN_BUILD_DIR=$KFW_RUN_BUILD_DIR holds no build tree" >&2 && exit 2; }
  if demo_form && [ -n "$port_env" ] && [ "$port_env" != "$(cached_port "$build")" ]; then
    echo "run.sh: KFW_RUN_BUILD_DIR is built for port $(cached_port "$build"), not $port_env" >&2 && exit 2
  fi
  check_demo_port
elif [ "$form" = panel ] && [ -f "$svc_exe" ] && [ -f "$demo_tree/CMakeCache.txt" ]; then
  build=$demo_tree
else
  build=$root/build/windows
  main_port=$(cached_port "$build")
  if demo_form && [ -n "$port_env" ] && [ "$port_env" != "${main_port:-$default_tests_port}" ]; then
    build=$root/build/demo-$port_env
  fi
  check_demo_port
  if [ "$build" = "$root/build/windows" ]; then
    bash scripts/build.sh
  else
    bash scripts/setup.sh
    [ -f "$build/CMakeCache.txt" ] ||
      echo "== the demo on port $port_env builds in a tree of its own, $build (first time: a few minutes)"
    cmake --preset windows -B "$build" -DKFW_UPLOAD_TEST_PORT="$port_env" >/dev/null
    cmake --build "$build" -j "$(nproc)" --target KorrindaleFileWatcher_localpeer trust_ca
  fi
fi
prefix_init "$build"

# The panel of executable $1 (more arguments are passed on), on $DISPLAY or the prefix's.
run_panel() {
  local exe=$1 shown_on log before status=0
  shift
  log=$(dirname "$exe")/kdwatcher.log
  enter_prefix
  prefix_for_windows
  shown_on=${DISPLAY:-$prefix_display}
  if [ -z "${DISPLAY:-}" ]; then
    echo "== no DISPLAY: the panel is shown on the prefix's Xvfb display $prefix_display"
    echo "   (a screenshot: import -display $prefix_display -window root panel.png)"
  else
    echo "== the panel is shown on DISPLAY=$DISPLAY"
  fi
  echo "   close its window (or Ctrl+C) to end"
  before=$(log_size "$log")
  prefix_display=$shown_on wine "$exe" "$@" || status=$?
  show_log_on_failure "$status" "$log" "$before"
  if [ "$status" != 0 ] && [[ $(log_since "$log" "$before") == *"gui: create window"* ]]; then
    window_failure "$shown_on"
  fi
  exit "$status"
}

# Runs the foreground service (wine arguments $2...) with log $1, says how it ended and
# ends the script with its status. The service runs in a session of its own, out of
# reach of the terminal's Ctrl+C: the interrupt is handed on once the service can take
# it (its "service: running" line: its console handler is set by then), so that its
# stop sequence runs however early the interrupt comes. $banner is printed once it runs.
banner=
run_foreground() {
  local log=$1 before interrupted='' pid st=0 lines
  shift
  before=$(log_size "$log")
  trap 'interrupted=1' INT
  wine_apart "$@" </dev/null 5>&- 6>&- 7>&- 8>&- 9>&- &
  pid=$!
  announce "$log" "$before" 5>&- 6>&- 7>&- 8>&- 9>&- &
  announce_pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if [ -z "$interrupted" ] || [ "$interrupted" = on ]; then
      wait "$pid" 2>/dev/null || true # until it ends, or a Ctrl+C cuts the wait short
    elif [[ $(log_since "$log" "$before") == *": service: running"* ]]; then
      kill -INT "$pid" 2>/dev/null || true
      interrupted=on
    else
      [ "$interrupted" = 2 ] || echo "== Ctrl+C: the service is still starting; it stops as soon as it runs"
      interrupted=2
      sleep 0.1
    fi
  done
  wait "$pid" 2>/dev/null || st=$? # its status, kept for this script
  trap '' INT # the service has ended: what is left is the clean-up
  kill "$announce_pid" 2>/dev/null || true
  announce_pid=
  sleep 0.3 # the log's last lines reach the terminal
  lines=$(log_since "$log" "$before")
  if [[ $lines == *": service: stopped"* ]]; then
    echo "== the service stopped cleanly (status $st)"
  elif [[ $lines == *": service: running"* ]]; then
    echo "== the service ended without its stop sequence (status $st)"
  elif [ "$st" = 0 ]; then
    echo "== the service ended before it was running (status 0): it watched no folder and sent nothing"
  elif [ -n "$tail_pid" ]; then
    echo "== the service did not start (status $st); its log lines are above" >&2
  else
    show_log_on_failure "$st" "$log" "$before"
  fi
  exit "$st"
}
announce() {
  for _ in $(seq 1200); do
    [[ $(log_since "$1" "$2") != *": service: running"* ]] || { printf '%s\n' "$banner" && return 0; }
    sleep 0.1
  done
}

form_panel() {
  if [ -f "$svc_exe" ]; then
    echo "== the panel of the demo's copy $svc_exe: its config.json is the demo's, $demo/config.json,"
    echo "   which a running demo service applies as soon as the panel saves it"
    run_panel "$svc_exe"
  fi
  echo "== the panel of $build/bin/KorrindaleFileWatcher.exe; its config.json and kdwatcher.log are beside it"
  run_panel "$build/bin/KorrindaleFileWatcher.exe"
}

form_args() {
  local exe=$build/bin/KorrindaleFileWatcher.exe log=$build/bin/kdwatcher.log before status=0
  [ "$outcome" != panel ] || run_panel "$exe" "$@"
  enter_prefix
  if [ "$outcome" = run ]; then
    echo "== the release executable's service in the foreground: it uploads to the real upload server"
    echo "   (the demo with a local peer is 'bash scripts/run.sh'); Ctrl+C stops it"
    banner="== the service runs; Ctrl+C stops it"
    run_foreground "$log" "$exe" "$@"
  fi
  before=$(log_size "$log")
  wine "$exe" "$@" </dev/null || status=$?
  show_log_on_failure "$status" "$log" "$before"
  exit "$status"
}

# What both demos need: the demo folder with its config.json, the peer with a CA trusted
# in this prefix only, the local-peer build's copy in the folder, the log's follower.
demo_prepare() {
  check_demo_port # again: something may have taken it during the build
  mkdir -p "$demo/inbox"
  sh tests/peer/peer.sh certs "$build/upload-peer/certs"
  enter_prefix
  wine "$build/tests/trust_ca.exe" "$build/upload-peer/certs/ca.pem" </dev/null >/dev/null
  [ -f "$demo/config.json" ] ||
    printf '{\n  "api_key": "demo-key",\n  "watch_folders": [\n    "%s"\n  ]\n}' \
      "$(printf 'Z:%s' "$demo/inbox" | sed 's|/|\\\\|g')" >"$demo/config.json"
  if ! peer_start "$port" "$build/upload-peer/certs"; then
    check_demo_port # taken in the meantime
    echo "run.sh: the demo's upload peer did not start (see its output above)" >&2
    exit 1
  fi
  if [ "$form" = service ] && [ -n "$(service_state KorrindaleFileWatcher)" ]; then
    # Left by an earlier run that could not clean up (it started with the prefix).
    echo "== removing the service left installed by an earlier run"
    service_installed=1
    uninstall_service "$svc_exe" KorrindaleFileWatcher
    service_installed=
  fi
  # Replaced by a rename: a panel may be running the copy there.
  cp "$build/localpeer/KorrindaleFileWatcher.exe" "$demo/.KorrindaleFileWatcher.exe.new"
  mv -f "$demo/.KorrindaleFileWatcher.exe.new" "$svc_exe"
  echo "$build" >"$demo/.build-tree"
  touch "$demo/kdwatcher.log"
  tail -n 0 -f "$demo/kdwatcher.log" 5>&- 6>&- 7>&- 8>&- 9>&- &
  tail_pid=$!
}
demo_banner() {
  cat <<EOT
== Demo: the service runs $1.
   Drop a file in:    cp some.air demo/inbox/     (or: echo hello > demo/inbox/sample.air)
   Change settings:   edit demo/config.json (api_key, watch_folders) and save,
                      or change them in the panel: bash scripts/run.sh panel${2:-}
   Uploads arrive at the local peer and are printed below (with the key masked),
   beside the service's log.
EOT
}

form_demo() {
  demo_prepare
  echo "== starting the service in the foreground (upload peer: https://localhost:$port/)"
  banner=$(demo_banner "in the foreground (Ctrl+C stops it)")
  run_foreground "$demo/kdwatcher.log" "$svc_exe" --service run
}

form_service() {
  demo_prepare
  echo "== installing and starting the service KorrindaleFileWatcher in $prefix"
  service_installed=1
  wine "$svc_exe" --service=install </dev/null
  wine "$svc_exe" --service=start </dev/null
  local st # "start" returns once the service control manager took the request
  st=$(settled_state KorrindaleFileWatcher)
  echo "== the service control manager shows: STATE $st"
  [ "$st" = 4 ] || { echo "run.sh: the service did not reach RUNNING (see the log above)" >&2 && exit 1; }
  demo_banner "under Wine's service control manager (Ctrl+C stops and uninstalls it)" "
   State:             WINEPREFIX=$prefix $wine64 sc query KorrindaleFileWatcher"
  # Ctrl+C ends the wait; the clean-up then stops and removes the service (status 0
  # when both actions succeed).
  trap : INT
  wait "$tail_pid" || true
  exit 0
}

"form_$form" "$@"
