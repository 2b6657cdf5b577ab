#!/bin/sh
# A watched folder on a file system that answers every request 8 s late, and then
# with an error (as a share that is down does), configured beside healthy folders:
# the service runs soon after its start, the healthy folders' files are uploaded
# within 3 s of being written (at start-up and across a configuration change), and
# Ctrl+C ends the run within 3 s.
# The prefix's drives also tell their volume labels at once meanwhile (so the folder
# browser of a panel does not wait for the slow mount, scripts/wine-gui-prefix.sh).
# usage: slow_share.sh <wine-run.sh> <local-peer KorrindaleFileWatcher.exe>
# The local upload peer runs (ctest's fixture). Exit status 77: skipped.
# The slow mount lives in a mount namespace of this test's own where the system
# allows one, so that it disturbs nothing else on the machine.
set -eu
if [ "${KFW_SLOW_SHARE_PRIVATE:-}" != 1 ] && unshare --mount --propagation private true 2>/dev/null; then
  KFW_SLOW_SHARE_PRIVATE=1 exec unshare --mount --propagation private sh "$0" "$@"
fi
if [ ! -c /dev/fuse ]; then
  echo "SKIP: /dev/fuse is missing, so no slow file system can be mounted here"
  exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: mounting the slow file system needs root"
  exit 77
fi
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
mnt=$dir/share
mkdir "$mnt" "$dir/in" "$dir/in2" "$dir/staging"
fs_pid=
run_pid=
cleanup() {
  [ -n "$run_pid" ] && kill -KILL "$run_pid" 2>/dev/null
  umount -l "$mnt" 2>/dev/null
  [ -n "$fs_pid" ] && kill "$fs_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

python3 "$here/../slowfs/slow_fs.py" "$mnt" --delay 8 --ready-file "$dir/fs.ready" \
  >"$dir/fs.log" 2>&1 &
fs_pid=$!
i=0
until [ -f "$dir/fs.ready" ]; do
  i=$((i + 1))
  if [ $i -gt 100 ] || ! kill -0 $fs_pid 2>/dev/null; then
    echo "SKIP: the slow file system could not be mounted: $(cat "$dir/fs.log")"
    exit 77
  fi
  sleep 0.1
done

win() { printf 'Z:%s' "$1" | sed 's|/|\\\\|g'; }
key=slow-share-key-7f3a
cp "$2" "$dir/KorrindaleFileWatcher.exe"
log=$dir/kdwatcher.log
config() {
  printf '{"api_key":"%s","watch_folders":[%s]}' "$key" "$1" >"$dir/config.tmp"
  mv "$dir/config.tmp" "$dir/config.json"
}
config "\"in\",\"$(win "$mnt")\\\\data\""

now() { date +%s%3N; }
fail() {
  echo "FAIL: $*"
  cat "$log" 2>/dev/null || true
  exit 1
}
# Waits until the log holds a line with the text, at most $2 ms.
await() {
  end=$(($(now) + $2))
  until grep -qF "$1" "$log" 2>/dev/null; do
    [ "$(now)" -lt $end ] || return 1
    sleep 0.05
  done
}
# Writes a complete file into a folder and waits for its upload: at most 3 s.
drop() {
  printf 'measurement %s' "$2" >"$dir/staging/$2"
  written=$(now)
  mv "$dir/staging/$2" "$1/$2"
  await "upload successful: $2" 3000 || fail "$2 was not uploaded within 3 s of being written"
  echo "$2 uploaded $(($(now) - written)) ms after it was written"
}

# Wine looks for a drive's device through every mount; the prefix names one instead.
asked=$(now)
"$1" cmd /c vol C: </dev/null >/dev/null 2>&1 || true
took=$(($(now) - asked))
echo "the volume label of C: took $took ms"
[ $took -le 3000 ] || fail "asking for a volume label waited for the slow mount ($took ms)"

cd "$dir"
started=$(now)
"$1" "$dir/KorrindaleFileWatcher.exe" --service run </dev/null >"$dir/out" 2>&1 &
run_pid=$!
await "service: running" 20000 || fail "the service never reported running"
echo "running $(($(now) - started)) ms after the start"
drop "$dir/in" a.air

# A change that adds another folder of the slow file system and a healthy one: the
# update waits for the slow one a little, then lets it go on in the background.
config "\"in\",\"$(win "$mnt")\\\\data\",\"$(win "$mnt")\\\\more\",\"in2\""
await "service: hot-reload" 5000 || fail "the change was not applied"
sleep 0.3
drop "$dir/in" b.air
drop "$dir/in2" c.air

# Ctrl+C while both adds of the slow file system still hang.
kill -INT $run_pid
stopping=$(now)
status=0
wait $run_pid || status=$?
took=$(($(now) - stopping))
run_pid=
echo "stopped $took ms after Ctrl+C, status $status"
[ $status -eq 0 ] || fail "exit status $status"
[ $took -le 3000 ] || fail "Ctrl+C took $took ms"
tail -n 1 "$log" | grep -q ": service: stopped$" || fail "the last line is not the stopped line"
if grep -qF "$key" "$log"; then fail "the key is in the log"; fi
grep -qF "data: " "$log" && fail "the slow folder's add ended, so nothing was slow"
cat "$log"
echo "PASS: the slow folders held back nothing"
