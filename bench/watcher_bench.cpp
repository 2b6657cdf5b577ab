// Benchmarks of the watcher's event loop, natively, with the facility and the
// uploader replaced by fakes. Prints figures; asserts nothing about them, but a wait
// that runs out is a failure: the run then says which wait it was, prints no
// figures and ends with status 1.
//
//   intake  100,000 events over 10,000 distinct paths: events per second (the median of
//           5 rounds, each on a fresh watcher, as the machine is shared), peak memory,
//           and the paths dropped at the full queues (each with its log line). The fake
//           facility hands events over as the system's does: without waiting while the
//           queue has room, and when it is full, waiting until the first take says so.
//           Beside it, the one-thread reference: the same producer and events under the
//           same debounce rules on one thread, with no queue; the intake should reach
//           half of it in the same run (the verdict gives the load average).
//   storm   100,000 distinct names of measurement files, each gone by the time a worker
//           looks, then quiet: the debounce stage and memory before, at the peak and
//           after the paths fired and the next 5-minute tick
//   idle    a watcher on 10 folders with no events: loop wake-ups per minute
//
// Each figure also comes as a line "FIGURE<TAB>name<TAB>value<TAB>goal<TAB>ok|miss|info"
// for the report script.
//
// `watcher_bench [intake|storm|idle]...` runs the named ones only (all by default).
// Under callgrind (`valgrind --tool=callgrind --instr-atstart=no watcher_bench
// intake`) only the timed window of the first intake round is counted, in every
// thread, so the collected instructions divided by 100,000 are the instructions per
// event, producer included.
//
// Figures on the 15-core development machine (a VM shared with other builds, so the
// rates vary by up to a factor of five between runs; the instruction counts much less):
//   before the batch take and the debounce stage (a timer re-armed on every event, one
//     event per turn of the loop): median of 5 rounds 0.23-0.59 M events/s, 1,460
//     instructions per event, 950 of them on the loop
//   after (every waiting event taken at once, one clock reading per batch, the latest
//     time per path and no re-arm, a few more looks before the loop sleeps): median of 5
//     rounds 2.2-2.6 M events/s in quiet moments (the queue alone 2.3-2.9 M), 0.4-0.9 M
//     under heavy load with a third of the time stolen by the hypervisor; 1,180-1,310
//     instructions per event, 600-690 on the loop
//   storm: heap in use ~100 KiB before, 2-4 MiB at the peak, 120-130 KiB after the
//     tick; the stage's arena is given back as soon as it is empty
//   the debounce owned by the loop (no lock or atomics, due paths straight to the upload
//     queue), interleaved with the build before it at a load of 23-29: intake 0.91-1.10
//     M events/s against 0.99-1.03 before, the queue alone 0.90-2.13; the one-thread
//     reference 10.9-11.0 M events/s, so the intake is 0.08-0.10 of it: the hand-off
//     between the threads, not the loop, is the limit. Storm: every name leaves the
//     stage as it falls due (none waits for the tick); RSS after the storm 4.7 MiB with
//     the arena, 16.3 MiB without it (heap in use back to ~115 KiB either way)
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/select.h"
#include "tests/support/watcher_fakes.h"
#include "tests/support/watcher_peer.h"
#include "watcher/debounce.h"
#include "watcher/extension.h"
#include "watcher/filewatcher.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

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

  // `filesGone`: every file is gone by the time a worker looks (its status fails), so
  // nothing is sent and nothing enters the duplicate cache.
  explicit Rig(bool manualTime, int folders = 1, bool keepLines = true, bool filesGone = false)
      : log(keepLines) {
    std::vector<std::string> dirs;
    for (int i = 0; i < folders; ++i) dirs.push_back("C:\\in" + std::to_string(i));
    auto deps = world.deps();
    if (!manualTime) deps.timers = nullptr;  // the watcher's own timer thread
    deps.stat = [filesGone](const std::string&) -> common::Result<watcher::FileStatus> {
      if (filesGone) return common::fail("The system cannot find the file specified.");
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

void figure(const char* name, const std::string& value, const char* goal, const char* verdict) {
  std::printf("FIGURE\t%s\t%s\t%s\t%s\n", name, value.c_str(), goal, verdict);
}

std::string fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Says which wait ran out, on standard error, in place of the figures.
bool timedOut(const char* bench, const char* what) {
  std::fprintf(stderr, "watcher_bench: FAILED: %s: %s; no figures\n", bench, what);
  return false;
}

constexpr int kEvents = 100'000, kPaths = 10'000, kRounds = 5;

// One round on a fresh watcher: the seconds the loop took to take every event, or
// nothing when it did not within the limit. The first round is the one callgrind
// counts; `settle` keeps the rig for the figures that follow the debounce.
std::optional<double> intakeRound(Rig& rig, const std::vector<std::string>& paths, bool counted) {
  if (counted) CALLGRIND_START_INSTRUMENTATION;
  const auto start = Clock::now();
  for (int i = 0; i < kEvents; ++i) {
    rig.world.facility->send(paths[static_cast<size_t>(i % kPaths)], fsnotify::Write);
  }
  const bool taken = rig.waitIntake(30s);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (counted) CALLGRIND_STOP_INSTRUMENTATION;
  if (!taken) return std::nullopt;
  return secs;
}

// The queue's own floor: the same producer into the same 50-place queue, and a
// consumer that takes every waiting event at once, as the loop does, and does nothing
// with them. Events per second, the median of 5 rounds.
double queueFloor(const std::vector<std::string>& paths) {
  std::vector<double> rounds;
  for (int r = 0; r < kRounds; ++r) {
    fakes::Facility facility;
    std::atomic<uint64_t> taken{0};
    std::thread consumer([&] {
      common::Select sel;
      sel.add(facility.ev);
      sel.spinBeforeSleeping(watcher::kSpinTurns);
      std::vector<fsnotify::Event> batch;
      for (;;) {
        (void)sel.wait();
        batch.clear();
        if (facility.ev.tryPopAll(batch) == common::Take::closed) return;
        taken.fetch_add(batch.size(), std::memory_order_relaxed);
      }
    });
    const auto start = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
      facility.send(paths[static_cast<size_t>(i % kPaths)], fsnotify::Write);
    }
    while (taken.load() < uint64_t{kEvents}) std::this_thread::sleep_for(50us);
    rounds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    facility.ev.close();
    consumer.join();
  }
  std::sort(rounds.begin(), rounds.end());
  return kEvents / rounds[rounds.size() / 2];
}

// The same events under the same debounce rules on one thread, with no queue and no
// hand-off: the producer fills a batch as large as the facility's queue, and one clock
// reading serves the batch, as in the loop. Events per second, the median of 5 rounds.
double oneThreadReference(const std::vector<std::string>& paths) {
  std::vector<double> rounds;
  for (int r = 0; r < kRounds; ++r) {
    watcher::debounceStage stage(watcher::kDebounceDelay);
    std::vector<fsnotify::Event> batch;
    batch.reserve(fsnotify::kEventQueueCapacity);
    const auto start = Clock::now();
    for (int i = 0; i < kEvents;) {
      batch.clear();
      for (; i < kEvents && batch.size() < fsnotify::kEventQueueCapacity; ++i) {
        batch.push_back(
            fsnotify::Event{paths[static_cast<size_t>(i % kPaths)], fsnotify::Write, {}});
      }
      const common::TimePoint now = common::Clock::now();
      for (const fsnotify::Event& ev : batch) {
        if ((ev.ops & (fsnotify::Create | fsnotify::Write)) != 0 &&
            watcher::hasAllowedExtension(ev.path)) {
          stage.touch(ev.path, now);
        }
      }
    }
    rounds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (stage.size() != size_t{kPaths})
      std::fprintf(stderr, "watcher_bench: reference lost paths\n");
  }
  std::sort(rounds.begin(), rounds.end());
  return kEvents / rounds[rounds.size() / 2];
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

bool intake() {
  std::vector<std::string> paths;
  for (int i = 0; i < kPaths; ++i) paths.push_back("C:\\in0\\file" + std::to_string(i) + ".air");
  std::vector<double> rounds;
  for (int r = 1; r < kRounds; ++r) {
    Rig rig(false);
    auto secs = intakeRound(rig, paths, r == 1);
    if (!secs) return timedOut("intake", "the loop did not take every event in 30 s");
    rounds.push_back(*secs);
  }
  // The last round also waits for the debounce to fire and the workers to take what
  // reached them: every path ends in one upload or one drop line.
  Rig rig(false);
  auto last = intakeRound(rig, paths, false);
  if (!last) return timedOut("intake", "the loop did not take every event in 30 s");
  rounds.push_back(*last);
  auto settled = [&] {
    return rig.log.countPrefix("watcher: upload successful: ") +
           rig.log.countPrefix("watcher: upload queue full, dropping ");
  };
  if (!fakes::eventually([&] { return settled() >= size_t{kPaths}; }, 10s)) {
    std::fprintf(stderr, "watcher_bench: intake: %zu of %d paths came out of the debounce\n",
                 settled(), kPaths);
    return timedOut("intake", "not every path was uploaded or dropped within 10 s");
  }
  std::this_thread::sleep_for(200ms);
  std::sort(rounds.begin(), rounds.end());
  const double secs = rounds[rounds.size() / 2];
  const double rate = kEvents / secs;
  std::printf("intake: %d events over %d paths in %.3f s = %.0f events/s; peak RSS %ld KiB\n",
              kEvents, kPaths, secs, rate, peakRssKiB());
  std::printf(
      "intake: then %zu uploads, %zu dropped at the full upload queue (one log line each)\n",
      rig.log.countPrefix("watcher: upload successful: "),
      rig.log.countPrefix("watcher: upload queue full, dropping "));
  const double floor = queueFloor(paths);
  std::printf("intake: the queue alone, with a consumer that does nothing: %.0f events/s\n", floor);
  // The hand-off between the two threads bounds the intake: a queue whose own floor is near
  // or below the goal says that the machine, not the loop, is the limit.
  const std::string verdict =
      rate >= 1e6 ? std::string("ok")
      : floor < 1.5e6
          ? "miss: the queue alone reaches only " + fmt("%.2f M events/s", floor / 1e6) +
                " on this machine now (load, or steal time in a VM)"
          : "miss: the loop's own work, " + fmt("%.0f %% of the queue's floor", 100 * rate / floor);
  figure("event intake (10,000 paths, 100,000 events)", fmt("%.2f M events/s", rate / 1e6),
         ">= 1 M events/s", verdict.c_str());
  const double reference = oneThreadReference(paths);
  const std::string load = loadAverage();
  std::printf("intake: the same events and debounce rules on one thread: %.0f events/s\n",
              reference);
  figure("one-thread reference (the same producer and events, the debounce rules, no threads)",
         fmt("%.2f M events/s", reference / 1e6), "-", "info");
  // The loop takes its events from another thread, as the system's facility hands them
  // over: at least half of what one thread does with no hand-off at all.
  const std::string halfVerdict =
      rate >= reference / 2 ? std::string("ok")
      : rate >= 0.8 * floor
          ? "miss: " + fmt("%.2f of the reference", rate / reference) + "; the queue alone " +
                fmt("reaches %.2f of it, so the hand-off between the threads is the limit",
                    floor / reference)
          : "miss: " + fmt("%.2f of the reference", rate / reference) +
                fmt("; the loop's own work, %.0f %% of the queue alone", 100 * rate / floor);
  figure("event intake / one-thread reference",
         fmt("%.2f", rate / reference) + " (load " + load + ")", ">= 0.5", halfVerdict.c_str());
  figure("event queue alone (the same producer, a consumer that does nothing)",
         fmt("%.2f M events/s", floor / 1e6), "-", "info");
  figure("event intake / the queue alone", fmt("%.2f", rate / floor), "-", "info");
  figure("event intake, slowest and fastest of 5 rounds",
         fmt("%.2f", kEvents / rounds.back() / 1e6) +
             fmt(" - %.2f M events/s", kEvents / rounds.front() / 1e6),
         "-", "info");
  figure("peak RSS after the intake", fmt("%.0f KiB", static_cast<double>(peakRssKiB())), "-",
         "info");
  return true;
}

bool storm() {
  // Measurement names, all gone before a worker looks at them: the stage holds them
  // all, and then gives back what it took.
  Rig rig(true, 1, false, true);
  const long before = rssKiB();
  const size_t heapBefore = mallinfo2().uordblks;
  const size_t mapBefore = watcher::FileWatcherPeer::debounceSize(*rig.fw);
  constexpr int kNames = 100'000;
  for (int i = 0; i < kNames; ++i) {
    rig.world.facility->send("C:\\in0\\storm" + std::to_string(i) + ".air", fsnotify::Create);
  }
  if (!rig.waitIntake(30s)) return timedOut("storm", "the loop did not take every event in 30 s");
  if (!fakes::eventually(
          [&] { return watcher::FileWatcherPeer::debounceSize(*rig.fw) == size_t{kNames}; }, 30s)) {
    return timedOut("storm", "the debounce map did not reach every name in 30 s");
  }
  const long peak = rssKiB();
  const size_t heapPeak = mallinfo2().uordblks;
  const size_t mapPeak = watcher::FileWatcherPeer::debounceSize(*rig.fw);
  rig.world.timers.advance(1500ms);  // every name falls due at once
  std::this_thread::sleep_for(300ms);
  const size_t mapFired = watcher::FileWatcherPeer::debounceSize(*rig.fw);
  rig.world.timers.advance(300s);  // the next tick
  if (!fakes::eventually([&] { return watcher::FileWatcherPeer::debounceSize(*rig.fw) == 0; },
                         10s)) {
    return timedOut("storm", "the tick did not empty the debounce map in 10 s");
  }
  const long after = rssKiB();
  const size_t inUse = mallinfo2().uordblks;
  malloc_trim(0);
  const long trimmed = rssKiB();
  std::printf("storm: debounce map %zu -> %zu (peak) -> %zu (fired) -> %zu (after tick)\n",
              mapBefore, mapPeak, mapFired, watcher::FileWatcherPeer::debounceSize(*rig.fw));
  std::printf(
      "storm: RSS %ld KiB before, %ld KiB at peak, %ld KiB after, %ld KiB after "
      "malloc_trim\n",
      before, peak, after, trimmed);
  std::printf("storm: %zu log lines (drops at the full queues); heap in use after: %zu KiB\n",
              rig.log.total(), inUse / 1024);
  figure("debounce map after a storm of 100,000 names and the next tick",
         fmt("%.0f entries", static_cast<double>(watcher::FileWatcherPeer::debounceSize(*rig.fw))),
         "0 entries",
         watcher::FileWatcherPeer::debounceSize(*rig.fw) == 0
             ? "ok"
             : "miss: the tick after the storm left entries of paths long quiet");
  // What the map held is given back: the heap in use returns to where it was, give or
  // take the log's and the fakes' own small allocations.
  figure(
      "heap in use: before, at the peak, after a storm and the next tick",
      fmt("%.0f KiB", heapBefore / 1024.0) + fmt(" -> %.0f KiB", heapPeak / 1024.0) +
          fmt(" -> %.0f KiB", inUse / 1024.0),
      "after <= before + 256 KiB",
      inUse <= heapBefore + 256 * 1024 ? "ok" : "miss: the storm's allocations are not given back");
  figure("RSS: before, at the peak, after the storm, after malloc_trim",
         fmt("%.0f KiB", static_cast<double>(before)) +
             fmt(" -> %.0f KiB", static_cast<double>(peak)) +
             fmt(" -> %.0f KiB", static_cast<double>(after)) +
             fmt(" -> %.0f KiB", static_cast<double>(trimmed)),
         "-", "info");
  return true;
}

void idle() {
  Rig rig(false, 10);
  std::this_thread::sleep_for(200ms);
  const uint64_t start = watcher::FileWatcherPeer::loopWakeups(*rig.fw);
  constexpr auto kIdle = 5s;
  std::this_thread::sleep_for(kIdle);
  const uint64_t woke = watcher::FileWatcherPeer::loopWakeups(*rig.fw) - start;
  std::printf(
      "idle: 10 folders, %llu loop wake-ups in %lld s = %.1f per minute\n",
      static_cast<unsigned long long>(woke),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kIdle).count()),
      woke * 60.0 / std::chrono::duration<double>(kIdle).count());
  const double perMinute = woke * 60.0 / std::chrono::duration<double>(kIdle).count();
  // The only timed work of an idle loop is the 5-minute tick.
  figure("idle loop wake-ups (10 folders, no events)", fmt("%.1f per minute", perMinute),
         "<= 1 per minute",
         perMinute <= 1.0 ? "ok" : "miss: the loop woke with no event and no timer due");
}

}  // namespace

int main(int argc, char** argv) {
  // glibc gives each thread its own arena and keeps the pages freed in it; with one
  // arena, malloc_trim shows what the watcher itself still holds after a storm.
  mallopt(M_ARENA_MAX, 1);
  auto wanted = [&](std::string_view name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (name == argv[i]) return true;
    }
    return false;
  };
  if (wanted("intake") && !intake()) return 1;
  if (wanted("storm") && !storm()) return 1;
  if (wanted("idle")) idle();
  return 0;
}
