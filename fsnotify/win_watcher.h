// The Windows notification facility: one reader thread per instance waits on an I/O
// completion port for finished ReadDirectoryChangesW calls and for commands.
//
// Every watch (its buffer, its OVERLAPPED, its users) is touched only by the reader
// thread, so it needs no lock. add, remove and close are carried out by the reader
// too: the caller posts a command packet to the port and waits for the answer.
// A watch that is ended while its read is still pending is kept in `retired_` until
// that read's last completion has arrived, because the system writes into its
// buffer and OVERLAPPED up to that moment.
//
// The reader never waits for a file system. What can (the status of a path, opening
// a folder, cancelling its read and closing its handle: on a share that does not
// answer each can take a minute) happens on the caller's thread, before the command
// is posted (add: the folder is opened and its identity read) or after its answer
// (remove: the caller cancels and closes the handle the reader hands back). A watch
// the reader ends by itself (the folder went away, close) has its handle cancelled
// and closed on a thread of the facility's executor (common/executor.h). So one slow
// folder holds back neither the reader nor any other folder's events.
//
// The reader never waits for the consumer either: what does not fit into a queue
// stays in the reader's outbox, and the watch whose read produced it issues no new
// read until the outbox has gone out (the system keeps collecting changes in the
// meantime and reports an overflow if they don't fit). The queues tell the reader
// when a place comes free by posting a packet to its port. So add, remove and close
// are carried out at once even while nobody takes events: a caller may wait for them
// while the consumer of the events waits for that caller.
//
// A path that names a file is watched through a watch on its folder that reports
// only that entry's writes, removals and renames; a folder watched as a whole and
// for some of its files shares one handle. Each add of a path counts as one user of
// the watch, and the handle is ended once every user has removed it.
//
// A watch of a folder's names (addNames) has a handle of its own, asking only for
// changes of the names of its subfolders, in a set of its own (names_): it is no
// user of the folder's other watch, and their events never mix.
//
// Paths: a path is cleaned lexically (backslashes, no "." or "..", no duplicate or
// trailing separators) and its watch is found by the cleaned text upper-cased with
// the invariant locale (LCMapStringEx), which is how NTFS compares names for all
// practical purposes. Different spellings of one folder that clean to different
// texts (8.3 names, links) are different watches.
//
// The facility's parts: the caller side that passes commands to the reader
// (commands_win.cpp), the reader thread on the completion port (reader_win.cpp), the
// set of watches and their directory handles (watches_win.cpp), and the decoding of
// the system's change records (decode.cpp).
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "common/chan.h"
#include "common/error.h"
#include "common/executor.h"
#include "common/handles_win.h"
#include "common/sync.h"
#include "common/thread.h"
#include "fsnotify/fsnotify.h"

namespace fsnotify::internal {

using common::Error;
using common::Status;
using common::win::UniqueHandle;

inline constexpr DWORD kBufferBytes = 65536;
inline constexpr DWORD kFilter =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;
// A watch of a folder's names: its subfolders made, removed or renamed.
inline constexpr DWORD kNamesFilter = FILE_NOTIFY_CHANGE_DIR_NAME;
inline constexpr ULONG_PTR kCommandKey = 1;  // directory handles use their Watch's address as key
inline constexpr ULONG_PTR kRoomKey = 2;     // a queue that was full has room again
// How long close waits for the last completion of a cancelled read before it gives
// the watch's memory up for lost rather than free what the system may still write.
// Cancelling and closing run elsewhere and take a moment on a healthy folder; a
// folder whose close does not come back is not waited for longer than this.
inline constexpr DWORD kDrainTimeoutMs = 1000;

inline constexpr const char* kClosedText = "changewire: watcher already closed";
inline constexpr const char* kNoWatchText = "changewire: can't remove non-existent watch: ";
inline constexpr const char* kNotAFolderText = "not a folder";
inline constexpr const char* kOverflowText = "changewire: queue or buffer overflow";
inline constexpr const char* kOverrunText =
    "Windows system assumed buffer larger than it is, events have likely been missed";

// Upper-case form used to compare paths and names the way Windows does.
std::wstring fold(std::wstring_view s);
// The key of a watch: the cleaned folder path, folded.
std::wstring keyOf(std::string_view cleaned);
// The folder that holds a (cleaned) path, and the entry's name in it.
std::pair<std::string, std::string> splitParent(const std::string& cleaned);
// Errors with which the system says that a watched folder is gone for good.
bool folderGone(DWORD code);
// The identity of the file or folder open in `h`: FileIdInfo (the 128-bit file ID,
// unique on ReFS too), or where the system has none the 64-bit file index; unknown
// when neither can be read.
FolderId identityOf(HANDLE h);
// The identity of what is at `path` now (a folder's, or a file's own); an error when
// nothing is there. Opens the path, so it takes as long as the file system takes.
common::Result<FolderId> identityAt(const std::string& path);
// Cancels the read outstanding on a folder's handle and closes it, on the calling
// thread (which may have to wait as long as the file system takes).
Status cancelAndClose(UniqueHandle h);

struct Watch {
  struct FileUse {
    std::string name;  // as given first
    int users = 0;
  };
  OVERLAPPED ov{};
  UniqueHandle dir;
  FolderId id;  // of the folder the handle is open on
  std::vector<DWORD> buf = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));
  std::string folder;  // cleaned path that events are named by: a spelling still in use
  std::wstring key;
  std::vector<std::string> wholeAs;       // one cleaned spelling per add of the folder itself
  std::map<std::wstring, FileUse> files;  // by folded name
  std::string pendingOld;                 // old path of a rename reported last
  bool names = false;                     // a watch of the subfolders' names (addNames)
  int nameUsers = 0;                      // addNames calls not yet removed
  bool pending = false;                   // a read is outstanding
  bool paused = false;                    // the next read waits until the outbox is out
  bool retired = false;                   // ended; waits for its last completion

  bool wants(const Event& e) const;
};

class WinWatcher final : public Watcher {
 public:
  WinWatcher() : events_(kEventQueueCapacity), errors_(0) {}
  ~WinWatcher() override {
    (void)close();  // going away: nobody is left to tell
    reader_.join();
  }

  Status start();

  common::Result<FolderId> add(const std::string& path) override;
  Status remove(const std::string& path) override;
  common::Result<FolderId> addNames(const std::string& folder) override;
  Status removeNames(const std::string& folder) override;

  Status close() override;

  common::Chan<Event>& events() override { return events_; }
  common::Chan<Error>& errors() override { return errors_; }

 private:
  enum class Kind { add, remove, close };
  struct Command {
    Command(Kind k, std::string p) : kind(k), path(std::move(p)) {}
    Kind kind;
    std::string path;
    bool names = false;  // addNames or removeNames
    // Prepared by the caller before posting.
    std::string cleaned;
    std::string folder, file;  // add: the folder to open, and the entry when `path` is a file
    UniqueHandle dir;  // add: the folder, opened; the reader takes it when a new watch needs it
    FolderId id;       // add: the identity of that folder
    FolderId fileId;   // add of a path that names a file: the file's own identity
    std::optional<Error> statusError;  // remove: the status of the path could not be read
    // The answer, under mu_; the caller waits for it on `answered`, so that an answer
    // wakes its own caller and no other.
    common::CondVar answered;
    bool done = false;
    Status result;
    FolderId watched;      // add: the identity of the folder the watch is on
    UniqueHandle toClose;  // a handle the caller cancels and closes after the answer
  };

  // --- caller side (commands_win.cpp) ---
  // add and addNames: the folder opened here, the watch made by the reader.
  common::Result<FolderId> addWatch(const std::string& path, bool names);
  // Posts the command and waits for its answer. On a closed instance, answers at once
  // as the reader would.
  Status submit(Command& cmd);
  Status post(Command& cmd);
  Status postLocked(Command& cmd);
  // Waits for the reader's answer, or for the reader to have ended without one.
  Status await(Command& cmd);
  void answer(Command& cmd, Status st);
  bool closing();

  // --- the reader thread (reader_win.cpp) ---
  void run();
  void finish();
  void pushError(Error e) { errOutbox_.push_back(std::move(e)); }
  // Hands the outbox to the queues as far as they have room. True when nothing is
  // left; otherwise the next take from a queue posts a room packet.
  bool deliver();
  // Issues the next read of every watch that waited for the outbox.
  void resumePaused();
  void onCompletion(Watch& w, OVERLAPPED* ov, BOOL ok, DWORD err, DWORD bytes);
  // Issues the folder's next read; a folder that cannot be read any more ends.
  void restartRead(Watch& w);
  // The system refuses further access to the folder: report every watched path as
  // removed, with its watch ended, and end the watch (no read is outstanding).
  void endGone(Watch& w);
  // Ends every watch and waits for the last completion of each.
  Status endAll(HANDLE port);
  void forget(Watch* w);

  // --- the watch set (watches_win.cpp) ---
  using WatchSet = std::map<std::wstring, std::unique_ptr<Watch>>;
  // Caller side: the status of the path, and the folder opened.
  Status prepareAdd(Command& cmd);
  // Caller side: the folder opened for a watch of its names.
  Status prepareNames(Command& cmd);
  // The set a watch belongs to.
  WatchSet& setOf(const Watch& w) { return w.names ? names_ : live_; }
  // Reader thread only from here on.
  Status startRead(Watch& w);
  // A watch on the folder the command opened, its read issued.
  common::Result<std::unique_ptr<Watch>> watchOn(Command& cmd, const std::wstring& key);
  Status doAdd(Command& cmd);
  Status doRemove(Command& cmd);
  Status doAddNames(Command& cmd);
  Status doRemoveNames(Command& cmd);
  // Takes the watch out of the live set and hands its handle back, to be cancelled
  // and closed by someone who may wait. A watch with a read outstanding is kept
  // until its completion arrives.
  UniqueHandle retire(WatchSet& set, WatchSet::iterator it);
  // cancelAndClose on a thread of aside_, for the reader, which must not wait; a
  // failure is written to the log.
  void cancelAndCloseAside(UniqueHandle h);

  common::Chan<Event> events_;
  common::Chan<Error> errors_;
  UniqueHandle port_;
  HANDLE port_raw_ = nullptr;  // the reader's copy: port_ may be reset under it
  // Closes the handles of the watches the reader ends; it goes after the reader.
  common::Executor aside_;
  common::Thread reader_;

  common::Mutex mu_;
  std::set<Command*> awaiting_;  // commands whose callers wait for an answer
  bool closed_ = false;          // close has begun
  bool readerGone_ = false;      // the reader has ended; nothing more is answered

  std::atomic<bool> roomWanted_{false};  // the outbox waits: post a room packet on the next take
  OVERLAPPED roomPacket_{};              // never used for I/O; marks room packets

  // Reader thread only.
  std::map<std::wstring, std::unique_ptr<Watch>> live_;   // by folded folder path
  std::map<std::wstring, std::unique_ptr<Watch>> names_;  // watches of names, likewise
  std::vector<std::unique_ptr<Watch>> retired_;
  std::deque<Event> outbox_;     // events that did not fit into the queue yet
  std::deque<Error> errOutbox_;  // errors not taken yet
  // Watches whose next read waits for the outbox: whether of names, and the key.
  std::vector<std::pair<bool, std::wstring>> paused_;
};

}  // namespace fsnotify::internal
