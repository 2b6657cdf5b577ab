// The watcher factory of the test build whose service body fails to start: linked in
// place of service/watcher_factory.cpp, as the local-peer build links its own address.
#include "service/watcher_factory.h"

namespace service {

common::Result<std::unique_ptr<watcher::FileWatcher>> newWatcher(std::string,
                                                                 const std::vector<std::string>&) {
  return common::fail("test build: the service body does not start");
}

}  // namespace service
