#!/usr/bin/env bash
# The package's tables, read back with msiinfo from both packages that packages.sh built
# (no Windows needed): what Windows Installer does with them is what Wine's msiexec
# cannot show (rollback of the old version's removal, the folder's rights, file
# versioning), so each rule is checked here.
#   tables_test.sh DIR
# - the old version is removed inside the transaction: RemoveExistingProducts is the
#   first action after InstallInitialize;
# - the executable is a versioned file: its File row carries the version of the
#   executable inside the package, which is the package's X.Y.Z.0, a language of 0 or
#   1033, and asks for its checksum to be verified (a valid one); it has no MsiFileHash
#   row;
# - the service is vital: ErrorControl 0x8000 on SERVICE_ERROR_IGNORE;
# - INSTALLDIR gets a protected DACL (SYSTEM and Administrators full control, Users read
#   and execute) through its CreateFolder row;
# - "Apps" gets the install location from a type-51 action after CostFinalize;
# - earlier versions and this very version are replaced (both ends of the range
#   inclusive), newer ones only detected.
set -uo pipefail
dir=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$(dirname "$0")/checks.sh"
begin "$dir/tables-test"

# cell MSI TABLE COLUMN VALUE WANTED: the WANTED column of the rows whose COLUMN is VALUE.
cell() {
  msiinfo export "$1" "$2" 2>/dev/null | tr -d '\r' |
    awk -F'\t' -v col="$3" -v val="$4" -v want="$5" '
      NR == 1 { for (i = 1; i <= NF; i++) at[$i] = i; next }
      NR <= 3 { next }
      $(at[col]) == val { print $(at[want]) }'
}
# The actions of a sequence table in their order, one "sequence action" a line.
ordered() { msiinfo export "$1" "$2" | tr -d '\r' | tail -n +4 | awk -F'\t' '{ print $3, $1 }' | sort -n; }

check_package() {
  local msi=$1 what
  what=$(basename "$msi")
  local version
  version=$(cell "$msi" Property Property ProductVersion Value)
  [ -n "$version" ] || { fail "$what: no ProductVersion"; return; }

  # The first action after InstallInitialize removes the old version.
  local after
  after=$(ordered "$msi" InstallExecuteSequence | awk '$2 == "InstallInitialize" { getline; print $2 }')
  [ "$after" = RemoveExistingProducts ] ||
    fail "$what: '$after' follows InstallInitialize, not RemoveExistingProducts: $(ordered "$msi" InstallExecuteSequence | tr '\n' ',')"

  # The executable inside the package, its version block and its File row.
  local files=$work/files-$version
  rm -rf "$files"
  mkdir -p "$files"
  (cd "$files" && msiextract "$msi" >/dev/null) || fail "$what: msiextract failed"
  local exe
  exe=$(find "$files" -name KorrindaleFileWatcher.exe | head -n 1)
  if [ -z "$exe" ]; then
    fail "$what: no KorrindaleFileWatcher.exe inside"
  else
    local exe_version
    exe_version=$(python3 "$root/packaging/pe_info.py" version "$exe" 2>&1)
    [ "$exe_version" = "$version.0" ] ||
      fail "$what: the executable inside has version $exe_version, the package $version"
    python3 "$root/packaging/pe_info.py" checksum "$exe" >"$work/checksum.txt" 2>&1 ||
      fail "$what: $(cat "$work/checksum.txt")"
  fi
  local file_version language attributes
  file_version=$(cell "$msi" File File Executable Version)
  language=$(cell "$msi" File File Executable Language)
  attributes=$(cell "$msi" File File Executable Attributes)
  [ "$file_version" = "$version.0" ] || fail "$what: the File row's Version is '$file_version', not $version.0"
  [ "$language" = 0 ] || [ "$language" = 1033 ] || fail "$what: the File row's Language is '$language'"
  # msidbFileAttributesChecksum
  [ $((${attributes:-0} & 1024)) -ne 0 ] || fail "$what: the File row's Attributes $attributes ask for no checksum"
  [ -z "$(cell "$msi" MsiFileHash File_ Executable File_)" ] || fail "$what: the executable has an MsiFileHash row"

  local error_control
  error_control=$(cell "$msi" ServiceInstall Name KorrindaleFileWatcher ErrorControl)
  [ "$error_control" = 32768 ] || fail "$what: ServiceInstall ErrorControl is '$error_control', not 32768"

  # The folder's rights: the row's entries, as a set, and nothing inherited.
  [ "$(cell "$msi" CreateFolder Directory_ INSTALLDIR Component_)" = Executable ] ||
    fail "$what: no CreateFolder row for INSTALLDIR"
  local table sddl
  table=$(cell "$msi" MsiLockPermissionsEx LockObject INSTALLDIR Table)
  sddl=$(cell "$msi" MsiLockPermissionsEx LockObject INSTALLDIR SDDL)
  [ "$table" = CreateFolder ] || fail "$what: INSTALLDIR's MsiLockPermissionsEx row is for table '$table'"
  case $sddl in
    D:P\(*) ;;
    *) fail "$what: INSTALLDIR's DACL '$sddl' is not protected" ;;
  esac
  local aces
  aces=$(printf '%s' "${sddl#D:P}" | tr -d '(' | tr ')' '\n' | sort | tr '\n' ' ')
  [ "$aces" = "A;OICI;FA;;;BA A;OICI;FA;;;SY A;OICI;FRFX;;;BU " ] ||
    fail "$what: INSTALLDIR's DACL holds: $aces"

  # ARPINSTALLLOCATION: a type-51 action (no flags) after CostFinalize, and before the
  # product is registered.
  local action type target
  action=$(cell "$msi" CustomAction Source ARPINSTALLLOCATION Action)
  type=$(cell "$msi" CustomAction Source ARPINSTALLLOCATION Type)
  target=$(cell "$msi" CustomAction Source ARPINSTALLLOCATION Target)
  [ -n "$action" ] && [ "$type" = 51 ] && [ "$target" = "[INSTALLDIR]" ] ||
    fail "$what: ARPINSTALLLOCATION is set by '$action', type '$type', to '$target'"
  if [ -n "$action" ]; then
    local at cost register
    at=$(cell "$msi" InstallExecuteSequence Action "$action" Sequence)
    cost=$(cell "$msi" InstallExecuteSequence Action CostFinalize Sequence)
    register=$(cell "$msi" InstallExecuteSequence Action RegisterProduct Sequence)
    [ -n "$at" ] && [ "$at" -gt "$cost" ] && [ "$at" -lt "$register" ] ||
      fail "$what: $action runs at '$at', not after CostFinalize ($cost) and before RegisterProduct ($register)"
  fi

  # Upgrade rows: 256 minimum inclusive, 512 maximum inclusive, 2 only detect.
  local older newer
  older=$(cell "$msi" Upgrade ActionProperty KFW_OLDER_FOUND Attributes)
  [ "$(cell "$msi" Upgrade ActionProperty KFW_OLDER_FOUND VersionMin)" = 0.0.0 ] &&
    [ "$(cell "$msi" Upgrade ActionProperty KFW_OLDER_FOUND VersionMax)" = "$version" ] ||
    fail "$what: the range of earlier versions does not end at $version"
  [ "$older" = 768 ] || fail "$what: the earlier versions' Upgrade attributes are '$older', not 768 (both ends inclusive, removed)"
  newer=$(cell "$msi" Upgrade ActionProperty KFW_NEWER_FOUND Attributes)
  [ "$(cell "$msi" Upgrade ActionProperty KFW_NEWER_FOUND VersionMin)" = "$version" ] && [ "$newer" = 2 ] ||
    fail "$what: newer versions are not only detected above $version (attributes '$newer')"
}

n=0
for msi in "$dir"/n/KorrindaleFileWatcher-*-x64.msi "$dir"/next/KorrindaleFileWatcher-*-x64.msi; do
  [ -f "$msi" ] || { fail "no package $msi"; continue; }
  check_package "$msi"
  n=$((n + 1))
done
[ "$n" -eq 2 ] || fail "$n packages read, not 2"

finish "package tables"
