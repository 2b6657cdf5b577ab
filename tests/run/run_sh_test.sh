#!/usr/bin/env bash
# scripts/run.sh as a user meets it, run from a build tree of its own: copies of the
# built executable and of the cache in BUILD_DIR/run-sh-test/tree, so that its Wine
# prefix, its X display and its locks are never those of the test run around it.
#
#   run_sh_test.sh actions BUILD_DIR
#       how run.sh reads a command line; every control action, however written, is
#       refused with status 2 and a pointer to `run.sh service` before anything starts;
#       `run.sh -h` runs the executable; afterwards nothing is installed in the prefix
#       and nothing of those runs is left running
#   run_sh_test.sh panel BUILD_DIR GUI_PROBE_EXE
#       `run.sh panel` without a display, while another run (the foreground service)
#       uses the prefix: the panel of the demo's copy with the demo's folders, on the
#       prefix's own Xvfb display; closing it leaves the other run's Wine server alone;
#       a panel that cannot open prints its log lines; Ctrl+C stops the foreground
#       service cleanly, and the last run out leaves nothing running
#   run_sh_test.sh demo BUILD_DIR
#       the demo before its service runs: a second demo is told that one runs from the demo
#       folder before anything is built; a taken port names a free one that neither the
#       tests nor the benchmarks use; Ctrl+C at any moment before the service starts ends
#       with status 0 and one closing line, and leaves nothing running
set -euo pipefail
mode=${1:?usage: run_sh_test.sh actions|panel|demo BUILD_DIR [GUI_PROBE_EXE]}
build=$(cd "${2:?build tree}" && pwd)
probe_exe=${3:-}
root=$(cd "$(dirname "$0")/../.." && pwd)
unset KFW_UPLOAD_TEST_PORT DISPLAY
work=$build/run-sh-test
tree=$work/tree
demo=$work/demo
prefix=$tree/run/prefix
mkdir -p "$tree/bin"
cp "$build/CMakeCache.txt" "$tree/"
cp "$build/bin/KorrindaleFileWatcher.exe" "$tree/bin/.new.exe"
mv -f "$tree/bin/.new.exe" "$tree/bin/KorrindaleFileWatcher.exe"
rm -rf "$demo" "$tree/bin/kdwatcher.log" "$tree/bin/config.json"
wine64=$(sed -n 's/^KFW_WINE:FILEPATH=//p' "$build/CMakeCache.txt")
wineserver=$(sed -n 's/^KFW_WINESERVER:FILEPATH=//p' "$build/CMakeCache.txt")
runsh=(env KFW_RUN_BUILD_DIR="$tree" KFW_DEMO_DIR="$demo" bash "$root/scripts/run.sh")
# The ports (port_taken, free_port, port_reserved); the functions below are this test's own.
. "$root/scripts/lib.sh"

fail() {
  echo "FAIL: $*"
  exit 1
}
server_running() { WINEPREFIX="$prefix" "$wineserver" -k0 </dev/null >/dev/null 2>&1; }
display_running() {
  local pid
  pid=$(cut -d' ' -f1 "$tree/run/display/xvfb.pid" 2>/dev/null) && kill -0 "$pid" 2>/dev/null
}
# Nothing of a finished run is left: no Wine server for the prefix, no X display.
check_nothing_left() {
  if server_running; then fail "$1: the prefix's Wine server is still running"; fi
  if display_running; then fail "$1: the prefix's X display is still running"; fi
}
winpath() { printf 'Z:%s' "$1" | sed 's|/|\\|g'; }
# Waits up to $2 tenths of a second for the extended pattern $1 in file $3.
wait_for() {
  for _ in $(seq "$2"); do
    grep -qE "$1" "$3" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# What a mode starts in the background (each pid is emptied once it has ended), ended on
# the way out. With job control the runs get Ctrl+C (SIGINT) as from a terminal, which a
# background job of a script would ignore, each in a process group of its own.
fg_pid=
panel_pid=
listener_pid=
demo_pid=
cleanup() {
  for pid in $fg_pid $panel_pid $listener_pid $demo_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
background_runs() {
  trap cleanup EXIT
  set -m
}

# A prefix left running by an interrupted earlier run of this test.
if server_running; then WINEPREFIX="$prefix" "$wineserver" -k; fi

if [ "$mode" = actions ]; then
  # How run.sh reads a command line: the executable's own rules.
  . "$root/scripts/product-args.sh"
  while IFS='|' read -r expected args; do
    # shellcheck disable=SC2086 # the table's arguments are split on purpose
    got=$(eval "product_outcome $args")
    [ "$got" = "$expected" ] || fail "product_outcome $args: '$got', expected '$expected'"
  done <<'TABLE'
panel|
action install|--service=install
action install|-service install
action start|--service start
action stop|-service=stop
action uninstall|--service=uninstall
run|--service=run
run|-service run
panel|-service=Install
panel|--service=restart
panel|--service=
panel|--service==start
panel|--service -h
panel|-- --service=stop
panel|- --service=stop
panel|foo --service=stop
panel|--service=install --service=bogus
action stop|--service=bogus --service=stop
action start|-service=start extra
help|-h
help|--help=1
help|-h --service=stop
help|--service=stop -h
error|--service
error|-x
error|---service=stop
error|-=x
error|--=x
error|-s=1 --service=stop
TABLE

  # Every control action through run.sh: refused with status 2 before anything is
  # built, started or installed.
  while read -r args; do
    rc=0
    # shellcheck disable=SC2086
    out=$("${runsh[@]}" $args 2>&1) || rc=$?
    [ "$rc" = 2 ] || fail "run.sh $args: status $rc, expected 2: $out"
    grep -q 'bash scripts/run.sh service' <<<"$out" ||
      fail "run.sh $args: no pointer to 'run.sh service': $out"
    if [ -e "$demo" ] || server_running; then fail "run.sh $args started something"; fi
  done <<'ACTIONS'
--service=install
-service start
--service stop
-service=uninstall
--service=bogus --service=install
ACTIONS

  # The other forms of the same command line run the executable.
  rc=0
  out=$("${runsh[@]}" -h 2>&1) || rc=$?
  [ "$rc" = 0 ] || fail "run.sh -h: status $rc: $out"
  grep -q 'Usage of .*KorrindaleFileWatcher.exe:' <<<"$out" || fail "run.sh -h: no usage text: $out"
  check_nothing_left "run.sh -h"
  rc=0
  out=$("${runsh[@]}" --service 2>&1) || rc=$?
  [ "$rc" = 2 ] || fail "run.sh --service: status $rc: $out"
  grep -q 'flag needs an argument: -service' <<<"$out" || fail "run.sh --service: $out"
  check_nothing_left "run.sh --service"

  # Nothing is installed in the prefix those runs used.
  # (Into a file: the prefix's system processes, which this query boots, inherit it.)
  rc=0
  WINEPREFIX="$prefix" WINEDEBUG=-all "$wine64" sc query KorrindaleFileWatcher \
    </dev/null >"$work/sc.out" 2>/dev/null || rc=$?
  WINEPREFIX="$prefix" "$wineserver" -k </dev/null >/dev/null 2>&1 || true
  WINEPREFIX="$prefix" "$wineserver" -w </dev/null >/dev/null 2>&1 || true
  if [ "$rc" = 0 ] || grep -q STATE "$work/sc.out"; then fail "a service is installed: $(cat "$work/sc.out")"; fi
  echo "PASS: control actions refused, other command lines run, nothing installed or left running"
  exit 0
fi

if [ "$mode" = demo ]; then
  # The demo's pieces in the tree, for a port of its own that nothing else uses.
  mkdir -p "$tree/localpeer" "$tree/tests"
  cp "$build/localpeer/KorrindaleFileWatcher.exe" "$tree/localpeer/"
  cp "$build/tests/trust_ca.exe" "$tree/tests/"
  set_port() { sed -i "s/^KFW_UPLOAD_TEST_PORT:STRING=.*/KFW_UPLOAD_TEST_PORT:STRING=$1/" "$tree/CMakeCache.txt"; }
  background_runs

  # A second demo, on a port with no tree yet, while the demo folder is in use: told so
  # before anything is set up or built (a stand-in cmake records any call).
  mkdir -p "$demo" "$work/fakebin"
  printf '#!/bin/sh\necho "$*" >>"%s"\nexit 1\n' "$work/cmake.calls" >"$work/fakebin/cmake"
  chmod +x "$work/fakebin/cmake"
  rm -f "$work/cmake.calls"
  exec 5>"$demo/.lock"
  flock -n 5 || fail "the demo folder's lock is held before the test"
  other=$(free_port 18800)
  [ ! -e "$root/build/demo-$other" ] || fail "build/demo-$other exists before the test"
  rc=0
  out=$(PATH="$work/fakebin:$PATH" KFW_DEMO_DIR="$demo" KFW_UPLOAD_TEST_PORT=$other \
    bash "$root/scripts/run.sh" 2>&1 5>&-) || rc=$?
  [ ! -e "$work/cmake.calls" ] || fail "a second demo ran cmake ($(cat "$work/cmake.calls")) before it said: $out"
  [ "$rc" = 1 ] || fail "a second demo ended with status $rc: $out"
  grep -q "run.sh: another demo runs from $demo" <<<"$out" || fail "a second demo: $out"
  [ ! -e "$root/build/demo-$other" ] || fail "a second demo made build/demo-$other"
  exec 5>&-

  # The demo's port is taken: the port named instead is free and is none that the tests
  # or the benchmarks start their peers on. Taken: the tests' own, and one whose nearest
  # candidates are the benchmarks' ports.
  for taken in "$default_tests_port" $((default_bench_port - 20)); do
    set_port "$taken"
    if ! port_taken "$taken"; then
      python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen()
time.sleep(120)' "$taken" </dev/null >/dev/null 2>&1 &
      listener_pid=$!
      for _ in $(seq 50); do port_taken "$taken" && break; sleep 0.1; done
    fi
    rc=0
    out=$("${runsh[@]}" 2>&1) || rc=$?
    [ "$rc" = 1 ] || fail "a demo on taken port $taken ended with status $rc: $out"
    named=$(sed -nE 's/^run.sh: +KFW_UPLOAD_TEST_PORT=([0-9]+) bash scripts\/run.sh$/\1/p' <<<"$out")
    [ -n "$named" ] || fail "a demo on taken port $taken named no other port: $out"
    if port_reserved "$named"; then fail "instead of $taken: $named, a port the tests or the benchmarks use"; fi
    if port_taken "$named"; then fail "instead of $taken: $named, a port that is taken"; fi
    check_nothing_left "a demo on taken port $taken"
    if [ -n "$listener_pid" ]; then { kill "$listener_pid" && wait "$listener_pid"; } 2>/dev/null || true; fi
    listener_pid=
  done

  # Ctrl+C before the service starts: half a second in (while it checks its port, makes
  # its certificates or starts the prefix), and once the peer listens. Either way
  # status 0, one closing line, and nothing left running.
  own=$(free_port 18700)
  set_port "$own"
  for moment in start peer; do
    rm -f "$work/demo.out"
    "${runsh[@]}" </dev/null >"$work/demo.out" 2>&1 &
    demo_pid=$!
    sleep 0.5
    if [ "$moment" = peer ]; then
      for _ in $(seq 600); do
        port_taken "$own" && break
        kill -0 "$demo_pid" 2>/dev/null || break
        sleep 0.1
      done
    fi
    kill -0 "$demo_pid" 2>/dev/null || fail "Ctrl+C at $moment: the demo ended first: $(cat "$work/demo.out")"
    kill -INT -- -"$demo_pid"
    rc=0
    for _ in $(seq 600); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$demo_pid" 2>/dev/null && fail "Ctrl+C at $moment: the demo still runs a minute later: $(cat "$work/demo.out")"
    wait "$demo_pid" || rc=$?
    demo_pid=
    [ "$rc" = 0 ] || fail "Ctrl+C at $moment: status $rc: $(cat "$work/demo.out")"
    last=$(tail -n 1 "$work/demo.out")
    case $last in
      "== Ctrl+C before the service started: it never ran, and nothing is left running" | \
        "== the service stopped cleanly (status 0)" | "== the service ended before it was running"*) ;;
      *) fail "Ctrl+C at $moment: the last line is not a closing one: $(cat "$work/demo.out")" ;;
    esac
    [ "$(grep -c '^== Ctrl+C before\|^== the service stopped\|^== the service ended' "$work/demo.out")" = 1 ] ||
      fail "Ctrl+C at $moment: not exactly one closing line: $(cat "$work/demo.out")"
    if port_taken "$own"; then fail "Ctrl+C at $moment: the peer still listens on $own"; fi
    check_nothing_left "Ctrl+C at $moment"
  done
  echo "PASS: a second demo refused before any build; a free port named; Ctrl+C before the service ends cleanly"
  exit 0
fi

[ "$mode" = panel ] || fail "unknown mode $mode"
[ -n "$probe_exe" ] || fail "no gui_probe"
log=$tree/bin/kdwatcher.log
demo_exe=$demo/KorrindaleFileWatcher.exe
mkdir -p "$demo/inbox"
cp "$tree/bin/KorrindaleFileWatcher.exe" "$demo_exe"
printf '{\n  "api_key": "panel-test-key",\n  "watch_folders": [\n    "%s"\n  ]\n}' \
  "$(winpath "$demo/inbox" | sed 's|\\|\\\\|g')" >"$demo/config.json"
# The release executable's own configuration: no folder, so it never uploads.
printf '{"api_key": "", "watch_folders": []}' >"$tree/bin/config.json"

background_runs

# Another run of the script uses the prefix: the release executable's foreground service.
"${runsh[@]}" --service=run </dev/null >"$work/fg.out" 2>&1 &
fg_pid=$!
wait_for ': service: running$' 600 "$log" || fail "the foreground service did not start: $(cat "$work/fg.out")"

# The panel, without a display.
"${runsh[@]}" panel </dev/null >"$work/panel.out" 2>&1 &
panel_pid=$!
wait_for "shown on the prefix's Xvfb display :[0-9]+$" 600 "$work/panel.out" ||
  fail "no display named: $(cat "$work/panel.out")"
grep -q "the panel of the demo's copy $demo_exe" "$work/panel.out" ||
  fail "not the demo's copy: $(cat "$work/panel.out")"
display=$(sed -nE "s/.*shown on the prefix's Xvfb display (:[0-9]+)$/\1/p" "$work/panel.out")
probe() {
  WINEPREFIX="$prefix" WINEDEBUG=-all DISPLAY="$display" "$wine64" "$probe_exe" \
    "$(winpath "$demo_exe")" "$@" </dev/null 2>"$work/probe.err" | tr -d '\r'
}
probe wait-window >/dev/null || fail "the panel window did not appear: $(cat "$work/probe.err") $(cat "$work/panel.out")"
rows=$(probe rows) || fail "no folder rows: $(cat "$work/probe.err")"
[ "$rows" = "$(winpath "$demo/inbox")" ] || fail "the panel lists '$rows', not the demo's folder"
import -display "$display" -window root "$work/panel.png" 2>/dev/null || true
probe close || fail "the panel did not close: $(cat "$work/probe.err")"
rc=0
wait "$panel_pid" || rc=$?
panel_pid=
[ "$rc" = 0 ] || fail "run.sh panel ended with status $rc: $(cat "$work/panel.out")"
server_running || fail "the panel's run stopped the Wine server that the foreground run uses"

# A panel that cannot open its window (a display that does not answer) says why.
rc=0
out=$(DISPLAY=:64999 "${runsh[@]}" panel </dev/null 2>&1) || rc=$?
[ "$rc" != 0 ] || fail "a panel without its window ended with status 0"
grep -q 'KorrindaleFileWatcher.exe ended with status .*; its log .* says:' <<<"$out" ||
  fail "no log lines shown: $out"
grep -q 'gui: create window' <<<"$out" || fail "the log's failure line is not shown: $out"
grep -q 'the X display :64999 does not answer' <<<"$out" || fail "no word on the display: $out"

# Ctrl+C: the foreground service stops cleanly; the last run out stops the prefix.
kill -INT "$fg_pid"
rc=0
wait "$fg_pid" || rc=$?
fg_pid=
[ "$rc" = 0 ] || fail "the foreground run ended with status $rc: $(cat "$work/fg.out")"
grep -q '== the service stopped cleanly (status 0)' "$work/fg.out" || fail "$(cat "$work/fg.out")"
grep -q ': service: stopped$' "$log" || fail "no stopped line in the log"
check_nothing_left "the last run"
echo "PASS: the panel without a display beside a foreground run; Ctrl+C stopped the service cleanly"
