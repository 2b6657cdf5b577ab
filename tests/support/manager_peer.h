// What the tests reach of a configuration manager beyond its public operations.
#pragma once

#include "config/config.h"

namespace config {

class ManagerPeer {
 public:
  static common::Status reload(Manager& m) { return m.reload(); }
  static void notify(Manager& m, const ConfigPtr& cfg) { m.notify(cfg); }
};

}  // namespace config
