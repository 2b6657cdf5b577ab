// The service's state as the system's service query tool reports it, and the start
// of this executable, elevated, for a service action. Platform-free: the tools are
// run through panelSystem. The panel's own operations on top of these (refreshStatus,
// updateButtonStates, runSCM, confirmUninstall) are declared with the panel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "gui/view.h"

namespace gui {

// Runs `sc query <name>`. A run that failed with "does not exist" or "1060" (the
// Windows error for a missing service) in its output, in any letter case, gives
// "Not installed"; so does a run that ended with a non-zero exit status and wrote
// nothing but white space, where sc is silent about a missing service and the service
// control manager says it does not exist (panelSystem::silentScLacksService); any
// other failed
// run gives the error
// "sc query: <runner error> — <output>".
// A successful run gives the text for the first state word the output contains
// (RUNNING, STOPPED, START_PENDING, STOP_PENDING, in this order and in capitals),
// or else the whole output without leading and trailing white space.
common::Result<std::string> queryServiceStatus(panelSystem& sys, std::string_view name);

// Starts `exe` with `args` through PowerShell's Start-Process with the RunAs verb
// (the elevation prompt), hidden, and waits until that process has ended. Fails with
// "<runner error> — <PowerShell's output>" when PowerShell does; the elevated
// process's own exit status is not known here.
common::Status runElevated(panelSystem& sys, std::string_view exe,
                           const std::vector<std::string>& args);

}  // namespace gui
