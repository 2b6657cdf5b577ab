// Bounded waits for code under test that might hang: a test that finds it stuck
// fails at once and the tests after it still run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/thread.h"

namespace testutil {

// Runs `fn` on a thread of its own: the test waits for it with a limit. When it has
// not returned in time, the thread is let go running (never detached: the MinGW thread
// library's detach races with the thread's end; this is a system thread whose handle is
// closed), and the test reports the failure and must leave alive, for good, everything
// `fn` and the stuck code use (held by `fn` through shared_ptr, or leaked), never its
// own test object. One that returned is joined.
class Detached {
 public:
  explicit Detached(std::function<void()> fn) : st_(std::make_shared<state>()) {
    auto t = common::internal::osThread::start([st = st_, fn = std::move(fn)] {
      fn();
      {
        std::lock_guard lock(st->mu);
        st->done = true;
      }
      st->cv.notify_all();
    });
    if (t) thread_ = std::move(*t);  // else nothing runs, and waitFor says so
  }
  ~Detached() {
    if (waitFor(std::chrono::milliseconds(0))) {
      thread_.join();
    } else {
      thread_.releaseRunning();
    }
  }
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;
  // True once `fn` has returned; false when `limit` passed first.
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(st_->mu);
    return st_->cv.wait_for(lock, limit, [&] { return st_->done; });
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<state> st_;
  common::internal::osThread thread_;
};

inline bool returnsWithin(std::chrono::milliseconds limit, std::function<void()> fn) {
  return Detached(std::move(fn)).waitFor(limit);
}

}  // namespace testutil
