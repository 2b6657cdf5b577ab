#include "watcher/filewatcher.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "common/log.h"
#include "common/path.h"
#include "common/select.h"
#include "common/sha256.h"
#include "watcher/extension.h"

namespace watcher {

using common::baseName;
using common::cat;
namespace log = common::log;

namespace {

std::string identityText(const fileIdentity& id) {
  return cat(id.path, '|', id.size, '|', id.modTimeNs);
}

}  // namespace

common::Result<std::string> identityKey(const fileIdentity& id) {
  return common::sha256Hex(identityText(id));
}

common::Result<std::unique_ptr<FileWatcher>> FileWatcher::New(
    std::string apiKey, const std::vector<std::string>& folders, Deps deps) {
  auto facility = deps.newFacility();
  if (!facility) return common::failWrap("watcher: changewire", facility.error());
  auto fw = std::make_unique<FileWatcher>(Tag{}, std::move(apiKey), std::move(deps),
                                          std::move(*facility));
  // The loop runs before the first folder is watched: it takes the folders' events
  // while the start waits for a slow one, and the answers of the folder calls.
  if (auto st = fw->loop_.start("event loop", [w = fw.get()] { w->loop(); }); !st) {
    return common::failWrap("watcher", st.error());
  }
  fw->folders_->update(folders, fw->done_);
  return fw;
}

FileWatcher::FileWatcher(Tag, std::string apiKey, Deps deps,
                         std::shared_ptr<fsnotify::Watcher> facility)
    : apiKey_(std::move(apiKey)), deps_(std::move(deps)), watcher_(std::move(facility)) {
  if (deps_.timers == nullptr) ownTimers_ = std::make_unique<common::ThreadTimerService>();
  timers_ = deps_.timers ? deps_.timers : ownTimers_.get();
  folders_ = std::make_unique<folderSet>(
      folderSet::Calls{watcher_, deps_.absPath, deps_.folderId, folderCalls_.submitter()},
      *timers_);
}

FileWatcher::~FileWatcher() {
  Stop();
  Run();  // the loop ends once it has seen the stop signal
  for (common::Thread& t : workers_) t.join();
  folders_->abandon();      // a folder call still under way ends without a word
  (void)watcher_->close();  // already closed by the loop, or never used
}

// ---- folder set ----

void FileWatcher::UpdateConfig(std::string apiKey, const std::vector<std::string>& folders) {
  {
    std::lock_guard lock(mu_);
    apiKey_ = std::move(apiKey);
  }
  folders_->update(folders, done_);
}

void FileWatcher::Stop() {
  std::call_once(once_, [this] { done_.raise(); });
  std::unique_lock lock(wgMu_);
  wgCv_.wait(lock, [this] { return wg_ == 0; });
}

// ---- event loop ----

void FileWatcher::Run() {
  std::lock_guard lock(loopMu_);
  if (loop_.joinable()) loop_.join();
}

void FileWatcher::loop() {
  {
    std::lock_guard lock(wgMu_);
    for (int id = 1; id <= kWorkers; ++id) {
      common::Thread& t = workers_.emplace_back();
      if (auto st = t.start("upload worker", [this, id] { uploadWorker(id); }); !st) {
        log::print(cat("watcher: ", st.error().text()));
        continue;
      }
      ++wg_;
    }
  }
  log::print("watcher: event loop started");

  // A tick that falls due while the loop is busy waits; ticks do not pile up.
  common::Chan<common::TimePoint> ticks(1);
  auto ticker =
      timers_->periodic(kCacheTtl, [this, &ticks] { (void)ticks.tryPush(timers_->now()); });
  // The debounce stage is the loop's alone. One timer, armed for the earliest deadline,
  // only says that a path may be due; the loop then looks for itself.
  debounce_ = std::make_unique<debounceStage>(kDebounceDelay);
  common::Chan<bool> due(1);
  // Made disarmed, so that every arming is a reset, which tells the time it counted from.
  std::unique_ptr<common::Timer> dueTimer =
      timers_->oneShot(kCacheTtl, [&due] { (void)due.tryPush(true); });
  dueTimer->stop();
  // The deadline dueTimer is armed for; the end of time while it is not.
  constexpr common::TimePoint kUnarmed = common::TimePoint::max();
  common::TimePoint armedFor = kUnarmed;
  auto armFor = [&](common::TimePoint at) {
    // A timer armed for an earlier deadline wakes the loop in time: it looks again then.
    if (armedFor <= at) return;
    common::Duration wait = std::max(common::Duration::zero(), at - timers_->now());
    common::TimePoint from = dueTimer->reset(wait);
    // The clock moved on between the reading and the arming: armed from where it is
    // now, for the deadline itself.
    if (from + wait > at + kArmSlack) {
      wait = std::max(common::Duration::zero(), at - from);
      from = dueTimer->reset(wait);
    }
    armedFor = from + wait;  // what the timer was armed for, not what was meant
  };
  common::Chan<fsnotify::Event>& events = watcher_->events();
  common::Chan<common::Error>& errors = watcher_->errors();
  common::Select sources;
  const size_t kDone = sources.add(done_);
  const size_t kTick = sources.add(ticks);
  const size_t kErrors = sources.add(errors);
  const size_t kDue = sources.add(due);
  const size_t kEvents = sources.add(events);
  const size_t kFolders = sources.add(folders_->posted());
  // Events come in bursts: a look or two more usually finds the next ones, for less
  // than a sleep and a wake-up would cost.
  sources.spinBeforeSleeping(kSpinTurns);

  bool uploadsPrepared = false;  // deps_.prepareUploads has been called
  // Every waiting event is taken at once, under one lock of its queue.
  std::vector<fsnotify::Event> batch;
  batch.reserve(fsnotify::kEventQueueCapacity);
  for (bool running = true; running;) {
    const size_t ready = sources.wait();
    wakeups_.store(sources.wakeups(), std::memory_order_relaxed);
    if (ready == kDone) {
      running = false;
    } else if (ready == kTick) {
      std::optional<common::TimePoint> at;
      (void)ticks.tryPop(at);
      evictCache();
      folders_->review();  // starts the checks; their answers are posted back
    } else if (ready == kFolders) {
      folders_->runPosted();
    } else if (ready == kErrors) {
      std::optional<common::Error> err;
      if (errors.tryPop(err) == common::Take::closed) {
        running = false;
      } else if (err) {
        log::print(cat("watcher: changewire error: ", err->text()));
      }
    } else if (ready == kDue) {
      std::optional<bool> word;
      (void)due.tryPop(word);
      armedFor = kUnarmed;  // the timer has fired (or the loop said more were due)
      if (offerDue(timers_->now())) {
        (void)due.tryPush(true);  // the rest on the next turn, after the other inputs
      } else if (auto next = debounce_->nextDue()) {
        armFor(*next);
      }
    } else if (ready == kEvents) {
      batch.clear();
      if (events.tryPopAll(batch) == common::Take::closed) {
        running = false;
        continue;
      }
      const common::TimePoint now = timers_->now();  // one reading serves the batch
      for (const fsnotify::Event& ev : batch) {
        if (ev.names) {
          // A parent's names: a folder of the set may have come or gone, nothing more.
          if (ev.watchEnded) {
            folders_->parentEnded(ev.path, ev.folder);
          } else {
            folders_->nameChanged(ev.path);
          }
        } else if (ev.watchEnded) {
          folders_->watchEnded(ev.path, ev.folder);
        } else if ((ev.ops & (fsnotify::Create | fsnotify::Write)) != 0 &&
                   hasAllowedExtension(ev.path)) {
          // Other kinds of file are discarded here, as a worker would discard them,
          // so that a burst of them takes no place a measurement needs.
          scheduleHandle(ev.path, now);
        }
      }
      if (auto next = debounce_->nextDue()) armFor(*next);
      if (!uploadsPrepared && debounce_->size() > 0) {
        uploadsPrepared = true;
        if (deps_.prepareUploads) deps_.prepareUploads();
      }
      debounceSize_.store(debounce_->size(), std::memory_order_relaxed);
      handled_.fetch_add(batch.size(), std::memory_order_relaxed);
    }
  }

  shutdown();
  folders_->loopEnded();
  dueTimer->stop();
  ticker->stop();
  debounce_.reset();
}

void FileWatcher::scheduleHandle(std::string_view path, common::TimePoint now) {
  debounce_->touch(path, now);
}

bool FileWatcher::offerDue(common::TimePoint now) {
  const bool more = debounce_->takeDue(now, kDueSlice, [this](std::string path) {
    if (!uploadQueue_.tryPushFrom(path)) {
      log::print(cat("watcher: upload queue full, dropping ", baseName(path)));
    }
  });
  debounceSize_.store(debounce_->size(), std::memory_order_relaxed);
  return more;
}

void FileWatcher::drainDebounce() {
  // What the stop leaves undone is named, so that it can be sent again.
  debounce_->drain(
      [](std::string path) { log::print(cat("watcher: stopped before uploading ", path)); });
  debounceSize_.store(0, std::memory_order_relaxed);
}

void FileWatcher::shutdown() {
  drainDebounce();
  (void)watcher_->close();  // shutting down: what matters is that the queues are closed
  uploadQueue_.close();
  log::print("watcher: event loop stopped");
}

// ---- workers ----

void FileWatcher::uploadWorker(int id) {
  log::print(cat("watcher: worker ", id, " started"));
  while (std::optional<uploadQueue::job> job = uploadQueue_.take()) handleFile(*job);
  log::print(cat("watcher: worker ", id, " stopped"));
  {
    std::lock_guard lock(wgMu_);
    --wg_;
  }
  wgCv_.notify_all();
}

void FileWatcher::handleFile(uploadQueue::job& job) {
  const std::string& path = job.path();
  if (!isAllowedExtension(extensionOf(path))) return;

  auto st = deps_.stat(path);
  job.answered();  // the folder's next path may be taken now
  if (!st) {
    log::print(cat("watcher: stat ", path, ": ", st.error().text()));
    return;
  }
  if (st->isDir) return;
  if (st->size > kMaxFileSize) {
    log::print(cat("watcher: skipping ", path, " (size ", st->size, " bytes exceeds 1 MiB limit)"));
    return;
  }

  // Without its identity key a file cannot be found in the cache: it is sent, and
  // not recorded, rather than held back.
  const auto key = keyOf({path, st->size, st->modTimeNs});
  if (!key) {
    log::print(cat("watcher: identity of ", path, ": ", key.error().text()));
  } else if (alreadyUploaded(*key)) {
    log::print(cat("watcher: skipping ", baseName(path), " (duplicate, already uploaded)"));
    return;
  }

  std::string apiKey;
  {
    std::lock_guard lock(mu_);
    apiKey = apiKey_;
  }
  log::print(cat("watcher: uploading ", path, " (", st->size, " bytes)"));
  if (auto up = deps_.uploadFile(path, apiKey); !up) {
    log::print(cat("watcher: upload ", path, " failed: ", up.error().text()));
    return;
  }
  if (key) markUploaded(*key);
  log::print(cat("watcher: upload successful: ", baseName(path)));
}

// ---- duplicate cache ----

common::Result<std::string> FileWatcher::keyOf(const fileIdentity& id) const {
  return hash_ ? hash_(identityText(id)) : identityKey(id);
}

bool FileWatcher::alreadyUploaded(const std::string& key) {
  const common::TimePoint now = timers_->now();
  std::lock_guard lock(mu_);
  auto it = uploaded_.find(key);
  return it != uploaded_.end() && now - it->second.uploadedAt < kCacheTtl;
}

void FileWatcher::markUploaded(const std::string& key) {
  const common::TimePoint now = timers_->now();
  std::lock_guard lock(mu_);
  uploaded_[key] = cacheEntry{now};
}

void FileWatcher::evictCache() {
  const common::TimePoint now = timers_->now();
  std::lock_guard lock(mu_);
  std::erase_if(uploaded_, [&](const auto& kv) { return now - kv.second.uploadedAt >= kCacheTtl; });
}

}  // namespace watcher
