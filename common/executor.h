// Calls that may block for as long as a file system or the network takes (a share
// that does not answer can hold one status call for a minute, or for ever) run on
// the threads of an executor, so that their caller goes on at once.
//
// The executor makes its threads itself, as work comes, and owns them: a thread
// that has had nothing to do for a while ends and is joined; none is detached.
// Stop (and destruction) refuses further work and ends every thread that is not in
// a call, waiting for those only, which end at once; a call that has not answered
// by then is abandoned: its thread goes on with it, and with whatever is still
// queued, and then ends on its own, giving up its handle itself (or the process's
// end ends it). So Stop never waits for a call that does not answer.
//
// Whatever a call touches it must therefore own, or share ownership of
// (shared_ptr): the object that started it may be gone by the time it returns, and
// its result is then dropped by whoever still holds it.
//
// Each owner (the watcher, the facility, the panel) has an executor of its own and
// hands `submitter()` to the parts that start such calls; there is no global one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "common/error.h"

namespace common {

struct ExecutorOptions {
  // More threads than this are not made: further calls wait for one to come free.
  size_t maxThreads = 64;
  // A thread with nothing to do for this long ends.
  std::chrono::milliseconds idleEnd{10'000};
};

class Executor {
 public:
  using Submit = std::function<Status(std::function<void()>)>;

  explicit Executor(ExecutorOptions options = {});
  ~Executor() { Stop(); }
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs `fn` on a thread of the executor: an idle one, else a new one (up to
  // maxThreads, beyond which it waits in order for a thread to come free). Fails
  // when the executor has stopped or no thread can be made; `fn` has not run then.
  Status submit(std::function<void()> fn);
  // The same, through a function that may outlive this object: after the end it
  // fails as submit does after Stop.
  Submit submitter() const;
  // Refuses further work, ends the threads that are not in a call (waiting for
  // them only) and abandons the calls still running. A second call does nothing.
  // May be called from one of the executor's own calls.
  void Stop();

  // For a look from outside (tests, the thread table): threads that exist, and
  // those of them in a call. Abandoned threads still count until they end.
  struct Counts {
    size_t threads = 0;
    size_t busy = 0;
    size_t queued = 0;
  };
  Counts counts() const;

  struct state;

 private:
  std::shared_ptr<state> s_;
};

}  // namespace common
