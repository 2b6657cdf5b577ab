// The constant definition of the Windows service: the names the service control
// manager and every control action find it by, and what install registers.
#pragma once

#include <string_view>

namespace service {

struct SvcOption {
  std::string_view key;
  std::string_view value;
};

struct SvcConfig {
  // The key by which the SCM, the control actions and the panel find the service.
  std::string_view name;
  // The text every control-action error names.
  std::string_view displayName;
  std::string_view description;
  // Only "StartType" = "automatic" is set.
  SvcOption options[1];
  // Everything else is empty: no account (LocalSystem), no password, no arguments,
  // no dependencies, no other executable (the running one), no environment.
};

inline constexpr SvcConfig kSvcConfig{
    .name = "KorrindaleFileWatcher",
    .displayName = "Korrindale File Watcher",
    .description =
        "Monitors the configured folders and uploads korrindale files to the upload server.",
    .options = {{"StartType", "automatic"}},
};

}  // namespace service
