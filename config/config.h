// The configuration record and the manager that loads, hands out and saves it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/chan.h"
#include "common/error.h"
#include "fsnotify/fsnotify.h"

namespace config {

// The configuration record. An absent folder list (nullopt) and an empty one are
// different values: they are written as null and [] respectively.
struct Config {
  std::string APIKey;
  std::optional<std::vector<std::string>> WatchFolders;

  bool operator==(const Config&) const = default;
};

// Records are shared between tasks once published and never changed in place.
using ConfigPtr = std::shared_ptr<const Config>;

// A subscription: holds at most one record, always the newest; never closed.
using Subscription = common::Chan<ConfigPtr>;

// Makes the notification facility that watches the file's directory.
using FacilityFactory = std::function<common::Result<std::unique_ptr<fsnotify::Watcher>>()>;

// A reload in the watch loop that fails because another process holds the file open
// without sharing (a writer in the middle of saving it) is tried again this often, up
// to this many more times, before its error is reported: about four seconds in all.
inline constexpr std::chrono::milliseconds kReloadRetryInterval{200};
inline constexpr int kReloadRetries = 20;

// Waits `d` before the next try of such a reload; returns false when the manager was
// stopped first. The default waits on the manager's stop signal; tests replace it.
using RetryPause = std::function<bool(std::chrono::milliseconds d)>;

// The configuration manager of a process: loads "config.json" from the directory of
// the executable, hands out copies of the record in force and saves new records.
class Manager {
 public:
  // A manager for a given file path (tests, and NewManager itself). Without a
  // factory the system's notification facility is used where there is one.
  static std::unique_ptr<Manager> newManagerAt(std::string path,
                                               FacilityFactory newFacility = nullptr,
                                               RetryPause pause = nullptr);

  // A copy of the record in force (an empty record when none is).
  Config Current() const;
  // Writes `cfg` to the file and, on success, makes that very record the one in
  // force. The caller must not change it afterwards.
  common::Status Save(ConfigPtr cfg);
  const std::string& Path() const { return path_; }
  // Why the file could not be loaded when the manager was made: the error of that
  // first reload ("read: ..." with the system's error, which tells a missing file by
  // its code, or "parse: ..."), or none when the file was loaded. Set before the
  // manager is handed out and never changed, so it is read without a lock.
  const std::optional<common::Error>& LoadError() const { return loadError_; }

  // A new queue that receives every later record.
  std::shared_ptr<Subscription> Subscribe();
  // Removes the queue from the subscribers; a record waiting in it stays.
  void Unsubscribe(const std::shared_ptr<Subscription>& queue);
  // Watches the file's directory until Stop, reloading on every write or create
  // of the file and delivering each reloaded record; blocks the calling task all
  // that time (the verb Run says so throughout; Start returns at once). Errors only
  // from setting up.
  common::Status RunWatchLoop();
  // Ends a running RunWatchLoop; may be called any number of times, before or after it.
  void Stop();

 private:
  struct Tag {};  // keeps construction to newManagerAt while allowing make_unique

 public:
  Manager(Tag, std::string path, FacilityFactory newFacility, RetryPause pause)
      : path_(std::move(path)), newFacility_(std::move(newFacility)), pause_(std::move(pause)) {}

 private:
  friend class ManagerPeer;  // tests/support/manager_peer.h

  // Reads and decodes the file; on success the new record is in force.
  common::Status reload();
  // Delivers `cfg` to every subscriber, replacing a record not yet taken.
  void notify(const ConfigPtr& cfg);
  // reload, tried again while another process holds the file without sharing;
  // nullopt when the manager was stopped during a pause.
  std::optional<common::Status> reloadRetrying();
  // Waits `d` or until Stop; false when stopped.
  bool pauseUntilStopped(std::chrono::milliseconds d);

  mutable std::shared_mutex mu_;  // guards current_
  const std::string path_;
  std::optional<common::Error> loadError_;  // written only by newManagerAt
  ConfigPtr current_;
  std::vector<std::shared_ptr<Subscription>> subscribers_;
  std::mutex subMu_;  // guards subscribers_
  FacilityFactory newFacility_;
  RetryPause pause_;
  common::StopSignal done_;
  std::once_flag stopOnce_;
};

// The manager of "config.json" beside the running executable. Fails only when the
// executable's own path cannot be determined; a missing or unreadable file gives a
// log line and the empty record.
common::Result<std::unique_ptr<Manager>> NewManager();

}  // namespace config
