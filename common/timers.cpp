#include "common/timers.h"

namespace common {

struct ThreadTimerService::Entry {
  std::function<void()> action;
  Duration period{};  // zero for one-shot timers
  bool armed = false;
  std::multimap<TimePoint, std::shared_ptr<Entry>>::iterator pos;
};

class ThreadTimer final : public Timer {
 public:
  ThreadTimer(ThreadTimerService& svc, std::shared_ptr<ThreadTimerService::Entry> e)
      : svc_(svc), e_(std::move(e)) {}
  ~ThreadTimer() override { stop(); }

  void reset(Duration d) override {
    std::lock_guard lock(svc_.mu_);
    svc_.disarm(*e_);
    svc_.arm(e_, Clock::now() + d);
  }
  bool stop() override {
    std::unique_lock lock(svc_.mu_);
    bool was = svc_.disarm(*e_);
    // Wait for a running action of this timer, unless we are that action.
    if (std::this_thread::get_id() != svc_.thread_id_) {
      svc_.idle_.wait(lock, [&] { return svc_.running_ != e_.get(); });
    }
    return was;
  }
  bool pending() const override {
    std::lock_guard lock(svc_.mu_);
    return e_->armed;
  }

 private:
  ThreadTimerService& svc_;
  std::shared_ptr<ThreadTimerService::Entry> e_;
};

ThreadTimerService::ThreadTimerService() {
  thread_ = std::thread([this] { loop(); });
  std::lock_guard lock(mu_);
  thread_id_ = thread_.get_id();
}

ThreadTimerService::~ThreadTimerService() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void ThreadTimerService::arm(const std::shared_ptr<Entry>& e, TimePoint at) {
  const bool earliest = due_.empty() || at < due_.begin()->first;
  e->pos = due_.emplace(at, e);
  e->armed = true;
  // Re-arming a debounce timer moves it later, which needs no wake-up; only a new
  // earliest deadline does.
  if (earliest) cv_.notify_all();
}

bool ThreadTimerService::disarm(Entry& e) {
  if (!e.armed) return false;
  due_.erase(e.pos);
  e.armed = false;
  return true;
}

void ThreadTimerService::loop() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    const TimePoint at = first->first;
    if (Clock::now() < at) {
      cv_.wait_until(lock, at);
      continue;
    }
    std::shared_ptr<Entry> e = first->second;
    due_.erase(first);
    e->armed = false;
    if (e->period != Duration::zero()) {
      // Next period counted from this deadline; skip periods that already passed.
      TimePoint next = at + e->period;
      const TimePoint now = Clock::now();
      while (next <= now) next += e->period;
      arm(e, next);
    }
    running_ = e.get();
    lock.unlock();
    e->action();
    lock.lock();
    running_ = nullptr;
    idle_.notify_all();
  }
}

std::unique_ptr<Timer> ThreadTimerService::oneShot(Duration d, std::function<void()> action) {
  auto e = std::make_shared<Entry>();
  e->action = std::move(action);
  {
    std::lock_guard lock(mu_);
    arm(e, Clock::now() + d);
  }
  return std::make_unique<ThreadTimer>(*this, std::move(e));
}

std::unique_ptr<Timer> ThreadTimerService::periodic(Duration period, std::function<void()> action) {
  auto e = std::make_shared<Entry>();
  e->action = std::move(action);
  e->period = period;
  {
    std::lock_guard lock(mu_);
    arm(e, Clock::now() + period);
  }
  return std::make_unique<ThreadTimer>(*this, std::move(e));
}

}  // namespace common
