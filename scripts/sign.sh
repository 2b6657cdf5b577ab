#!/usr/bin/env bash
# Signs Windows executables and Windows Installer packages in place with Authenticode
# (SHA-256), through osslsigncode:
#   KFW_SIGN_PFX=codesign.pfx KFW_SIGN_PASSWORD=... KFW_SIGN_TIMESTAMP_URL=... \
#     bash scripts/sign.sh FILE...
#   bash scripts/sign.sh --check    checks the variables below and signs nothing
#
#   KFW_SIGN_PFX            the PKCS#12 file with the code-signing certificate and its
#                           private key, best with the certificates of its chain (required)
#   KFW_SIGN_PASSWORD       the PKCS#12 file's password (none when unset); it reaches
#                           osslsigncode through a pipe, never on a command line
#   KFW_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server (required): a time-stamped
#                           signature stays valid after the certificate has expired,
#                           one without a time stamp stops verifying then
#   KFW_SIGN_NO_TIMESTAMP   1 signs without a time stamp (tests and trials only)
#
# A file that is signed already gets the new signature in place of the old one. A file
# that cannot be signed is left as it was and the script fails; a named file that does
# not exist fails it before anything is signed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

die() {
  echo "sign: $*" >&2
  exit 1
}
[ $# -gt 0 ] || die "usage: scripts/sign.sh FILE... | --check"
[ -n "${KFW_SIGN_PFX:-}" ] || die "KFW_SIGN_PFX is not set: it names the PKCS#12 file with the code-signing certificate"
[ -r "$KFW_SIGN_PFX" ] || die "KFW_SIGN_PFX: cannot read $KFW_SIGN_PFX"
timestamp=()
if [ -n "${KFW_SIGN_TIMESTAMP_URL:-}" ]; then
  timestamp=(-ts "$KFW_SIGN_TIMESTAMP_URL")
elif [ "${KFW_SIGN_NO_TIMESTAMP:-}" != 1 ]; then
  die "KFW_SIGN_TIMESTAMP_URL is not set: a signature without a time stamp stops verifying when the certificate expires; set it to your CA's RFC 3161 time-stamp server (KFW_SIGN_NO_TIMESTAMP=1 signs without one, for tests and trials)"
fi
[ "$*" != --check ] || exit 0
for file in "$@"; do
  [ -f "$file" ] || die "$file: no such file"
done
command -v osslsigncode >/dev/null || bash "$root/scripts/setup.sh"

for file in "$@"; do
  # osslsigncode writes a new file (and refuses to overwrite one); it replaces the
  # original only once signing has succeeded.
  signed=$(mktemp -u "$file.signing.XXXXXX")
  if ! out=$(osslsigncode sign -pkcs12 "$KFW_SIGN_PFX" -readpass <(printf '%s' "${KFW_SIGN_PASSWORD:-}") \
    -h sha256 -n "Korrindale File Watcher" "${timestamp[@]}" -in "$file" -out "$signed" 2>&1); then
    rm -f "$signed"
    printf '%s\n' "$out" >&2
    die "$file: signing failed"
  fi
  chmod --reference="$file" "$signed"
  mv -f "$signed" "$file"
  echo "sign: signed $file"
done
