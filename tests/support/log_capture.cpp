#include "tests/support/log_capture.h"

#include <utility>

#include "common/fs.h"

namespace testutil {

ScopedLogCapture::ScopedLogCapture(std::function<void(std::string_view line)> writer) {
  common::log::exchangeSink(std::move(writer));
}

ScopedLogCapture::~ScopedLogCapture() {
  common::log::exchangeSink(nullptr);
}

ScopedLogFile::ScopedLogFile(std::unique_ptr<common::fs::AppendFile> file)
    : previous_(common::log::exchangeFile({std::move(file), false})) {}

ScopedLogFile::~ScopedLogFile() {
  // The returned slot holds this scope's file; it is closed once the log let go of it.
  common::log::exchangeFile(std::move(previous_));
}

}  // namespace testutil
