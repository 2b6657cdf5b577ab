#!/bin/sh
# A foreground service run under Wine ends cleanly on Ctrl+C: SIGINT reaches it as a
# console interrupt, the stop sequence runs and the process ends with status 0.
# usage: foreground_interrupt.sh <wine-run.sh> <KorrindaleFileWatcher.exe>
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$2" "$dir/KorrindaleFileWatcher.exe"
mkdir "$dir/in"
printf '{"api_key":"k","watch_folders":["in"]}' >"$dir/config.json"

cd "$dir"
"$1" "$dir/KorrindaleFileWatcher.exe" --service run </dev/null >"$dir/out" 2>&1 &
pid=$!
i=0
until grep -q "service: running" "$dir/kdwatcher.log" 2>/dev/null; do
  i=$((i + 1))
  if [ $i -gt 200 ]; then
    echo "FAIL: the service never reported running"
    cat "$dir/kdwatcher.log" 2>/dev/null || true
    kill -KILL $pid 2>/dev/null || true
    exit 1
  fi
  sleep 0.1
done
kill -INT $pid
# The stop sequence takes well under a second; a run that has no console never hears
# the interrupt at all.
i=0
while kill -0 $pid 2>/dev/null; do
  i=$((i + 1))
  if [ $i -gt 50 ]; then
    echo "FAIL: the run did not end within 5 s of SIGINT (no console to reach it, or its stop sequence hung)"
    cat "$dir/kdwatcher.log"
    kill -KILL $pid 2>/dev/null || true
    wait $pid 2>/dev/null || true
    exit 1
  fi
  sleep 0.1
done
status=0
wait $pid || status=$?
cat "$dir/kdwatcher.log"
if [ $status -ne 0 ]; then
  echo "FAIL: exit status $status"
  exit 1
fi
if ! tail -n 1 "$dir/kdwatcher.log" | grep -q ": service: stopped$"; then
  echo "FAIL: the last line is not the stopped line"
  exit 1
fi
echo "PASS: stopped by the interrupt with status 0"
