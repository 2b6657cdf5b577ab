#!/usr/bin/env bash
# scripts/package.sh on its own, without Windows:
#   package_script_test.sh DIR EXE PROJECT_VERSION
# DIR is the package tests' folder (packages.sh); EXE the executable to package.
# - a config.json that the service could not read is refused with the reader's error,
#   and nothing is made;
# - without a certificate the package is built unsigned, with one line saying so; its
#   version is CMake's project version; the release directory holds exactly the
#   package, the executable and SHA256SUMS, which checks out; no config.json inside;
# - a version Windows Installer cannot hold is refused, and so is one that is not the
#   executable's (the tree's, when the script builds it), with how to set it;
# - an executable whose PE checksum is wrong is refused (the package has it verified);
# - a config.json that the service takes but that cannot work (no key, no folder, a
#   folder that is not an absolute Windows path) gives one warning line each and the
#   package; with --strict an error line each and no package;
# - with a certificate both are signed (also when its path and --out are relative); a
#   certificate that cannot be used, or no time-stamp server, fails the build before
#   anything is made: nothing unsigned or unstamped slips out.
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

for bad in 1.2 1.2.3.4 256.0.0 1.256.0 1.0.65536 1.0.x 01.0.0 1.00.0 1.0.01 -1.0.0 "1.0.0 "; do
  if (unset KFW_SIGN_PFX; package --version "$bad" --out "$work/bad"); then fail "version '$bad' accepted"; fi
  grep -qF "version '$bad' is not X.Y.Z" "$work/out.txt" || fail "version '$bad': $(cat "$work/out.txt")"
done
[ ! -e "$work/bad" ] || fail "a refused version left $work/bad"
# The package's version is always its executable's.
if ! (unset KFW_SIGN_PFX; package --version "$project_version" --out "$work/same"); then
  fail "--version $project_version of an executable of that version: $(cat "$work/out.txt")"
fi
for other in 255.255.65535 0.0.0; do
  if (unset KFW_SIGN_PFX; package --version "$other" --out "$work/other"); then fail "--version $other accepted"; fi
  grep -qF "package: --version $other is not the version $project_version.0 of $exe" "$work/out.txt" ||
    fail "--version $other: $(cat "$work/out.txt")"
  # Without --exe the script builds the tree's executable: it refuses before building.
  if (unset KFW_SIGN_PFX; bash "$root/scripts/package.sh" --version "$other" --out "$work/other" >"$work/out.txt" 2>&1); then
    fail "--version $other of the tree accepted"
  fi
  grep -qF "package: --version $other is not the tree's version $project_version: set it in project(KorrindaleFileWatcher VERSION $other ...) in CMakeLists.txt" "$work/out.txt" ||
    fail "--version $other of the tree: $(cat "$work/out.txt")"
done
[ ! -e "$work/other" ] || fail "a refused version left $work/other"

# One byte of the executable changed: its PE checksum is no longer its own.
cp "$exe" "$work/changed.exe"
printf '\001' | dd of="$work/changed.exe" bs=1 seek=1024 conv=notrunc status=none
if (unset KFW_SIGN_PFX; bash "$root/scripts/package.sh" --exe "$work/changed.exe" --out "$work/changed" >"$work/out.txt" 2>&1); then
  fail "an executable with a wrong PE checksum was packaged"
fi
grep -q "changed.exe: PE checksum 0x[0-9a-f]*, not its own" "$work/out.txt" || fail "wrong checksum: $(cat "$work/out.txt")"
[ ! -e "$work/changed" ] || fail "a wrong checksum left $work/changed"

# What the service takes but cannot work with: each case's file, then the warnings,
# one a line, in order ("-" for none).
while IFS='|' read -r case json warnings; do
  printf '%s' "$json" >"$work/$case.json"
  want=()
  if [ "$warnings" != - ]; then IFS=';' read -r -a want <<<"$warnings"; fi
  for mode in warning error; do
    rm -rf "$work/site"
    args=(--config "$work/$case.json" --out "$work/site")
    [ $mode = warning ] || args+=(--strict)
    (unset KFW_SIGN_PFX; package "${args[@]}")
    built=$?
    got=$(grep "^package: $mode: " "$work/out.txt")
    expected=$(for w in "${want[@]}"; do printf 'package: %s: %s: %s\n' "$mode" "$work/$case.json" "$w"; done)
    [ "$got" = "$expected" ] || fail "$case ($mode): lines
$got
not
$expected"
    if [ $mode = warning ] || [ ${#want[@]} -eq 0 ]; then
      [ $built -eq 0 ] && [ -f "$work/site/KorrindaleFileWatcher-$project_version-x64.msi" ] ||
        fail "$case ($mode): no package: $(cat "$work/out.txt")"
    else
      [ $built -ne 0 ] || fail "$case (--strict): accepted"
      grep -qxF "package: refused $work/$case.json (--strict)" "$work/out.txt" || fail "$case (--strict): $(cat "$work/out.txt")"
      [ ! -e "$work/site" ] || fail "$case (--strict): the release directory was made"
    fi
  done
done <<'CASES'
usable|{"api_key": "k", "watch_folders": ["C:\\in", "d:/in", "\\\\server\\share", "//server/share/in"]}|-
empty|{}|the api_key is empty: the service sends nothing until one is set;watch_folders names no folder: the service watches nothing until one is set
no-folders|{"api_key": "k", "watch_folders": []}|watch_folders names no folder: the service watches nothing until one is set
empty-key|{"api_key": "", "watch_folders": ["C:\\in"]}|the api_key is empty: the service sends nothing until one is set
paths|{"api_key": "k", "watch_folders": ["/home/lab/data", "C:\\ok", "data", "C:rel", "\\x", "\\\\server", "\\\\server\\"]}|the folder "/home/lab/data" is not an absolute Windows path (C:\... or \\server\share\...);the folder "data" is not an absolute Windows path (C:\... or \\server\share\...);the folder "C:rel" is not an absolute Windows path (C:\... or \\server\share\...);the folder "\\x" is not an absolute Windows path (C:\... or \\server\share\...);the folder "\\\\server" is not an absolute Windows path (C:\... or \\server\share\...);the folder "\\\\server\\" is not an absolute Windows path (C:\... or \\server\share\...)
CASES

# Relative paths count from where the script was started.
if ! (cd "$dir" && KFW_SIGN_PFX=cert/codesign.pfx KFW_SIGN_PASSWORD=$(cat cert/password) KFW_SIGN_NO_TIMESTAMP=1 \
  bash "$root/scripts/package.sh" --exe "$exe" --out script-test/signed >"$work/out.txt" 2>&1); then
  fail "relative paths: $(cat "$work/out.txt")"
fi
for f in KorrindaleFileWatcher.exe "$name"; do
  osslsigncode verify -CAfile "$dir/cert/ca.pem" -in "$work/signed/$f" >/dev/null 2>&1 ||
    fail "relative paths: $f is not signed"
done

rm -rf "$work/wrong"
if KFW_SIGN_PFX=$dir/cert/codesign.pfx KFW_SIGN_PASSWORD=wrong KFW_SIGN_NO_TIMESTAMP=1 package --out "$work/wrong"; then
  fail "a wrong certificate password gave a package"
fi
[ ! -e "$work/wrong" ] || fail "a wrong certificate password left $(ls "$work/wrong")"

# A certificate but no time-stamp server: refused before anything is built.
if (unset KFW_SIGN_TIMESTAMP_URL KFW_SIGN_NO_TIMESTAMP
  KFW_SIGN_PFX=$dir/cert/codesign.pfx KFW_SIGN_PASSWORD=$(cat "$dir/cert/password") package --out "$work/unstamped"); then
  fail "a package was signed without a time stamp"
fi
grep -q '^sign: KFW_SIGN_TIMESTAMP_URL is not set: a signature without a time stamp stops verifying when the certificate expires' "$work/out.txt" ||
  fail "no time-stamp server: $(cat "$work/out.txt")"
[ "$(wc -l <"$work/out.txt")" -eq 1 ] || fail "no time-stamp server: more than one line: $(cat "$work/out.txt")"
[ ! -e "$work/unstamped" ] || fail "no time-stamp server: the release directory was made"

finish "package script"
