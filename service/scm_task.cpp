/*
 * Drives one service run as a straight line of state reports around start and stop, with a
 * blocking request loop between them.
 */
#include "service/scm_task.h"

namespace service::scm {

void runControlTask(const TaskDeps& deps) {
  Report last;
  // Keeps a copy of what was last sent, so that an interrogate request repeats it unchanged.
  auto report = [&](Report r) {
    last = r;
    deps.report(r);
  };
  auto failed = [&](uint32_t specific, common::Error err) {
    deps.record(std::move(err));
    report(
        {.state = kStopped, .win32ExitCode = kServiceSpecificError, .specificExitCode = specific});
  };

  report({.state = kStartPending});
  // A failed start ends the task here: no request is read and stop is not called.
  if (auto st = deps.start(); !st) return failed(1, st.error());
  report({.state = kRunning, .accepted = kAcceptStop | kAcceptShutdown});

  for (;;) {
    const uint32_t code = deps.nextRequest();
    if (code == kControlInterrogate) {
      report(last);
    } else if (code == kControlStop || code == kControlShutdown) {
      break;
    }
    // Every other request is ignored.
  }

  report({.state = kStopPending});
  if (auto st = deps.stop(); !st) return failed(2, st.error());
  report({.state = kStopped});
}

}  // namespace service::scm
