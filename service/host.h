// The service object of the process: runs the service body under the SCM or in the
// foreground, and performs the control actions.
#pragma once

#include <memory>
#include <string_view>

#include "common/error.h"
#include "config/config.h"

namespace service {

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // Runs the service until it is stopped.
  virtual common::Status Run() = 0;
  // One control action: "install", "uninstall", "start" or "stop".
  virtual common::Status Control(std::string_view action) = 0;
};

// Builds the service object around the service body for `cfgMgr` (which may be
// null when the configuration manager could not be created).
common::Result<std::unique_ptr<ServiceHost>> Build(config::Manager* cfgMgr);

// True when the process was not started by the service control manager. The
// answer is fixed by the first call; fails when the system refuses the queries.
common::Result<bool> isInteractive();

}  // namespace service
