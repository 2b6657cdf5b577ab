// The panel's system on Windows: the executable's path, child processes and
// background tasks.
#pragma once

#include <memory>

#include "gui/view.h"

namespace gui {

std::unique_ptr<panelSystem> newWindowsSystem();

}  // namespace gui
