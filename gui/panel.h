// The administration panel.
#pragma once

#include "config/config.h"

namespace gui {

// Shows the panel and returns when its window has closed. When the window cannot be
// made, writes the fatal line "gui: <error>" (the process ends there). The panel and
// its window are left to the process: background tasks that still run may use them,
// so the caller ends the process right after Run returns, without destroying them.
void Run(config::Manager* cfgMgr);

}  // namespace gui
