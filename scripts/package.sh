#!/usr/bin/env bash
# Builds the Windows Installer package that installs, upgrades and removes the service:
#   bash scripts/package.sh [--config FILE [--strict]] [--version X.Y.Z] [--out DIR] [--exe FILE]
# The release directory (build/package unless --out says otherwise) then holds exactly
#   KorrindaleFileWatcher-<version>-x64.msi  the package
#   KorrindaleFileWatcher.exe                the executable it installs
#   SHA256SUMS                               the SHA-256 of both (sha256sum -c SHA256SUMS)
#
#   --config FILE    bake FILE into the package as config.json (a site's package); it is
#                    read first as the service reads it, and a file the service could not
#                    read is refused with the reader's error; one warning line each
#                    for an empty key, no folders and a folder that is not an absolute
#                    Windows path (the package is still built)
#   --strict         those warnings are errors: no package is built
#   --version X.Y.Z  the version the package must have (X and Y at most 255, Z at most
#                    65535, no leading zeros), refused unless it is the executable's:
#                    CMake's project version, or that of --exe FILE; the package always
#                    has its executable's version
#   --out DIR        the release directory
#   --exe FILE       package FILE in place of the release build, which is then not built
#                    (the tests package the local-peer build that way; never ship one)
#
# With KFW_SIGN_PFX set (scripts/sign.sh tells the variables) the executable is signed
# and time-stamped before it goes into the package, and then the package; without a
# time-stamp server (KFW_SIGN_TIMESTAMP_URL) the script refuses before it builds
# anything, unless KFW_SIGN_NO_TIMESTAMP=1. Without KFW_SIGN_PFX both stay unsigned and
# the script says so in one line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
here=$PWD

usage() { sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; }
die() {
  echo "package: $*" >&2
  exit 1
}
absolute() { case $1 in /*) printf '%s' "$1" ;; *) printf '%s' "$here/$1" ;; esac; }

config='' version='' exe='' strict=''
out=$root/build/package
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help)
      usage
      exit 0
      ;;
    --strict)
      strict=1
      shift
      ;;
    --config | --version | --out | --exe)
      [ $# -ge 2 ] || die "$1 needs a value"
      case $1 in
        --config) config=$(absolute "$2") ;;
        --version) version=$2 ;;
        --out) out=$(absolute "$2") ;;
        --exe) exe=$(absolute "$2") ;;
      esac
      shift 2
      ;;
    *)
      echo "package: unknown argument '$1'" >&2
      usage >&2
      exit 2
      ;;
  esac
done

# Windows Installer's ProductVersion: major and minor at most 255, build at most 65535,
# written without leading zeros (so that each version has one name).
valid_version() {
  [[ $1 =~ ^(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,4})$ ]] &&
    [ "${BASH_REMATCH[1]}" -le 255 ] && [ "${BASH_REMATCH[2]}" -le 255 ] &&
    [ "${BASH_REMATCH[3]}" -le 65535 ]
}
if [ -n "$version" ] && ! valid_version "$version"; then
  die "version '$version' is not X.Y.Z with X and Y at most 255, Z at most 65535 and no leading zeros"
fi
[ -z "$strict" ] || [ -n "$config" ] || die "--strict needs --config FILE"

cd "$root"
bash scripts/setup.sh

signing=
if [ -n "${KFW_SIGN_PFX:-}" ]; then
  signing=1
  # sign.sh runs in the work folder below.
  KFW_SIGN_PFX=$(absolute "$KFW_SIGN_PFX")
  export KFW_SIGN_PFX
  # Before anything is built: a signing that cannot succeed fails now.
  bash scripts/sign.sh --check || exit 1
fi

if [ -z "$exe" ]; then
  # The executable carries CMake's project version: another one is set there, in git.
  tree=$(sed -n 's/^project(KorrindaleFileWatcher VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
  [ -n "$tree" ] || die "CMakeLists.txt names no project version"
  if [ -n "$version" ] && [ "$version" != "$tree" ]; then
    die "--version $version is not the tree's version $tree: set it in project(KorrindaleFileWatcher VERSION $version ...) in CMakeLists.txt, then run this script again"
  fi
  version=$tree
  [ -f build/windows/build.ninja ] || cmake --preset windows >/dev/null
  cmake --build --preset windows --target KorrindaleFileWatcher
  exe=$root/build/windows/bin/KorrindaleFileWatcher.exe
fi
[ -f "$exe" ] || die "$exe: no such file"

# The package's version is its executable's: X.Y.Z.0 in its version block.
if ! exe_version=$(python3 packaging/pe_info.py version "$exe" 2>&1); then
  die "cannot read the version of $exe: $exe_version"
fi
exe_xyz=${exe_version%.0}
if [ "$exe_xyz.0" != "$exe_version" ] || ! valid_version "$exe_xyz"; then
  die "$exe has version $exe_version, which no package can have (X.Y.Z.0 with X and Y at most 255, Z at most 65535)"
fi
if [ -n "$version" ] && [ "$version" != "$exe_xyz" ]; then
  die "--version $version is not the version $exe_version of $exe"
fi
version=$exe_xyz
# The package asks Windows Installer to verify the executable's PE checksum, which the
# linker sets and osslsigncode keeps.
checksum() { why=$(python3 packaging/pe_info.py checksum "$1" 2>&1) || die "$why"; }
checksum "$exe"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=KorrindaleFileWatcher-$version-x64.msi

if [ -n "$config" ]; then
  # The product's own reader, built for this machine, reads the very copy that goes into
  # the package (the original when it cannot even be copied, for the reader's error).
  [ -f build/native/build.ninja ] || cmake --preset native >/dev/null
  if ! log=$(cmake --build --preset native --target config_check 2>&1); then
    printf '%s\n' "$log" >&2
    die "building the config.json check failed"
  fi
  checked=$config
  if cp "$config" "$work/config.json" 2>/dev/null; then checked=$work/config.json; fi
  if ! why=$(build/native/config_check "$checked" 2>&1 >"$work/warnings"); then
    die "refused $config: the service could not read it: $why"
  fi
  # Taken by the service, but it would do nothing useful with it.
  kind=warning
  [ -z "$strict" ] || kind=error
  while IFS= read -r warning; do
    echo "package: $kind: $config: $warning" >&2
  done <"$work/warnings"
  if [ -n "$strict" ] && [ -s "$work/warnings" ]; then
    die "refused $config (--strict)"
  fi
fi
cp "$exe" "$work/KorrindaleFileWatcher.exe"
sign() { (cd "$work" && bash "$root/scripts/sign.sh" "$1"); }
[ -z "$signing" ] || sign KorrindaleFileWatcher.exe
checksum "$work/KorrindaleFileWatcher.exe"
# wixl takes the files' paths relative to the folder it runs in (an absolute one fails).
defines=(-D "Version=$version" -D "Exe=KorrindaleFileWatcher.exe")
[ -z "$config" ] || defines+=(-D "Config=config.json")
(cd "$work" && wixl -a x64 "${defines[@]}" -o "$name" "$root/packaging/KorrindaleFileWatcher.wxs")
bash packaging/fixes.sh "$work/$name" "$work/KorrindaleFileWatcher.exe"
[ -z "$signing" ] || sign "$name"

mkdir -p "$out"
rm -f "$out"/KorrindaleFileWatcher-*-x64.msi "$out/KorrindaleFileWatcher.exe" "$out/SHA256SUMS"
mv "$work/KorrindaleFileWatcher.exe" "$work/$name" "$out/"
(cd "$out" && sha256sum KorrindaleFileWatcher.exe "$name" >SHA256SUMS)

echo "package: $out/$name (version $version, config.json: ${config:-none})"
if [ -z "$signing" ]; then
  echo "package: NOT SIGNED: KFW_SIGN_PFX is not set, so neither the executable nor the package is signed (scripts/sign.sh)"
fi
