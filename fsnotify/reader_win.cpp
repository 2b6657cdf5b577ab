// The reader thread: completions of directory reads and commands, one port.
#include "fsnotify/win_watcher.h"

#include "common/log.h"
#include "common/win.h"
#include "fsnotify/decode.h"

namespace fsnotify::internal {

// The decoder's record layout is the system's.
static_assert(offsetof(FILE_NOTIFY_INFORMATION, NextEntryOffset) == kRecordNextOffset);
static_assert(offsetof(FILE_NOTIFY_INFORMATION, Action) == kRecordAction);
static_assert(offsetof(FILE_NOTIFY_INFORMATION, FileNameLength) == kRecordNameLength);
static_assert(offsetof(FILE_NOTIFY_INFORMATION, FileName) == kRecordHeader);
static_assert(FILE_ACTION_ADDED == kActionAdded && FILE_ACTION_REMOVED == kActionRemoved &&
              FILE_ACTION_MODIFIED == kActionModified &&
              FILE_ACTION_RENAMED_OLD_NAME == kActionRenamedOldName &&
              FILE_ACTION_RENAMED_NEW_NAME == kActionRenamedNewName);

void WinWatcher::run() {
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
      if (cmd.names) {
        answer(cmd, cmd.kind == Kind::add ? doAddNames(cmd) : doRemoveNames(cmd));
      } else {
        answer(cmd, cmd.kind == Kind::add ? doAdd(cmd) : doRemove(cmd));
      }
      continue;
    }
    onCompletion(*reinterpret_cast<Watch*>(key), ov, ok, err, bytes);
  }
  (void)endAll(port);  // the port failed, which was reported; nothing can be done about more
  finish();
}

void WinWatcher::finish() {
  events_.close();
  errors_.close();
  std::lock_guard lock(mu_);
  readerGone_ = true;
  for (Command* cmd : awaiting_) cmd->answered.notify_one();
}

bool WinWatcher::deliver() {
  roomWanted_.store(true);
  // What fits goes in one hand-over: the loop is woken once for it, takes it whole, and
  // says once that there is room again.
  auto drain = [](auto& box, auto& queue) {
    if (!box.empty() && queue.tryPushFront(box) == 0 && queue.closed()) {
      box.clear();  // closing: nothing is delivered any more
    }
  };
  drain(outbox_, events_);
  drain(errOutbox_, errors_);
  const bool clear = outbox_.empty() && errOutbox_.empty();
  if (clear) roomWanted_.store(false);
  return clear;
}

void WinWatcher::resumePaused() {
  std::vector<std::pair<bool, std::wstring>> keys = std::move(paused_);
  paused_.clear();
  for (const auto& [names, k] : keys) {
    WatchSet& set = names ? names_ : live_;
    auto it = set.find(k);
    if (it == set.end() || !it->second->paused) continue;  // removed meanwhile
    it->second->paused = false;
    restartRead(*it->second);
  }
  deliver();
}

Status WinWatcher::endAll(HANDLE port) {
  // Cancelled and closed elsewhere: a folder whose close hangs holds back neither the
  // others nor whoever closes the facility.
  while (!live_.empty()) cancelAndCloseAside(retire(live_, live_.begin()));
  while (!names_.empty()) cancelAndCloseAside(retire(names_, names_.begin()));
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
  // The time ran out (or the port failed) with reads still outstanding.
  if (!retired_.empty()) {
    common::log::print(common::cat("changewire: ", retired_.size(),
                                   " cancelled reads did not complete; their buffers are kept"));
    for (auto& w : retired_) (void)w.release();  // the system may still write into them
    retired_.clear();
  }
  return {};
}

void WinWatcher::forget(Watch* w) {
  std::erase_if(retired_, [w](const std::unique_ptr<Watch>& r) { return r.get() == w; });
}

void WinWatcher::onCompletion(Watch& w, OVERLAPPED* ov, BOOL ok, DWORD err, DWORD bytes) {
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
    const DWORD size = std::min<DWORD>(bytes, kBufferBytes);
    bool whole;
    if (w.names) {
      std::vector<Event> batch;
      whole = decodeRecords(w.buf.data(), size, w.folder, w.pendingOld, batch);
      for (Event& e : batch) {
        e.names = true;
        outbox_.push_back(std::move(e));
      }
    } else if (!w.wholeAs.empty()) {
      // Every entry's events are wanted: straight into the outbox.
      whole = decodeRecords(w.buf.data(), size, w.folder, w.pendingOld, outbox_);
    } else {
      std::vector<Event> batch;
      whole = decodeRecords(w.buf.data(), size, w.folder, w.pendingOld, batch);
      for (Event& e : batch) {
        if (w.wants(e)) outbox_.push_back(std::move(e));
      }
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
    paused_.emplace_back(w.names, w.key);
  }
}

void WinWatcher::restartRead(Watch& w) {
  if (Status st = startRead(w); !st) {
    if (folderGone(st.error().code())) {
      endGone(w);
      return;
    }
    pushError(std::move(st.error()));
    // Without a read nothing more can be reported for this folder.
    WatchSet& set = setOf(w);
    cancelAndCloseAside(retire(set, set.find(w.key)));
  }
}

void WinWatcher::endGone(Watch& w) {
  if (w.names) {
    Event e{w.folder, Remove, {}, true, w.id, true};
    cancelAndCloseAside(retire(names_, names_.find(w.key)));  // destroys w
    outbox_.push_back(std::move(e));
    return;
  }
  std::vector<std::string> fileNames;
  for (const auto& [k, use] : w.files) fileNames.push_back(use.name);
  std::vector<Event> gone = endedEvents(w.wholeAs, w.id, w.folder, fileNames);
  cancelAndCloseAside(retire(live_, live_.find(w.key)));  // destroys w
  for (Event& e : gone) outbox_.push_back(std::move(e));
}

}  // namespace fsnotify::internal
