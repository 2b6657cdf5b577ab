// Waiting on several inputs at once: a task's queues (Chan) and its stop signal.
//
// A loop adds its inputs once and then asks, turn after turn, which one to serve:
// wait() blocks until at least one input is ready (a queue holds an item or has been
// closed, the stop signal has been raised) and returns the number of one of the
// ready ones, chosen at random with equal chance. No input has priority, the stop
// signal included, so none can starve the others; and nothing is looked at more
// often than a notification says something changed, so an idle loop sleeps.
//
// The inputs are the caller's and must outlive the Select; each queue takes the
// Select's notifier as its one notifier until the Select is destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "common/chan.h"

namespace common {

class Select {
 public:
  Select() : rng_(std::random_device{}()) {}
  ~Select();
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Each add returns the input's number: 0 for the first, 1 for the next, ...
  size_t add(StopSignal& stop);
  template <class T>
  size_t add(Chan<T>& queue) {
    queue.setNotifier(&wake_);
    return push({&queue, [](const void* q) { return static_cast<const Chan<T>*>(q)->ready(); },
                 [](void* q, Notifier*) { static_cast<Chan<T>*>(q)->setNotifier(nullptr); }});
  }

  // Blocks until an input is ready; the number of one of the ready inputs.
  size_t wait();
  // Before wait() sleeps, it looks `turns` times more, giving up the processor in
  // between. For a loop that takes bursts: there the next item mostly comes within
  // microseconds, and going to sleep and being woken costs more than that. A loop
  // with nothing to do still sleeps after those few turns.
  void spinBeforeSleeping(int turns) { spinTurns_ = turns; }
  // How often wait() had to block before an input was ready.
  uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

 private:
  struct input {
    void* source;
    bool (*ready)(const void* source);
    void (*release)(void* source, Notifier* wake);  // stops the source's notifications
  };
  size_t push(input in);

  Notifier wake_;
  std::vector<input> inputs_;
  std::vector<size_t> ready_;  // scratch of wait(), sized once
  std::minstd_rand rng_;
  std::atomic<uint64_t> wakeups_{0};
  int spinTurns_ = 0;
};

}  // namespace common
