#include "service/host.h"

#include <windows.h>

#include <atomic>
#include <memory>

#include "common/executor.h"
#include "common/handles_win.h"
#include "common/quirks.h"
#include "common/win.h"
#include "service/console_rule.h"
#include "service/control_win.h"
#include "service/program.h"
#include "service/scm_run_win.h"
#include "service/svcconfig.h"
#include "service/watcher_factory.h"
#include "upload/uploader.h"

namespace service {
namespace {

static_assert(kAlreadyHasConsole == ERROR_ACCESS_DENIED);

// The console's interrupt handler has no context argument, so the event it sets
// has to be reachable process-wide; it is created once and never replaced.
std::atomic<HANDLE> interruptEvent{nullptr};

// How long a start waits for the import of the root certificates (a few hundred
// milliseconds under Wine).
constexpr DWORD kRootImportWaitMs = 10'000;

// Where the first open of the Root store closes a file of another thread
// (common/quirks.h), it is made here, while the process has no other thread. It runs
// on a thread of `importer` while this one only waits: a process ended during its
// import leaves Wine's lock of the import taken (dlls/crypt32/rootstore.c,
// CRYPT_ImportSystemRootCertsToReg waits for it without a limit), and the start goes
// on without it then. The uploader's preparation later finds the certificates loaded.
void importRootsWhileAlone(common::Executor& importer) {
  if (!common::quirks::rootImportClosesTwice()) return;
  auto done =
      std::make_shared<common::win::UniqueHandle>(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done->valid()) return;
  auto import = [done] {
    (void)upload::importRootCertificates();
    SetEvent(done->get());
  };
  if (importer.submit(import)) (void)WaitForSingleObject(done->get(), kRootImportWaitMs);
}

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
    importRootsWhileAlone(importer_);  // before the dispatcher starts the run's threads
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
    // After the handler, so that an interrupt meanwhile still stops the service cleanly;
    // before Start, which starts the service's threads.
    importRootsWhileAlone(importer_);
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
  // The import of the root certificates at the start; a call stuck there is left to
  // its thread when the host goes.
  common::Executor importer_{{.maxThreads = 1}};
};

}  // namespace

common::Result<std::unique_ptr<ServiceHost>> Build(config::Manager* cfgMgr) {
  return std::make_unique<Host>(cfgMgr);
}

}  // namespace service
