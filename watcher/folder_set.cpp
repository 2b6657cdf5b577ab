#include "watcher/folder_set.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "common/casefold.h"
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

// The folder whose names tell of `path` (absolute and clean) being made, removed or
// renamed; empty for a root (C:\, \\host\share), whose parent cannot be watched.
std::string parentOf(const std::string& path) {
  const size_t sep = path.find_last_of('\\');
  if (sep == std::string::npos || sep + 1 == path.size()) return {};
  std::string parent = path.substr(0, sep);
  if (parent.size() == 2 && parent[1] == ':') return parent + '\\';  // C:\a is in C:\ .
  // \\host is no folder: \\host\share is a root.
  if (parent.starts_with("\\\\") && parent.find('\\', 2) == std::string::npos) return {};
  return parent;
}

}  // namespace

folderSet::folderSet(Calls calls, common::TimerService& timers)
    : calls_(std::move(calls)), timers_(timers) {
  // One look waits at most: a loop held up meanwhile is not flooded with them. The
  // timer is armed only while some folder needs the looks (armLooks).
  recheck_ = timers_.oneShot(kFolderRecheck, [this] {
    if (recheckPosted_.exchange(true)) return;
    box_->post([this] {
      recheckPosted_.store(false);
      look(false);
    });
  });
  recheck_->stop();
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
    f.again = false;
    detach(path, f);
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
    // again. A quiet try under way (a look's) answers for this change instead: its
    // failure is written, as a try of the change's own would be.
    if (f.wanted && (f.held || f.call != busy::none)) {
      if (!f.held && f.call == busy::add && f.quiet) {
        f.quiet = false;
        owe(f);
      }
      continue;
    }
    f.wanted = true;
    f.tryAdd = true;  // unless the watch that was being let go is still there
    f.quiet = false;
    attach(*it.abs, f);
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
  armLooks();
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
  underWay_.fetch_add(1, std::memory_order_release);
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
  underWay_.fetch_add(all.size(), std::memory_order_release);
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
      if (kind == busy::add) {
        added(path, std::unexpected(st.error()));
        continue;
      }
      ++answered_;
      auto it = folders_.find(path);
      if (it == folders_.end()) continue;
      folder& f = it->second;
      f.call = busy::none;
      if (kind == busy::remove) {
        give(f, {say(cat("watcher: remove ", path, ": ", st.error().text()))});
      }
    }
  }
}

void folderSet::added(const std::string& path, common::Result<fsnotify::FolderId> r) {
  ++answered_;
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
  next(path);
  launchRemovals();
}

void folderSet::removed(const std::string& path, const common::Status& st) {
  ++answered_;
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
  next(path);
  launchRemovals();
}

void folderSet::checked(const std::string& path, const common::Result<fsnotify::FolderId>& now) {
  ++answered_;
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
  next(path);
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
    // Between the reviews, a folder whose parent is watched is looked at when its
    // name changes, and only then.
    if (!everyIdentity && !needsLooks(f)) continue;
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
  // Parents that could not be watched are tried again (after the folders that need
  // the looks were chosen: they are looked at meanwhile all the same).
  std::vector<std::string> parents;
  for (auto& [parent, p] : parents_) {
    if (p.failed && !p.call && !p.users.empty()) parents.push_back(parent);
  }
  for (const std::string& parent : parents) {
    auto it = parents_.find(parent);
    if (it == parents_.end()) continue;
    it->second.failed = false;
    startParent(parent, it->second, true);
  }
  launchShared(busy::check, std::move(checks));
  launchShared(busy::add, std::move(tries));
  for (const std::string& path : due) settle(path);
  launchRemovals();
  armLooks();
}

void folderSet::next(const std::string& path) {
  settle(path);
  auto it = folders_.find(path);
  if (it == folders_.end() || it->second.call != busy::none || !it->second.again) return;
  it->second.again = false;
  recheck(path);
}

void folderSet::recheck(const std::string& path) {
  auto it = folders_.find(path);
  if (it == folders_.end() || !it->second.wanted) return;
  folder& f = it->second;
  if (f.call != busy::none) {
    f.again = true;  // the answer may come from before the change: look again after it
    return;
  }
  if (f.live) {
    f.call = busy::check;
    launchShared(busy::check, {path});
  } else if (!f.held) {
    f.tryAdd = true;
    f.quiet = true;  // a folder that stays missing writes nothing more
    settle(path);
  } else {
    settle(path);  // a watch still to be let go
  }
}

void folderSet::nameChanged(const std::string& path) {
  std::vector<std::string> hit;
  for (const auto& [parent, p] : parents_) {
    for (const std::string& user : p.users) {
      if (common::matchesIgnoringCase(user, path)) hit.push_back(user);
    }
  }
  for (const std::string& user : hit) recheck(user);
  launchRemovals();
  publish();
}

void folderSet::parentEnded(const std::string& parent, const fsnotify::FolderId& id) {
  std::vector<std::string> users;
  for (auto& [key, p] : parents_) {
    if (!p.held || id.differsFrom(p.id) || !common::matchesIgnoringCase(key, parent)) continue;
    p.held = false;  // the facility has let it go itself
    p.failed = true;
    users.insert(users.end(), p.users.begin(), p.users.end());
  }
  // Whatever went with the parent went with it; the folders are looked at now.
  for (const std::string& user : users) recheck(user);
  launchRemovals();
  armLooks();
  publish();
}

void folderSet::attach(const std::string& path, folder& f) {
  if (f.attached) return;
  f.attached = true;
  f.parent = parentOf(path);
  if (f.parent.empty()) return;  // a root: looked at every kFolderRecheck
  parents_[f.parent].users.insert(path);
  settleParent(f.parent);
}

void folderSet::detach(const std::string& path, folder& f) {
  if (!f.attached) return;
  f.attached = false;
  if (auto it = parents_.find(f.parent); it != parents_.end()) {
    it->second.users.erase(path);
    settleParent(f.parent);
  }
}

void folderSet::settleParent(const std::string& parent) {
  auto it = parents_.find(parent);
  if (it == parents_.end()) return;
  parentWatch& p = it->second;
  if (p.call) return;  // its answer decides
  if (p.users.empty()) {
    if (p.held) return startParent(parent, p, false);
    parents_.erase(it);
    return;
  }
  if (!p.held && !p.failed) startParent(parent, p, true);
}

void folderSet::startParent(const std::string& parent, parentWatch& p, bool add) {
  p.call = true;
  underWay_.fetch_add(1, std::memory_order_release);
  auto job = [this, box = box_, fac = calls_.facility, parent, add] {
    if (add) {
      common::Result<fsnotify::FolderId> r = fac->addNames(parent);
      box->post([this, parent, r = std::move(r)] { parentAdded(parent, r); });
    } else {
      (void)fac->removeNames(parent);  // nothing to tell: it watched names only
      box->post([this, parent] { parentRemoved(parent); });
    }
  };
  if (common::Status st = calls_.offload(std::move(job)); !st) {
    // No thread to be had: an add counts as failed (the looks try again), a removal
    // as done (the facility's close ends that watch).
    if (add) {
      parentAdded(parent, std::unexpected(st.error()));
    } else {
      parentRemoved(parent);
    }
  }
}

void folderSet::parentAdded(const std::string& parent,
                            const common::Result<fsnotify::FolderId>& r) {
  ++answered_;
  auto it = parents_.find(parent);
  if (it == parents_.end()) return;
  parentWatch& p = it->second;
  p.call = false;
  if (r) {
    p.held = true;
    p.failed = false;
    p.id = *r;
    // A folder may have come or gone before the watch was in place: each is looked at
    // once now.
    const std::vector<std::string> users(p.users.begin(), p.users.end());
    for (const std::string& user : users) recheck(user);
  } else {
    p.failed = true;  // no line: its folders are looked at every kFolderRecheck instead
  }
  settleParent(parent);
  launchRemovals();
  armLooks();
}

void folderSet::parentRemoved(const std::string& parent) {
  ++answered_;
  auto it = parents_.find(parent);
  if (it == parents_.end()) return;
  it->second.call = false;
  it->second.held = false;
  settleParent(parent);
}

bool folderSet::needsLooks(const folder& f) const {
  if (!f.wanted) return false;
  if (f.parent.empty()) return true;
  // Until its parent's watch is in place: one that does not answer holds back nothing.
  auto it = parents_.find(f.parent);
  return it == parents_.end() || !it->second.held;
}

void folderSet::armLooks() {
  if (loopEnded_) return;  // answers after the end arm nothing
  bool need = false;
  for (const auto& [path, f] : folders_) {
    if (needsLooks(f)) {
      need = true;
      break;
    }
  }
  if (!need) {
    recheck_->stop();
  } else if (!recheck_->pending() && !recheckPosted_.load()) {
    (void)recheck_->reset(kFolderRecheck);
  }
}

void folderSet::watchEnded(const std::string& path, const fsnotify::FolderId& id) {
  auto it = folders_.find(path);
  if (it == folders_.end()) return;
  folder& f = it->second;
  if (!f.wanted || !f.live || id.differsFrom(f.id)) return;
  endWatch(path, f);
  f.held = false;  // the facility has let it go itself
  next(path);
  launchRemovals();
  publish();
}

void folderSet::publish() {
  underWay_.fetch_sub(std::exchange(answered_, 0), std::memory_order_release);
}

void folderSet::loopEnded() {
  loopEnded_ = true;
  recheck_->stop();  // the looks are the loop's; nothing is watched any more
  while (!waiting_.empty()) letGo(waiting_.front()->waiter);
  box_->goInline();
}

}  // namespace watcher
