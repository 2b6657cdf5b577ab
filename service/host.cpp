#include "service/host.h"

namespace service {
namespace {

// The service body and the SCM side arrive in later versions; until then each role
// fails plainly instead of pretending to run.
class UnavailableHost final : public ServiceHost {
 public:
  common::Status Run() override {
    return common::fail("the service run is not available in this version");
  }
  common::Status Control(std::string_view) override {
    return common::fail("the service control actions are not available in this version");
  }
};

}  // namespace

common::Result<std::unique_ptr<ServiceHost>> Build(config::Manager*) {
  return std::make_unique<UnavailableHost>();
}

}  // namespace service
