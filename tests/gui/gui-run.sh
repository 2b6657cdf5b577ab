#!/bin/sh
# Runs a command on the GUI tests' X display, the one display.sh recorded in DIR.
# usage: gui-run.sh DIR COMMAND [ARG...]
set -eu
dir=${1:?usage: gui-run.sh DIR COMMAND [ARG...]}
shift
if [ ! -s "$dir/display" ]; then
  echo "gui-run: no display recorded in $dir (the display fixture did not run)" >&2
  exit 1
fi
DISPLAY=$(cat "$dir/display")
export DISPLAY
exec "$@"
