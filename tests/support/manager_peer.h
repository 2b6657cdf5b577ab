// What the tests reach of a configuration manager beyond its public operations.
#pragma once

#include "config/config.h"

namespace config {

class ManagerPeer {
 public:
  static common::Status reload(Manager& m) { return m.reload(); }
  static void notify(Manager& m, const ConfigPtr& cfg) { m.notify(cfg); }
  // As if the file had failed to load at start with `err`.
  static void setLoadError(Manager& m, common::Error err) { m.loadError_ = std::move(err); }
};

}  // namespace config
