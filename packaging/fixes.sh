#!/usr/bin/env bash
# Sets in a package built by wixl from KorrindaleFileWatcher.wxs what wixl 0.101 cannot
# express or drops without an error, then checks that every change is in the tables
# (an UPDATE that matches no row succeeds silently):
#   bash packaging/fixes.sh PACKAGE.msi EXE
# EXE is the executable inside the package (its version goes into the File row).
# - config.json's component NeverOverwrite + Permanent (wixl ignores both attributes):
#   an installed config.json survives repairs, upgrades and removals;
# - EventMessageFile as REG_EXPAND_SZ (wixl writes Type="expandable" without the "#%"
#   prefix that marks it, so it would be installed as REG_SZ);
# - the event-log source key removed as a whole by a removal (WiX's RegistryKey/@Action
#   is ignored);
# - the version range of earlier versions to replace includes this version, so that a
#   rebuilt package of the same version replaces the installed one (IncludeMaximum is
#   ignored);
# - the executable's File row carries its version (X.Y.Z.0, the package's X.Y.Z) and
#   language 0 (neutral), so that Windows Installer treats it as a versioned file, and
#   asks for its PE checksum to be verified; a versioned file has no MsiFileHash row;
# - the service is vital: ErrorControl holds msidbServiceInstallErrorControlVital on top
#   of SERVICE_ERROR_IGNORE, so a service that cannot be created fails the install,
#   while the SCM is still given "errors ignored";
# - INSTALLDIR's rights, set by CreateFolders wherever it points: a protected DACL with
#   full control for SYSTEM and Administrators and read and execute for Users (wixl has
#   no MsiLockPermissionsEx table).
set -euo pipefail
msi=$1 exe=$2
root=$(cd "$(dirname "$0")/.." && pwd)

q() { msibuild "$msi" -q "$1" || { echo "fixes: query failed: $1" >&2; exit 1; }; }
property() { msiinfo export "$msi" Property | tr -d '\r' | awk -F'\t' -v p="$1" '$1 == p { print $2 }'; }
# Fails unless TABLE has a row whose tab-separated fields match the extended regular expression.
expect_row() {
  if ! msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4 | grep -Eq "$2"; then
    echo "fixes: no row /$2/ in table $1 of $msi" >&2
    exit 1
  fi
}

# Component attributes: 64-bit (256) + Permanent (16) + NeverOverwrite (128).
readonly config_attributes=400
# Upgrade attributes: minimum inclusive (256) + maximum inclusive (512).
readonly older_attributes=768
# File attributes: vital (512) + checksum (1024).
readonly exe_file_attributes=1536
readonly exe_file_language=0
# ServiceInstall error control: vital (0x8000) + SERVICE_ERROR_IGNORE (0).
readonly service_error_control=32768
# SYSTEM and Administrators full control, Users read and execute, inherited by what the
# folder holds; protected: nothing of the parent folder's rules applies.
readonly install_dir_sddl='D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)'
readonly event_log_key='SYSTEM\CurrentControlSet\Services\EventLog\Application\KorrindaleFileWatcher'
T=$'\t'

upgrade_code=$(property UpgradeCode)
version=$(property ProductVersion)
if [ -z "$upgrade_code" ] || [ -z "$version" ]; then
  echo "fixes: $msi has no UpgradeCode or ProductVersion" >&2
  exit 1
fi
exe_version=$(python3 "$root/packaging/pe_info.py" version "$exe") || exit 1
if [ "$exe_version" != "$version.0" ]; then
  echo "fixes: $exe has version $exe_version, the package $version" >&2
  exit 1
fi
has_config=
if msiinfo export "$msi" Component | tr -d '\r' | grep -q "^Config$T"; then has_config=1; fi

if [ -n "$has_config" ]; then
  q "UPDATE Component SET Attributes = $config_attributes WHERE Component = 'Config'"
fi
q "UPDATE Registry SET Value = '#%%SystemRoot%\\System32\\EventCreate.exe' WHERE Name = 'EventMessageFile'"
q "INSERT INTO Registry (Registry, Root, \`Key\`, Name, Component_) VALUES ('EventLogSourceKey', 2, '$event_log_key', '-', 'EventLogSource')"
# Attributes belong to the Upgrade table's key, so the row is replaced rather than updated.
q "DELETE FROM Upgrade WHERE ActionProperty = 'KFW_OLDER_FOUND'"
q "INSERT INTO Upgrade (UpgradeCode, VersionMin, VersionMax, Attributes, ActionProperty) VALUES ('$upgrade_code', '0.0.0', '$version', $older_attributes, 'KFW_OLDER_FOUND')"
q "UPDATE File SET Version = '$exe_version', Language = '$exe_file_language', Attributes = $exe_file_attributes WHERE File = 'Executable'"
q "DELETE FROM MsiFileHash WHERE File_ = 'Executable'"
q "UPDATE ServiceInstall SET ErrorControl = $service_error_control WHERE ServiceInstall = 'Service'"
q "CREATE TABLE \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\` CHAR(72) NOT NULL, \`LockObject\` CHAR(72) NOT NULL, \`Table\` CHAR(32) NOT NULL, \`SDDL\` LONGCHAR NOT NULL, \`Condition\` CHAR(255) PRIMARY KEY \`MsiLockPermissionsEx\`)"
q "INSERT INTO MsiLockPermissionsEx (MsiLockPermissionsEx, LockObject, \`Table\`, SDDL) VALUES ('InstallFolder', 'INSTALLDIR', 'CreateFolder', '$install_dir_sddl')"

if [ -n "$has_config" ]; then
  expect_row Component "^Config${T}[^${T}]*${T}INSTALLDIR${T}${config_attributes}${T}"
fi
expect_row Registry "${T}EventMessageFile$T#%%SystemRoot%\\\\System32\\\\EventCreate\.exe${T}EventLogSource$"
expect_row Registry "^EventLogSourceKey${T}2$T.*${T}-$T${T}EventLogSource$"
expect_row Upgrade "^\\$upgrade_code${T}0\.0\.0$T${version//./\\.}$T$T$older_attributes$T${T}KFW_OLDER_FOUND$"
expect_row Upgrade "^\\$upgrade_code$T${version//./\\.}$T$T${T}2$T${T}KFW_NEWER_FOUND$"
expect_row File "^Executable${T}Executable${T}KorrindaleFileWatcher\.exe${T}[0-9]+${T}${exe_version//./\\.}$T$exe_file_language$T$exe_file_attributes$T"
if msiinfo export "$msi" MsiFileHash | tr -d '\r' | tail -n +4 | grep -q "^Executable$T"; then
  echo "fixes: the executable still has an MsiFileHash row in $msi" >&2
  exit 1
fi
expect_row ServiceInstall "^Service${T}KorrindaleFileWatcher${T}[^${T}]*${T}16${T}2$T$service_error_control$T"
expect_row CreateFolder "^INSTALLDIR${T}Executable$"
expect_row MsiLockPermissionsEx "^InstallFolder${T}INSTALLDIR${T}CreateFolder$T${install_dir_sddl//[()]/.}$T$"

# Not fixes, but checks of wixl's numbering, which places actions given After= others
# wrongly (hence the explicit numbers in the source): the refusals come before the launch
# condition in both sequences, and an earlier version is removed before anything of this
# one is installed, inside the transaction (right after InstallInitialize), and "Apps"
# learns the install location once the folders are costed.
for sequence in InstallUISequence InstallExecuteSequence; do
  expect_row $sequence "^RefuseDowngrade$T.*${T}51$"
  expect_row $sequence "^RefuseOverHandInstalledService$T.*${T}52$"
  expect_row $sequence "^LaunchConditions$T${T}100$"
done
expect_row InstallExecuteSequence "^InstallValidate$T${T}1400$"
expect_row InstallExecuteSequence "^InstallInitialize$T${T}1500$"
expect_row InstallExecuteSequence "^RemoveExistingProducts$T${T}1501$"
expect_row InstallExecuteSequence "^ProcessComponents$T${T}1600$"
expect_row InstallExecuteSequence "^CostFinalize$T${T}1000$"
expect_row InstallExecuteSequence "^SetInstallLocation$T${T}1001$"
expect_row CustomAction "^SetInstallLocation${T}51${T}ARPINSTALLLOCATION$T\\[INSTALLDIR\\]$T$"
