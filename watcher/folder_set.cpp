#include "watcher/folder_set.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "common/log.h"

namespace watcher {

using common::cat;

// ---- mailbox ----

void folderMailbox::post(std::function<void()> fn) {
  bool runHere;
  bool wakeLoop;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    items_.push_back(std::move(fn));
    // The thread that runs posted work now takes this too, once its own is done.
    runHere = inline_ && runner_ != std::this_thread::get_id();
    wakeLoop = !inline_;
  }
  if (wakeLoop) (void)wake_.tryPush(true);  // full: a wake-up is on its way already
  if (runHere) drain();
}

void folderMailbox::runWaiting() {
  std::optional<bool> w;
  (void)wake_.tryPop(w);  // before the look, so that a later post wakes the loop again
  drain();
}

void folderMailbox::goInline() {
  {
    std::lock_guard lock(mu_);
    inline_ = true;
  }
  drain();
}

void folderMailbox::close() {
  std::vector<std::function<void()>> dropped;
  std::lock_guard turn(turn_);  // work running now ends first
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(items_);
}

void folderMailbox::drain() {
  std::lock_guard turn(turn_);
  for (;;) {
    std::vector<std::function<void()>> items;
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.empty()) {
        runner_ = {};
        return;
      }
      items.swap(items_);
      runner_ = std::this_thread::get_id();
    }
    for (auto& fn : items) fn();
  }
}

// ---- the caller's side ----

namespace {

std::string endedLine(const std::string& path) {
  return cat("watcher: watch on ", path, " ended (folder deleted or no longer accessible)");
}

}  // namespace

folderSet::folderSet(Calls calls, common::TimerService& timers)
    : calls_(std::move(calls)), timers_(timers) {
  // One look waits at most: a loop held up meanwhile is not flooded with them.
  recheck_ = timers_.periodic(kFolderRecheck, [this] {
    if (recheckPosted_.exchange(true)) return;
    box_->post([this] {
      recheckPosted_.store(false);
      look(false);
    });
  });
}

folderSet::~folderSet() {
  recheck_->stop();
}

void folderSet::write(const std::vector<logLine>& lines) {
  for (const logLine& l : lines) common::log::print(l.text, l.at);
}

common::Result<std::string> folderSet::resolve(const std::string& folder) const {
  // A NUL would end the path for the system, which would then watch another folder.
  if (folder.find('\0') != std::string::npos) {
    return common::fail("the path contains a NUL character");
  }
  return calls_.absPath(folder.empty() ? std::string(".") : folder);
}

void folderSet::update(const std::vector<std::string>& configured, common::StopSignal& stop) {
  std::vector<resolved> items;
  items.reserve(configured.size());
  for (const std::string& f : configured) items.push_back({f, resolve(f)});
  auto waiter = std::make_shared<ticket>();
  box_->post([this, items = std::move(items), waiter] { apply(items, waiter); });

  auto timer = timers_.oneShot(kPromptFolderWait, [waiter] {
    waiter->late.store(true);
    waiter->wake.notify();
  });
  stop.addListener(&waiter->wake);
  bool letGoPosted = false;
  while (!waiter->done.load() && !stop.raised()) {
    if (waiter->late.load() && !letGoPosted) {
      // What has answered is written now; the rest write their lines as they come.
      box_->post([this, waiter] { letGo(waiter); });
      letGoPosted = true;
      continue;
    }
    waiter->wake.wait();
  }
  stop.removeListener(&waiter->wake);
  timer->stop();
  if (!waiter->done.load() && !letGoPosted) box_->post([this, waiter] { letGo(waiter); });
}

// ---- the loop's side ----

void folderSet::apply(const std::vector<resolved>& items, const std::shared_ptr<ticket>& waiter) {
  auto c = std::make_unique<change>();
  c->waiter = waiter;
  std::unordered_set<std::string> wanted;
  for (const resolved& it : items) {
    if (it.abs) wanted.insert(*it.abs);
  }
  std::vector<std::string> touched;
  auto owe = [&](folder& f) {
    if (f.owed) {
      // An earlier change still waits for this folder: its lines go to this one.
      f.owed->filled = true;
      f.owed->free = false;
    }
    f.owed = std::make_shared<slot>();
    c->order.push_back(f.owed);
  };
  // Folders no longer configured go first.
  for (auto& [path, f] : folders_) {
    if (!f.wanted || wanted.contains(path)) continue;
    f.wanted = false;
    f.tryAdd = false;
    if (f.announced) owe(f);
    touched.push_back(path);
  }
  std::unordered_set<std::string> seen;
  for (const resolved& it : items) {
    if (!seen.insert(it.as).second) continue;
    if (!it.abs) {
      auto s = std::make_shared<slot>();
      s->filled = true;
      s->lines.push_back(say(cat("watcher: resolve path ", it.as, ": ", it.abs.error().text())));
      c->order.push_back(std::move(s));
      continue;
    }
    folder& f = folders_[*it.abs];
    // Watched, or being added, under this path; one that could not be added is tried
    // again.
    if (f.wanted && (f.held || f.call != busy::none)) continue;
    f.wanted = true;
    f.tryAdd = true;  // unless the watch that was being let go is still there
    f.quiet = false;
    owe(f);
    touched.push_back(*it.abs);
  }
  waiting_.push_back(std::move(c));
  // Additions are started first: however many folders go, they hold back none that
  // come or stay.
  std::stable_partition(touched.begin(), touched.end(),
                        [this](const std::string& p) { return folders_[p].wanted; });
  for (const std::string& path : touched) {
    if (auto f = folders_.find(path); f != folders_.end() && f->second.call == busy::none) {
      settle(path);
    }
  }
  launchRemovals();
  flush();
}

void folderSet::letGo(const std::shared_ptr<ticket>& waiter) {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if ((*it)->waiter != waiter) continue;
    change& c = **it;
    std::vector<logLine> lines;
    for (; c.next < c.order.size(); ++c.next) {
      slot& s = *c.order[c.next];
      if (s.filled) {
        for (logLine& l : s.lines) lines.push_back(std::move(l));
      } else {
        s.free = true;
      }
    }
    write(lines);
    finish(c);
    waiting_.erase(it);
    return;
  }
}

void folderSet::finish(change& c) {
  c.waiter->done.store(true);
  c.waiter->wake.notify();
}

void folderSet::flush() {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    change& c = **it;
    std::vector<logLine> lines;
    for (; c.next < c.order.size() && c.order[c.next]->filled; ++c.next) {
      for (logLine& l : c.order[c.next]->lines) lines.push_back(std::move(l));
    }
    write(lines);
    if (c.next < c.order.size()) {
      ++it;
      continue;
    }
    finish(c);
    it = waiting_.erase(it);
  }
}

void folderSet::give(folder& f, std::vector<logLine> lines) {
  std::shared_ptr<slot> s = std::move(f.owed);
  f.owed = nullptr;
  if (s == nullptr || s->free) {
    write(lines);
    return;
  }
  s->lines = std::move(lines);
  s->filled = true;
  flush();
}

void folderSet::settle(const std::string& path) {
  auto it = folders_.find(path);
  if (it == folders_.end()) return;
  folder& f = it->second;
  if (f.call != busy::none) return;
  if (!f.wanted) {
    if (f.held) return start(path, f, busy::remove);
    give(f, {});
    folders_.erase(it);
    return;
  }
  // A watch whose folder left the path is let go before the one there is watched.
  if (f.held && !f.live) return start(path, f, busy::remove);
  if (!f.held && f.tryAdd) return start(path, f, busy::add);
  f.tryAdd = false;
  if (f.owed) give(f, {});
}

void folderSet::start(const std::string& path, folder& f, busy kind) {
  f.call = kind;
  if (kind == busy::remove) {
    removals_.push_back(path);  // started together, by launchRemovals
    return;
  }
  f.tryAdd = false;
  auto job = [this, box = box_, fac = calls_.facility, path] {
    common::Result<fsnotify::FolderId> r = fac->add(path);
    box->post([this, path, r = std::move(r)]() mutable { added(path, std::move(r)); });
  };
  // No thread to be had: the add counts as answered with that, here.
  if (common::Status st = calls_.offload(std::move(job)); !st) {
    added(path, std::unexpected(st.error()));
  }
}

void folderSet::launchRemovals() {
  if (!removals_.empty()) launchShared(busy::remove, std::exchange(removals_, {}));
}

void folderSet::launchShared(busy kind, std::vector<std::string> all) {
  // However many there are, they take at most kSharedCalls threads; a folder that
  // does not answer holds back only the others of its share.
  const size_t per = (all.size() + kSharedCalls - 1) / kSharedCalls;
  for (size_t from = 0; from < all.size(); from += per) {
    std::vector<std::string> share(
        all.begin() + static_cast<std::ptrdiff_t>(from),
        all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), from + per)));
    auto job = [this, kind, box = box_, fac = calls_.facility, idOf = calls_.folderId, share] {
      for (const std::string& path : share) {
        if (kind == busy::remove) {
          common::Status st = fac->remove(path);
          box->post([this, path, st = std::move(st)] { removed(path, st); });
        } else if (kind == busy::add) {
          common::Result<fsnotify::FolderId> r = fac->add(path);
          box->post([this, path, r = std::move(r)]() mutable { added(path, std::move(r)); });
        } else {
          common::Result<fsnotify::FolderId> now = idOf(path);
          box->post([this, path, now = std::move(now)] { checked(path, now); });
        }
      }
    };
    common::Status st = calls_.offload(std::move(job));
    if (st) continue;
    // No thread to be had: what stays is looked at again by the next review.
    for (const std::string& path : share) {
      auto it = folders_.find(path);
      if (it == folders_.end()) continue;
      folder& f = it->second;
      f.call = busy::none;
      if (kind == busy::remove) {
        give(f, {say(cat("watcher: remove ", path, ": ", st.error().text()))});
      } else if (kind == busy::add) {
        added(path, std::unexpected(st.error()));
      }
    }
  }
}

void folderSet::added(const std::string& path, common::Result<fsnotify::FolderId> r) {
  auto it = folders_.find(path);
  if (it == folders_.end()) return;
  folder& f = it->second;
  f.call = busy::none;
  f.tryAdd = false;
  if (r) {
    f.held = true;
    f.id = *r;
    if (f.wanted) {
      f.live = true;
      f.announced = true;
      f.reported = false;
      give(f, {say(cat("watcher: watching ", path))});
    }
  } else if (f.wanted) {
    const bool quiet = f.quiet && f.reported;
    f.reported = true;
    give(f, quiet ? std::vector<logLine>{}
                  : std::vector<logLine>{say(cat("watcher: add ", path, ": ", r.error().text()))});
  }
  settle(path);
  launchRemovals();
}

void folderSet::removed(const std::string& path, const common::Status& st) {
  auto it = folders_.find(path);
  if (it == folders_.end()) return;
  folder& f = it->second;
  f.call = busy::none;
  std::vector<logLine> lines;
  if (f.announced) {
    if (!st) lines.push_back(say(cat("watcher: remove ", path, ": ", st.error().text())));
    lines.push_back(say(cat("watcher: stopped watching ", path)));
  }
  f.held = false;
  f.live = false;
  f.announced = false;
  if (f.wanted && f.tryAdd) {
    write(lines);  // the change waits for the add that follows
  } else if (!lines.empty()) {
    give(f, std::move(lines));
  }
  settle(path);
  launchRemovals();
}

void folderSet::checked(const std::string& path, const common::Result<fsnotify::FolderId>& now) {
  auto it = folders_.find(path);
  if (it == folders_.end()) return;
  folder& f = it->second;
  f.call = busy::none;
  // Gone, or another folder has taken the path: the watch ends, and the folder at the
  // path now (if any) is watched in its place. A folder whose identity can't be told
  // counts as unchanged.
  if (f.wanted && f.live && (!now || now->differsFrom(f.id))) {
    endWatch(path, f);
    f.tryAdd = true;
  }
  settle(path);
  launchRemovals();
}

void folderSet::endWatch(const std::string& path, folder& f) {
  common::log::print(endedLine(path));
  f.live = false;
  f.announced = false;
  // Trying again writes nothing more until it succeeds.
  f.reported = true;
  f.quiet = true;
}

void folderSet::look(bool everyIdentity) {
  std::vector<std::string> checks, tries, due;
  for (auto& [path, f] : folders_) {
    if (f.call != busy::none) continue;  // its answer comes first
    if (f.wanted && f.live) {
      // An identity the file system does not tell can't show another folder at the
      // path; only the review asks whether the folder is still there at all.
      if (!everyIdentity && !f.id.known()) continue;
      f.call = busy::check;
      checks.push_back(path);
    } else if (f.wanted && !f.held) {
      f.call = busy::add;
      f.tryAdd = false;
      f.quiet = true;
      tries.push_back(path);
    } else if (f.held) {
      due.push_back(path);  // a watch still to be let go
    }
  }
  launchShared(busy::check, std::move(checks));
  launchShared(busy::add, std::move(tries));
  for (const std::string& path : due) settle(path);
  launchRemovals();
}

void folderSet::watchEnded(const std::string& path, const fsnotify::FolderId& id) {
  auto it = folders_.find(path);
  if (it == folders_.end()) return;
  folder& f = it->second;
  if (!f.wanted || !f.live || id.differsFrom(f.id)) return;
  endWatch(path, f);
  f.held = false;  // the facility has let it go itself
  settle(path);
  launchRemovals();
}

void folderSet::loopEnded() {
  recheck_->stop();  // the looks are the loop's; nothing is watched any more
  while (!waiting_.empty()) letGo(waiting_.front()->waiter);
  box_->goInline();
}

}  // namespace watcher
