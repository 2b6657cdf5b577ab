#include "service/host.h"

#include <windows.h>

#include <atomic>

#include "common/handles_win.h"
#include "common/quirks.h"
#include "common/win.h"
#include "service/console_rule.h"
#include "service/control_win.h"
#include "service/program.h"
#include "service/scm_run_win.h"
#include "service/svcconfig.h"
#include "service/watcher_factory.h"

namespace service {
namespace {

static_assert(kAlreadyHasConsole == ERROR_ACCESS_DENIED);

// The console's interrupt handler has no context argument, so the event it sets
// has to be reachable process-wide; it is created once and never replaced.
std::atomic<HANDLE> interruptEvent{nullptr};

BOOL WINAPI onConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  if (HANDLE e = interruptEvent.load()) SetEvent(e);
  return TRUE;
}

class Host final : public ServiceHost {
 public:
  explicit Host(config::Manager* cfgMgr) : prog_(cfgMgr, newWatcher) {}

  common::Status Run() override {
    auto interactive = isInteractive();
    if (!interactive) return std::unexpected(interactive.error());
    if (!*interactive) return runUnderScm();
    return runForeground();
  }

  common::Status Control(std::string_view action) override {
    return controlAction(kSvcConfig, action);
  }

 private:
  // A run in a process the SCM started: the control task calls the body's Start and
  // Stop; the run returns after the SCM has been told SERVICE_STOPPED.
  common::Status runUnderScm() {
    return service::runUnderScm(kSvcConfig.name, {.start = [this] { return prog_.Start(); },
                                                  .stop = [this] { return prog_.Stop(); }});
  }

  // A run in a process the SCM did not start: until Ctrl+C or Ctrl+Break arrives
  // from the console the process is attached to.
  common::Status runForeground() {
    common::win::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid()) return std::unexpected(common::win::lastError("CreateEventW"));
    interruptEvent.store(event.get());
    // A windowed program starts without a console, so Ctrl+C and Ctrl+Break could
    // never reach it. Take the console of the shell that started it. Without one (a
    // start from Explorer) the run goes on until it is ended, unless an interrupt can
    // reach it only through a console of its own (console_rule.h).
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
      if (allocateConsoleFor(GetLastError(), common::quirks::interruptNeedsOwnConsole())) {
        AllocConsole();
      }
    }
    // Installed before Start, so that an early Ctrl+C stops the service cleanly
    // instead of ending the process.
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
    auto stopHandler = [&] {
      SetConsoleCtrlHandler(onConsoleControl, FALSE);
      interruptEvent.store(nullptr);
    };
    if (auto st = prog_.Start(); !st) {
      stopHandler();
      return st;
    }
    WaitForSingleObject(event.get(), INFINITE);
    auto st = prog_.Stop();
    stopHandler();
    return st;
  }

  program prog_;
};

}  // namespace

common::Result<std::unique_ptr<ServiceHost>> Build(config::Manager* cfgMgr) {
  return std::make_unique<Host>(cfgMgr);
}

}  // namespace service
