#include "watcher/debounce.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "common/log.h"
#include "common/path.h"

namespace watcher {

namespace {

int64_t countOf(common::TimePoint t) {
  return t.time_since_epoch().count();
}

}  // namespace

debounceStage::debounceStage(common::TimerService& timers, common::Duration delay,
                             common::Chan<std::string>& expiry)
    : timers_(timers), delay_(delay.count()), expiry_(expiry), table_(std::in_place, &arena_) {}

debounceStage::~debounceStage() {
  drain();
}

void debounceStage::touch(std::string_view path, common::TimePoint now) {
  const int64_t at = countOf(now);
  auto it = table_->find(path);
  if (it == table_->end()) {
    it = table_
             ->emplace(std::piecewise_construct, std::forward_as_tuple(path),
                       std::forward_as_tuple(at))
             .first;
    entry& e = it->second;
    e.path = &it->first;
    size_.store(table_->size(), std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    e.waiting.store(true);
    queueLocked(e, at + delay_);
    return;
  }
  entry& e = it->second;
  // The time first, then the look at the mark; the timer's action clears the mark
  // first, then reads the time. So either it sees this event, or this sees the mark
  // cleared and queues the path anew.
  e.lastSeen.store(at);
  if (e.waiting.load()) return;
  std::lock_guard lock(mu_);
  if (e.waiting.load()) return;
  e.waiting.store(true);
  queueLocked(e, at + delay_);
}

void debounceStage::queueLocked(entry& e, int64_t deadline) {
  if (stopped_) return;
  heap_.push_back({deadline, &e});
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  if (armedFor_ != 0 && armedFor_ <= deadline) return;
  armedFor_ = deadline;
  const common::Duration wait(std::max<int64_t>(0, deadline - countOf(timers_.now())));
  if (timer_) {
    timer_->reset(wait);
  } else {
    timer_ = timers_.oneShot(wait, [this] { fire(); });
  }
}

void debounceStage::fire() {
  // In slices: when thousands of paths fall due at once, no more than a slice of
  // copies is alive at a time (the process heap keeps what a peak made it take).
  constexpr size_t kSlice = 64;
  std::vector<std::string> offers;
  offers.reserve(kSlice);
  for (bool more = true; more;) {
    offers.clear();
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      const int64_t now = countOf(timers_.now());
      while (offers.size() < kSlice && !heap_.empty() && heap_.front().at <= now) {
        std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
        entry& e = *heap_.back().e;
        heap_.pop_back();
        e.waiting.store(false);
        const int64_t last = e.lastSeen.load();
        if (last + delay_ > now) {
          // An event came since: the path waits 1.5 s from that one.
          e.waiting.store(true);
          heap_.push_back({last + delay_, &e});
          std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
          continue;
        }
        offers.emplace_back(*e.path);
      }
      more = !heap_.empty() && heap_.front().at <= now;
      if (!more) {
        armedFor_ = heap_.empty() ? 0 : heap_.front().at;
        if (armedFor_ != 0) timer_->reset(common::Duration(armedFor_ - now));
      }
    }
    for (std::string& path : offers) {
      const std::string name(common::baseName(path));
      if (!expiry_.tryPush(std::move(path))) {
        common::log::print(common::cat("watcher: debounce expiry channel full, dropping ", name));
      }
    }
  }
}

void debounceStage::taken(std::string_view path) {
  auto it = table_->find(path);
  if (it == table_->end()) return;
  {
    // Only the loop queues a path that is not waiting, so it stays so.
    std::lock_guard lock(mu_);
    if (it->second.waiting.load()) return;
  }
  table_->erase(it);
  size_.store(table_->size(), std::memory_order_relaxed);
  releaseIfEmpty();
}

void debounceStage::prune() {
  {
    std::lock_guard lock(mu_);
    std::erase_if(*table_, [](const auto& kv) { return !kv.second.waiting.load(); });
  }
  size_.store(table_->size(), std::memory_order_relaxed);
  releaseIfEmpty();
}

void debounceStage::drain() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    heap_.clear();
    armedFor_ = 0;
  }
  // Outside the lock: the action that may be running waits for it, and sees stopped_.
  if (timer_) timer_->stop();
  table_->clear();
  size_.store(0, std::memory_order_relaxed);
  releaseIfEmpty();
}

void debounceStage::releaseIfEmpty() {
  if (!table_->empty()) return;
  table_.reset();
  arena_.release();
  table_.emplace(&arena_);
  std::lock_guard lock(mu_);
  if (heap_.empty()) {
    std::pmr::vector<due>(&heapArena_).swap(heap_);
    heapArena_.release();
  }
}

}  // namespace watcher
