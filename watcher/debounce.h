// The debounce stage: a path falls due 1.5 s after its latest create or write event,
// and is then offered to the expiry queue (without waiting; a full queue drops it with
// one log line). An event for a path that is waiting moves its deadline on; an event
// for a path that fell due makes it wait once more.
//
// Per event the loop only records the time (one clock reading per batch of events is
// enough) and arms nothing: each waiting path has one deadline, in a heap ordered by
// deadline under one timer, and when it is reached the latest time is looked at: a
// later event sets the deadline anew, 1.5 s after that event; otherwise the path is
// offered. What reaches the expiry queue, and when, is the same as with a timer
// re-armed on every event.
//
// The loop alone changes the set of paths (touch, taken, prune, drain); the timer's
// action, on the timer facility's thread, only takes due paths out of the heap and
// offers copies of them. The heap and each path's "waiting" mark are guarded by one
// lock, held for moments; the latest time is an atomic that the loop writes without
// it. The paths and the table live in an arena of their own (common/arena.h) that is
// given back to the system whenever the stage is empty.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/arena.h"
#include "common/chan.h"
#include "common/timers.h"

namespace watcher {

class debounceStage {
 public:
  debounceStage(common::TimerService& timers, common::Duration delay,
                common::Chan<std::string>& expiry);
  ~debounceStage();
  debounceStage(const debounceStage&) = delete;
  debounceStage& operator=(const debounceStage&) = delete;

  // An event for `path` at `now`.
  void touch(std::string_view path, common::TimePoint now);
  // The loop took `path` from the expiry queue: a path that does not wait again is
  // forgotten (the next event makes it anew, under the same rule).
  void taken(std::string_view path);
  // Forgets every path that does not wait (such as one whose offer was dropped).
  void prune();
  // Forgets every path; nothing is offered after it returns (an offer under way may
  // still complete).
  void drain();
  // Paths known, waiting or not.
  size_t size() const { return size_.load(std::memory_order_relaxed); }

 private:
  struct entry {
    std::atomic<int64_t> lastSeen;  // the latest event, as the clock's count
    std::atomic<bool> waiting{false};
    const std::pmr::string* path = nullptr;  // the table's key
    explicit entry(int64_t at) : lastSeen(at) {}
  };
  struct due {
    int64_t at;  // the deadline
    entry* e;
    bool operator>(const due& o) const { return at > o.at; }
  };
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using table = std::pmr::unordered_map<std::pmr::string, entry, hash, std::equal_to<>>;

  // Under mu_: puts `e` in the heap with its deadline, and arms the timer when it is
  // the earliest.
  void queueLocked(entry& e, int64_t deadline);
  void fire();
  // The loop: makes a new table in a fresh arena once the old one is empty.
  void releaseIfEmpty();

  common::TimerService& timers_;
  const int64_t delay_;
  common::Chan<std::string>& expiry_;

  // The table's nodes and keys. The table itself lives in place: made anew after a
  // storm, it takes no block of the process heap, which a late block would pin.
  common::Arena arena_;
  std::optional<table> table_;
  std::atomic<size_t> size_{0};

  std::mutex mu_;  // guards heap_ (and its arena), armedFor_, `waiting` changes, stopped_
  common::Arena heapArena_;
  std::pmr::vector<due> heap_{&heapArena_};
  int64_t armedFor_ = 0;  // the deadline the timer is armed for; 0: not armed
  bool stopped_ = false;
  std::unique_ptr<common::Timer> timer_;
};

}  // namespace watcher
