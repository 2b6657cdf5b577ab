// Redirects the shared log for the length of a test, through the log's seam.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/log_hooks.h"

namespace common::fs {
class AppendFile;
}

namespace testutil {

// Sends every line to `writer` (which receives whole formatted lines, with source
// positions) instead of the log's destination; the log writes to its destination
// again on destruction.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(std::function<void(std::string_view line)> writer);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
};

// Sends all lines to `file` as openFile would, and puts the previous file back on
// destruction: a file that fails or writes short on demand.
class ScopedLogFile {
 public:
  explicit ScopedLogFile(std::unique_ptr<common::fs::AppendFile> file);
  ~ScopedLogFile();
  ScopedLogFile(const ScopedLogFile&) = delete;
  ScopedLogFile& operator=(const ScopedLogFile&) = delete;

 private:
  common::log::FileSlot previous_;
};

}  // namespace testutil
