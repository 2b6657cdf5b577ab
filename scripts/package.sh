#!/usr/bin/env bash
# Builds the Windows Installer package that installs, upgrades and removes the service:
#   bash scripts/package.sh [--config FILE] [--version X.Y.Z] [--out DIR] [--exe FILE]
# The release directory (build/package unless --out says otherwise) then holds exactly
#   KorrindaleFileWatcher-<version>-x64.msi  the package
#   KorrindaleFileWatcher.exe                the executable it installs
#   SHA256SUMS                               the SHA-256 of both (sha256sum -c SHA256SUMS)
#
#   --config FILE    bake FILE into the package as config.json (a site's package); it is
#                    read first as the service reads it, and a file the service could not
#                    read is refused with the reader's error
#   --version X.Y.Z  the package's version in place of CMake's project version
#   --out DIR        the release directory
#   --exe FILE       package FILE in place of the release build, which is then not built
#                    (the tests package the local-peer build that way; never ship one)
#
# With KFW_SIGN_PFX set (scripts/sign.sh tells the variables) the executable is signed
# before it goes into the package, and then the package; without it both stay unsigned
# and the script says so in one line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
here=$PWD

usage() { sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; }
die() {
  echo "package: $*" >&2
  exit 1
}
absolute() { case $1 in /*) printf '%s' "$1" ;; *) printf '%s' "$here/$1" ;; esac; }

config='' version='' exe=''
out=$root/build/package
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help)
      usage
      exit 0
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

cd "$root"
bash scripts/setup.sh

if [ -z "$exe" ]; then
  [ -f build/windows/build.ninja ] || cmake --preset windows >/dev/null
  cmake --build --preset windows --target KorrindaleFileWatcher
  exe=$root/build/windows/bin/KorrindaleFileWatcher.exe
fi
[ -f "$exe" ] || die "$exe: no such file"

# The one version of the build: CMake's project version, as the Windows build tree has it.
if [ -z "$version" ]; then
  [ -f build/windows/CMakeCache.txt ] || cmake --preset windows >/dev/null
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows/CMakeCache.txt)
fi
# Windows Installer compares major.minor.build, with at most 255.255.65535.
if ! [[ $version =~ ^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,5})$ ]] ||
  [ "${BASH_REMATCH[1]}" -gt 255 ] || [ "${BASH_REMATCH[2]}" -gt 255 ] ||
  [ "${BASH_REMATCH[3]}" -gt 65535 ]; then
  die "version '$version' is not X.Y.Z with X and Y at most 255 and Z at most 65535"
fi


signing=
if [ -n "${KFW_SIGN_PFX:-}" ]; then
  signing=1
  # sign.sh runs in the work folder below.
  KFW_SIGN_PFX=$(absolute "$KFW_SIGN_PFX")
  export KFW_SIGN_PFX
fi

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
  if ! why=$(build/native/config_check "$checked" 2>&1); then
    die "refused $config: the service could not read it: $why"
  fi
fi
cp "$exe" "$work/KorrindaleFileWatcher.exe"
sign() { (cd "$work" && bash "$root/scripts/sign.sh" "$1"); }
[ -z "$signing" ] || sign KorrindaleFileWatcher.exe
# wixl takes the files' paths relative to the folder it runs in (an absolute one fails).
defines=(-D "Version=$version" -D "Exe=KorrindaleFileWatcher.exe")
[ -z "$config" ] || defines+=(-D "Config=config.json")
(cd "$work" && wixl -a x64 "${defines[@]}" -o "$name" "$root/packaging/KorrindaleFileWatcher.wxs")
bash packaging/fixes.sh "$work/$name"
[ -z "$signing" ] || sign "$name"

mkdir -p "$out"
rm -f "$out"/KorrindaleFileWatcher-*-x64.msi "$out/KorrindaleFileWatcher.exe" "$out/SHA256SUMS"
mv "$work/KorrindaleFileWatcher.exe" "$work/$name" "$out/"
(cd "$out" && sha256sum KorrindaleFileWatcher.exe "$name" >SHA256SUMS)

echo "package: $out/$name (version $version, config.json: ${config:-none})"
if [ -z "$signing" ]; then
  echo "package: NOT SIGNED: KFW_SIGN_PFX is not set, so neither the executable nor the package is signed (scripts/sign.sh)"
fi
