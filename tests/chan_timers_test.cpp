/*
 * Checks the bounded queue, the notifier and two timer services. The queue tests run producers and
 * consumers on threads of their own, pass what they saw back through atomics and join them before
 * the final checks. The manual timers move only when the test advances their clock, so their
 * counts are exact. The thread timers run on real time, so those tests use margins and bounds
 * instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/chan.h"
#include "common/timers.h"

namespace {

using namespace std::chrono_literals;
using common::Chan;
using common::Take;

TEST(Chan, BoundedOffersAndCloseYieldsWhatItHolds) {
  Chan<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3)) << "a full queue refuses at once";
  q.close();
  EXPECT_FALSE(q.tryPush(4));
  std::optional<int> v;
  // Close drops nothing already queued: 1 and 2 still come out in order, and only then do both
  // kinds of pop report the end.
  EXPECT_EQ(q.tryPop(v), Take::item);
  EXPECT_EQ(*v, 1);
  EXPECT_EQ(q.pop(), std::optional<int>(2));
  EXPECT_EQ(q.tryPop(v), Take::closed);
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(Chan, HandOverQueuePushWaitsUntilTaken) {
  // With capacity 0 there is no place to leave an item, so push can finish only when a taker has
  // it.
  Chan<int> q(0);
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    EXPECT_TRUE(q.push(7));
    returned = true;
  });
  // The queue reads as ready while the push is still waiting, which shows that the item is on
  // offer before the check below.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 5000 && !q.ready(); ++i) std::this_thread::sleep_for(1ms);
    return q.ready();
  }());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load()) << "push returned before the item was taken";
  std::optional<int> v;
  EXPECT_EQ(q.tryPop(v), Take::item);
  producer.join();
  EXPECT_TRUE(returned.load());
}

TEST(Chan, CloseReleasesABlockedPush) {
  Chan<int> q(1);
  ASSERT_TRUE(q.tryPush(1));
  // The result starts as true, so the false expected at the end can only come from push itself.
  std::atomic<bool> returned{false}, result{true};
  std::thread producer([&] {
    result = q.push(2);
    returned = true;
  });
  // First the push must be blocked: a full queue, and no return for a while.
  std::this_thread::sleep_for(50ms);
  const bool blocked = !returned.load();
  // Read before close, while the second push is still held back: its item must not count as
  // queued.
  const size_t held = q.size();
  q.close();
  producer.join();
  EXPECT_TRUE(blocked) << "push returned while the queue was full";
  EXPECT_EQ(held, 1u);
  EXPECT_FALSE(result.load()) << "a push released by close must report false";
}

TEST(Chan, ManyProducersAndConsumersLoseNothing) {
  Chan<int> q(8);
  constexpr int kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&] {
      while (auto v = q.pop()) sum += *v;
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(q.push(i));
    });
  }
  for (auto& t : producers) t.join();
  // Closing comes after the producers are joined, since a push on a closed queue is refused. It
  // also ends the consumers, whose loops run until pop returns empty.
  q.close();
  for (auto& t : threads) t.join();
  // Each producer adds 1 to 2000, which is 2001000, so four of them give 8004000. A lost item or
  // one taken twice would change the sum.
  EXPECT_EQ(sum.load(), 4L * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(Notifier, KeepsANotificationThatCameBeforeTheWait) {
  common::Notifier n;
  n.notify();
  EXPECT_TRUE(n.waitFor(0ms));
  // The first wait used up the notification, so this one runs into its limit.
  EXPECT_FALSE(n.waitFor(1ms));
}

TEST(ManualTimers, OneShotReArmAndPeriodic) {
  common::ManualTimerService svc;
  int fired = 0, ticks = 0;
  auto t = svc.oneShot(1500ms, [&] { ++fired; });
  auto p = svc.periodic(300s, [&] { ++ticks; });
  // One millisecond short of the delay nothing may fire; the next step lands exactly on 1500 ms
  // and must fire.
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
  // The first stop disarmed the timer, so a second one finds nothing pending and returns false.
  EXPECT_FALSE(t->stop());
  svc.advance(900s);
  EXPECT_EQ(fired, 2);
  // The clock has moved 1.5 s, 1.5 s and 900 s, 903 s in all, so the 300 s period has passed three
  // times.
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
    // Taken before the reset, so the measured gap cannot come out shorter than the delay.
    lastReset = Clock::now();
    t->reset(kDelay);
  }
  EXPECT_EQ(fired.load(), 0);
  for (int i = 0; i < 5000 && fired.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(fired.load(), 1);
  EXPECT_GE(Clock::time_point(Clock::duration(firedAt.load())) - lastReset, kDelay);
  // Waits longer than one more delay, so that a second firing left over from an earlier reset
  // would show.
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
  // The action is inside its 50 ms sleep here, so a stop that did not wait would leave the flag
  // false.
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
  // The lower bound is loose for a busy machine. The upper one follows the measured time: 210 ms
  // over 20 ms gives 10 whole periods, plus one, so at most 11 ticks.
  EXPECT_GE(n, 2);
  // Periods missed while the machine was busy are skipped, never caught up in a burst.
  EXPECT_LE(n, elapsed / kPeriod + 1);
}

}  // namespace
