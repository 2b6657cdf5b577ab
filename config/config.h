// The configuration record and the manager that loads, hands out and saves it.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"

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

// The configuration manager of a process: loads "config.json" from the directory of
// the executable, hands out copies of the record in force and saves new records.
class Manager {
 public:
  // Path of "config.json" beside the running executable. Fails only when the
  // executable's own path cannot be determined; a missing or unreadable file gives
  // a log line and the empty record.
  friend common::Result<std::unique_ptr<Manager>> NewManager();
  // The same for a given file path (tests, and NewManager itself).
  static std::unique_ptr<Manager> newManagerAt(std::string path);

  // A copy of the record in force (an empty record when none is).
  Config Current() const;
  // Writes `cfg` to the file and, on success, makes that very record the one in
  // force. The caller must not change it afterwards.
  common::Status Save(ConfigPtr cfg);
  const std::string& Path() const { return path_; }

  // Reads and decodes the file; on success the new record is in force.
  common::Status reload();

 private:
  struct Tag {};  // keeps construction to newManagerAt while allowing make_unique

 public:
  Manager(Tag, std::string path) : path_(std::move(path)) {}

 private:
  mutable std::shared_mutex mu_;  // guards current_
  const std::string path_;
  ConfigPtr current_;
};

common::Result<std::unique_ptr<Manager>> NewManager();

}  // namespace config
