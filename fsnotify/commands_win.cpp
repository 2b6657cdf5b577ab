// The caller side of the facility: commands posted to the reader and their answers.
#include "fsnotify/win_watcher.h"

#include "common/path.h"
#include "common/win.h"

namespace fsnotify::internal {

Status WinWatcher::start() {
  port_.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (!port_.valid()) return std::unexpected(common::win::lastError("CreateIoCompletionPort"));
  port_raw_ = port_.get();
  // Runs on every take by the loop: a plain read while nothing is held back.
  auto room = [this] {
    if (roomWanted_.load() && roomWanted_.exchange(false)) {
      PostQueuedCompletionStatus(port_raw_, 0, kRoomKey, &roomPacket_);
    }
  };
  events_.setTakeListener(room);
  errors_.setTakeListener(room);
  if (Status st = reader_.start("the reader thread", [this] { run(); }); !st) {
    readerGone_ = true;  // close must not wait for a reader that never ran
    return common::failWrap("changewire", st.error());
  }
  return {};
}

Status WinWatcher::close() {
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
  reader_.join();  // not when close runs on the reader itself
  return st;
}

common::Result<FolderId> WinWatcher::add(const std::string& path) {
  return addWatch(path, false);
}

common::Result<FolderId> WinWatcher::addNames(const std::string& folder) {
  return addWatch(folder, true);
}

common::Result<FolderId> WinWatcher::addWatch(const std::string& path, bool names) {
  if (closing()) return common::fail(kClosedText);
  Command cmd(Kind::add, path);
  cmd.names = names;
  Status st = prepareAdd(cmd);
  if (st) st = submit(cmd);
  // Whatever handle the reader did not take: one that an existing watch made
  // unnecessary, or one of an add that failed.
  (void)cancelAndClose(std::move(cmd.dir));
  (void)cancelAndClose(std::move(cmd.toClose));
  if (!st) return std::unexpected(std::move(st.error()));
  return cmd.watched;
}

common::Status WinWatcher::removeNames(const std::string& folder) {
  if (closing()) return {};
  Command cmd(Kind::remove, folder);
  cmd.names = true;
  cmd.cleaned = common::cleanPath(folder);
  Status st = submit(cmd);
  Status closed = cancelAndClose(std::move(cmd.toClose));
  if (!st) return st;
  return closed;
}

common::Status WinWatcher::remove(const std::string& path) {
  if (closing()) return {};
  Command cmd(Kind::remove, path);
  cmd.cleaned = common::cleanPath(path);
  if (GetFileAttributesW(common::win::toWide(cmd.cleaned).c_str()) == INVALID_FILE_ATTRIBUTES) {
    cmd.statusError = common::win::lastError("GetFileAttributesW");
  }
  Status st = submit(cmd);
  // The watch the remove ended, if it did: its read cancelled and its handle closed
  // here, where waiting holds nobody else up.
  Status closed = cancelAndClose(std::move(cmd.toClose));
  if (!st) return st;
  return closed;
}

Status WinWatcher::submit(Command& cmd) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || readerGone_) {
      if (cmd.kind == Kind::remove) return {};
      return common::fail(kClosedText);
    }
    // Posted under the lock: close posts after us, so the reader answers us first.
    if (Status st = postLocked(cmd); !st) return st;
  }
  return await(cmd);
}

Status WinWatcher::post(Command& cmd) {
  std::lock_guard lock(mu_);
  if (readerGone_) return {};
  return postLocked(cmd);
}

Status WinWatcher::postLocked(Command& cmd) {
  if (!PostQueuedCompletionStatus(port_.get(), 0, kCommandKey,
                                  reinterpret_cast<OVERLAPPED*>(&cmd))) {
    return std::unexpected(common::win::lastError("PostQueuedCompletionStatus"));
  }
  return {};
}

Status WinWatcher::await(Command& cmd) {
  std::unique_lock lock(mu_);
  awaiting_.insert(&cmd);
  cmd.answered.wait(lock, [&] { return cmd.done || readerGone_; });
  awaiting_.erase(&cmd);
  if (cmd.done) return std::move(cmd.result);
  if (cmd.kind == Kind::add) return common::fail(kClosedText);
  return {};
}

void WinWatcher::answer(Command& cmd, Status st) {
  // Notified under the lock: once the caller sees `done`, it may end and take the
  // command with it.
  std::lock_guard lock(mu_);
  cmd.result = std::move(st);
  cmd.done = true;
  cmd.answered.notify_one();
}

bool WinWatcher::closing() {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace fsnotify::internal

namespace fsnotify {

common::Result<std::unique_ptr<Watcher>> create() {
  auto w = std::make_unique<internal::WinWatcher>();
  if (common::Status st = w->start(); !st) return std::unexpected(std::move(st.error()));
  return std::unique_ptr<Watcher>(std::move(w));
}

}  // namespace fsnotify
