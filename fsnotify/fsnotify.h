// The file-system notification facility: watches folders (not recursively) and
// reports the changes of the entries directly inside them.
#pragma once

#include <array>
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

// What tells a folder from another one that later took its path (the old one renamed
// away or deleted, a new one made): the volume's serial number and the folder's file
// ID. A file system that gives neither leaves them zero, and such an identity is
// unknown: it matches nothing and differs from nothing.
struct FolderId {
  uint64_t volume = 0;
  std::array<uint8_t, 16> file{};
  // A folder, not a file. A file and a folder are never the same, even where a file
  // system hands a deleted file's number to the next one made (as Wine's, from Linux
  // inode numbers, does).
  bool folder = false;

  bool known() const {
    for (uint8_t b : file) {
      if (b != 0) return true;
    }
    return false;
  }
  // Two identities tell two different folders apart: both known, and not the same.
  bool differsFrom(const FolderId& other) const {
    return known() && other.known() &&
           (volume != other.volume || file != other.file || folder != other.folder);
  }
};

struct Event {
  std::string path;         // watched folder path joined with the entry's name
  uint32_t ops = 0;         // set of Op bits
  std::string renamedFrom;  // for a create caused by a rename: the old path, if known
  // The facility ended this watch by itself (the folder was deleted or access to it
  // was refused): a remove event whose path is the watched path as given to add.
  bool watchEnded = false;
  FolderId folder{};  // with watchEnded: the identity of the folder that watch was on
  // From a watch of the names of a folder's subfolders (addNames): a subfolder made,
  // removed or renamed, by its path; with watchEnded, that watch itself has ended.
  // Nothing in such an event is a file to be handled.
  bool names = false;
};

inline constexpr size_t kEventQueueCapacity = 50;

// One instance: the queues and the folder operations. Implemented over the system's
// directory-change notifications on Windows, and by fakes in tests.
class Watcher {
 public:
  virtual ~Watcher() = default;

  // Starts watching the entries of a folder; returns once the watch is in place, with
  // the identity of the folder it watches (for a path that names a file: the file's
  // own, as far as it can be read). A device (CON, NUL, COM1, a \\.\ or \\?\ path
  // that names no folder) fails with "not a folder".
  // Spellings of one folder that differ only in letter case share one watch, which
  // lasts until each of them has been removed as often as it was added; an add that
  // finds another folder at the path than the one watched moves the watch, with all
  // its users, to the folder there now.
  // On a closed instance: "changewire: watcher already closed".
  //
  // add and remove make their file-system calls (status, opening and closing the
  // folder) on the calling thread, and may take as long as the file system takes;
  // the facility's own reader never waits for a file system. So a caller that must
  // not be held up calls them on a thread of an executor (common/executor.h).
  virtual common::Result<FolderId> add(const std::string& path) = 0;
  // Stops a folder's watch. For a folder without a watch:
  // "changewire: can't remove non-existent watch: <path>". On a closed instance it
  // succeeds without effect.
  virtual common::Status remove(const std::string& path) = 0;
  // Starts watching the names of the folders directly inside `folder`
  // (FILE_NOTIFY_CHANGE_DIR_NAME): a subfolder made, removed or renamed is reported
  // as an event with `names` set, by its path, and nothing else of the folder is.
  // Separate from add: a folder may be watched both ways. Each addNames counts as one
  // user, until removeNames has been called as often; spellings that differ only in
  // letter case share one watch. Fails as add does, and with "not a folder" for a
  // file; an instance that cannot watch names fails every call. The same threads
  // rule as for add and remove holds.
  virtual common::Result<FolderId> addNames(const std::string& folder) {
    (void)folder;
    return common::fail("changewire: folder names can't be watched");
  }
  virtual common::Status removeNames(const std::string& folder) {
    (void)folder;
    return {};
  }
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
// The identity of what is at `path` now: the folder's, or for a path that names a
// file the file's own, as add returns it; an error when nothing is there. Opens the
// path, so it takes as long as the file system takes.
common::Result<FolderId> folderIdentity(const std::string& path);
#endif

}  // namespace fsnotify
