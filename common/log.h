// The shared log: the one process-wide logger every unit writes through.
//
// Until openFile succeeds, lines go to standard error as "YYYY/MM/DD HH:MM:SS msg".
// Once it does, they go to the file as "YYYY/MM/DD HH:MM:SS file.cpp:NN: msg". Each
// line reaches its destination in a single write, and the file is opened for
// appending only, so lines of different threads and processes never interleave.
//
// One event is one physical line: carriage returns, line feeds and NULs inside a
// message are written as "<CR>", "<LF>" and "<NUL>", so no text that reaches a
// message (a server's answer, a file name, a configured folder) can start a line
// of its own. Backslash escapes are avoided on purpose: Windows paths are full of
// backslashes. After a write that failed or landed only in part, the next line
// starts with a line feed, so it is not glued to the cut one.
#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace common::fs {
class AppendFile;
}

namespace common::log {

// Writes one log line.
void print(std::string_view msg, std::source_location loc = std::source_location::current());

// Writes one log line and ends the process at once with exit status 1; nothing else
// runs after it.
[[noreturn]] void fatal(std::string_view msg,
                        std::source_location loc = std::source_location::current());

// Sends all further lines to the file at `path` (created when missing, appended to),
// with the source position in each line. On failure the log stays as it was.
Status openFile(const std::string& path);

struct LocalTime {
  int year, month, day, hour, minute, second;
};

// Formats one complete line including its final line feed. A message that already
// ends with a line feed gets no second one; every other CR, LF and NUL in it is
// escaped (see above).
std::string formatLine(const LocalTime& t, std::string_view file, unsigned line, bool withSource,
                       std::string_view msg);

// Replaces the destination with `writer` (which receives whole formatted lines,
// with source positions) and returns the previous state on destruction. Tests only.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::function<void(std::string_view line)> writer);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
};

// Sends all lines to `file` as openFile would, and puts the previous file back on
// destruction. Tests only: a file that fails or writes short on demand.
class ScopedFile {
 public:
  explicit ScopedFile(std::unique_ptr<fs::AppendFile> file);
  ~ScopedFile();
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;

 private:
  std::unique_ptr<fs::AppendFile> previous_;
  bool previousCut_ = false;
};

}  // namespace common::log

namespace common {

// Concatenates strings and integers into one text, for building log messages.
template <class... Args>
std::string cat(const Args&... args) {
  std::string out;
  auto add = [&out](const auto& a) {
    using T = std::decay_t<decltype(a)>;
    if constexpr (std::is_same_v<T, char>) {
      out += a;
    } else if constexpr (std::is_integral_v<T>) {
      out += std::to_string(a);
    } else {
      out += std::string_view(a);
    }
  };
  (add(args), ...);
  return out;
}

}  // namespace common
