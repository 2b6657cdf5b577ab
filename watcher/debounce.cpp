#include "watcher/debounce.h"

#include <tuple>

namespace watcher {

debounceStage::debounceStage(common::Duration delay)
    : delay_(delay), table_(std::in_place, &arena_) {}

void debounceStage::touch(std::string_view path, common::TimePoint now) {
  auto it = table_->find(path);
  if (it == table_->end()) {
    it = table_
             ->emplace(std::piecewise_construct, std::forward_as_tuple(path),
                       std::forward_as_tuple())
             .first;
    entry& e = it->second;
    e.path = &it->first;
    e.lastSeen = now;
    linkLast(e);
    return;
  }
  entry& e = it->second;
  e.lastSeen = now;
  if (&e != last_) {
    unlink(e);
    linkLast(e);
  }
}

std::optional<common::TimePoint> debounceStage::nextDue() const {
  if (first_ == nullptr) return std::nullopt;
  return first_->lastSeen + delay_;
}

bool debounceStage::takeDue(common::TimePoint now, size_t most,
                            const std::function<void(std::string)>& take) {
  for (size_t n = 0; n < most && firstDue(now); ++n) take(popFirst());
  const bool more = firstDue(now);
  releaseIfEmpty();
  return more;
}

void debounceStage::drain(const std::function<void(std::string)>& left) {
  while (first_ != nullptr) left(popFirst());
  releaseIfEmpty();
}

bool debounceStage::firstDue(common::TimePoint now) const {
  return first_ != nullptr && first_->lastSeen + delay_ <= now;
}

void debounceStage::linkLast(entry& e) {
  e.prev = last_;
  e.next = nullptr;
  if (last_ != nullptr) {
    last_->next = &e;
  } else {
    first_ = &e;
  }
  last_ = &e;
}

void debounceStage::unlink(entry& e) {
  (e.prev != nullptr ? e.prev->next : first_) = e.next;
  (e.next != nullptr ? e.next->prev : last_) = e.prev;
  e.prev = e.next = nullptr;
}

std::string debounceStage::popFirst() {
  entry& e = *first_;
  std::string path(*e.path);
  unlink(e);
  table_->erase(table_->find(std::string_view(path)));  // the entry and its key go here
  return path;
}

void debounceStage::releaseIfEmpty() {
  if (!table_->empty()) return;
  table_.reset();
  arena_.release();
  table_.emplace(&arena_);
}

}  // namespace watcher
