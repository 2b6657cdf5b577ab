#!/usr/bin/env bash
# Authenticode signatures of scripts/sign.sh, checked with osslsigncode against the
# throwaway CA of the package tests:
#   signing_test.sh DIR
# DIR is the package tests' folder (packages.sh): next/ was signed by package.sh with a
# time stamp of the local time-stamp server, n/ not.
# - the signed executable and package verify against the CA, and not without it, and
#   their time stamps verify as the local time-stamp authority's;
# - one changed byte inside the executable's .text section, or one changed table of the
#   package, makes verification fail on the digest;
# - sign.sh hands the password over a pipe (never on a command line) and the time-stamp
#   server; it refuses to sign without a time-stamp server unless told to
#   (KFW_SIGN_NO_TIMESTAMP=1), and a named file that does not exist fails it before
#   anything is signed; a wrong password fails and leaves the file as it was; signing a
#   signed file again replaces its signature.
set -uo pipefail
dir=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
ca=$dir/cert/ca.pem
. "$(dirname "$0")/checks.sh"
. "$(dirname "$0")/tsa.sh"
trap tsa_stop EXIT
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
export KFW_SIGN_NO_TIMESTAMP=1
# Verified with its time stamp: the countersignature of the local time-stamp authority.
stamped() {
  osslsigncode verify -CAfile "$ca" -TSA-CAfile "$ca" -in "$1" >"$work/verify.txt" 2>&1 ||
    fail "$1 does not verify with its time stamp: $(cat "$work/verify.txt")"
  grep -q 'Timestamp Server Signature verification: ok' "$work/verify.txt" &&
    grep -q 'Subject: /CN=Korrindale File Watcher test time-stamp authority' "$work/verify.txt" ||
    fail "$1 has no time stamp of the local authority: $(cat "$work/verify.txt")"
}

exe=$dir/next/KorrindaleFileWatcher.exe
msi=$(ls "$dir"/next/KorrindaleFileWatcher-*-x64.msi)
accepted "$exe"
accepted "$msi"
stamped "$exe"
stamped "$msi"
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
# A file named that does not exist: nothing is signed, not even the files before it.
cp "$dir/n/KorrindaleFileWatcher.exe" "$work/first.exe"
if bash "$root/scripts/sign.sh" "$work/first.exe" "$work/missing.exe" >"$work/sign.txt" 2>&1; then
  fail "signing a file that does not exist succeeded"
fi
grep -qxF "sign: $work/missing.exe: no such file" "$work/sign.txt" || fail "missing file: $(cat "$work/sign.txt")"
cmp -s "$work/first.exe" "$dir/n/KorrindaleFileWatcher.exe" || fail "a file before the missing one was signed"

# No time-stamp server: refused in one line, the file as it was.
if (unset KFW_SIGN_NO_TIMESTAMP; bash "$root/scripts/sign.sh" "$work/first.exe") >"$work/sign.txt" 2>&1; then
  fail "signing without a time-stamp server succeeded"
fi
[ "$(wc -l <"$work/sign.txt")" -eq 1 ] &&
  grep -q '^sign: KFW_SIGN_TIMESTAMP_URL is not set: a signature without a time stamp stops verifying when the certificate expires; .*KFW_SIGN_NO_TIMESTAMP=1' "$work/sign.txt" ||
  fail "without a time-stamp server: $(cat "$work/sign.txt")"
cmp -s "$work/first.exe" "$dir/n/KorrindaleFileWatcher.exe" || fail "signing without a time-stamp server changed the file"

# With the local time-stamp server: the signature carries its time stamp.
if tsa_start "$dir/cert"; then
  cp "$dir/n/KorrindaleFileWatcher.exe" "$work/stamped.exe"
  (unset KFW_SIGN_NO_TIMESTAMP; KFW_SIGN_TIMESTAMP_URL=$tsa_url bash "$root/scripts/sign.sh" "$work/stamped.exe") >"$work/sign.txt" 2>&1 ||
    fail "signing with the local time-stamp server: $(cat "$work/sign.txt")"
  stamped "$work/stamped.exe"
  [ -s "$dir/cert/tsa-requests" ] || fail "the time-stamp server was never asked"
  tsa_stop
else
  fail "the local time-stamp server did not start"
fi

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
FAKE_RECORD=$work/args PATH=$work/fake:$PATH KFW_SIGN_TIMESTAMP_URL=http://tsa.invalid/rfc3161 KFW_SIGN_NO_TIMESTAMP= \
  bash "$root/scripts/sign.sh" "$work/stand-in.exe" >"$work/sign.txt" 2>&1 || fail "stand-in: $(cat "$work/sign.txt")"
if grep -qF -- "$KFW_SIGN_PASSWORD" "$work/args"; then fail "the password is on osslsigncode's command line"; fi
[ "$(cat "$work/args.password" 2>/dev/null)" = "$KFW_SIGN_PASSWORD" ] || fail "osslsigncode did not get the password"
tr '\n' ' ' <"$work/args" | grep -qF -- "-h sha256" || fail "no SHA-256: $(cat "$work/args")"
tr '\n' ' ' <"$work/args" | grep -qF -- "-ts http://tsa.invalid/rfc3161" || fail "no RFC 3161 time stamp: $(cat "$work/args")"
FAKE_RECORD=$work/args PATH=$work/fake:$PATH bash "$root/scripts/sign.sh" "$work/stand-in.exe" >/dev/null 2>&1
if grep -qx -- '-ts' "$work/args"; then fail "a time stamp without KFW_SIGN_TIMESTAMP_URL (KFW_SIGN_NO_TIMESTAMP=1)"; fi

finish "signing"
