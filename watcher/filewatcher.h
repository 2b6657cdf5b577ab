// The folder watcher of the service: keeps the set of watched folders, debounces
// change events per path, qualifies the files and uploads them with three workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/chan.h"
#include "common/error.h"
#include "common/executor.h"
#include "common/sync.h"
#include "common/thread.h"
#include "common/timers.h"
#include "fsnotify/fsnotify.h"
#include "watcher/debounce.h"
#include "watcher/folder_set.h"
#include "watcher/upload_queue.h"

namespace watcher {

inline constexpr size_t kUploadQueueCapacity = 64;
// Due paths the event loop moves on per turn: a storm that falls due at once does not
// hold back its other inputs meanwhile.
inline constexpr size_t kDueSlice = 64;
inline constexpr std::chrono::nanoseconds kDebounceDelay{1'500'000'000};
inline constexpr std::chrono::seconds kCacheTtl{300};
inline constexpr int64_t kMaxFileSize = 1'048'576;
inline constexpr int kWorkers = 3;
// How long a thread of the folder calls stays after its last call.
inline constexpr std::chrono::milliseconds kFolderCallIdle{1000};
// How late the loop's timer may be armed for a deadline before it is armed again: the
// clock that moved on between its reading and the arming.
inline constexpr std::chrono::milliseconds kArmSlack{1};
// How often the event loop looks again, yielding in between, before it sleeps.
inline constexpr int kSpinTurns = 100;

// One status reading of a file.
struct FileStatus {
  int64_t size = 0;
  int64_t modTimeNs = 0;  // last-write time, nanoseconds since 1970-01-01 UTC
  bool isDir = false;
};

// One observed state of a file; its identity key tells uploaded states apart.
struct fileIdentity {
  std::string path;
  int64_t size = 0;
  int64_t modTimeNs = 0;
};

// SHA-256 of "path|size|modTimeNs" as 64 lower-case hex digits; an error when the
// system's hash provider fails.
common::Result<std::string> identityKey(const fileIdentity& id);

// What the watcher needs of the system; tests swap in fakes.
struct Deps {
  std::function<common::Result<std::unique_ptr<fsnotify::Watcher>>()> newFacility;
  // Absolute, lexically clean form of a configured folder string; lexical, so it
  // asks no file system.
  std::function<common::Result<std::string>(const std::string&)> absPath;
  // The identity of what is at a path now (fsnotify::folderIdentity): a folder's, or
  // a file's own; an error when nothing is there. May take as long as the file
  // system takes: it runs on a thread of its own.
  std::function<common::Result<fsnotify::FolderId>(const std::string&)> folderId;
  // Status of a path, following symbolic links. The error text is the cause only.
  std::function<common::Result<FileStatus>(const std::string&)> stat;
  // Sends one file; the error text goes into the failure log line.
  std::function<common::Status(const std::string& path, const std::string& apiKey)> uploadFile;
  // Called once, on the event loop's thread, when the first path enters the debounce:
  // its upload is due a debounce delay later, time enough to load what the first
  // connection needs (upload::Uploader::prepare). Returns at once. May be empty.
  std::function<void()> prepareUploads;
  // Timers and the monotonic clock; must outlive the watcher. When null the
  // watcher runs a timer thread of its own.
  common::TimerService* timers = nullptr;
};

#ifdef _WIN32
// The system's facility, path resolution and file status. The caller fills in
// uploadFile (the service with the HTTPS uploader of upload/uploader.h).
Deps systemDeps();
#endif

class FileWatcher {
 public:
  static common::Result<std::unique_ptr<FileWatcher>> New(std::string apiKey,
                                                          const std::vector<std::string>& folders,
                                                          Deps deps);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Replaces the key and brings the watched folders in line with `folders`. Waits at
  // most kPromptFolderWait for folders whose file system is slow to answer; those go
  // on being added (or removed) in the background and write their lines when done.
  void UpdateConfig(std::string apiKey, const std::vector<std::string>& folders);
  // Returns once the event loop has shut down. The loop itself runs from New on, on a
  // thread of the watcher's own, so that it takes events from the first folder's watch
  // on; Run waits for it (and so does the destructor, when nobody called Run).
  void Run();
  // Raises the stop signal once and waits until every worker has ended.
  void Stop();
  // The watcher may be destroyed once Run has returned (or was never called).

 private:
  struct Tag {};  // keeps construction to New while allowing make_unique

 public:
  FileWatcher(Tag, std::string apiKey, Deps deps, std::shared_ptr<fsnotify::Watcher> facility);

 private:
  friend class FileWatcherPeer;  // tests/support/watcher_peer.h

  struct cacheEntry {
    common::TimePoint uploadedAt;
  };
  common::Result<std::string> keyOf(const fileIdentity& id) const;
  void loop();
  void scheduleHandle(std::string_view path, common::TimePoint now);
  // Moves due paths on to the upload queue; true when more are due.
  bool offerDue(common::TimePoint now);
  void drainDebounce();
  void shutdown();
  void uploadWorker(int id);
  void handleFile(uploadQueue::job& job);
  bool alreadyUploaded(const std::string& key);
  void markUploaded(const std::string& key);
  void evictCache();

  // Fields guarded by mu_, which is held only for short copies and map operations.
  mutable common::Mutex mu_;
  std::string apiKey_;
  std::unordered_map<std::string, cacheEntry> uploaded_;

  // The loop task's own state (the stage lives while Run does; only the loop touches
  // it); the counts only for a look from outside.
  std::unique_ptr<debounceStage> debounce_;
  std::atomic<size_t> debounceSize_{0};
  std::atomic<uint64_t> wakeups_{0};  // how often the loop woke from waiting
  std::atomic<uint64_t> handled_{0};  // events the loop has taken and handled

  const Deps deps_;
  // SHA-256 of identity keys as 64 hex digits; when empty, common::sha256Hex.
  std::function<common::Result<std::string>(std::string_view)> hash_;
  std::unique_ptr<common::TimerService> ownTimers_;
  common::TimerService* timers_;
  uploadQueue uploadQueue_{kUploadQueueCapacity};
  // Shared with the folder calls still under way, which may outlive the watcher.
  std::shared_ptr<fsnotify::Watcher> watcher_;
  // Runs the folder set's file-system calls; its end abandons those that hang. With
  // the folders' parents watched such calls are rare (a change, a name change, the
  // review), so a thread is not kept long after its call: under Wine each costs 2-3 MB.
  common::Executor folderCalls_{common::ExecutorOptions{.idleEnd = kFolderCallIdle}};
  std::unique_ptr<folderSet> folders_;  // lives on the loop's thread
  common::StopSignal done_;
  std::once_flag once_;

  // Counter of running workers; Stop waits for zero.
  common::Mutex wgMu_;
  common::CondVar wgCv_;
  int wg_ = 0;
  std::vector<common::Thread> workers_;
  std::mutex loopMu_;  // whoever joins the loop holds it
  common::Thread loop_;
};

}  // namespace watcher
