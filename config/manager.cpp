#include <mutex>

#include "common/fs.h"
#include "common/log.h"
#include "common/path.h"
#include "common/select.h"
#include "config/config.h"
#include "config/json_codec.h"

namespace config {

using common::cat;

common::Result<std::unique_ptr<Manager>> NewManager() {
  auto exe = common::fs::executablePath();
  if (!exe) return common::failWrap("config: resolve executable path", exe.error());
  return Manager::newManagerAt(common::joinPath(common::dirName(*exe), "config.json"));
}

std::unique_ptr<Manager> Manager::newManagerAt(std::string path, FacilityFactory newFacility,
                                               RetryPause pause) {
#ifdef _WIN32
  if (!newFacility) newFacility = [] { return fsnotify::create(); };
#endif
  auto m =
      std::make_unique<Manager>(Tag{}, std::move(path), std::move(newFacility), std::move(pause));
  if (!m->pause_) {
    Manager* self = m.get();
    m->pause_ = [self](std::chrono::milliseconds d) { return self->pauseUntilStopped(d); };
  }
  if (auto st = m->reload(); !st) {
    common::log::print(cat("config: could not read ", m->path_, " (", st.error().text(),
                           "); using empty defaults"));
    m->loadError_ = std::move(st.error());
    std::unique_lock lock(m->mu_);
    m->current_ = std::make_shared<const Config>();
  }
  return m;
}

Config Manager::Current() const {
  std::shared_lock lock(mu_);
  return current_ ? *current_ : Config{};
}

common::Status Manager::Save(ConfigPtr cfg) {
  if (!cfg) return common::fail("config: marshal: no record");
  const std::string bytes = encodeConfig(*cfg);
  if (auto st = common::fs::writeFileInPlace(path_, bytes); !st) {
    return common::failWrap(cat("config: write ", path_), st.error());
  }
  {
    std::unique_lock lock(mu_);
    current_ = cfg;
  }
  notify(cfg);
  return {};
}

common::Status Manager::reload() {
  auto bytes = common::fs::readFile(path_);
  if (!bytes) return common::failWrap("read", bytes.error());
  auto decoded = decodeConfig(*bytes);
  if (!decoded) return common::failWrap("parse", decoded.error());
  auto fresh = std::make_shared<const Config>(std::move(*decoded));
  std::unique_lock lock(mu_);
  current_ = std::move(fresh);
  return {};
}

std::optional<common::Status> Manager::reloadRetrying() {
  common::Status st = reload();
  // A save in another process may hold the file without sharing while it writes; no
  // further event comes when it lets go, so the reload waits for that here. Any other
  // failure, a partly written file included, is reported at once.
  for (int n = 0; n < kReloadRetries && !st && common::fs::isSharingViolation(st.error()); ++n) {
    if (!pause_(kReloadRetryInterval)) return std::nullopt;
    st = reload();
  }
  return st;
}

bool Manager::pauseUntilStopped(std::chrono::milliseconds d) {
  // Only the stop signal notifies this notifier, so a wake-up means Stop.
  common::Notifier stopped;
  done_.addListener(&stopped);
  const bool woken = stopped.waitFor(d);
  done_.removeListener(&stopped);
  return !woken;
}

std::shared_ptr<Subscription> Manager::Subscribe() {
  auto q = std::make_shared<Subscription>(1);
  std::lock_guard lock(subMu_);
  subscribers_.push_back(q);
  return q;
}

void Manager::Unsubscribe(const std::shared_ptr<Subscription>& queue) {
  std::lock_guard lock(subMu_);
  std::erase(subscribers_, queue);
}

void Manager::notify(const ConfigPtr& cfg) {
  std::vector<std::shared_ptr<Subscription>> copy;
  {
    std::lock_guard lock(subMu_);
    copy = subscribers_;
  }
  for (const auto& q : copy) {
    if (q->tryPush(cfg)) continue;
    // Full: replace the older record, so the subscriber always finds the newest.
    // Only one task delivers, so after taking the old one the put cannot fail.
    std::optional<ConfigPtr> old;
    (void)q->tryPop(old);
    (void)q->tryPush(cfg);
  }
}

common::Status Manager::RunWatchLoop() {
  if (!newFacility_) return common::fail("config: changewire: no notification facility here");
  auto created = newFacility_();
  if (!created) return common::failWrap("config: changewire", created.error());
  std::unique_ptr<fsnotify::Watcher> w = std::move(*created);

  const std::string dir = common::dirName(path_);
  if (auto st = w->add(dir); !st) {
    (void)w->close();  // the add's error is the one to report
    return common::failWrap(cat("config: watch dir ", dir), st.error());
  }
  common::log::print(cat("config: watching ", path_, " for changes"));
  const std::string_view base = common::baseName(path_);

  common::Chan<fsnotify::Event>& events = w->events();
  common::Chan<common::Error>& errors = w->errors();
  common::Select inputs;
  const size_t kDone = inputs.add(done_);
  const size_t kErrors = inputs.add(errors);
  inputs.add(events);

  for (;;) {
    const size_t ready = inputs.wait();
    if (ready == kDone) {
      (void)w->close();  // stopping: a failed close changes nothing for anyone
      return {};
    }
    if (ready == kErrors) {
      std::optional<common::Error> err;
      if (errors.tryPop(err) == common::Take::closed) return {};
      if (err) common::log::print(cat("config: watcher error: ", err->text()));
      continue;
    }
    std::optional<fsnotify::Event> ev;
    const common::Take taken = events.tryPop(ev);
    if (taken == common::Take::closed) return {};
    if (taken != common::Take::item) continue;
    using fsnotify::Create;
    using fsnotify::Write;
    // Exact bytes: the same name in other letter case is another file to us.
    if (common::baseName(ev->path) != base || (ev->ops & (Create | Write)) == 0) continue;
    common::log::print(cat("config: change detected (", fsnotify::opText(ev->ops), "), reloading"));
    const std::optional<common::Status> st = reloadRetrying();
    if (!st) continue;  // stopped: the next round returns
    if (!*st) {
      common::log::print(cat("config: reload error: ", st->error().text()));
      continue;
    }
    ConfigPtr now;
    {
      std::shared_lock lock(mu_);
      now = current_;
    }
    notify(now);
  }
}

void Manager::Stop() {
  std::call_once(stopOnce_, [this] { done_.raise(); });
}

}  // namespace config
