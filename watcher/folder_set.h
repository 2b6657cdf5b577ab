// The set of watched folders: which configured folders are watched, adding and
// removing them as the configuration changes, and the periodic look at each one.
//
// Every call that reaches the file system (the facility's add and remove, which read
// a folder's status and open or close it, and the identity check of the review) runs
// on a thread of the watcher's executor (common/executor.h). A folder on a share
// that does not answer therefore holds back nothing else: not the event loop, not the
// facility's reader, not the other folders, not a configuration update beyond a short
// wait, not Stop. Such a call keeps shared ownership of what it touches (this set and the
// facility), so the watcher may be gone when it returns; its late result is then
// dropped.
//
// The set itself is changed only under its lock, for moments. A folder is in one of
// two states: being added (a call is under way) or watched. Each add has a number of
// its own; an answer whose number is no longer the folder's belongs to a change that
// has been overtaken (the folder was removed, or added anew) and is discarded, a
// watch it made late being let go again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/chan.h"
#include "common/error.h"
#include "common/timers.h"
#include "fsnotify/fsnotify.h"

namespace watcher {

// How long a configuration change (and the start) waits for the folders it adds or
// removes before it lets the ones still under way finish in the background.
inline constexpr std::chrono::seconds kPromptFolderWait{2};

class folderSet : public std::enable_shared_from_this<folderSet> {
 public:
  struct Calls {
    std::shared_ptr<fsnotify::Watcher> facility;
    // Absolute, lexically clean form of a configured folder string. Lexical: it asks
    // no file system (GetFullPathNameW), so it runs where it is called.
    std::function<common::Result<std::string>(const std::string&)> absPath;
    // The identity of the folder at a path now; an error when there is none.
    std::function<common::Result<fsnotify::FolderId>(const std::string&)> folderId;
    // Runs a call on a thread that may wait (common::Executor::submitter); fails
    // when none can be had, and the call has not run then.
    std::function<common::Status(std::function<void()>)> submit;
  };
  explicit folderSet(Calls calls) : calls_(std::move(calls)) {}

  // Brings the watched folders in line with `configured`, compared by their
  // resolved absolute paths: a folder already watched (or being added) under the
  // path a string resolves to is left alone, and strings that resolve to one folder
  // count as one. Removes come first, then adds in configuration order. Waits until
  // every call it started has answered, `kPromptFolderWait` has passed on `timers`,
  // or `stop` is raised, and writes the lines of the answers in that order; a call
  // still under way then writes its own line when it answers.
  void update(const std::vector<std::string>& configured, common::TimerService& timers,
              common::StopSignal& stop);
  // The periodic look, started from the event loop and never waiting: every watched
  // folder whose identity check is not still under way is checked anew (gone, or
  // another folder at its path, ends its watch; another folder is watched anew), and
  // every configured folder that is not watched is tried again. A failure that was
  // written once is not written again.
  void review();
  // The facility ended the watch on `path` by itself. A word about a watch that has
  // been replaced since (its folder identity is another one's) changes nothing.
  void watchEnded(const std::string& path, const fsnotify::FolderId& folder);
  // From now on, late answers write nothing and the review does nothing.
  void abandon();

 private:
  struct slot {
    bool watched = false;  // false: being added
    uint64_t op = 0;       // the add that makes or made the watch
    fsnotify::FolderId id;
    bool checking = false;  // an identity check is under way
  };
  // The lines of one call, in the order its change asked for them: the waiting
  // update writes them, or, once it has stopped waiting, the call itself.
  struct outcome {
    bool done = false;
    bool handedOver = false;
    std::vector<std::string> lines;
  };
  using outcomePtr = std::shared_ptr<outcome>;

  common::Result<std::string> resolve(const std::string& folder) const;
  // Starts `call` through calls_.submit; without a thread, `unstarted` runs instead.
  void launch(const std::function<void()>& call, const std::function<void()>& unstarted);
  void addCall(const std::string& path, uint64_t op, const outcomePtr& o, bool review);
  void removeCall(const std::string& path, const outcomePtr& o);
  void checkCall(const std::string& path, uint64_t op);
  // Under mu_: the call's lines go to the waiting update, or into `out` for the
  // caller to write once it has let go of the lock.
  void finishLocked(outcome& o, std::vector<std::string> lines, std::vector<std::string>& out);
  void awaitInOrder(const std::vector<outcomePtr>& order, common::TimerService& timers,
                    common::StopSignal& stop);
  static void write(const std::vector<std::string>& lines);

  const Calls calls_;
  std::mutex updateMu_;        // one update at a time (there is one caller)
  common::Notifier progress_;  // a call answered, the wait ran out, or stop

  std::mutex mu_;
  std::unordered_map<std::string, slot> slots_;  // by absolute path
  std::vector<std::string> configured_;          // resolved, distinct, in configuration order
  std::unordered_set<std::string> reported_;     // unwatched paths whose failure was written
  uint64_t nextOp_ = 0;
  bool abandoned_ = false;
};

}  // namespace watcher
