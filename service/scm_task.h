// The control task of a run under the service control manager, free of the
// platform: what it reports to the SCM and when it calls the body's Start and Stop.
// The Windows side (service/scm_run_win.cpp) feeds it the SCM's requests and sends
// its reports on with SetServiceStatus.
#pragma once

#include <cstdint>
#include <functional>

#include "common/error.h"

namespace service::scm {

// The numbers of the Windows service interfaces (winsvc.h, winerror.h).
inline constexpr uint32_t kStopped = 1;                  // SERVICE_STOPPED
inline constexpr uint32_t kStartPending = 2;             // SERVICE_START_PENDING
inline constexpr uint32_t kStopPending = 3;              // SERVICE_STOP_PENDING
inline constexpr uint32_t kRunning = 4;                  // SERVICE_RUNNING
inline constexpr uint32_t kAcceptStop = 1;               // SERVICE_ACCEPT_STOP
inline constexpr uint32_t kAcceptShutdown = 4;           // SERVICE_ACCEPT_SHUTDOWN
inline constexpr uint32_t kControlStop = 1;              // SERVICE_CONTROL_STOP
inline constexpr uint32_t kControlInterrogate = 4;       // SERVICE_CONTROL_INTERROGATE
inline constexpr uint32_t kControlShutdown = 5;          // SERVICE_CONTROL_SHUTDOWN
inline constexpr uint32_t kServiceSpecificError = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR

// One status report. The service type is always "own process", check point and
// wait hint are always 0, so they are not part of it.
struct Report {
  uint32_t state = kStopped;
  uint32_t accepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t specificExitCode = 0;
  friend bool operator==(const Report&, const Report&) = default;
};

struct TaskDeps {
  std::function<void(const Report&)> report;
  std::function<common::Status()> start;
  std::function<common::Status()> stop;
  // Blocks until the SCM's next request and returns its control code.
  std::function<uint32_t()> nextRequest;
  // Takes the error of a failed Start or Stop (the run's recorded error). Called
  // before STOPPED is reported: once the SCM has that report, the run may end.
  std::function<void(common::Error)> record;
};

// Runs the control task to its end: START_PENDING, Start, RUNNING, the requests
// one at a time until stop or shutdown, STOP_PENDING, Stop, STOPPED. A failed Start
// or Stop is recorded and STOPPED carries exit codes 1066 and 1 or 2. Reporting
// STOPPED is the last thing it does.
void runControlTask(const TaskDeps& deps);

}  // namespace service::scm
