// A monotonic clock with re-armable one-shot timers and periodic timers.
//
// Actions run on the timer facility's own thread, one at a time, and must not
// block. Stopping or destroying a timer waits for its action if that action is
// running at that moment (unless called from the action itself), so whatever the
// action touches may be destroyed right after.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "common/thread.h"

#include "common/sync.h"

namespace common {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

class Timer {
 public:
  virtual ~Timer() = default;
  // Arms the timer to fire `d` from now, whether it is pending or has fired;
  // returns that now, the facility's clock reading the delay was counted from.
  virtual TimePoint reset(Duration d) = 0;
  // Disarms it; returns true when it was pending.
  virtual bool stop() = 0;
  // True while armed and not yet fired.
  virtual bool pending() const = 0;
};

class TimerService {
 public:
  virtual ~TimerService() = default;
  virtual TimePoint now() const = 0;
  // A one-shot timer, armed to fire once `d` from now.
  virtual std::unique_ptr<Timer> oneShot(Duration d, std::function<void()> action) = 0;
  // A timer that fires every `period`, the first time `period` from now. A late
  // action does not make up for missed periods.
  virtual std::unique_ptr<Timer> periodic(Duration period, std::function<void()> action) = 0;
};

// The real facility: one thread that sleeps until the earliest deadline.
class ThreadTimerService final : public TimerService {
 public:
  ThreadTimerService();
  ~ThreadTimerService() override;

  TimePoint now() const override { return Clock::now(); }
  std::unique_ptr<Timer> oneShot(Duration d, std::function<void()> action) override;
  std::unique_ptr<Timer> periodic(Duration period, std::function<void()> action) override;

  struct Entry;

 private:
  friend class ThreadTimer;
  void loop();
  void arm(const std::shared_ptr<Entry>& e, TimePoint at);    // with mu_ held
  void rearm(const std::shared_ptr<Entry>& e, TimePoint at);  // with mu_ held; armed or not
  void place(Entry& e);   // with mu_ held: moves an armed entry to its deadline
  bool disarm(Entry& e);  // with mu_ held

  Mutex mu_;
  CondVar cv_;
  CondVar idle_;  // an action finished
  std::multimap<TimePoint, std::shared_ptr<Entry>> due_;
  Entry* running_ = nullptr;
  bool quit_ = false;
  Thread thread_;
};

}  // namespace common
