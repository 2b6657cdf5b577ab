/*
 * Workers block in take, which counts the path's folder in calling_; the job it returns gives that
 * count back through answered, waking workers that had passed the folder over. mu_ guards the
 * deque, the counts and closed_.
 */
#include "watcher/upload_queue.h"

namespace watcher {

std::string_view folderOf(std::string_view path) {
  const size_t pos = path.find_last_of("\\/");
  return pos == std::string_view::npos ? std::string_view() : path.substr(0, pos);
}

bool uploadQueue::tryPushFrom(std::string& path) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(path));
  }
  cv_.notify_one();
  return true;
}

void uploadQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<uploadQueue::job> uploadQueue::take() {
  std::unique_lock lock(mu_);
  for (;;) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      const std::string_view folder = folderOf(*it);
      if (!closed_ && calling_.contains(folder)) continue;
      // Copies the key before the move below, since folder is a view into *it.
      ++calling_[std::string(folder)];
      job taken(*this, std::move(*it));
      items_.erase(it);
      // Moving out nulls taken's q_, so its destructor does not call answered, which would lock
      // mu_ again while it is held here.
      return taken;
    }
    if (closed_ && items_.empty()) return std::nullopt;
    cv_.wait(lock);
  }
}

size_t uploadQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void uploadQueue::answered(const std::string& folder) {
  {
    std::lock_guard lock(mu_);
    auto it = calling_.find(folder);
    // After the close a folder can count 2; the first answer leaves 1 and wakes nobody.
    if (it == calling_.end() || --it->second > 0) return;
    calling_.erase(it);
  }
  cv_.notify_all();
}

}  // namespace watcher
