// The file-system notification facility: watches folders (not recursively) and
// reports the changes of the entries directly inside them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/chan.h"
#include "common/error.h"

namespace fsnotify {

// Kinds of change; an event carries a set of them.
enum Op : uint32_t {
  Create = 1,
  Write = 2,
  Remove = 4,
  Rename = 8,
  Chmod = 16,
};

// The kinds present, in the order CREATE, REMOVE, WRITE, RENAME, CHMOD, joined by
// "|"; an empty set reads "[no events]".
std::string opText(uint32_t ops);

struct Event {
  std::string path;         // watched folder path joined with the entry's name
  uint32_t ops = 0;         // set of Op bits
  std::string renamedFrom;  // for a create caused by a rename: the old path, if known
  // The facility ended this watch by itself (the folder was deleted or access to it
  // was refused): a remove event whose path is the watched path as given to add.
  bool watchEnded = false;
};

inline constexpr size_t kEventQueueCapacity = 50;

// One instance: the queues and the folder operations. Implemented over the system's
// directory-change notifications on Windows, and by fakes in tests.
class Watcher {
 public:
  virtual ~Watcher() = default;

  // Starts watching the entries of a folder; returns once the watch is in place.
  // Spellings of one folder that differ only in letter case share one watch, which
  // lasts until each of them has been removed as often as it was added.
  // On a closed instance: "changewire: watcher already closed".
  virtual common::Status add(const std::string& path) = 0;
  // Stops a folder's watch. For a folder without a watch:
  // "changewire: can't remove non-existent watch: <path>". On a closed instance it
  // succeeds without effect.
  virtual common::Status remove(const std::string& path) = 0;
  // Ends every watch, then closes both queues; a second close returns at once.
  virtual common::Status close() = 0;

  // Change events; capacity 50. While it is full the facility reads no further
  // notifications, but add, remove and close are still carried out at once.
  virtual common::Chan<Event>& events() = 0;
  // Errors; capacity 0: an error is handed over only when the consumer takes it.
  virtual common::Chan<common::Error>& errors() = 0;
};

#ifdef _WIN32
// Creates an instance with its reader thread.
common::Result<std::unique_ptr<Watcher>> create();
#endif

}  // namespace fsnotify
