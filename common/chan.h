// Bounded queues and wake-up signals between tasks.
//
// A Chan is a first-in-first-out queue with a fixed number of places. Offers that
// must never wait use tryPush; a closed queue still yields what it holds and then
// reports that it is closed. A task that waits on several queues at once gives each
// the same Notifier and re-checks them all whenever it is woken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace common {

// A wake-up flag: notify() sets it, wait() blocks until it is set and clears it.
// A notification that arrives while nobody waits is kept, so none is lost between
// a check of the sources and the wait.
class Notifier {
 public:
  void notify() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_; });
    pending_ = false;
  }
  // Returns false when the time ran out without a notification.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, d, [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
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
      for (Notifier* n : listeners_) n->notify();
    }
    cv_.notify_all();
  }
  bool raised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }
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
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
  std::vector<Notifier*> listeners_;
};

enum class Take { item, empty, closed };

template <class T>
class Chan {
 public:
  // Capacity 0 makes a hand-over queue: push returns only once a consumer has
  // taken the item (or the queue was closed).
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Offers without waiting; false when every place is taken or the queue is closed.
  bool tryPush(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= places()) return false;
      items_.push_back(std::move(v));
      ++pushed_;
      notifyLocked();
    }
    taken_.notify_all();
    return true;
  }

  // Waits for a place (and, for a hand-over queue, until the item is taken).
  // Returns false when the queue was closed first.
  bool push(T v) {
    uint64_t ticket;
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return closed_ || items_.size() < places(); });
      if (closed_) return false;
      items_.push_back(std::move(v));
      ticket = ++pushed_;
      notifyLocked();
    }
    taken_.notify_all();
    if (capacity_ == 0) {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return closed_ || popped_ >= ticket; });
    }
    return true;
  }

  // Takes an item without waiting; `out` holds it when the answer is Take::item.
  Take tryPop(std::optional<T>& out) {
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return closed_ ? Take::closed : Take::empty;
      takeFrontLocked(out);
    }
    room_.notify_all();
    return Take::item;
  }

  // Waits for an item; nullopt once the queue is closed and empty.
  std::optional<T> pop() {
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      taken_.wait(lock, [&] { return closed_ || !items_.empty(); });
      if (items_.empty()) return std::nullopt;
      takeFrontLocked(out);
    }
    room_.notify_all();
    return out;
  }

  // Waits at most `d` for an item.
  template <class Rep, class Period>
  Take popFor(std::optional<T>& out, std::chrono::duration<Rep, Period> d) {
    {
      std::unique_lock lock(mu_);
      taken_.wait_for(lock, d, [&] { return closed_ || !items_.empty(); });
      if (items_.empty()) return closed_ ? Take::closed : Take::empty;
      takeFrontLocked(out);
    }
    room_.notify_all();
    return Take::item;
  }

  // True when an item is waiting or the queue is closed: a take would not wait.
  bool ready() const {
    std::lock_guard lock(mu_);
    return closed_ || !items_.empty();
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      notifyLocked();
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
  // Moves the first item into `out`; under mu_ with an item present.
  void takeFrontLocked(std::optional<T>& out) {
    out.emplace(std::move(items_.front()));
    items_.pop_front();
    ++popped_;
    if (onTake_) onTake_();
  }

  // Under mu_, so that a notifier being replaced is never notified afterwards.
  void notifyLocked() {
    if (notifier_) notifier_->notify();
  }

  size_t places() const { return capacity_ == 0 ? 1 : capacity_; }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_;   // a place came free, an item was taken, or closed
  std::condition_variable taken_;  // an item arrived, or closed
  std::deque<T> items_;
  bool closed_ = false;
  uint64_t pushed_ = 0, popped_ = 0;
  Notifier* notifier_ = nullptr;
  std::function<void()> onTake_;
};

}  // namespace common
