#include "service/program.h"

#include "common/log.h"
#include "common/select.h"

namespace service {

using common::cat;

program::~program() {
  if (runTask_.joinable()) (void)Stop();  // a host that never stopped us: wind down quietly
}

common::Status program::Start() {
  if (cfgMgr_ == nullptr) return common::fail("service: no configuration manager");
  const config::Config cfg = cfgMgr_->Current();
  auto fw = newWatcher_(cfg.APIKey, cfg.WatchFolders.value_or(std::vector<std::string>{}));
  if (!fw) return std::unexpected(fw.error());
  fw_ = std::move(*fw);
  cfgChan_ = cfgMgr_->Subscribe();
  if (common::Status st = runTask_.start("the service's run task", [this] { run(); }); !st) {
    // Nothing runs then: what Start made goes again.
    fw_->Stop();
    cfgMgr_->Unsubscribe(cfgChan_);
    cfgChan_.reset();
    fw_.reset();
    return common::failWrap("service", st.error());
  }
  return {};
}

common::Status program::Stop() {
  done_.raise();
  if (fw_) fw_->Stop();
  if (cfgChan_) cfgMgr_->Unsubscribe(cfgChan_);
  // Waiting for run as well means "service: stopped" is always written and no task
  // outlives the service body.
  if (runTask_.joinable()) runTask_.join();
  return {};
}

void program::run() {
  // The line first: the watcher's folders are watched and its event loop runs since
  // Start, and what starts below need not hold it back.
  common::log::print("service: running");
  common::Thread configLoop;
  if (auto st = configLoop.start("the configuration watch loop",
                                 [this] {
                                   if (auto st = cfgMgr_->RunWatchLoop(); !st) {
                                     common::log::print(cat("service: config watcher stopped: ",
                                                            st.error().text()));
                                   }
                                 });
      !st) {
    common::log::print(cat("service: ", st.error().text()));
  }

  {
    common::Select inputs;
    const size_t kDone = inputs.add(done_);
    inputs.add(*cfgChan_);
    // Neither input has priority; a record taken is applied before the next look.
    while (inputs.wait() != kDone) {
      std::optional<config::ConfigPtr> next;
      if (cfgChan_->tryPop(next) != common::Take::item) continue;
      common::log::print("service: hot-reload config \xE2\x80\x94 updating watched folders");
      const config::Config& c = **next;
      fw_->UpdateConfig(c.APIKey, c.WatchFolders.value_or(std::vector<std::string>{}));
    }
  }

  cfgMgr_->Stop();
  configLoop.join();
  // The watcher's event loop has its own thread since New; this waits for its end,
  // which comes once Stop has stopped the watcher.
  fw_->Run();
  // And the workers, whose last lines then come before this one. Stop of the watcher
  // acts once; here it only waits, beside the host's own call.
  fw_->Stop();
  common::log::print("service: stopped");
}

}  // namespace service
