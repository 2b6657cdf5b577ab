#!/bin/sh
# The panel driven as a person drives it, with real X input (xdotool) on the GUI
# tests' display: click into the window, Tab to the key field, type a key, click
# "Save settings" where it is on the screen, press Enter on the "Saved" box; the
# key is in config.json. The Windows side (where a control is, which has the
# focus, which box is open) comes from gui_probe.
# usage: panel_xinput.sh <wine-run.sh> <KorrindaleFileWatcher.exe> <gui_probe.exe>
# (DISPLAY set, as gui-run.sh does)
set -eu
wine=$1
dir=$(mktemp -d)
pid=""
spare=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  if [ -n "$spare" ]; then xmodmap -e "keycode $spare =" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- kdwatcher.log"
  cat "$dir/kdwatcher.log" 2>/dev/null || true
  exit 1
}

cp "$2" "$dir/KorrindaleFileWatcher.exe"
cp "$3" "$dir/gui_probe.exe"
printf '{"api_key":"","watch_folders":["C:\\\\x"]}' >"$dir/config.json"
exe_win="Z:$(printf '%s' "$dir/KorrindaleFileWatcher.exe" | tr / '\\')"

# Wine's own processes inherit standard streams: every Wine run writes to files.
probe() {
  "$wine" "$dir/gui_probe.exe" "$exe_win" "$@" </dev/null >"$dir/probe.out" 2>"$dir/probe.err" ||
    return 1
  tr -d '\r' <"$dir/probe.out"
}
# Waits (at most 5 s) until the focused control is not $1; prints the new one.
focus_after() {
  i=0
  while [ $i -lt 50 ]; do
    f=$(probe focus) || fail "no focus reading: $(cat "$dir/probe.err")"
    if [ "$f" != "$1" ]; then
      echo "$f"
      return 0
    fi
    sleep 0.1
    i=$((i + 1))
  done
  echo "$1"
}
centre_of() {
  set -- $(probe rect "$1") || fail "no rectangle for control $1"
  echo "$(($1 + $3 / 2)) $(($2 + $4 / 2))"
}

# xdotool types a character that no key of the keymap has by binding a spare keycode
# to it for that one press and unbinding it afterwards; Wine learns of the binding
# only when it gets round to the MappingNotify, so a press that comes first is lost
# now and then. The key's one letter beyond ASCII gets a key of its own before the
# panel starts: typing it then changes no binding.
spare=$(xmodmap -pke | awk 'NF == 3 && $1 == "keycode" { print $2; exit }')
[ -n "$spare" ] || fail "the display's keymap has no unused keycode"
xmodmap -e "keycode $spare = udiaeresis Udiaeresis" || fail "xmodmap cannot bind a key to ü"

"$wine" "$dir/KorrindaleFileWatcher.exe" </dev/null >"$dir/panel.out" 2>&1 &
pid=$!
probe wait-window >/dev/null || fail "the panel window did not appear"

i=0
wid=""
while [ -z "$wid" ] && [ $i -lt 50 ]; do
  wid=$(xdotool search --name 'Administration Panel$' 2>/dev/null | head -n 1 || true)
  [ -n "$wid" ] || sleep 0.1
  i=$((i + 1))
done
[ -n "$wid" ] || fail "xdotool finds no window named like the panel"
echo "X window $wid: $(xdotool getwindowgeometry "$wid" | tr '\n' ' ')"

# Activate the window with a click on its status label (a click goes through a
# label to the window itself).
set -- $(centre_of 101)
xdotool mousemove --sync "$1" "$2" click 1
sleep 0.3

# Tab moves the focus forward through the controls in reading order until the key
# field (107) has it; one wrap from the last control back to the first is allowed.
focus=$(probe focus)
seen="$focus"
wraps=0
n=0
while [ "$focus" != 107 ]; do
  n=$((n + 1))
  [ $n -le 12 ] || fail "Tab never reached the key field; focus went: $seen"
  xdotool key Tab
  next=$(focus_after "$focus")
  [ "$next" != "$focus" ] || fail "Tab did not move the focus from $focus; focus went: $seen"
  if [ "$next" -lt "$focus" ]; then wraps=$((wraps + 1)); fi
  focus=$next
  seen="$seen $focus"
done
[ $wraps -le 1 ] || fail "Tab did not follow the reading order: $seen"
echo "focus went: $seen"
xdotool key Tab
[ "$(focus_after 107)" = 108 ] || fail "Tab from the key field does not reach the folder list"
xdotool key shift+Tab
[ "$(focus_after 108)" = 107 ] || fail "Shift+Tab from the folder list does not return to the key field"

key='typed Key ü 42'
xdotool type --delay 40 "$key"
i=0
until [ "$(probe length 107)" = 14 ]; do
  i=$((i + 1))
  [ $i -le 50 ] || fail "the key field holds $(probe length 107) characters after typing, not 14"
  sleep 0.1
done

set -- $(centre_of 111)
xdotool mousemove --sync "$1" "$2" click 1
box=$(probe wait-box Saved) || fail "no \"Saved\" box after clicking Save settings"
[ "$(printf '%s\n' "$box" | tail -n 1)" = active ] || fail "the \"Saved\" box is not active"
xdotool key Return
probe wait-no-box || fail "Enter did not close the \"Saved\" box"

python3 - "$dir/config.json" "$key" <<'PY' || fail "config.json does not hold the typed key"
import json, sys
cfg = json.load(open(sys.argv[1], encoding="utf-8"))
assert cfg["api_key"] == sys.argv[2], cfg
assert cfg["watch_folders"] == ["C:\\x"], cfg
PY

probe close || fail "the panel did not end after WM_CLOSE"
wait "$pid" || true
pid=""
echo "PASS: focus, typing, click and Enter reached the panel; config.json holds the typed key"
