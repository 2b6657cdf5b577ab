// Bounded queues and wake-up signals between tasks.
//
// A Chan is a first-in-first-out queue with a fixed number of places. Offers that
// must never wait use tryPush; a closed queue still yields what it holds and then
// reports that it is closed. A task that waits on several queues at once gives each
// the same Notifier and re-checks them all whenever it is woken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/sync.h"

namespace common {

// A wake-up flag: notify() sets it, wait() blocks until it is set and clears it.
// A notification that arrives while nobody waits is kept, so none is lost between
// a check of the sources and the wait.
//
// A producer notifies on every item, mostly while the consumer is busy and the flag
// is set already: that costs one atomic exchange, no lock and no wake-up call.
class Notifier {
 public:
  void notify() {
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;  // not taken yet
    bool waiting;
    {
      // Under the lock, so that a waiter is either counted or has not yet looked.
      std::lock_guard lock(mu_);
      waiting = waiters_ > 0;
    }
    if (waiting) cv_.notify_all();
  }
  void wait() {
    if (take()) return;
    std::unique_lock lock(mu_);
    ++waiters_;
    cv_.wait(lock, [&] { return take(); });
    --waiters_;
  }
  // Returns false when the time ran out without a notification.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) {
    if (take()) return true;
    std::unique_lock lock(mu_);
    ++waiters_;
    const bool got = cv_.wait_for(lock, d, [&] { return take(); });
    --waiters_;
    return got;
  }

 private:
  // Clears the flag; true when it was set.
  bool take() { return pending_.exchange(false, std::memory_order_acq_rel); }

  Mutex mu_;
  CondVar cv_;
  std::atomic<bool> pending_{false};
  int waiters_ = 0;  // under mu_
};

// A stop signal: raised once, then stays raised.
class StopSignal {
 public:
  void raise() {
    {
      // Listeners are notified under the lock, so once removeListener has returned
      // no notification can still reach a listener that is being destroyed.
      std::lock_guard lock(mu_);
      if (raised_) return;
      raised_ = true;
      seen_.store(true, std::memory_order_release);
      for (Notifier* n : listeners_) n->notify();
    }
    cv_.notify_all();
  }
  // Without the lock: a loop asks this on every turn.
  bool raised() const { return seen_.load(std::memory_order_acquire); }
  void wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return raised_; });
  }
  // `n` is notified when the signal is raised (at once if it already is).
  void addListener(Notifier* n) {
    std::lock_guard lock(mu_);
    listeners_.push_back(n);
    if (raised_) n->notify();
  }
  void removeListener(Notifier* n) {
    std::lock_guard lock(mu_);
    std::erase(listeners_, n);
  }

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool raised_ = false;
  std::atomic<bool> seen_{false};  // raised_, for readers that take no lock
  std::vector<Notifier*> listeners_;
};

enum class Take { item, empty, closed };

namespace internal {

// The places of a queue: a ring of a fixed size, allocated once, so that an item
// moves in and out without an allocation of its own.
template <class T>
class ring {
 public:
  explicit ring(size_t places) : slots_(places) {}
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void push_back(T&& v) {
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(v));
    ++count_;
  }
  T& front() { return *slots_[head_]; }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }

 private:
  std::vector<std::optional<T>> slots_;
  size_t head_ = 0, count_ = 0;
};

}  // namespace internal

template <class T>
class Chan {
 public:
  // Capacity 0 makes a hand-over queue: push returns only once a consumer has
  // taken the item (or the queue was closed).
  explicit Chan(size_t capacity) : capacity_(capacity), items_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Offers without waiting; false when every place is taken or the queue is closed.
  bool tryPush(T v) { return tryPushFrom(v); }
  // The same, moving `v` in only when it is taken; it stays the caller's otherwise,
  // so that a producer that keeps what did not fit makes no copy of it.
  bool tryPushFrom(T& v) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= places()) return false;
      items_.push_back(std::move(v));
      ++pushed_;
      changedLocked();
      wake = takers_ > 0;
    }
    if (wake) taken_.notify_all();
    return true;
  }

  // Offers the items of `box` (a deque) from its front, as many as there are places,
  // under one lock and with one word to the waiting task: a producer that holds a batch
  // hands it over in one go rather than waking the consumer for each item. Moves the
  // items taken out of `box` and leaves the rest there. The number taken: 0 when every
  // place is taken or the queue is closed.
  template <class Box>
  size_t tryPushFront(Box& box) {
    size_t n = 0;
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return 0;
      for (; !box.empty() && items_.size() < places(); ++n) {
        items_.push_back(std::move(box.front()));
        box.pop_front();
      }
      if (n == 0) return 0;
      pushed_ += n;
      changedLocked();
      wake = takers_ > 0;
    }
    if (wake) taken_.notify_all();
    return n;
  }

  // Waits for a place (and, for a hand-over queue, until the item is taken).
  // Returns false when the queue was closed first.
  bool push(T v) {
    uint64_t ticket;
    bool wake;
    {
      std::unique_lock lock(mu_);
      waitLocked(room_, lock, pushers_, [&] { return closed_ || items_.size() < places(); });
      if (closed_) return false;
      items_.push_back(std::move(v));
      ticket = ++pushed_;
      changedLocked();
      wake = takers_ > 0;
    }
    if (wake) taken_.notify_all();
    if (capacity_ == 0) {
      std::unique_lock lock(mu_);
      waitLocked(room_, lock, pushers_, [&] { return closed_ || popped_ >= ticket; });
    }
    return true;
  }

  // Takes an item without waiting; `out` holds it when the answer is Take::item.
  Take tryPop(std::optional<T>& out) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return closed_ ? Take::closed : Take::empty;
      wake = takeFrontLocked(out);
    }
    if (wake) room_.notify_all();
    return Take::item;
  }

  // Takes every item waiting, in order, appending them to `out`, under one lock and
  // with one word to a waiting producer: Take::item when at least one was taken.
  Take tryPopAll(std::vector<T>& out) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return closed_ ? Take::closed : Take::empty;
      popped_ += items_.size();
      while (!items_.empty()) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
      }
      ready_.store(closed_, std::memory_order_release);
      if (onTake_) onTake_();
      wake = pushers_ > 0;
    }
    if (wake) room_.notify_all();
    return Take::item;
  }

  // Waits for an item; nullopt once the queue is closed and empty.
  std::optional<T> pop() {
    std::optional<T> out;
    bool wake;
    {
      std::unique_lock lock(mu_);
      waitLocked(taken_, lock, takers_, [&] { return closed_ || !items_.empty(); });
      if (items_.empty()) return std::nullopt;
      wake = takeFrontLocked(out);
    }
    if (wake) room_.notify_all();
    return out;
  }

  // True when an item is waiting or the queue is closed: a take would not wait.
  // Without the lock: a loop that waits on several queues asks this on every turn.
  // The answer is never older than the last notification the asker has received.
  bool ready() const { return ready_.load(std::memory_order_acquire); }

  void close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      changedLocked();
    }
    room_.notify_all();
    taken_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // `fn` runs after every take, under the queue's lock: it must be short and must not
  // use this queue. A producer that keeps items of its own while the queue is full
  // learns from it that a place came free. Once setTakeListener({}) has returned,
  // the previous listener does not run again.
  void setTakeListener(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    onTake_ = std::move(fn);
  }

  // `n` is notified after every push and on close. One notifier per queue. Once
  // setNotifier(nullptr) has returned, the previous notifier is not touched again.
  void setNotifier(Notifier* n) {
    std::lock_guard lock(mu_);
    notifier_ = n;
    if (closed_ || !items_.empty()) notifyLocked();
  }

 private:
  // Moves the first item into `out`; under mu_ with an item present. True when a
  // push waits for the place (or the hand-over) that this take made.
  bool takeFrontLocked(std::optional<T>& out) {
    out.emplace(std::move(items_.front()));
    items_.pop_front();
    ++popped_;
    ready_.store(closed_ || !items_.empty(), std::memory_order_release);
    if (onTake_) onTake_();
    return pushers_ > 0;
  }

  // Under mu_, after an item arrived or the queue was closed: the lock-free answer of
  // ready() first, then the waiting task's notifier, which is never notified once it
  // has been replaced.
  void changedLocked() {
    ready_.store(true, std::memory_order_release);
    notifyLocked();
  }
  void notifyLocked() {
    if (notifier_) notifier_->notify();
  }

  // Waits on `cv` under mu_, counted in `waiters`, so that the other side notifies
  // only when somebody waits.
  template <class Pred>
  void waitLocked(CondVar& cv, std::unique_lock<Mutex>& lock, size_t& waiters, Pred pred) {
    ++waiters;
    cv.wait(lock, pred);
    --waiters;
  }

  size_t places() const { return capacity_ == 0 ? 1 : capacity_; }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar room_;   // a place came free, an item was taken, or closed
  CondVar taken_;  // an item arrived, or closed
  internal::ring<T> items_;
  bool closed_ = false;
  std::atomic<bool> ready_{false};   // closed_ || !items_.empty(), for ready()
  size_t pushers_ = 0, takers_ = 0;  // tasks waiting in room_ and in taken_
  uint64_t pushed_ = 0, popped_ = 0;
  Notifier* notifier_ = nullptr;
  std::function<void()> onTake_;
};

}  // namespace common
