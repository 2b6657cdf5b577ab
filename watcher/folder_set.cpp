#include "watcher/folder_set.h"

#include <atomic>

#include "common/log.h"

namespace watcher {

using common::cat;

namespace {

std::string endedLine(const std::string& path) {
  return cat("watcher: watch on ", path, " ended (folder deleted or no longer accessible)");
}

}  // namespace

common::Result<std::string> folderSet::resolve(const std::string& folder) const {
  // A NUL would end the path for the system, which would then watch another folder.
  if (folder.find('\0') != std::string::npos) {
    return common::fail("the path contains a NUL character");
  }
  return calls_.absPath(folder.empty() ? std::string(".") : folder);
}

void folderSet::write(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) common::log::print(l);
}

void folderSet::launch(const std::function<void()>& call, const std::function<void()>& unstarted) {
  if (common::Status st = calls_.submit(call); !st) {
    common::log::print(cat("watcher: ", st.error().text()));
    unstarted();
  }
}

void folderSet::finishLocked(outcome& o, std::vector<std::string> lines,
                             std::vector<std::string>& out) {
  if (o.handedOver) {
    if (!abandoned_) out = std::move(lines);
    return;
  }
  o.lines = std::move(lines);
  o.done = true;
  progress_.notify();
}

void folderSet::update(const std::vector<std::string>& configured, common::TimerService& timers,
                       common::StopSignal& stop) {
  std::lock_guard serial(updateMu_);
  struct item {
    const std::string* as;
    common::Result<std::string> abs;
  };
  std::vector<item> items;
  items.reserve(configured.size());
  for (const std::string& f : configured) items.push_back({&f, resolve(f)});

  auto self = shared_from_this();
  std::vector<outcomePtr> order;
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(mu_);
    std::vector<std::string> desired;
    std::unordered_set<std::string> wanted;
    for (const item& it : items) {
      if (it.abs && wanted.insert(*it.abs).second) desired.push_back(*it.abs);
    }
    // Folders no longer configured go first. One still being added is cancelled:
    // its number is gone, so its answer is discarded (and a late watch let go).
    for (auto s = slots_.begin(); s != slots_.end();) {
      if (wanted.contains(s->first)) {
        ++s;
        continue;
      }
      if (s->second.watched) {
        auto o = std::make_shared<outcome>();
        order.push_back(o);
        calls.push_back([self, path = s->first, o] { self->removeCall(path, o); });
      }
      s = slots_.erase(s);
    }
    configured_ = std::move(desired);

    std::unordered_set<std::string> seen;
    for (const item& it : items) {
      if (!seen.insert(*it.as).second) continue;
      if (!it.abs) {
        auto o = std::make_shared<outcome>();
        o->done = true;
        o->lines.push_back(cat("watcher: resolve path ", *it.as, ": ", it.abs.error().text()));
        order.push_back(o);
        continue;
      }
      const std::string& path = *it.abs;
      if (slots_.contains(path)) continue;  // watched, or being added, under this path
      slot& s = slots_[path];
      s.op = ++nextOp_;
      auto o = std::make_shared<outcome>();
      order.push_back(o);
      calls.push_back([self, path, op = s.op, o] { self->addCall(path, op, o, false); });
    }
  }
  // Without a thread of its own a call runs here: this task may wait, the loop may not.
  for (const auto& call : calls) launch(call, call);
  awaitInOrder(order, timers, stop);
}

void folderSet::awaitInOrder(const std::vector<outcomePtr>& order, common::TimerService& timers,
                             common::StopSignal& stop) {
  if (order.empty()) return;
  std::atomic<bool> late{false};
  auto timer = timers.oneShot(kPromptFolderWait, [this, &late] {
    late.store(true);
    progress_.notify();
  });
  stop.addListener(&progress_);
  size_t next = 0;
  while (next < order.size()) {
    std::vector<std::string> lines;
    {
      std::lock_guard lock(mu_);
      for (; next < order.size() && order[next]->done; ++next) {
        for (std::string& l : order[next]->lines) lines.push_back(std::move(l));
      }
      if (next < order.size() && (late.load() || stop.raised())) {
        // What has answered is written now, in order; the rest write their own.
        for (; next < order.size(); ++next) {
          if (order[next]->done) {
            for (std::string& l : order[next]->lines) lines.push_back(std::move(l));
          } else {
            order[next]->handedOver = true;
          }
        }
      }
    }
    write(lines);
    if (next < order.size()) progress_.wait();
  }
  stop.removeListener(&progress_);
  timer->stop();
}

void folderSet::addCall(const std::string& path, uint64_t op, const outcomePtr& o, bool review) {
  common::Result<fsnotify::FolderId> r = calls_.facility->add(path);
  bool undo = false;
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    std::vector<std::string> lines;
    auto it = slots_.find(path);
    if (it == slots_.end() || it->second.op != op) {
      undo = r.has_value();  // overtaken while it ran
    } else if (r) {
      it->second.watched = true;
      it->second.id = *r;
      reported_.erase(path);
      lines.push_back(cat("watcher: watching ", path));
    } else {
      slots_.erase(it);
      // A folder that stays unwatchable is written about once by the review.
      const bool first = reported_.insert(path).second;
      if (first || !review) lines.push_back(cat("watcher: add ", path, ": ", r.error().text()));
    }
    finishLocked(*o, std::move(lines), out);
  }
  write(out);
  if (undo) (void)calls_.facility->remove(path);
}

void folderSet::removeCall(const std::string& path, const outcomePtr& o) {
  common::Status st = calls_.facility->remove(path);
  std::vector<std::string> lines;
  if (!st) lines.push_back(cat("watcher: remove ", path, ": ", st.error().text()));
  lines.push_back(cat("watcher: stopped watching ", path));
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    finishLocked(*o, std::move(lines), out);
  }
  write(out);
}

void folderSet::checkCall(const std::string& path, uint64_t op) {
  const common::Result<fsnotify::FolderId> now = calls_.folderId(path);
  uint64_t again = 0;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(path);
    // Removed, or added anew, while the check ran: it speaks of another watch.
    if (it == slots_.end() || it->second.op != op || !it->second.watched) return;
    it->second.checking = false;
    if (abandoned_) return;
    if (now && !now->differsFrom(it->second.id)) return;  // the same folder, or can't tell
    // Gone, or another folder has taken the path: the watch ends, and the folder at
    // the path now (if any) is watched in its place. Trying writes nothing more
    // until it succeeds.
    it->second.watched = false;
    it->second.op = again = ++nextOp_;
    reported_.insert(path);
  }
  common::log::print(endedLine(path));
  // Lets the old handle go; the folder it was on is gone from the path either way.
  (void)calls_.facility->remove(path);
  auto o = std::make_shared<outcome>();
  o->handedOver = true;
  addCall(path, again, o, true);
}

void folderSet::review() {
  auto self = shared_from_this();
  std::vector<std::pair<std::function<void()>, std::function<void()>>> calls;
  {
    std::lock_guard lock(mu_);
    if (abandoned_) return;
    for (auto& [path, s] : slots_) {
      if (!s.watched || s.checking) continue;
      s.checking = true;
      calls.emplace_back([self, path, op = s.op] { self->checkCall(path, op); },
                         [self, path, op = s.op] {
                           std::lock_guard lock(self->mu_);
                           if (auto f = self->slots_.find(path);
                               f != self->slots_.end() && f->second.op == op) {
                             f->second.checking = false;  // the next review tries again
                           }
                         });
    }
    for (const std::string& path : configured_) {
      if (slots_.contains(path)) continue;
      slot& s = slots_[path];
      s.op = ++nextOp_;
      auto o = std::make_shared<outcome>();
      o->handedOver = true;
      calls.emplace_back([self, path, op = s.op, o] { self->addCall(path, op, o, true); },
                         [self, path, op = s.op] {
                           std::lock_guard lock(self->mu_);
                           if (auto f = self->slots_.find(path);
                               f != self->slots_.end() && f->second.op == op) {
                             self->slots_.erase(f);
                           }
                         });
    }
  }
  for (const auto& [call, unstarted] : calls) launch(call, unstarted);
}

void folderSet::watchEnded(const std::string& path, const fsnotify::FolderId& folder) {
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(path);
    if (it == slots_.end() || !it->second.watched || folder.differsFrom(it->second.id)) return;
    slots_.erase(it);
    reported_.insert(path);
  }
  common::log::print(endedLine(path));
}

void folderSet::abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
}

}  // namespace watcher
