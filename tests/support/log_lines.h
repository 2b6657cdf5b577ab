// Log lines as a test sees them, and a poll for conditions that other threads make
// true; shared by the fakes of the watcher and of the panel.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace fakes {

// Polls `pred` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Collects log lines (messages only, without date, time and source position).
class LogLines {
 public:
  explicit LogLines(bool keep = true)
      : keep_(keep), capture_([this](std::string_view line) {
          // "YYYY/MM/DD HH:MM:SS file.cpp:NN: message\n"
          size_t pos = line.find(": ", 20);
          std::string msg(pos == std::string_view::npos ? line : line.substr(pos + 2));
          if (!msg.empty() && msg.back() == '\n') msg.pop_back();
          std::lock_guard lock(mu_);
          if (keep_) {
            lines_.push_back(std::move(msg));
            whole_.emplace_back(line);
          }
          ++count_;
        }) {}

  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines as written, with date, time and source position.
  std::vector<std::string> whole() const {
    std::lock_guard lock(mu_);
    return whole_;
  }
  size_t count(const std::string& msg) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), msg));
  }
  size_t countPrefix(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.compare(0, prefix.size(), prefix) == 0;
    }));
  }
  size_t total() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
    whole_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> whole_;
  size_t count_ = 0;
  bool keep_ = true;
  testutil::ScopedLogCapture capture_;
};

}  // namespace fakes
