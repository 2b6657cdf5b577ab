// What the tests and the benchmark read of a watcher's insides, and the one seam
// they set in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "watcher/filewatcher.h"

namespace watcher {

class FileWatcherPeer {
 public:
  // Paths in the debounce stage.
  static size_t debounceSize(const FileWatcher& fw) { return fw.debounceSize_.load(); }
  // Events the loop has taken from the facility and handled.
  static uint64_t eventsHandled(const FileWatcher& fw) { return fw.handled_.load(); }
  // How often the event loop woke from waiting.
  static uint64_t loopWakeups(const FileWatcher& fw) { return fw.wakeups_.load(); }
  // Folder calls under way, their answers not yet handled by the loop.
  static size_t folderCallsUnderWay(const FileWatcher& fw) { return fw.folders_->callsUnderWay(); }
  // Entries of the duplicate cache.
  static size_t cacheSize(const FileWatcher& fw) {
    std::lock_guard lock(fw.mu_);
    return fw.uploaded_.size();
  }
  // The SHA-256 of identity keys, in place of the system's; before Run.
  static void setHash(FileWatcher& fw,
                      std::function<common::Result<std::string>(std::string_view)> hash) {
    fw.hash_ = std::move(hash);
  }
};

}  // namespace watcher
