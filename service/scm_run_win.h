// The run under the service control manager: the dispatcher with one service, its
// control handler, and the control task of service/scm_task.h.
#pragma once

#include <functional>
#include <string_view>

#include "common/error.h"

namespace service {

struct ScmBody {
  std::function<common::Status()> start;
  std::function<common::Status()> stop;
};

// Connects to the SCM's dispatcher for the service `name` and stays there until the
// SCM has stopped it. Returns the error of a failed Start or Stop, else the
// dispatcher's own error, else success. One run at a time per process.
common::Status runUnderScm(std::string_view name, ScmBody body);

}  // namespace service
