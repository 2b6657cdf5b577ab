# shellcheck shell=bash
# The local time-stamp server (tsa.py) for a test script, sourced:
#   . tsa.sh; tsa_start CERT_DIR; ... "$tsa_url" ...; tsa_stop
# tsa_start fails, saying why, when the server does not listen within 10 s; the caller
# stops it (tsa_stop, also from its EXIT trap).
tsa_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tsa_pid='' tsa_url=''
tsa_start() {
  local dir=$1
  rm -f "$dir/tsa.port" "$dir/tsa-requests"
  python3 "$tsa_here/tsa.py" "$dir" "$dir/tsa.port" 2>>"$dir/tsa.log" &
  tsa_pid=$!
  local i
  for i in $(seq 100); do
    [ ! -s "$dir/tsa.port" ] || break
    kill -0 "$tsa_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$dir/tsa.port" ]; then
    echo "tsa: the time-stamp server did not listen within 10 s: $(cat "$dir/tsa.log" 2>/dev/null)" >&2
    tsa_stop
    return 1
  fi
  tsa_url=http://127.0.0.1:$(cat "$dir/tsa.port")
}
tsa_stop() {
  if [ -n "$tsa_pid" ]; then
    kill "$tsa_pid" 2>/dev/null || true
    wait "$tsa_pid" 2>/dev/null || true
  fi
  tsa_pid=''
}
