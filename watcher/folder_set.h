// The set of watched folders: which configured folders are watched, adding and
// removing them as the configuration changes, and noticing a folder replaced at its
// path, made after the start, or deleted and made again.
//
// A folder's own watch does not see its folder go: renamed away, it follows the
// folder to its new name. So every configured folder's parent is watched as well,
// for the names of its subfolders only (the facility's addNames), one watch for all
// the folders of one parent. A subfolder of it made, removed or renamed under a
// configured folder's name has that one folder looked at again at once: its identity
// checked (gone, or another folder there, ends its watch and watches the one there
// now), or, when it is not watched, an add tried. Nothing of such a watch is handled
// as a file, and it writes no line. A folder whose parent cannot be watched (a root,
// a share's root, no rights, a parent that is missing or went away, or one whose
// watch has not answered yet) is looked at every kFolderRecheck instead, as long as
// that lasts, and each such look tries a parent that failed again. While every parent
// is watched, no timer of the set runs at all.
//
// The set's state lives on the event loop's thread and nothing else touches it. Every
// call that reaches the file system (the facility's add and remove, which read a
// folder's status and open or close it, and the identity check of the review) runs
// through `Calls::offload`, on a thread of the watcher's executor (common/executor.h)
// that nobody waits for, and posts its answer back to the loop. A folder on a share that does not
// answer therefore holds back nothing else: not the event loop, not the facility's reader, not the
// folders being added, not a configuration change beyond a short wait, not Stop. The removals of
// one change, and the checks and tries of one look, share at most kSharedCalls calls, so that
// thousands of folders take a few threads: there a folder that does not answer holds back the
// others of its share only.
//
// A folder has at most one call under way at any time, whatever the changes and ticks
// meanwhile: a change that wants something else of a folder whose call has not
// answered records what it wants, and the answer decides what comes next (a re-add
// takes the answer of the add still under way; a re-add after a remove waits for
// that remove). So the calls under way never outnumber the folders.
//
// Once the loop has ended, posted work runs on the thread that posts it, one at a
// time; once the owner has gone, it is dropped. A call keeps shared ownership of what
// it touches (the facility and the mailbox), so the watcher may be gone when it
// returns.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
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
// How many calls the removals of one change, or the identity checks and tries of one
// review, take at most, however many folders there are.
inline constexpr size_t kSharedCalls = 32;
// How often a configured folder whose parent cannot be watched is looked at between
// the periodic reviews: one replaced at its path, made after the start, or deleted and
// made again is watched within this much of being there.
inline constexpr std::chrono::seconds kFolderRecheck{5};

// Work handed to the loop's thread by other threads (the answers of calls, changes).
// Ready on `wake()` while something waits. Once `goInline` has run, a post runs its
// work at once on the posting thread, one poster at a time; once `close` has run, a
// post drops its work.
class folderMailbox {
 public:
  void post(std::function<void()> fn);
  // The loop: runs what waits.
  void runWaiting();
  // The loop, as it ends.
  void goInline();
  void close();
  common::Chan<bool>& wake() { return wake_; }

 private:
  // Runs what waits, and what is posted meanwhile, holding turn_.
  void drain();

  std::mutex mu_;
  std::vector<std::function<void()>> items_;
  bool inline_ = false;
  bool closed_ = false;
  std::thread::id runner_;  // the thread running posted work now, if any
  std::mutex turn_;         // held by whoever runs posted work: one at a time
  common::Chan<bool> wake_{1};
};

class folderSet {
 public:
  struct Calls {
    std::shared_ptr<fsnotify::Watcher> facility;
    // Absolute, lexically clean form of a configured folder string. Lexical: it asks
    // no file system (GetFullPathNameW), so it runs where it is called.
    std::function<common::Result<std::string>(const std::string&)> absPath;
    // The identity of the folder at a path now; an error when there is none.
    std::function<common::Result<fsnotify::FolderId>(const std::string&)> folderId;
    // Runs a call that may block as long as a file system takes, on a thread nobody
    // waits for (common::Executor::submitter). Fails only when no thread can be had,
    // or the executor has stopped; the call has not run then.
    std::function<common::Status(std::function<void()>)> offload;
  };
  // The looks every kFolderRecheck, while a folder needs them, run on `timers`.
  folderSet(Calls calls, common::TimerService& timers);
  ~folderSet();
  folderSet(const folderSet&) = delete;
  folderSet& operator=(const folderSet&) = delete;

  // Any thread but the loop's. Brings the watched folders in line with `configured`,
  // compared by their resolved absolute paths: a folder already watched (or being
  // added) under the path a string resolves to is left alone, and strings that
  // resolve to one folder count as one. Waits until every folder it changed has
  // answered, `kPromptFolderWait` has passed on the timers, or `stop` is raised. The
  // lines of the answers are written in the change's order (removals, then additions
  // in configuration order) as long as it waits; later ones as they come.
  void update(const std::vector<std::string>& configured, common::StopSignal& stop);

  // The loop's source: ready when posted work waits; the loop then calls runPosted.
  common::Chan<bool>& posted() { return box_->wake(); }
  void runPosted() {
    box_->runWaiting();
    publish();
  }
  // The loop, at every tick: every watched folder without a call under way has its
  // identity checked (gone, or another folder at its path, ends its watch, and the
  // folder there is watched anew), and every configured folder not watched is tried
  // again. A failure that was written once is not written again. The looks every
  // kFolderRecheck do the same for the folders whose parent is not watched, but check
  // only identities the file system tells. Parents that could not be watched are
  // tried again by both.
  void review() {
    look(true);
    publish();
  }
  // The loop: a watch of a parent's names reports a subfolder made, removed or renamed
  // at `path`. Only a configured folder at that path (in any letter case) is looked at.
  void nameChanged(const std::string& path);
  // The loop: the facility ended the watch of the names of `parent` by itself (the
  // parent went away). Its folders are looked at every kFolderRecheck from now on.
  void parentEnded(const std::string& parent, const fsnotify::FolderId& id);
  // The loop: the facility ended the watch on `path` by itself. A word about a watch
  // that has been replaced since (its folder identity is another one's) changes
  // nothing.
  void watchEnded(const std::string& path, const fsnotify::FolderId& id);
  // The loop, as it ends: changes still waiting stop holding their lines, and posted
  // work runs from now on where it is posted.
  void loopEnded();
  // The owner, once the loop has ended: late answers write nothing.
  void abandon() { box_->close(); }
  // Any thread: the folder and parent calls under way, their answers not yet handled.
  // A call counts from before it starts; its answer, once the loop has done all that
  // the answer asked for and leaves the set.
  size_t callsUnderWay() const { return underWay_.load(std::memory_order_acquire); }

 private:
  struct logLine {
    std::string text;
    std::source_location at;
  };
  // The lines one folder owes a change that waits.
  struct slot {
    std::vector<logLine> lines;
    bool filled = false;
    bool free = false;  // the change no longer waits: written as they come
  };
  struct ticket {
    common::Notifier wake;
    std::atomic<bool> done{false};  // answered, or let go: the caller may return
    std::atomic<bool> late{false};  // the caller's wait ran out
  };
  struct change {
    std::vector<std::shared_ptr<slot>> order;
    size_t next = 0;  // lines before it are written
    std::shared_ptr<ticket> waiter;
  };
  enum class busy { none, add, remove, check };
  struct folder {
    bool wanted = false;     // configured now
    bool held = false;       // the facility holds a watch that our add made
    bool live = false;       // that watch is on the folder at the path, as far as we know
    bool announced = false;  // "watching" was written for that watch
    bool reported = false;   // a failure to watch it was written: tries are quiet until one works
    bool tryAdd = false;     // an add is due
    bool quiet = false;      // that add writes no failure line (a try of the review)
    busy call = busy::none;  // the one call under way
    bool again = false;      // a name change came while that call was under way
    bool attached = false;   // a user of its parent's watch (parent empty: none to use)
    std::string parent;      // whose names tell of this folder
    fsnotify::FolderId id;
    std::shared_ptr<slot> owed;  // the change waiting for this folder's next lines
  };
  // The watch of one parent's names, shared by its configured folders.
  struct parentWatch {
    std::unordered_set<std::string> users;  // wanted folders in it, by absolute path
    bool held = false;                      // the facility holds our addNames
    bool call = false;                      // an addNames or removeNames under way
    bool failed = false;  // could not be watched, or ended: its users need the looks
    fsnotify::FolderId id;
  };
  struct resolved {
    std::string as;
    common::Result<std::string> abs;
  };

  static logLine say(std::string text, std::source_location at = std::source_location::current()) {
    return {std::move(text), at};
  }
  static void write(const std::vector<logLine>& lines);
  common::Result<std::string> resolve(const std::string& folder) const;

  // Loop thread only from here on.
  void apply(const std::vector<resolved>& items, const std::shared_ptr<ticket>& waiter);
  void letGo(const std::shared_ptr<ticket>& waiter);
  // Decides the next call of a folder that has none under way.
  void settle(const std::string& path);
  // An add of its own, or a removal to be started with the others of the moment.
  void start(const std::string& path, folder& f, busy kind);
  void look(bool everyIdentity);
  // Starts the removals that settle asked for, several folders to a call.
  void launchRemovals();
  // Starts `kind` for every folder of `paths` (marked busy with it), in at most
  // kSharedCalls calls.
  void launchShared(busy kind, std::vector<std::string> paths);
  void added(const std::string& path, common::Result<fsnotify::FolderId> r);
  void removed(const std::string& path, const common::Status& st);
  void checked(const std::string& path, const common::Result<fsnotify::FolderId>& now);
  void endWatch(const std::string& path, folder& f);
  // Settles the folder after an answer, and looks at it again when a name change came
  // meanwhile.
  void next(const std::string& path);
  // A name change of a configured folder: its identity checked, or an add tried.
  void recheck(const std::string& path);
  void attach(const std::string& path, folder& f);
  void detach(const std::string& path, folder& f);
  void settleParent(const std::string& parent);
  void startParent(const std::string& parent, parentWatch& p, bool add);
  void parentAdded(const std::string& parent, const common::Result<fsnotify::FolderId>& r);
  void parentRemoved(const std::string& parent);
  // Looked at every kFolderRecheck: no parent to watch, or its watch is not (yet) in
  // place.
  bool needsLooks(const folder& f) const;
  // Arms the next look when some folder needs it, and disarms it when none does.
  void armLooks();
  // Hands the folder's lines to the change that waits for them, or writes them.
  void give(folder& f, std::vector<logLine> lines);
  void flush();
  void finish(change& c);
  // Takes the answers handled since the last time off callsUnderWay.
  void publish();

  const Calls calls_;
  common::TimerService& timers_;
  const std::shared_ptr<folderMailbox> box_ = std::make_shared<folderMailbox>();

  std::unique_ptr<common::Timer> recheck_;  // armed only while a folder needs the looks
  std::atomic<bool> recheckPosted_{false};  // a look waits in the mailbox
  bool loopEnded_ = false;           // posted work, one at a time, runs where it is posted now
  std::atomic<size_t> underWay_{0};  // calls started, less the answers published
  size_t answered_ = 0;              // answers handled, not yet published

  std::unordered_map<std::string, folder> folders_;       // by absolute path
  std::unordered_map<std::string, parentWatch> parents_;  // by parent path
  std::vector<std::string> removals_;                     // to be started by launchRemovals
  std::vector<std::unique_ptr<change>> waiting_;          // changes whose callers wait
};

}  // namespace watcher
