// Benchmarks of the watcher's event loop, natively, with the facility and the
// uploader replaced by fakes. Prints figures; asserts nothing about them, but a wait
// that runs out is a failure: the run then says which wait it was, prints no
// figures and ends with status 1.
//
//   intake  100,000 events over 10,000 distinct paths: events per second, peak memory,
//           and the paths dropped at the full queues (each with its log line)
//   storm   100,000 distinct names, then quiet: debounce map and memory before, at the
//           peak and after the paths fired and the next 5-minute tick
//   idle    a watcher on 10 folders with no events: loop wake-ups per minute
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/support/watcher_fakes.h"
#include "watcher/filewatcher.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long rssKiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

struct Rig {
  fakes::LogLines log;
  fakes::World world;
  std::unique_ptr<watcher::FileWatcher> fw;
  std::thread loop;

  explicit Rig(bool manualTime, int folders = 1, bool keepLines = true) : log(keepLines) {
    std::vector<std::string> dirs;
    for (int i = 0; i < folders; ++i) dirs.push_back("C:\\in" + std::to_string(i));
    auto deps = world.deps();
    if (!manualTime) deps.timers = nullptr;  // the watcher's own timer thread
    deps.stat = [](const std::string&) -> common::Result<watcher::FileStatus> {
      return watcher::FileStatus{100, 1, false};
    };
    deps.uploadFile = [](const std::string&, const std::string&) -> common::Status { return {}; };
    fw = std::move(*watcher::FileWatcher::New("key", dirs, std::move(deps)));
    loop = std::thread([this] { fw->Run(); });
  }
  ~Rig() {
    fw->Stop();
    loop.join();
  }
  // Whether the loop took every event from the facility within `limit`.
  bool waitIntake(std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (world.facility->ev.size() > 0) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(100us);
    }
    return true;
  }
};

// Says which wait ran out, on standard error, in place of the figures.
bool timedOut(const char* bench, const char* what) {
  std::fprintf(stderr, "watcher_bench: FAILED: %s: %s; no figures\n", bench, what);
  return false;
}

bool intake() {
  Rig rig(false);
  constexpr int kEvents = 100'000, kPaths = 10'000;
  std::vector<std::string> paths;
  for (int i = 0; i < kPaths; ++i) paths.push_back("C:\\in0\\file" + std::to_string(i) + ".air");
  const auto start = Clock::now();
  for (int i = 0; i < kEvents; ++i) {
    rig.world.facility->send(paths[static_cast<size_t>(i % kPaths)], fsnotify::Write);
  }
  if (!rig.waitIntake(30s)) return timedOut("intake", "the loop did not take every event in 30 s");
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Wait for the debounce to fire and the workers to take what reached them: every
  // path ends in one upload or one drop line. (Dropped paths stay in the debounce map
  // until the 5-minute tick, so the map's size says nothing here.)
  auto settled = [&] {
    return rig.log.countPrefix("watcher: upload successful: ") +
           rig.log.countPrefix("watcher: debounce expiry channel full, dropping ") +
           rig.log.countPrefix("watcher: upload queue full, dropping ");
  };
  if (!fakes::eventually([&] { return settled() >= size_t{kPaths}; }, 10s)) {
    std::fprintf(stderr, "watcher_bench: intake: %zu of %d paths came out of the debounce\n",
                 settled(), kPaths);
    return timedOut("intake", "not every path was uploaded or dropped within 10 s");
  }
  std::this_thread::sleep_for(200ms);
  std::printf("intake: %d events over %d paths in %.3f s = %.0f events/s; peak RSS %ld KiB\n",
              kEvents, kPaths, secs, kEvents / secs, peakRssKiB());
  std::printf(
      "intake: then %zu uploads, %zu dropped at the full debounce-expiry queue, %zu at the full "
      "upload queue (one log line each)\n",
      rig.log.countPrefix("watcher: upload successful: "),
      rig.log.countPrefix("watcher: debounce expiry channel full, dropping "),
      rig.log.countPrefix("watcher: upload queue full, dropping "));
  return true;
}

bool storm() {
  Rig rig(true, 1, false);
  const long before = rssKiB();
  const size_t mapBefore = rig.fw->debounceSize();
  constexpr int kNames = 100'000;
  for (int i = 0; i < kNames; ++i) {
    rig.world.facility->send("C:\\in0\\~tmp" + std::to_string(i) + ".part", fsnotify::Create);
  }
  if (!rig.waitIntake(30s)) return timedOut("storm", "the loop did not take every event in 30 s");
  if (!fakes::eventually([&] { return rig.fw->debounceSize() == size_t{kNames}; }, 30s)) {
    return timedOut("storm", "the debounce map did not reach every name in 30 s");
  }
  const long peak = rssKiB();
  const size_t mapPeak = rig.fw->debounceSize();
  rig.world.timers.advance(1500ms);  // every name falls due at once
  std::this_thread::sleep_for(300ms);
  const size_t mapFired = rig.fw->debounceSize();
  rig.world.timers.advance(300s);  // the next tick prunes and compacts
  if (!fakes::eventually([&] { return rig.fw->debounceSize() == 0; }, 10s)) {
    return timedOut("storm", "the tick did not empty the debounce map in 10 s");
  }
  const long after = rssKiB();
  const size_t inUse = mallinfo2().uordblks;
  malloc_trim(0);
  const long trimmed = rssKiB();
  std::printf(
      "storm: debounce map %zu -> %zu (peak) -> %zu (fired, taken ones pruned) -> %zu (after "
      "tick)\n",
      mapBefore, mapPeak, mapFired, rig.fw->debounceSize());
  std::printf(
      "storm: RSS %ld KiB before, %ld KiB at peak, %ld KiB after, %ld KiB after "
      "malloc_trim\n",
      before, peak, after, trimmed);
  std::printf("storm: %zu log lines (drops at the full queues); heap in use after: %zu KiB\n",
              rig.log.total(), inUse / 1024);
  return true;
}

void idle() {
  Rig rig(false, 10);
  std::this_thread::sleep_for(200ms);
  const uint64_t start = rig.fw->loopWakeups();
  constexpr auto kIdle = 5s;
  std::this_thread::sleep_for(kIdle);
  const uint64_t woke = rig.fw->loopWakeups() - start;
  std::printf(
      "idle: 10 folders, %llu loop wake-ups in %lld s = %.1f per minute\n",
      static_cast<unsigned long long>(woke),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kIdle).count()),
      woke * 60.0 / std::chrono::duration<double>(kIdle).count());
}

}  // namespace

int main() {
  // glibc gives each thread its own arena and keeps the pages freed in it; with one
  // arena, malloc_trim shows what the watcher itself still holds after a storm.
  mallopt(M_ARENA_MAX, 1);
  if (!intake() || !storm()) return 1;
  idle();
  return 0;
}
