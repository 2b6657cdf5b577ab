// The control actions of the Windows service ("install", "uninstall", "start",
// "stop"), carried out against the service control manager and the registry.
#pragma once

#include <windows.h>

#include <string_view>

#include "common/error.h"
#include "service/file_rights_win.h"
#include "service/svcconfig.h"

namespace service {

// Where the event-log sources of applications are registered (under
// HKEY_LOCAL_MACHINE); the service's source is the subkey named by the service name.
inline constexpr wchar_t kEventLogApplicationKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

// Performs one control action for the service `cfg` defines. A failure comes back as
// "Failed to <action> <display name>: <cause>". The install judges who may change the
// service's files from the descriptors that `descriptors` reads.
common::Status controlAction(const SvcConfig& cfg, std::string_view action,
                             const DescriptorReader& descriptors = fileDescriptor);

}  // namespace service
