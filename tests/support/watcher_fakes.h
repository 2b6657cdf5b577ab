// Fakes for the watcher's dependencies, shared by its tests and the benchmark.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/path.h"
#include "common/timers.h"
#include "fsnotify/fsnotify.h"
#include "tests/support/log_capture.h"
#include "tests/support/log_lines.h"
#include "tests/support/manual_timers.h"
#include "watcher/extension.h"
#include "watcher/filewatcher.h"

namespace fakes {

// A gate that holds whoever passes it (uploads, slow folders) until opened.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  bool waitForWaiting(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return waiting_ >= n; });
  }
  // How many wait at the gate right now.
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// The notification facility, driven by the test.
class Facility final : public fsnotify::Watcher {
 public:
  common::Chan<fsnotify::Event> ev{fsnotify::kEventQueueCapacity};
  common::Chan<common::Error> err{0};

  Facility() {
    // Like the system's facility, which learns of room only while it holds events
    // back: a take costs the consumer nothing more when no add or remove waits.
    ev.setTakeListener([this] {
      if (roomWaiters_.load() > 0) room_.notify();
      if (sendWaits_.load() && sendWaits_.exchange(false)) sendRoom_.notify();
    });
  }

  common::Result<fsnotify::FolderId> add(const std::string& path) override {
    std::function<void()> gate;
    {
      std::lock_guard lock(mu_);
      calls.push_back("add " + path);
      if (closed_) return common::fail("changewire: watcher already closed");
      gate = addGate;
    }
    // The folder's status is asked first, as the system's facility does, and a slow
    // file system holds the call there.
    passSlow(path);
    {
      std::lock_guard lock(mu_);
      if (closed_) return common::fail("changewire: watcher already closed");
      if (failAdd.contains(path)) return common::fail("no such folder");
    }
    if (gate) gate();
    waitForRoom();
    std::lock_guard lock(mu_);
    watched.insert(path);
    ++added;
    return ids[path];
  }
  common::Status remove(const std::string& path) override {
    passSlow(path);
    waitForRoom();
    std::lock_guard lock(mu_);
    calls.push_back("remove " + path);
    if (closed_) return {};
    if (failRemove.contains(path)) return common::fail("remove refused");
    if (watched.erase(path) == 0) {
      return common::fail("changewire: can't remove non-existent watch: " + path);
    }
    return {};
  }
  // Watches of names: in calls of their own (nameCalls: "names P", "unnames P"), so
  // that the folder calls read as before. A parent in failNames is refused, as a
  // share's root or a folder without rights is; a slow parent holds the call.
  common::Result<fsnotify::FolderId> addNames(const std::string& folder) override {
    {
      std::lock_guard lock(mu_);
      nameCalls.push_back("names " + folder);
    }
    passSlow(folder);
    std::lock_guard lock(mu_);
    if (closed_) return common::fail("changewire: watcher already closed");
    if (failNames.contains(folder)) return common::fail("Access is denied.");
    ++nameUsers[folder];
    return ids[folder];
  }
  common::Status removeNames(const std::string& folder) override {
    std::lock_guard lock(mu_);
    nameCalls.push_back("unnames " + folder);
    if (closed_) return {};
    auto it = nameUsers.find(folder);
    if (it == nameUsers.end()) {
      return common::fail("changewire: can't remove non-existent watch: " + folder);
    }
    if (--it->second == 0) nameUsers.erase(it);
    return {};
  }
  // What a watch of a parent's names reports of its subfolder `path`.
  uint64_t sendName(const std::string& path, uint32_t ops) {
    fsnotify::Event e{path, ops, {}};
    e.names = true;
    return send(e);
  }
  // Watches of names held now, by parent; calls of names made so far that match.
  std::map<std::string, int> namesHeld() const {
    std::lock_guard lock(mu_);
    return nameUsers;
  }
  size_t nameCallCount(const std::string& call) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(nameCalls.begin(), nameCalls.end(), call));
  }
  void setFailNames(const std::string& folder, bool fail) {
    std::lock_guard lock(mu_);
    if (fail) {
      failNames.insert(folder);
    } else {
      failNames.erase(folder);
    }
  }
  common::Status close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ev.close();
    err.close();
    room_.notify();
    sendRoom_.notify();
    return {};
  }
  common::Chan<fsnotify::Event>& events() override { return ev; }
  common::Chan<common::Error>& errors() override { return err; }

  // Offers an event as the system's facility does: without waiting while there is
  // room; when the queue is full, it waits until the consumer has taken one (the
  // first take after that says so) and then fills the room that has come free.
  // Returns how many events have been sent so far, this one included; 0 when the
  // consumer took nothing for kSendPatience (it is stuck: the event is not sent, and
  // every later send that finds the queue full gives up at once).
  static constexpr std::chrono::seconds kSendPatience{5};
  uint64_t send(const std::string& path, uint32_t ops) {
    return send(fsnotify::Event{path, ops, {}});
  }
  uint64_t send(const fsnotify::Event& e) {
    if (ev.tryPush(e)) return ++sent_;
    const auto end = std::chrono::steady_clock::now() + kSendPatience;
    for (;;) {
      sendWaits_.store(true);  // before the next try, so that no take goes unnoticed
      if (ev.tryPush(e) || ev.closed()) return ++sent_;
      if (stuck_.load() || std::chrono::steady_clock::now() >= end ||
          !sendRoom_.waitFor(end - std::chrono::steady_clock::now())) {
        stuck_ = !ev.closed() && ev.size() >= fsnotify::kEventQueueCapacity;
        if (stuck_) return 0;
      }
    }
  }
  std::vector<std::string> takeCalls() {
    std::lock_guard lock(mu_);
    auto out = std::move(calls);
    calls.clear();
    return out;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t callCount(const std::string& call) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }
  bool isWatched(const std::string& path) const {
    std::lock_guard lock(mu_);
    return watched.contains(path);
  }
  // The identity of the folder at `path` from now on (unknown until set).
  void setId(const std::string& path, uint8_t first) {
    std::lock_guard lock(mu_);
    ids[path].file[0] = first;
  }
  fsnotify::FolderId idOf(const std::string& path) {
    std::lock_guard lock(mu_);
    return ids[path];
  }
  // The identity check of World: the identity at `path` now, counted once it is read.
  fsnotify::FolderId check(const std::string& path) {
    std::lock_guard lock(mu_);
    ++checks_[path];
    return ids[path];
  }
  // Identity checks of `path` that have read its identity so far.
  size_t checkCount(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = checks_.find(path);
    return it == checks_.end() ? 0 : it->second;
  }
  // Every call on `path` (add, remove, the identity check of World) waits at `g`
  // until it is opened, as on a share that does not answer.
  void setSlow(const std::string& path, std::shared_ptr<Gate> g) {
    std::lock_guard lock(mu_);
    slow_[path] = std::move(g);
  }
  void passSlow(const std::string& path) {
    std::shared_ptr<Gate> g;
    {
      std::lock_guard lock(mu_);
      if (auto it = slow_.find(path); it != slow_.end()) g = it->second;
    }
    if (g != nullptr) g->pass();
  }
  size_t addedCount() const {
    std::lock_guard lock(mu_);
    return added;
  }
  void setFailAdd(const std::string& path, bool fail) {
    std::lock_guard lock(mu_);
    if (fail) {
      failAdd.insert(path);
    } else {
      failAdd.erase(path);
    }
  }

  // Configure before use.
  std::set<std::string> failAdd, failRemove;
  std::function<void()> addGate;  // runs inside add, outside the fake's lock
  // Like a facility whose reader pushes events while it serves commands: add and
  // remove wait while the event queue is full, until the consumer takes one.
  bool blockWhileFull = false;

  std::set<std::string> watched;
  std::vector<std::string> calls;
  std::set<std::string> failNames;
  std::vector<std::string> nameCalls;
  std::map<std::string, int> nameUsers;  // watches of names, by parent
  std::map<std::string, fsnotify::FolderId> ids;
  size_t added = 0;  // adds that made a watch

 private:
  std::map<std::string, std::shared_ptr<Gate>> slow_;
  std::map<std::string, size_t> checks_;
  void waitForRoom() {
    if (!blockWhileFull) return;
    ++roomWaiters_;  // before the look at the queue, so that no take goes unnoticed
    while (!closed() && ev.size() >= fsnotify::kEventQueueCapacity) room_.wait();
    --roomWaiters_;
  }

  mutable std::mutex mu_;
  bool closed_ = false;
  common::Notifier room_;
  std::atomic<int> roomWaiters_{0};
  std::atomic<bool> sendWaits_{false};
  std::atomic<uint64_t> sent_{0};
  std::atomic<bool> stuck_{false};
  common::Notifier sendRoom_;
};

// Hands out a facility that the test keeps owning, so that it can be inspected
// after the code under test has destroyed its handle on it.
class Borrowed final : public fsnotify::Watcher {
 public:
  explicit Borrowed(Facility& f) : f_(f) {}
  common::Result<fsnotify::FolderId> add(const std::string& path) override { return f_.add(path); }
  common::Status remove(const std::string& path) override { return f_.remove(path); }
  common::Result<fsnotify::FolderId> addNames(const std::string& folder) override {
    return f_.addNames(folder);
  }
  common::Status removeNames(const std::string& folder) override { return f_.removeNames(folder); }
  common::Status close() override { return f_.close(); }
  common::Chan<fsnotify::Event>& events() override { return f_.events(); }
  common::Chan<common::Error>& errors() override { return f_.errors(); }

 private:
  Facility& f_;
};

struct Upload {
  std::string path, apiKey;
};

// Files, uploads and timers of one watcher under test.
struct World {
  testutil::ManualTimerService timers;
  Facility* facility = nullptr;  // owned by the watcher once created
  std::unique_ptr<Facility> pendingFacility = std::make_unique<Facility>();
  bool failFacility = false;

  mutable std::mutex mu;
  std::map<std::string, watcher::FileStatus> files;
  // A folder the facility watches exists, unless the test deleted it. The watcher's
  // identity checks read this on threads of their own, which may outlive the world:
  // they share it.
  struct Folders {
    std::mutex mu;
    std::set<std::string> deleted;
    bool isDeleted(const std::string& path) {
      std::lock_guard lock(mu);
      return deleted.contains(path);
    }
  };
  std::shared_ptr<Folders> folders = std::make_shared<Folders>();
  std::vector<Upload> uploads;
  std::function<common::Status(const std::string&)> uploadResult;  // default: success
  Gate* gate = nullptr;                                            // holds uploads when set
  // Status calls of files in these folders wait at their gate, as on a share that
  // does not answer. Set before the watcher is made.
  std::map<std::string, std::shared_ptr<Gate>> slowStat;

  // The folder disappears (the facility then refuses it), or comes back.
  void deleteFolder(const std::string& path, bool deleted = true) {
    {
      std::lock_guard lock(folders->mu);
      if (deleted) {
        folders->deleted.insert(path);
      } else {
        folders->deleted.erase(path);
      }
    }
    Facility* f = facility != nullptr ? facility : pendingFacility.get();
    f->setFailAdd(path, deleted);
  }

  void putFile(const std::string& path, int64_t size, int64_t modTimeNs = 1'700'000'000'000'000'000,
               bool isDir = false) {
    std::lock_guard lock(mu);
    files[path] = {size, modTimeNs, isDir};
  }
  std::vector<Upload> uploaded() const {
    std::lock_guard lock(mu);
    return uploads;
  }
  size_t uploadCount() const {
    std::lock_guard lock(mu);
    return uploads.size();
  }

  watcher::Deps deps() {
    watcher::Deps d;
    d.newFacility = [this]() -> common::Result<std::unique_ptr<fsnotify::Watcher>> {
      if (failFacility) return common::fail("CreateIoCompletionPort: out of resources");
      facility = pendingFacility.get();
      return std::unique_ptr<fsnotify::Watcher>(std::move(pendingFacility));
    };
    d.absPath = [](const std::string& p) -> common::Result<std::string> {
      if (p.find('?') != std::string::npos) return common::fail("The filename is invalid.");
      if (p == ".") return std::string("C:\\cwd");
      return common::cleanPath(p);
    };
    // Only what outlives the world with the watcher's folder calls: the facility they
    // share, and the shared folders.
    Facility* fac = facility != nullptr ? facility : pendingFacility.get();
    d.folderId = [fac,
                  shared = folders](const std::string& p) -> common::Result<fsnotify::FolderId> {
      fac->passSlow(p);
      if (shared->isDeleted(p)) {
        (void)fac->check(p);
        return common::fail("The system cannot find the file specified.");
      }
      return fac->check(p);
    };
    d.stat = [this](const std::string& p) -> common::Result<watcher::FileStatus> {
      if (auto it = slowStat.find(std::string(watcher::folderOf(p))); it != slowStat.end()) {
        it->second->pass();
      }
      std::lock_guard lock(mu);
      auto it = files.find(p);
      if (it != files.end()) return it->second;
      if (facility != nullptr && !folders->isDeleted(p) && facility->isWatched(p)) {
        return watcher::FileStatus{0, 0, true};
      }
      return common::fail("The system cannot find the file specified.");
    };
    d.uploadFile = [this](const std::string& p, const std::string& key) -> common::Status {
      if (gate) gate->pass();
      std::function<common::Status(const std::string&)> result;
      {
        std::lock_guard lock(mu);
        uploads.push_back({p, key});
        result = uploadResult;
      }
      return result ? result(p) : common::Status{};
    };
    d.timers = &timers;
    return d;
  }
};

}  // namespace fakes
