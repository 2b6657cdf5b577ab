#include "gui/system_win.h"

#include <utility>

#include "common/executor.h"
#include "common/fs.h"
#include "common/handles_win.h"
#include "common/log.h"
#include "common/process_win.h"
#include "common/quirks.h"
#include "common/win.h"

namespace gui {

namespace {

class windowsSystem final : public panelSystem {
 public:
  common::Result<std::string> executablePath() override { return common::fs::executablePath(); }

  processResult runProcess(std::string_view program,
                           const std::vector<std::string>& args) override {
    common::win::ProcessRun run = common::win::runProgram(program, args);
    return {std::move(run.status), std::move(run.output)};
  }

  bool silentScLacksService(std::string_view name) override {
    if (!common::quirks::scSilentForMissingService()) return false;
    common::win::ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return false;
    common::win::ScHandle svc(
        OpenServiceW(scm.get(), common::win::toWide(name).c_str(), SERVICE_QUERY_STATUS));
    return !svc && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  }

  // The task runs on a thread of the panel's executor: a task still running when the
  // window closes (a status query, an elevated action waiting for its prompt) is
  // abandoned with the process, which ends without waiting for it (panel.cpp keeps
  // this system, and so the executor, until then).
  void startTask(std::function<void()> task) override {
    if (common::Status st = tasks_.submit(std::move(task)); !st) {
      // The click (or the first refresh) then does nothing; the next one tries again.
      common::log::print(common::cat("gui: start background task: ", st.error().text()));
    }
  }

 private:
  common::Executor tasks_;
};

}  // namespace

std::unique_ptr<panelSystem> newWindowsSystem() {
  return std::make_unique<windowsSystem>();
}

}  // namespace gui
