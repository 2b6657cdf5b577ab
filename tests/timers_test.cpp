#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
