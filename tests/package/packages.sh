#!/usr/bin/env bash
# Builds the packages that the package tests install, with scripts/package.sh:
#   packages.sh DIR EXE_N EXE_NEXT KEY
# EXE_N and EXE_NEXT are local-peer builds (such packages are never shipped) whose version
# blocks say N and N+1; each package has its executable's version. In DIR, made anew:
#   cert/       a throwaway code-signing certificate and time-stamp authority
#               (signing-cert.sh)
#   inbox/      the folder that both baked-in configurations watch
#   n.json      version N's config.json: KEY and inbox/
#   next.json   version N+1's config.json: another key and inbox/
#   n/          the release directory of version N, unsigned
#   next/       the release directory of version N+1, executable and package signed and
#               time-stamped by the local time-stamp server (tsa.sh)
#   rebuilt/    version N again, built anew (so with another product code)
#   n.log, next.log, rebuilt.log  what package.sh said
set -euo pipefail
dir=$1 exe_n=$2 exe_next=$3 key=$4
here=$(cd "$(dirname "$0")" && pwd)
. "$here/tsa.sh"
trap tsa_stop EXIT
root=$(cd "$here/../.." && pwd)

rm -rf "$dir"
mkdir -p "$dir/inbox"
dir=$(cd "$dir" && pwd)
sh "$here/signing-cert.sh" "$dir/cert"
python3 - "$dir" "$key" <<'PY'
import json, sys
d, key = sys.argv[1], sys.argv[2]
inbox = "Z:" + (d + "/inbox").replace("/", "\\")
for name, k in (("n.json", key), ("next.json", key + "-next")):
    with open(f"{d}/{name}", "w", encoding="utf-8") as f:
        json.dump({"api_key": k, "watch_folders": [inbox]}, f, indent=2)
PY

package() {
  local name=$1
  shift
  if ! bash "$root/scripts/package.sh" --out "$dir/$name" "$@" >"$dir/$name.log" 2>&1; then
    cat "$dir/$name.log"
    echo "packages: building $name failed" >&2
    exit 1
  fi
}
(
  unset KFW_SIGN_PFX
  package n --exe "$exe_n" --config "$dir/n.json"
  package rebuilt --exe "$exe_n" --config "$dir/n.json"
)
tsa_start "$dir/cert"
(
  export KFW_SIGN_PFX=$dir/cert/codesign.pfx KFW_SIGN_TIMESTAMP_URL=$tsa_url
  KFW_SIGN_PASSWORD=$(cat "$dir/cert/password")
  export KFW_SIGN_PASSWORD
  package next --exe "$exe_next" --config "$dir/next.json"
)
tsa_stop
ls "$dir/n" "$dir/rebuilt" "$dir/next"
