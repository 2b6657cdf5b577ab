#include "gui/ui_queue.h"

#include <utility>

namespace gui {

uiQueue::uiQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

void uiQueue::post(Work work) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;  // `work` is destroyed after the lock is released
    work_.push_back(std::move(work));
    if (wakePending_) return;
    wakePending_ = true;
  }
  wake_();
}

void uiQueue::drain() {
  {
    // From here on a post asks for a new drain: work that opens a modal dialog keeps
    // this one from returning, and the dialog's loop runs that next drain inside it.
    std::lock_guard lock(mu_);
    wakePending_ = false;
  }
  for (;;) {
    Work next;
    {
      std::lock_guard lock(mu_);
      if (work_.empty()) return;
      next = std::move(work_.front());
      work_.pop_front();
    }
    next();
  }
}

void uiQueue::close() {
  std::deque<Work> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(work_);
  }
}

}  // namespace gui
