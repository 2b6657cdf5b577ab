// The queue of work handed to the UI thread. Any task appends; the UI thread is
// woken by a posted window message and runs the work in submission order.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace gui {

class uiQueue {
 public:
  using Work = std::function<void()>;
  // `wake` asks the UI thread to call drain() soon (posts a window message); it must
  // not wait for the UI thread. It is called at most once per drain that is due.
  explicit uiQueue(std::function<void()> wake);

  // Any thread: appends `work`; never waits for the UI thread. Dropped after close().
  void post(Work work);
  // UI thread: runs what is queued, first to last, each without the lock held. Work
  // may post more work and may open modal dialogs (which drain again inside).
  void drain();
  // UI thread, when the window is gone: drops what is queued and all later posts.
  void close();

 private:
  std::mutex mu_;
  std::deque<Work> work_;
  bool wakePending_ = false;
  bool closed_ = false;
  std::function<void()> wake_;
};

}  // namespace gui
