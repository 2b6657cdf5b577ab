// Where the shared log's lines go, exchanged: for the tests, which capture them
// (tests/support/log_capture.*), and for tools that want the product's code without
// its log lines. The product itself never uses it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/fs.h"
#include "common/log.h"

namespace common::log {

// A sink that is set receives every whole formatted line, with its source
// position, in place of the file and standard error; an empty one ends that.
// Returns the previous sink.
using Sink = std::function<void(std::string_view line)>;
Sink exchangeSink(Sink sink);

// The log's file and whether the last write to it failed or landed only in part.
struct FileSlot {
  std::unique_ptr<fs::AppendFile> file;
  bool cut = false;
};
// Puts `slot` in place of the log's file (as openFile does) and returns the previous.
FileSlot exchangeFile(FileSlot slot);

}  // namespace common::log
