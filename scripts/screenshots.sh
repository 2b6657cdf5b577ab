#!/usr/bin/env bash
# Screenshots of the administration panel under Wine on a private Xvfb display, at 96
# and 144 DPI, with a few folders listed: docs/panel-96dpi.png and docs/panel-144dpi.png.
#
#   scripts/screenshots.sh
#
# The panel runs from a folder of its own in the build tree, with its own Wine prefix
# (so that the DPI set here never reaches the tests' prefix). Nothing is installed in
# that prefix, so the status line reads "Not installed", as on a fresh Windows machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/build.sh
build="$root/build/windows"
wine64=$(sed -n 's/^KFW_WINE:FILEPATH=//p' "$build/CMakeCache.txt")
wineserver=$(sed -n 's/^KFW_WINESERVER:FILEPATH=//p' "$build/CMakeCache.txt")
work="$build/screenshots"
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY
title='KorrindaleFileWatcher — Administration Panel'

panel_pid=
cleanup() {
  if [ -n "$panel_pid" ]; then kill "$panel_pid" 2>/dev/null || true; fi
  if [ -f "$WINEPREFIX/system.reg" ]; then "$wineserver" -k </dev/null >/dev/null 2>&1 || true; fi
  sh tests/gui/display.sh stop "$work/display" >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$work" docs
sh tests/gui/display.sh start "$work/display" >/dev/null
DISPLAY=$(cat "$work/display/display")
export DISPLAY

# The panel's folder: the release executable and a configuration with a key and three
# folders.
dir="$work/panel"
rm -rf "$dir"
mkdir -p "$dir"
cp "$build/bin/KorrindaleFileWatcher.exe" "$dir/"
cat >"$dir/config.json" <<'EOF'
{
  "api_key": "demo-api-key-1234",
  "watch_folders": [
    "C:\\Data\\Korrindale\\Inbox",
    "D:\\Scans\\Incoming",
    "\\\\fileserver\\lab\\uploads"
  ]
}
EOF

for dpi in 96 144; do
  WINE64="$wine64" WINESERVER64="$wineserver" sh scripts/wine-gui-prefix.sh "$WINEPREFIX" "$dpi"
  "$wine64" "$dir/KorrindaleFileWatcher.exe" </dev/null >/dev/null 2>&1 &
  panel_pid=$!
  wid=$(timeout 60 xdotool search --sync --onlyvisible --name "^$title\$" | head -n 1)
  # The first status query has come back once the label no longer says "checking".
  sleep 4
  import -display "$DISPLAY" -window "$wid" "docs/panel-${dpi}dpi.png"
  echo "screenshots: docs/panel-${dpi}dpi.png ($(identify -format '%wx%h' "docs/panel-${dpi}dpi.png"))"
  "$wineserver" -k </dev/null >/dev/null 2>&1 || true
  wait "$panel_pid" 2>/dev/null || true
  panel_pid=
done
