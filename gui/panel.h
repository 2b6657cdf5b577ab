// The administration panel.
#pragma once

#include "common/error.h"
#include "config/config.h"

namespace gui {

// Shows the panel and returns when its window has closed. An error text starts
// with "gui: " and ends the process through the entry point's fatal line.
common::Status Run(config::Manager* cfgMgr);

}  // namespace gui
