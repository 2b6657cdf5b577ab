// A timer facility driven by hand, for tests: time stands still until advance()
// moves it, and due actions run on the thread that calls advance().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/timers.h"

namespace testutil {

class ManualTimerService final : public common::TimerService {
 public:
  ManualTimerService() : now_(common::TimePoint{} + std::chrono::hours(24)) {}
  common::TimePoint now() const override;
  std::unique_ptr<common::Timer> oneShot(common::Duration d, std::function<void()> action) override;
  std::unique_ptr<common::Timer> periodic(common::Duration period,
                                          std::function<void()> action) override;

  // Moves time forward, running every action that falls due on the way, in order.
  void advance(common::Duration d);
  // Number of timers armed right now.
  size_t pendingCount() const;
  // How many times a timer was created or re-armed so far.
  size_t armCount() const;
  // Waits (really) until armCount() reaches `n` or `limit` passes.
  bool waitForArms(size_t n, std::chrono::milliseconds limit) const;

  struct Entry;

 private:
  friend class ManualTimer;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  common::TimePoint now_;
  size_t arms_ = 0;
  Entry* running_ = nullptr;  // the action advance() is running, if any
  std::thread::id runner_;
  std::multimap<common::TimePoint, std::shared_ptr<Entry>> due_;
};

}  // namespace testutil
