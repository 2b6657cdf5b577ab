/*
 * Asks each input through its ready callback and sleeps on the one notifier they share only when
 * none is ready.
 */
#include "common/select.h"

#include <thread>

namespace common {

Select::~Select() {
  // The sources outlive this object and would otherwise go on notifying a destroyed wake_.
  for (const input& in : inputs_) in.release(in.source, &wake_);
}

size_t Select::add(StopSignal& stop) {
  stop.addListener(&wake_);
  return push({&stop, [](const void* s) { return static_cast<const StopSignal*>(s)->raised(); },
               [](void* s, Notifier* wake) { static_cast<StopSignal*>(s)->removeListener(wake); }});
}

size_t Select::push(input in) {
  inputs_.push_back(in);
  ready_.reserve(inputs_.size());
  return inputs_.size() - 1;
}

size_t Select::wait() {
  int looks = 0;
  for (;;) {
    ready_.clear();
    for (size_t i = 0; i < inputs_.size(); ++i) {
      if (inputs_[i].ready(inputs_[i].source)) ready_.push_back(i);
    }
    if (ready_.size() == 1) return ready_[0];
    if (!ready_.empty()) return ready_[rng_() % ready_.size()];
    // The count is not reset after a wakeup, so the extra turns are spent once per call.
    if (looks++ < spinTurns_) {
      std::this_thread::yield();
      continue;
    }
    wake_.wait();
    wakeups_.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace common
