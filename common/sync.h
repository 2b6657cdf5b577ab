// The lock and condition variable of every hand-off between threads. On Windows they
// are the system's slim reader/writer lock and its condition variable, which wait
// and wake without a kernel object: the C++ library's (winpthreads') condition
// variable waits on semaphores, a round trip to the system for every wait and wake
// (under Wine 300-345 us per hand-off and back, against 45-53 us). Elsewhere they are
// the C++ library's own. Both work with std::lock_guard and std::unique_lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace common {

#ifdef _WIN32

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock();
  bool try_lock();
  void unlock();

 private:
  friend class CondVar;
  void* lock_ = nullptr;  // an SRWLOCK, SRWLOCK_INIT
};

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  void notify_one() noexcept;
  void notify_all() noexcept;

  void wait(std::unique_lock<Mutex>& lock) { (void)waitMs(lock, kForever); }
  template <class Pred>
  void wait(std::unique_lock<Mutex>& lock, Pred pred) {
    while (!pred()) wait(lock);
  }
  template <class Clock, class Dur>
  std::cv_status wait_until(std::unique_lock<Mutex>& lock,
                            const std::chrono::time_point<Clock, Dur>& until) {
    const auto now = Clock::now();
    if (now >= until) return std::cv_status::timeout;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    (void)waitMs(lock, left >= kForever ? kForever - 1 : static_cast<unsigned long>(left));
    return Clock::now() >= until ? std::cv_status::timeout : std::cv_status::no_timeout;
  }
  template <class Clock, class Dur, class Pred>
  bool wait_until(std::unique_lock<Mutex>& lock, const std::chrono::time_point<Clock, Dur>& until,
                  Pred pred) {
    while (!pred()) {
      if (wait_until(lock, until) == std::cv_status::timeout) return pred();
    }
    return true;
  }
  template <class Rep, class Period>
  std::cv_status wait_for(std::unique_lock<Mutex>& lock,
                          const std::chrono::duration<Rep, Period>& d) {
    return wait_until(lock, std::chrono::steady_clock::now() + d);
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(std::unique_lock<Mutex>& lock, const std::chrono::duration<Rep, Period>& d,
                Pred pred) {
    return wait_until(lock, std::chrono::steady_clock::now() + d, std::move(pred));
  }

 private:
  static constexpr unsigned long kForever = 0xFFFFFFFFul;  // INFINITE
  // False when the time ran out.
  bool waitMs(std::unique_lock<Mutex>& lock, unsigned long ms);
  void* cv_ = nullptr;  // a CONDITION_VARIABLE, CONDITION_VARIABLE_INIT
};

#else

using Mutex = std::mutex;
using CondVar = std::condition_variable;

#endif

}  // namespace common
