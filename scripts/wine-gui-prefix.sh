#!/bin/sh
# Prepares a Wine prefix for showing the panel on an X display without a window manager
# (Xvfb), and sets the DPI its next processes start with.
#
#   scripts/wine-gui-prefix.sh PREFIX [DPI]
#
# - "Managed" = N: Wine draws the title bars itself and hides windows at once (with a
#   managed window and no window manager, every hide or close waits 2 s for one).
# - A font link from Wine's interface fonts to Symbola (package fonts-symbola), which
#   has the symbols of the button captions that Wine's own fonts lack.
# - LogPixels = DPI (default 96): read by every Wine process at its start.
# - A device for each drive (the null device), so that asking for a drive's volume
#   label does not look through every mount of the machine (see below).
#
# The prefix is created when missing. WINE64 and WINESERVER64 name Wine's binaries
# (default: Debian's, in /usr/lib/wine). Runs while a server for the prefix runs too.
set -eu
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 PREFIX [DPI]" >&2
  exit 2
fi
export WINEPREFIX="$1"
dpi="${2:-96}"
case "$dpi" in '' | *[!0-9]*)
  echo "$0: DPI must be a number: $dpi" >&2
  exit 2
  ;;
esac
export WINEDEBUG=-all
wine64="${WINE64:-/usr/lib/wine/wine64}"
wineserver="${WINESERVER64:-/usr/lib/wine/wineserver64}"

symbola=/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf
if [ ! -f "$symbola" ]; then
  echo "$0: $symbola is missing (package fonts-symbola; scripts/setup.sh installs it)" >&2
  exit 1
fi

# Wine's background processes inherit standard output: keep them off a caller's pipe.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  "$wine64" wineboot -i </dev/null >/dev/null 2>&1 || true
  "$wineserver" -w </dev/null >/dev/null 2>&1 || true
fi

reg() { "$wine64" reg add "$@" /f </dev/null >/dev/null 2>&1; }
reg 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N
# Without Windows' fonts, Wine draws its interface fonts (Tahoma and the like) with
# DejaVu Sans: Symbola becomes its fallback for the symbols DejaVu Sans lacks.
reg 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
  /v 'DejaVu Sans' /t REG_MULTI_SZ /d 'Symbola_hint.ttf,Symbola'
reg 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi"

# A drive's volume label and serial number come from its device. For a drive without
# a device of its own, Wine looks for one through every mount of the machine and asks
# each mount point for its status; a file system that answers slowly (a share that is
# down, a FUSE mount) then holds every such call for as long as it takes, among them
# the folder browser's first listing of the drives. The null device has no label to
# read, and such calls stay inside the prefix.
for drive in "$WINEPREFIX"/dosdevices/?:; do
  [ -L "$drive:" ] || [ -e "$drive:" ] || ln -s /dev/null "$drive:"
done
