// The Windows side of changewire: one reader thread per instance waits on an I/O
// completion port for finished ReadDirectoryChangesW calls and for commands.
//
// Every directory handle, its buffer and its OVERLAPPED are touched only by the
// reader thread, so they need no lock. add, remove and close are carried out by the
// reader too: the caller posts a command packet to the port and waits for the answer.
// A watch that is ended while its read is still pending is kept in `retired_` until
// that read's last completion has arrived, because the system writes into its
// buffer and OVERLAPPED up to that moment.
//
// The reader never waits for the consumer: what does not fit into a queue stays in
// the reader's outbox, and the watch whose read produced it issues no new read until
// the outbox has gone out (the system keeps collecting changes in the meantime and
// reports an overflow if they don't fit). The queues tell the reader when a place
// comes free by posting a packet to its port. So add, remove and close are carried
// out at once even while nobody takes events: a caller may wait for them while the
// consumer of the events waits for that caller.
//
// A path that names a file is watched through a watch on its folder that reports
// only that entry's writes, removals and renames; a folder watched as a whole and
// for some of its files shares one handle. Each add of a path counts as one user of
// the watch, and the handle is ended once every user has removed it.
//
// Paths: a path is cleaned lexically (backslashes, no "." or "..", no duplicate or
// trailing separators) and its watch is found by the cleaned text upper-cased with
// the invariant locale (LCMapStringEx), which is how NTFS compares names for all
// practical purposes. Different spellings of one folder that clean to different
// texts (8.3 names, links) are different watches.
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
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/win.h"
#include "fsnotify/fsnotify.h"
#include "fsnotify/decode_win.h"
#include "common/path.h"

namespace fsnotify {

namespace internal {

namespace {

std::string joinName(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '\\') out += '\\';  // a drive root already ends in one
  out += name;
  return out;
}

}  // namespace

// Appends one event per record of a completed buffer. `pendingOld` carries the old
// path of a rename to the record that follows it, even into the next buffer. Returns
// false when a record runs past `size`; the events before it are kept.
bool decodeRecords(const void* buf, size_t size, std::string_view folder, std::string& pendingOld,
                   std::vector<Event>& out) {
  constexpr size_t kHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);
  const auto* base = static_cast<const std::byte*>(buf);
  size_t off = 0;
  for (;;) {
    // Fields are copied out: nothing guarantees that a bad offset keeps them aligned.
    DWORD next = 0, action = 0, nameBytes = 0;
    if (size < kHeader || off > size - kHeader) return false;
    std::memcpy(&next, base + off + offsetof(FILE_NOTIFY_INFORMATION, NextEntryOffset),
                sizeof next);
    std::memcpy(&action, base + off + offsetof(FILE_NOTIFY_INFORMATION, Action), sizeof action);
    std::memcpy(&nameBytes, base + off + offsetof(FILE_NOTIFY_INFORMATION, FileNameLength),
                sizeof nameBytes);
    if (nameBytes > size - off - kHeader) return false;

    std::wstring name(nameBytes / sizeof(wchar_t), L'\0');
    std::memcpy(name.data(), base + off + kHeader, name.size() * sizeof(wchar_t));
    Event e{joinName(folder, common::win::fromWide(name)), 0, {}};
    switch (action) {
      case FILE_ACTION_ADDED:
        e.ops = Create;
        break;
      case FILE_ACTION_MODIFIED:
        e.ops = Write;
        break;
      case FILE_ACTION_REMOVED:
        e.ops = Remove;
        break;
      case FILE_ACTION_RENAMED_OLD_NAME:
        e.ops = Rename;
        break;
      case FILE_ACTION_RENAMED_NEW_NAME:
        e.ops = Create;
        e.renamedFrom = std::move(pendingOld);
        break;
      default:
        break;  // an action this system does not know yet: no event
    }
    pendingOld = action == FILE_ACTION_RENAMED_OLD_NAME ? e.path : std::string();
    if (e.ops != 0) out.push_back(std::move(e));

    if (next == 0) return true;
    if (next > size - off) return false;
    off += next;
  }
}

}  // namespace internal

namespace {

using common::Error;
using common::Status;
using common::win::UniqueHandle;

constexpr DWORD kBufferBytes = 65536;
constexpr DWORD kFilter =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;
constexpr ULONG_PTR kCommandKey = 1;  // directory handles use their Watch's address as key
constexpr ULONG_PTR kRoomKey = 2;     // a queue that was full has room again
// How long close waits for the last completion of a cancelled read before it gives
// the watch's memory up for lost rather than free what the system may still write.
constexpr DWORD kDrainTimeoutMs = 5000;

constexpr const char* kClosedText = "changewire: watcher already closed";
constexpr const char* kNoWatchText = "changewire: can't remove non-existent watch: ";
constexpr const char* kOverflowText = "changewire: queue or buffer overflow";
constexpr const char* kOverrunText =
    "Windows system assumed buffer larger than it is, events have likely been missed";

// Upper-case form used to compare paths and names the way Windows does.
std::wstring fold(std::wstring_view s) {
  if (s.empty()) return {};
  const int len = static_cast<int>(s.size());
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, s.data(), len, nullptr, 0, nullptr,
                        nullptr, 0);
  if (n <= 0) return std::wstring(s);
  std::wstring out(static_cast<size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, s.data(), len, out.data(), n, nullptr,
                nullptr, 0);
  return out;
}

std::wstring keyOf(std::string_view cleaned) {
  return fold(common::win::toWide(cleaned));
}

// The folder that holds a (cleaned) path, and the entry's name in it.
std::pair<std::string, std::string> splitParent(const std::string& cleaned) {
  const size_t vol = cleaned.size() >= 2 && cleaned[1] == ':' ? 2 : 0;
  size_t sep = cleaned.rfind('\\');
  if (sep == std::string::npos || sep < vol) {
    std::string parent = vol != 0 ? cleaned.substr(0, vol) : ".";
    return {parent, cleaned.substr(vol)};
  }
  // A root keeps its separator: the parent of "C:\a" is "C:\".
  std::string parent = cleaned.substr(0, sep == vol || sep == 0 ? sep + 1 : sep);
  return {parent, cleaned.substr(sep + 1)};
}

// Errors with which the system says that a watched folder is gone for good.
bool folderGone(DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_DELETE_PENDING:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_NETNAME_DELETED:
      return true;
    default:
      return false;
  }
}

// One directory handle and its read. A folder is watched either as a whole, or for
// some of its entries only (when files inside it were added), or both.
struct Watch {
  struct FileUse {
    std::string name;  // as given first
    int users = 0;
  };
  OVERLAPPED ov{};
  UniqueHandle dir;
  std::vector<DWORD> buf = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));
  std::string folder;  // cleaned path that events are named by: a spelling still in use
  std::wstring key;
  std::vector<std::string> wholeAs;       // one cleaned spelling per add of the folder itself
  std::map<std::wstring, FileUse> files;  // by folded name
  std::string pendingOld;                 // old path of a rename reported last
  bool pending = false;                   // a read is outstanding
  bool paused = false;                    // the next read waits until the outbox is out
  bool retired = false;                   // ended; waits for its last completion

  bool wants(const Event& e) const {
    if (!wholeAs.empty()) return true;
    if ((e.ops & (Write | Remove | Rename)) == 0) return false;
    size_t prefix = folder.size() + (folder.back() == '\\' ? 0 : 1);
    return files.contains(fold(common::win::toWide(std::string_view(e.path).substr(prefix))));
  }
};

class WinWatcher final : public Watcher {
 public:
  WinWatcher() : events_(kEventQueueCapacity), errors_(0) {}
  ~WinWatcher() override {
    (void)close();
    if (reader_.joinable()) reader_.join();
  }

  Status start() {
    port_.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (!port_.valid()) return std::unexpected(common::win::lastError("CreateIoCompletionPort"));
    port_raw_ = port_.get();
    auto room = [this] {
      if (roomWanted_.exchange(false)) {
        PostQueuedCompletionStatus(port_raw_, 0, kRoomKey, &roomPacket_);
      }
    };
    events_.setTakeListener(room);
    errors_.setTakeListener(room);
    try {
      reader_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      readerGone_ = true;  // close must not wait for a reader that never ran
      return common::fail(std::string("changewire: starting the reader thread: ") + e.what());
    }
    return {};
  }

  Status add(const std::string& path) override { return submit(Kind::add, path); }
  Status remove(const std::string& path) override { return submit(Kind::remove, path); }

  Status close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    // Nothing is queued after this; whatever still waits in the outbox is dropped.
    events_.setTakeListener({});
    errors_.setTakeListener({});
    events_.close();
    errors_.close();
    Command cmd(Kind::close, {});
    Status st = post(cmd);
    if (!st) {
      // The reader cannot be told; taking its port away ends its wait.
      std::lock_guard lock(mu_);
      port_.reset();
    } else {
      st = await(cmd);
    }
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
    return st;
  }

  common::Chan<Event>& events() override { return events_; }
  common::Chan<Error>& errors() override { return errors_; }

 private:
  enum class Kind { add, remove, close };
  struct Command {
    Command(Kind k, std::string p) : kind(k), path(std::move(p)) {}
    Kind kind;
    std::string path;
    bool done = false;
    Status result;
  };

  // --- caller side ---

  Status submit(Kind kind, const std::string& path) {
    Command cmd(kind, path);
    {
      std::lock_guard lock(mu_);
      if (closed_ || readerGone_) {
        if (kind == Kind::remove) return {};
        return common::fail(kClosedText);
      }
      // Posted under the lock: close posts after us, so the reader answers us first.
      if (Status st = postLocked(cmd); !st) return st;
    }
    return await(cmd);
  }

  Status post(Command& cmd) {
    std::lock_guard lock(mu_);
    if (readerGone_) return {};
    return postLocked(cmd);
  }
  Status postLocked(Command& cmd) {
    if (!PostQueuedCompletionStatus(port_.get(), 0, kCommandKey,
                                    reinterpret_cast<OVERLAPPED*>(&cmd))) {
      return std::unexpected(common::win::lastError("PostQueuedCompletionStatus"));
    }
    return {};
  }

  // Waits for the reader's answer, or for the reader to have ended without one.
  Status await(Command& cmd) {
    std::unique_lock lock(mu_);
    answered_.wait(lock, [&] { return cmd.done || readerGone_; });
    if (cmd.done) return std::move(cmd.result);
    if (cmd.kind == Kind::add) return common::fail(kClosedText);
    return {};
  }

  // --- reader side ---

  void answer(Command& cmd, Status st) {
    {
      std::lock_guard lock(mu_);
      cmd.result = std::move(st);
      cmd.done = true;
    }
    answered_.notify_all();
  }

  bool closing() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void run() {
    const HANDLE port = port_raw_;
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &ov, INFINITE);
      DWORD err = ok ? 0 : GetLastError();
      if (ov == nullptr) {
        // The port itself failed: nothing more can arrive.
        Error e = common::win::sysError("GetQueuedCompletionStatus", err);
        if (!errors_.tryPush(e)) common::log::print(common::cat("changewire: ", e.text()));
        break;
      }
      if (key == kRoomKey) {
        if (deliver()) resumePaused();
        continue;
      }
      if (key == kCommandKey) {
        auto& cmd = *reinterpret_cast<Command*>(ov);
        if (cmd.kind == Kind::close) {
          Status st = endAll(port);
          answer(cmd, std::move(st));  // close waits for the join, so finish may follow
          finish();
          return;
        }
        answer(cmd, cmd.kind == Kind::add ? doAdd(cmd.path) : doRemove(cmd.path));
        continue;
      }
      onCompletion(*reinterpret_cast<Watch*>(key), ov, ok, err, bytes);
    }
    (void)endAll(port);
    finish();
  }

  void finish() {
    events_.close();
    errors_.close();
    {
      std::lock_guard lock(mu_);
      readerGone_ = true;
    }
    answered_.notify_all();
  }

  void pushError(Error e) { errOutbox_.push_back(std::move(e)); }

  // Hands the outbox to the queues as far as they have room. True when nothing is
  // left; otherwise the next take from a queue posts a room packet.
  bool deliver() {
    roomWanted_.store(true);
    auto drain = [](auto& box, auto& queue) {
      while (!box.empty()) {
        if (!queue.tryPush(box.front())) {
          if (queue.closed()) box.clear();  // closing: nothing is delivered any more
          return;
        }
        box.pop_front();
      }
    };
    drain(outbox_, events_);
    drain(errOutbox_, errors_);
    const bool clear = outbox_.empty() && errOutbox_.empty();
    if (clear) roomWanted_.store(false);
    return clear;
  }

  // Issues the next read of every watch that waited for the outbox.
  void resumePaused() {
    std::vector<std::wstring> keys = std::move(paused_);
    paused_.clear();
    for (const std::wstring& k : keys) {
      auto it = live_.find(k);
      if (it == live_.end() || !it->second->paused) continue;  // removed meanwhile
      it->second->paused = false;
      restartRead(*it->second);
    }
    deliver();
  }

  Status startRead(Watch& w) {
    w.ov = OVERLAPPED{};
    if (!ReadDirectoryChangesW(w.dir.get(), w.buf.data(), kBufferBytes, FALSE, kFilter, nullptr,
                               &w.ov, nullptr) &&
        GetLastError() != ERROR_IO_PENDING) {
      return std::unexpected(common::win::lastError("ReadDirectoryChangesW"));
    }
    w.pending = true;
    return {};
  }

  Status doAdd(const std::string& path) {
    if (closing()) return common::fail(kClosedText);
    const std::string cleaned = common::cleanPath(path);
    const std::wstring wide = common::win::toWide(cleaned);
    DWORD attrs = GetFileAttributesW(wide.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      return std::unexpected(common::win::lastError("GetFileAttributesW"));
    }
    std::string folder = cleaned, file;
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) std::tie(folder, file) = splitParent(cleaned);

    std::wstring key = keyOf(folder);
    auto it = live_.find(key);
    if (it == live_.end()) {
      auto w = std::make_unique<Watch>();
      w->folder = folder;
      w->key = key;
      w->dir.reset(CreateFileW(common::win::toWide(folder).c_str(), FILE_LIST_DIRECTORY,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                               nullptr));
      if (!w->dir.valid()) {
        w->dir.release();  // INVALID_HANDLE_VALUE: nothing to close
        return std::unexpected(common::win::lastError("CreateFileW"));
      }
      if (CreateIoCompletionPort(w->dir.get(), port_raw_, reinterpret_cast<ULONG_PTR>(w.get()),
                                 0) == nullptr) {
        return std::unexpected(common::win::lastError("CreateIoCompletionPort"));
      }
      // No read was issued when this fails, so no completion will come and the
      // watch may go at once.
      if (Status st = startRead(*w); !st) return st;
      it = live_.emplace(key, std::move(w)).first;
    }
    Watch& w = *it->second;
    if (file.empty()) {
      w.wholeAs.push_back(cleaned);
    } else {
      Watch::FileUse& use = w.files[fold(common::win::toWide(file))];
      if (use.users++ == 0) use.name = file;
    }
    return {};
  }

  Status doRemove(const std::string& path) {
    if (closing()) return {};
    const std::string cleaned = common::cleanPath(path);
    const std::wstring key = keyOf(cleaned);
    auto [parent, name] = splitParent(cleaned);
    const std::wstring parentKey = keyOf(parent);
    const std::wstring nameKey = fold(common::win::toWide(name));

    // Drops one user of the folder's own watch (asWhole) or of the entry's; ends the
    // handle once nothing is left to watch through it. False when there was no such
    // watch.
    Status ended;
    auto drop = [&](const std::wstring& k, bool asWhole) {
      auto it = live_.find(k);
      if (it == live_.end()) return false;
      Watch& w = *it->second;
      if (asWhole) {
        if (w.wholeAs.empty()) return false;
        auto same = std::find(w.wholeAs.begin(), w.wholeAs.end(), cleaned);
        w.wholeAs.erase(same != w.wholeAs.end() ? same : w.wholeAs.end() - 1);
        if (!w.wholeAs.empty()) w.folder = w.wholeAs.front();
      } else {
        auto f = w.files.find(nameKey);
        if (f == w.files.end()) return false;
        if (--f->second.users == 0) w.files.erase(f);
      }
      if (w.wholeAs.empty() && w.files.empty()) ended = retire(it);
      return true;
    };

    DWORD attrs = GetFileAttributesW(common::win::toWide(cleaned).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      Error e = common::win::lastError("GetFileAttributesW");
      // A watch on something that is gone is of no use: it goes too.
      if (!drop(key, true)) drop(parentKey, false);
      return std::unexpected(std::move(e));
    }
    if (!drop(key, true) && !drop(parentKey, false)) return common::fail(kNoWatchText + path);
    return ended;
  }

  // Cancels the read and closes the handle. A watch with a read outstanding is kept
  // until its completion arrives.
  Status retire(std::map<std::wstring, std::unique_ptr<Watch>>::iterator it) {
    std::unique_ptr<Watch> w = std::move(it->second);
    live_.erase(it);
    Status st;
    if (w->pending && !CancelIoEx(w->dir.get(), &w->ov)) {
      DWORD err = GetLastError();
      // Not found: the read has just completed and its packet is on its way.
      if (err != ERROR_NOT_FOUND) st = std::unexpected(common::win::sysError("CancelIoEx", err));
    }
    if (!w->dir.reset() && st) st = std::unexpected(common::win::lastError("CloseHandle"));
    if (w->pending) {
      w->retired = true;
      retired_.push_back(std::move(w));
    }
    return st;
  }

  // Ends every watch and waits for the last completion of each.
  Status endAll(HANDLE port) {
    Status st;
    while (!live_.empty()) {
      Status one = retire(live_.begin());
      if (!one && st) st = std::move(one);
    }
    while (!retired_.empty()) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      GetQueuedCompletionStatus(port, &bytes, &key, &ov, kDrainTimeoutMs);
      if (ov == nullptr) break;
      if (key == kRoomKey) continue;
      if (key == kCommandKey) {
        auto& cmd = *reinterpret_cast<Command*>(ov);
        answer(cmd, cmd.kind == Kind::add ? Status(common::fail(kClosedText)) : Status());
        continue;
      }
      forget(reinterpret_cast<Watch*>(key));
    }
    if (!retired_.empty()) {
      common::log::print(common::cat("changewire: ", retired_.size(),
                                     " cancelled reads did not complete; their buffers are kept"));
      for (auto& w : retired_) (void)w.release();  // the system may still write into them
      retired_.clear();
    }
    return st;
  }

  void forget(Watch* w) {
    std::erase_if(retired_, [w](const std::unique_ptr<Watch>& r) { return r.get() == w; });
  }

  void onCompletion(Watch& w, OVERLAPPED* ov, BOOL ok, DWORD err, DWORD bytes) {
    if (w.retired) {
      forget(&w);
      return;
    }
    if (ov != &w.ov) return;  // not a read of ours; nothing to account for
    w.pending = false;
    if (!ok && err != ERROR_NOTIFY_ENUM_DIR) {
      if (folderGone(err)) {
        endGone(w);
        deliver();
        return;
      }
      pushError(common::win::sysError("GetQueuedCompletionStatus", err));
    } else if (!ok || bytes == 0) {
      w.pendingOld.clear();
      pushError(Error(kOverflowText));
    } else {
      std::vector<Event> batch;
      bool whole = internal::decodeRecords(w.buf.data(), std::min<DWORD>(bytes, kBufferBytes),
                                           w.folder, w.pendingOld, batch);
      for (Event& e : batch) {
        if (w.wants(e)) outbox_.push_back(std::move(e));
      }
      if (!whole) {
        w.pendingOld.clear();
        pushError(Error(kOverrunText));
      }
    }
    if (deliver()) {
      restartRead(w);
      deliver();
    } else {
      // The consumer is behind: read no further for this folder until it catches up.
      w.paused = true;
      paused_.push_back(w.key);
    }
  }

  // Issues the folder's next read; a folder that cannot be read any more ends.
  void restartRead(Watch& w) {
    if (Status st = startRead(w); !st) {
      if (folderGone(st.error().code())) {
        endGone(w);
        return;
      }
      pushError(std::move(st.error()));
      // Without a read nothing more can be reported for this folder.
      if (Status ended = retire(live_.find(w.key)); !ended) pushError(std::move(ended.error()));
    }
  }

  // The system refuses further access to the folder: report every watched path as
  // removed, with its watch ended, and end the watch (no read is outstanding).
  void endGone(Watch& w) {
    std::vector<Event> gone;
    std::set<std::string> named;
    for (const std::string& as : w.wholeAs) {
      if (named.insert(as).second) gone.push_back(Event{as, Remove, {}, true});
    }
    for (const auto& [k, use] : w.files)
      gone.push_back(Event{internal::joinName(w.folder, use.name), Remove, {}, true});
    Status ended = retire(live_.find(w.key));  // destroys w
    if (!ended) pushError(std::move(ended.error()));
    for (Event& e : gone) outbox_.push_back(std::move(e));
  }

  common::Chan<Event> events_;
  common::Chan<Error> errors_;
  UniqueHandle port_;
  HANDLE port_raw_ = nullptr;  // the reader's copy: port_ may be reset under it
  std::thread reader_;

  std::mutex mu_;
  std::condition_variable answered_;
  bool closed_ = false;      // close has begun
  bool readerGone_ = false;  // the reader has ended; nothing more is answered

  std::atomic<bool> roomWanted_{false};  // the outbox waits: post a room packet on the next take
  OVERLAPPED roomPacket_{};              // never used for I/O; marks room packets

  // Reader thread only.
  std::map<std::wstring, std::unique_ptr<Watch>> live_;  // by folded folder path
  std::vector<std::unique_ptr<Watch>> retired_;
  std::deque<Event> outbox_;          // events that did not fit into the queue yet
  std::deque<Error> errOutbox_;       // errors not taken yet
  std::vector<std::wstring> paused_;  // watches whose next read waits for the outbox
};

}  // namespace

common::Result<std::unique_ptr<Watcher>> create() {
  auto w = std::make_unique<WinWatcher>();
  if (common::Status st = w->start(); !st) return std::unexpected(std::move(st.error()));
  return std::unique_ptr<Watcher>(std::move(w));
}

}  // namespace fsnotify
