#!/usr/bin/env bash
# Installs what building and testing need on a Debian 12 machine.
# Does nothing (no apt-get at all) when every package is already present.
set -euo pipefail

packages=(
  cmake ninja-build
  g++-mingw-w64-x86-64-posix mingw-w64-tools
  libz-mingw-w64-dev
  wine64
  xvfb xauth
  fonts-symbola imagemagick xdotool x11-xserver-utils
  googletest
  nlohmann-json3-dev
  clang-14 libclang-rt-14-dev
  python3 openssl unicode-data
  zlib1g-dev curl
  # the Windows Installer package (wixl, msibuild, msiinfo) and Authenticode signing;
  # Debian 12's own osslsigncode (2.5) signs and verifies executables and packages
  wixl msitools osslsigncode
  # the benchmark report's plot only
  gnuplot-nox
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
