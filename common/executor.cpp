#include "common/executor.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "common/text.h"
#include "common/thread.h"

namespace common {

using internal::osThread;

// Shared by the executor and its threads: an abandoned thread keeps it until it ends.
struct Executor::state {
  explicit state(ExecutorOptions o) : options(o) {}

  const ExecutorOptions options;
  std::mutex mu;
  std::condition_variable work;     // a call was queued, or stop
  std::condition_variable changed;  // a thread took a call or ended
  std::deque<std::function<void()>> queue;
  std::map<uint64_t, osThread> threads;  // by number; those that have not ended
  std::vector<osThread> ended;           // ended, to be joined by the next submit or Stop
  uint64_t nextId = 0;
  size_t starting = 0;  // made, not yet looking for work
  size_t waiting = 0;   // looking for work
  size_t busy = 0;      // in a call
  bool stopping = false;
  bool stopped = false;  // Stop is over: nobody joins a thread any more
};

namespace {

void work(const std::shared_ptr<Executor::state>& s, uint64_t id) {
  std::unique_lock lock(s->mu);
  --s->starting;
  for (;;) {
    if (!s->queue.empty()) {
      std::function<void()> fn = std::move(s->queue.front());
      s->queue.pop_front();
      ++s->busy;
      s->changed.notify_all();
      lock.unlock();
      fn();
      fn = nullptr;  // what the call owned goes before the thread looks again
      lock.lock();
      --s->busy;
      continue;
    }
    if (s->stopping) break;
    ++s->waiting;
    const bool woken = s->work.wait_for(lock, s->options.idleEnd,
                                        [&] { return !s->queue.empty() || s->stopping; });
    --s->waiting;
    if (!woken) break;  // nothing to do for a while
  }
  auto self = s->threads.extract(id);
  if (s->stopped) {
    // The owner has gone: nobody will join this thread, so it gives up its own handle
    // while it still runs, and ends.
    self.mapped().releaseRunning();
  } else {
    s->ended.push_back(std::move(self.mapped()));
  }
  s->changed.notify_all();
}

Status submitTo(const std::shared_ptr<Executor::state>& s, std::function<void()> fn) {
  std::vector<osThread> reap;
  Status st;
  {
    std::lock_guard lock(s->mu);
    if (s->stopping) return fail("executor: stopped");
    reap.swap(s->ended);
    s->queue.push_back(std::move(fn));
    if (s->queue.size() <= s->waiting + s->starting) {
      s->work.notify_one();  // a thread that is looking takes it
    } else if (s->threads.size() < s->options.maxThreads) {
      const uint64_t id = s->nextId++;
      auto t = osThread::start([s, id] { work(s, id); });
      if (t) {
        ++s->starting;
        s->threads.emplace(id, std::move(*t));
      } else {
        s->queue.pop_back();  // not run, and not to be
        st = failWrap("executor: starting a thread", t.error());
      }
    }
  }
  for (osThread& t : reap) t.join();  // they have left their loop: a moment at most
  return st;
}

}  // namespace

Executor::Executor(ExecutorOptions options) : s_(std::make_shared<state>(options)) {}

Status Executor::submit(std::function<void()> fn) {
  return submitTo(s_, std::move(fn));
}

Executor::Submit Executor::submitter() const {
  return [s = s_](std::function<void()> fn) { return submitTo(s, std::move(fn)); };
}

void Executor::Stop() {
  std::vector<osThread> reap;
  {
    std::unique_lock lock(s_->mu);
    if (s_->stopping) return;
    s_->stopping = true;
    s_->work.notify_all();
    // Every thread not in a call either takes what is queued (and is in a call then)
    // or ends; neither waits for anything, so this wait is short whatever the calls do.
    s_->changed.wait(lock, [&] { return s_->threads.size() == s_->busy; });
    s_->stopped = true;
    reap.swap(s_->ended);
  }
  for (osThread& t : reap) t.join();
}

Executor::Counts Executor::counts() const {
  std::lock_guard lock(s_->mu);
  return {s_->threads.size(), s_->busy, s_->queue.size()};
}

}  // namespace common
