// The debounce stage: a path falls due 1.5 s after its latest create or write event.
// An event for a path that waits moves its deadline on, to 1.5 s after that event; a
// path that fell due has left the stage, so its next event makes it wait anew.
//
// The stage belongs to the event loop: one thread makes every call, nothing in it is
// shared, and it arms no timer of its own (the loop asks for the next deadline and
// arms one timer for it). Every path waits the same delay, so the order of the paths'
// latest events is also the order of their deadlines: the paths are kept in a list in
// that order, an event moves its path to the end, and due paths leave from the front.
//
// The table and its keys live in an arena of their own (common/arena.h), given back
// to the system whenever the stage is empty: after a storm of names nothing of it
// stays behind in the process heap.
#pragma once

#include <cstddef>
#include <functional>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/arena.h"
#include "common/timers.h"

namespace watcher {

class debounceStage {
 public:
  explicit debounceStage(common::Duration delay);
  debounceStage(const debounceStage&) = delete;
  debounceStage& operator=(const debounceStage&) = delete;

  // An event for `path` at `now`; times never go back.
  void touch(std::string_view path, common::TimePoint now);
  // When the first waiting path falls due; nothing when none waits.
  std::optional<common::TimePoint> nextDue() const;
  // Takes at most `most` of the paths due at `now` (due: `now` is at least 1.5 s after
  // its latest event), the earliest first, each forgotten before `take` gets it. True
  // when more paths are due.
  bool takeDue(common::TimePoint now, size_t most, const std::function<void(std::string)>& take);
  // Forgets every path, giving each to `left` (the earliest deadline first).
  void drain(const std::function<void(std::string)>& left);
  // Paths waiting.
  size_t size() const { return table_->size(); }

 private:
  // A waiting path, linked into the list of paths in the order of their latest events.
  struct entry {
    common::TimePoint lastSeen;
    entry* prev = nullptr;
    entry* next = nullptr;
    const std::pmr::string* path = nullptr;  // the table's key
  };
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using table = std::pmr::unordered_map<std::pmr::string, entry, hash, std::equal_to<>>;

  // Whether the first path is due at `now`: 1.5 s or more after its latest event.
  bool firstDue(common::TimePoint now) const;
  void linkLast(entry& e);
  void unlink(entry& e);
  // Takes the first path out: unlinked, its copy handed back, its entry erased.
  std::string popFirst();
  // Makes a new table in a fresh arena once the old one is empty.
  void releaseIfEmpty();

  const common::Duration delay_;
  common::Arena arena_;
  // In place: made anew after a storm, it takes no block of the process heap, which a
  // later block would pin.
  std::optional<table> table_;
  entry* first_ = nullptr;
  entry* last_ = nullptr;
};

}  // namespace watcher
