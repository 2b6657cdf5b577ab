#!/bin/sh
# The X display of one Wine prefix, kept exactly as long as the prefix's Wine server.
#
#   prefix-display.sh DIR PREFIX WINESERVER
#
# Starts an Xvfb server (tests/gui/display.sh start DIR: DIR/display names it), waits
# until a server runs for PREFIX (at most a minute), and stops the display once that
# server has ended. Run it in the background before the prefix's server starts:
# Wine's desktop process (explorer.exe /desktop) starts with the first Wine process
# that needs it and keeps the display that process had, for as long as the server
# lives; started without one, every window of every later process in the prefix fails
# ("Invalid window handle"). With a display of its own from the first process on,
# the prefix serves windows whatever runs in it, and whichever process started it.
set -eu
dir=${1:?usage: prefix-display.sh DIR PREFIX WINESERVER}
prefix=${2:?usage: prefix-display.sh DIR PREFIX WINESERVER}
wineserver=${3:?usage: prefix-display.sh DIR PREFIX WINESERVER}
here=$(cd "$(dirname "$0")/.." && pwd)

running() { WINEPREFIX="$prefix" "$wineserver" -k0 </dev/null >/dev/null 2>&1; }

sh "$here/tests/gui/display.sh" start "$dir" >/dev/null
i=0
until running; do
  i=$((i + 1))
  if [ $i -gt 120 ]; then break; fi
  sleep 0.5
done
while running; do sleep 1; done
sh "$here/tests/gui/display.sh" stop "$dir" >/dev/null
