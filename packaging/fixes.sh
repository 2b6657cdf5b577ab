#!/usr/bin/env bash
# Sets in a package built by wixl from KorrindaleFileWatcher.wxs what wixl 0.101 cannot
# express or drops without an error, then checks that every change is in the tables
# (an UPDATE that matches no row succeeds silently):
#   bash packaging/fixes.sh PACKAGE.msi
# - config.json's component NeverOverwrite + Permanent (wixl ignores both attributes):
#   an installed config.json survives repairs, upgrades and removals;
# - EventMessageFile as REG_EXPAND_SZ (wixl writes Type="expandable" without the "#%"
#   prefix that marks it, so it would be installed as REG_SZ);
# - the event-log source key removed as a whole by a removal (WiX's RegistryKey/@Action
#   is ignored);
# - the version range of earlier versions to replace includes this version, so that a
#   rebuilt package of the same version replaces the installed one (IncludeMaximum is
#   ignored).
set -euo pipefail
msi=$1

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
readonly event_log_key='SYSTEM\CurrentControlSet\Services\EventLog\Application\KorrindaleFileWatcher'
T=$'\t'

upgrade_code=$(property UpgradeCode)
version=$(property ProductVersion)
if [ -z "$upgrade_code" ] || [ -z "$version" ]; then
  echo "fixes: $msi has no UpgradeCode or ProductVersion" >&2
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

if [ -n "$has_config" ]; then
  expect_row Component "^Config${T}[^${T}]*${T}INSTALLDIR${T}${config_attributes}${T}"
fi
expect_row Registry "${T}EventMessageFile$T#%%SystemRoot%\\\\System32\\\\EventCreate\.exe${T}EventLogSource$"
expect_row Registry "^EventLogSourceKey${T}2$T.*${T}-$T${T}EventLogSource$"
expect_row Upgrade "^\\$upgrade_code${T}0\.0\.0$T${version//./\\.}$T$T$older_attributes$T${T}KFW_OLDER_FOUND$"
expect_row Upgrade "^\\$upgrade_code$T${version//./\\.}$T$T${T}2$T${T}KFW_NEWER_FOUND$"

# Not fixes, but checks of wixl's numbering, which places actions given After= others
# wrongly (hence the explicit numbers in the source): the refusals come before the launch
# condition in both sequences, and an earlier version is removed before anything of this
# one is installed (between InstallValidate and InstallInitialize, as Windows Installer
# documents for a major upgrade that removes the old product first).
for sequence in InstallUISequence InstallExecuteSequence; do
  expect_row $sequence "^RefuseDowngrade$T.*${T}51$"
  expect_row $sequence "^RefuseOverHandInstalledService$T.*${T}52$"
  expect_row $sequence "^LaunchConditions$T${T}100$"
done
expect_row InstallExecuteSequence "^InstallValidate$T${T}1400$"
expect_row InstallExecuteSequence "^RemoveExistingProducts$T${T}1401$"
expect_row InstallExecuteSequence "^InstallInitialize$T${T}1500$"
