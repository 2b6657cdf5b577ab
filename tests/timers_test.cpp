#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/timers.h"
#include "tests/support/manual_timers.h"

namespace {

using namespace std::chrono_literals;

TEST(ManualTimers, OneShotReArmAndPeriodic) {
  testutil::ManualTimerService svc;
  int fired = 0, ticks = 0;
  auto t = svc.oneShot(1500ms, [&] { ++fired; });
  auto p = svc.periodic(300s, [&] { ++ticks; });
  svc.advance(1499ms);
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(t->pending());
  svc.advance(1ms);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(t->pending());
  t->reset(1500ms);  // re-arming a fired timer runs its action once more
  svc.advance(1500ms);
  EXPECT_EQ(fired, 2);
  t->reset(1s);
  EXPECT_TRUE(t->stop());
  EXPECT_FALSE(t->stop());
  svc.advance(900s);
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(ticks, 3);
}

// On real time: a burst of re-arms leads to one firing after the last one. The delay
// is long beside the gaps between re-arms, so a loaded machine does not fire it early.
TEST(ThreadTimers, ReArmedTimerFiresOnceAfterTheLastReset) {
  using Clock = std::chrono::steady_clock;
  common::ThreadTimerService svc;
  std::atomic<int> fired{0};
  std::atomic<Clock::rep> firedAt{0};
  constexpr auto kDelay = 400ms;
  auto t = svc.oneShot(kDelay, [&] {
    firedAt = Clock::now().time_since_epoch().count();
    ++fired;
  });
  Clock::time_point lastReset;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    lastReset = Clock::now();
    t->reset(kDelay);
  }
  EXPECT_EQ(fired.load(), 0);
  for (int i = 0; i < 5000 && fired.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(fired.load(), 1);
  EXPECT_GE(Clock::time_point(Clock::duration(firedAt.load())) - lastReset, kDelay);
  std::this_thread::sleep_for(kDelay + 50ms);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(t->pending());
}

// Re-arming to a later time leaves the entry where it was until the facility reaches
// it; what fires, and in which order, must be as if it had moved at once. Each case
// arms A and B, then re-arms A (to later, then possibly back to earlier); the
// facility must fire them in the order given, each not before its deadline.
TEST(ThreadTimers, ReArmedTimersFireInDeadlineOrder) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::chrono::milliseconds a, b;  // first deadlines
    std::vector<std::chrono::milliseconds> resetsOfA;
    const char* order;
  };
  const Case cases[] = {
      {"A moved past B", 60ms, 200ms, {400ms}, "BA"},
      {"A moved later, still before B", 60ms, 400ms, {200ms}, "AB"},
      {"A moved past B, then back before it", 60ms, 300ms, {500ms, 100ms}, "AB"},
      {"A moved later twice, past B", 60ms, 250ms, {150ms, 450ms}, "BA"},
      {"A moved earlier than first armed", 300ms, 150ms, {60ms}, "AB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::ThreadTimerService svc;
    std::mutex mu;
    std::string order;
    Clock::time_point firedA, firedB;
    Clock::time_point deadlineA;
    const auto start = Clock::now();
    auto a = svc.oneShot(c.a, [&] {
      std::lock_guard lock(mu);
      order += 'A';
      firedA = Clock::now();
    });
    deadlineA = start + c.a;
    auto b = svc.oneShot(c.b, [&] {
      std::lock_guard lock(mu);
      order += 'B';
      firedB = Clock::now();
    });
    for (auto d : c.resetsOfA) {
      const Clock::time_point now = a->reset(d);
      deadlineA = now + d;
    }
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(mu);
        if (order.size() == 2) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(order, c.order);
    EXPECT_GE(firedA, deadlineA) << "A fired before its last deadline";
    EXPECT_GE(firedB, start + c.b);
    EXPECT_FALSE(a->pending());
  }
}

TEST(ThreadTimers, ResetReturnsTheTimeTheDelayCountsFrom) {
  common::ThreadTimerService svc;
  auto t = svc.oneShot(1h, [] {});
  const auto before = svc.now();
  const auto from = t->reset(1h);
  const auto after = svc.now();
  EXPECT_GE(from, before);
  EXPECT_LE(from, after);
  testutil::ManualTimerService manual;
  auto m = manual.oneShot(1s, [] {});
  manual.advance(250ms);
  EXPECT_EQ(m->reset(1s), manual.now());
}

TEST(ThreadTimers, StopWaitsForARunningAction) {
  common::ThreadTimerService svc;
  std::atomic<bool> inAction{false}, finished{false};
  auto t = svc.oneShot(0ms, [&] {
    inAction = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  while (!inAction) std::this_thread::sleep_for(1ms);
  t->stop();
  EXPECT_TRUE(finished.load()) << "stop returned while the action was still running";
}

TEST(ThreadTimers, PeriodicKeepsItsPace) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPeriod = 20ms;
  common::ThreadTimerService svc;
  std::atomic<int> ticks{0};
  const auto start = Clock::now();
  auto p = svc.periodic(kPeriod, [&] { ++ticks; });
  std::this_thread::sleep_for(210ms);
  p->stop();
  const auto elapsed = Clock::now() - start;
  const int n = ticks.load();
  EXPECT_GE(n, 2);
  // Periods missed while the machine was busy are skipped, never caught up in a burst.
  EXPECT_LE(n, elapsed / kPeriod + 1);
}

}  // namespace
