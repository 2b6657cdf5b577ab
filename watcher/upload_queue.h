// The upload queue between the event loop and the workers: first in, first out, with a
// fixed number of places, and one rule for the take. While the queue is open a worker
// takes the first path whose folder has no worker in its status call: a folder whose
// file system does not answer (a share that is down) holds one worker, never all of
// them, and the paths of other folders go on being taken in their order. A healthy
// folder's status call lasts a moment, so its next path waits no longer than that.
// Once the queue is closed (the stop), every path is taken in order until none is left.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace watcher {

// The folder of a path: everything before its last backslash or slash.
std::string_view folderOf(std::string_view path);

class uploadQueue {
 public:
  class job;

  explicit uploadQueue(size_t capacity) : capacity_(capacity) {}
  uploadQueue(const uploadQueue&) = delete;
  uploadQueue& operator=(const uploadQueue&) = delete;

  // Offers without waiting: true when `path` was moved in; false, leaving it the
  // caller's, when every place is taken or the queue is closed.
  bool tryPushFrom(std::string& path);
  // Wakes every worker; what the queue holds is still taken.
  void close();
  // Waits for a path the rule lets this worker take; nothing once the queue is closed
  // and empty. The path's folder counts as in a status call until the job says it
  // answered (or ends).
  std::optional<job> take();
  size_t size() const;

 private:
  void answered(const std::string& folder);

  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // a path arrived, a status call answered, or closed
  std::deque<std::string> items_;
  // Folders with a worker in a status call, and how many (more than one only after
  // the close).
  std::unordered_map<std::string, int, hash, std::equal_to<>> calling_;
  bool closed_ = false;
};

// A path a worker took.
class uploadQueue::job {
 public:
  job(job&& o) noexcept : q_(o.q_), path_(std::move(o.path_)) { o.q_ = nullptr; }
  job& operator=(job&&) = delete;
  ~job() { answered(); }

  const std::string& path() const { return path_; }
  // The status call of the path has answered: the folder's next path may be taken.
  void answered() {
    if (q_ != nullptr) q_->answered(std::string(folderOf(path_)));
    q_ = nullptr;
  }

 private:
  friend class uploadQueue;
  job(uploadQueue& q, std::string path) : q_(&q), path_(std::move(path)) {}
  uploadQueue* q_;
  std::string path_;
};

}  // namespace watcher
