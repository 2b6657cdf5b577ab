// The control actions of the Windows service ("install", "uninstall", "start",
// "stop"), carried out against the service control manager and the registry, and
// the owners of the SCM's and the registry's handles.
#pragma once

#include <windows.h>

#include <string_view>

#include "common/error.h"
#include "common/handle.h"
#include "service/svcconfig.h"

namespace service {

// Handles from OpenSCManagerW, OpenServiceW and CreateServiceW.
struct ScHandleTraits {
  using type = SC_HANDLE;
  static SC_HANDLE invalid() noexcept { return nullptr; }
  static bool close(SC_HANDLE h) noexcept { return CloseServiceHandle(h) != 0; }
};
using ScHandle = common::Owned<ScHandleTraits>;

// Registry keys from RegCreateKeyExW and RegOpenKeyExW.
struct RegKeyTraits {
  using type = HKEY;
  static HKEY invalid() noexcept { return nullptr; }
  static bool close(HKEY h) noexcept { return RegCloseKey(h) == ERROR_SUCCESS; }
};
using RegKey = common::Owned<RegKeyTraits>;

// Where the event-log sources of applications are registered (under
// HKEY_LOCAL_MACHINE); the service's source is the subkey named by the service name.
inline constexpr wchar_t kEventLogApplicationKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

// Performs one control action for the service `cfg` defines. A failure comes back as
// "Failed to <action> <display name>: <cause>".
common::Status controlAction(const SvcConfig& cfg, std::string_view action);

}  // namespace service
