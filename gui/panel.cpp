#include "gui/panel.h"

namespace gui {

// The panel window arrives in a later version; until then an interactive start
// ends with one clear line instead of a silent exit.
common::Status Run(config::Manager*) {
  return common::fail("gui: the administration panel is not available in this version");
}

}  // namespace gui
