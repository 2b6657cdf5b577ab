#!/usr/bin/env bash
# Authenticode signatures of scripts/sign.sh, checked with osslsigncode against the
# throwaway CA of the package tests:
#   signing_test.sh DIR
# DIR is the package tests' folder (packages.sh): next/ was signed by package.sh, n/ not.
# - the signed executable and package verify against the CA, and not without it;
# - one changed byte inside the executable's .text section, or one changed table of the
#   package, makes verification fail on the digest;
# - sign.sh hands the password over a pipe (never on a command line) and the time-stamp
#   server when one is set; a wrong password fails and leaves the file as it was;
#   signing a signed file again replaces its signature.
set -uo pipefail
dir=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
ca=$dir/cert/ca.pem
. "$(dirname "$0")/checks.sh"
begin "$dir/signing-test"
verify() { osslsigncode verify -CAfile "$ca" -in "$1" >"$work/verify.txt" 2>&1; }
accepted() { verify "$1" || fail "$1 does not verify: $(cat "$work/verify.txt")"; }
# Refused because the digest no longer matches (not merely for a missing signature).
tampered() {
  if verify "$1"; then fail "$1 (${2}) still verifies"; fi
  grep -q 'MISMATCH' "$work/verify.txt" || fail "$1 (${2}): no digest mismatch in: $(cat "$work/verify.txt")"
}
export KFW_SIGN_PFX=$dir/cert/codesign.pfx
KFW_SIGN_PASSWORD=$(cat "$dir/cert/password")
export KFW_SIGN_PASSWORD
unset KFW_SIGN_TIMESTAMP_URL

exe=$dir/next/KorrindaleFileWatcher.exe
msi=$(ls "$dir"/next/KorrindaleFileWatcher-*-x64.msi)
accepted "$exe"
accepted "$msi"
if osslsigncode verify -in "$exe" >/dev/null 2>&1; then fail "the executable verifies without the test CA"; fi
for unsigned in "$dir"/n/KorrindaleFileWatcher.exe "$dir"/n/KorrindaleFileWatcher-*-x64.msi; do
  if verify "$unsigned"; then fail "unsigned $unsigned verifies"; fi
done

# One byte in the middle of .text.
cp "$exe" "$work/text.exe"
read -r offset size < <(x86_64-w64-mingw32-objdump -h "$exe" | awk '$2 == ".text" { print $6, $3 }')
python3 - "$work/text.exe" "$((0x$offset + 0x$size / 2))" <<'PY'
import sys
path, at = sys.argv[1], int(sys.argv[2])
with open(path, "r+b") as f:
    f.seek(at)
    b = f.read(1)
    f.seek(at)
    f.write(bytes([b[0] ^ 0x01]))
PY
tampered "$work/text.exe" ".text"

# One table: the service's command line.
cp "$msi" "$work/table.msi"
msibuild "$work/table.msi" -q "UPDATE ServiceInstall SET Arguments = '--service=run' WHERE Name = 'KorrindaleFileWatcher'" ||
  fail "msibuild could not change the table"
tampered "$work/table.msi" "ServiceInstall table"

# sign.sh itself: a signed file signed again keeps one valid signature.
cp "$exe" "$work/again.exe"
bash "$root/scripts/sign.sh" "$work/again.exe" >"$work/sign.txt" 2>&1 || fail "signing again: $(cat "$work/sign.txt")"
accepted "$work/again.exe"
grep -q 'Number of verified signatures: 1' "$work/verify.txt" || fail "signed again: $(cat "$work/verify.txt")"

# A wrong password: the file stays as it was, nothing is left beside it.
cp "$dir/n/KorrindaleFileWatcher.exe" "$work/wrong.exe"
if KFW_SIGN_PASSWORD=wrong bash "$root/scripts/sign.sh" "$work/wrong.exe" >"$work/sign.txt" 2>&1; then
  fail "signing with a wrong password succeeded"
fi
grep -q "sign: $work/wrong.exe: signing failed" "$work/sign.txt" || fail "wrong password: $(cat "$work/sign.txt")"
cmp -s "$work/wrong.exe" "$dir/n/KorrindaleFileWatcher.exe" || fail "a failed signing changed the file"
[ -z "$(ls "$work" | grep signing)" ] || fail "a failed signing left $(ls "$work" | grep signing)"
if (unset KFW_SIGN_PFX; bash "$root/scripts/sign.sh" "$work/wrong.exe") >"$work/sign.txt" 2>&1; then
  fail "signing without KFW_SIGN_PFX succeeded"
fi
grep -q 'KFW_SIGN_PFX is not set' "$work/sign.txt" || fail "without KFW_SIGN_PFX: $(cat "$work/sign.txt")"

# What osslsigncode is given, through a stand-in that records it and copies the file.
mkdir -p "$work/fake"
cat >"$work/fake/osslsigncode" <<'FAKE'
#!/bin/sh
printf '%s\n' "$@" >"$FAKE_RECORD"
in= out=
while [ $# -gt 0 ]; do
  case $1 in
    -readpass) cat "$2" >"$FAKE_RECORD.password"; shift ;;
    -in) in=$2; shift ;;
    -out) out=$2; shift ;;
  esac
  shift
done
cp "$in" "$out"
FAKE
chmod +x "$work/fake/osslsigncode"
cp "$exe" "$work/stand-in.exe"
FAKE_RECORD=$work/args PATH=$work/fake:$PATH KFW_SIGN_TIMESTAMP_URL=http://tsa.invalid/rfc3161 \
  bash "$root/scripts/sign.sh" "$work/stand-in.exe" >"$work/sign.txt" 2>&1 || fail "stand-in: $(cat "$work/sign.txt")"
if grep -qF -- "$KFW_SIGN_PASSWORD" "$work/args"; then fail "the password is on osslsigncode's command line"; fi
[ "$(cat "$work/args.password" 2>/dev/null)" = "$KFW_SIGN_PASSWORD" ] || fail "osslsigncode did not get the password"
tr '\n' ' ' <"$work/args" | grep -qF -- "-h sha256" || fail "no SHA-256: $(cat "$work/args")"
tr '\n' ' ' <"$work/args" | grep -qF -- "-ts http://tsa.invalid/rfc3161" || fail "no RFC 3161 time stamp: $(cat "$work/args")"
FAKE_RECORD=$work/args PATH=$work/fake:$PATH bash "$root/scripts/sign.sh" "$work/stand-in.exe" >/dev/null 2>&1
if grep -qx -- '-ts' "$work/args"; then fail "a time stamp without KFW_SIGN_TIMESTAMP_URL"; fi

finish "signing"
