#include "common/timers.h"

#include <cstdlib>
#include <iterator>

#include "common/log.h"

namespace common {

struct ThreadTimerService::Entry {
  std::function<void()> action;
  Duration period{};  // zero for one-shot timers
  bool armed = false;
  // The deadline. The entry's place in due_ (pos) may be earlier: a re-arm to a
  // later time leaves the entry where it is, and the thread moves it on when it
  // reaches that place.
  TimePoint at;
  TimePoint placed;  // pos->first, kept here so that a re-arm touches the entry only
  std::multimap<TimePoint, std::shared_ptr<Entry>>::iterator pos;
};

class ThreadTimer final : public Timer {
 public:
  ThreadTimer(ThreadTimerService& svc, std::shared_ptr<ThreadTimerService::Entry> e)
      : svc_(svc), e_(std::move(e)) {}
  ~ThreadTimer() override { stop(); }

  TimePoint reset(Duration d) override {
    const TimePoint now = Clock::now();
    std::lock_guard lock(svc_.mu_);
    svc_.rearm(e_, now + d);
    return now;
  }
  bool stop() override {
    std::unique_lock lock(svc_.mu_);
    bool was = svc_.disarm(*e_);
    // Wait for a running action of this timer, unless we are that action.
    if (!svc_.thread_.isCurrent()) {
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
  // Without its thread no timer would ever fire, and every wait on one would last.
  if (Status st = thread_.start("the timer thread", [this] { loop(); }); !st) {
    log::print(cat("timers: ", st.error().text()));
    std::abort();
  }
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
  e->at = e->placed = at;
  e->armed = true;
  // Only a new earliest deadline needs the thread to wake sooner.
  if (earliest) cv_.notify_all();
}

void ThreadTimerService::rearm(const std::shared_ptr<Entry>& e, TimePoint at) {
  if (!e->armed) {
    arm(e, at);
    return;
  }
  // A debounce timer is re-armed on every event, each time a little later: only the
  // deadline changes, and the thread moves the entry once it reaches its place. An
  // earlier deadline moves it now, as the thread may have to wake sooner.
  if (!(at < e->placed)) {
    e->at = at;
    return;
  }
  due_.erase(e->pos);
  e->armed = false;
  arm(e, at);
}

void ThreadTimerService::place(Entry& e) {
  // Such a deadline is later than nearly all others (a periodic timer's may lie
  // beyond it), so its place is looked for from the end, a few steps at most, before
  // the search from the root. The entry keeps its node (no allocation) and goes after
  // every entry with an equal deadline.
  auto node = due_.extract(e.pos);
  node.key() = e.placed = e.at;
  auto after = due_.end();
  for (int step = 0; step < 4 && after != due_.begin(); ++step) {
    if (!(e.at < std::prev(after)->first)) break;
    --after;
  }
  const bool found =
      after == due_.end() || after == due_.begin() || !(e.at < std::prev(after)->first);
  e.pos = found ? due_.insert(after, std::move(node)) : due_.insert(std::move(node));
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
    if (first->second->at != at) {
      place(*first->second);  // re-armed meanwhile: not due yet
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
