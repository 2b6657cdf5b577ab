#include "service/scm_run_win.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "common/win.h"
#include "service/scm_task.h"

namespace service {
namespace {

// What one run shares between the dispatcher's thread (the control handler), the
// service's thread (the control task) and the caller.
class ScmRun {
 public:
  ScmRun(std::wstring name, ScmBody body) : name_(std::move(name)), body_(std::move(body)) {}

  const std::wstring& name() const { return name_; }

  // The service's main function: runs the control task on the thread the
  // dispatcher made for the service. Start parameters are ignored.
  void serviceMain() {
    handle_ = RegisterServiceCtrlHandlerExW(name_.c_str(), &ScmRun::handler, this);
    if (handle_ == nullptr) {
      record(common::win::lastError("RegisterServiceCtrlHandlerExW"));
      return;
    }
    // After the report of SERVICE_STOPPED the dispatcher may return and this run
    // end: the task touches nothing of it afterwards.
    scm::runControlTask({
        .report = [this](const scm::Report& r) { report(r); },
        .start = body_.start,
        .stop = body_.stop,
        .nextRequest = [this] { return takeRequest(); },
        .record = [this](common::Error err) { record(std::move(err)); },
    });
  }

  // The error a failed Start or Stop left; read after the dispatcher has returned.
  std::optional<common::Error> recorded() {
    std::lock_guard lock(recordMu_);
    return recorded_;
  }

 private:
  static DWORD WINAPI handler(DWORD control, DWORD, void*, void* context) {
    static_cast<ScmRun*>(context)->hand(control);
    return NO_ERROR;
  }

  // Hands one request to the control task and returns once the task has taken it
  // (or will take no more). A second request waits until the first has been taken.
  void hand(DWORD control) {
    std::lock_guard one(handMu_);
    std::unique_lock lock(mu_);
    if (finished_) return;
    pending_ = control;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !pending_ || finished_; });
  }

  // The control task's wait for the next request; marks the run finished once a
  // request that ends it has been taken, so that later requests do not wait.
  uint32_t takeRequest() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_.has_value(); });
    const uint32_t code = *pending_;
    pending_.reset();
    if (code == scm::kControlStop || code == scm::kControlShutdown) finished_ = true;
    cv_.notify_all();
    return code;
  }

  void report(const scm::Report& r) {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = r.state;
    s.dwControlsAccepted = r.accepted;
    s.dwWin32ExitCode = r.win32ExitCode;
    s.dwServiceSpecificExitCode = r.specificExitCode;
    s.dwCheckPoint = 0;
    s.dwWaitHint = 0;
    if (r.state == scm::kStopped) {
      // No request is taken after this one; a handler still waiting returns.
      std::lock_guard lock(mu_);
      finished_ = true;
      cv_.notify_all();
    }
    // A report the SCM refuses changes nothing it shows; the run goes on to its end.
    (void)SetServiceStatus(handle_, &s);
  }

  void record(common::Error err) {
    std::lock_guard lock(recordMu_);
    recorded_ = std::move(err);
  }

  const std::wstring name_;
  const ScmBody body_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;

  std::mutex handMu_;  // one request in hand at a time
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<uint32_t> pending_;
  bool finished_ = false;

  std::mutex recordMu_;
  std::optional<common::Error> recorded_;
};

// The service's main function gets no context from the dispatcher, so the run it
// belongs to is reachable process-wide: set for the time runUnderScm is inside the
// dispatcher, null otherwise. The control handler gets its run as its context.
std::atomic<ScmRun*> currentRun{nullptr};

void WINAPI serviceMain(DWORD, LPWSTR*) {
  if (ScmRun* run = currentRun.load()) run->serviceMain();
}

}  // namespace

common::Status runUnderScm(std::string_view name, ScmBody body) {
  ScmRun run(common::win::toWide(name), std::move(body));
  ScmRun* none = nullptr;
  if (!currentRun.compare_exchange_strong(none, &run)) {
    return common::fail("service run: a run under the service control manager is already active");
  }
  std::wstring tableName = run.name();
  SERVICE_TABLE_ENTRYW table[] = {{tableName.data(), serviceMain}, {nullptr, nullptr}};
  const BOOL ok = StartServiceCtrlDispatcherW(table);
  const common::Error dispatchErr = common::win::lastError("StartServiceCtrlDispatcherW");
  currentRun.store(nullptr);
  if (auto err = run.recorded()) return std::unexpected(std::move(*err));
  if (!ok) return std::unexpected(dispatchErr);
  return {};
}

}  // namespace service
