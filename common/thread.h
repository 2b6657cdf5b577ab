// The owner of every thread the program starts.
//
// `Thread` runs one function on a thread of its own and joins it: when it is joined,
// reset or destroyed, it waits for the function's end. It is never detached. On
// Windows the thread is the system's own (_beginthreadex), not one of the MinGW
// thread library: that library's detach hands a thread's record back to its pool
// while the ended thread's exit callback still uses it, and the next thread made
// through the library then has a handle closed under it. Joining waits for the
// system's thread handle, after every exit callback has run, so it has no such
// window; a system thread needs no record there at all.
//
// For calls that may never come back, whose caller must not wait for them, see
// common/executor.h.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/error.h"

namespace common {

namespace internal {
// One system thread and the handle it is known by. Platform part: thread_win.cpp,
// thread_posix.cpp.
class osThread {
 public:
  osThread();
  ~osThread();  // the thread must have been joined or released
  osThread(osThread&& o) noexcept;
  osThread& operator=(osThread&& o) noexcept;
  osThread(const osThread&) = delete;
  osThread& operator=(const osThread&) = delete;

  // Starts `fn`; on failure nothing runs and the error tells why.
  static Result<osThread> start(std::function<void()> fn);
  bool valid() const;
  // True on the thread itself.
  bool isCurrent() const;
  // Waits for the thread's end (never call it on the thread itself).
  void join();
  // Gives the handle up while the thread is still running, on the thread itself:
  // it then ends on its own, and the system frees what it used. Only for a thread
  // whose owner has gone (common/executor.h).
  void releaseRunning();

 private:
  struct native;
  std::unique_ptr<native> n_;
};
}  // namespace internal

class Thread {
 public:
  Thread() = default;
  ~Thread() { join(); }
  Thread(Thread&&) noexcept = default;
  // Joins the thread held before taking the other one.
  Thread& operator=(Thread&& o) noexcept {
    if (this != &o) {
      join();
      t_ = std::move(o.t_);
    }
    return *this;
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs `fn` on a new thread; `what` names it in the error ("starting <what>: ...").
  // A thread still held is joined first. On failure `fn` has not run.
  Status start(std::string_view what, std::function<void()> fn);
  // Started and not joined yet.
  bool joinable() const { return t_.valid(); }
  // True on the thread itself.
  bool isCurrent() const { return t_.valid() && t_.isCurrent(); }
  // Waits for the end of the function. Does nothing when nothing runs, and when
  // called on the thread itself (which cannot wait for its own end: its owner's
  // later join or destruction does).
  void join();

 private:
  internal::osThread t_;
};

}  // namespace common
