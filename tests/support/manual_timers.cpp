/*
 * Timers sit in a multimap ordered by due time, under one mutex shared by the service and its
 * timers. Arming inserts an entry at the manual clock's time plus a delay, and advance() takes
 * entries out in order and runs their actions with the mutex released. One condition variable
 * reports both new arms and finished actions, which waitForArms() and stop() wait for.
 */
#include "tests/support/manual_timers.h"

namespace testutil {

using common::Duration;
using common::TimePoint;
using common::Timer;

struct ManualTimerService::Entry {
  std::function<void()> action;
  // Zero marks a one-shot, which advance() does not re-arm.
  Duration period{};
  bool armed = false;
  // Valid only while armed is true; disarmLocked() erases through it.
  std::multimap<TimePoint, std::shared_ptr<Entry>>::iterator pos;
};

class ManualTimer final : public Timer {
 public:
  ManualTimer(ManualTimerService& svc, std::shared_ptr<ManualTimerService::Entry> e)
      : svc_(svc), e_(std::move(e)) {}
  ~ManualTimer() override { stop(); }

  TimePoint reset(Duration d) override {
    TimePoint now;
    {
      std::lock_guard lock(svc_.mu_);
      disarmLocked();
      now = svc_.now_;
      e_->pos = svc_.due_.emplace(now + d, e_);
      e_->armed = true;
      ++svc_.arms_;
    }
    svc_.changed_.notify_all();
    return now;
  }
  bool stop() override {
    bool was;
    {
      std::unique_lock lock(svc_.mu_);
      was = disarmLocked();
      // As with the real facility, wait for this timer's action if another thread
      // is running it right now.
      svc_.changed_.wait(lock, [&] {
        return svc_.running_ != e_.get() || svc_.runner_ == std::this_thread::get_id();
      });
    }
    svc_.changed_.notify_all();
    return was;
  }
  bool pending() const override {
    std::lock_guard lock(svc_.mu_);
    return e_->armed;
  }

 private:
  // The caller must hold mu_.
  bool disarmLocked() {
    if (!e_->armed) return false;
    svc_.due_.erase(e_->pos);
    e_->armed = false;
    return true;
  }
  ManualTimerService& svc_;
  std::shared_ptr<ManualTimerService::Entry> e_;
};

TimePoint ManualTimerService::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::unique_ptr<Timer> ManualTimerService::oneShot(Duration d, std::function<void()> action) {
  auto e = std::make_shared<Entry>();
  e->action = std::move(action);
  {
    std::lock_guard lock(mu_);
    e->pos = due_.emplace(now_ + d, e);
    e->armed = true;
    ++arms_;
  }
  changed_.notify_all();
  return std::make_unique<ManualTimer>(*this, std::move(e));
}

std::unique_ptr<Timer> ManualTimerService::periodic(Duration period, std::function<void()> action) {
  auto e = std::make_shared<Entry>();
  e->action = std::move(action);
  e->period = period;
  {
    std::lock_guard lock(mu_);
    e->pos = due_.emplace(now_ + period, e);
    e->armed = true;
    ++arms_;
  }
  changed_.notify_all();
  return std::make_unique<ManualTimer>(*this, std::move(e));
}

void ManualTimerService::advance(Duration d) {
  std::unique_lock lock(mu_);
  const TimePoint end = now_ + d;
  while (!due_.empty() && due_.begin()->first <= end) {
    auto first = due_.begin();
    // This reference keeps the entry alive if the action destroys its own timer.
    std::shared_ptr<Entry> e = first->second;
    // The clock stops at each due time, so a period of 10 s advanced by 25 s fires at 10 and 20
    // and stays armed for 30.
    now_ = first->first;
    due_.erase(first);
    e->armed = false;
    // Re-arming comes before the action so that the action can stop or reset its timer; arms_ does
    // not count it.
    if (e->period != Duration::zero()) {
      e->pos = due_.emplace(now_ + e->period, e);
      e->armed = true;
    }
    running_ = e.get();
    runner_ = std::this_thread::get_id();
    lock.unlock();
    e->action();
    lock.lock();
    running_ = nullptr;
    changed_.notify_all();
  }
  now_ = end;
  lock.unlock();
  changed_.notify_all();
}

size_t ManualTimerService::pendingCount() const {
  std::lock_guard lock(mu_);
  return due_.size();
}

size_t ManualTimerService::armCount() const {
  std::lock_guard lock(mu_);
  return arms_;
}

bool ManualTimerService::waitForArms(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return arms_ >= n; });
}

}  // namespace testutil
