#!/usr/bin/env bash
# Screenshots of the administration panel under Wine on a private Xvfb display, at 96
# and 144 DPI, with a few folders listed: docs/panel-96dpi.png and docs/panel-144dpi.png.
#
#   scripts/screenshots.sh
#
# The panel runs from a folder of its own in the build tree, with its own Wine prefix
# (so that the DPI set here never reaches the tests' prefix). Wine's `sc` prints
# nothing for a service that is not installed; the panel is shown the answer Windows
# gives instead ("1060", from a stand-in sc.cmd first on the Windows PATH), so that the
# screenshots show the state of a fresh Windows machine: "Not installed".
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

# The panel's folder: the release executable, a configuration with a key and three
# folders, and the stand-in for sc.
dir="$work/panel"
rm -rf "$dir"
mkdir -p "$dir/tools"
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
printf '@echo [SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n@echo.\r\n@echo The specified service does not exist as an installed service.\r\n@exit /b 1060\r\n' \
  >"$dir/tools/sc.cmd"
winpath() { printf 'Z:%s' "$1" | sed 's|/|\\|g'; }
export WINEPATH
WINEPATH=$(winpath "$dir/tools")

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
