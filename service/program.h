// The service body: joins the configuration manager to the folder watcher.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/chan.h"
#include "common/error.h"
#include "common/thread.h"
#include "config/config.h"
#include "watcher/filewatcher.h"

namespace service {

// Creates the folder watcher for a key and a folder list.
using WatcherFactory = std::function<common::Result<std::unique_ptr<watcher::FileWatcher>>(
    std::string apiKey, const std::vector<std::string>& folders)>;

class program {
 public:
  program(config::Manager* cfgMgr, WatcherFactory newWatcher)
      : cfgMgr_(cfgMgr), newWatcher_(std::move(newWatcher)) {}
  ~program();
  program(const program&) = delete;
  program& operator=(const program&) = delete;

  // Creates the watcher from the current configuration, subscribes to changes and
  // starts `run`; returns without waiting. Fails only when the watcher cannot be
  // created, and then leaves nothing running.
  common::Status Start();
  // Stops the watcher (waiting for the files already queued) and the run task.
  common::Status Stop();

 private:
  void run();

  config::Manager* const cfgMgr_;
  const WatcherFactory newWatcher_;
  std::unique_ptr<watcher::FileWatcher> fw_;
  std::shared_ptr<config::Subscription> cfgChan_;
  common::StopSignal done_;
  common::Thread runTask_;
};

}  // namespace service
