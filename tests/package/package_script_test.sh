#!/usr/bin/env bash
# scripts/package.sh on its own, without Windows:
#   package_script_test.sh DIR EXE PROJECT_VERSION
# DIR is the package tests' folder (packages.sh); EXE the executable to package.
# - a config.json that the service could not read is refused with the reader's error,
#   and nothing is made;
# - without a certificate the package is built unsigned, with one line saying so; its
#   version is CMake's project version; the release directory holds exactly the
#   package, the executable and SHA256SUMS, which checks out; no config.json inside;
# - a version Windows Installer cannot hold is refused;
# - with a certificate both are signed (also when its path and --out are relative); a
#   certificate that cannot be used fails the build: nothing unsigned slips out.
set -uo pipefail
dir=$(realpath "$1") exe=$(realpath "$2") project_version=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$(dirname "$0")/checks.sh"
begin "$dir/script-test"
package() { bash "$root/scripts/package.sh" --exe "$exe" "$@" >"$work/out.txt" 2>&1; }

# The reader's errors, as the service's log would quote them.
printf '{"api_key": "k", "watch_folders": [' >"$work/cut.json"
printf '{"api_key": 5}' >"$work/number.json"
printf '{"api_key": "k", "watch_folders": ["a"]} x' >"$work/trailing.json"
printf '\357\273\277{"api_key": "k"}' >"$work/bom.json"
while IFS='|' read -r file want; do
  rm -rf "$work/refused"
  if (unset KFW_SIGN_PFX; package --config "$work/$file" --out "$work/refused"); then
    fail "$file: accepted"
  fi
  line="package: refused $work/$file: the service could not read it: $want"
  grep -qF -- "$line" "$work/out.txt" || fail "$file: no line '$line' in: $(cat "$work/out.txt")"
  [ ! -e "$work/refused" ] || fail "$file: the release directory was made"
done <<'CASES'
cut.json|parse: syntax error at line 1, column 36 (byte 35): unexpected end of input
number.json|parse: cannot unmarshal number into field api_key of type string
trailing.json|parse: syntax error at line 1, column 42 (byte 41): invalid literal; expected end of input
bom.json|parse: syntax error at line 1, column 1 (byte 0): unexpected byte-order mark
missing.json|read: open
CASES

rel=$work/release
if ! (unset KFW_SIGN_PFX; package --out "$rel"); then
  fail "unsigned package: $(cat "$work/out.txt")"
fi
n=$(grep -c 'NOT SIGNED' "$work/out.txt")
[ "$n" -eq 1 ] || fail "unsigned package: $n lines say it is not signed: $(cat "$work/out.txt")"
name=KorrindaleFileWatcher-$project_version-x64.msi
files=$(cd "$rel" 2>/dev/null && ls | tr '\n' ' ')
[ "$files" = "$name KorrindaleFileWatcher.exe SHA256SUMS " ] || fail "release directory holds: $files"
(cd "$rel" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not check out"
cmp -s "$exe" "$rel/KorrindaleFileWatcher.exe" || fail "the released executable is not the one given"
version=$(msiinfo export "$rel/$name" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductVersion" { print $2 }')
[ "$version" = "$project_version" ] || fail "ProductVersion $version, not $project_version"
files=$(msiinfo export "$rel/$name" File | tr -d '\r' | tail -n +4 | cut -f3 | tr '\n' ' ')
[ "$files" = "KorrindaleFileWatcher.exe " ] || fail "a package without --config holds: $files"
if osslsigncode extract-signature -in "$rel/$name" -out "$work/sig" >/dev/null 2>&1; then
  fail "the unsigned package has a signature"
fi

for bad in 1.2 1.2.3.4 256.0.0 1.256.0 1.0.65536 1.0.x; do
  if (unset KFW_SIGN_PFX; package --version "$bad" --out "$work/bad"); then fail "version $bad accepted"; fi
  grep -q "version '$bad' is not X.Y.Z" "$work/out.txt" || fail "version $bad: $(cat "$work/out.txt")"
done

# Relative paths count from where the script was started.
if ! (cd "$dir" && KFW_SIGN_PFX=cert/codesign.pfx KFW_SIGN_PASSWORD=$(cat cert/password) \
  bash "$root/scripts/package.sh" --exe "$exe" --out script-test/signed >"$work/out.txt" 2>&1); then
  fail "relative paths: $(cat "$work/out.txt")"
fi
for f in KorrindaleFileWatcher.exe "$name"; do
  osslsigncode verify -CAfile "$dir/cert/ca.pem" -in "$work/signed/$f" >/dev/null 2>&1 ||
    fail "relative paths: $f is not signed"
done

rm -rf "$work/wrong"
if KFW_SIGN_PFX=$dir/cert/codesign.pfx KFW_SIGN_PASSWORD=wrong package --out "$work/wrong"; then
  fail "a wrong certificate password gave a package"
fi
[ ! -e "$work/wrong" ] || fail "a wrong certificate password left $(ls "$work/wrong")"

finish "package script"
